// Library start and stop.  The constructor runs its steps in a fixed order:
// the random generator first (a failure there stops the start), then the
// bit kernels, module numbering, the process hash key, the default memory
// handle and the accounting switches, the flow-tag version value, the
// parsers' and rule databases' start hooks, the format identifier and the
// XML library.

#include "main/quiven_lib.h"

#include <cstdio>

#include "core/quiven_bits.h"
#include "core/quiven_hashmap.h"
#include "core/quiven_store.h"
#include "main/parsers/quiven_parser_lib.h"
#include "main/quiven_main.h"
#include "orvex.h"
#include "quiven.h"
#include "quiven_utils.h"
#include "tsdb/ts_objtypes.h"
#include "vexa.h"

namespace {

constexpr size_t kFormatIdSize = 256;
constexpr unsigned kHeapLayoutVersion = 10;
constexpr unsigned long kHeaderVersion = 2;
// Byte of a heap header where a writer's hash key sits (the in-place read
// table of hash maps takes it from there).
constexpr size_t kShmHashKeyOffset = 24;

quiven_mem_handle *g_default_mem;
char g_format_id[kFormatIdSize];
size_t g_format_id_len;

}  // namespace

const uint8_t quiven_flow_tag_version[6] = {0xA5, '5', '.', '1', '.', '1'};

// The tag value is a constant table; nothing is left to prepare at start.
void quiven_flow_tag_version_init() {}

int quiven_lib_init()
{
    if (quiven_utils_data_random_bytes_init() != 0)
        return -1;
    quiven_bits_init();
    quiven_module_ids_init();
    const quiven_env no_env{nullptr, nullptr};
    (void)quiven_hash_key_gen(&no_env);
    quiven_store_shm_hashkey_offset_set(kShmHashKeyOffset);
    g_default_mem = quiven_mem_handle_alloc();
    quiven_mem_skip_checks_init();
    quiven_flow_tag_version_init();
    quiven_parser_viewstate_lib_init();
    ts_objtypes_init();
    if (g_format_id_len == 0) {
        int n = snprintf(g_format_id, sizeof(g_format_id), "%u.%lu.%zu", kHeapLayoutVersion,
                         kHeaderVersion, static_cast<size_t>(orvex_scanner_raw_format_version()));
        if (n > 0 && static_cast<size_t>(n) < sizeof(g_format_id))
            g_format_id_len = static_cast<size_t>(n);
    }
    quiven_parser_xml_lib_init();
    return 0;
}

int quiven_lib_fini()
{
    detect_deinit();
    quiven_parser_xml_lib_deinit();
    if (g_default_mem != nullptr && quiven_mem_handle_unref(g_default_mem) == 0)
        g_default_mem = nullptr;
    return 0;
}

quiven_mem_handle *quiven_lib_default_mem()
{
    return g_default_mem;
}

const char *quiven_lib_shm_format_id(size_t *len)
{
    if (len != nullptr)
        *len = g_format_id_len;
    return g_format_id;
}

extern "C" QUIVEN_EXPORT const char *quiven_handle_shm_format_id(size_t *len)
{
    return quiven_lib_shm_format_id(len);
}

// The platform's load and unload hooks.
__attribute__((constructor)) static void quiven_lib_constructor()
{
    (void)quiven_lib_init();
}

__attribute__((destructor)) static void quiven_lib_destructor()
{
    (void)quiven_lib_fini();
}

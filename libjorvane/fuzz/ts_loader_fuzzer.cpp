// libFuzzer target: the custom ruleset loader over mutated ruleset files.
//
// Input: a whole ruleset file.  The harness puts the right CRC into the
// header before loading, unless the input's last byte is odd, so that
// mutations of the payload reach the MessagePack checks and the container
// instead of stopping at the checksum; bit 1 of that byte makes the load
// strict.  Every object type loads with its own operations: rule sets,
// rule entries and their types, selectors and the condition forest.
//
// Seeds: run with JV_FUZZ_SEEDS=<dir> once to write writer-made files of
// every layout into <dir> (the binary exits after writing them).

#include <sys/stat.h>

#include <orvex.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/quiven_heap.h"
#include "core/quiven_memory.h"
#include "main/quiven_lib.h"
#include "misc/quiven_rulefile.h"
#include "tsdb/ts_file.h"
#include "tsdb/ts_loader.h"
#include "ts_writer.h"

namespace {

using namespace tsw;

// A packed scanner of the patterns, expression i being pattern i (empty
// when a step fails).
std::string packed(const std::vector<const char *> &patterns)
{
    std::vector<orvex_scanner *> parts;
    for (const char *p : patterns) {
        orvex_lexer *lx = orvex_lexer_create();
        orvex_fsm *fsm = lx != nullptr && orvex_lexer_assign(lx, p, -1) == 0 ? orvex_lexer_parse(lx) : nullptr;
        if (fsm != nullptr)
            parts.push_back(orvex_fsm_compile(fsm));
        orvex_fsm_destroy(fsm);
        orvex_lexer_destroy(lx);
    }
    orvex_scanner *sc = parts.size() == 1 ? parts[0]
                                          : orvex_scanner_glue_multi_lazy(parts.data(), parts.size(), 0);
    std::string out;
    size_t n = 0;
    if (sc != nullptr)
        if (void *b = orvex_scanner_pack(sc, &n)) {
            out.assign(static_cast<char *>(b), n);
            free(b);
        }
    if (parts.size() > 1)
        orvex_scanner_destroy(sc);
    for (orvex_scanner *x : parts)
        orvex_scanner_destroy(x);
    return out;
}

std::vector<std::string> seeds()
{
    Ruleset v69;
    v69.root = obj({{"LOM", obj({{"GETS", with_id(5, obj({{"NAME_DEF", obj({{"MIN_LENGTH", u(1)}})}}))},
                                 {"HEADERS", ref(5)},
                                 {"POST", obj({{"DISABLED_STAMPS", with_id(9, obj({{"STAMPS_LIST",
                                                   arr({u(5), arr({u(1), u(3)})})}}))}})},
                                 {"PATHS", obj({})},
                                 {"ACTION_NAME", obj({{"DISABLED_STAMPS", ref(9)}})},
                                 {"ACTION_EXT", obj({})},
                                 {"URI", obj({{"LOMENTRY_TYPES", obj({{"URLENC", ref(5)}})}})}})}});
    Ruleset v70;
    v70.format = 70;
    v70.root = obj({{"SELECTORS", arr({})}, {"LOMS", arr({lom7()})}});
    Ruleset v71;
    v71.format = 71;
    v71.root = obj({{"CONDITIONS_FOREST", obj({})},
                    {"CONDITION_ID_TO_SELECTOR_ID_MAP", arr({u(1), u(2)})},
                    {"SELECTORS", arr({})}});
    Ruleset sel;
    sel.root = obj({{"SELECTOR", obj({{"SELECTOR_TYPE", u(1)},
                                      {"ABSENT", obj({{"CONDITION_ID", u(3)}, {"SELECTOR", obj({{"SELECTOR_TYPE", u(2)}})}})},
                                      {"LOM", lom7()}})}});
    // Expression catalogues, lists, disabled numbers, credential stuffing,
    // header instructions and the other settings objects.
    auto info = [](uint64_t attack) { return obj({{"P_REGEXP_SOURCE", str("s")}, {"ATTACK_TYPE", u(attack)}}); };
    Val lom = lom7();
    lom.obj[2].val = obj({{"LOMENTRY_REGEXPS",  // POST
                           with_id(3, obj({{"LOMENTRY_REGEXPS_LIST",
                                            arr({obj({{"P_REGEXP_DATA", bin(packed({"ab+", "c[0-9]"}))},
                                                      {"LOMENTRY_REGEXP_REFS", arr({u(10), u(11)})}}),
                                                 obj({{"P_REGEXP_DATA", bin(packed({"xyz"}))},
                                                      {"LOMENTRY_REGEXP_REFS", arr({u(12)})}})})}}))},
                          {"DISABLED_REGEXPS", obj({{"LOMENTRY_REGEXP_REFS", arr({u(12), u(10)})}})},
                          {"RATE_LIMIT_SID_POINT", obj({{"RATE_LIMIT_RATE", u(10)}, {"RATE_LIMIT_SUFFIX", str("x")}})},
                          {"SID_CONF", arr({obj({{"SID_RULE_ID", u(1)}, {"SID_POINT_INDEX", u(2)},
                                                 {"SID_POINT_INDEX_MAX", u(3)}})})},
                          {"FILE_UPLOAD_POLICY", obj({{"FILE_UPLOAD_SIZE_LIMIT", u(100)},
                                                      {"FILE_UPLOAD_SIZE_LIMIT_MODE", str("mon")}})}});
    lom.obj[4].val = obj({{"LOMENTRY_REGEXPS", ref(3)}});  // ACTION_NAME shares the list
    lom.obj.push_back({"RESPONSE_HEADERS",
                       obj({{"HEADERS_LIST", arr({obj({{"HEADER_NAME", str("X-Test")}}),
                                                  obj({{"HEADER_NAME", str("x-a")}, {"HEADER_VALUE", str("1")},
                                                       {"HEADER_ACTION", key("REPLACE")}})})}})});
    Ruleset rx;
    rx.root = obj({{"LOMENTRY_REGEXP_INFOS", num_map({{10, info(1)}, {11, info(63)}, {12, info(2)}})},
                   {"LOM_REGEXP_INFOS", num_map({{3, obj({{"P_REGEXP_SOURCE", str("s")}, {"CRED_STUFF_TYPE", u(1)}})}})},
                   {"LOM", lom}});
    return {v69.file(), v70.file(), v71.file(), sel.file(), rx.file()};
}


}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    if (const char *dir = getenv("JV_FUZZ_SEEDS")) {
        int n = 0;
        for (const std::string &s : seeds()) {
            const std::string p = std::string(dir) + "/seed" + std::to_string(n++) + ".lom";
            if (FILE *f = fopen(p.c_str(), "wb")) {
                fwrite(s.data(), 1, s.size(), f);
                fclose(f);
            }
        }
        exit(0);
    }
    (void)quiven_lib_default_mem();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string file(reinterpret_cast<const char *>(data), size);
    if (size >= QUIVEN_RULEFILE_HEADER_SIZE && (data[size - 1] & 1) == 0) {
        const uint32_t c = quiven_rulefile_crc32(file.data() + 16, size - 16);
        for (int k = 0; k < 4; k++)
            file[12 + k] = static_cast<char>(c >> (24 - 8 * k));
    }
    jlog *log = jlog_create();
    quiven_mem_handle *mem = quiven_mem_handle_alloc();
    quiven_heap *heap = quiven_heap_create(0, log);
    if (log && mem && heap) {
        struct stat st {};
        st.st_size = static_cast<off_t>(size);
        const int64_t root = quiven_ts_root_alloc(heap, &st, log);
        quiven_ts_load_params p{};
        p.flags = size > 0 && (data[size - 1] & 2) ? TS_LOAD_STRICT : 0;
        p.menv = quiven_module_env{{log, mem}, heap};
        if (root >= 0)
            quiven_ts_load_file(nullptr, nullptr, file.data(), file.size(), root, &p, log);
    }
    if (heap)
        quiven_heap_unref(heap, log);
    if (mem)
        quiven_mem_handle_unref(mem);
    if (log)
        jlog_unref(log);
    return 0;
}

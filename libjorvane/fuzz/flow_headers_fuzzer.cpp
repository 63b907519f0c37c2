// libFuzzer target: request intake from hostile bytes.
//
// Input: byte 0 chooses options (bit 0: a header limit taken from bytes 1
// and 2), the rest is split at '\n' into headers and each header at its
// first ':' into name and value.  The headers go in as a web server hands
// them over (bracketed names split, repeated names combined), then the
// URI, path and query parts and the body (its types from the headers),
// and the request is finalised.  Freeing the flow must give back every
// byte charged to the handle.
//
// Seeds: run with JV_FUZZ_SEEDS=<dir> once to write a few requests into
// <dir> (the binary exits after writing them).

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/quiven_conf.h"
#include "fuzz_seeds.h"
#include "main/quiven_flow_int.h"

namespace {

quiven_handle *g_handle = nullptr;
jlog *g_log = nullptr;

void write_seeds()
{
    using namespace std::string_literals;
    const std::string seeds[] = {
        "\0Host: example.com\nCookie: a=1; b=2\nX-A: x\nx-a: y\nX-A: z"s,
        "\0a[b][]: 1\na[b][]: 2\na[5]: 3\na[]: 4\nc[2147483647]: 5\nc[]: 6"s,
        "\1\0\20Content-Type: multipart/form-data; boundary=xyz\nContent-Encoding: gzip"s,
        "\0Content-Type: application/json\nd[1][2][3][4][5][6][7][8][9][10][11]: deep"s,
    };
    jv_fuzz_seeds({std::begin(seeds), std::end(seeds)});
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    write_seeds();  // only when JV_FUZZ_SEEDS names a directory (then exits)
    g_log = jlog_create();
    quiven_conf *conf = quiven_conf_alloc(nullptr);
    config_read_string(quiven_conf_obj(conf), "modules_mask = [\"none\"];");
    g_handle = quiven_handle_alloc(conf, 0, g_log);
    quiven_conf_free(conf);
    if (g_handle == nullptr)
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    uint64_t before = quiven_handle_mem_allocated(g_handle);
    quiven_flow *flow = quiven_flow_alloc(g_handle, 1 << 20, g_log);
    quiven_http_req *req = flow != nullptr ? quiven_http_req_alloc(flow) : nullptr;
    if (req == nullptr)
        std::abort();
    size_t pos = 1;
    if ((data[0] & 1) && size >= 3) {
        quiven_flow_set_header_limit(flow, (uint64_t{data[1]} << 8) | data[2]);
        pos = 3;
    }
    const char *text = reinterpret_cast<const char *>(data);
    while (pos < size) {
        size_t end = pos;
        while (end < size && text[end] != '\n')
            end++;
        size_t colon = pos;
        while (colon < end && text[colon] != ':')
            colon++;
        quiven_str name{colon - pos, const_cast<char *>(text + pos)};
        size_t vstart = colon < end ? colon + 1 : end;
        quiven_str value{end - vstart, const_cast<char *>(text + vstart)};
        int r = quiven_http_add_pending_header(req, &name, &value, end >= size);
        if (r != QUIVEN_RC_OK && r != QUIVEN_RC_LIMIT && r != QUIVEN_RC_FAIL)
            std::abort();
        pos = end + 1;
    }
    for (uint32_t part : {0u, 1u, 2u, 4u}) {
        quiven_entry *e = quiven_http_entry_prepare(req, part);
        if (e != nullptr)
            quiven_entry_buf_add(flow, e, text, size, QUIVEN_ENTRY_BUF_LAST);
    }
    quiven_http_req_finalize_ext(req);
    quiven_flow_free(flow);
    if (quiven_handle_mem_allocated(g_handle) != before)
        std::abort();
    return 0;
}

// libFuzzer target: the template and distance modules over hostile values.
// A handle loads a quiven.db of byte templates (unanchored, anchored at
// either end, sets and ranges), expression templates (new, lazy and glue
// units, both cases, a base64 expression) and bad and ignored bytes.
//
// Input: byte 0 gives a piece size (1 to 17), the rest is a request body.
// The body goes through a flow whole, in pieces of that size and in
// one-byte pieces; the template mask and the distance must be the same
// every time, the distance must equal a plain reading of its definition,
// and once the body is final no state of either module may stay on the
// entry or charged to the flow.  Freeing the flow must give back every
// byte charged to the handle.  With JV_FUZZ_SEEDS set the target writes a
// few seeds and exits.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "core/quiven_conf.h"
#include "fuzz_seeds.h"
#include "main/quiven_flow_int.h"
#include "main/quiven_handle.h"
#include "ts_writer.h"

namespace {

constexpr char kRecords[] =
    "HEUR_TEMPLATE 1 'a''b'\n"
    "HEUR_TEMPLATE 2 [0x30-0x39]'x'\n"
    "HEUR_TEMPLATE 3 ^'<'\n"
    "HEUR_TEMPLATE 4 $'>'\n"
    "HEUR_TEMPLATE 5 ['a','b']'c'\n"
    "HEUR_TEMPLATE 6 0x41'b'[0x30,'z']0x00\n"
    "HEUR_TEMPLATE 38 [0x80-0xff][0x80-0xff]\n"
    "HEUR_TEMPLATE_REGEXP 7 new 1 union\n"
    "HEUR_TEMPLATE_REGEXP 8 lazy 0 select\n"
    "HEUR_TEMPLATE_REGEXP 9 new,base64 0 Zm9vYmFy\n"
    "HEUR_TEMPLATE_REGEXP 10 glue 1 [0-9]+'\n"
    "HEUR_TEMPLATE_REGEXP 11 new 0 a.*b.*c\n"
    "BAD_PLAIN '\n"
    "BAD_PLAIN \"\n"
    "BAD_HEX 0x3c\n"
    "BAD_HEX 0x00\n"
    "IGNORE_HEX 0x20\n"
    "IGNORE_PLAIN x\n"
    "IGNORE_HEX 0x27\n";  // both bad and ignored: bad

quiven_handle *g_handle = nullptr;
jlog *g_log = nullptr;
int32_t g_classes[256];  // the same classes as the records: 1 ignored, 2 bad

struct Result {
    uint32_t mask = 0;
    double distance = 0;
    int64_t charged = 0;  // what the runs left charged to the flow
    bool ok = true;
};

[[noreturn]] void fail(const char *what, size_t piece)
{
    std::fprintf(stderr, "%s (pieces of %zu bytes)\n", what, piece);
    std::abort();
}

// The body through a new flow in pieces of `piece` bytes; with `metrics`
// false the entry is not offered to the two modules.
Result run(const std::string &body, size_t piece, bool metrics)
{
    Result r;
    quiven_flow *flow = quiven_flow_alloc(g_handle, 0, g_log);
    if (flow == nullptr)
        fail("no flow", piece);
    quiven_http_req *req = quiven_http_req_alloc(flow);
    quiven_entry *e = req != nullptr ? quiven_http_entry_prepare(req, QUIVEN_PART_BODY) : nullptr;
    if (e == nullptr)
        fail("no body entry", piece);
    // Not parsed: no parser candidates from the template mask, so that what
    // the runs leave charged does not depend on the modules' results.
    e->type |= QUIVEN_ET_NOT_PARSED;
    if (!metrics)
        e->type &= ~(QUIVEN_ET_TEMPLATES | QUIVEN_ET_DISTANCE);
    size_t off = 0;
    do {
        const size_t n = std::min(piece, body.size() - off);
        const bool last = off + n == body.size();
        if (quiven_entry_buf_add(flow, e, body.data() + off, n,
                                 QUIVEN_ENTRY_BUF_COPY | (last ? QUIVEN_ENTRY_BUF_LAST : 0)) != QUIVEN_RC_OK)
            fail("body refused", piece);
        const uint64_t before = flow->checker.allocated;
        if (quiven_flow_do(flow, e) == QUIVEN_RC_FAIL)
            r.ok = false;
        r.charged += static_cast<int64_t>(flow->checker.allocated) - static_cast<int64_t>(before);
        off += n;
    } while (off < body.size());
    if (e->metrics.template_state != nullptr || e->metrics.dist_state != nullptr)
        fail("state left on the entry", piece);
    r.mask = e->metrics.template_mask;
    r.distance = e->metrics.distance;
    quiven_flow_free(flow);
    return r;
}

// The distance as defined: for every pair of consecutive bad bytes, 10
// over the number of counted (not ignored) bytes from the first to the
// second.
double distance_of(const std::string &body)
{
    double sum = 0;
    int64_t prev = -1;
    uint64_t count = 0;
    for (const char ch : body) {
        const int32_t c = g_classes[static_cast<uint8_t>(ch)];
        if (c == 1)
            continue;
        if (c == 2) {
            if (prev != -1)
                sum += 10.0 / static_cast<double>(count - static_cast<uint64_t>(prev));
            prev = static_cast<int64_t>(count);
        }
        count++;
    }
    return sum;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    jv_fuzz_seeds({
        "\x03 \t<ab 7x cab Ab0 UNION select",
        "\x05 a'b\"c'  '' x'x' <tag> ",
        "\x01 foobar 123' a-b-c \xc3\xa9\xc3\xa9",
    });
    char dir[] = "/tmp/metrics_fuzzer.XXXXXX";
    if (mkdtemp(dir) == nullptr)
        std::abort();
    const std::string path = std::string(dir) + "/q.db";
    std::ofstream(path, std::ios::binary) << tsw::with_header(1, 2, 31, kRecords);
    g_log = jlog_create();
    quiven_conf *conf = quiven_conf_alloc(nullptr);
    const std::string text = "modules_mask = [\"__db__\", \"distance\", \"template\"];\nfiles = { db = \"" +
                             path + "\"; };";
    if (config_read_string(quiven_conf_obj(conf), text.c_str()) != CONFIG_TRUE)
        std::abort();
    g_handle = quiven_handle_alloc(conf, 0, g_log);
    quiven_conf_free(conf);
    // The heap holds its own copy of the file.
    unlink(path.c_str());
    rmdir(dir);
    if (g_handle == nullptr) {
        std::fprintf(stderr, "no handle: %s\n", quiven_get_last_error_message());
        std::abort();
    }
    for (const uint8_t b : {' ', 'x'})
        g_classes[b] = 1;
    for (const uint8_t b : {'\'', '"', '<', '\0'})
        g_classes[b] = 2;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const size_t piece = 1 + data[0] % 17;
    const std::string body(reinterpret_cast<const char *>(data) + 1, size - 1);
    const uint64_t before = quiven_handle_mem_allocated(g_handle);
    const Result whole = run(body, body.size() + 1, true);
    if (!whole.ok)
        fail("run failed", body.size() + 1);
    for (const size_t p : {body.size() + 1, piece, size_t{1}}) {
        const Result cut = p > body.size() ? whole : run(body, p, true);
        if (!cut.ok || cut.mask != whole.mask)
            fail("template masks differ", p);
        if (cut.distance != whole.distance)
            fail("distances differ", p);
        // The modules' state is given back at the end of the body: the
        // runs leave as much charged as without the modules.
        if (cut.charged != run(body, p, false).charged)
            fail("module state left charged to the flow", p);
    }
    if (whole.distance != distance_of(body))
        fail("distance is not the defined sum", body.size() + 1);
    if (quiven_handle_mem_allocated(g_handle) != before)
        fail("memory left charged to the handle", piece);
    return 0;
}

// libFuzzer target over the response analysis: a random body under a
// random Content-Encoding, fed whole and in pieces, must give the same
// element 25 of the request stream (the response-token matches and their
// excerpts), and the flow must give back every byte it was charged.
//
// Input: byte 0 picks the Content-Encoding (low 3 bits: identity, gzip,
// x-gzip after identity, deflate, br, an unknown word) and bit 3 has the
// rest compressed first with the matching zlib wrapper (so the decoders'
// output is reached, not just their format errors); byte 1 seeds the piece
// lengths (1..64 bytes); the rest is the body.  A difference aborts.

#include <libconfig.h>
#include <msgpuck.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "main/quiven_flow_int.h"
#include "quiven_config.h"
#include "quiven_handle.h"
#include "quiven_marsh.h"
#include "compress_fixtures.h"
#include "quiven_response.h"
#include "ts_writer.h"

namespace {

const char kDb[] =
    "HEUR_TOKEN_RESPONSE 5 (mysql)\nHEUR_TOKEN_RESPONSE 6 (error)\nHEUR_TOKEN_RESPONSE 7 (syntax)\n"
    "HEUR_TOKEN_RESPONSE 8 (a)\nHEUR_TOKEN_RESPONSE 9 (b)\nHEUR_TOKEN_RESPONSE 10 (\\0x00)\n"
    "HEUR_STAMP_RESPONSE 100 0 9 5:6\nHEUR_STAMP_RESPONSE 101 0 9 8:9:8\n"
    "HEUR_STAMP_RESPONSE 102 0 9 7\nHEUR_STAMP_RESPONSE 103 0 1 10:10\nHEUR_STAMP_RESPONSE 104 0 9 9\n";

struct fuzz_handle {
    jlog *log = jlog_create();
    quiven_handle *handle = nullptr;
    fuzz_handle()
    {
        char dir[] = "/tmp/response_fuzzer.XXXXXX";
        if (mkdtemp(dir) == nullptr)
            std::abort();
        const std::string db = std::string(dir) + "/q.db";
        const std::string bytes = tsw::with_header(1, 2, 31, kDb);
        FILE *f = std::fopen(db.c_str(), "wb");
        if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size())
            std::abort();
        std::fclose(f);
        quiven_conf *c = quiven_conf_alloc(nullptr);
        const std::string text = "modules_mask = [\"__db__\", \"zlib\", \"brotli\", \"response\"];\n"
                                 "files = { db = \"" + db + "\"; };";
        if (c == nullptr || config_read_string(quiven_conf_obj(c), text.c_str()) != CONFIG_TRUE)
            std::abort();
        handle = quiven_handle_alloc(c, 0, log);
        quiven_conf_free(c);
        std::remove(db.c_str());
        std::remove(dir);
        if (handle == nullptr)
            std::abort();
    }
};

// Element 25 of the request's stream, as its MessagePack bytes.
std::string respond(const fuzz_handle &h, const std::string &encoding, const std::string &body,
                    const std::vector<size_t> &pieces)
{
    uint64_t before = quiven_handle_mem_allocated(h.handle);
    quiven_flow *flow = quiven_flow_alloc(h.handle, 0, h.log);
    if (flow == nullptr)
        std::abort();
    quiven_http_req *req = quiven_http_req_alloc(flow);
    if (req == nullptr)
        std::abort();
    quiven_str n{16, const_cast<char *>("Content-Encoding")};
    quiven_str v{encoding.size(), const_cast<char *>(encoding.data())};
    quiven_http_resp_header_process(req, &n, &v, 1);
    size_t off = 0;
    for (size_t i = 0; i < pieces.size(); i++) {
        size_t len = pieces[i];
        quiven_http_resp_body_process(req, body.data() + off, len,
                                      i + 1 == pieces.size() ? QUIVEN_RESP_BODY_LAST : 0);
        off += len;
    }
    std::string el;
    quiven_obj_stream *s = quiven_http_req_to_stream(req);
    if (s != nullptr) {
        size_t len = 0;
        const char *p = quiven_obj_stream_data(s, &len);
        const char *end = p + len;
        const char *q = p;
        if (mp_check(&q, end) != 0)
            std::abort();
        mp_decode_array(&p);
        for (int i = 0; i < 25; i++)
            mp_next(&p);
        const char *start = p;
        mp_next(&p);
        el.assign(start, p);
        quiven_obj_stream_destroy(s);
    }
    quiven_flow_free(flow);
    if (quiven_handle_mem_allocated(h.handle) != before) {
        std::fprintf(stderr, "the flow left memory charged\n");
        std::abort();
    }
    return el;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static fuzz_handle h;
    if (size < 2)
        return 0;
    static const char *const kEncodings[] = {"identity", "gzip", "identity, x-gzip", "deflate",
                                             "br", "compress", "deflate", "gzip"};
    const uint8_t opt = data[0];
    const std::string encoding = kEncodings[opt & 7];
    std::string body(reinterpret_cast<const char *>(data + 2), size - 2);
    if (opt & 8) {
        int bits = (opt & 7) == 3 ? -15 : (opt & 7) == 6 ? 15 : 31;
        body = jv_test::deflated(body, bits, 6);
    }
    const std::string whole = respond(h, encoding, body, {body.size()});
    std::vector<size_t> pieces;
    uint32_t seed = data[1] * 2654435761u + 1;
    for (size_t left = body.size(); left > 0;) {
        seed = seed * 1103515245u + 12345u;
        size_t k = std::min<size_t>(left, 1 + (seed >> 16) % 64);
        pieces.push_back(k);
        left -= k;
    }
    pieces.push_back(0);  // the end mark alone
    const std::string cut = respond(h, encoding, body, pieces);
    if (whole != cut) {
        std::fprintf(stderr, "element 25 differs: whole %zu bytes, in pieces %zu bytes\n", whole.size(),
                     cut.size());
        std::abort();
    }
    return 0;
}

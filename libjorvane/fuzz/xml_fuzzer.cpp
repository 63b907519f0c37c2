// libFuzzer target: the XML parser fed the same document whole and
// chunked must give the same entry tree (and, unless the document turned
// out not to be XML, the same result), and leave no flow memory behind.
//
// Input: byte 0 bit 0 asks for a run after each piece, bits 1-7 seed the
// piece lengths (1..16 bytes); the rest is the document.  A difference
// aborts.
//
// Seeds: run with JV_FUZZ_SEEDS=<dir> once to write a few documents
// (declarations, encodings, DTDs, entity loops) into <dir>.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_seeds.h"
#include "parser_run.h"

namespace {

jlog *g_log = nullptr;
quiven_handle *g_handle = nullptr;

std::string parse(const std::string &input, const std::vector<size_t> &pieces, bool run_each)
{
    quiven_flow *flow = quiven_flow_alloc(g_handle, 0, g_log);
    if (flow == nullptr || quiven_http_req_alloc(flow) == nullptr)
        std::abort();
    quiven_entry *e = quiven_entry_alloc(flow);
    std::string tree;
    if (jv_test::parser_attach(flow, e, QUIVEN_PT_XML, nullptr) == nullptr)
        std::abort();
    size_t off = 0;
    int rc = 0;
    for (size_t i = 0; i < pieces.size(); i++) {
        bool last = i + 1 == pieces.size();
        quiven_entry_buf_add(flow, e, input.data() + off, pieces[i], last ? QUIVEN_ENTRY_BUF_LAST : 0);
        off += pieces[i];
        quiven_flow_mark_pending_entry(flow, e);
        if (run_each || last) {
            int r = jv_test::run_pending(flow);
            if (r != 0 && rc == 0)
                rc = r;
        }
    }
    tree = jv_test::dump(e);
    // An attack recorded in an earlier call of a document that later
    // proves not to be XML answers ATTACK there; the tree (closed) agrees.
    if (tree.find("\n  xml closed\n") == std::string::npos)
        tree += "rc=" + std::to_string(rc);
    quiven_entry_free(flow, e);
    quiven_flow_free(flow);
    return tree;
}

// ASCII text as UTF-16LE after a byte-order mark.
std::string utf16le(const std::string &s)
{
    std::string out = "\xff\xfe";
    for (char c : s)
        out += std::string(1, c) + '\0';
    return out;
}

void write_seeds()
{
    const std::string seeds[] = {
        std::string("\x01") + R"(<?xml version="1.0" encoding="ISO-8859-1"?><a x="1">t<b/>&u;</a>)",
        std::string("\x00", 1) + R"(<!DOCTYPE a SYSTEM "d" [<!ENTITY x SYSTEM "file:///x"><!ENTITY e "&e;">]><a>&x;&e;</a>)",
        std::string("\x03") + R"(<?xml version="1.1"  standalone="no"?><p:a xmlns:p="u"><!--c--><?pi d?><![CDATA[z]]></p:a>)",
        std::string("\x05") + utf16le(R"(<?xml version="1.0" encoding="UTF-16"?><a>t</a>)"),
        std::string("\x07") + std::string("\0\0\0<\0\0\0a\0\0\0/\0\0\0>", 16),
    };
    jv_fuzz_seeds({std::begin(seeds), std::end(seeds)});
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    write_seeds();  // only when JV_FUZZ_SEEDS names a directory (then exits)
    g_log = jlog_create();
    g_handle = jv_test::parser_handle_open({"xml"}, g_log);
    if (g_handle == nullptr)
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const uint32_t seed = data[0] >> 1;
    std::string input(reinterpret_cast<const char *>(data + 1), size - 1);
    const std::vector<size_t> pieces = jv_test::fuzz_pieces(input.size(), seed);
    uint64_t before = quiven_handle_mem_allocated(g_handle);
    std::string whole = parse(input, {input.size()}, true);
    std::string cut = parse(input, pieces, (data[0] & 1) != 0);
    jv_test::fuzz_expect_same(whole, cut);
    if (quiven_handle_mem_allocated(g_handle) != before) {
        std::fprintf(stderr, "flow memory left charged\n");
        std::abort();
    }
    return 0;
}

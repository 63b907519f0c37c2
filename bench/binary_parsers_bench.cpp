// Throughput of the cookie, base64, JWT, protobuf, viewstate and gRPC
// parsers (bytes_per_second of the input), given their input whole or in
// 1 KB pieces with a run after each.  Each iteration is one flow: the
// parser on a fresh entry, the pieces, the runs (decoded children parsed
// by their known types), the flow freed.
//
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DJV_BENCH=ON
//   cmake --build build/bench --target binary_parsers_bench &&
//     build/bench/bench/binary_parsers_bench

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "parser_run.h"

namespace {

constexpr size_t kSize = 16 * 1024;

std::string cookie_header()
{
    std::string s;
    for (int i = 0; s.size() < kSize; i++)
        s += "session_" + std::to_string(i) + "=a%20value%2Cwith+escapes; ";
    return s;
}

std::string base64_text()
{
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string s;
    for (size_t i = 0; s.size() < kSize; i++)
        s += kAlphabet[(i * 37 + 11) % 64];
    return s + "==";
}

std::string jwt_token()
{
    std::string payload = "eyJzdWIiOiIxMjM0NTY3ODkwIiwibmFtZSI6IkpvaG4gRG9lIiwiaWF0IjoxNTE2MjM5MDIyfQ";
    std::string s = "Bearer eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.";
    while (s.size() < kSize)
        s += payload;
    return s + ".SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_adQssw5c";
}

// Varints, fixed values and short strings (nested parses that fail).
std::string protobuf_message()
{
    std::string s;
    static const char kFields[] =
        "\x08\x96\x01\x11\x01\x02\x03\x04\x05\x06\x07\x08\x1a\x05hello\x25\x01\x02\x03\x04";
    while (s.size() < kSize)
        s.append(kFields, sizeof(kFields) - 1);
    return s;
}

// The 7-bit encoded int of the view-state format.
std::string vs_int(uint32_t v)
{
    std::string s;
    for (; v >= 0x80; v >>= 7)
        s += static_cast<char>((v & 0x7f) | 0x80);
    return s + static_cast<char>(v);
}

// A list of dictionaries of a string and an int.
std::string viewstate_blob()
{
    std::string items;
    uint32_t n = 0;
    static const char kItem[] = "\x18\x01\x05\x04name\x05\x09some text\x02\x96\x01";
    for (; items.size() < kSize; n++)
        items.append(kItem, sizeof(kItem) - 1);
    return "\xff\x01\x16" + vs_int(n) + items;
}

std::string grpc_stream()
{
    std::string message(protobuf_message().substr(0, 24 * 10));  // ten whole field groups
    std::string s;
    while (s.size() < kSize)
        s += std::string("\x00\x00\x00\x00", 4) + static_cast<char>(message.size()) + message;
    return s;
}

struct handle_ref {
    jlog *log = jlog_create();
    quiven_handle *handle = jv_test::parser_handle_open(
        {"cookie", "base64", "jwt", "protobuf", "viewstate", "grpc"}, log);
    ~handle_ref()
    {
        quiven_handle_unref(handle, log);
        jlog_unref(log);
    }
};

void parse(benchmark::State &state, uint32_t type, const std::string &input)
{
    static handle_ref h;
    const std::vector<size_t> pieces = jv_test::even_pieces(input.size(), size_t(state.range(0)));
    for (auto _ : state) {
        quiven_flow *flow = quiven_flow_alloc(h.handle, 0, h.log);
        quiven_entry *e = quiven_entry_alloc(flow);
        if (jv_test::parser_attach(flow, e, type, nullptr) == nullptr) {
            state.SkipWithError("no parser");
            break;
        }
        benchmark::DoNotOptimize(jv_test::feed_pieces(flow, e, input, pieces, true));
        quiven_entry_free(flow, e);
        quiven_flow_free(flow);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(input.size()));
}

void BM_Cookie(benchmark::State &s) { static const std::string in = cookie_header(); parse(s, QUIVEN_PT_COOKIE, in); }
void BM_Base64(benchmark::State &s) { static const std::string in = base64_text(); parse(s, QUIVEN_PT_BASE64, in); }
void BM_Jwt(benchmark::State &s) { static const std::string in = jwt_token(); parse(s, QUIVEN_PT_JWT, in); }
void BM_Protobuf(benchmark::State &s) { static const std::string in = protobuf_message(); parse(s, QUIVEN_PT_PROTOBUF, in); }
void BM_Viewstate(benchmark::State &s) { static const std::string in = viewstate_blob(); parse(s, QUIVEN_PT_VIEWSTATE, in); }
void BM_Grpc(benchmark::State &s) { static const std::string in = grpc_stream(); parse(s, QUIVEN_PT_GRPC, in); }

}  // namespace

// Argument: the piece size (0: the whole input in one piece).
BENCHMARK(BM_Cookie)->Arg(0)->Arg(1024);
BENCHMARK(BM_Base64)->Arg(0)->Arg(1024);
BENCHMARK(BM_Jwt)->Arg(0)->Arg(1024);
BENCHMARK(BM_Protobuf)->Arg(0)->Arg(1024);
BENCHMARK(BM_Viewstate)->Arg(0)->Arg(1024);
BENCHMARK(BM_Grpc)->Arg(0)->Arg(1024);

BENCHMARK_MAIN();

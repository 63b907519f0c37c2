// Serialized requests as the export jobs handle them: decode, re-encode,
// walk every entry, strip sensitive data.  Requests of about 2 KB and
// 64 KB (a JSON body of many members, headers with cookies).
#include <benchmark/benchmark.h>

#include "serializedrequest/serializedrequest.h"

namespace {

using namespace sreq;

// Builds a list of ten slots with the data in slot 0 and the types map in slot 9. A null types
// becomes an empty map, so the slot is always filled.
ValuePtr part(ValuePtr data, ValuePtr types = nullptr) {
    std::vector<ValuePtr> m{std::move(data), MakeUint(0), MakeFloat64(0), MakeFloat64(0), MakeUint(0),
                            MakeUint(0), MakeNil(), MakeNil(), MakeList(), types ? types : MakeMap()};
    return MakeList(std::move(m));
}

// An entry is a pair of parts, name then value. An empty name is stored as nil, not as an empty
// string, and the types go only to the value's part.
ValuePtr entry(const std::string& name, const std::string& value, ValuePtr types = nullptr) {
    return MakeList({part(name.empty() ? MakeNil() : MakeStr(name)), part(MakeStr(value), std::move(types))});
}

// A version-17 request whose JSON body has `members` members.
std::string request(int members) {
    // MakeMap takes keys and values alternating in one flat list, so each member pushes two items:
    // its key, then an entry that repeats the key as its name.
    std::vector<ValuePtr> obj;
    std::string text = "{";
    for (int i = 0; i < members; i++) {
        std::string k = "field" + std::to_string(i), v = "value number " + std::to_string(i);
        obj.push_back(MakeStr(k));
        obj.push_back(entry(k, v));
        text += "\"" + k + "\":\"" + v + "\",";
    }
    // Overwrites the comma left by the last member, so two members give {"field0":"value number
    // 0","field1":"value number 1"}. At least one member is needed, otherwise the opening brace
    // would be overwritten.
    text.back() = '}';
    ValuePtr doc = MakeList({part(MakeNil()), part(MakeNil(), MakeMap({MakeUint(23), MakeMap(obj)}))});
    // The body carries its content twice: the raw JSON text as the value, and the parsed document
    // under that value's types. The cookie below is built the same way.
    ValuePtr body = MakeMap({MakeStr("0"), entry("", text, MakeMap({MakeUint(22), doc}))});
    ValuePtr cookie = entry("Cookie", "sid=abc; theme=dark",
                            MakeMap({MakeUint(6), MakeMap({MakeStr("sid"), entry("sid", "abc"), MakeStr("theme"),
                                                           entry("theme", "dark")})}));
    ValuePtr headers = MakeMap({MakeStr("HOST"), entry("Host", "example.com"), MakeStr("COOKIE"), cookie,
                                MakeStr("USER-AGENT"), entry("User-Agent", "bench/1.0")});
    std::vector<ValuePtr> f(39);
    // New elements are null pointers, so every slot gets a nil value first; the slots not assigned
    // below stay nil.
    for (auto& v : f) v = MakeNil();
    f[0] = MakeUint(kMagic), f[1] = MakeUint(17), f[2] = MakeInt(-1), f[9] = MakeUint(1700000000);
    f[12] = MakeUint(0), f[19] = MakeList({entry("", "api"), entry("", "login")});
    f[22] = headers, f[23] = MakeMap({MakeStr("id"), entry("id", "42")}), f[24] = body;
    f[27] = MakeMap({MakeStr("detailed_export"), MakeStr("disabled")});
    f[28] = entry("", "/api/login?id=42");
    f[29] = MakeList(), f[33] = MakeMap(), f[34] = MakeMap();
    return Encode(MakeList(std::move(f))).value;
}

void BM_DecodeSerialize(benchmark::State& state) {
    std::string bytes = request(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto r = NewRequest(bytes);
        benchmark::DoNotOptimize(r.value.Serialize().value);
    }
    // Only the input size is counted, although an iteration both reads and writes the request.
    state.SetBytesProcessed(state.iterations() * bytes.size());
    state.counters["request_bytes"] = static_cast<double>(bytes.size());
}

void BM_WalkAllEntries(benchmark::State& state) {
    std::string bytes = request(static_cast<int>(state.range(0)));
    // Decoded once outside the loop, so that only the walk is timed.
    auto r = NewRequest(bytes).value;
    for (auto _ : state) {
        auto it = r.Entries().value;
        size_t n = 0;
        // The iterator is a function that returns the next step on each call. The end is signalled
        // by done, which is tested before the entry is used.
        for (IterStep s = it(); !s.done; s = it()) n += s.entry.String().size();
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(state.iterations() * bytes.size());
}

void BM_StripAndSerialize(benchmark::State& state) {
    std::string bytes = request(static_cast<int>(state.range(0)));
    // Both points exist in the request: field1 needs two members and the smallest run has 20. The
    // other members and headers are not listed.
    Allowlist allow = {{"post", {Point{"post", "json_doc", "json_obj", "field1"}}},
                       {"header", {Point{"header", "USER-AGENT"}}}};
    for (auto _ : state) {
        // Stripping changes the request, so each iteration needs a newly decoded one. The time
        // therefore includes decoding; compare it with BM_DecodeSerialize to judge the stripping
        // alone.
        auto r = NewRequest(bytes).value;
        (void)r.RemoveSensitiveData(allow);
        benchmark::DoNotOptimize(r.Serialize().value);
    }
    state.SetBytesProcessed(state.iterations() * bytes.size());
}

}  // namespace

BENCHMARK(BM_DecodeSerialize)->Arg(20)->Arg(800);
BENCHMARK(BM_WalkAllEntries)->Arg(20)->Arg(800);
BENCHMARK(BM_StripAndSerialize)->Arg(20)->Arg(800);
BENCHMARK_MAIN();

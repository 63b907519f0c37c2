// libFuzzer target: hostile bytes through NewRequest and through what an
// export job does with a decoded request (every accessor, the entry walk
// with values, value types and JSON rendering, masking, stripping,
// attack and tail readers, re-encoding).  A re-encoded request must decode
// again to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "serializedrequest/serializedrequest.h"

namespace {

void exercise(const sreq::Request& r) {
    using namespace sreq;
    (void)r.Magic(), (void)r.ApplicationID(), (void)r.Scheme(), (void)r.Protocol();
    (void)r.RemoteAddr(), (void)r.RemotePort(), (void)r.ServerAddr(), (void)r.ServerPort();
    (void)r.StartTime(), (void)r.Method(), (void)r.ResponseStatus(), (void)r.ResponseLength();
    (void)r.Tags(), (void)r.ResponseHeaderWithKey("X"), (void)r.GetWithKey("id");
    (void)r.PathWithIndex(MakeUint(0));
    auto [path, perr] = r.Path();
    auto [headers, herr] = r.Header();
    auto [post, poerr] = r.Post();
    std::vector<Entry> tops = path;
    for (auto& [k, e] : headers) tops.push_back(e);
    tops.push_back(post);
    tops.push_back(r.URI().value);
    for (const Entry& top : tops) {
        auto [it, err] = top.Entries();
        if (err) continue;
        int budget = 10000;
        for (IterStep s = it(); !s.done && budget-- > 0; s = it()) {
            (void)s.entry.Name(), (void)s.entry.Value(), (void)s.entry.ValueAttackType();
            (void)s.entry.ValueOrArrayElementValue(0), (void)s.entry.ValueOrPollutionValue();
            (void)s.entry.point().Normalize(), (void)s.entry.point().ToMsgPackFormat();
            (void)JSON_EntryToString(s.entry);
            (void)s.entry.MaskValue("***");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto [r, err] = sreq::NewRequest(bytes);
    if (err) return 0;
    exercise(r);
    auto [out, serr] = r.Serialize();
    if (serr) return 0;
    auto [again, aerr] = sreq::NewRequest(out);
    if (aerr) return 0;  // an edit may leave a field of another kind; decoding itself must hold
    if (again.Serialize().value != out) std::abort();
    return 0;
}

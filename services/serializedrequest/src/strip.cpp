// Removal of sensitive data before a request leaves the node: values at
// allowlisted points are kept, the other values of the stripped sections
// are emptied or whole sections dropped, the query goes and the uri is cut.
#include "entry_int.h"

namespace sreq {
namespace {

// Pairs a section's name, which serves both as the allowlist key and as the filter for its
// entries, with the number of the field to set when the section is dropped whole.
struct StrippedSection {
    const char* name;
    size_t field;
};

// The get section has no row because RemoveSensitiveData drops it outright, and the uri is handled
// by cut_uri.
constexpr StrippedSection kStripped[] = {
    {"header", kFieldHeader},
    {"post", kFieldPost},
    {"response_header", kFieldResponseHeader},
    {"response_body", kFieldResponseBody},
};

std::string_view after_last_bar(std::string_view s) {
    size_t bar = s.rfind('|');
    // "ns|tag" gives "tag", and a string without a bar comes back unchanged. The result is a view
    // into the caller's string, so that string must outlive it.
    return bar == std::string_view::npos ? s : s.substr(bar + 1);
}

// Does the allowed point a match (as a prefix, aliases standing for any
// key) the entry point p?
Result<bool> point_matches(const Point& p, const Point& a) {
    // An allowed point with more values than the entry point can't be a prefix of it.
    if (p.size() < a.size()) return {false, {}};
    // The two points are walked with separate cursors, because an element says where its own
    // successor starts.
    int pi = 0, ai = 0;
    for (;;) {
        auto [pe, perr] = p.Element(pi);
        if (perr) return {false, perr};
        auto [ae, aerr] = a.Element(ai);
        if (aerr) return {false, aerr};
        // An alias skips the key check: allowed header_all accepts header with any key, while
        // allowed header HOST goes on to compare both name and key.
        if (ae.name != pe.name + "_all") {
            if (ae.name != pe.name) return {false, {}};
            if (ae.name == "xml_tag") {
                if (!IsKind(pe.key, Kind::Str) || !IsKind(ae.key, Kind::Str))
                    return {false, Error("serializedrequest: invalid xml_tag entry key type")};
                std::string_view pk = pe.key->s;
                // An allowed tag key without a bar is compared with the last part of the entry's
                // key, so "tag" matches "ns|tag". An allowed "ns|tag" needs the full key.
                if (ae.key->s.find('|') == std::string::npos) pk = after_last_bar(pk);
                if (pk != ae.key->s) return {false, {}};
            } else if (!ValueEqual(IsAbsent(pe.key) ? nullptr : pe.key, IsAbsent(ae.key) ? nullptr : ae.key)) {
                return {false, {}};
            }
        }
        // The order of these two tests makes this a prefix match. If both points end together the
        // entry matches, and the entry may go deeper, but an allowed point with elements left over
        // fails.
        if (ae.next == -1) return {true, {}};
        if (pe.next == -1) return {false, {}};
        pi = pe.next;
        ai = ae.next;
    }
}

Result<bool> allowed(const Point& p, const std::vector<Point>& allowlist) {
    for (const Point& a : allowlist) {
        auto [m, err] = point_matches(p, a);
        if (err || m) return {m, err};
    }
    return {false, {}};
}

// Empties every entry of one section that no allowed point matches.
Error strip_section(const Request& r, const char* name, const std::vector<Point>& allow) {
    auto [it, err] = r.EntriesEx({{name, true}});
    if (err) return err;
    IterStep s;
    for (s = it(); !s.done; s = it()) {
        const Entry& e = s.entry;
        auto [keep, merr] = allowed(e.point(), allow);
        if (merr) return merr;
        if (keep) continue;
        (void)e.SetValue("");
        const auto& pv = e.point().values();
        // The last two values are then a type and its key. A tag's prefix can sit in the entry
        // name too, so "ns|tag" is cut to "tag" besides emptying the value.
        if (pv.size() > 1 && IsKind(pv[pv.size() - 2], Kind::Str) && pv[pv.size() - 2]->s == "xml_tag") {
            auto [n, nerr] = e.Name();
            if (nerr) return nerr;
            if (n.find('|') != std::string::npos) (void)e.SetName(std::string(after_last_bar(n)));
        }
    }
    // The loop ends on done alone, so an iteration error has to be handed on here.
    return s.err;
}

Error cut_uri(const Request& r) {
    ValuePtr uri = r.Field(kFieldURI);
    if (!IsKind(uri, Kind::List))
        return Errorf("serializedrequest: uri: invalid type, expected %T, got %T", KindName(Kind::List), KindName(uri));
    if (uri->items.size() != 2) return Error("serializedrequest: uri: invalid len");
    const ValuePtr& value = uri->items[kPartValue];
    if (!IsKind(value, Kind::List))
        return Errorf("serializedrequest: uri entry: invalid type, expected %T, got %T", KindName(Kind::List), KindName(value));
    auto [version, verr] = r.Version();
    if (verr) return verr;
    auto count = EntryFieldCountForVersion(version);
    // Must come before the indexing below. A version without a known entry layout is refused as
    // well.
    if (!count || value->items.size() < *count) return Error("serializedrequest: uri: invalid entry len");
    ValuePtr& text = value->items[kMemberData];
    if (!IsKind(text, Kind::Str))
        return Errorf("serializedrequest: uri entry: invalid data type, expected %T, got %T", "string",
                      KindName(text));
    size_t q = text->s.find('?');
    // "/a?b=1" becomes "/a". The reference points into the entry's list, so the assignment
    // replaces the member there.
    if (q != std::string::npos) text = MakeStr(text->s.substr(0, q));
    ValuePtr& sub = value->items[kMemberValueTypes];
    if (!IsKind(sub, Kind::Map))
        return Errorf("serializedrequest: uri entry: invalid subentries type, expected %T, got %T", KindName(Kind::Map),
                      KindName(sub));
    // An empty map instead of nil keeps the member valid for the Map check above if the request is
    // stripped again.
    sub = MakeMap();
    return {};
}

}  // namespace

Error Request::RemoveSensitiveData(const Allowlist& allowlist) const {
    auto [tags, terr] = Tags();
    if (terr) return terr;
    auto mode = tags.find("detailed_export");
    // A missing tag, a value that isn't a string and "enabled" all leave the request unchanged.
    if (mode == tags.end() || !IsKind(mode->second, Kind::Str) || mode->second->s == "enabled") return {};
    const bool keep_headers = mode->second->s == "keep_headers";
    SetField(kFieldGet, MakeNil());
    for (const StrippedSection& sec : kStripped) {
        auto it = allowlist.find(sec.name);
        // A copy, so that adding HOST below doesn't alter the caller's allowlist.
        std::vector<Point> allow = it == allowlist.end() ? std::vector<Point>{} : it->second;
        if (sec.field == kFieldHeader) {
            if (keep_headers) continue;
            allow.push_back(Point{"header", "HOST"});  // the Host header is always kept
        }
        // With nothing to keep, the field is set to nil without visiting its entries. The header
        // section can't get here, as HOST was just added.
        if (allow.empty()) {
            SetField(sec.field, MakeNil());
            continue;
        }
        if (Error e = strip_section(*this, sec.name, allow)) return e;
    }
    return cut_uri(*this);
}

}  // namespace sreq

// Walks over a request's sections and the lookup of an entry by point.
#include "entry_int.h"

namespace sreq {
namespace {

// The walk moves from section to top entry to inner walk and falls back one level whenever a level
// runs out. Only kInWalk hands out entries; kFinished is left by no transition.
enum IterState : int { kNextSection = 1, kInWalk = 2, kNextTop = 4, kFinished = 5 };

// Pairs the name a filter uses with a function giving that section's top entries. Accessors that
// return one entry or a keyed list are adapted by one() and keyed(), so the walk sees a single
// shape.
struct Section {
    const char* name;
    Result<std::vector<Entry>> (*tops)(const Request&);
};

Result<std::vector<Entry>> one(Result<Entry> r) {
    if (r.err) return {{}, r.err};
    return {{r.value}, {}};  // an absent section has one top entry that is none
}

// Drops the keys and keeps the parser's order.
Result<std::vector<Entry>> keyed(Result<KeyedEntries> r) {
    if (r.err) return {{}, r.err};
    std::vector<Entry> out;
    for (auto& [k, e] : r.value) out.push_back(e);
    return {std::move(out), {}};
}

// The table order is the order of the walk, whatever order the filter has. RequestWalk keeps
// pointers to these rows, which stay valid because the table has static storage.
const Section kSections[] = {
    {"path", [](const Request& r) { return r.Path(); }},
    {"action_name", [](const Request& r) { return one(r.ActionName()); }},
    {"action_ext", [](const Request& r) { return one(r.ActionExt()); }},
    {"uri", [](const Request& r) { return one(r.URI()); }},
    {"post", [](const Request& r) { return one(r.Post()); }},
    {"get", [](const Request& r) { return keyed(r.Get()); }},
    {"header", [](const Request& r) { return keyed(r.Header()); }},
    {"response_header", [](const Request& r) { return keyed(r.ResponseHeaders()); }},
    {"response_body", [](const Request& r) { return one(r.ResponseBody()); }},
};

// The iterator of EntriesEx: sections one after another, each top entry's
// own walk (the entry, then everything below it, depth first).
struct RequestWalk {
    // A copy of the request held here shares its state, so the iterator may outlive the Request it
    // was made from.
    Request r;
    std::vector<const Section*> sections;
    size_t section = 0;
    std::vector<Entry> tops;
    size_t top = 0;
    int state = kNextSection;
    EntryIterator walk;

    // Reports the error once, in a step that is also marked done. The state is set first, so a
    // further call gives a plain done step with no error.
    IterStep fail(const Error& e) {
        state = kFinished;
        return {{}, true, Errorf("serializedrequest: entries: %w", e)};
    }

    // Each call loops through state changes until there is an entry, an error or the end to
    // return. Sections or top entries that yield nothing are thus passed over without the caller
    // noticing.
    IterStep operator()() {
        for (;;) {
            switch (state) {
            case kNextSection: {
                if (section >= sections.size()) {
                    state = kFinished;
                    continue;
                }
                // A section is parsed only when the walk reaches it, so a malformed later section
                // is reported after the entries of earlier ones have been handed out.
                auto [t, err] = sections[section++]->tops(r);
                if (err) return fail(err);
                tops = std::move(t);
                top = 0;
                state = kNextTop;
                continue;
            }
            case kNextTop: {
                if (top >= tops.size()) {
                    state = kNextSection;
                    continue;
                }
                auto [it, err] = tops[top++].Entries();
                if (err) return fail(err);
                walk = std::move(it);
                state = kInWalk;
                continue;
            }
            case kInWalk: {
                IterStep s = walk();
                // The error is tested before done because a failing step can carry both, as fail()
                // shows. A done step of the inner walk ends just this top entry and must not reach
                // the caller.
                if (s.err) return fail(s.err);
                if (s.done) {
                    state = kNextTop;
                    continue;
                }
                return s;
            }
            case kFinished: return {{}, true, {}};
            default: {
                int bad = state;
                state = kFinished;
                return {{}, true, Errorf("serializedrequest: entries: invalid iterator state: %v", bad)};
            }
            }
        }
    }
};

}  // namespace

// The state sits behind a shared pointer, so copies of the returned iterator advance one common
// position.
Result<EntryIterator> Request::EntriesEx(const SectionFilter& filter) const {
    auto walk = std::make_shared<RequestWalk>();
    walk->r = *this;
    for (const Section& s : kSections) {
        auto it = filter.find(s.name);
        // An empty filter selects each section. Otherwise a section needs its name mapped to true:
        // a filter holding only get=false selects nothing, and names missing from the table are
        // ignored.
        if (filter.empty() || (it != filter.end() && it->second)) walk->sections.push_back(&s);
    }
    return {[walk] { return (*walk)(); }, {}};
}

Result<EntryIterator> Request::Entries() const { return EntriesEx({}); }

// Resolves the first element against the sections and leaves the remaining ones to the entry
// found. With ["get", "q", "json_doc"], the key is "q", next is 2 and the entry is asked for
// ["json_doc"]. An empty point gives no entry and no error.
Result<Entry> Request::EntryByPoint(const sreq::Point& p) const {
    if (p.empty()) return {{}, {}};
    auto wrap = [&](const Error& e) {
        return Result<Entry>{{}, Errorf("serializedrequest: EntryByPoint(%v): %w", p, e)};
    };
    auto [el, err] = p.Element(0);
    if (err) return wrap(err);
    Result<Entry> top;
    if (el.name == "get") top = entriesMapItemWithKey(kFieldGet, "get", el.key);
    else if (el.name == "header") top = entriesMapItemWithKey(kFieldHeader, "header", el.key);
    else if (el.name == "response_header")
        top = entriesMapItemWithKey(kFieldResponseHeader, "response_header", el.key);
    else if (el.name == "path") top = PathWithIndex(el.key);
    else if (el.name == "uri") top = URI();
    else if (el.name == "post") top = Post();
    else if (el.name == "action_name") top = ActionName();
    else if (el.name == "action_ext") top = ActionExt();
    else if (el.name == "response_body") top = ResponseBody();
    else return wrap(Errorf("unknown top point type: %v", el.name));
    if (top.err) return wrap(top.err);
    // Nothing found is a valid answer and is returned without an error. A next of -1 means the
    // point ended at the top entry.
    if (!top.value || el.next == -1) return top;
    std::vector<ValuePtr> rest(p.values().begin() + el.next, p.values().end());
    auto [below, berr] = top.value.EntryByPoint(sreq::Point(std::move(rest)));
    if (berr) return wrap(berr);
    return {below, {}};
}

namespace {

// The value-type map in a form that shows the kinds of keys and values.
std::string debug_value(const ValuePtr& v) {
    if (!v) return "nil";
    switch (v->kind) {
    case Kind::Str: return "string(" + jorvane::svc::Quote(v->s) + ")";
    case Kind::Bin: return "bytes(" + jorvane::svc::Quote(v->s) + ")";
    case Kind::List: {
        std::string out = "list{";
        for (size_t k = 0; k < v->items.size(); k++) out += (k ? ", " : "") + debug_value(v->items[k]);
        return out + "}";
    }
    case Kind::Map: {
        std::string out = "map{";
        // Maps are stored flat, with keys at even positions and their values right after.
        for (size_t k = 0; k + 1 < v->items.size(); k += 2)
            out += (k ? ", " : "") + debug_value(v->items[k]) + ":" + debug_value(v->items[k + 1]);
        return out + "}";
    }
    default: return std::string(KindName(v)) + "(" + FormatValue(v) + ")";
    }
}

}  // namespace

Result<std::string> Request::DumpEntriesToString() const {
    auto [it, err] = Entries();
    if (err) return {{}, Errorf("serializedrequest: DumpEntriesToString: %w", err)};
    std::string out;
    IterStep s;
    // The loop stops on done, which marks both the end and a failure, so s.err has to be checked
    // afterwards. On failure the text gathered so far is dropped.
    for (s = it(); !s.done; s = it()) {
        const ValuePtr& data = s.entry.data();
        ValuePtr vt = data->items[kPartValue]->items[kMemberValueTypes];
        // An entry whose value types cannot be read is printed with nil and does not stop the
        // dump.
        std::string vts = s.entry.ValueTypes().err ? "nil" : debug_value(vt);
        out += jorvane::svc::Format("p:%v v:'%v' | vt:'%v'\n",
                                    {s.entry.point().String(), s.entry.String(), vts});
    }
    if (s.err) return {{}, Errorf("serializedrequest: DumpEntriesToString: %w", s.err)};
    return {std::move(out), {}};
}

}  // namespace sreq

// The HTML response analysis: the rules loader, the per-flow start, the
// body buffer and the gumbo parse, the walk of gumbo's final tree and the
// result writer (see vexadet/quiven_resp_html.h).
//
// The walk (iterative, document order):
//
//   element  -> name (gumbo's lower-case name) interned; sibling index =
//               earlier children of the parent with the same name; the name
//               through the tag namespace; its direct text children give the
//               tag value's text (128 bytes kept, full length counted)
//   its attributes, in order -> the attribute namespace
//   a name is counted once per element or attribute; a value is kept while
//   the name's counter is within the maximum
//
// Paths are built when the result is written, from the element table
// (parent, sibling index, name): "/html[1]/body[1]/p[1]", attributes add
// "/@name".

#include "vexadet/quiven_resp_html.h"

#include <gumbo.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "main/quiven_handle.h"
#include "main/quiven_mem_owned.h"
#include "marsh/quiven_marsh_int.h"
#include "misc/quiven_base64.h"
#include "orvex.h"
#include "tsdb/ts_mem.h"
#include "vexadet/quiven_resp.h"

namespace {

// Turns an HTML response body into a per-name summary of selected tags and attributes. Loading
// builds one regexp scanner per namespace, with stamp bitmaps that say which regexps a flow
// switches on. A flow's state exists only when its stamps meet at least one of those regexps;
// feeding then gathers the body, and the last piece, a full buffer or an explicit finish triggers
// a single parse and walk. The walk fills the element table and the kept values, and the writer
// reads both afterwards, so the page must be finished before the result is written. Running out of
// room, depth or memory raises a stop flag that is written with the result.
constexpr char kFacility[] = "metric.resp.html";
constexpr uint32_t kNoParent = UINT32_MAX;

// Containers built on this allocator draw on the environment's memory and report a refusal as
// std::bad_alloc, which is why the entry points below wrap their container work in try blocks.
template <typename T>
using hvec = std::vector<T, ts_mem_allocator<T>>;
using hstring = std::basic_string<char, std::char_traits<char>, ts_mem_allocator<char>>;

// ---- rules ---------------------------------------------------------------------------

struct value_list {
    // A null list is a valid, empty value: count() gives 0 for it, so callers compare counts and
    // need no separate null test. at() does no check of its own and needs an index below count().
    const quiven_vector *list = nullptr;
    size_t count() const { return list != nullptr ? list->len : 0; }
    const char *at(size_t i) const { return static_cast<const quiven_str *>(list->items[i])->data; }
};

value_list records_of(const quiven_db_ctx *db, const char *name)
{
    return value_list{quiven_db_records(db, name)};
}

// Sets the content error and hands back the failure code, so that a loader can log and leave in
// one return statement. Callers that return a pointer ignore the code and return null themselves.
int bad_content()
{
    quiven_set_last_error(QUIVEN_ERR_DB_CONTENT);
    return QUIVEN_RC_FAIL;
}

// Works on a namespace whose loading stopped half way, because the structure starts zeroed and
// count is set only once both stamp arrays exist. The inner bitmaps go before the array that holds
// them, and the final reset leaves no dangling pointers behind.
void ns_free(quiven_mem_handle *mem, quiven_resp_html_ns *ns)
{
    orvex_scanner_destroy(ns->scanner);
    if (ns->each_stamps != nullptr) {
        for (uint32_t i = 0; i < ns->count; i++)
            quiven_mem_free(mem, ns->each_stamps[i]);
    }
    quiven_mem_free(mem, ns->each_stamps);
    quiven_mem_free(mem, ns->all_stamps);
    *ns = quiven_resp_html_ns{};
}

// The packed scanner of a base64 value.  Null on failure (logged).
orvex_scanner *scanner_of_base64(const quiven_env *env, const char *value)
{
    const size_t len = std::strlen(value);
    quiven_b64_decoder d;
    quiven_b64_decoder_init(&d, 0);
    const size_t room = quiven_b64_decoded_len(&d, len);
    quiven_mem_owned<char> buf(env->mem, static_cast<char *>(quiven_mem_malloc(env, room + 1)));
    if (!buf) {
        JLOG(env->log, JLOG_ERR, kFacility, "memory allocation error for base64 decoding[%zu]", room + 1);
        return nullptr;
    }
    // The lengths go in as capacities and come back as the amounts used. A decode that stops early
    // leaves in below len, which is treated as a bad format just like a decoder error or one of
    // the two refused flags.
    size_t in = len, out = room, tail = 0;
    if (quiven_b64_decode(&d, value, &in, buf.get(), &out) != 0 || in != len ||
        quiven_b64_decode_final(&d, buf.get() + out, &tail) != 0 ||
        (quiven_b64_decoder_flags(&d) & (QUIVEN_B64_DANGLING | QUIVEN_B64_NUL))) {
        JLOG(env->log, JLOG_ERR, kFacility, "html regexp format is invalid(base64)");
        bad_content();
        return nullptr;
    }
    // Only the out bytes actually decoded are unpacked, not the whole room. On failure errno tells
    // a shortage of memory from malformed content, and the two set different last errors.
    orvex_scanner *sc = orvex_scanner_unpack(buf.get(), out);
    if (sc == nullptr) {
        if (errno == ENOMEM) {
            JLOG(env->log, JLOG_ERR, kFacility, "memory allocation error for orvex");
            quiven_set_last_error(QUIVEN_ERR_NOMEM);
        } else {
            JLOG(env->log, JLOG_ERR, kFacility, "html regexp format is invalid(orvex)");
            bad_content();
        }
    }
    return sc;
}

// Fills one namespace from its regexp record and its "index stamp" records. A failure leaves what
// was built so far in ns; the caller releases it through quiven_resp_html_free, so the early
// returns here do no cleanup.
int ns_load(const quiven_env *env, quiven_resp_html_ns *ns, uint32_t words, value_list regexps,
            value_list stamps, const quiven_token_state *tokens)
{
    // With either half absent the scanner stays null, and that is how the flow code later
    // recognises a namespace without rules.
    if (regexps.count() == 0 || stamps.count() == 0)
        return QUIVEN_RC_OK;
    if (regexps.count() != 1) {
        JLOG(env->log, JLOG_ERR, kFacility, "multiple regexps for HTML tags or stamps");
        return bad_content();
    }
    ns->scanner = scanner_of_base64(env, regexps.at(0));
    if (ns->scanner == nullptr)
        return QUIVEN_RC_FAIL;
    // An empty scanner is refused because later code computes (count - 1) / 64 + 1, which needs a
    // count of at least 1. The upper bound keeps the cast to 32 bits lossless.
    const size_t count = orvex_scanner_regexps_count(ns->scanner);
    if (count == 0 || count > UINT32_MAX) {
        JLOG(env->log, JLOG_ERR, kFacility, "empty regexp");
        return bad_content();
    }
    // Each bitmap has one bit per stamp number, in 64-bit words. all_stamps is the union of the
    // per-regexp maps and lets a flow rule out the whole namespace with one comparison.
    ns->all_stamps = static_cast<uint64_t *>(quiven_mem_calloc(env, words, sizeof(uint64_t)));
    ns->each_stamps = static_cast<uint64_t **>(quiven_mem_calloc(env, count, sizeof(uint64_t *)));
    if (ns->all_stamps == nullptr || ns->each_stamps == nullptr) {
        JLOG(env->log, JLOG_ERR, kFacility, "memory allocation failed (all_stamps & each_stamps)");
        return QUIVEN_RC_FAIL;
    }
    // Set after the allocation check, since ns_free loops up to count through each_stamps.
    ns->count = static_cast<uint32_t>(count);
    for (uint32_t i = 0; i < ns->count; i++) {
        ns->each_stamps[i] = static_cast<uint64_t *>(quiven_mem_calloc(env, words, sizeof(uint64_t)));
        if (ns->each_stamps[i] == nullptr) {
            JLOG(env->log, JLOG_ERR, kFacility, "memory allocation failed (each_stamps[%u])", i);
            return QUIVEN_RC_FAIL;
        }
    }
    for (size_t k = 0; k < stamps.count(); k++) {
        const char *v = stamps.at(k);
        unsigned index = 0;
        int stamp = 0, used = -1;
        // The blanks between the numbers are required, and %n is not counted in the return value,
        // so used stays at -1 unless the whole pattern matched. "3 17" gives index 3, stamp 17 and
        // used 4, where the string ends; "3 17x" also gives used 4 but finds 'x' there and is
        // refused.
        if (std::sscanf(v, "%u%*[ \t]%d%n", &index, &stamp, &used) != 2 || used < 0 || v[used] != '\0') {
            JLOG(env->log, JLOG_ERR, kFacility, "HTML regex_index -> stamp format [%s]", v);
            return bad_content();
        }
        if (index >= ns->count) {
            JLOG(env->log, JLOG_ERR, kFacility, "invalid HTML regexp index[%u], max is[%d]", index,
                 static_cast<int>(ns->count) - 1);
            return bad_content();
        }
        uint32_t bit = 0;
        // The sign is tested before the cast, as a negative stamp would otherwise turn into a
        // large unsigned number. The lookup translates the stamp number into its bit position in
        // the bitmaps.
        if (stamp < 0 || quiven_token_stamp_number_find(tokens, static_cast<uint32_t>(stamp), &bit) != 1) {
            JLOG(env->log, JLOG_ERR, kFacility, "unknown stamp[%d]", stamp);
            return bad_content();
        }
        // Bit 70, for example, is bit 6 of word 1. Both maps must be updated together: a bit set
        // only in the per-regexp map would be hidden by the quick test on all_stamps.
        ns->each_stamps[index][bit / 64] |= UINT64_C(1) << (bit % 64);
        ns->all_stamps[bit / 64] |= UINT64_C(1) << (bit % 64);
    }
    return QUIVEN_RC_OK;
}

// The values kept per name: 0 means the default; at most 2^32 - 1.
uint64_t values_per_name(uint64_t max_values)
{
    // The upper bound also keeps the number of values per name within the 32-bit array length used
    // when the result is written.
    return max_values == 0 ? QUIVEN_RESP_HTML_NVALUES_DEFAULT : std::min<uint64_t>(max_values, UINT32_MAX);
}

// Tells whether two bitmaps share a set bit. Both must be at least words long; no length is
// checked here.
bool bits_meet(const uint64_t *a, const uint64_t *b, uint32_t words)
{
    for (uint32_t i = 0; i < words; i++) {
        if (a[i] & b[i])
            return true;
    }
    return false;
}

// ---- the flow ------------------------------------------------------------------------

// A kept value: the element it belongs to, its text and full length.
struct html_value {
    // An index into the flow's element table, not a pointer, so it stays good while that table
    // grows.
    uint32_t element;
    hstring text;
    uint64_t full;
};

// Counter goes on counting after values has stopped growing, so the result can show that a name
// occurred more often than it was kept.
struct html_name {
    uint64_t counter = 0;
    hvec<html_value> values;

    explicit html_name(const quiven_env *env) : values(ts_mem_allocator<html_value>(env)) {}
};

struct name_hash {
    // Hashing through a string_view is needed because the standard library has no std::hash for
    // strings with a custom allocator.
    size_t operator()(const hstring &s) const noexcept { return std::hash<std::string_view>()(s); }
};

// Name order of the result maps: length first, then bytes.
struct name_order {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const
    {
        // Gives "b", "td", "div", "body" in that order. The transparent marker above lets the map
        // be searched with a string_view, so a lookup of a known name allocates nothing.
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    }
};

using name_map_alloc = ts_mem_allocator<std::pair<const hstring, html_name>>;
using name_map = std::map<hstring, html_name, name_order, name_map_alloc>;

// One namespace as a flow sees it: the shared rules, which it does not own, plus the flow's own
// choice of regexps and its findings. Bit i of active stands for regexp i of the scanner.
struct flow_ns {
    const quiven_resp_html_ns *ns = nullptr;
    hvec<uint64_t> active;  // empty: the namespace is inactive
    uint64_t max_values = QUIVEN_RESP_HTML_NVALUES_DEFAULT;
    name_map names;

    explicit flow_ns(const quiven_env *env) : active(ts_mem_allocator<uint64_t>(env)), names(name_map_alloc(env)) {}
};

// An element of the final tree, as paths need it.
struct html_element {
    uint32_t parent;  // kNoParent: a child of the document
    uint32_t index;   // earlier siblings of the same name
    // Points at a key of the flow's interned map. The keys of an unordered_map keep their address
    // when it rehashes, and nothing is erased from it, so the pointer holds for the life of the
    // flow.
    const hstring *name;
};

// Where a gumbo block came from: the flow's memory or, once refused, the
// process allocator.
enum : uint64_t { kFromFlow = 0, kFromProcess = 1 };
// Only 8 bytes are needed for the origin mark; 16 keeps the address handed to gumbo as well
// aligned, up to 16 bytes, as the block it was cut from.
constexpr size_t kBlockHeader = 16;

}  // namespace

struct quiven_resp_html_flow {
    // Must stay the first member. The allocators of the other members hold its address, so it has
    // to be built before them and destroyed after them. For the same reason the object must not be
    // copied or moved to another place.
    quiven_env env;
    const quiven_resp_html_settings *settings;
    flow_ns tags;
    flow_ns attrs;
    hvec<char> body;
    hvec<html_element> elements;
    // Maps each distinct element name to a small number, given out from 0 in order of first
    // appearance. The number goes into the sibling key of the walk, and the key string is what the
    // element records point to.
    std::unordered_map<hstring, uint32_t, name_hash, std::equal_to<hstring>,
                       ts_mem_allocator<std::pair<const hstring, uint32_t>>>
        interned;
    uint64_t process_blocks = 0;  // gumbo blocks the flow's limit refused
    uint8_t stop = 0;
    // Set once the page has been parsed or given up. Later feeds are then ignored, and finishing
    // does nothing more.
    bool parsed = false;

    explicit quiven_resp_html_flow(const quiven_env &e, const quiven_resp_html_settings *s)
        : env(e), settings(s), tags(&env), attrs(&env), body(ts_mem_allocator<char>(&env)),
          elements(ts_mem_allocator<html_element>(&env)),
          interned(16, name_hash(), std::equal_to<hstring>(),
                   ts_mem_allocator<std::pair<const hstring, uint32_t>>(&env))
    {
    }
};

namespace {

// ---- gumbo's allocator hooks -----------------------------------------------------------

void *gumbo_alloc(void *user, size_t size)
{
    auto *st = static_cast<quiven_resp_html_flow *>(user);
    if (size > SIZE_MAX - kBlockHeader)
        std::abort();  // gumbo never asks this much: its input is capped
    auto *p = static_cast<char *>(quiven_mem_malloc(&st->env, size + kBlockHeader));
    uint64_t from = kFromFlow;
    if (p == nullptr) {
        // gumbo has no way back from a refused block: take it from the
        // process and stop the analysis after this parse
        p = static_cast<char *>(std::malloc(size + kBlockHeader));
        if (p == nullptr)
            std::abort();
        from = kFromProcess;
        st->process_blocks++;
        st->stop |= QUIVEN_RESP_HTML_STOPPED;
    }
    // The origin is stored in the block itself because the deallocation hook gets only the
    // pointer, and one parse can hold blocks of both kinds. memcpy writes it without relying on
    // the type of the memory.
    std::memcpy(p, &from, sizeof(from));
    return p + kBlockHeader;
}

void gumbo_dealloc(void *user, void *block)
{
    if (block == nullptr)
        return;
    auto *st = static_cast<quiven_resp_html_flow *>(user);
    // Steps back to the true start of the block; freeing the address gumbo holds would hand the
    // allocator a pointer it did not give out.
    char *p = static_cast<char *>(block) - kBlockHeader;
    uint64_t from;
    std::memcpy(&from, p, sizeof(from));
    if (from == kFromProcess)
        std::free(p);
    else
        quiven_mem_free(st->env.mem, p);
}

// ---- the walk --------------------------------------------------------------------------

// Registers a name in a namespace; the value kept for it, or null.
html_value *name_register(quiven_resp_html_flow *st, flow_ns *fns, std::string_view name, uint32_t element)
{
    // An empty bitmap also covers the case of a null scanner, so this test has to come before the
    // scanner is used.
    if (fns->active.empty())
        return nullptr;
    orvex_scanner_state ss;
    // The scanner reports every accepted regexp at once. The name counts if at least one of them
    // is active for this flow, and the loop below stops at the first such one, so several matches
    // still count the name once.
    orvex_scanner_run_at_once(fns->ns->scanner, &ss, name.data(), name.size());
    const size_t *first = nullptr;
    size_t n = 0;
    orvex_scanner_accepted_regexps(fns->ns->scanner, &ss, &first, &n);
    bool on = false;
    for (size_t i = 0; i < n && !on; i++) {
        const size_t e = first[i];
        on = e / 64 < fns->active.size() && (fns->active[e / 64] & (UINT64_C(1) << (e % 64)));
    }
    if (!on)
        return nullptr;
    auto it = fns->names.find(name);
    // A second allocator-aware step happens only for a new name: the string is copied into the
    // flow's memory because the view may point into gumbo's tree, which is freed before the result
    // is written.
    if (it == fns->names.end())
        it = fns->names.try_emplace(hstring(name, ts_mem_allocator<char>(&st->env)), &st->env).first;
    html_name &rec = it->second;
    // Counts first, then compares. With a maximum of 2, the first two occurrences are kept, the
    // third raises the counter to 3 and gets null.
    rec.counter++;
    if (rec.counter > fns->max_values)
        return nullptr;
    rec.values.push_back(html_value{element, hstring(ts_mem_allocator<char>(&st->env)), 0});
    // The pointer is good only until the next value is added for the same name, since the vector
    // may then move. Callers fill in the text before they register anything else.
    return &rec.values.back();
}

void text_add(html_value *v, const char *text, size_t len)
{
    if (v == nullptr)
        return;
    // The full length grows even when the kept text is full. With a bound of 128, pieces of 100
    // and 50 bytes keep 100 + 28 bytes and record a full length of 150.
    v->full += len;
    if (v->text.size() < QUIVEN_RESP_HTML_TEXT_MAX)
        v->text.append(text, std::min(len, QUIVEN_RESP_HTML_TEXT_MAX - v->text.size()));
}

// gumbo's lower-case name of an element (unknown names lowered into scratch).
std::string_view element_name(const GumboElement *el, hstring *scratch)
{
    if (el->tag != GUMBO_TAG_UNKNOWN)
        return gumbo_normalized_tagname(el->tag);
    // Works on a copy because gumbo_tag_from_original_text narrows the piece in place, from the
    // whole tag down to its name. The piece points into the page buffer, so that buffer must still
    // exist during the walk. The returned view may point into scratch, which must outlive it.
    GumboStringPiece piece = el->original_tag;
    gumbo_tag_from_original_text(&piece);
    scratch->assign(piece.data, piece.length);
    for (char &c : *scratch)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return *scratch;
}

const hstring *intern(quiven_resp_html_flow *st, std::string_view name, uint32_t *id)
{
    // The key is built before the search, as this map has no lookup by view. It is moved into the
    // map only when the name is new; the size before insertion becomes its number.
    hstring key(name, ts_mem_allocator<char>(&st->env));
    auto it = st->interned.find(key);
    if (it == st->interned.end())
        it = st->interned.emplace(std::move(key), static_cast<uint32_t>(st->interned.size())).first;
    *id = it->second;
    return &it->first;
}

// One open node on the walk's explicit stack. next is the index of the child to look at when the
// walk comes back to this node.
struct walk_frame {
    const GumboNode *node;
    uint32_t element;  // kNoParent for the document
    unsigned next;
};

// One element: its record, its names, its text and attributes.
void element_visit(quiven_resp_html_flow *st, const GumboNode *node, uint32_t parent,
                   std::unordered_map<uint64_t, uint32_t, std::hash<uint64_t>, std::equal_to<uint64_t>,
                                      ts_mem_allocator<std::pair<const uint64_t, uint32_t>>> *siblings)
{
    const GumboElement *el = &node->v.element;
    hstring scratch(ts_mem_allocator<char>(&st->env));
    uint32_t name_id = 0;
    const hstring *name = intern(st, element_name(el, &scratch), &name_id);
    // The key joins the parent's table index (high half) and the name's number (low half), so p
    // and div children of one parent are counted apart. A new key starts at 0: the second p under
    // a body therefore gets index 1 and is written as "p[2]".
    uint32_t &count = (*siblings)[(static_cast<uint64_t>(parent) << 32) | name_id];
    const uint32_t self = static_cast<uint32_t>(st->elements.size());
    // The element is recorded even if no regexp wants its name, because deeper elements and its
    // own attributes need it for their paths.
    st->elements.push_back(html_element{parent, count++, name});
    if (html_value *v = name_register(st, &st->tags, *name, self)) {
        // Only direct children are read, so in "<p>a<b>x</b>c</p>" the value of p is "ac". The
        // pieces are joined in order without a separator.
        for (unsigned i = 0; i < el->children.length; i++) {
            const auto *c = static_cast<const GumboNode *>(el->children.data[i]);
            if (c->type == GUMBO_NODE_TEXT || c->type == GUMBO_NODE_WHITESPACE || c->type == GUMBO_NODE_CDATA)
                text_add(v, c->v.text.text, std::strlen(c->v.text.text));
        }
    }
    // Runs whether or not the tag name was wanted; the two namespaces are judged independently. An
    // attribute's value is subject to the same text bound as a tag's text.
    for (unsigned i = 0; i < el->attributes.length; i++) {
        const auto *a = static_cast<const GumboAttribute *>(el->attributes.data[i]);
        if (html_value *v = name_register(st, &st->attrs, a->name, self))
            text_add(v, a->value, std::strlen(a->value));
    }
}

// Fills the element table and both namespaces from the parsed tree. The stack lives on the heap,
// so the depth of a page costs flow memory and not call stack.
void tree_walk(quiven_resp_html_flow *st, const GumboNode *document)
{
    std::unordered_map<uint64_t, uint32_t, std::hash<uint64_t>, std::equal_to<uint64_t>,
                       ts_mem_allocator<std::pair<const uint64_t, uint32_t>>>
        siblings(64, std::hash<uint64_t>(), std::equal_to<uint64_t>(),
                 ts_mem_allocator<std::pair<const uint64_t, uint32_t>>(&st->env));
    hvec<walk_frame> stack{ts_mem_allocator<walk_frame>(&st->env)};
    stack.push_back(walk_frame{document, kNoParent, 0});
    while (!stack.empty()) {
        walk_frame &f = stack.back();
        // The document node keeps its children in a different union member from elements; any
        // other node on the stack is an element or a template, and both use v.element.
        const GumboVector &children =
            f.node->type == GUMBO_NODE_DOCUMENT ? f.node->v.document.children : f.node->v.element.children;
        if (f.next >= children.length) {
            stack.pop_back();
            continue;
        }
        // The index moves on before the child is handled, so the loop resumes with the next
        // sibling once the child's frame has been popped. Text, comments and the like get no
        // frame.
        const auto *c = static_cast<const GumboNode *>(children.data[f.next++]);
        if (c->type != GUMBO_NODE_ELEMENT && c->type != GUMBO_NODE_TEMPLATE)
            continue;
        // Copied out of the frame before the push below, which may move the stack and leave f
        // dangling. f must not be used after that push.
        const uint32_t parent = f.element;
        element_visit(st, c, parent, &siblings);
        // element_visit appended exactly one record, so the last one is the element just visited
        // and becomes the parent of its children.
        stack.push_back(walk_frame{c, static_cast<uint32_t>(st->elements.size() - 1), 0});
    }
}

// ---- the pre-scan --------------------------------------------------------------------

// A name against a lower-case one, ASCII letters folded.
bool name_is(std::string_view n, std::string_view lower)
{
    return n.size() == lower.size() && std::equal(n.begin(), n.end(), lower.begin(), [](char a, char b) {
               return (a >= 'A' && a <= 'Z' ? a + 32 : a) == b;
           });
}

// Elements that never hold children, or whose start closes an open one of
// their kind, so that they do not deepen the tree.
bool flat_element(std::string_view n)
{
    static constexpr std::string_view kFlat[] = {
        "area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "param",
        "source", "track", "wbr", "keygen", "basefont", "bgsound", "frame",
        "p", "li", "dt", "dd", "option", "optgroup", "tr", "td", "th", "thead", "tbody", "tfoot",
        "rb", "rt", "rp", "rtc", "colgroup", "caption"};
    return std::any_of(std::begin(kFlat), std::end(kFlat), [&](std::string_view f) { return name_is(n, f); });
}

bool name_char(char c)
{
    // The characters that end a tag name: blanks, "/" and ">". In "<br/>" the name is therefore
    // "br", and the slash is left for the test for self-closing tags.
    return c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '/' && c != '>';
}

// Raw-text elements: their content holds no tags.
bool raw_text(std::string_view n)
{
    static constexpr std::string_view kRaw[] = {"script", "style", "textarea", "title", "xmp"};
    return std::any_of(std::begin(kRaw), std::end(kRaw), [&](std::string_view f) { return name_is(n, f); });
}

// First place where needle occurs, ignoring ASCII case in the text; needle itself must already be
// lower case. Gives null if there is none, which includes a text shorter than needle.
const char *find_ci(const char *p, const char *end, std::string_view needle)
{
    for (; static_cast<size_t>(end - p) >= needle.size(); p++) {
        if (std::equal(needle.begin(), needle.end(), p, [](char a, char b) {
                return a == (b >= 'A' && b <= 'Z' ? b + 32 : b);
            }))
            return p;
    }
    return nullptr;
}

// Just after a comment or declaration that begins at p (after "<!"):
// "<!-->" and "<!--->" are whole comments, a comment ends at "-->" or
// "--!>", a declaration at ">".
const char *comment_end(const char *p, const char *end)
{
    // For "<!---->" p is at the first dash, and the search starts behind the opening pair, where
    // it finds "-->" at once. An unterminated comment swallows the rest of the data.
    if (end - p >= 2 && p[0] == '-' && p[1] == '-') {
        const char *c = p + 2;
        if (c < end && *c == '>')
            return c + 1;
        if (end - c >= 2 && c[0] == '-' && c[1] == '>')
            return c + 2;
        for (; end - c >= 3; c++) {
            if (c[0] == '-' && c[1] == '-' && c[2] == '>')
                return c + 3;
            if (end - c >= 4 && c[0] == '-' && c[1] == '-' && c[2] == '!' && c[3] == '>')
                return c + 4;
        }
        return end;
    }
    const char *gt = static_cast<const char *>(std::memchr(p, '>', static_cast<size_t>(end - p)));
    return gt != nullptr ? gt + 1 : end;
}

// The ">" that ends a tag whose name ends at p (end: none): quoted
// attribute values (after "=") may hold ">".
const char *tag_end(const char *p, const char *end)
{
    // Stays set across blanks, so a quote still opens a value in a= "x>y". Any other character
    // clears it, and a quote that does not follow "=" is an ordinary character.
    bool after_eq = false;
    while (p < end) {
        const char c = *p;
        if (c == '>')
            return p;
        if (after_eq && (c == '"' || c == '\'')) {
            const char *close = static_cast<const char *>(std::memchr(p + 1, c, static_cast<size_t>(end - p - 1)));
            if (close == nullptr)
                return end;
            p = close + 1;
            after_eq = false;
            continue;
        }
        if (c == '=')
            after_eq = true;
        else if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f')
            after_eq = false;
        p++;
    }
    return end;
}

// ---- the result --------------------------------------------------------------------

int path_write(const quiven_resp_html_flow *st, uint32_t element, const hstring *attr, hstring *scratch,
               quiven_obj_stream *s)
{
    scratch->clear();
    // from the element up, then written from the top down
    hvec<uint32_t> chain{ts_mem_allocator<uint32_t>(&st->env)};
    // Ends because an element is recorded before its children, so each parent index is smaller
    // than the child's, down to kNoParent. The chain is then read backwards to put the root first.
    for (uint32_t e = element; e != kNoParent; e = st->elements[e].parent)
        chain.push_back(e);
    for (size_t i = chain.size(); i-- > 0;) {
        const html_element &el = st->elements[chain[i]];
        char idx[16];
        // Paths count from 1 while the table counts from 0. The longest text, "[4294967295]",
        // takes 12 characters and fits the buffer, so n can be used as the length.
        const int n = std::snprintf(idx, sizeof(idx), "[%u]", el.index + 1);
        scratch->push_back('/');
        scratch->append(*el.name);
        scratch->append(idx, static_cast<size_t>(n));
    }
    if (attr != nullptr) {
        scratch->append("/@");
        scratch->append(*attr);
    }
    return quiven_obj_stream_put_str(s, scratch->data(), static_cast<uint32_t>(scratch->size()));
}

// Writes a map from name to [counter, [[path, text, full length], ...]]. The stream format needs
// each size ahead of its contents, so the sizes must match the loops exactly. For attributes the
// map key also ends each path.
int ns_write(const quiven_resp_html_flow *st, const flow_ns &fns, bool attrs, hstring *scratch,
             quiven_obj_stream *s)
{
    if (quiven_obj_stream_put_map(s, static_cast<uint32_t>(fns.names.size())) != 0)
        return QUIVEN_RC_FAIL;
    for (const auto &[name, rec] : fns.names) {
        if (quiven_obj_stream_put_str(s, name.data(), static_cast<uint32_t>(name.size())) != 0 ||
            quiven_obj_stream_put_array(s, 2) != 0 || quiven_obj_stream_put_uint(s, rec.counter) != 0 ||
            quiven_obj_stream_put_array(s, static_cast<uint32_t>(rec.values.size())) != 0)
            return QUIVEN_RC_FAIL;
        for (const html_value &v : rec.values) {
            if (quiven_obj_stream_put_array(s, 3) != 0 ||
                path_write(st, v.element, attrs ? &name : nullptr, scratch, s) != 0 ||
                quiven_obj_stream_put_str(s, v.text.data(), static_cast<uint32_t>(v.text.size())) != 0 ||
                quiven_obj_stream_put_uint(s, v.full) != 0)
                return QUIVEN_RC_FAIL;
        }
    }
    return QUIVEN_RC_OK;
}

// The page as buffered: cut to the nesting bound, parsed, walked, freed.
int page_parse(quiven_resp_html_flow *st)
{
    // Set before any work, so a page whose parse or walk fails is not parsed a second time by a
    // later feed or finish.
    st->parsed = true;
    bool cut = false;
    const size_t len = quiven_resp_html_depth_prefix(st->body.data(), st->body.size(),
                                                     QUIVEN_RESP_HTML_DEPTH_MAX, &cut);
    if (cut)
        st->stop |= QUIVEN_RESP_HTML_STOPPED;
    GumboOptions opts = kGumboDefaultOptions;
    opts.allocator = gumbo_alloc;
    opts.deallocator = gumbo_dealloc;
    opts.userdata = st;
    // No error records are collected; the result does not use them.
    opts.max_errors = 0;
    int rc = QUIVEN_RC_OK;
    // The try block starts only after this call. Gumbo is C code with no way to unwind, so its
    // allocation hook falls back or aborts and does not throw.
    GumboOutput *out = gumbo_parse_with_options(&opts, st->body.data(), len);
    try {
        if (out != nullptr)
            tree_walk(st, out->document);
    } catch (const std::bad_alloc &) {
        JLOG(st->env.log, JLOG_ERR, kFacility, "memory allocation error for tag value");
        st->stop |= QUIVEN_RESP_HTML_STOPPED;
        quiven_set_last_error(QUIVEN_ERR_NOMEM);
        rc = QUIVEN_RC_FAIL;
    }
    // Reached after a failed walk too, so the tree is released on both paths. It must be released
    // with the same options, as its blocks carry the header that gumbo_dealloc expects.
    if (out != nullptr)
        gumbo_destroy_output(&opts, out);
    if (st->process_blocks != 0)
        JLOG(st->env.log, JLOG_ERR, kFacility, "memory limit reached while parsing (%llu blocks)",
             static_cast<unsigned long long>(st->process_blocks));
    // Swapping with an empty vector gives the buffer's memory back at once, where clear() would
    // keep its capacity. It comes after the walk, which reads unknown tag names straight from the
    // buffer.
    hvec<char>(ts_mem_allocator<char>(&st->env)).swap(st->body);
    return rc;
}

}  // namespace

// ---- the pre-scan ----------------------------------------------------------------------

size_t quiven_resp_html_depth_prefix(const char *data, size_t len, uint32_t max_depth, bool *cut)
{
    *cut = false;
    // A single pass that keeps an estimate of the open elements without building a tree. It gives
    // the length of the prefix that may be parsed: the whole input, or up to the "<" of the first
    // start tag that would exceed max_depth.
    const char *p = data, *end = data + len;
    uint32_t depth = 0;
    uint32_t foreign = 0;  // open svg and math elements: "/>" closes there, text is not raw
    while (p < end) {
        const char *lt = static_cast<const char *>(std::memchr(p, '<', static_cast<size_t>(end - p)));
        if (lt == nullptr)
            break;
        const char *q = lt + 1;
        if (q < end && *q == '!') {
            p = comment_end(q + 1, end);
            continue;
        }
        const bool closing = q < end && *q == '/';
        if (closing)
            q++;
        const char *name = q;
        // Only an ASCII letter begins a tag name. In "a < b" or "<3" the "<" is plain text, and
        // the scan goes on with the next character.
        if (q >= end || !((*q >= 'a' && *q <= 'z') || (*q >= 'A' && *q <= 'Z'))) {
            p = lt + 1;
            continue;
        }
        while (q < end && name_char(*q))
            q++;
        const std::string_view n(name, static_cast<size_t>(q - name));
        const char *gt = tag_end(q, end);
        const char *after = gt != end ? gt + 1 : end;
        const bool svg_or_math = name_is(n, "svg") || name_is(n, "math");
        if (closing) {
            // Elements that did not raise the depth when opened must not lower it when closed,
            // hence the same flat_element test on both sides. Depth and foreign stop at 0, so a
            // stray end tag cannot wrap them.
            if (!flat_element(n) && depth > 0)
                depth--;
            if (svg_or_math && foreign > 0)
                foreign--;
            p = after;
            continue;
        }
        // "/>" closes an element only in foreign content: a div stays open
        const bool self_closing = foreign > 0 && gt != end && gt > q && gt[-1] == '/';
        if (!flat_element(n) && !self_closing) {
            // With max_depth 2, "<div><b><i>" reaches 1 and 2, then 3 at "<i>", and the result is
            // 8, the offset of that "<". The offending tag is left out completely.
            if (++depth > max_depth) {
                *cut = true;
                return static_cast<size_t>(lt - data);
            }
            if (svg_or_math)
                foreign++;
        }
        p = after;
        // Skips text such as "<div>" inside a script, which is not markup. The scan resumes at the
        // end tag and not behind it, so that the main loop sees the tag and lowers the depth
        // again.
        if (foreign == 0 && raw_text(n)) {
            std::string closer = "</";
            for (char c : n)
                closer += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
            // without its end tag the rest is scanned as markup (it can
            // only deepen the count)
            if (const char *stop = find_ci(p, end, closer))
                p = stop;
        }
    }
    return len;
}

// ---- rules ---------------------------------------------------------------------------

int quiven_resp_html_settings_load(const quiven_env *env, const quiven_db_ctx *db,
                                   const quiven_token_state *tokens, quiven_resp_html_settings **out)
{
    *out = nullptr;
    // Without any stamp number no regexp could be switched on. Leaving here also keeps
    // stamp_number_count - 1 below from wrapping. Success with a null *out means there is nothing
    // to analyse.
    if (tokens == nullptr || tokens->stamp_number_count == 0)
        return QUIVEN_RC_OK;
    const value_list tags = records_of(db, "RESP_HTML_TAGS"), attrs = records_of(db, "RESP_HTML_ATTRS");
    const value_list tag_stamps = records_of(db, "RESP_HTML_TAG_STAMP");
    const value_list attr_stamps = records_of(db, "RESP_HTML_ATTR_STAMP");
    if (tags.count() > 1 || attrs.count() > 1) {
        JLOG(env->log, JLOG_ERR, kFacility, "multiple regexps for HTML tags or stamps");
        return bad_content();
    }
    // A stamp record refers to a regexp by index, so stamps without a regexp record are an error.
    // A regexp without stamps is accepted and simply stays unused.
    if ((tag_stamps.count() != 0 && tags.count() == 0) || (attr_stamps.count() != 0 && attrs.count() == 0)) {
        JLOG(env->log, JLOG_ERR, kFacility, "RESP_HTML_*_STAMP records without corresponding regexps");
        return bad_content();
    }
    if ((tags.count() == 0 || tag_stamps.count() == 0) && (attrs.count() == 0 || attr_stamps.count() == 0))
        return QUIVEN_RC_OK;
    // Zeroed memory is required: quiven_resp_html_free must cope with a set of which one or both
    // namespaces were not loaded.
    auto *set = static_cast<quiven_resp_html_settings *>(quiven_mem_calloc(env, 1, sizeof(quiven_resp_html_settings)));
    if (set == nullptr) {
        JLOG(env->log, JLOG_ERR, kFacility, "memory allocation error for html response parser global settings");
        return QUIVEN_RC_FAIL;
    }
    // Rounds up to whole 64-bit words: 64 stamps need 1 word, 65 need 2.
    set->stamp_words = (tokens->stamp_number_count - 1) / 64 + 1;
    if (ns_load(env, &set->tags, set->stamp_words, tags, tag_stamps, tokens) != QUIVEN_RC_OK ||
        ns_load(env, &set->attrs, set->stamp_words, attrs, attr_stamps, tokens) != QUIVEN_RC_OK) {
        quiven_resp_html_free(env->mem, set);
        return QUIVEN_RC_FAIL;
    }
    *out = set;
    return QUIVEN_RC_OK;
}

// Module start: finds the database and the token module's data, then loads the rules. If either is
// absent it succeeds with null settings, and the per-flow start then does nothing.
int quiven_resp_html_init(void **settings, quiven_handle *handle, quiven_shm_loader *loader, jlog *log)
{
    *settings = nullptr;
    // without a loader the handle has been started and its modules read
    const quiven_db_ctx *db = nullptr;
    if (quiven_db_get(handle, loader, log, &db) != QUIVEN_RC_OK)
        return QUIVEN_RC_FAIL;
    const auto *tokens = static_cast<const quiven_token_state *>(
        quiven_handle_module_data_get(handle, quiven_module_token.index));
    if (db == nullptr || tokens == nullptr)
        return QUIVEN_RC_OK;
    const quiven_env env{log, handle->mem};
    quiven_resp_html_settings *set = nullptr;
    if (quiven_resp_html_settings_load(&env, db, tokens, &set) != QUIVEN_RC_OK)
        return QUIVEN_RC_FAIL;
    *settings = set;
    return QUIVEN_RC_OK;
}

void quiven_resp_html_free(quiven_mem_handle *mem, void *settings)
{
    // Accepts null, which is what an initialisation without rules leaves behind.
    auto *set = static_cast<quiven_resp_html_settings *>(settings);
    if (set == nullptr)
        return;
    ns_free(mem, &set->tags);
    ns_free(mem, &set->attrs);
    quiven_mem_free(mem, set);
}

// ---- the flow ----------------------------------------------------------------------

namespace {

// The values kept per name of the flow's ruleset: the active set's merged
// value, else the selected rule's.
uint64_t ruleset_max_values(const quiven_flow *flow)
{
    return quiven_flow_rules(flow).html_max_values(quiven_flow_selected_rules(flow));
}

void flow_ns_init(flow_ns *fns, const quiven_resp_html_ns *ns, const uint64_t *found, uint32_t words,
                  uint64_t max_values)
{
    fns->ns = ns;
    fns->max_values = values_per_name(max_values);
    // If no stamp of this namespace was found, active stays empty and name_register returns at
    // once. found must hold at least words words; the caller checks that.
    if (ns->scanner == nullptr || !bits_meet(ns->all_stamps, found, words))
        return;
    // One bit per regexp, rounded up to words: 65 regexps take 2. If regexps 0 and 64 are switched
    // on, bit 0 is set in both words.
    fns->active.assign((ns->count - 1) / 64 + 1, 0);
    for (uint32_t i = 0; i < ns->count; i++) {
        if (bits_meet(ns->each_stamps[i], found, words))
            fns->active[i / 64] |= UINT64_C(1) << (i % 64);
    }
}

bool flow_ns_on(const flow_ns &fns)
{
    return std::any_of(fns.active.begin(), fns.active.end(), [](uint64_t w) { return w != 0; });
}

}  // namespace

int quiven_resp_html_flow_start(quiven_flow *flow, const quiven_resp_html_settings *settings,
                                quiven_resp_html_flow **out)
{
    return quiven_resp_html_flow_start_with(flow, settings, ruleset_max_values(flow), out);
}

int quiven_resp_html_flow_start_with(quiven_flow *flow, const quiven_resp_html_settings *settings,
                                     uint64_t max_values, quiven_resp_html_flow **out)
{
    *out = nullptr;
    // In this function success with a null *out means that the flow is not to be analysed; only
    // the failure code signals an error.
    if (settings == nullptr || flow->req == nullptr)
        return QUIVEN_RC_OK;
    const bool ruleset = quiven_flow_rules(flow).present(quiven_flow_selected_rules(flow));
    const bool attacks = quiven_vuln_mask_get(&flow->req->units) != 0 || quiven_vuln_mask_get(&flow->req->exp_units) != 0;
    quiven_token_flow_data *td = quiven_token_flow_data_get(flow);
    if (!ruleset || !attacks || td == nullptr)
        return QUIVEN_RC_OK;
    // The stamps are brought up to date before they are looked at, so the emptiness test below has
    // to stay after this call.
    if (quiven_token_global_stamps_fill(td, flow) != QUIVEN_RC_OK)
        return QUIVEN_RC_FAIL;
    // The word count is compared because bits_meet reads stamp_words words from td->stamps without
    // a check of its own.
    if (td->stamps == nullptr || td->words < settings->stamp_words ||
        std::all_of(td->stamps, td->stamps + td->words, [](uint64_t w) { return w == 0; }))
        return QUIVEN_RC_OK;
    void *mem = quiven_mem_malloc(&flow->env, sizeof(quiven_resp_html_flow));
    if (mem == nullptr) {
        JLOG(flow->env.log, JLOG_ERR, kFacility, "memory allocation error for html response parser local settings");
        return QUIVEN_RC_FAIL;
    }
    quiven_resp_html_flow *st = nullptr;
    try {
        // If the constructor throws, the members already built are destroyed by the language, but
        // the raw block is not, so the handler frees it directly. Once construction has succeeded,
        // release goes through quiven_resp_html_flow_free.
        st = new (mem) quiven_resp_html_flow(flow->env, settings);
    } catch (const std::bad_alloc &) {
        JLOG(flow->env.log, JLOG_ERR, kFacility, "memory allocation error for html response parser local settings");
        quiven_mem_free(flow->env.mem, mem);
        return QUIVEN_RC_FAIL;
    }
    try {
        flow_ns_init(&st->tags, &settings->tags, td->stamps, settings->stamp_words, max_values);
        flow_ns_init(&st->attrs, &settings->attrs, td->stamps, settings->stamp_words, max_values);
    } catch (const std::bad_alloc &) {
        JLOG(flow->env.log, JLOG_ERR, kFacility,
             "memory allocation error for html response parser local namespace settings");
        quiven_resp_html_flow_free(&flow->env, st);
        return QUIVEN_RC_FAIL;
    }
    // The state is dropped when neither namespace has an active regexp, so the body of such a flow
    // is not buffered at all.
    if (!flow_ns_on(st->tags) && !flow_ns_on(st->attrs)) {
        quiven_resp_html_flow_free(&flow->env, st);
        return QUIVEN_RC_OK;
    }
    *out = st;
    return QUIVEN_RC_OK;
}

// Builds a state with every regexp switched on, without looking at stamps, rules or a request.
// Null means that memory ran out.
quiven_resp_html_flow *quiven_resp_html_flow_all(const quiven_env *env, const quiven_resp_html_settings *settings,
                                                 uint64_t max_values)
{
    void *mem = quiven_mem_malloc(env, sizeof(quiven_resp_html_flow));
    if (mem == nullptr)
        return nullptr;
    quiven_resp_html_flow *st = nullptr;
    try {
        st = new (mem) quiven_resp_html_flow(*env, settings);
        for (flow_ns *fns : {&st->tags, &st->attrs}) {
            const quiven_resp_html_ns *ns = fns == &st->tags ? &settings->tags : &settings->attrs;
            fns->ns = ns;
            fns->max_values = values_per_name(max_values);
            if (ns->scanner != nullptr)
                fns->active.assign((ns->count - 1) / 64 + 1, ~UINT64_C(0));
        }
    } catch (const std::bad_alloc &) {
        // st is still null if the constructor itself threw; then there is no object to destroy,
        // only the block to free.
        if (st != nullptr)
            quiven_resp_html_flow_free(env, st);
        else
            quiven_mem_free(env->mem, mem);
        return nullptr;
    }
    return st;
}

int quiven_resp_html_feed(quiven_resp_html_flow *st, const char *data, size_t len, bool last)
{
    if (st->parsed)
        return QUIVEN_RC_OK;
    try {
        const size_t room = QUIVEN_RESP_HTML_CAP - st->body.size();
        // The body is cut at the cap and parsed right away, since no later data could be added.
        // With 10 bytes of room left, a piece of 25 contributes its first 10 and counts as the
        // last.
        if (len > room) {
            st->stop |= QUIVEN_RESP_HTML_STOPPED;
            len = room;
            last = true;
        }
        st->body.insert(st->body.end(), data, data + len);
    } catch (const std::bad_alloc &) {
        JLOG(st->env.log, JLOG_ERR, kFacility, "memory allocation error for data");
        quiven_set_last_error(QUIVEN_ERR_NOMEM);
        // After a failed append the page is given up: marking it as parsed makes later feeds
        // return at once, and the swap releases what had been gathered.
        st->stop |= QUIVEN_RESP_HTML_STOPPED;
        st->parsed = true;
        hvec<char>(ts_mem_allocator<char>(&st->env)).swap(st->body);
        return QUIVEN_RC_FAIL;
    }
    return last ? page_parse(st) : QUIVEN_RC_OK;
}

int quiven_resp_html_finish(quiven_resp_html_flow *st)
{
    // A repeated call does nothing and reports success, even if the earlier parse failed; the stop
    // flag still shows that the analysis was incomplete.
    return st->parsed ? QUIVEN_RC_OK : page_parse(st);
}

uint8_t quiven_resp_html_stop_flag(const quiven_resp_html_flow *st)
{
    return st->stop;
}

int quiven_resp_html_result_write(const quiven_resp_html_flow *st, quiven_obj_stream *s)
{
    try {
        hstring scratch(ts_mem_allocator<char>(&st->env));
        // The result is an array of three: the tag map, the attribute map and the stop flag.
        // scratch is shared by the path writer so that its capacity is reused from one path to the
        // next.
        if (quiven_obj_stream_put_array(s, 3) != 0 || ns_write(st, st->tags, false, &scratch, s) != 0 ||
            ns_write(st, st->attrs, true, &scratch, s) != 0 ||
            quiven_obj_stream_put_uint(s, st->stop & QUIVEN_RESP_HTML_STOPPED) != 0)
            return QUIVEN_RC_FAIL;
    } catch (const std::bad_alloc &) {
        JLOG(st->env.log, JLOG_ERR, kFacility, "memory reallocation error");
        return QUIVEN_RC_FAIL;
    }
    return QUIVEN_RC_OK;
}

void quiven_resp_html_flow_free(const quiven_env *env, void *state)
{
    auto *st = static_cast<quiven_resp_html_flow *>(state);
    if (st == nullptr)
        return;
    // The object was made with placement new, so its destructor is called by hand before the block
    // is freed. The environment comes from the caller because the state's own copy is gone after
    // the destructor.
    st->~quiven_resp_html_flow();
    quiven_mem_free(env->mem, st);
}

// ---- the response module's hooks -----------------------------------------------------

int quiven_resp_html_process(quiven_flow *flow, quiven_resp_flow_ctx *fctx, const void *settings,
                             const quiven_resp_piece *pieces, size_t count)
{
    if (fctx->flags & QUIVEN_RESP_FLOW_HTML_OFF)
        return QUIVEN_RC_OK;
    if (fctx->html == nullptr) {
        quiven_resp_html_flow *st = nullptr;
        const int r = quiven_resp_html_flow_start(flow, static_cast<const quiven_resp_html_settings *>(settings), &st);
        // Covers both a failed start and a flow with nothing to analyse; r tells them apart. The
        // flag makes later calls return early, so the start is tried once per flow.
        if (st == nullptr) {
            fctx->flags |= QUIVEN_RESP_FLOW_HTML_OFF;
            return r;
        }
        fctx->html = st;
    }
    auto *st = static_cast<quiven_resp_html_flow *>(fctx->html);
    for (size_t i = 0; i < count; i++) {
        // An empty piece is skipped unless it is marked as last, because the mark itself triggers
        // the parse.
        if (pieces[i].len == 0 && !pieces[i].last)
            continue;
        if (quiven_resp_html_feed(st, pieces[i].data, pieces[i].len, pieces[i].last) != QUIVEN_RC_OK)
            return QUIVEN_RC_FAIL;
    }
    return QUIVEN_RC_OK;
}

int quiven_resp_html_to_stream(quiven_flow *flow, quiven_obj_stream *s)
{
    // A flow without an HTML analysis is written as nil, so the caller's stream still gets exactly
    // one value in this place.
    quiven_resp_flow_ctx *f = quiven_resp_flow_ctx_get(flow);
    if (flow->req == nullptr || !(flow->req->flags & QUIVEN_REQ_HTML_RESPONSE) || f == nullptr ||
        (f->flags & QUIVEN_RESP_FLOW_HTML_OFF) || f->html == nullptr)
        return quiven_obj_stream_put_nil(s);
    auto *st = static_cast<quiven_resp_html_flow *>(f->html);
    // a body that never ended: what arrived is the page
    if (quiven_resp_html_finish(st) != QUIVEN_RC_OK)
        return QUIVEN_RC_FAIL;
    return quiven_resp_html_result_write(st, s);
}

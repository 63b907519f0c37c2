// The HTTP request of a flow: its record and accessors, its eight part
// entries under the root entry, the intake of named values (request and
// response headers) with repeated names combined and bracketed names
// split, the body's parser types from its headers, and finalising.
//
//   root entry (type 1 http_packet, structural)
//     `- subentry 1, direct map of 8 slots
//          slot n: entry store keyed n -> kind 1: part entry n
//   part 3 entry --subentry 2 (header), hash map--> "HOST": value entries
//                                                   "COOKIE": value (type 14)

#include <cstring>
#include <ctime>

#include "core/quiven_conf.h"
#include "main/quiven_flow_int.h"
#include "main/quiven_run_hooks.h"
#include "misc/quiven_utils.h"

namespace {

// Part numbers are the keys of the root's map, while the checks on them use QUIVEN_PARTS and not
// this constant, so the two have to be changed together.
constexpr uint32_t kPartMapCapacity = 8;
constexpr uint32_t kNamedValueCapacity = 8;

// The cast only fits the needle to the non-const pointer of quiven_str. The needle must be
// NUL-terminated because its length comes from strlen; `hay` carries its own length.
bool case_contains(const quiven_str &hay, const char *needle)
{
    quiven_str n{std::strlen(needle), const_cast<char *>(needle)};
    return quiven_str_case_substr(&hay, &n, nullptr) != 0;
}

// `a` is bounded by `len` and needs no terminator, so it can be a slice of a longer text; `b` must
// be NUL-terminated.
bool case_equals(const char *a, uint64_t len, const char *b)
{
    quiven_str x{len, const_cast<char *>(a)};
    quiven_str y{std::strlen(b), const_cast<char *>(b)};
    return quiven_str_case_equals(&x, &y) != 0;
}

// Null while the root is not set yet, as in a request whose allocation stopped early, so callers
// test the result before they use the part map.
quiven_subentry *parts_subentry(const quiven_http_req *req)
{
    return req->root != nullptr ? quiven_entry_subentry_get(req->root, QUIVEN_PT_HTTP_PACKET)
                                : nullptr;
}

// The old text is released before the new one is taken, so `bytes` must not point into the field
// being set. Only the low byte of `copy` counts: 1 asks for a copy, 256 does not.
int set_text(quiven_http_req *req, quiven_xstr *field, const char *bytes, size_t len, int copy)
{
    quiven_xstr_deinit(req->env->mem, field);
    *field = quiven_xstr{};
    // The field was reset to empty just above, so a failed init does not leave it pointing at the
    // text already released.
    return quiven_xstr_init(req->env, field, bytes, len, (copy & 0xff) ? QUIVEN_XSTR_COPY : 0) == 0
               ? QUIVEN_RC_OK
               : QUIVEN_RC_FAIL;
}

// Borrows the field's bytes without copying them, so the result is good only until that field is
// set again or the request is destroyed.
quiven_str view(const quiven_xstr &s)
{
    return quiven_str{s.len, s.data};
}

}  // namespace

// Two steps: find the entry store under the integer key, then add a value entry to it.
// part_entry_create relies on this for slots that hold nothing yet, so the first step has to
// supply a store for a new key. Null means that either step failed.
quiven_entry *quiven_subentry_int_value_add(quiven_flow *flow, quiven_subentry *sub, uint32_t key)
{
    quiven_store_key k;
    quiven_store_key_set_int(&k, key);
    quiven_entry_store *store = nullptr;
    if (quiven_subentry_entry_store_get(sub, &k, flow, &store, 0) != QUIVEN_RC_OK)
        return nullptr;
    return quiven_entry_store_value_add(flow, store);
}

namespace {

// A new part entry in slot `part` of the root's part map.
quiven_entry *part_entry_create(quiven_http_req *req, uint32_t part)
{
    quiven_flow *flow = req->flow;
    quiven_subentry *parts = parts_subentry(req);
    // The bound keeps a part number that is out of range from being used as a slot of the direct
    // map.
    if (parts == nullptr || part >= QUIVEN_PARTS)
        return nullptr;
    return quiven_subentry_int_value_add(flow, parts, part);
}

// Marks an entry that only holds others and drops its heuristics bits in the same step.
// commit_entry leaves structural entries out of the request's probability.
void make_structural(quiven_entry *e)
{
    e->type = (e->type | QUIVEN_ET_STRUCTURAL) & ~QUIVEN_ET_HEURISTICS;
}

// The parser types of the request body from its Content-Encoding and
// Content-Type headers.
void body_types(quiven_http_req *req, quiven_entry *body)
{
    // Both names are in upper case because quiven_http_add_pending stores header names that way
    // and the lookup passes the name on unchanged.
    quiven_str enc = quiven_http_req_header_value_get(req, "CONTENT-ENCODING");
    quiven_str ct = quiven_http_req_header_value_get(req, "CONTENT-TYPE");
    // A substring test, so "x-gzip" and "deflate, gzip" both count as gzip. The result is the
    // parser type itself or 0, which lets it serve as the first known type directly.
    uint32_t g = enc.data != nullptr && case_contains(enc, "gzip") ? uint32_t{QUIVEN_PT_GZIP} : 0u;
    uint32_t known = g;
    uint32_t second = 0;
    uint32_t deflt = 0;
    // With no Content-Type at all the body is taken as a form, but only as a default and not as a
    // known type.
    if (ct.data == nullptr) {
        deflt = QUIVEN_PT_URLENC;
    } else {
        // 10 is the length of "multipart/" with its slash. This test looks at the start of the
        // value, while the tests further down accept their word anywhere in it.
        quiven_str multipart{10, const_cast<char *>("multipart/")};
        uint32_t content = 0;
        if (quiven_str_case_start_with(&ct, &multipart)) {
            quiven_str boundary{};
            // A multipart body is never parsed as a form.
            if (quiven_utils_boundary_get(ct.data, ct.len, &boundary) &&
                quiven_http_body_multipart_attach(req, body, boundary.data, boundary.len) ==
                    QUIVEN_RC_OK &&
                quiven_entry_subentry_disable(body, QUIVEN_PT_URLENC, req->flow) == QUIVEN_RC_OK)
                content = QUIVEN_PT_MULTIPART;
        } else if (case_contains(ct, "json") || case_contains(ct, "csp-report")) {
            // The order of these tests decides for values that hold two of the words:
            // "application/graphql+json" matches "json" first and becomes a JSON document, not
            // GraphQL.
            content = QUIVEN_PT_JSON_DOC;
        } else if (case_contains(ct, "www-form-urlencoded")) {
            content = QUIVEN_PT_URLENC;
        } else if (case_contains(ct, "xml")) {
            content = QUIVEN_PT_XML;
        } else if (case_contains(ct, "grpc")) {
            content = QUIVEN_PT_GRPC;
        } else if (case_contains(ct, "graphql") || case_contains(ct, "plain")) {
            content = QUIVEN_PT_GQL;
        }
        // Content found inside gzip goes into the second slot, since unpacking comes first.
        // "application/json" with gzip gives known GZIP and second JSON_DOC; without gzip it gives
        // known JSON_DOC and second 0. If `content` stayed 0, as for a multipart body without a
        // usable boundary, `known` keeps what the encoding gave.
        if (content != 0) {
            if (g != 0)
                second = content;
            else
                known = content;
        }
    }
    // A plain form moves from the known slot to the default slot:
    // "application/x-www-form-urlencoded" without gzip starts as known URLENC and ends as known 0,
    // default URLENC. The same header with gzip has URLENC in the second slot and does not come
    // through here.
    if (known == QUIVEN_PT_URLENC || deflt == QUIVEN_PT_URLENC) {
        known = 0;
        deflt = QUIVEN_PT_URLENC;
        // Only the type bits of `excluded` are replaced; its other bits are kept.
        body->excluded = static_cast<uint8_t>((body->excluded & ~QUIVEN_EX_TYPE) | QUIVEN_PT_HTMLJS);
    }
    // The three parser slots share one type word, so each call must build on the result of the one
    // before; starting again from body->type would lose the slots already written.
    uint32_t t = body->type;
    t = quiven_entry_type_with(t, QUIVEN_ET_KNOWN_SHIFT, known);
    t = quiven_entry_type_with(t, QUIVEN_ET_SECOND_SHIFT, second);
    t = quiven_entry_type_with(t, QUIVEN_ET_DEFAULT_SHIFT, deflt);
    body->type = t;
}

// Failure outranks attack, and attack outranks everything else: ATTACK with OK gives ATTACK,
// ATTACK with FAIL gives FAIL. Any other code counts as OK.
int merge_result(int acc, int r)
{
    if (r == QUIVEN_RC_FAIL || acc == QUIVEN_RC_FAIL)
        return QUIVEN_RC_FAIL;
    if (r == QUIVEN_RC_ATTACK || acc == QUIVEN_RC_ATTACK)
        return QUIVEN_RC_ATTACK;
    return QUIVEN_RC_OK;
}

// Ends the combined values of every open container of a part.
int part_combined_close(quiven_http_req *req, uint32_t part)
{
    quiven_entry *e = quiven_http_part_entry(req, part);
    // A part that was not sent has nothing to close, which is a success and not an error.
    if (e == nullptr)
        return QUIVEN_RC_OK;
    int r = QUIVEN_RC_OK;
    quiven_arraymap_iter it;
    quiven_arraymap_iter_init(&it, &e->subentries);
    while (quiven_arraymap_iter_has_next(&it)) {
        auto *sub = static_cast<quiven_subentry *>(quiven_arraymap_iter_next(&it));
        // Containers that are not open, or that have no child map yet, hold no combined values to
        // end.
        if (sub == nullptr || quiven_subentry_state(sub) != QUIVEN_SUB_OPEN || sub->children == nullptr)
            continue;
        // The loop goes on after a failure or an attack, so the remaining containers are still
        // closed and the worst result is reported at the end.
        r = merge_result(r, quiven_entry_store_combined_close(sub->children, req->flow, true));
    }
    return r;
}

}  // namespace

// ---- the record ---------------------------------------------------------------------------

QUIVEN_EXPORT quiven_http_req *quiven_http_req_alloc(quiven_flow *flow)
{
    quiven_env *env = &flow->env;
    // A flow holds one request at a time. A second call is refused until quiven_http_req_destroy
    // has cleared flow->req.
    if (flow->req != nullptr) {
        JLOG(env->log, JLOG_ERR, "main", "the flow has a request already");
        quiven_set_last_error(QUIVEN_ERR_BADARGS);
        return nullptr;
    }
    auto *req = static_cast<quiven_http_req *>(quiven_mem_calloc(env, 1, sizeof(quiven_http_req)));
    if (req == nullptr) {
        JLOG(env->log, JLOG_ERR, "main", "memory allocation error for quiven request");
        return nullptr;
    }
    // calloc leaves 0 here, which could pass for a real instance; -1 is what the getter returns
    // until one is set.
    req->instance = -1;
    req->env = env;
    req->flow = flow;
    quiven_vuln_init(env->mem, &req->units);
    quiven_vuln_init(env->mem, &req->exp_units);
    quiven_specx_violations_init(&req->violations);
    // From here on each early return destroys the half-built request through this guard. That
    // works because calloc has zeroed the fields not yet filled, and because flow->req does not
    // point to this request yet.
    struct failed_req {
        quiven_flow *f;
        quiven_http_req *r;
        ~failed_req()
        {
            if (r != nullptr)
                quiven_http_req_destroy(f, r);
        }
    } guard{flow, req};

    quiven_entry *root = quiven_entry_alloc(flow);
    if (root == nullptr)
        return nullptr;
    // Stored before any further step can fail, so that the guard frees the root together with the
    // request.
    req->root = root;
    make_structural(root);
    // The root has no text of its own; it gets an empty buffer and its content hangs below it.
    if (quiven_entry_buf_add(flow, root, nullptr, 0, 0) != QUIVEN_RC_OK)
        return nullptr;
    quiven_subentry *parts = quiven_subentry_alloc(env, QUIVEN_PT_HTTP_PACKET);
    if (parts == nullptr)
        return nullptr;
    // The root takes over `parts` only when this succeeds, so on failure it must be freed by hand.
    // After success it must not be, since freeing the root covers it.
    if (quiven_entry_subentry_add(flow, root, parts) != QUIVEN_RC_OK) {
        quiven_subentry_free(flow, parts);
        return nullptr;
    }
    if (quiven_subentry_store_get(env, parts, QUIVEN_STORE_DIRECTMAP, kPartMapCapacity) == nullptr)
        return nullptr;
    if (quiven_vector_init(env, &req->rsp_tokens, 0) != 0)
        return nullptr;
    // Disarms the guard and only then publishes the request, so the flow does not get to see one
    // that is partly built.
    guard.r = nullptr;
    flow->req = req;
    return req;
}

// Also called by the guard in quiven_http_req_alloc, so it has to cope with a request whose root,
// response entry and strings are still zero.
void quiven_http_req_destroy(quiven_flow *flow, quiven_http_req *req)
{
    quiven_mem_handle *mem = flow->env.mem;
    quiven_vuln_free(mem, &req->units);
    quiven_vuln_free(mem, &req->exp_units);
    quiven_specx_violations_free(mem, &req->violations);
    // Each string field that can own memory has to be listed here; a new one added to the record
    // without an entry in this list would leak.
    for (quiven_xstr *s : {&req->client_uuid, &req->scheme, &req->method, &req->rsp_status,
                           &req->rem_addr, &req->rem_addr_bytes, &req->rem_port, &req->srv_addr,
                           &req->srv_port, &req->srv_proto})
        quiven_xstr_deinit(mem, s);
    quiven_entry_free(flow, req->root);
    req->root = nullptr;
    quiven_http_req_rsp_data_destroy(req);
    quiven_vector_deinit(mem, &req->rsp_tokens);
    quiven_entry_free(flow, req->rsp_entry);
    req->rsp_entry = nullptr;
    // During a failed allocation the flow does not point to this request, so the link is cleared
    // only when it matches.
    if (flow->req == req)
        flow->req = nullptr;
    // Last, because the steps above still read and write the record. `mem` was taken from the flow
    // and not from the request, so it stays usable to the end.
    quiven_mem_free(mem, req);
}

// Accepts a null request, unlike quiven_http_req_entry below, which reads through the pointer at
// once.
QUIVEN_EXPORT quiven_flow *quiven_http_req_flow_get(const quiven_http_req *req)
{
    return req != nullptr ? req->flow : nullptr;
}

QUIVEN_EXPORT quiven_entry *quiven_http_req_entry(const quiven_http_req *req)
{
    return req->root;
}

// Looks up and does not create: part number to integer key, key to store, store to its first value
// entry. Null covers a missing root or map, a number out of range and an empty slot alike;
// quiven_http_entry_prepare is the call that fills a slot.
quiven_entry *quiven_http_part_entry(const quiven_http_req *req, uint32_t part)
{
    quiven_subentry *parts = parts_subentry(req);
    if (parts == nullptr || parts->children == nullptr || part >= QUIVEN_PARTS)
        return nullptr;
    quiven_store_key key;
    quiven_store_key_set_int(&key, part);
    auto *store = static_cast<quiven_entry_store *>(parts->children->get(parts->children, &key));
    return store != nullptr ? quiven_entry_store_first(store, QUIVEN_KIND_VALUE) : nullptr;
}

QUIVEN_EXPORT quiven_entry *quiven_http_entry_get(const quiven_http_req *req, uint32_t part)
{
    return quiven_http_part_entry(req, part);
}

// ---- attacks and flags ----------------------------------------------------------------

QUIVEN_EXPORT int quiven_http_req_global_attack_set(quiven_http_req *req, uint32_t type)
{
    // The mask has 64 bits, and a shift by 64 or more is undefined, so larger types skip the test
    // and go straight to the add. A type whose bit is already set returns OK without being added a
    // second time.
    if (type < 64 && (req->units.mask & (UINT64_C(1) << type)))
        return QUIVEN_RC_OK;
    return quiven_vuln_add_attack(req->env, &req->units, type, 1, true) == 0 ? QUIVEN_RC_OK
                                                                             : QUIVEN_RC_FAIL;
}

QUIVEN_EXPORT uint64_t quiven_http_req_aggr_attacks_get(const quiven_http_req *req)
{
    return quiven_vuln_mask_get(&req->units);
}

QUIVEN_EXPORT uint64_t quiven_http_req_aggr_exp_attacks_get(const quiven_http_req *req)
{
    return quiven_vuln_mask_get(&req->exp_units);
}

QUIVEN_EXPORT uint64_t quiven_http_req_attack_monitoring_mask_get(const quiven_http_req *req)
{
    return req->monitoring_mask;
}

QUIVEN_EXPORT bool quiven_http_req_finalized(const quiven_http_req *req)
{
    return (req->flags & QUIVEN_REQ_FINALIZED) != 0;
}

QUIVEN_EXPORT bool quiven_http_req_valid_get(const quiven_http_req *req)
{
    // commit_entry sets this flag when it meets a failed entry, so the answer is of use only after
    // quiven_http_req_commit.
    return (req->flags & QUIVEN_REQ_INVALID) == 0;
}

QUIVEN_EXPORT double quiven_http_req_probability_get(const quiven_http_req *req)
{
    // A running maximum kept by commit_entry, so it too should be read after the commit.
    return req->probability;
}

// ---- field accessors -------------------------------------------------------------------

QUIVEN_EXPORT int quiven_http_req_start_set(quiven_http_req *req, uint64_t seconds)
{
    // The flag, and not the value, records that a start time was given. A start of 0 therefore
    // counts as set and is not replaced by the current time in quiven_http_req_finalize.
    req->start = seconds;
    req->flags |= QUIVEN_REQ_START_SET;
    return QUIVEN_RC_OK;
}

QUIVEN_EXPORT uint64_t quiven_http_req_start_get(const quiven_http_req *req)
{
    return req->start;
}

// `name` is pasted into the two function names and `field` selects the member. The setters have
// nothing that can fail and return OK so that they match the string setters.
#define QUIVEN_HTTP_NUM_ACCESSORS(name, field, type)                                  \
    QUIVEN_EXPORT int quiven_http_req_##name##_set(quiven_http_req *req, type value)  \
    {                                                                                 \
        req->field = value;                                                           \
        return QUIVEN_RC_OK;                                                          \
    }                                                                                 \
    QUIVEN_EXPORT type quiven_http_req_##name##_get(const quiven_http_req *req)       \
    {                                                                                 \
        return req->field;                                                            \
    }
QUIVEN_HTTP_NUM_ACCESSORS(instance, instance, int64_t)
QUIVEN_HTTP_NUM_ACCESSORS(rsp_time, rsp_time, uint64_t)
QUIVEN_HTTP_NUM_ACCESSORS(rsp_len, rsp_len, uint64_t)
#undef QUIVEN_HTTP_NUM_ACCESSORS

#define QUIVEN_HTTP_STR_ACCESSORS(name, field)                                              \
    QUIVEN_EXPORT int quiven_http_req_##name##_set(quiven_http_req *req, const char *bytes, \
                                                   size_t len, int copy)                    \
    {                                                                                       \
        return set_text(req, &req->field, bytes, len, copy);                                \
    }                                                                                       \
    QUIVEN_EXPORT quiven_str quiven_http_req_##name##_get(const quiven_http_req *req)       \
    {                                                                                       \
        return view(req->field);                                                            \
    }
QUIVEN_HTTP_STR_ACCESSORS(scheme, scheme)
QUIVEN_HTTP_STR_ACCESSORS(method, method)
QUIVEN_HTTP_STR_ACCESSORS(rsp_status, rsp_status)
QUIVEN_HTTP_STR_ACCESSORS(rem_addr, rem_addr)
QUIVEN_HTTP_STR_ACCESSORS(srv_addr, srv_addr)
QUIVEN_HTTP_STR_ACCESSORS(rem_port, rem_port)
QUIVEN_HTTP_STR_ACCESSORS(srv_port, srv_port)
QUIVEN_HTTP_STR_ACCESSORS(srv_proto, srv_proto)
QUIVEN_HTTP_STR_ACCESSORS(client_uuid, client_uuid)
#undef QUIVEN_HTTP_STR_ACCESSORS

// ---- parts ---------------------------------------------------------------------------------

int has_http_next_part(const quiven_http_req *req, uint32_t part)
{
    // Tells a parser that waits for `part` whether to keep waiting. The scan starts at `part`
    // itself: if that part or a higher one holds data or is finished, the answer is ABSENT. With
    // part 2 asked for and 10 bytes already in part 3, the result is ABSENT.
    for (uint32_t p = part; p < QUIVEN_PARTS; p++) {
        JLOG(req->env->log, JLOG_TRACE, "main", "http part %d", static_cast<int>(p));
        const quiven_entry *e = quiven_http_part_entry(req, p);
        if (e != nullptr && (e->data.total != 0 || quiven_entry_finished(e)))
            return QUIVEN_RC_ABSENT;
    }
    // Nothing from `part` upwards has begun. More can still arrive until the request is finalised,
    // so only then does WAIT turn into ABSENT.
    return quiven_http_req_finalized(req) ? QUIVEN_RC_ABSENT : QUIVEN_RC_WAIT;
}

// The name must be given in upper case, as the stores are keyed. The result borrows the first
// buffer of the first value under that name, so it lasts no longer than that entry, and later
// values of a repeated header are not returned. A null data pointer means that the header is not
// there.
QUIVEN_EXPORT quiven_str quiven_http_req_header_value_get(const quiven_http_req *req,
                                                          const char *name)
{
    quiven_str none{0, nullptr};
    const quiven_entry *headers = quiven_http_part_entry(req, QUIVEN_PART_HEADERS);
    if (headers == nullptr || name == nullptr)
        return none;
    const quiven_subentry *sub = quiven_entry_subentry_get(headers, QUIVEN_PT_HEADER);
    if (sub == nullptr || sub->children == nullptr)
        return none;
    quiven_store_key key;
    quiven_store_key_set_str(&key, name, std::strlen(name));
    auto *store = static_cast<const quiven_entry_store *>(sub->children->get(sub->children, &key));
    const quiven_entry *value = store != nullptr ? quiven_entry_store_first(store, QUIVEN_KIND_VALUE)
                                                 : nullptr;
    if (value == nullptr || value->data.first == nullptr)
        return none;
    return quiven_str{value->data.first->len, value->data.first->data};
}

QUIVEN_EXPORT quiven_entry *quiven_http_entry_prepare(quiven_http_req *req, uint32_t part)
{
    // An existing entry is returned untouched, so the types below are chosen once, when the part
    // is first prepared.
    if (quiven_entry *e = quiven_http_part_entry(req, part))
        return e;
    quiven_entry *e = part_entry_create(req, part);
    if (e == nullptr)
        return nullptr;
    switch (part) {
    case QUIVEN_PART_URI:
        e->type = quiven_entry_type_with(e->type, QUIVEN_ET_KNOWN_SHIFT, QUIVEN_PT_PERCENT);
        break;
    case QUIVEN_PART_PATH:
        e->type = quiven_entry_type_with(e->type, QUIVEN_ET_KNOWN_SHIFT, QUIVEN_PT_PATH);
        // The path's text is judged in its elements, so the whole is only a container; the query
        // is handled the same way for its values.
        make_structural(e);
        break;
    case QUIVEN_PART_QUERY:
        e->type = quiven_entry_type_with(e->type, QUIVEN_ET_KNOWN_SHIFT, QUIVEN_PT_URLENC);
        make_structural(e);
        break;
    case QUIVEN_PART_BODY:
        // Reads the headers as they are at this moment. Content-Type and Content-Encoding have to
        // be added before the body is prepared, since a later header does not change the types
        // chosen here.
        body_types(req, e);
        break;
    case QUIVEN_PART_SPARE:
        e->type |= QUIVEN_ET_SPARE_PART;
        break;
    default:
        break;
    }
    JLOG(req->env->log, JLOG_TRACE, "main", "entry %d", static_cast<int>(part));
    return e;
}

// Adds one named value to a part. The path is: part entry, container of the given type below it,
// store for the name, new value entry in that store; then the entry is queued, and a header is
// also combined with earlier values of its name. `name` and `value` must not be null.
int quiven_http_add_pending(quiven_http_req *req, uint32_t part, uint32_t type,
                            const quiven_store_key *name, const quiven_str *value, bool last)
{
    quiven_flow *flow = req->flow;
    quiven_env *env = &flow->env;
    JLOG(env->log, JLOG_TRACE, "main", "entry");
    JLOG(env->log, JLOG_TRACE, "main", "http part %d type %d", static_cast<int>(part),
         static_cast<int>(type));
    JLOG(env->log, JLOG_TRACE, "main", "data %p len %zu", static_cast<void *>(value->data),
         static_cast<size_t>(value->len));
    quiven_entry *pe = quiven_http_part_entry(req, part);
    if (pe == nullptr) {
        pe = quiven_http_entry_prepare(req, part);
        if (pe == nullptr)
            return QUIVEN_RC_FAIL;
        // Only a part created here is made structural, since its content arrives as named values
        // and not as raw text. A part prepared earlier keeps its type.
        make_structural(pe);
    }
    // UINT64_MAX stands for no limit. Otherwise the field is what is left, and only value bytes
    // are counted, not names. With 100 left, a value of 60 leaves 40; a value of 50 is then
    // refused with LIMIT and the 40 stay, so a later value of 30 still fits.
    if (part == QUIVEN_PART_HEADERS && flow->header_limit != UINT64_MAX) {
        if (value->len > flow->header_limit) {
            JLOG(env->log, JLOG_DBG, "main",
                 "skipped header value due to limit, len=%zu limit_left=%zu",
                 static_cast<size_t>(value->len), static_cast<size_t>(flow->header_limit));
            return QUIVEN_RC_LIMIT;
        }
        flow->header_limit -= value->len;
    }
    JLOG(env->log, JLOG_TRACE, "main", "parent entry %p", static_cast<void *>(pe));
    quiven_subentry *sub = quiven_entry_subentry_get(pe, type);
    // The container is made on first use and shared by later names of the same type in this part.
    if (sub == nullptr) {
        quiven_subentry *s = quiven_subentry_alloc(env, type);
        if (s == nullptr)
            return QUIVEN_RC_FAIL;
        // The map is set up before the container is attached, so the part does not get one without
        // a map. If either step fails, the container still belongs to this function and is freed
        // here.
        if (quiven_subentry_store_get(env, s, QUIVEN_STORE_HASHMAP, kNamedValueCapacity) ==
                nullptr ||
            quiven_entry_subentry_add(flow, pe, s) != QUIVEN_RC_OK) {
            quiven_subentry_free(flow, s);
            return QUIVEN_RC_FAIL;
        }
        sub = s;
    }
    // The owner frees the entry on each early return until a store has taken it.
    quiven_owned<quiven_entry, quiven_flow, quiven_entry_drop> ve(flow, quiven_entry_alloc(flow));
    if (!ve)
        return QUIVEN_RC_FAIL;
    quiven_store_key key = *name;
    quiven_mem_owned<char> upper(env->mem, nullptr);
    // String names are folded to upper case so that "Host" and "HOST" share one store; integer
    // keys are used as they are.
    if ((name->flags & QUIVEN_STORE_KEY_KIND) == QUIVEN_STORE_KEY_STR) {
        const quiven_xstr &n = name->str;
        // Cookie headers carry a list of their own, so the value is typed for the cookie parser.
        // Whole names are compared, which is why "COOKIE2" needs its own test.
        if (case_equals(n.data, n.len, "COOKIE") || case_equals(n.data, n.len, "COOKIE2") ||
            case_equals(n.data, n.len, "SET-COOKIE"))
            ve->type = quiven_entry_type_with(ve->type, QUIVEN_ET_KNOWN_SHIFT, QUIVEN_PT_COOKIE);
        // One byte more for the terminator: "Host" takes 5. The key points into this buffer, so
        // the buffer must outlive the store lookup below; the owner keeps it until the function
        // returns.
        upper.reset(static_cast<char *>(quiven_mem_malloc(env, n.len + 1)));
        if (!upper)
            return QUIVEN_RC_FAIL;
        // An empty name may come with a null pointer, which memcpy must not be given even for a
        // length of 0.
        if (n.len != 0)
            std::memcpy(upper.get(), n.data, n.len);
        upper.get()[n.len] = 0;
        quiven_str u{n.len, upper.get()};
        quiven_str_to_upper(&u);
        quiven_store_key_set_str(&key, upper.get(), n.len);
    }
    // With the split flag a bracketed name can lead to a store in a nested container, so the steps
    // below work with `store` and not with `sub`.
    quiven_entry_store *store = nullptr;
    if (quiven_subentry_entry_store_get_nested(sub, &key, nullptr, flow, &store, QUIVEN_ESG_SPLIT) !=
        QUIVEN_RC_OK)
        return QUIVEN_RC_FAIL;
    // Add first, release after: if the add fails, the owner still frees the entry, and once it has
    // succeeded a second free by the owner would corrupt the store.
    if (quiven_entry_store_add(env, store, QUIVEN_KIND_VALUE, ve.get()) != QUIVEN_RC_OK)
        return QUIVEN_RC_FAIL;
    quiven_entry *v = ve.release();  // the store holds it now
    // The value is complete in one piece, hence the last flag, and a copy is asked for, so the
    // entry need not rely on the caller's buffer.
    if (quiven_entry_buf_add(flow, v, value->data, value->len,
                             QUIVEN_ENTRY_BUF_COPY | QUIVEN_ENTRY_BUF_LAST) != QUIVEN_RC_OK)
        return QUIVEN_RC_FAIL;
    JLOG(env->log, JLOG_DBG, "main", "buffer chain size: %zu", static_cast<size_t>(v->data.total));
    if (last && quiven_entry_try_finalize(flow, pe) != QUIVEN_RC_OK)
        return QUIVEN_RC_FAIL;
    // Only queues the entry. Running the flow is left to the caller, so several values can be
    // added before one quiven_flow_run.
    int r = quiven_flow_mark_pending_entry(flow, v);
    // Only headers are combined here, and only if the entry was queued. `last` is passed on so
    // that the store knows no further value follows.
    if (r == QUIVEN_RC_OK && part == QUIVEN_PART_HEADERS)
        r = quiven_entry_store_combine(store, flow, last, false);
    JLOG(env->log, JLOG_TRACE, "main", "end %d", r);
    // Narrows the result to OK, ATTACK or FAIL. LIMIT can come only from the header check above.
    return r == QUIVEN_RC_ATTACK ? QUIVEN_RC_ATTACK : (r == QUIVEN_RC_OK ? QUIVEN_RC_OK : QUIVEN_RC_FAIL);
}

// Only the low byte of `last` is read, as with the other int flags of this interface. The key
// merely refers to the caller's name, which is enough because quiven_http_add_pending makes its
// own upper-case copy.
QUIVEN_EXPORT int quiven_http_add_pending_header(quiven_http_req *req, const quiven_str *name,
                                                 const quiven_str *value, int last)
{
    quiven_store_key key;
    quiven_store_key_set_str(&key, name->data, name->len);
    return quiven_http_add_pending(req, QUIVEN_PART_HEADERS, QUIVEN_PT_HEADER, &key, value,
                                   (last & 0xff) != 0);
}

// ---- finalising and bodies -----------------------------------------------------------------

QUIVEN_EXPORT int quiven_http_req_finalize(quiven_http_req *req)
{
    quiven_flow *flow = req->flow;
    // Falls back to the current time only if the caller has not set a start.
    if (!(req->flags & QUIVEN_REQ_START_SET))
        quiven_http_req_start_set(req, static_cast<uint64_t>(std::time(nullptr)));
    if (quiven_entry_finalize_pending(flow, req->root, QUIVEN_FINALIZE_QUEUE) != QUIVEN_RC_OK)
        return QUIVEN_RC_FAIL;
    // The root is done first, then these parts in this order. A part without an entry is skipped,
    // and the first failure ends the call.
    for (uint32_t part : {QUIVEN_PART_PATH, QUIVEN_PART_QUERY, QUIVEN_PART_HEADERS,
                          QUIVEN_PART_BODY}) {
        quiven_entry *e = quiven_http_part_entry(req, part);
        if (e != nullptr &&
            quiven_entry_finalize_pending(flow, e, QUIVEN_FINALIZE_QUEUE) != QUIVEN_RC_OK)
            return QUIVEN_RC_FAIL;
    }
    // Set only after each step above has succeeded, so a failed call leaves the request open. From
    // here on has_http_next_part stops answering WAIT.
    req->flags |= QUIVEN_REQ_FINALIZED;
    if ((flow->mode & QUIVEN_FM_ACTIVE_SET) || (flow->state & QUIVEN_FS_TS_SELECTED))
        return quiven_flow_tag_request_completion(flow);
    return QUIVEN_RC_OK;
}

// Finalises and then ends the combined values of the query and the headers. Both parts are closed
// even if the first reports an attack; ATTACK from the query and OK from the headers give ATTACK.
QUIVEN_EXPORT int quiven_http_req_finalize_ext(quiven_http_req *req)
{
    if (quiven_http_req_finalize(req) != QUIVEN_RC_OK)
        return QUIVEN_RC_FAIL;
    int q = part_combined_close(req, QUIVEN_PART_QUERY);
    int h = part_combined_close(req, QUIVEN_PART_HEADERS);
    return merge_result(q, h);
}

// Removes one part so that it can be prepared afresh, with its types chosen again, while the other
// parts stay. The response data, tokens and chunk groups are reset even if the part had no entry.
QUIVEN_EXPORT void quiven_http_req_body_deinit(quiven_http_req *req, uint32_t part)
{
    quiven_flow *flow = req->flow;
    quiven_subentry *parts = parts_subentry(req);
    if (parts != nullptr && parts->children != nullptr && part < QUIVEN_PARTS) {
        quiven_store_key key;
        quiven_store_key_set_int(&key, part);
        auto *store = static_cast<quiven_entry_store *>(parts->children->get(parts->children, &key));
        if (store != nullptr) {
            // Taken out of the map before it is freed, so the map does not keep a pointer to
            // released memory.
            parts->children->del(parts->children, &key);
            quiven_entry_store_free(flow, store);
        }
    }
    quiven_http_req_rsp_data_destroy(req);
    // Cleared and not deinitialised, because the vector stays in use with the request.
    quiven_vector_clear(&req->rsp_tokens);
    quiven_flow_chunk_groups_free(flow);
    // The request is open again, so has_http_next_part can answer WAIT for the new body. The cast
    // is needed because ~ works on a promoted int while the flags are one byte wide.
    req->flags &= static_cast<uint8_t>(~QUIVEN_REQ_FINALIZED);
}

// Sets up a gRPC body in advance: the body is typed GRPC with PROTOBUF second, and the entry for
// `message` is added below its GRPC container under that number and typed PROTOBUF. The caller
// gets that entry to fill. On failure the result is null, but the types already set on the body
// remain.
QUIVEN_EXPORT quiven_entry *quiven_http_req_body_init_tree_grpc(quiven_http_req *req,
                                                                quiven_entry *body,
                                                                uint32_t message)
{
    quiven_flow *flow = req->flow;
    body->type |= QUIVEN_ET_NOT_PARSED;
    body->type = quiven_entry_type_with(body->type, QUIVEN_ET_KNOWN_SHIFT, QUIVEN_PT_GRPC);
    body->type = quiven_entry_type_with(body->type, QUIVEN_ET_SECOND_SHIFT, QUIVEN_PT_PROTOBUF);
    quiven_subentry *sub = nullptr;
    // The code and the pointer are both tested, as success alone does not give a container to work
    // on.
    if (quiven_entry_parser_prepare(body, QUIVEN_PT_GRPC, flow, &sub) != QUIVEN_RC_OK ||
        sub == nullptr)
        return nullptr;
    if (quiven_subentry_store_get(&flow->env, sub, QUIVEN_STORE_ARRAYMAP, 1) == nullptr)
        return nullptr;
    quiven_entry *e = quiven_subentry_int_value_add(flow, sub, message);
    if (e == nullptr)
        return nullptr;
    e->type = quiven_entry_type_with(e->type, QUIVEN_ET_KNOWN_SHIFT, QUIVEN_PT_PROTOBUF);
    return e;
}

// ---- named values with a run, Content-Encoding items -----------------------------------

QUIVEN_EXPORT int quiven_http_add_header(quiven_http_req *req, const quiven_str *name,
                                         const quiven_str *value, int last)
{
    // The flow is run only if the header was taken. LIMIT, ATTACK and FAIL go back to the caller
    // without a run.
    int r = quiven_http_add_pending_header(req, name, value, last);
    return r != QUIVEN_RC_OK ? r : quiven_flow_run(req->flow);
}

// Returns nothing, so neither a refused value nor the outcome of the run reaches the caller; use
// quiven_http_add_header where the result for a header matters.
QUIVEN_EXPORT void quiven_http_add_pending_run(quiven_http_req *req, uint32_t part, uint32_t type,
                                               const quiven_store_key *name,
                                               const quiven_str *value, int last)
{
    if (quiven_http_add_pending(req, part, type, name, value, (last & 0xff) != 0) == QUIVEN_RC_OK)
        quiven_flow_run(req->flow);
}

// Takes one item off the front of the list and moves `value` past it, so the caller repeats the
// call until LIMIT. "gzip, br" has 8 bytes: the first call finds the comma at 4, gives GZIP and
// leaves the 3 bytes " br"; the second trims the blank, gives BR and leaves 0; the third returns
// LIMIT.
QUIVEN_EXPORT int quiven_http_content_encoding_next(quiven_str *value, int *kind)
{
    if (value->len == 0)
        return QUIVEN_RC_LIMIT;
    const char *p = value->data;
    // memchr with the length, because the value need not be NUL-terminated.
    const char *comma = static_cast<const char *>(std::memchr(p, ',', value->len));
    uint64_t n = comma != nullptr ? static_cast<uint64_t>(comma - p) : value->len;
    uint64_t b = 0;
    uint64_t e = n;
    // Both loops stop where the bounds meet, so an item of blanks alone becomes empty and is
    // reported as OTHER instead of running past its end.
    while (b < e && (p[b] == ' ' || p[b] == '\t'))
        b++;
    while (e > b && (p[e - 1] == ' ' || p[e - 1] == '\t'))
        e--;
    static const struct {
        const char *name;
        int kind;
    } kKinds[] = {{"gzip", QUIVEN_CE_GZIP},       {"x-gzip", QUIVEN_CE_GZIP},
                  {"deflate", QUIVEN_CE_DEFLATE}, {"br", QUIVEN_CE_BR},
                  {"identity", QUIVEN_CE_IDENTITY}};
    *kind = QUIVEN_CE_OTHER;
    for (const auto &k : kKinds)
        if (case_equals(p + b, e - b, k.name)) {
            *kind = k.kind;
            break;
        }
    // n + 1 also drops the comma. For "gzip," nothing is left after that, so a comma at the end
    // does not yield an empty item.
    if (comma != nullptr) {
        value->data = const_cast<char *>(comma + 1);
        value->len -= n + 1;
    } else {
        value->data += value->len;
        value->len = 0;
    }
    return QUIVEN_RC_OK;
}

// ---- commit ------------------------------------------------------------------------------

namespace {

// Gathers the stamps of the stores in one container into `map`. With `skip_last` it runs one store
// behind: for a, b, c it collects a on reaching b and b on reaching c, and c is left out, as is a
// store that stands alone. `last_value` gets the first value of the last store and is not written
// when there is none, so the caller sets it to null beforehand.
int collect_store_stamps(quiven_flow *flow, quiven_subentry *sub, quiven_arraymap *map,
                         bool skip_last, quiven_entry **last_value)
{
    // A container that is missing, empty or cannot be iterated has no stamps to give, which counts
    // as success.
    if (sub == nullptr || sub->children == nullptr || sub->children->iter_init == nullptr)
        return QUIVEN_RC_OK;
    quiven_store_iter it;
    sub->children->iter_init(&it, sub->children);
    quiven_entry_store *last = nullptr;
    while (it.has_next(&it)) {
        auto *s = static_cast<quiven_entry_store *>(it.next(&it));
        if (s == nullptr)
            continue;
        if (skip_last && last != nullptr &&
            quiven_entry_store_stamps_collect(&flow->env, last, map) != QUIVEN_RC_OK)
            return QUIVEN_RC_FAIL;
        if (!skip_last && quiven_entry_store_stamps_collect(&flow->env, s, map) != QUIVEN_RC_OK)
            return QUIVEN_RC_FAIL;
        last = s;
    }
    if (last_value != nullptr && last != nullptr)
        *last_value = quiven_entry_store_first(last, QUIVEN_KIND_VALUE);
    return QUIVEN_RC_OK;
}

// Stamp ids found in the URI's components (path elements but the last, the
// action name and extension, query values).
int component_stamps(quiven_http_req *req, quiven_arraymap *map)
{
    quiven_flow *flow = req->flow;
    quiven_entry *path = quiven_http_part_entry(req, QUIVEN_PART_PATH);
    quiven_entry *last = nullptr;
    if (path != nullptr &&
        collect_store_stamps(flow, quiven_entry_subentry_get(path, QUIVEN_PT_PATH), map, true,
                             &last) != QUIVEN_RC_OK)
        return QUIVEN_RC_FAIL;
    // The last path element was left out above because its parts are collected here instead, from
    // its own ACTION container.
    if (last != nullptr &&
        collect_store_stamps(flow, quiven_entry_subentry_get(last, QUIVEN_PT_ACTION), map, false,
                             nullptr) != QUIVEN_RC_OK)
        return QUIVEN_RC_FAIL;
    quiven_entry *query = quiven_http_part_entry(req, QUIVEN_PART_QUERY);
    if (query != nullptr &&
        collect_store_stamps(flow, quiven_entry_subentry_get(query, QUIVEN_PT_URLENC), map, false,
                             nullptr) != QUIVEN_RC_OK)
        return QUIVEN_RC_FAIL;
    return QUIVEN_RC_OK;
}

// Exempts on a URI entry the stamp attacks its components also hold.
int uri_stamps_block(quiven_flow *flow, quiven_entry *e, const quiven_arraymap *map)
{
    // Works through the entry's own matches and exempts those whose stamp id is also in `map`.
    for (uint32_t i = 0; i < e->metrics.stamp_count; i++) {
        // A reference, so the blocked bit set below stays on the entry. A later commit then skips
        // this match and does not exempt it twice.
        quiven_stamp_match &m = e->metrics.stamps[i];
        if (m.stamp == nullptr || (m.offset & QUIVEN_STAMP_MATCH_BLOCKED) ||
            quiven_arraymap_get(map, static_cast<uint32_t>(m.stamp->id)) == nullptr)
            continue;
        m.offset |= QUIVEN_STAMP_MATCH_BLOCKED;
        quiven_gattack_item item{};
        item.id = m.stamp->id;
        // The flags share their fields with the numbers: the blocked bit lies in `offset` and the
        // experimental bit in `len`, so both are read through a mask. A match counts as
        // experimental if either it or its whole entry is.
        int r = quiven_gattack_entry_block_attack(flow, e, &item,
                                                  static_cast<uint32_t>(m.stamp->attack_type),
                                                  (m.len & QUIVEN_STAMP_MATCH_EXPERIMENTAL) != 0 || quiven_entry_is_experimental(e),
                                                  QUIVEN_ATTBLOCK_HYBRID, QUIVEN_GA_STAMP);
        if (r != QUIVEN_RC_OK)
            return r;
    }
    return QUIVEN_RC_OK;
}

struct commit_walk {
    quiven_http_req *req;
    int rc;
};

// Called for the entries of the walk: notes failures, raises the probability and records
// credentials. Anything but OK is handed back to the traversal as its result.
int commit_entry(quiven_entry *e, void *user, quiven_entry_kind_item *, uint32_t)
{
    auto *w = static_cast<commit_walk *>(user);
    quiven_http_req *req = w->req;
    if (e == nullptr)
        return QUIVEN_RC_OK;
    if (e->state & QUIVEN_ES_FAILED)
        req->flags |= QUIVEN_REQ_INVALID;
    // Entries that already carry an attack are left out, and the others raise a maximum. Starting
    // at 0.2, distances of 0.5 and then 0.3 leave 0.5.
    if (!(e->type & QUIVEN_ET_STRUCTURAL) && e->attacks.length == 0 && e->exp_attacks.length == 0 &&
        e->metrics.distance > req->probability)
        req->probability = e->metrics.distance;
    // The credential mark keeps an entry that has already been recorded from being added again.
    if ((e->marks & QUIVEN_EM_KEY_RULE) && !(e->marks & QUIVEN_EM_CREDENTIAL) &&
        quiven_entry_credential_add(req->flow, e) != QUIVEN_RC_OK)
        return QUIVEN_RC_FAIL;
    return QUIVEN_RC_OK;
}

const quiven_entry_visitor kCommitVisitor{commit_entry, nullptr, nullptr, nullptr, nullptr, 0,
                                          QUIVEN_VISIT_ENTER};

}  // namespace

// Settles the URI against its components first, then walks the tree under `entry`. The URI is
// taken from the request, so that first stage does not depend on which entry is passed.
QUIVEN_EXPORT int quiven_http_req_commit(quiven_http_req *req, quiven_entry *entry)
{
    quiven_flow *flow = req->flow;
    quiven_entry *uri = quiven_http_part_entry(req, QUIVEN_PART_URI);
    if (uri != nullptr) {
        quiven_arraymap map;
        if (quiven_arraymap_init(&flow->env, &map, 4) != 0)
            return QUIVEN_RC_FAIL;
        // Releases the map on each of the returns below, including those after a failure.
        struct map_owner {
            quiven_mem_handle *mem;
            quiven_arraymap *m;
            ~map_owner() { quiven_arraymap_deinit(mem, m); }
        } owner{flow->env.mem, &map};
        // Must come before uri_stamps_block, which exempts only what it finds in the map.
        if (component_stamps(req, &map) != QUIVEN_RC_OK)
            return QUIVEN_RC_FAIL;
        // The URI's text after percent decoding, if there is any. A stamp may match the raw text,
        // the decoded text or both, so both entries are checked against the map.
        quiven_entry *decoded = nullptr;
        if (quiven_subentry *pct = quiven_entry_subentry_get(uri, QUIVEN_PT_PERCENT);
            pct != nullptr && pct->children != nullptr && pct->children->iter_init != nullptr) {
            quiven_store_iter it;
            pct->children->iter_init(&it, pct->children);
            if (it.has_next(&it))
                if (auto *s = static_cast<quiven_entry_store *>(it.next(&it)))
                    decoded = quiven_entry_store_first(s, QUIVEN_KIND_VALUE);
        }
        int r = uri_stamps_block(flow, uri, &map);
        if (r == QUIVEN_RC_OK && decoded != nullptr)
            r = uri_stamps_block(flow, decoded, &map);
        // Only FAIL ends the commit. Any other code that is not OK skips the marking below, and
        // the walk still takes place.
        if (r == QUIVEN_RC_FAIL)
            return QUIVEN_RC_FAIL;
        // The URI holds the text of both path and query, so if either is sensitive the URI must be
        // marked too, or the same bytes would still be exposed through it.
        if (r == QUIVEN_RC_OK && !quiven_entry_sensitive(uri)) {
            quiven_entry *q = quiven_http_part_entry(req, QUIVEN_PART_QUERY);
            quiven_entry *p = quiven_http_part_entry(req, QUIVEN_PART_PATH);
            if (((q != nullptr && quiven_entry_sensitive(q)) ||
                 (p != nullptr && quiven_entry_sensitive(p))) &&
                quiven_entry_mark_sensitive(&flow->env, uri) != QUIVEN_RC_OK)
                return QUIVEN_RC_FAIL;
        }
    }
    // Runs even when the request has no URI entry.
    commit_walk w{req, QUIVEN_RC_OK};
    return quiven_entry_traverse(entry, &kCommitVisitor, &w, &flow->env);
}

// Tests a data file by trying to use it: builds a configuration with the single setting
// files.<files_key> = path and allocates a handle from it. Returns 1 if that works and 0 for null
// arguments or a failure at any step.
QUIVEN_EXPORT int quiven_validate_data_file(const char *files_key, const char *path)
{
    if (files_key == nullptr || path == nullptr)
        return 0;
    quiven_conf *conf = quiven_conf_alloc(nullptr);
    if (conf == nullptr)
        return 0;
    int ok = 0;
    config_setting_t *root = config_root_setting(quiven_conf_obj(conf));
    config_setting_t *files = config_setting_add(root, "files", CONFIG_TYPE_GROUP);
    config_setting_t *file = files != nullptr ? config_setting_add(files, files_key, CONFIG_TYPE_STRING)
                                              : nullptr;
    if (file != nullptr && config_setting_set_string(file, path) == CONFIG_TRUE) {
        jlog *log = jlog_create();
        if (log != nullptr) {
            quiven_handle *h = quiven_handle_alloc(conf, UINT64_MAX, log);
            if (h != nullptr) {
                // Getting the handle is the whole test, so it is released at once. The log goes
                // after it, because the release still needs the log.
                ok = 1;
                quiven_handle_unref(h, log);
            }
            jlog_unref(log);
        }
    }
    // Reached whether or not the handle could be made, and only after the handle has been
    // released.
    quiven_conf_free(conf);
    return ok;
}

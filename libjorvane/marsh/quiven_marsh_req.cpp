// The request stream writer: one analysed request as one MessagePack
// record of 39 elements (magic "PREQ", version 17).
//
// The entry tree goes out in one pass of the entry-tree walker, with the
// callbacks below writing straight into the stream:
//
//   subentry (open container) -> key: its point type's stream number,
//                                then its container header
//   entry store               -> [name data, value data] (the entry pair),
//                                under its string or integer key in maps
//   kinds 2, 1, 4             -> key entry, values (one, or a holder of
//                                several with their combined value), and
//                                the combined value inside that holder
//   entry                     -> its entry data: fixarray 10 [value,
//                                metric mask, distance x2, attack mask,
//                                flags, stamps, detections, regexps,
//                                children map]; the walk then writes the
//                                children map's pairs
//
// Values longer than the value-size limit are cut to the windows of 24
// bytes around their stamp and regular-expression matches.  Credential
// values become three hexadecimal digits of a keyed digest, sensitive ones
// are withheld.

#include <algorithm>
#include <cstring>

#include <mbedtls/md.h>

#include "marsh/quiven_marsh_int.h"

namespace {

constexpr char kFacility[] = "marsh";
// Goes out by hand as the low byte of a 16-bit array count at the start of write_record. Adding or
// removing an element there means changing this number too, or a reader loses its place in the
// record.
constexpr uint32_t kRecordElements = 39;
constexpr uint32_t kMagic = 0x50524551;  // "PREQ"
constexpr uint32_t kVersion = 17;
// A match at offset 100 of length 10 in a value of 1000 bytes keeps bytes 76 up to, but not
// including, 134.
constexpr uint64_t kWindow = 24;          // bytes kept on each side of a match
// From 48 bytes on, a match can be split into two end windows. At 48 they still touch (o + 24
// equals o + 48 - 24), so merging them loses nothing; at 49 one byte in the middle drops out.
constexpr uint64_t kWholeMatchMax = 47;   // longer matches keep their two ends only
// Used as the limit when no limit is set but the value is longer than a 32-bit string length can
// express.
constexpr uint32_t kNoLimit = UINT32_MAX;
constexpr uint8_t kEntryData = 0x9a;      // fixarray 10

// The state every walk of one record shares (the walker's user data).
struct writer {
    quiven_flow *flow;
    quiven_http_req *req;
    quiven_obj_stream *s;
    // Stays -1 until write_record reads the rule setting, which has to happen before the first
    // value is written.
    int64_t limit;               // value-size limit, -1: none
    // A subentry equal to root gets no type key in front of it, because its place in the record
    // already says what it is. walk_subentry sets it for one walk and clears it afterwards.
    const quiven_subentry *root; // where the current walk starts, or null
    // Set by put_path for the next walk_subentry call, which resets it. It makes the root an array
    // of seg_count segments instead of a container sized by its own store.
    bool path_walk;
    uint32_t seg_count;
    // Counts root stores met during a path walk; store_cb stops writing them once it passes
    // seg_count, so put_path must reset it before the walk.
    uint32_t seg_counter;
    // The innermost subentry whose children are being written: a slot
    // without a store is told by the walker without its container.
    const quiven_subentry *container;
};

// ---- small writers ------------------------------------------------------------------

// A chained sequence of encoder results: false at the first failure.
#define PUT(expr)                  \
    do {                           \
        if ((expr) != 0)           \
            return QUIVEN_RC_FAIL; \
    } while (0)

int put_xstr_or_nil(quiven_obj_stream *s, const quiven_xstr &x)
{
    return quiven_obj_stream_put_str_or_nil(s, x.data, static_cast<uint32_t>(x.len));
}

int put_cstr(quiven_obj_stream *s, const char *text)
{
    return quiven_obj_stream_put_str(s, text, static_cast<uint32_t>(std::strlen(text)));
}

// Copies [from, to) of an entry's data as the body of a string already
// headed.
int put_data_range(quiven_obj_stream *s, const quiven_buf_chain &data, uint64_t from, uint64_t to)
{
    // Offset in the whole value of the current chunk's first byte. With two chunks of 10 bytes and
    // the range 5 to 15, the first pass copies 5 bytes from offset 5 of its chunk and the second
    // copies 5 from offset 0.
    uint64_t at = 0;
    for (const quiven_buf_chunk *c = data.first; c != nullptr && at < to; c = c->next) {
        uint64_t end = at + c->len;
        // Chunks that end at or before the range are passed over. The string header already went
        // out with the range's full length, so the range must lie inside the data, or the bytes
        // written would fall short of it.
        if (end > from) {
            uint64_t a = std::max(at, from);
            uint64_t b = std::min(end, to);
            PUT(quiven_obj_stream_put_raw(s, c->data + (a - at), b - a));
        }
        at = end;
    }
    return QUIVEN_RC_OK;
}

// ---- values ---------------------------------------------------------------------------

// The masked form of a credential: HMAC-SHA256 of the value keyed with
// the request's client uuid, first three hexadecimal digits.  The cloud
// matches these digits across requests, so they carry no salt of their own.
int put_credential_mask(writer &w, const quiven_entry *e)
{
    const mbedtls_md_info_t *info = mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
    mbedtls_md_context_t md;
    // Initialised before anything can fail, so that the single mbedtls_md_free below is valid on
    // each path, including a failed setup.
    mbedtls_md_init(&md);
    unsigned char digest[32];
    const quiven_xstr &key = w.req->client_uuid;
    static const unsigned char kNoKey = 0;
    // The last argument asks mbedtls for the HMAC buffers; the hmac calls below need a context set
    // up this way.
    int r = mbedtls_md_setup(&md, info, 1);
    if (r == 0)
        r = mbedtls_md_hmac_starts(&md,
                                   key.len != 0 ? reinterpret_cast<const unsigned char *>(key.data)
                                                : &kNoKey,
                                   key.len);
    // The value is fed chunk by chunk, so the digest does not depend on how the bytes are split.
    // The first error ends the loop and is reported after the context is freed.
    for (const quiven_buf_chunk *c = e->data.first; r == 0 && c != nullptr; c = c->next)
        r = mbedtls_md_hmac_update(&md, reinterpret_cast<const unsigned char *>(c->data), c->len);
    if (r == 0)
        r = mbedtls_md_hmac_finish(&md, digest);
    mbedtls_md_free(&md);
    if (r != 0) {
        JLOG(w.flow->env.log, JLOG_ERR, kFacility, "cannot compute the credential digest");
        return QUIVEN_RC_FAIL;
    }
    static const char kHex[] = "0123456789abcdef";
    // Twelve bits of the digest survive: both halves of the first byte and the high half of the
    // second. Digest bytes a3 f0 give the text "a3f".
    char text[3] = {kHex[digest[0] >> 4], kHex[digest[0] & 0xf], kHex[digest[1] >> 4]};
    return quiven_obj_stream_put_str(w.s, text, 3);
}

// Half-open span of byte offsets in an entry's value: begin is included, end is not.
struct range {
    uint64_t begin;
    uint64_t end;
};

// Sorts and merges overlapping or touching ranges in place; the count
// left, and their total length in *total.
uint32_t ranges_merge(range *r, uint32_t n, uint64_t *total)
{
    // Sorting by begin lets one pass merge, since a range can then only meet the last one kept.
    // Ranges 0-30, 30-50 and 60-70 become 0-50 and 60-70, with a total of 60.
    std::sort(r, r + n, [](const range &a, const range &b) { return a.begin < b.begin; });
    uint32_t k = 0;
    for (uint32_t i = 0; i < n; i++) {
        // Taking the larger end matters when a range lies wholly inside the previous one; copying
        // its end would shorten the merged range.
        if (k > 0 && r[i].begin <= r[k - 1].end)
            r[k - 1].end = std::max(r[k - 1].end, r[i].end);
        else
            r[k++] = r[i];
    }
    *total = 0;
    for (uint32_t i = 0; i < k; i++)
        *total += r[i].end - r[i].begin;
    return k;
}

// Writes a value as [full length, false, kept size, map of offset to bytes]. The false marks a
// value that was cut, where put_value writes true in the same shape for one that was withheld. The
// parts must be sorted, disjoint and inside the value, with parts_size as their sum.
int put_parts(writer &w, const quiven_entry *e, uint64_t parts_size, const range *parts,
              uint32_t count)
{
    quiven_obj_stream *s = w.s;
    PUT(quiven_obj_stream_put_array(s, 4));
    PUT(quiven_obj_stream_put_uint(s, e->data.total));
    PUT(quiven_obj_stream_put_bool(s, false));
    PUT(quiven_obj_stream_put_uint(s, parts_size));
    PUT(quiven_obj_stream_put_map(s, count));
    for (uint32_t i = 0; i < count; i++) {
        PUT(quiven_obj_stream_put_uint(s, parts[i].begin));
        PUT(quiven_obj_stream_put_str_header(s, static_cast<uint32_t>(parts[i].end - parts[i].begin)));
        PUT(put_data_range(s, e->data, parts[i].begin, parts[i].end));
    }
    return QUIVEN_RC_OK;
}

// A value longer than the limit: the pieces around its matches.
int put_cut_value(writer &w, const quiven_entry *e, uint32_t limit)
{
    // Tries the least lossy form first: one piece of exactly the limit, then whole match windows,
    // then windows with long matches reduced to their ends. put_value calls this only for values
    // longer than the limit, so a piece of limit bytes exists.
    const quiven_env *env = &w.flow->env;
    uint64_t len = e->data.total;
    uint32_t stamps = e->metrics.stamp_count;
    uint32_t regexps = quiven_entry_regexp_match_count(e);
    uint64_t matches = uint64_t{stamps} + regexps;
    // Slot for one window per match. The extra element keeps the request from being for zero items
    // when the entry has no matches, as a null result is treated as an allocation failure.
    quiven_mem_owned<range> a(env->mem, static_cast<range *>(
                                            quiven_mem_calloc(env, matches + 1, sizeof(range))));
    // Twice the room, because a long match puts two windows here.
    quiven_mem_owned<range> b(env->mem, static_cast<range *>(
                                            quiven_mem_calloc(env, 2 * matches + 1, sizeof(range))));
    if (!a || !b) {
        JLOG(env->log, JLOG_ERR, kFacility, "memory allocation error for value ranges");
        return QUIVEN_RC_FAIL;
    }
    uint32_t na = 0, nb = 0;
    // lo and hi span the outermost windows. The starting values are the identities for min and max
    // and are read only once at least one window was added.
    uint64_t lo = UINT64_MAX, hi = 0;
    for (uint64_t i = 0; i < matches; i++) {
        uint64_t o, l;
        if (i < stamps) {
            // The top bits of offset and length carry flags, which put_stamp_matches sends
            // separately; left in, they would turn into huge positions.
            o = e->metrics.stamps[i].offset & QUIVEN_STAMP_MATCH_OFFSET;
            l = e->metrics.stamps[i].len & QUIVEN_STAMP_MATCH_LEN;
        } else if (!quiven_entry_regexp_match_at(e, static_cast<uint32_t>(i - stamps), &o, &l)) {
            continue;
        }
        if (o >= len)
            continue;  // a match past the value keeps nothing
        // Clamping the length to what remains of the value also keeps the sums below from running
        // past len.
        l = std::min(l, len - o);
        // The test avoids unsigned wrap-around near the start: a match at offset 10 gets a window
        // that begins at 0.
        uint64_t start = o < kWindow ? 0 : o - kWindow;
        uint64_t end = std::min(o + l + kWindow, len);
        lo = std::min(lo, start);
        hi = std::max(hi, end);
        a.get()[na++] = {start, end};
        // For a match at 100 of length 100 in 1000 bytes, the first list gets 76-224, while the
        // second gets 76-124 and 176-224. Shorter matches go into both lists unchanged.
        if (l <= kWholeMatchMax) {
            b.get()[nb++] = {start, end};
        } else {
            b.get()[nb++] = {start, o + kWindow};
            b.get()[nb++] = {o + l - kWindow, end};
        }
    }
    range one;
    // Without a usable match there is nothing to centre on, so the first limit bytes go out.
    if (na == 0) {
        one = {0, limit};
        return put_parts(w, e, limit, &one, 1);
    }
    // When the windows' whole span fits, the full limit is used as one piece: the start of the
    // value if that reaches hi, otherwise the limit bytes ending at hi. With a limit of 100 and a
    // span of 176-224, that is 124-224, which still covers lo because the span is no longer than
    // the limit.
    if (hi - lo <= limit) {
        one = hi <= limit ? range{0, limit} : range{hi - limit, hi};
        return put_parts(w, e, limit, &one, 1);
    }
    uint64_t total_a, total_b;
    // Merged before the comparison so that bytes shared by overlapping windows count once;
    // unmerged, they would also be sent twice.
    na = ranges_merge(a.get(), na, &total_a);
    if (total_a <= limit)
        return put_parts(w, e, total_a, a.get(), na);
    // The last form goes out at whatever total it reaches, so with many scattered matches the
    // limit acts as a target and not as a hard bound.
    nb = ranges_merge(b.get(), nb, &total_b);
    return put_parts(w, e, total_b, b.get(), nb);
}

// Field 0 of entry data (and the value of a group entry record).
int put_value(writer &w, const quiven_entry *e)
{
    quiven_obj_stream *s = w.s;
    if (e == nullptr)
        return quiven_obj_stream_put_str(s, "", 0);
    // Tested before the sensitive check, so an entry that is both goes out as the three digits and
    // not in the withheld form.
    if (e->marks & QUIVEN_EM_CREDENTIAL)
        return put_credential_mask(w, e);
    uint64_t len = e->data.total;
    // The withheld form has the same four elements as put_parts but with true, a kept size of 0
    // and an empty map. The value's length is still reported.
    if (quiven_entry_sensitive(e)) {
        PUT(quiven_obj_stream_put_array(s, 4));
        PUT(quiven_obj_stream_put_uint(s, len));
        PUT(quiven_obj_stream_put_bool(s, true));
        PUT(quiven_obj_stream_put_uint(s, 0));
        return quiven_obj_stream_put_map(s, 0);
    }
    if (len == 0)
        return quiven_obj_stream_put_str(s, "", 0);
    uint32_t limit = w.limit < 0 ? kNoLimit : static_cast<uint32_t>(w.limit);
    // A MessagePack string length has at most 32 bits. So even without a limit, a value above
    // UINT32_MAX cannot be sent as one string and goes through the cutting path.
    if ((w.limit < 0 && len <= UINT32_MAX) || (w.limit >= 0 && len <= limit))
        return quiven_obj_stream_put_data(s, e);
    return put_cut_value(w, e, limit);
}

// ---- entry data ------------------------------------------------------------------------

int put_stamp_matches(quiven_obj_stream *s, const quiven_stamp_match *m, uint32_t count)
{
    // No matches are written as nil, not as an empty array.
    if (count == 0)
        return quiven_obj_stream_put_nil(s);
    PUT(quiven_obj_stream_put_array(s, count));
    for (uint32_t i = 0; i < count; i++) {
        // Bit 63 of the offset becomes bit 0 and bit 63 of the length becomes bit 1, so a match
        // with both set sends 3.
        uint64_t flags = (m[i].offset >> 63) | ((m[i].len >> 63) << 1);
        PUT(quiven_obj_stream_put_array(s, 5));
        PUT(quiven_obj_stream_put_int(s, m[i].stamp != nullptr ? m[i].stamp->id : 0));
        PUT(quiven_obj_stream_put_int(s, m[i].stamp != nullptr ? m[i].stamp->attack_type : 0));
        PUT(quiven_obj_stream_put_uint(s, m[i].offset & QUIVEN_STAMP_MATCH_OFFSET));
        PUT(quiven_obj_stream_put_uint(s, m[i].len & QUIVEN_STAMP_MATCH_LEN));
        PUT(quiven_obj_stream_put_uint(s, flags));
    }
    return QUIVEN_RC_OK;
}

// The children map's count goes out ahead of its pairs, so it has to be known before the walk. The
// test here must select the same subentries that subentry_header writes; a difference would shift
// the rest of the record.
uint32_t open_subentries(const quiven_entry *e)
{
    uint32_t n = 0;
    quiven_arraymap_iter it;
    quiven_arraymap_iter_init(&it, &e->subentries);
    while (quiven_arraymap_iter_has_next(&it)) {
        auto *sub = static_cast<const quiven_subentry *>(quiven_arraymap_iter_next(&it));
        if (sub != nullptr && quiven_subentry_state(sub) == QUIVEN_SUB_OPEN)
            n++;
    }
    return n;
}

// Bit 0 is set unless the entry is marked bad, bit 1 for experimental entries, bit 2 when there is
// no data or its last chunk is not final. An ordinary entry whose value is still open gives 1 + 4
// = 5.
uint64_t entry_flags(const quiven_entry *e)
{
    uint64_t f = 0;
    if (!(e->excluded & QUIVEN_EX_BAD))
        f |= 1;
    if (quiven_entry_is_experimental(e))
        f |= 2;
    if (e->data.first == nullptr || !quiven_buf_chain_tail_is_final(&e->data))
        f |= 4;
    return f;
}

// Everything of entry data up to the children map's header; the walk
// writes the map's pairs.
int put_entry_data(writer &w, const quiven_entry *e)
{
    quiven_obj_stream *s = w.s;
    PUT(quiven_obj_stream_put_raw(s, &kEntryData, 1));
    PUT(put_value(w, e));
    // Structural entries get a constant in place of their metrics. Both branches must supply the
    // same six fields, since the array header has already promised ten elements: the value, these
    // six, detections, regexps and the children map.
    if (e->type & QUIVEN_ET_STRUCTURAL) {
        static const uint8_t kFixed[] = {0xce, 0, 0, 0, 0, 0xcb, 0, 0, 0, 0, 0, 0, 0, 0,
                                         0xcb, 0, 0, 0, 0, 0, 0, 0, 0, 0xcf, 0, 0, 0, 0,
                                         0,    0, 0, 0, 0x01, 0xc0};
        PUT(quiven_obj_stream_put_raw(s, kFixed, sizeof kFixed));
    } else {
        PUT(quiven_obj_stream_put_uint32(s, e->metrics.metric_mask));
        // Both distance slots receive the same number; leaving one out would move the fields after
        // it.
        PUT(quiven_obj_stream_put_float64(s, e->metrics.distance));
        PUT(quiven_obj_stream_put_float64(s, e->metrics.distance));
        PUT(quiven_obj_stream_put_uint64(s, quiven_gattack_entry_unblocked_mask_both(e)));
        PUT(quiven_obj_stream_put_uint(s, entry_flags(e)));
        PUT(put_stamp_matches(s, e->metrics.stamps, e->metrics.stamp_count));
    }
    PUT(quiven_ld_entry_detections_stream(w.flow, e, nullptr, s));
    PUT(quiven_entry_regexp_stream(e, s));
    // Only the header goes out here. The pairs come from subentry_cb as the walk goes down from
    // this entry, so nothing else may be written in between.
    return quiven_obj_stream_put_map(s, open_subentries(e));
}

// ---- walk callbacks --------------------------------------------------------------------

// The header of a container by its child store; SKIP when its children
// are not written (a store kind the format has no form for).
int put_container_header(quiven_obj_stream *s, const quiven_store *children)
{
    // Nil is a complete element, so SKIP tells the walk not to add children after it. These
    // returns are spelled out because PUT would turn any non-zero result into a failure.
    if (children == nullptr)
        return quiven_obj_stream_put_nil(s) == 0 ? QUIVEN_RC_SKIP : QUIVEN_RC_FAIL;
    // Written ahead of the children. store_cb therefore has to produce something for each slot
    // that the store counts, empty ones included.
    uint32_t count = children->count != nullptr ? children->count(children) : 0;
    switch (quiven_store_type_of(children)) {
    // These two kinds become arrays, where the position stands for the key; put_store_key
    // accordingly writes nothing for them.
    case QUIVEN_STORE_VECTOR:
    case QUIVEN_STORE_ARRAYMAP:
        return quiven_obj_stream_put_array(s, count) == 0 ? QUIVEN_RC_OK : QUIVEN_RC_FAIL;
    // These become maps, so each pair is preceded by a key from put_store_key.
    case QUIVEN_STORE_HASHMAP:
    case QUIVEN_STORE_DIRECTMAP:
        return quiven_obj_stream_put_map(s, count) == 0 ? QUIVEN_RC_OK : QUIVEN_RC_FAIL;
    case QUIVEN_STORE_STUB:
        if (count == 0)
            return quiven_obj_stream_put_nil(s) == 0 ? QUIVEN_RC_SKIP : QUIVEN_RC_FAIL;
        return QUIVEN_RC_OK;
    default:
        return quiven_obj_stream_put_nil(s) == 0 ? QUIVEN_RC_SKIP : QUIVEN_RC_FAIL;
    }
}

// Tags the flow when a JWT subentry is met during a walk. The value is a ready MessagePack true,
// as tag values are copied into the stream unchanged. The result is ignored, so a failed tag does
// not cost the record. put_tags has to run after the walks whose tags it should include.
void jwt_tag(quiven_flow *flow)
{
    static const char kTrue = '\xc3';
    quiven_str key{3, const_cast<char *>("jwt")};
    quiven_str value{1, const_cast<char *>(&kTrue)};
    (void)quiven_flow_tag_upsert(flow, &key, &value, QUIVEN_TAG_COPY_VALUE);
}

int subentry_header(writer &w, quiven_subentry *sub)
{
    // The root writes its container header but no type key. On a path walk the count is seg_count,
    // which leaves out the last segment; using the store's own count would promise one element too
    // many.
    if (sub == w.root) {
        if (w.path_walk)
            return quiven_obj_stream_put_array(w.s, w.seg_count) == 0 ? QUIVEN_RC_OK : QUIVEN_RC_FAIL;
        return put_container_header(w.s, sub->children);
    }
    // Nothing is written for a subentry that is not open, in step with open_subentries, which did
    // not count it.
    if (quiven_subentry_state(sub) != QUIVEN_SUB_OPEN)
        return QUIVEN_RC_SKIP;
    uint32_t type = quiven_subentry_type(sub);
    const quiven_point_type *pt = quiven_point_type_name(type);
    // A type without a table entry falls back to the first type's stream number, so the map still
    // gets a key for this pair.
    PUT(quiven_obj_stream_put_uint(w.s, pt != nullptr ? pt->stream_id : quiven_point_types[0].stream_id));
    if (type == QUIVEN_PT_JWT)
        jwt_tag(w.flow);
    return put_container_header(w.s, sub->children);
}

int subentry_cb(quiven_subentry *sub, void *user, uint32_t phase)
{
    auto &w = *static_cast<writer *>(user);
    // Without this step, a missing slot met after a nested container had closed would be written
    // with that container's key form instead of its own parent's.
    if (phase == QUIVEN_PHASE_LEAVE) {
        // Back to the container that holds the subentry's entry.
        const quiven_entry_store *up = sub->entry != nullptr ? sub->entry->parent_store : nullptr;
        w.container = up != nullptr ? up->subentry : nullptr;
        return QUIVEN_RC_OK;
    }
    if (phase != QUIVEN_PHASE_ENTER)
        return QUIVEN_RC_OK;
    int r = subentry_header(w, sub);
    // The container changes only when the children are going to be walked. After SKIP it keeps
    // describing the surrounding level.
    if (r == QUIVEN_RC_OK)
        w.container = sub;
    return r;
}

// The key of a store (null: a slot without one, whose key is empty) in
// the form of its container.
int put_store_key(writer &w, const quiven_subentry *sub, const quiven_entry_store *store)
{
    // Zero here means success with nothing written, for a store outside any container.
    if (sub == nullptr || sub->children == nullptr)
        return 0;
    const uint32_t kind = store != nullptr ? store->key.flags & QUIVEN_STORE_KEY_KIND : 0;
    switch (quiven_store_type_of(sub->children)) {
    // A key of another kind, or a missing slot, becomes an empty string: the map's count already
    // includes this pair, so some key must go out.
    case QUIVEN_STORE_HASHMAP:
        if (kind == QUIVEN_STORE_KEY_STR)
            return quiven_obj_stream_put_str(w.s, store->key.str.data,
                                             static_cast<uint32_t>(store->key.str.len));
        return quiven_obj_stream_put_str(w.s, "", 0);
    // Integer keys are written at a fixed 32-bit width, with 0 standing in for a slot without a
    // usable key.
    case QUIVEN_STORE_DIRECTMAP:
        return quiven_obj_stream_put_uint32(w.s, kind == QUIVEN_STORE_KEY_INT ? store->key.num : 0);
    default:
        return 0;
    }
}

// A store: its key and the header of its entry pair.  A slot without a
// store (the missing phase) fills its place with an empty pair, so that
// the container's count written before it holds.
int store_cb(quiven_entry_store *store, void *user, uint32_t phase)
{
    const bool missing = phase == QUIVEN_PHASE_MISSING;
    if (!missing && (phase != QUIVEN_PHASE_ENTER || store == nullptr))
        return QUIVEN_RC_OK;
    auto &w = *static_cast<writer *>(user);
    // A missing slot has no store to ask for its subentry, which is why the writer keeps track of
    // the container.
    const quiven_subentry *sub = missing ? w.container : store->subentry;
    // On a path walk with three segments seg_count is 2: the first two stores pass and the third
    // is skipped. Path segments are array elements, so they need no key.
    if (w.path_walk && sub == w.root) {
        // The last segment goes out through the action name and extension.
        if (++w.seg_counter > w.seg_count)
            return QUIVEN_RC_SKIP;
    } else {
        PUT(put_store_key(w, sub, store));
    }
    // The pair's two halves, name data and value data, are filled later by kind_cb and entry_cb,
    // or right below for a missing slot.
    PUT(quiven_obj_stream_put_array(w.s, 2));
    if (missing) {
        PUT(quiven_obj_stream_put_empty_entry_data(w.s));
        PUT(quiven_obj_stream_put_empty_entry_data(w.s));
    }
    return QUIVEN_RC_OK;
}

// The holder of a key with several values: entry data of nils whose
// children map has the values under `array` and, when there is one, the
// joined value under `pollution`.
int put_holder(writer &w, const quiven_entry_store *store, uint32_t values)
{
    static const uint8_t kHead[] = {kEntryData, 0xc0, 0xc0, 0xc0, 0xc0,
                                    0xc0,       0xc0, 0xc0, 0xc0, 0x90};
    // Decides whether the map promises one pair or two. The second pair is written later, when
    // kind_cb reaches the combined kind, so the two places must agree on when it exists.
    bool combined = quiven_entry_store_count(store, QUIVEN_KIND_COMBINED) > 0;
    const quiven_point_type *array = quiven_point_type_name(QUIVEN_PT_ARRAY);
    PUT(quiven_obj_stream_put_raw(w.s, kHead, sizeof kHead));
    PUT(quiven_obj_stream_put_map(w.s, combined ? 2 : 1));
    PUT(quiven_obj_stream_put_uint(w.s, array->stream_id));
    // Opens the array under the first key. entry_cb then adds one [empty name, value] pair per
    // entry in the list.
    return quiven_obj_stream_put_array(w.s, values);
}

// Prepares the place for a kind's entries, which entry_cb then writes. For a key with the values 1
// and 2 the store's pair becomes [name, holder], and the holder's children map has array ->
// [[empty, 1], [empty, 2]] and, with a joined value, pollution -> [empty, joined].
int kind_cb(quiven_entry_kind_item *item, void *user, quiven_entry_store *store, uint32_t phase)
{
    if (phase == QUIVEN_PHASE_LEAVE)
        return QUIVEN_RC_OK;
    auto &w = *static_cast<writer *>(user);
    bool missing = phase == QUIVEN_PHASE_MISSING;
    switch (item->kind) {
    case QUIVEN_KIND_KEY:
        // The name half must be filled even without a key entry, or the value would be read as the
        // name.
        return missing ? quiven_obj_stream_put_empty_entry_data(w.s) : QUIVEN_RC_OK;
    case QUIVEN_KIND_VALUE: {
        uint32_t n = missing || item->entries == nullptr ? 0 : quiven_list_count(item->entries);
        // No value still leaves the pair's second half to fill; SKIP then keeps the walk from
        // writing anything more for this kind.
        if (n == 0)
            return quiven_obj_stream_put_empty_entry_data(w.s) == 0 ? QUIVEN_RC_SKIP : QUIVEN_RC_FAIL;
        // A single value needs no holder: entry_cb writes its entry data directly as the second
        // half of the pair.
        if (n == 1)
            return QUIVEN_RC_OK;
        return put_holder(w, store, n);
    }
    case QUIVEN_KIND_COMBINED:
        // With fewer than two values no holder was opened, so there is no map for a combined value
        // to go into.
        if (missing || quiven_entry_store_count(store, QUIVEN_KIND_VALUE) < 2)
            return QUIVEN_RC_SKIP;
        return quiven_obj_stream_put_uint(w.s, quiven_point_type_name(QUIVEN_PT_POLLUTION)->stream_id) == 0
                   ? QUIVEN_RC_OK
                   : QUIVEN_RC_FAIL;
    default:
        return QUIVEN_RC_SKIP;
    }
}

int entry_cb(quiven_entry *e, void *user, quiven_entry_kind_item *item, uint32_t phase)
{
    auto &w = *static_cast<writer *>(user);
    // Nested entries are left out because the walk does not write them, so they have no slot to
    // fill.
    if (phase == QUIVEN_PHASE_MISSING && item != nullptr && item->kind != QUIVEN_KIND_NESTED) {
        // A hole in a kind's list still fills its slot, so that the
        // container counts written before it hold.
        if (item->kind == QUIVEN_KIND_VALUE && quiven_list_count(item->entries) >= 2) {
            PUT(quiven_obj_stream_put_array(w.s, 2));
            PUT(quiven_obj_stream_put_empty_entry_data(w.s));
        } else if (item->kind == QUIVEN_KIND_COMBINED) {
            PUT(quiven_obj_stream_put_array(w.s, 2));
            PUT(quiven_obj_stream_put_empty_entry_data(w.s));
        }
        return quiven_obj_stream_put_empty_entry_data(w.s);
    }
    if (phase != QUIVEN_PHASE_ENTER || e == nullptr)
        return QUIVEN_RC_OK;
    if (item != nullptr && item->kind == QUIVEN_KIND_NESTED)
        return QUIVEN_RC_SKIP;
    // True for entries inside a holder, whose elements have the same [name, value] form as a
    // store. The name half is empty because the name already went out with the outer pair.
    bool pair = false;
    if (item != nullptr) {
        uint32_t kind = item->kind;
        pair = kind == QUIVEN_KIND_COMBINED ||
               (kind == QUIVEN_KIND_VALUE && e->parent_store != nullptr &&
                quiven_entry_store_count(e->parent_store, QUIVEN_KIND_VALUE) >= 2);
    }
    if (pair) {
        PUT(quiven_obj_stream_put_array(w.s, 2));
        PUT(quiven_obj_stream_put_empty_entry_data(w.s));
    }
    return put_entry_data(w, e);
}

// The order is part of the format: the key fills the first half of the pair, the values the
// second, and the combined value must follow the values because it is the last pair of the
// holder's map.
const uint32_t kWalkKinds[] = {QUIVEN_KIND_KEY, QUIVEN_KIND_VALUE, QUIVEN_KIND_COMBINED};

// The flags back up the counts written in advance: closed subentries are skipped as in
// open_subentries, and the missing phase lets holes be filled. The leave phase is what restores
// the writer's container.
const quiven_entry_visitor kWriterVisitor{
    entry_cb, subentry_cb, store_cb, kind_cb, kWalkKinds, 3,
    QUIVEN_VISIT_SKIP_NESTED | QUIVEN_VISIT_SKIP_CLOSED | QUIVEN_VISIT_ENTER | QUIVEN_VISIT_LEAVE |
        QUIVEN_VISIT_MISSING | QUIVEN_VISIT_SYSTEM_STACK};

// Writes a container from its header down, without a type key. A SKIP from the walk counts as
// success, since the header code has then already written a complete element, and PUT in the
// callers would take it for a failure.
int walk_subentry(writer &w, quiven_subentry *sub)
{
    w.root = sub;
    int r = quiven_subentry_traverse(sub, &kWriterVisitor, &w, &w.flow->env);
    w.root = nullptr;
    // Cleared on failure as well, so a path walk's special counting cannot carry over into the
    // next container.
    w.path_walk = false;
    return r == QUIVEN_RC_FAIL ? QUIVEN_RC_FAIL : QUIVEN_RC_OK;
}

// A null entry still yields empty entry data, so callers that have already written a pair header
// need no check of their own. With root cleared, subentries below the entry get their type keys.
int walk_entry(writer &w, quiven_entry *e)
{
    w.root = nullptr;
    if (e == nullptr)
        return quiven_obj_stream_put_empty_entry_data(w.s);
    int r = quiven_entry_traverse(e, &kWriterVisitor, &w, &w.flow->env);
    return r == QUIVEN_RC_FAIL ? QUIVEN_RC_FAIL : QUIVEN_RC_OK;
}

// [empty entry data, value data of the store's first value], or nil
// without a store.
int put_store_pair(writer &w, const quiven_entry_store *store)
{
    if (store == nullptr)
        return quiven_obj_stream_put_nil(w.s);
    PUT(quiven_obj_stream_put_array(w.s, 2));
    PUT(quiven_obj_stream_put_empty_entry_data(w.s));
    return walk_entry(w, quiven_entry_store_first(store, QUIVEN_KIND_VALUE));
}

// An open container subentry of a type with a child store, or null.
quiven_subentry *open_container(const quiven_entry *e, uint32_t type)
{
    // Null is accepted so that callers can pass the result of a part lookup directly, as put_path
    // and put_named_part do.
    if (e == nullptr)
        return nullptr;
    quiven_subentry *sub = quiven_entry_subentry_get(e, type);
    if (sub == nullptr || quiven_subentry_state(sub) != QUIVEN_SUB_OPEN || sub->children == nullptr)
        return nullptr;
    return sub;
}

// Finds a child by integer key. A null container, one without children or one whose store has no
// lookup gives null, which put_store_pair turns into nil.
quiven_entry_store *store_at(const quiven_subentry *sub, uint32_t key)
{
    if (sub == nullptr || sub->children == nullptr || sub->children->get == nullptr)
        return nullptr;
    quiven_store_key k;
    quiven_store_key_set_int(&k, key);
    return static_cast<quiven_entry_store *>(sub->children->get(sub->children, &k));
}

// A part's named values (headers, query arguments): an empty map without.
int put_named_part(writer &w, uint32_t part, uint32_t type)
{
    quiven_subentry *sub = open_container(quiven_http_part_entry(w.req, part), type);
    if (sub == nullptr)
        return quiven_obj_stream_put_map(w.s, 0);
    return walk_subentry(w, sub);
}

// {"0" -> [empty entry data, the body's entry data]}, or the empty map.
int put_body_part(writer &w, uint32_t part, bool nil_when_absent)
{
    quiven_entry *body = quiven_http_part_entry(w.req, part);
    if (body == nullptr)
        return nil_when_absent ? quiven_obj_stream_put_nil(w.s) : quiven_obj_stream_put_map(w.s, 0);
    // The body is wrapped as a map with the single key "0", giving it the same key -> [name,
    // value] form as a part with named values.
    PUT(quiven_obj_stream_put_map(w.s, 1));
    PUT(quiven_obj_stream_put_str(w.s, "0", 1));
    PUT(quiven_obj_stream_put_array(w.s, 2));
    PUT(quiven_obj_stream_put_empty_entry_data(w.s));
    return walk_entry(w, body);
}

// Elements 19 to 21.
int put_path(writer &w)
{
    quiven_subentry *path = open_container(quiven_http_part_entry(w.req, QUIVEN_PART_PATH),
                                           QUIVEN_PT_PATH);
    // The constant fills three elements in one go, since this function owes the record the
    // segments, the action name and the extension even when there is no path.
    if (path == nullptr) {
        static const uint8_t kNone[] = {0x90, 0xc0, 0xc0};
        return quiven_obj_stream_put_raw(w.s, kNone, sizeof kNone);
    }
    uint32_t n = path->children->count != nullptr ? path->children->count(path->children) : 0;
    quiven_entry_store *name = nullptr;
    quiven_entry_store *ext = nullptr;
    // The last segment is not sent as a segment. Its value is looked up for an action container,
    // whose slot 0 is the name and slot 1 the extension; if any step finds nothing, name and ext
    // stay null and go out as nil.
    if (n > 0) {
        quiven_entry_store *last = store_at(path, n - 1);
        quiven_entry *segment = last != nullptr ? quiven_entry_store_first(last, QUIVEN_KIND_VALUE)
                                                : nullptr;
        quiven_subentry *action = open_container(segment, QUIVEN_PT_ACTION);
        if (action != nullptr && action->children->count(action->children) > 0) {
            name = store_at(action, 0);
            ext = store_at(action, 1);
        }
    }
    w.path_walk = true;
    // The test for an empty path prevents 0 - 1 from wrapping to a huge array count.
    w.seg_count = n > 0 ? n - 1 : 0;
    w.seg_counter = 0;
    // The order is fixed by the format: segments, then name, then extension. The walk also clears
    // path_walk, which matters for the two pairs that follow.
    PUT(walk_subentry(w, path));
    PUT(put_store_pair(w, name));
    return put_store_pair(w, ext);
}

int put_token_matches(writer &w)
{
    const quiven_vector *v = &w.req->rsp_tokens;
    PUT(quiven_obj_stream_put_array(w.s, quiven_vector_len(v)));
    for (uint32_t i = 0; i < quiven_vector_len(v); i++) {
        auto *m = static_cast<const quiven_rsp_token_match *>(quiven_vector_get(v, i));
        // An empty slot gets a constant placeholder, because the array header has already counted
        // it.
        if (m == nullptr) {
            static const uint8_t kNone[] = {0x94, 0x00, 0x00, 0xc2, 0xa0};
            PUT(quiven_obj_stream_put_raw(w.s, kNone, sizeof kNone));
            continue;
        }
        PUT(quiven_obj_stream_put_array(w.s, 4));
        PUT(quiven_obj_stream_put_int(w.s, m->first));
        PUT(quiven_obj_stream_put_int(w.s, m->second));
        // The text's length shares a field with this flag, so the flag bit is tested here and
        // masked off for the length below.
        PUT(quiven_obj_stream_put_bool(w.s, (m->len_flag & QUIVEN_RSP_TOKEN_FLAG) != 0));
        PUT(quiven_obj_stream_put_str(w.s, m->text,
                                      static_cast<uint32_t>(m->len_flag & ~QUIVEN_RSP_TOKEN_FLAG)));
    }
    return QUIVEN_RC_OK;
}

// The user pointer is the stream itself, not the writer that the walk callbacks receive.
int put_tag_cb(const quiven_str *key, const quiven_str *value, uint32_t, void *user)
{
    return quiven_obj_stream_put_tag(static_cast<quiven_obj_stream *>(user), key, value) == 0
               ? QUIVEN_RC_OK
               : QUIVEN_RC_FAIL;
}

int put_tags(writer &w)
{
    // The count comes from the flow while the pairs come from the iteration, so the tag list must
    // not change between the two.
    PUT(quiven_obj_stream_put_map(w.s, w.flow->tag_count));
    return quiven_flow_tag_foreach(w.flow, put_tag_cb, w.s) == QUIVEN_RC_OK ? QUIVEN_RC_OK
                                                                             : QUIVEN_RC_FAIL;
}

// A point written and freed: the entry's point, with or without its
// pollution element.
int put_entry_point(writer &w, const quiven_entry *e, bool pollution)
{
    const quiven_env *env = &w.flow->env;
    quiven_list point;
    quiven_list_init(&point);
    int r = quiven_get_point_for_entry(env, e, &point, pollution);
    if (r == QUIVEN_RC_OK && quiven_obj_stream_put_point(w.s, &point) != 0)
        r = QUIVEN_RC_FAIL;
    // Runs after a failure too, because elements added before the error stay in the list and would
    // leak.
    quiven_point_clear(env->mem, &point);
    return r;
}

// Writes the nine elements of one group member: point, distance twice, value, kept stamps,
// detections, regexps, entry id and blocked flag. The value goes through put_value, so masking,
// withholding and cutting apply as they do in the entry tree.
int put_group_entry(writer &w, const quiven_gattack *group, const quiven_entry *e)
{
    const quiven_env *env = &w.flow->env;
    quiven_obj_stream *s = w.s;
    // Room for all the entry's stamps, since the group may keep every one; the extra slot avoids a
    // zero-sized request. The owning wrapper frees it when a PUT below returns early.
    quiven_mem_owned<quiven_stamp_match> kept(
        env->mem, static_cast<quiven_stamp_match *>(
                      quiven_mem_calloc(env, e->metrics.stamp_count + 1, sizeof(quiven_stamp_match))));
    if (!kept) {
        JLOG(env->log, JLOG_ERR, kFacility, "memory allocation error for group entry record");
        return QUIVEN_RC_FAIL;
    }
    uint32_t nkept = quiven_gattack_kept_stamps(e, group, kept.get());
    PUT(quiven_obj_stream_put_array(s, 9));
    // The point includes the pollution element, so a joined value can be told apart from the
    // single values under the same key.
    PUT(put_entry_point(w, e, true));
    PUT(quiven_obj_stream_put_float64(s, e->metrics.distance));
    PUT(quiven_obj_stream_put_float64(s, e->metrics.distance));
    PUT(put_value(w, e));
    PUT(put_stamp_matches(s, kept.get(), nkept));
    PUT(quiven_ld_entry_detections_stream(w.flow, e, group, s));
    PUT(quiven_entry_regexp_gattack_stream(env, e, group, s));
    PUT(quiven_obj_stream_put_uint(s, e->id));
    // A blocked entry stays in the list and is marked with 1, whereas put_groups drops blocked
    // groups altogether.
    return quiven_obj_stream_put_uint(s, quiven_gattack_entry_is_blocked(group, e) ? 1 : 0);
}

int put_groups(writer &w)
{
    auto **groups = static_cast<quiven_gattack **>(w.flow->groups.items);
    uint64_t count = 0;
    // First of two passes: the array count must go out before the groups. Both passes use the same
    // test, and they have to keep doing so for the count to hold.
    for (uint64_t i = 0; i < w.flow->groups.length; i++)
        if (!quiven_gattack_is_blocked(groups[i]))
            count++;
    PUT(quiven_obj_stream_put_array(w.s, static_cast<uint32_t>(count)));
    for (uint64_t i = 0; i < w.flow->groups.length; i++) {
        const quiven_gattack *g = groups[i];
        if (quiven_gattack_is_blocked(g))
            continue;
        PUT(quiven_obj_stream_put_array(w.s, 3));
        // The type field combines the attack type with an experimental bit; the two are sent as
        // separate elements.
        PUT(quiven_obj_stream_put_uint(w.s, g->type & QUIVEN_GA_TYPE));
        PUT(quiven_obj_stream_put_uint(w.s, (g->type & QUIVEN_GA_EXPERIMENTAL) ? 1 : 0));
        PUT(quiven_obj_stream_put_array(w.s, static_cast<uint32_t>(g->entries.length)));
        auto **entries = static_cast<quiven_entry **>(g->entries.items);
        for (uint64_t k = 0; k < g->entries.length; k++)
            PUT(put_group_entry(w, g, entries[k]));
    }
    return QUIVEN_RC_OK;
}

int put_credentials(writer &w)
{
    const quiven_vector *v = &w.flow->credentials;
    PUT(quiven_obj_stream_put_array(w.s, quiven_vector_len(v)));
    for (uint32_t i = 0; i < quiven_vector_len(v); i++) {
        auto *c = static_cast<const quiven_credential *>(quiven_vector_get(v, i));
        PUT(quiven_obj_stream_put_array(w.s, 3));
        PUT(put_entry_point(w, c->entry, false));
        // Exactly 40 bytes are taken from the digest field, without looking for a terminator.
        PUT(quiven_obj_stream_put_str(w.s, c->digest, 40));
        // Moves the rule bits of the marks down to bit 0, so the record carries a small number
        // that does not depend on where they sit in the field.
        PUT(quiven_obj_stream_put_uint(
            w.s, (c->entry->marks & QUIVEN_EM_KEY_RULE) >> QUIVEN_EM_KEY_RULE_SHIFT));
    }
    return QUIVEN_RC_OK;
}

// The text members of a violation map, in its key order; the first two
// are always strings, the others nil when absent or empty.
struct violation_text {
    const char *name;
    char *quiven_specx_violation::*field;
    bool always;
};
// The row order is the order on the wire. These eight rows and the two numeric members make up the
// ten pairs that put_violations announces, so a new row needs a new count there.
const violation_text kViolationTexts[] = {
    {"code", &quiven_specx_violation::code, true},
    {"message", &quiven_specx_violation::message, true},
    {"schema_version", &quiven_specx_violation::schema_version, false},
    {"field", &quiven_specx_violation::field, false},
    {"field_current_value", &quiven_specx_violation::field_current_value, false},
    {"field_expected_type", &quiven_specx_violation::field_expected_type, false},
    {"field_name", &quiven_specx_violation::field_name, false},
    {"field_pattern", &quiven_specx_violation::field_pattern, false},
};

int put_violations(writer &w)
{
    const quiven_specx_violations &v = w.req->violations;
    // One mode is reported per request: blocking records when there are any, otherwise monitoring
    // ones. With 2 blocking and 5 monitoring records, the array has 2 elements and the loop passes
    // over the other 5. The counters must match the records' modes, as the count is written first.
    int32_t mode = v.blocking != 0 ? 2 : 1;
    uint32_t count = v.blocking != 0 ? v.blocking : v.monitoring;
    PUT(quiven_obj_stream_put_array(w.s, count));
    quiven_obj_stream *s = w.s;
    auto text = [s](const char *t) {
        return quiven_obj_stream_put_str_or_nil(s, t, t != nullptr ? static_cast<uint32_t>(std::strlen(t)) : 0);
    };
    for (uint32_t i = 0; i < v.count; i++) {
        const quiven_specx_violation &r = v.records[i];
        if (r.mode != mode)
            continue;
        PUT(quiven_obj_stream_put_map(s, 10));
        PUT(put_cstr(s, "attack_type"));
        PUT(quiven_obj_stream_put_uint(s, r.attack_type));
        PUT(put_cstr(s, "schema_id"));
        PUT(quiven_obj_stream_put_uint(s, r.schema_id));
        for (const violation_text &f : kViolationTexts) {
            const char *t = r.*f.field;
            PUT(put_cstr(s, f.name));
            // The required members turn a null into an empty string, while the optional ones go
            // out as nil.
            PUT(f.always ? put_cstr(s, t != nullptr ? t : "") : text(t));
        }
    }
    return QUIVEN_RC_OK;
}

// ---- response points ---------------------------------------------------------------------

struct rsp_points {
    // Entries are collected before anything is written, because the array needs their number
    // first.
    quiven_flow *flow;
    quiven_vector found;  // quiven_entry *
};

int rsp_point_cb(quiven_entry *e, void *user, quiven_entry_kind_item *, uint32_t phase)
{
    auto &p = *static_cast<rsp_points *>(user);
    if (phase != QUIVEN_PHASE_ENTER || e == nullptr)
        return QUIVEN_RC_OK;
    // Mode 0 means the entry is no response point. A failed push ends the collection with an
    // error, so a partial list is not sent as if it were complete.
    if (quiven_entry_response_point_mode(p.flow, e) != 0 &&
        quiven_vector_push(&p.flow->env, &p.found, e) != 0)
        return QUIVEN_RC_FAIL;
    return QUIVEN_RC_OK;
}

const quiven_entry_visitor kRspPointVisitor{
    rsp_point_cb, nullptr, nullptr, nullptr, nullptr, 0,
    QUIVEN_VISIT_SKIP_NESTED | QUIVEN_VISIT_ENTER | QUIVEN_VISIT_SYSTEM_STACK};

// Writes the value's SHA-1 as 20 raw bytes in a string, not as hexadecimal text. Hashing chunk by
// chunk avoids joining the value in memory.
int put_sha1(quiven_obj_stream *s, const quiven_entry *e)
{
    const mbedtls_md_info_t *info = mbedtls_md_info_from_type(MBEDTLS_MD_SHA1);
    mbedtls_md_context_t md;
    mbedtls_md_init(&md);
    unsigned char digest[20];
    int r = mbedtls_md_setup(&md, info, 0);
    if (r == 0)
        r = mbedtls_md_starts(&md);
    for (const quiven_buf_chunk *c = e->data.first; r == 0 && c != nullptr; c = c->next)
        r = mbedtls_md_update(&md, reinterpret_cast<const unsigned char *>(c->data), c->len);
    if (r == 0)
        r = mbedtls_md_finish(&md, digest);
    mbedtls_md_free(&md);
    if (r != 0)
        return QUIVEN_RC_FAIL;
    return quiven_obj_stream_put_str(s, reinterpret_cast<const char *>(digest), sizeof digest);
}

int put_response_points(writer &w)
{
    rsp_points p{w.flow, {}};
    if (quiven_vector_init(&w.flow->env, &p.found, 0) != 0)
        return QUIVEN_RC_FAIL;
    // Errors are kept in r instead of returning through PUT, so that each path after the vector's
    // creation reaches the deinit at the end.
    int r = QUIVEN_RC_OK;
    for (uint32_t part : {QUIVEN_PART_RSP_HEADERS, QUIVEN_PART_RSP_BODY}) {
        quiven_entry *e = quiven_http_part_entry(w.req, part);
        if (r == QUIVEN_RC_OK && e != nullptr &&
            quiven_entry_traverse(e, &kRspPointVisitor, &p, &w.flow->env) == QUIVEN_RC_FAIL)
            r = QUIVEN_RC_FAIL;
    }
    uint32_t n = quiven_vector_len(&p.found);
    if (r == QUIVEN_RC_OK && quiven_obj_stream_put_array(w.s, n) != 0)
        r = QUIVEN_RC_FAIL;
    for (uint32_t i = 0; r == QUIVEN_RC_OK && i < n; i++) {
        auto *e = static_cast<const quiven_entry *>(quiven_vector_get(&p.found, i));
        // Mode 1 sends the value itself; any other non-zero mode sends its digest. The text label
        // tells the reader which form follows.
        bool plain = quiven_entry_response_point_mode(w.flow, e) == 1;
        if (quiven_obj_stream_put_array(w.s, 3) != 0 || put_entry_point(w, e, false) != 0 ||
            put_cstr(w.s, plain ? "PLAIN" : "SHA1") != 0 ||
            (plain ? quiven_obj_stream_put_data(w.s, e) : put_sha1(w.s, e)) != 0)
            r = QUIVEN_RC_FAIL;
    }
    quiven_vector_deinit(w.flow->env.mem, &p.found);
    return r;
}

int put_session(writer &w)
{
    quiven_flow *flow = w.flow;
    if (!flow->session_present)
        return quiven_obj_stream_put_array(w.s, 0);
    // The record may be absent even though a session is present; the array of points is then
    // empty, while the rule id and digest still go out.
    auto *rec = static_cast<const quiven_session_rec *>(
        quiven_arraymap_get(&flow->sessions, flow->session.rule_id));
    PUT(quiven_obj_stream_put_array(w.s, 3));
    PUT(quiven_obj_stream_put_uint(w.s, flow->session.rule_id));
    // A hand-written string header with length 0x20, that is 32. The digest field copied after it
    // must have exactly that size.
    PUT(quiven_obj_stream_put_raw(w.s, "\xd9\x20", 2));
    PUT(quiven_obj_stream_put_raw(w.s, flow->session.digest, sizeof flow->session.digest));
    // One point per part, so that the array's count always holds; a part
    // without its entry (never the case for a complete session) gives an
    // empty point.
    uint32_t parts = rec != nullptr ? rec->parts : 0;
    uint32_t n = rec != nullptr ? quiven_vector_len(&rec->entries) : 0;
    PUT(quiven_obj_stream_put_array(w.s, parts));
    for (uint32_t i = 0; i < parts; i++) {
        // Indexes past the collected entries give a null entry, whose point is an empty array. The
        // number of points thus follows parts, not the length of the list.
        auto *e = i < n ? static_cast<const quiven_entry *>(quiven_vector_get(&rec->entries, i))
                        : nullptr;
        if (put_entry_point(w, e, false) != QUIVEN_RC_OK) {
            JLOG(flow->env.log, JLOG_ERR, kFacility, "failed to serialize session point");
            return QUIVEN_RC_FAIL;
        }
    }
    return QUIVEN_RC_OK;
}

// Takes the limit from the flow's selected ruleset; a negative result means that values are not
// cut.
int64_t value_size_limit(const quiven_flow *flow)
{
    return quiven_flow_rules(flow).value_size_limit(quiven_flow_selected_rules(flow));
}

// Writes the elements strictly in position order, counting from 0 for the magic. Readers find
// fields by position alone, so an absent value is written as nil or an empty container and is not
// left out.
int write_record(writer &w)
{
    quiven_http_req *req = w.req;
    quiven_flow *flow = w.flow;
    quiven_obj_stream *s = w.s;
    static const uint8_t kHead[] = {0xdc, 0x00, kRecordElements};
    PUT(quiven_obj_stream_put_raw(s, kHead, sizeof kHead));
    PUT(quiven_obj_stream_put_uint32(s, kMagic));
    PUT(quiven_obj_stream_put_uint(s, kVersion));
    PUT(quiven_obj_stream_put_int(s, req->instance));
    PUT(put_xstr_or_nil(s, req->scheme));
    PUT(put_xstr_or_nil(s, req->srv_proto));
    // The byte form of the client address is preferred, and the other form is used when it is
    // empty.
    PUT(put_xstr_or_nil(s, req->rem_addr_bytes.len != 0 ? req->rem_addr_bytes : req->rem_addr));
    PUT(put_xstr_or_nil(s, req->rem_port));
    PUT(put_xstr_or_nil(s, req->srv_addr));
    PUT(put_xstr_or_nil(s, req->srv_port));
    PUT(quiven_obj_stream_put_uint64(s, req->start));
    PUT(put_xstr_or_nil(s, req->method));
    PUT(put_xstr_or_nil(s, req->rsp_status));
    PUT(quiven_obj_stream_put_uint64(s, req->rsp_len));
    PUT(quiven_obj_stream_put_uint64(s, req->rsp_time));
    PUT(quiven_obj_stream_put_bool(s, (req->flags & QUIVEN_REQ_INVALID) == 0));
    // Global-scope masks go here, as elements 15 and 16; the local-scope ones from the same units
    // follow as elements 31 and 32.
    uint64_t global = quiven_vuln_mask_by_scope(&req->units, true);
    uint64_t global_exp = quiven_vuln_mask_by_scope(&req->exp_units, true);
    JLOG(flow->env.log, JLOG_DBG, kFacility, "req marsh: global attacks aggr: 0x%lx 0x%lx",
         static_cast<unsigned long>(global), static_cast<unsigned long>(global_exp));
    PUT(quiven_obj_stream_put_uint64(s, global));
    PUT(quiven_obj_stream_put_uint64(s, global_exp));
    PUT(quiven_obj_stream_put_float64(s, req->probability));
    PUT(quiven_obj_stream_put_float64(s, req->probability));
    // Must come before the first walk: until now the writer holds -1, which would let long values
    // through uncut.
    w.limit = value_size_limit(flow);
    PUT(put_path(w));                                               // 19-21
    PUT(put_named_part(w, QUIVEN_PART_HEADERS, QUIVEN_PT_HEADER));  // 22
    PUT(put_named_part(w, QUIVEN_PART_QUERY, QUIVEN_PT_URLENC));    // 23
    PUT(put_body_part(w, QUIVEN_PART_BODY, false));                 // 24
    PUT(put_token_matches(w));                                      // 25
    PUT(quiven_resp_html_to_stream(flow, s));                       // 26
    PUT(put_tags(w));                                               // 27
    // Both a missing root and a missing packet subentry give null, which store_at accepts, so
    // element 28 becomes nil.
    quiven_subentry *parts = req->root != nullptr
                                 ? quiven_entry_subentry_get(req->root, QUIVEN_PT_HTTP_PACKET)
                                 : nullptr;
    PUT(put_store_pair(w, store_at(parts, QUIVEN_PART_URI)));       // 28
    PUT(put_groups(w));                                             // 29
    // Seconds are widened to 64 bits before the multiplication, so it is not done in a narrower
    // type. 2 s and 5 ns give 2000000005.
    PUT(quiven_obj_stream_put_uint64(
        s, static_cast<uint64_t>(flow->cpu_total.tv_sec) * 1000000000u +
               static_cast<uint64_t>(flow->cpu_total.tv_nsec)));  // 30
    uint64_t local = quiven_vuln_mask_by_scope(&req->units, false);
    uint64_t local_exp = quiven_vuln_mask_by_scope(&req->exp_units, false);
    PUT(quiven_obj_stream_put_uint64(s, local));
    PUT(quiven_obj_stream_put_uint64(s, local_exp));
    // Response headers and body are sent only when a decision was made and its settings ask to
    // keep the data; otherwise both elements are nil.
    bool keep = req->rspfull.decided != 0 && req->rspfull.settings.keep_data != 0;
    // The container is checked here because put_named_part would write an empty map for a missing
    // one, while this element uses nil for absence.
    if (keep && open_container(quiven_http_part_entry(req, QUIVEN_PART_RSP_HEADERS),
                               QUIVEN_PT_RESPONSE_HEADERS) != nullptr)
        PUT(put_named_part(w, QUIVEN_PART_RSP_HEADERS, QUIVEN_PT_RESPONSE_HEADERS));  // 33
    else
        PUT(quiven_obj_stream_put_nil(s));
    if (keep)
        PUT(put_body_part(w, QUIVEN_PART_RSP_BODY, true));  // 34
    else
        PUT(quiven_obj_stream_put_nil(s));
    PUT(put_credentials(w));      // 35
    PUT(put_violations(w));       // 36
    PUT(put_response_points(w));  // 37
    PUT(put_session(w));          // 38
    JLOG(flow->env.log, JLOG_TRACE, kFacility, "req marsh: attacks aggr: 0x%lx 0x%lx",
         static_cast<unsigned long>(local), static_cast<unsigned long>(local_exp));
    return QUIVEN_RC_OK;
}

}  // namespace

// Returns the finished stream, which the caller then owns, or null on failure. A record that fails
// part way is destroyed and not returned, so a caller does not see a truncated one.
QUIVEN_EXPORT quiven_obj_stream *quiven_http_req_to_stream(quiven_http_req *req)
{
    // Declared outside the try block so that the handler can release a stream that was already
    // created.
    quiven_obj_stream *s = nullptr;
    try {
        if (req == nullptr || req->flow == nullptr) {
            quiven_set_last_error(QUIVEN_ERR_BADARGS);
            return nullptr;
        }
        s = quiven_obj_stream_create(req->flow);
        if (s == nullptr)
            return nullptr;
        writer w{req->flow, req, s, -1, nullptr, false, 0, 0, nullptr};
        if (write_record(w) != QUIVEN_RC_OK) {
            quiven_obj_stream_destroy(s);
            return nullptr;
        }
        // Done last, once nothing more will be appended: it gives back the unused part of a buffer
        // that grows by doubling.
        quiven_obj_stream_compress(s);
        // Exceptions stop at this exported function: the handler turns them into null and an
        // internal error code, so callers have a single failure result to test.
        return s;
    } catch (...) {
        quiven_obj_stream_destroy(s);
        quiven_set_last_error(QUIVEN_ERR_INTERNAL);
        return nullptr;
    }
}

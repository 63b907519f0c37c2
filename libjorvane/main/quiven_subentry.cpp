// Subentries and parser slots: their records, finishing an entry's data,
// the depth budget of nested parsers of one point type and the data-bomb
// check built on it, sensitive entries and credential records, and the
// small entry helpers of the run loop and the commit (client address from
// an entry, request-body chunk pieces, upload violations).
//
// Sensitive marking spreads in both directions of decoding: down to all
// that was decoded from a value, and up to the data the value was decoded
// from with that data's other decodings, but never sideways into sibling
// values of the same container:
//
//   body (sensitive) --json (stop)--> {a: V (marked), b: W (left alone)}
//        `--base64 (sensitive owner)--> decoded (sensitive)

#include <arpa/inet.h>
#include <mbedtls/sha1.h>

#include <cstdio>
#include <cstring>

#include "main/quiven_flow_int.h"

namespace {

constexpr uint32_t kAttackFileUpload = 51;
constexpr int32_t kDataBombItem = 4;
constexpr int32_t kFileUploadItem = 7;
// The longest text form of an IPv6 address: six groups of four digits with their colons (30) and a
// dotted IPv4 tail (15).
constexpr uint64_t kClientAddrMaxText = 45;

const quiven_str kTagHasCredentials{15, const_cast<char *>("has_credentials")};

// The one subentry a walk must not enter, or null for a walk that goes all the way down.
struct sensitive_walk {
    quiven_subentry *stop;
};

int sensitive_entry(quiven_entry *e, void *, quiven_entry_kind_item *, uint32_t)
{
    // An entry that already carries the mark is skipped, so repeated marking doesn't go over the
    // same data again.
    if (e == nullptr || quiven_entry_sensitive(e))
        return QUIVEN_RC_SKIP;
    e->state |= QUIVEN_ES_SENSITIVE;
    return QUIVEN_RC_OK;
}

int sensitive_sub(quiven_subentry *s, void *user, uint32_t)
{
    auto *w = static_cast<sensitive_walk *>(user);
    // The stop subentry is the one the upward climb came from. Skipping it leaves that container's
    // other values unmarked.
    if ((s->word & QUIVEN_SUB_SENSITIVE_OWNER) || s == w->stop)
        return QUIVEN_RC_SKIP;
    s->word |= QUIVEN_SUB_SENSITIVE_OWNER;
    return QUIVEN_RC_OK;
}

const quiven_entry_visitor kSensitiveVisitor{sensitive_entry, sensitive_sub, nullptr, nullptr,
                                             nullptr, 0,
                                             QUIVEN_VISIT_SKIP_CLOSED | QUIVEN_VISIT_ENTER};

int mark_walk(const quiven_env *env, quiven_entry *entry, quiven_subentry *stop)
{
    sensitive_walk w{stop};
    // Any outcome of the walk other than a failure counts as success, so a skip at the top isn't
    // passed on as an error.
    return quiven_entry_traverse(entry, &kSensitiveVisitor, &w, env) == QUIVEN_RC_FAIL
               ? QUIVEN_RC_FAIL
               : QUIVEN_RC_OK;
}

// Goes one step up, from an entry to the subentry whose store holds it. Null means the entry isn't
// held by a store.
quiven_subentry *store_subentry(const quiven_entry *e)
{
    return e->parent_store != nullptr ? e->parent_store->subentry : nullptr;
}

// A true result guarantees that a has a slot, which the callers then read without a check. Nothing
// is checked about the slot of b.
bool same_type_parser(const quiven_subentry *a, const quiven_subentry *b)
{
    return a->slot != nullptr && quiven_subentry_type(a) == quiven_subentry_type(b);
}

}  // namespace

// ---- records ------------------------------------------------------------------------------

namespace {

// A zeroed subentry record made a subentry of the point type, or the
// failure logged.
quiven_subentry *subentry_typed(const quiven_env *env, void *record, uint32_t type)
{
    auto *s = static_cast<quiven_subentry *>(record);
    if (s == nullptr) {
        JLOG(env->log, JLOG_ERR, "main", "memory allocation error for subentry");
        return nullptr;
    }
    // Assigns the whole word, so a state or flag set earlier would be lost; the callers set the
    // state afterwards.
    s->word = static_cast<uint16_t>((type << QUIVEN_SUB_TYPE_SHIFT) & QUIVEN_SUB_TYPE);
    return s;
}

}  // namespace

quiven_subentry *quiven_subentry_alloc_int(const quiven_env *env, uint32_t type)
{
    return subentry_typed(env, quiven_mem_calloc(env, 1, sizeof(quiven_subentry)), type);
}

quiven_subentry *quiven_subentry_alloc(const quiven_env *env, uint32_t type)
{
    quiven_subentry *s = quiven_subentry_alloc_int(env, type);
    if (s != nullptr)
        quiven_subentry_state_set(s, QUIVEN_SUB_OPEN);
    return s;
}

// Makes a subentry together with its slot, or neither: if the slot can't be had, the subentry is
// given back before null is returned.
quiven_subentry *quiven_parser_subentry_alloc(quiven_flow *flow, uint32_t type, uint32_t state)
{
    // Parser subentries come from the flow's pool (the walk's release
    // gives either kind of record back).
    quiven_subentry *s = subentry_typed(
        &flow->env, quiven_entry_pool_alloc(&flow->env, &flow->pool, QUIVEN_POOL_SUBENTRY), type);
    if (s == nullptr)
        return nullptr;
    quiven_subentry_state_set(s, state);
    s->slot = static_cast<quiven_parser_slot *>(
        quiven_entry_pool_alloc(&flow->env, &flow->pool, QUIVEN_POOL_SLOT));
    if (s->slot == nullptr) {
        JLOG(flow->env.log, JLOG_ERR, "main", "failed to allocate memory");
        quiven_subentry_free(flow, s);
        return nullptr;
    }
    // Replaces the zero of a fresh slot, so that a depth not yet assigned differs from a real
    // depth of 0.
    s->slot->depth = -1;
    return s;
}

// Frees the blocks the vector points to as well as the vector, so each item must be owned by it
// and come from this memory. The vector is left empty and reusable.
void quiven_ptr_vector_free(const quiven_env *env, quiven_vector *vec)
{
    for (uint32_t i = 0; i < vec->len; i++)
        quiven_mem_free(env->mem, vec->items[i]);
    quiven_vector_deinit(env->mem, vec);
    *vec = quiven_vector{};
}

// The type and capacity count only for the call that creates the store; later calls return the
// existing one as it is. A failed creation leaves null, and the next call tries again.
quiven_store *quiven_subentry_store_get(const quiven_env *env, quiven_subentry *sub,
                                        uint32_t store_type, uint32_t capacity)
{
    if (sub->children == nullptr)
        sub->children = quiven_store_create(env, store_type, capacity);
    return sub->children;
}

// ---- entry data -----------------------------------------------------------------------------

int quiven_entry_finalize(quiven_flow *flow, quiven_entry *entry)
{
    JLOG(flow->env.log, JLOG_TRACE, "main", "entry %p", static_cast<void *>(entry));
    int r = quiven_buf_chain_finalize(&flow->env, &entry->data);
    // Set before the attacks are evaluated again, as that has to see a finished entry, and set
    // even when finalizing the chain failed.
    entry->state |= QUIVEN_ES_FINISHED | QUIVEN_ES_FINALIZE_PENDING;
    // A finished entry is no longer exempt as being decoded: its groups
    // take the state the whole data gives, whatever the chunking.
    if (r == 0 && (entry->attacks.length != 0 || entry->exp_attacks.length != 0) &&
        quiven_gattack_entry_reevaluate(flow, entry) != QUIVEN_RC_OK)
        r = -1;
    return r == 0 ? QUIVEN_RC_OK : QUIVEN_RC_FAIL;
}

// ---- nesting of parsers ---------------------------------------------------------------------

uint32_t quiven_parser_depth_get(const quiven_subentry *sub)
{
    // The budget is the smaller of two limits: one less than that of the nearest enclosing parser
    // of the same type, and the parser's own max_depth.
    uint32_t budget = QUIVEN_PARSER_DEPTH_UNLIMITED;
    for (const quiven_subentry *up = sub->entry != nullptr ? store_subentry(sub->entry) : nullptr;
         up != nullptr; up = quiven_subentry_parent_get(up)) {
        if (same_type_parser(up, sub)) {
            // An enclosing depth of 5 leaves 4. Parsers of other types in between cost nothing,
            // and the search ends at the first match because that depth already reflects the
            // levels above it.
            budget = static_cast<uint32_t>(up->slot->depth) - 1;
            break;
        }
    }
    // A max_depth of zero or less sets no limit. With 4 left from above, a max_depth of 3 gives 3
    // and one of 10 leaves 4.
    const quiven_parser_slot *slot = sub->slot;
    if (slot != nullptr && slot->args != nullptr && slot->args->max_depth > 0 &&
        static_cast<uint32_t>(slot->args->max_depth) < budget)
        budget = static_cast<uint32_t>(slot->args->max_depth);
    return budget;
}

// Visitor that collects the largest nesting among the nearest parsers of the start's type below
// it. It passes through other types, but answers a match with a skip, since that slot's nesting
// stands for what lies beneath.
int quiven_parser_nesting_max(quiven_subentry *x, void *user, uint32_t)
{
    auto *w = static_cast<quiven_nesting_walk *>(user);
    if (x == w->start || !same_type_parser(x, w->start))
        return QUIVEN_RC_OK;
    if (x->slot->nesting > w->value)
        w->value = x->slot->nesting;
    return QUIVEN_RC_SKIP;
}

int quiven_parser_nesting_check(quiven_subentry *x, void *user, uint32_t)
{
    auto *w = static_cast<quiven_nesting_walk *>(user);
    if (x == w->start || !same_type_parser(x, w->start))
        return QUIVEN_RC_OK;
    // Picks the branches that make up the deepest chain: with w->value 5, a parser of nesting 4 is
    // followed up and one of nesting 2 is skipped.
    if (x->slot->nesting != w->value - 1)
        return QUIVEN_RC_SKIP;
    // The entry directly below the start on the path up from x.
    quiven_entry *below = x->entry;
    // Climbs from x until the next subentry up is the start, so the attack lands on the start's
    // own child entry and not on the deeper one where x was found.
    for (quiven_subentry *up = store_subentry(below); up != nullptr && up != w->start;
         up = store_subentry(below))
        below = up->entry;
    int r = quiven_entry_data_bomb_add(below, w->flow);
    return r != QUIVEN_RC_OK ? r : QUIVEN_RC_SKIP;
}

// The attack takes over the entry's experimental state, unlike the upload attack below, which is
// always added as a regular one.
int quiven_entry_data_bomb_add(quiven_entry *entry, quiven_flow *flow)
{
    quiven_gattack_item item{};
    item.id = kDataBombItem;
    return quiven_gattack_entry_add_attack(flow, entry, &item, QUIVEN_ATTACK_DATA_BOMB,
                                           quiven_entry_is_experimental(entry), QUIVEN_GA_GPATTERN);
}

// Has no OK result: it is called once the limit is known to be passed, and returns
// QUIVEN_RC_ATTACK unless adding the attack fails.
int quiven_check_file_upload_policy(quiven_flow *flow, quiven_entry *entry)
{
    quiven_gattack_item item{};
    item.id = kFileUploadItem;
    if (quiven_gattack_entry_add_attack(flow, entry, &item, kAttackFileUpload, false,
                                        QUIVEN_GA_GPATTERN) != QUIVEN_RC_OK)
        return QUIVEN_RC_FAIL;
    JLOG(flow->env.log, JLOG_TRACE, "main", "file upload attack: size limit");
    return QUIVEN_RC_ATTACK;
}

// ---- sensitive entries and credentials --------------------------------------------------------

int quiven_entry_mark_sensitive(const quiven_env *env, quiven_entry *entry)
{
    // First downwards without a stop: all that was decoded from the value is marked with it.
    if (mark_walk(env, entry, nullptr) != QUIVEN_RC_OK)
        return QUIVEN_RC_FAIL;
    quiven_subentry *sub = store_subentry(entry);
    while (sub != nullptr) {
        // A subentry without a slot is not a parser but a level inside a decoded value, so the
        // climb goes on to its parent without marking anything.
        if (sub->slot == nullptr) {
            sub = quiven_subentry_parent_get(sub);
            continue;
        }
        // Already the owner of sensitive data, so the climb ends here.
        if (sub->word & QUIVEN_SUB_SENSITIVE_OWNER)
            break;
        // For V in the picture at the top, sub is the json subentry and sub->entry the body. The
        // walk marks the body and its base64 decoding but stops at json, so W stays unmarked.
        if (mark_walk(env, sub->entry, sub) != QUIVEN_RC_OK)
            return QUIVEN_RC_FAIL;
        sub = store_subentry(sub->entry);
    }
    return QUIVEN_RC_OK;
}

int quiven_entry_key_rule_set(quiven_flow *flow, quiven_entry *entry, uint32_t mode)
{
    static const char kTrue[1] = {'\xc3'};
    // Mode 2 is final: 1 followed by 2 ends as 2, while 2 followed by 1 stays 2 and returns at
    // once.
    if (((entry->marks & QUIVEN_EM_KEY_RULE) >> QUIVEN_EM_KEY_RULE_SHIFT) == 2)
        return QUIVEN_RC_OK;
    entry->marks = static_cast<uint8_t>((entry->marks & ~QUIVEN_EM_KEY_RULE) |
                                        ((mode << QUIVEN_EM_KEY_RULE_SHIFT) & QUIVEN_EM_KEY_RULE));
    if (!quiven_entry_sensitive(entry) &&
        quiven_entry_mark_sensitive(&flow->env, entry) != QUIVEN_RC_OK)
        return QUIVEN_RC_FAIL;
    // The tag belongs to the flow, not to the entry, so it is added once however many entries
    // match.
    if (quiven_flow_tag_exists(flow, &kTagHasCredentials))
        return QUIVEN_RC_OK;
    quiven_str value{1, const_cast<char *>(kTrue)};
    return quiven_flow_tag_add(flow, &kTagHasCredentials, &value, 0) == QUIVEN_RC_FAIL
               ? QUIVEN_RC_FAIL
               : QUIVEN_RC_OK;
}

int quiven_entry_credential_add(quiven_flow *flow, quiven_entry *entry)
{
    // Entries that no key rule has marked are passed over, which is a success and not an error.
    if ((entry->marks & QUIVEN_EM_KEY_RULE) == 0)
        return QUIVEN_RC_OK;
    unsigned char digest[20];
    mbedtls_sha1_context sha;
    mbedtls_sha1_init(&sha);
    int r = mbedtls_sha1_starts_ret(&sha);
    // Hashes the chunks in order, so the digest depends only on the bytes and not on how they were
    // split. After a failed step, r skips the remaining ones.
    for (const quiven_buf_chunk *c = entry->data.first; r == 0 && c != nullptr; c = c->next)
        r = mbedtls_sha1_update_ret(&sha, reinterpret_cast<const unsigned char *>(c->data), c->len);
    if (r == 0)
        r = mbedtls_sha1_finish_ret(&sha, digest);
    mbedtls_sha1_free(&sha);
    if (r != 0) {
        quiven_set_last_error(QUIVEN_ERR_INTERNAL);
        return QUIVEN_RC_FAIL;
    }
    // Owns the record until the vector has taken it, so a failed push frees it on return.
    quiven_mem_owned<quiven_credential> rec(
        flow->env.mem,
        static_cast<quiven_credential *>(quiven_mem_calloc(&flow->env, 1, sizeof(quiven_credential))));
    if (!rec)
        return QUIVEN_RC_FAIL;
    rec->entry = entry;
    static const char kHex[] = "0123456789abcdef";
    for (int i = 0; i < 20; i++) {
        // The high half of each byte comes first: 0xa7 is written as "a7". The 20 bytes fill 40
        // characters, and the NUL goes to index 40.
        rec->digest[2 * i] = kHex[digest[i] >> 4];
        rec->digest[2 * i + 1] = kHex[digest[i] & 0xf];
    }
    rec->digest[40] = 0;
    if (quiven_vector_push(&flow->env, &flow->credentials, rec.get()) != 0)
        return QUIVEN_RC_FAIL;
    // Given up only after the push succeeded, since the vector now holds the pointer; the entry's
    // mark is set last for the same reason.
    rec.release();
    entry->marks |= QUIVEN_EM_CREDENTIAL;
    return QUIVEN_RC_OK;
}

// ---- other entry helpers ---------------------------------------------------------------------

void quiven_entry_client_addr_take(quiven_flow *flow, quiven_entry *entry)
{
    quiven_http_req *req = flow->req;
    // An address the request already has is kept, and an entry that has supplied one isn't read
    // again.
    if (req == nullptr || req->rem_addr_bytes.len != 0 || (entry->marks & QUIVEN_EM_CLIENT_ADDR))
        return;
    const quiven_buf_chunk *pos = entry->scan_pos.chunk;
    // Goes on only when scanning stands at the very end of the last chunk, so that a value still
    // arriving isn't taken for a complete address.
    if (pos == nullptr || !(pos->flags & QUIVEN_BUF_CHUNK_END) || entry->scan_pos.off != pos->len ||
        pos->next != nullptr)
        return;
    const quiven_buf_chunk *first = entry->data.first;
    // Also what keeps the copy below within its buffer of 45 bytes and a NUL; inet_pton needs the
    // NUL, which chunk data isn't relied on to have.
    if (first == nullptr || first->len > kClientAddrMaxText)
        return;
    char text[kClientAddrMaxText + 1];
    std::memcpy(text, first->data, first->len);
    text[first->len] = 0;
    unsigned char bytes[16];
    uint64_t n;
    // IPv4 is tried first, then IPv6. The stored length, 4 or 16, is what tells the two apart
    // later.
    if (inet_pton(AF_INET, text, bytes) == 1)
        n = 4;
    else if (inet_pton(AF_INET6, text, bytes) == 1)
        n = 16;
    else
        return;
    quiven_xstr copy;
    // The new copy is made before the old string is released, so a failed allocation leaves the
    // request unchanged.
    if (quiven_xstr_init(&flow->env, &copy, reinterpret_cast<const char *>(bytes), n,
                         QUIVEN_XSTR_COPY) != 0)
        return;
    quiven_xstr_deinit(flow->env.mem, &req->rem_addr_bytes);
    req->rem_addr_bytes = copy;
    entry->marks |= QUIVEN_EM_CLIENT_ADDR;
}

// Counts pieces into the uint64_t behind ud, with the same signature as quiven_chunk_piece_add, so
// one traversal can count what another stores.
int quiven_chunk_piece_count(const quiven_buf_ptr *, const quiven_buf_piece *, void *ud)
{
    (*static_cast<uint64_t *>(ud))++;
    return QUIVEN_RC_OK;
}

int quiven_chunk_piece_add(const quiven_buf_ptr *pos, const quiven_buf_piece *piece, void *ud)
{
    auto *flow = static_cast<quiven_flow *>(ud);
    // Appends to the newest group, so a group must exist and its pieces array must have room;
    // neither is checked here.
    quiven_chunk_group *g = flow->chunk_groups.items[flow->chunk_groups.count - 1];
    // The length and the final flag share one word. The flag is cleared first and then set from
    // piece->end alone, so a stray bit in the incoming length can't mark a piece as final.
    uint64_t len = piece->str->len & ~QUIVEN_CHUNK_PIECE_FINAL;
    if (piece->end)
        len |= QUIVEN_CHUNK_PIECE_FINAL;
    g->pieces[g->count++] = {pos->pos, len};
    return QUIVEN_RC_OK;
}

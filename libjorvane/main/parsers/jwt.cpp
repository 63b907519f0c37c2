// The JWT parser (see jwt.h).
//
// Within a piece the bytes of the current part gather as a run
// [run, i) that a part step stores by reference.  Three steps differ from
// a plain reading of the format so that the tree does not depend on where
// the pieces fall:
//   1. the scheme words' matched lengths live in the instance for its whole
//      life (freed after each parse call, a boundary inside "Bearer" would
//      lose the match and the token would not be read);
//   2. a missing header or payload is judged once the data are complete,
//      not after every parse call;
//   3. an empty final piece (the end mark alone) finishes the part whose
//      bytes came before it, as the same bytes with the end mark would.

#include "main/parsers/jwt.h"

#include <array>

#include "main/parsers/parser_children.h"
#include "main/parsers/parser_module.h"

namespace {

struct part_row {
    const char *key;
    uint32_t key_len;
};

const part_row kParts[QUIVEN_JWT_PARTS] = {
    {"jwt_prefix", 10}, {"jwt_header", 10}, {"jwt_payload", 11}, {"jwt_cipher", 10}};

enum : uint32_t { kPrefix = 0, kHeader = 1, kPayload = 2, kCipher = 3, kDone = 4 };

// The scheme words of part 0, lower case.
const part_row kSchemes[QUIVEN_JWT_SCHEMES] = {{"dunqa2", 6}, {"sefrin2", 7}, {"bearer", 6}};

// The bytes a part may hold: letters, digits, '-', '_' and '='.
constexpr std::array<bool, 256> make_token_bytes()
{
    std::array<bool, 256> t{};
    for (int c = 'A'; c <= 'Z'; c++)
        t[c] = t[c + ('a' - 'A')] = true;
    for (int c = '0'; c <= '9'; c++)
        t[c] = true;
    t['-'] = t['_'] = t['='] = true;
    return t;
}
constexpr std::array<bool, 256> kTokenByte = make_token_bytes();

int entry_part(quiven_parser_jwt *j, uint32_t part)
{
    quiven_flow *flow = j->flow;
    if (j->sub->children == nullptr &&
        quiven_subentry_store_get(&flow->env, j->sub, QUIVEN_STORE_HASHMAP, QUIVEN_JWT_PARTS) ==
            nullptr)
        return QUIVEN_RC_FAIL;
    quiven_entry *e = quiven_entry_alloc(flow);
    if (e == nullptr)
        return QUIVEN_RC_FAIL;
    quiven_store_key key;
    quiven_store_key_set_str(&key, kParts[part].key, kParts[part].key_len);
    if (quiven_parser_keyed_add(flow, j->sub, &key, e) != QUIVEN_RC_OK) {
        quiven_entry_free(flow, e);
        return QUIVEN_RC_FAIL;
    }
    j->parts[part] = e;
    j->count = 0;
    return QUIVEN_RC_OK;
}

// The token's first part ended at a dot before any scheme word: its bytes
// are the header.
// Its entry store, the only one so far, goes into a fresh child store
// under the header's key (a hash map cannot take a key out).  OK or FAIL
// (the old child store then stays as it was).
int prefix_to_header(quiven_parser_jwt *j)
{
    quiven_flow *flow = j->flow;
    quiven_store *old = j->sub->children;
    quiven_store_key key;
    quiven_store_key_set_str(&key, kParts[kPrefix].key, kParts[kPrefix].key_len);
    auto *store = static_cast<quiven_entry_store *>(old->get(old, &key));
    if (store == nullptr)
        return QUIVEN_RC_FAIL;
    quiven_store *fresh = quiven_store_create(&flow->env, QUIVEN_STORE_HASHMAP, QUIVEN_JWT_PARTS);
    if (fresh == nullptr)
        return QUIVEN_RC_FAIL;
    quiven_store_key_set_str(&key, kParts[kHeader].key, kParts[kHeader].key_len);
    quiven_store_key header;
    // The map refers to the key's bytes, which the entry store then owns.
    if (quiven_store_key_copy(&flow->env, &key, &header, QUIVEN_STORE_KEY_COPY) != 0 ||
        fresh->put(&flow->env, fresh, &header, store, 0) != 0) {
        quiven_store_key_free(flow->env.mem, &header);
        quiven_store_free(flow->env.mem, fresh);
        return QUIVEN_RC_FAIL;
    }
    quiven_store_key_free(flow->env.mem, &store->key);
    store->key = header;
    quiven_store_free(flow->env.mem, old);
    j->sub->children = fresh;
    j->parts[kHeader] = j->parts[kPrefix];
    j->parts[kPrefix] = nullptr;
    j->current = kHeader;
    return QUIVEN_RC_OK;
}

void part_mark(quiven_entry *e, uint32_t part)
{
    switch (part) {
    case kPrefix:
        e->type |= QUIVEN_ET_NOT_PARSED;
        break;
    case kHeader:
    case kPayload:
        e->type = quiven_entry_type_with(e->type, QUIVEN_ET_KNOWN_SHIFT, QUIVEN_PT_BASE64);
        e->type = quiven_entry_type_with(e->type, QUIVEN_ET_SECOND_SHIFT, QUIVEN_PT_JSON_DOC);
        // A part that is not base64 then invalidates the JWT reading.
        e->type |= QUIVEN_ET_TYPE_INHERITED;
        break;
    default:
        break;
    }
}

// Stores bytes into the current part; with final the part is complete.
// OK, FAIL, ATTACK (queueing) or ABSENT.
int part_step(quiven_parser_jwt *j, const char *bytes, size_t len, bool final, bool by_dot)
{
    quiven_flow *flow = j->flow;
    if (j->current >= kDone)
        return QUIVEN_RC_ABSENT;
    for (size_t i = 0; i < len; i++)
        if (!kTokenByte[static_cast<unsigned char>(bytes[i])])
            return QUIVEN_RC_ABSENT;
    if (j->parts[j->current] == nullptr && entry_part(j, j->current) != QUIVEN_RC_OK)
        return QUIVEN_RC_FAIL;
    quiven_entry *e = j->parts[j->current];
    // Parts refer to the token's bytes unless a later piece may move them.
    uint32_t how = quiven_parser_piece_flags(&j->sub->entry->data, bytes, len,
                                             (j->flags & QUIVEN_JWT_FINAL_SEEN) != 0);
    int r = len > 0 ? quiven_entry_buf_add(flow, e, bytes, len, how | (final ? QUIVEN_ENTRY_BUF_LAST : 0))
                    : (final ? quiven_entry_buf_add_last(flow, e) : QUIVEN_RC_OK);
    if (r != QUIVEN_RC_OK)
        return QUIVEN_RC_FAIL;
    j->count += len;
    if (!final)
        return QUIVEN_RC_OK;
    if (j->count == 0)
        return QUIVEN_RC_ABSENT;
    if (by_dot && j->current == kPrefix && prefix_to_header(j) != QUIVEN_RC_OK)
        return QUIVEN_RC_FAIL;
    j->matched[0] = j->matched[1] = j->matched[2] = 0;
    j->flags &= static_cast<uint8_t>(~(QUIVEN_JWT_SCHEME_DONE | QUIVEN_JWT_NO_MATCH));
    part_mark(e, j->current);
    j->current++;
    return quiven_flow_mark_pending_entry(flow, e);
}

// Matches a byte of part 0 against the scheme words; true when one of
// them is now complete.
bool scheme_match(quiven_parser_jwt *j, unsigned char b)
{
    if (j->flags & QUIVEN_JWT_NO_MATCH)
        return false;
    unsigned char lower = (b >= 'A' && b <= 'Z') ? static_cast<unsigned char>(b + ('a' - 'A')) : b;
    bool advanced = false;
    bool complete = false;
    for (uint32_t w = 0; w < QUIVEN_JWT_SCHEMES; w++) {
        if (j->matched[w] != j->seen || j->matched[w] >= kSchemes[w].key_len ||
            static_cast<unsigned char>(kSchemes[w].key[j->matched[w]]) != lower)
            continue;
        advanced = true;
        if (++j->matched[w] == kSchemes[w].key_len)
            complete = true;
    }
    j->seen++;
    if (!advanced)
        j->flags |= QUIVEN_JWT_NO_MATCH;
    return complete;
}

// Steps 2..: OK and ATTACK go on (ATTACK remembered), the rest stops.
bool stop(int r, bool *attack)
{
    if (r == QUIVEN_RC_ATTACK) {
        *attack = true;
        return false;
    }
    return r != QUIVEN_RC_OK;
}

int chunk_step(void *user, const char *bytes, size_t len, bool final)
{
    auto *j = static_cast<quiven_parser_jwt *>(user);
    bool attack = false;
    if (final)
        j->flags |= QUIVEN_JWT_FINAL_SEEN;
    size_t run = 0;
    size_t i = 0;
    while (i < len) {
        if (j->current >= kDone)
            return QUIVEN_RC_ABSENT;
        int r;
        if (j->current == kPrefix && (j->flags & QUIVEN_JWT_SCHEME_DONE)) {
            if (stop(r = part_step(j, nullptr, 0, true, false), &attack))
                return r;
            if (bytes[i] == ' ' || bytes[i] == '|')
                i++;
            run = i;
            continue;
        }
        if (bytes[i] == '.') {
            if (stop(r = part_step(j, bytes + run, i - run, true, j->current == kPrefix), &attack))
                return r;
            run = ++i;
            continue;
        }
        if (j->current == kPrefix && scheme_match(j, static_cast<unsigned char>(bytes[i]))) {
            i++;
            if (stop(r = part_step(j, bytes + run, i - run, false, false), &attack))
                return r;
            j->flags |= QUIVEN_JWT_SCHEME_DONE;
            run = i;
            continue;
        }
        i++;
    }
    int r = QUIVEN_RC_OK;
    if (i > run)
        r = part_step(j, bytes + run, i - run, final, false);
    else if (final && j->current < kDone && j->parts[j->current] != nullptr)
        r = part_step(j, nullptr, 0, true, false);  // step 3 of the top comment
    if (stop(r, &attack))
        return r;
    return attack ? QUIVEN_RC_ATTACK : QUIVEN_RC_OK;
}

}  // namespace

void *quiven_parser_jwt_create(const quiven_env *env, void *, void *)
{
    return quiven_parser_instance_alloc(env, sizeof(quiven_parser_jwt), "parser.jwt");
}

void quiven_parser_jwt_destroy(const quiven_env *env, void *instance)
{
    quiven_parser_instance_free(env, instance);
}

int quiven_parser_jwt_parse(quiven_subentry *sub, quiven_flow *flow, const quiven_buf_ptr *end)
{
    auto *j = static_cast<quiven_parser_jwt *>(sub->slot->instance);
    JLOG(flow->env.log, JLOG_TRACE, "parser.jwt", "entry");
    quiven_buf_ptr start = quiven_parser_start_pos(sub);
    j->flow = flow;
    j->sub = sub;
    int r = quiven_parser_walk(sub, &start, end, chunk_step, j);
    if (r != QUIVEN_RC_OK && r != QUIVEN_RC_ATTACK)
        return r;
    if ((j->flags & QUIVEN_JWT_FINAL_SEEN) &&
        (j->parts[kHeader] == nullptr || j->parts[kPayload] == nullptr))
        return QUIVEN_RC_ABSENT;
    return r;
}

const quiven_parser_ops quiven_parser_jwt_ops = quiven_parser_common_ops(
    "jwt", 0, quiven_parser_jwt_parse, quiven_parser_jwt_create,
    quiven_parser_jwt_destroy, nullptr);

quiven_module quiven_module_jwt =
    quiven_parser_module<QUIVEN_PT_JWT, &quiven_parser_jwt_ops>("jwt");

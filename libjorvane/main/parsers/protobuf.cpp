// The protobuf parser (see protobuf.h).

#include "main/parsers/protobuf.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "main/parsers/parser_children.h"
#include "main/parsers/parser_module.h"

namespace {

// Passed as the capacity when the first parse call makes the hashmap store of the fields.
constexpr uint32_t kStoreCapacity = 8;
constexpr uint8_t kVarintMaxBits = 63;  // bits gathered before the tenth byte

// Must differ from every result code that varint_read can return. It stays inside chunk_step,
// where each case replaces it before the stop check.
enum : int { kComplete = -6 };  // a varint or fixed value was completed

// The low three bits of a tag. Values without a name here make the parser withdraw.
enum : uint32_t { kWireVarint = 0, kWireFixed64 = 1, kWireLength = 2, kWireFixed32 = 5 };

// Reads varint bytes from bytes[*pos..len).  kComplete with st->value set,
// OK when the piece ended first (the partial varint is kept), ABSENT when
// the varint is too long.
int varint_read(quiven_pbuf_state *st, const uint8_t *bytes, size_t len, size_t *pos)
{
    // Seven bits per byte, lowest group first: C8 01 gives 72, then 1 << 7 = 128, so 200. acc and
    // count live in the state, so a varint cut between pieces goes on where it stopped.
    while (*pos < len) {
        uint8_t b = bytes[(*pos)++];
        st->flags &= static_cast<uint8_t>(~QUIVEN_PBUF_NOTHING_READ);
        // Nine bytes fill 63 bits, so a tenth may add only one more: 0 or 1 ends the value, while
        // 2 to 127 would overflow 64 bits. A tenth byte with the continuation bit passes here, but
        // raises count to 70, and the byte after it is refused.
        if ((st->count == kVarintMaxBits && b > 1 && b < 0x80) || st->count > kVarintMaxBits) {
            st->acc = 0;
            return QUIVEN_RC_ABSENT;
        }
        st->acc |= static_cast<uint64_t>(b & 0x7f) << st->count;
        st->count = static_cast<uint8_t>(st->count + 7);
        if (!(b & 0x80)) {
            st->value = st->acc;
            st->acc = 0;
            // Both must be zero again because the next varint or fixed value uses the same two
            // fields.
            st->count = 0;
            return kComplete;
        }
    }
    return QUIVEN_RC_OK;
}

// A new value entry under the current field number.  The entry, or null.
quiven_entry *field_entry_add(quiven_pbuf_state *st)
{
    quiven_flow *flow = st->flow;
    quiven_entry *e = quiven_entry_alloc(flow);
    if (e == nullptr)
        return nullptr;
    // Enough for the 20 digits of the largest 64-bit number and its terminator.
    char num[24];
    int n = std::snprintf(num, sizeof(num), "%" PRIu64, st->number);
    quiven_store_key key;
    quiven_store_key_set_str(&key, num, static_cast<uint64_t>(n));
    if (quiven_parser_keyed_add(flow, st->sub, &key, e) != QUIVEN_RC_OK) {
        // The store did not take the entry, so it still has to be freed here; after a successful
        // add it must not be.
        quiven_entry_free(flow, e);
        return nullptr;
    }
    return e;
}

// A number field: its entry under the field number, carrying a subentry
// of `type` whose stub holds the value's decimal text.  OK, FAIL or ATTACK.
int number_emit(quiven_pbuf_state *st, uint32_t type, uint64_t value)
{
    // Builds the chain from the outside in, so each part has an owner before the next is made: the
    // field in the store, the subentry on the field, the text in the subentry. That is why the
    // later failures free nothing.
    quiven_flow *flow = st->flow;
    quiven_entry *field = field_entry_add(st);
    if (field == nullptr)
        return QUIVEN_RC_FAIL;
    quiven_subentry *num = quiven_subentry_alloc(&flow->env, type);
    if (num == nullptr)
        return QUIVEN_RC_FAIL;
    if (quiven_entry_subentry_add(flow, field, num) != QUIVEN_RC_OK) {
        // Not attached yet, so no owner would free it.
        quiven_subentry_free(flow, num);
        return QUIVEN_RC_FAIL;
    }
    quiven_entry *text = quiven_parser_single_child(num, flow, nullptr);
    if (text == nullptr)
        return QUIVEN_RC_FAIL;
    char digits[24];
    // Printed as unsigned with no sign handling: a 32-bit field of FF FF FF FF becomes
    // "4294967295". The digits are on the stack, so the add below has to copy them.
    int n = std::snprintf(digits, sizeof(digits), "%" PRIu64, value);
    if (quiven_entry_buf_add(flow, text, digits, static_cast<size_t>(n),
                             QUIVEN_ENTRY_BUF_COPY | QUIVEN_ENTRY_BUF_LAST) != QUIVEN_RC_OK)
        return QUIVEN_RC_FAIL;
    return quiven_flow_mark_pending_entry(flow, text);
}

// OK and ATTACK go on (ATTACK remembered), anything else stops the piece.
bool stop(int r, bool *attack)
{
    if (r == QUIVEN_RC_ATTACK) {
        *attack = true;
        // The rest of the piece is still parsed, so its later fields are queued too; chunk_step
        // returns ATTACK at the end.
        return false;
    }
    return r != QUIVEN_RC_OK;
}

// A state machine over tag, varint, length, payload and fixed value. Each round consumes at least
// one byte, and whatever is unfinished at the end of a piece stays in the state for the next.
int chunk_step(void *user, const char *data, size_t len, bool final)
{
    auto *st = static_cast<quiven_pbuf_state *>(user);
    quiven_flow *flow = st->flow;
    const auto *bytes = reinterpret_cast<const uint8_t *>(data);
    if (final)
        st->flags |= QUIVEN_PBUF_FINAL;
    bool attack = false;
    size_t pos = 0;
    while (pos < len) {
        int r = QUIVEN_RC_OK;
        switch (st->state) {
        case QUIVEN_PBUF_TAG: {
            r = varint_read(st, bytes, len, &pos);
            if (r != kComplete)
                break;
            // A tag of 1A (26) gives 26 >> 3 = 3 as the field number and 26 & 7 = 2 as the wire
            // type, so a length follows.
            st->number = st->value >> 3;
            switch (st->value & 7) {
            case kWireVarint: st->state = QUIVEN_PBUF_VARINT; break;
            case kWireFixed64: st->state = QUIVEN_PBUF_FIXED64; break;
            case kWireLength: st->state = QUIVEN_PBUF_LENGTH; break;
            case kWireFixed32: st->state = QUIVEN_PBUF_FIXED32; break;
            default: return QUIVEN_RC_ABSENT;  // groups (3, 4) and 6, 7
            }
            r = QUIVEN_RC_OK;
            break;
        }
        case QUIVEN_PBUF_VARINT:
            r = varint_read(st, bytes, len, &pos);
            if (r == kComplete) {
                // Set before the value is emitted, so that parsing goes on at the next tag even
                // when the emit reports ATTACK.
                st->state = QUIVEN_PBUF_TAG;
                r = number_emit(st, QUIVEN_PT_PROTOBUF_VARINT, st->value);
            }
            break;
        case QUIVEN_PBUF_LENGTH: {
            r = varint_read(st, bytes, len, &pos);
            if (r != kComplete)
                break;
            // The entry is made as soon as the length is known and kept in the state, because its
            // payload may arrive over several pieces.
            st->field = field_entry_add(st);
            if (st->field == nullptr)
                return QUIVEN_RC_FAIL;
            r = QUIVEN_RC_OK;
            if (st->value == 0) {
                st->state = QUIVEN_PBUF_TAG;  // no data: neither finished nor queued
            } else {
                // Wire type 2 does not tell a nested message from a string or raw bytes, so each
                // non-empty payload is marked as protobuf.
                st->field->type =
                    quiven_entry_type_with(st->field->type, QUIVEN_ET_KNOWN_SHIFT, QUIVEN_PT_PROTOBUF);
                st->state = QUIVEN_PBUF_BYTES;
            }
            break;
        }
        case QUIVEN_PBUF_BYTES: {
            // value now counts the payload bytes still to come: a length of 10 with 4 bytes left
            // in the piece takes 4 and leaves 6. It is never 0 on entry, as an empty payload does
            // not reach this state.
            uint64_t n = std::min<uint64_t>(st->value, len - pos);
            st->value -= n;
            bool last = st->value == 0;
            uint32_t how = quiven_parser_piece_flags(&st->sub->entry->data, data + pos, n, final);
            if (quiven_entry_buf_add(flow, st->field, data + pos, n,
                                     how | (last ? QUIVEN_ENTRY_BUF_LAST : 0)) != QUIVEN_RC_OK)
                return QUIVEN_RC_FAIL;
            pos += n;
            // Queued for each piece of the payload, not only for the last one.
            r = quiven_flow_mark_pending_entry(flow, st->field);
            if (last)
                st->state = QUIVEN_PBUF_TAG;
            break;
        }
        default: {  // a fixed value, little-endian
            // Reached for both fixed states. Here count counts bytes, not bits as in varint_read:
            // 05 01 00 00 gives 5 + (1 << 8) = 261.
            uint8_t width = st->state == QUIVEN_PBUF_FIXED32 ? 4 : 8;
            while (pos < len && st->count < width) {
                st->acc |= static_cast<uint64_t>(bytes[pos++]) << (8 * st->count);
                st->count++;
            }
            // The piece ended inside the value; acc and count keep the bytes read so far.
            if (st->count < width)
                break;
            uint64_t value = st->acc;
            uint32_t type = width == 4 ? QUIVEN_PT_PROTOBUF_INT32 : QUIVEN_PT_PROTOBUF_INT64;
            st->acc = 0;
            st->count = 0;
            st->state = QUIVEN_PBUF_TAG;
            r = number_emit(st, type, value);
            break;
        }
        }
        if (stop(r, &attack))
            return r;
    }
    // The data must end exactly between two fields. Refused are a value without a single byte, one
    // that stops inside a field, and one that stops inside a tag, where the state is still TAG but
    // count is not 0.
    if (final && ((st->flags & QUIVEN_PBUF_NOTHING_READ) || st->state != QUIVEN_PBUF_TAG ||
                  st->count != 0))
        return QUIVEN_RC_ABSENT;
    return attack ? QUIVEN_RC_ATTACK : QUIVEN_RC_OK;
}

}  // namespace

void *quiven_parser_pbuf_create(const quiven_env *env, void *args, void *)
{
    auto *st = static_cast<quiven_pbuf_state *>(
        quiven_parser_instance_alloc(env, sizeof(quiven_pbuf_state), "parser.protobuf"));
    if (st == nullptr)
        return nullptr;
    st->flags = QUIVEN_PBUF_NOTHING_READ;
    auto *a = static_cast<quiven_parser_args *>(args);
    // A depth of -1 is replaced by this parser's own limit, but only in a record that is not
    // shared, since a shared one belongs to the ruleset.
    if (a != nullptr && !(a->flags & QUIVEN_PARSER_ARGS_SHARED) && a->max_depth == -1)
        a->max_depth = QUIVEN_PBUF_MAX_LEVEL;
    return st;
}

void quiven_parser_pbuf_destroy(const quiven_env *env, void *instance)
{
    quiven_parser_instance_free(env, instance);
}

int quiven_parser_pbuf_parse(quiven_subentry *sub, quiven_flow *flow, const quiven_buf_ptr *end)
{
    auto *st = static_cast<quiven_pbuf_state *>(sub->slot->instance);
    JLOG(flow->env.log, JLOG_TRACE, "parser.protobuf", "entry");
    quiven_buf_ptr start = quiven_parser_start_pos(sub);
    // A null flow marks the first call. The store is made before the flow is recorded, so a failed
    // attempt does not pass for a completed setup.
    if (st->flow == nullptr) {
        if (quiven_subentry_store_get(&flow->env, sub, QUIVEN_STORE_HASHMAP, kStoreCapacity) ==
            nullptr)
            return QUIVEN_RC_FAIL;
        st->flow = flow;
        st->sub = sub;
    }
    return quiven_parser_walk(sub, &start, end, chunk_step, st);
}

void *quiven_parser_pbuf_arg_alloc(const quiven_env *env)
{
    // Starts from the common record and changes only the depth limit; a failed allocation is
    // passed on as null.
    auto *a = static_cast<quiven_parser_args *>(quiven_parser_common_arg_alloc(env));
    if (a != nullptr)
        a->max_depth = QUIVEN_PBUF_MAX_LEVEL;
    return a;
}

// Nothing is left to do here: chunk_step already judges an incomplete message on the final piece.
int quiven_parser_pbuf_finish(quiven_subentry *, quiven_flow *)
{
    return QUIVEN_RC_OK;
}

// The common builder takes no argument allocator, so the record is completed inside a lambda and
// can still be const.
const quiven_parser_ops quiven_parser_pbuf_ops = [] {
    quiven_parser_ops ops = quiven_parser_common_ops(
        "protobuf", QUIVEN_PARSER_F_ARGS | QUIVEN_PARSER_F_GROUP, quiven_parser_pbuf_parse,
        quiven_parser_pbuf_create, quiven_parser_pbuf_destroy, quiven_parser_pbuf_finish);
    ops.arg_alloc = quiven_parser_pbuf_arg_alloc;
    return ops;
}();

quiven_module quiven_module_protobuf =
    quiven_parser_module<QUIVEN_PT_PROTOBUF, &quiven_parser_pbuf_ops>("protobuf");

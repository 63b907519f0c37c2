// The gRPC parser (see grpc.h).

#include "main/parsers/grpc.h"

#include <algorithm>

#include "main/parsers/parser_children.h"
#include "main/parsers/parser_module.h"

namespace {

// Cuts a byte stream into length-prefixed messages and gives each one a child entry that is queued
// for further parsing. The parse call binds the state to its flow and subentry once, then walks
// the new bytes through chunk_step, which cycles from flag byte to length bytes to message bytes
// and back. All progress lives in quiven_grpc_state, so a prefix or a message may be split over
// several pieces. message_start adds the entry once the length is known, and stream_end decides
// how a broken or cut stream is answered.
constexpr uint32_t kStoreCapacity = 4;
constexpr uint8_t kPlain = 0;
constexpr uint8_t kCompressed = 1;

// The stream ends: quietly once a message was complete.
int stream_end(quiven_grpc_state *st)
{
    // This flag stays set: chunk_step returns at its top for later pieces and reads none of their
    // bytes.
    st->flags |= QUIVEN_GRPC_ENDED;
    return (st->flags & QUIVEN_GRPC_ONE_DONE) ? QUIVEN_RC_OK : QUIVEN_RC_ABSENT;
}

// The prefix is complete: the message's entry at the next index.
int message_start(quiven_grpc_state *st)
{
    quiven_flow *flow = st->flow;
    // Each byte is widened to 32 bits before its shift. The bytes 00 00 01 02 give 1 * 256 + 2 =
    // 258.
    uint32_t len = static_cast<uint32_t>(st->length[0]) << 24 |
                   static_cast<uint32_t>(st->length[1]) << 16 |
                   static_cast<uint32_t>(st->length[2]) << 8 | st->length[3];
    // Reset here, before any return, so that the next prefix gathers from its first byte even
    // after a message of length 0.
    st->length_count = 0;
    quiven_entry *e = quiven_entry_alloc(flow);
    if (e == nullptr)
        return QUIVEN_RC_FAIL;
    quiven_store_key key;
    quiven_store_key_set_int(&key, static_cast<uint32_t>(st->counter++));
    if (quiven_parser_keyed_add(flow, st->sub, &key, e) != QUIVEN_RC_OK) {
        // The entry is freed here only because the store did not take it; once the add succeeds,
        // this function must not free it.
        quiven_entry_free(flow, e);
        return QUIVEN_RC_FAIL;
    }
    st->message = e;
    if (len == 0) {  // no data: neither finished nor queued
        st->state = QUIVEN_GRPC_FLAG;
        return QUIVEN_RC_OK;
    }
    if (st->flags & QUIVEN_GRPC_COMPRESSED) {
        e->type = quiven_entry_type_with(e->type, QUIVEN_ET_KNOWN_SHIFT, QUIVEN_PT_GZIP);
        e->type = quiven_entry_type_with(e->type, QUIVEN_ET_SECOND_SHIFT, QUIVEN_PT_PROTOBUF);
        e->type &= ~QUIVEN_ET_TEMPLATES;
    } else {
        e->type = quiven_entry_type_with(e->type, QUIVEN_ET_KNOWN_SHIFT, QUIVEN_PT_PROTOBUF);
    }
    st->remaining = len;
    st->state = QUIVEN_GRPC_MESSAGE;
    return QUIVEN_RC_OK;
}

int chunk_step(void *user, const char *data, size_t len, bool final)
{
    auto *st = static_cast<quiven_grpc_state *>(user);
    const auto *bytes = reinterpret_cast<const uint8_t *>(data);
    if (final)
        st->flags |= QUIVEN_GRPC_FINAL;
    if (st->flags & QUIVEN_GRPC_ENDED)
        return (st->flags & QUIVEN_GRPC_ONE_DONE) ? QUIVEN_RC_OK : QUIVEN_RC_ABSENT;
    bool attack = false;
    size_t pos = 0;
    while (pos < len) {
        switch (st->state) {
        case QUIVEN_GRPC_FLAG: {
            // Cleared by the first byte, so that data with no byte at all can be told at the end
            // from data that stopped between two messages.
            st->flags &= static_cast<uint8_t>(~QUIVEN_GRPC_NOTHING_READ);
            uint8_t b = bytes[pos++];
            if (b != kPlain && b != kCompressed)
                return stream_end(st);
            st->flags = static_cast<uint8_t>((st->flags & ~QUIVEN_GRPC_COMPRESSED) |
                                             (b == kCompressed ? QUIVEN_GRPC_COMPRESSED : 0));
            st->state = QUIVEN_GRPC_LENGTH;
            break;
        }
        case QUIVEN_GRPC_LENGTH:
            // Takes what this piece has of the prefix; with fewer than four bytes the count stays
            // in the state and the next piece goes on from there.
            while (pos < len && st->length_count < sizeof(st->length))
                st->length[st->length_count++] = bytes[pos++];
            if (st->length_count == sizeof(st->length) && message_start(st) != QUIVEN_RC_OK)
                return QUIVEN_RC_FAIL;
            break;
        default: {
            // Bounded by the message and by the piece: with 10 bytes to come and 4 in the piece, 4
            // are taken and 6 stay in remaining.
            uint32_t n = static_cast<uint32_t>(std::min<size_t>(st->remaining, len - pos));
            st->remaining -= n;
            bool last = st->remaining == 0;
            uint32_t how = quiven_parser_piece_flags(&st->sub->entry->data, data + pos, n, final);
            if (quiven_entry_buf_add(st->flow, st->message, data + pos, n,
                                     how | (last ? QUIVEN_ENTRY_BUF_LAST : 0)) != QUIVEN_RC_OK)
                return QUIVEN_RC_FAIL;
            pos += n;
            // An ATTACK is remembered and returned after the loop, so the rest of the piece is
            // still split; any other result but OK stops at once.
            int r = quiven_flow_mark_pending_entry(st->flow, st->message);
            if (r == QUIVEN_RC_ATTACK)
                attack = true;
            else if (r != QUIVEN_RC_OK)
                return r;
            if (last) {
                st->flags |= QUIVEN_GRPC_ONE_DONE;
                st->state = QUIVEN_GRPC_FLAG;
            }
            break;
        }
        }
    }
    // The data ends in order only between two messages. Five zero bytes pass this test, since the
    // state is back at the flag; an end inside a prefix or a message goes to stream_end.
    if (final && ((st->flags & QUIVEN_GRPC_NOTHING_READ) || st->state != QUIVEN_GRPC_FLAG)) {
        int r = stream_end(st);
        if (r != QUIVEN_RC_OK)
            return r;
    }
    return attack ? QUIVEN_RC_ATTACK : QUIVEN_RC_OK;
}

}  // namespace

void *quiven_parser_grpc_create(const quiven_env *env, void *, void *)
{
    auto *st = static_cast<quiven_grpc_state *>(
        quiven_parser_instance_alloc(env, sizeof(quiven_grpc_state), "parser.grpc"));
    if (st != nullptr)
        st->flags = QUIVEN_GRPC_NOTHING_READ;
    return st;
}

void quiven_parser_grpc_destroy(const quiven_env *env, void *instance)
{
    quiven_parser_instance_free(env, instance);
}

int quiven_parser_grpc_parse(quiven_subentry *sub, quiven_flow *flow, const quiven_buf_ptr *end)
{
    auto *st = static_cast<quiven_grpc_state *>(sub->slot->instance);
    JLOG(flow->env.log, JLOG_TRACE, "parser.grpc", "entry");
    quiven_buf_ptr start = quiven_parser_start_pos(sub);
    // A null flow marks the first call. It is set only after the store exists, so a call that
    // failed to make the store leaves the state unbound.
    if (st->flow == nullptr) {
        if (quiven_subentry_store_get(&flow->env, sub, QUIVEN_STORE_VECTOR, kStoreCapacity) == nullptr)
            return QUIVEN_RC_FAIL;
        st->flow = flow;
        st->sub = sub;
    }
    return quiven_parser_walk(sub, &start, end, chunk_step, st);
}

// Nothing is left for this call, as chunk_step already closes the stream on the final piece.
int quiven_parser_grpc_finish(quiven_subentry *, quiven_flow *)
{
    return QUIVEN_RC_OK;
}

const quiven_parser_ops quiven_parser_grpc_ops = quiven_parser_common_ops(
    "grpc", QUIVEN_PARSER_F_GROUP, quiven_parser_grpc_parse, quiven_parser_grpc_create,
    quiven_parser_grpc_destroy, quiven_parser_grpc_finish);

quiven_module quiven_module_grpc =
    quiven_parser_module<QUIVEN_PT_GRPC, &quiven_parser_grpc_ops>("grpc");

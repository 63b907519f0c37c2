// The level arguments and context of the urlenc and percent parsers (see
// percent_levels.h).

#include "main/parsers/percent_levels.h"

#include <msgpuck.h>

#include <cstring>

namespace {

// Records of this size are copied byte for byte into the ruleset heap and into flow memory, so a
// new field must stay meaningful after a plain memcpy.
constexpr uint64_t kArgsSize = sizeof(quiven_parser_level_args);

// An error line on the parser's own facility (a run-time text: JLOG wants a
// literal).
#define LEVEL_ERR(log, keys, ...)                                                         \
    jlog_log((log), __FILE__, __func__, JLOG_FILE_LEN_(__FILE__),                         \
             static_cast<uint32_t>(sizeof(__func__) - 1), static_cast<uint32_t>(__LINE__), \
             JLOG_ERR, (keys)->facility, static_cast<uint32_t>(std::strlen((keys)->facility)), \
             0, __VA_ARGS__)

// Works on a level record because the common arguments are its first member. A shared record must
// not be written through a flow.
bool shared(const void *args)
{
    return (static_cast<const quiven_parser_args *>(args)->flags & QUIVEN_PARSER_ARGS_SHARED) != 0;
}

// The MessagePack value under a key name, or null.
const char *key_value(const quiven_hashmap *map, const char *name)
{
    return static_cast<const char *>(quiven_hashmap_get(map, name, std::strlen(name)));
}

}  // namespace

// Makes a record that a flow may change and must destroy. With the default levels of 1 and 1, one
// level of escapes is decoded and '+' becomes a space at level 0 only.
void *quiven_level_arg_alloc(const quiven_env *env, const quiven_level_keys *keys)
{
    auto *a = static_cast<quiven_parser_level_args *>(quiven_mem_calloc(env, 1, kArgsSize));
    if (a == nullptr) {
        LEVEL_ERR(env->log, keys, "memory allocation error");
        return nullptr;
    }
    if (quiven_parser_common_arg_init(env, &a->common) != QUIVEN_RC_OK) {
        // Freed directly: the owned bit is not set yet, so quiven_level_arg_destroy would leave
        // the memory behind.
        quiven_mem_free(env->mem, a);
        return nullptr;
    }
    a->plus_level = QUIVEN_LEVEL_DEFAULT_PLUS;
    a->decode_level = QUIVEN_LEVEL_DEFAULT_DECODE;
    a->own_flags = QUIVEN_LEVEL_ARGS_OWNED;
    return a;
}

// Checks everything before it reserves room, so a refused ruleset takes nothing from the heap. The
// result is an offset and not a pointer because the heap can move as it grows.
int64_t quiven_level_arg_shm_alloc(quiven_ts_loader *loader, const quiven_hashmap *map,
                                   const quiven_level_keys *keys)
{
    jlog *log = quiven_parser_loader_log(loader);
    const char *decode = map != nullptr ? key_value(map, keys->decode_key) : nullptr;
    const char *plus = map != nullptr ? key_value(map, keys->plus_key) : nullptr;
    // A missing map ends here too, since both lookups then give null.
    if (decode == nullptr || plus == nullptr) {
        LEVEL_ERR(log, keys, "all parameters must be set");
        return -1;
    }
    // Must come before the decoding: mp_decode_uint expects an unsigned integer and does not
    // report another type. A negative number has type MP_INT and is refused.
    if (mp_typeof(*decode) != MP_UINT || mp_typeof(*plus) != MP_UINT) {
        LEVEL_ERR(log, keys, "parameters must be unsigned integer");
        return -1;
    }
    const uint64_t decode_raw = mp_decode_uint(&decode);
    const uint64_t plus_raw = mp_decode_uint(&plus);
    // The decoder keeps decode level + 1 slots: a level that leaves no
    // room for that count (or that 32 bits cannot hold) is refused here
    // rather than cut down or failing in every flow.
    if (decode_raw > QUIVEN_PERCENT_LEVEL_MAX || plus_raw > QUIVEN_PERCENT_LEVEL_MAX) {
        LEVEL_ERR(log, keys, "level out of range");
        quiven_set_last_error(QUIVEN_ERR_LOM_STRUCTURE);
        return -1;
    }
    // The range check above is what makes these casts lossless.
    auto decode_level = static_cast<uint32_t>(decode_raw);
    auto plus_level = static_cast<uint32_t>(plus_raw);
    int64_t off = quiven_parser_shm_reserve(loader, kArgsSize);
    if (off < 0) {
        LEVEL_ERR(log, keys, "memory allocation error");
        return -1;
    }
    // The heap may have moved while it grew: address it only now.
    quiven_parser_level_args a{};
    // The rest of the record stays zero, the owned bit included, so quiven_level_arg_destroy never
    // frees memory that belongs to the ruleset heap.
    a.plus_level = plus_level;
    a.decode_level = decode_level;
    std::memcpy(quiven_parser_loader_base(loader) + off, &a, kArgsSize);
    return off;
}

// Accepts a shared or an owned record as source, because both have the same layout and only the
// flag bits tell them apart.
void *quiven_level_arg_clone(const quiven_env *env, const void *args,
                             const quiven_level_keys *keys)
{
    auto *a = static_cast<quiven_parser_level_args *>(quiven_mem_malloc(env, kArgsSize));
    if (a == nullptr) {
        LEVEL_ERR(env->log, keys, "memory allocation error");
        return nullptr;
    }
    std::memcpy(a, args, kArgsSize);
    // With the shared bit left on, quiven_level_arg_apply would replace this copy instead of
    // updating it; without the owned bit, destroy would not free it.
    a->common.flags &= ~QUIVEN_PARSER_ARGS_SHARED;
    a->own_flags |= QUIVEN_LEVEL_ARGS_OWNED;
    return a;
}

// The common part is taken down for owned and unowned records alike; only the memory itself
// depends on the owned bit.
void quiven_level_arg_destroy(const quiven_env *env, void *args)
{
    if (args == nullptr)
        return;
    quiven_parser_common_arg_deinit(env, args);
    if (static_cast<quiven_parser_level_args *>(args)->own_flags & QUIVEN_LEVEL_ARGS_OWNED)
        quiven_mem_free(env->mem, args);
}

// Works in two steps: first the levels go to the decoder or the context, then to the arguments.
// When the first step is refused or fails it returns at once, and *args stays as it was.
int quiven_level_arg_apply(const quiven_env *env, quiven_percent *decoder,
                           quiven_parser_level_ctx *ctx, void **args, void *ruleset_args)
{
    const auto *rs = static_cast<const quiven_parser_level_args *>(ruleset_args);
    // With no context, or one that refused earlier, only the argument step below runs.
    if (ctx != nullptr && !(ctx->flags & QUIVEN_LEVEL_CTX_REFUSED)) {
        // Before the instance exists nothing has been decoded, so nothing
        // can conflict: the freshly zeroed limits record would otherwise be
        // taken for one whose level limit was already reached, and the
        // ruleset's levels would never reach a parser prepared early.
        int r = decoder != nullptr ? quiven_percent_set_new_args(env, decoder, &ctx->limits,
                                                                 rs->decode_level, rs->plus_level)
                                   : QUIVEN_RC_OK;
        if (decoder == nullptr) {
            ctx->limits.plus_limit = rs->plus_level;
            // The limit is a count of slots, one more than the level: a decode level of 2 gives 3,
            // and 0 gives 1. The range check at load time leaves room for this addition.
            ctx->limits.level_limit = rs->decode_level + 1;
        }
        if (r != QUIVEN_RC_OK) {
            // Remembered in the context so that later calls skip the decoder;
            // quiven_level_decoder_init clears the bit again.
            ctx->flags |= QUIVEN_LEVEL_CTX_REFUSED;
            return r;
        }
    }
    // A flow's own record is updated in place and keeps its address. Otherwise *args is pointed at
    // the ruleset's record, which the flow must then not change.
    if (*args != nullptr && !shared(*args)) {
        auto *own = static_cast<quiven_parser_level_args *>(*args);
        quiven_parser_common_arg_merge(&own->common, &rs->common);
        own->decode_level = rs->decode_level;
        own->plus_level = rs->plus_level;
        return QUIVEN_RC_OK;
    }
    *args = ruleset_args;
    return QUIVEN_RC_OK;
}

// Zeroed memory means that no refusal is recorded.
void *quiven_level_ctx_alloc(const quiven_env *env)
{
    return quiven_mem_calloc(env, 1, sizeof(quiven_parser_level_ctx));
}

void quiven_level_ctx_free(const quiven_env *env, void *ctx)
{
    quiven_mem_free(env->mem, ctx);
}

// The decoder is given the address of the limits inside the context, so the context must outlive
// it.
int quiven_level_decoder_init(const quiven_env *env, quiven_percent *decoder,
                              quiven_parser_level_ctx *ctx, const void *args)
{
    uint32_t decode = QUIVEN_LEVEL_DEFAULT_DECODE;
    uint32_t plus = QUIVEN_LEVEL_DEFAULT_PLUS;
    if (args != nullptr) {
        const auto *a = static_cast<const quiven_parser_level_args *>(args);
        decode = a->decode_level;
        plus = a->plus_level;
    }
    // A new decoder has consumed nothing, so an earlier refusal no longer applies to it.
    ctx->flags &= static_cast<uint8_t>(~QUIVEN_LEVEL_CTX_REFUSED);
    // The decoder reports success as 0; any other value becomes FAIL.
    return quiven_percent_init(env, decoder, &ctx->limits, decode, plus) == 0 ? QUIVEN_RC_OK
                                                                             : QUIVEN_RC_FAIL;
}

// Sizes the buffer for the worst case, decodes, and on the final piece flushes into what is left.
// With room for 10 bytes and 6 written, the flush may use 4; if it writes 2, *out_len is 8.
int quiven_level_decode(const quiven_env *env, quiven_percent *decoder, const char *bytes,
                        size_t len, bool final, char **out, size_t *out_len, size_t *room)
{
    size_t m = quiven_percent_out_len(decoder, len);
    *room = m;
    *out = nullptr;
    *out_len = 0;
    // OK with a null buffer: a caller can tell this from a buffer that merely stayed empty by
    // looking at *room.
    if (m == 0)
        return QUIVEN_RC_OK;
    auto *buf = static_cast<char *>(quiven_mem_malloc(env, m));
    if (buf == nullptr)
        return QUIVEN_RC_FAIL;
    size_t src_len = len;
    // Goes in as the capacity and comes back as the number of bytes written.
    size_t written = m;
    quiven_percent_decode(decoder, bytes, &src_len, buf, &written);
    if (final) {
        size_t tail = m - written;
        // Must follow the decoding, since this piece may complete an escape that was pending
        // before it.
        quiven_percent_flush(decoder, buf + written, &tail);
        written += tail;
    }
    *out = buf;
    *out_len = written;
    return QUIVEN_RC_OK;
}

namespace {

// The decoded name (see quiven_level_name_store) in a new buffer of the
// flow's memory (null for an empty name).  OK or FAIL.
int decode_name(const quiven_env *env, quiven_percent *decoder, const quiven_buf_chain *chain,
                char **out, size_t *out_len)
{
    *out = nullptr;
    *out_len = 0;
    if (chain->total == 0)
        return QUIVEN_RC_OK;
    // Sized for the whole chain at once, so all chunks decode into one buffer and an escape may
    // run across a chunk boundary.
    size_t cap = quiven_percent_out_len(decoder, chain->total);
    auto *dec = static_cast<char *>(quiven_mem_malloc(env, cap));
    if (dec == nullptr)
        return QUIVEN_RC_FAIL;
    size_t dlen = 0;
    for (const quiven_buf_chunk *ch = chain->first; ch != nullptr; ch = ch->next) {
        size_t src = ch->len;
        // Each chunk gets only the room the earlier ones left, and room comes back as the bytes
        // written.
        size_t room = cap - dlen;
        quiven_percent_decode(decoder, ch->data, &src, dec + dlen, &room);
        dlen += room;
    }
    size_t room = cap - dlen;
    quiven_percent_flush(decoder, dec + dlen, &room);
    dlen += room;
    size_t lead = 0;
    // Done after decoding, so a space written as %20 is dropped as well. A result of two spaces
    // and "id" has lead 2 and shrinks from 4 bytes to 2. A name of spaces only ends with length 0
    // but still has a buffer to free.
    while (lead < dlen && dec[lead] == ' ')
        lead++;
    if (lead > 0) {
        // Source and target overlap, which memmove allows and memcpy does not.
        std::memmove(dec, dec + lead, dlen - lead);
        dlen -= lead;
    }
    *out = dec;
    *out_len = dlen;
    return QUIVEN_RC_OK;
}

}  // namespace

int quiven_level_name_store(quiven_flow *flow, quiven_subentry *sub, quiven_percent *decoder,
                            quiven_buf_chain *name, quiven_entry_store **store,
                            const char *facility)
{
    quiven_env *env = &flow->env;
    char *raw = nullptr;
    size_t len = 0;
    if (decode_name(env, decoder, name, &raw, &len) != QUIVEN_RC_OK) {
        // LEVEL_ERR reads only the facility, so the key names can stay null.
        const quiven_level_keys keys{nullptr, nullptr, facility};
        LEVEL_ERR(env->log, &keys, "memory allocation error for key data");
        return QUIVEN_RC_FAIL;
    }
    quiven_mem_owned<char> dec(env->mem, raw);
    // Emptied only after the decoding has read it, and initialised again so that the next name can
    // be gathered in the same chain. When the decoding fails the chain keeps its bytes.
    quiven_buf_chain_deinit(env->mem, name);
    quiven_buf_chain_init(name);
    quiven_store_key key;
    // An empty name may have no buffer at all, so the key is given an empty string in place of a
    // null pointer.
    quiven_store_key_set_str(&key, len != 0 ? dec.get() : "", len);
    int split = 0;
    // The store copies the key: the decoded name goes with `dec`.
    return quiven_subentry_entry_store_get_nested(sub, &key, &split, flow, store,
                                                  QUIVEN_ESG_SPLIT) == QUIVEN_RC_FAIL
               ? QUIVEN_RC_FAIL
               : QUIVEN_RC_OK;
}

int quiven_level_value_add(quiven_flow *flow, quiven_percent *decoder, quiven_entry_store *store,
                           quiven_entry **value, const char *bytes, size_t len, bool final,
                           const char *facility)
{
    // The entry is made on the first call for a value, even if that call yields no output. Later
    // calls find it in *value and append.
    if (*value == nullptr) {
        quiven_entry *e = quiven_entry_alloc(flow);
        if (e == nullptr)
            return QUIVEN_RC_FAIL;
        if (quiven_entry_store_add(&flow->env, store, QUIVEN_KIND_VALUE, e) != QUIVEN_RC_OK) {
            // The store did not take the entry, so it is freed here; *value stays null and holds
            // no dangling pointer.
            quiven_entry_free(flow, e);
            return QUIVEN_RC_FAIL;
        }
        *value = e;
    }
    char *out;
    size_t n;
    size_t room;
    if (quiven_level_decode(&flow->env, decoder, bytes, len, final, &out, &n, &room) !=
        QUIVEN_RC_OK) {
        const quiven_level_keys keys{nullptr, nullptr, facility};
        LEVEL_ERR(flow->env.log, &keys, "memory allocation error for value part[%zu]", room);
        return QUIVEN_RC_FAIL;
    }
    // No buffer exists in this case. On the final piece the entry still needs its end mark, which
    // add_last supplies without data.
    if (room == 0)
        return final ? quiven_entry_buf_add_last(flow, *value) : QUIVEN_RC_OK;
    // A buffer exists but the bytes are still pending in the decoder. The final piece does not
    // stop here: it passes even an empty buffer on, with the end mark.
    if (!final && n == 0) {
        quiven_mem_free(flow->env.mem, out);
        return QUIVEN_RC_OK;
    }
    // The buffer is the entry's from here on, also when the call fails.
    return quiven_entry_buf_add(flow, *value, out, n,
                                QUIVEN_ENTRY_BUF_ADOPT | (final ? QUIVEN_ENTRY_BUF_LAST : 0));
}

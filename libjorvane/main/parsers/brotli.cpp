// The brotli parser (see brotli.h).

#include "main/parsers/brotli.h"

namespace {

// The decoder's format errors (the "FORMAT_" codes and the two below them).
constexpr int kFormatErrorFirst = -17;
// The codes are negative and both bounds belong to the range: -2 counts as bad data, while -21
// lies below it and counts as a decoder failure.
constexpr int kFormatErrorLast = -1;

// brotli's allocator hooks: the opaque pointer is the env of the flow.
void *brotli_alloc(void *opaque, size_t size)
{
    return quiven_mem_malloc(static_cast<const quiven_env *>(opaque), size);
}

// The decoder keeps the env pointer it got at open, so that env must outlive it; the env handed to
// the destroy function plays no part here.
void brotli_free(void *opaque, void *block)
{
    quiven_mem_free(static_cast<const quiven_env *>(opaque)->mem, block);
}

// The variant is ignored. s->br is assigned before anything reads it, because bomb_probe passes an
// uninitialised stream.
int brotli_open(const quiven_env *env, quiven_decomp_stream *s, uint32_t)
{
    s->br = BrotliDecoderCreateInstance(brotli_alloc, brotli_free, const_cast<quiven_env *>(env));
    if (s->br == nullptr) {
        JLOG(env->log, JLOG_ERR, "parser.brotli", "cannot create brotli decoder instance");
        quiven_set_last_error(QUIVEN_ERR_PARSER_INIT);
        return QUIVEN_RC_FAIL;
    }
    return QUIVEN_RC_OK;
}

void brotli_close(quiven_decomp_stream *s)
{
    if (s->br != nullptr)
        BrotliDecoderDestroyInstance(s->br);
    s->br = nullptr;
}

// The library advances the fields of io in place, and callers work out the output from what is
// left: room 100 before and 40 after means 60 bytes written. bomb_probe passes a null log to keep
// its trial run silent.
int brotli_step(quiven_decomp_stream *s, quiven_decomp_io *io, jlog *log)
{
    BrotliDecoderResult r =
        BrotliDecoderDecompressStream(s->br, &io->in_len, &io->in, &io->room, &io->out, nullptr);
    switch (r) {
    case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        return QUIVEN_DS_OUTPUT_FULL;
    case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        return QUIVEN_DS_NEED_INPUT;
    // A finished stream has no status of its own. A later call with more bytes succeeds again with
    // input left over, so trailing data is caught even when it arrives in another piece.
    case BROTLI_DECODER_RESULT_SUCCESS:
        if (io->in_len > 0) {  // bytes after the end of the stream
            if (log != nullptr)
                JLOG(log, JLOG_ERR, "parser.brotli", "brotli data error");
            // piece_step frees the buffer of this step on a data error, so output decoded along
            // with the trailing bytes never reaches the child.
            return QUIVEN_DS_DATA_ERROR;
        }
        return QUIVEN_DS_NEED_INPUT;
    case BROTLI_DECODER_RESULT_ERROR: {
        BrotliDecoderErrorCode code = BrotliDecoderGetErrorCode(s->br);
        const char *name = BrotliDecoderErrorString(code);
        // The split decides the parse result: a data error becomes ABSENT, anything else, such as
        // a failed allocation, FAIL.
        if (code >= kFormatErrorFirst && code <= kFormatErrorLast) {
            if (log != nullptr)
                JLOG(log, JLOG_ERR, "parser.brotli", "brotli data error: %s", name);
            return QUIVEN_DS_DATA_ERROR;
        }
        if (log != nullptr)
            JLOG(log, JLOG_ERR, "parser.brotli", "brotli error: %s", name);
        return QUIVEN_DS_FAIL;
    }
    }
    if (log != nullptr)
        JLOG(log, JLOG_ERR, "parser.brotli", "brotli unexpected return code");
    return QUIVEN_DS_FAIL;
}

void brotli_note(jlog *log, int event)
{
    switch (event) {
    case QUIVEN_DE_NOMEM:
        JLOG(log, JLOG_ERR, "parser.brotli", "memory allocation error");
        break;
    case QUIVEN_DE_BOMB:
        JLOG(log, JLOG_DBG, "parser.brotli", "zip bomb detected");
        break;
    case QUIVEN_DE_LIMIT:
        JLOG(log, JLOG_TRACE, "parser.brotli", "brotli length limit exceeded");
        break;
    // Reached with QUIVEN_DE_ATTACK_FAIL, which mark_attack sends when the bomb could not be
    // recorded on the child.
    default:
        JLOG(log, JLOG_ERR, "parser.brotli", "Cannot add attack[%u] gpatt[%u]",
             static_cast<unsigned>(QUIVEN_ATTACK_DATA_BOMB), 4u);
        break;
    }
}

}  // namespace

const quiven_decomp_codec quiven_brotli_codec = {
    .open = brotli_open,
    .close = brotli_close,
    .step = brotli_step,
    .note = brotli_note,
};

void *quiven_parser_brotli_create(const quiven_env *env, void *, void *)
{
    return quiven_decomp_create(env, &quiven_brotli_codec, 0);
}

void quiven_parser_brotli_destroy(const quiven_env *env, void *instance)
{
    quiven_decomp_destroy(env, static_cast<quiven_parser_brotli *>(instance));
}

// The shared parse function finds the codec through the instance, so it works only on one made by
// the alloc entry here.
const quiven_parser_ops quiven_parser_brotli_ops = {
    .name_len = 6,
    .name = "brotli",
    .flags = 0,
    .parse = quiven_decomp_parse,
    .alloc = quiven_parser_brotli_create,
    .destroy = quiven_parser_brotli_destroy,
    .ctx_alloc = nullptr,
    .arg_alloc = quiven_parser_common_arg_alloc,
    .arg_shm_alloc = quiven_parser_common_arg_shm_alloc,
    .arg_apply = quiven_parser_common_arg_apply,
    .arg_clone = quiven_parser_common_arg_clone,
    .arg_destroy = quiven_parser_common_arg_destroy,
    .ctx_free = nullptr,
    .finish = nullptr,
};

namespace {
int brotli_module_init(quiven_handle *handle, quiven_shm_loader *, jlog *log)
{
    return quiven_handle_parser_add(handle, QUIVEN_PT_BROTLI, &quiven_parser_brotli_ops, log);
}
}  // namespace

quiven_module quiven_module_brotli = {
    .index = 0, .name_len = 6, .name = "brotli", .flags = 1,
    .init = brotli_module_init, .free = nullptr, .flow_free = nullptr, .entry_free = nullptr,
    .version_id = nullptr, .shm_write = nullptr, .shm_read = nullptr, .after_load = nullptr,
};

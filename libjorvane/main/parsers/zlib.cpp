// The gzip, zlib and deflate parsers (see zlib.h).

#include "main/parsers/zlib.h"

#include <climits>

namespace {

// Decodes gzip, zlib and raw deflate bodies by running zlib's inflate under a shared decompression
// driver. The codec table hands the driver open, step, note and close; open must succeed before
// step runs, and each step moves the cursors in the io record and answers with a code that tells
// the driver what it ran out of or what went wrong. The three parser tables differ in their
// allocator alone, which fixes the variant index into the window bits below. The argument handlers
// rest on the common ones and add the default nesting depth, and the module's init registers the
// tables with the handle.
constexpr int kWindowBits[] = {31, 15, -15};
// Variants are indexes into the table, so an added entry also raises the bound that zlib_open
// checks.
constexpr uint32_t kVariants = sizeof(kWindowBits) / sizeof(kWindowBits[0]);

// zlib's allocator hooks: the opaque pointer is the env of the flow.
voidpf zlib_alloc(voidpf opaque, uInt items, uInt size)
{
    // Widening items before the multiplication keeps the product in size_t: 65536 items of 65536
    // bytes give 4294967296 on a 64-bit build, where a 32-bit product would wrap to 0.
    return quiven_mem_malloc(static_cast<const quiven_env *>(opaque),
                             static_cast<size_t>(items) * size);
}

// zlib passes back the opaque pointer it was given in zlib_open, so blocks return to the memory
// handle of that env; the env must outlive the stream.
void zlib_free(voidpf opaque, voidpf block)
{
    quiven_mem_free(static_cast<const quiven_env *>(opaque)->mem, block);
}

int zlib_open(const quiven_env *env, quiven_decomp_stream *s, uint32_t variant)
{
    // inflateInit2 reads the input fields and the hooks from the record, so it is cleared and the
    // hooks are set before the call.
    s->z = z_stream{};
    s->z.zalloc = zlib_alloc;
    s->z.zfree = zlib_free;
    s->z.opaque = const_cast<quiven_env *>(env);
    // The range test comes first and short-circuits, so an unknown variant such as 3 does not
    // index the table and takes the same error path as a refused init.
    if (variant >= kVariants || inflateInit2(&s->z, kWindowBits[variant]) != Z_OK) {
        // A failed init leaves nothing to end.
        s->z = z_stream{};
        JLOG(env->log, JLOG_ERR, "parser.zlib", "inflateInit2 error");
        quiven_set_last_error(QUIVEN_ERR_PARSER_INIT);
        return QUIVEN_RC_FAIL;
    }
    return QUIVEN_RC_OK;
}

void zlib_close(quiven_decomp_stream *s)
{
    // A null state means that open failed or that the stream was ended before, since inflateEnd
    // clears it; either way there is nothing to release.
    if (s->z.state != nullptr)
        inflateEnd(&s->z);
}

// Runs inflate until input or output is used up, the data is wrong or nothing moves, advancing io
// by what each pass consumed and produced. With a null log the same codes come back silently.
int zlib_step(quiven_decomp_stream *s, quiven_decomp_io *io, jlog *log)
{
    z_stream *z = &s->z;
    for (;;) {
        // avail_in is a uInt, so a longer input goes in by pieces: with a 32-bit uInt, 5000000000
        // bytes are offered as 4294967295 first and, if all of those are taken, 705032705 next.
        auto in_now = static_cast<uInt>(io->in_len > UINT_MAX ? UINT_MAX : io->in_len);
        z->next_in = const_cast<Bytef *>(io->in);
        z->avail_in = in_now;
        z->next_out = io->out;
        z->avail_out = static_cast<uInt>(io->room);
        // With no input the call still runs, to bring out what inflate holds back from earlier
        // bytes when the last output buffer was too small.
        int r = inflate(z, in_now == 0 ? Z_SYNC_FLUSH : Z_NO_FLUSH);
        // The avail fields hold what is left after the call, so the differences are the progress:
        // 100 bytes given and 30 left mean 70 used.
        size_t used = in_now - z->avail_in;
        size_t made = io->room - z->avail_out;
        io->in += used;
        io->in_len -= used;
        io->out += made;
        io->room -= made;
        if (r == Z_STREAM_END) {
            // What follows the end of a stream is read as a new stream.
            if (inflateReset(z) != Z_OK) {
                if (log != nullptr)
                    JLOG(log, JLOG_ERR, "parser.zlib", "zlib reset error");
                return QUIVEN_DS_FAIL;
            }
            // inflateReset keeps the window bits, so the next stream is read in the same format.
            // Treating the end as Z_OK lets the code below decide whether more input is at hand.
            r = Z_OK;
        }
        // Z_BUF_ERROR is not fatal in zlib: it says that no progress was possible with the buffers
        // given, so what is left in io decides the answer.
        if (r == Z_OK || r == Z_BUF_ERROR) {
            // A full output wins when both sides are used up, because inflate may still hold bytes
            // that need room before new input is asked for.
            if (io->in_len == 0)
                return io->room == 0 ? QUIVEN_DS_OUTPUT_FULL : QUIVEN_DS_NEED_INPUT;
            if (used == 0 && made == 0) {
                if (io->room == 0)
                    return QUIVEN_DS_OUTPUT_FULL;  // stalled for output
                // No progress with input and room: never loop.
                if (log != nullptr)
                    JLOG(log, JLOG_ERR, "parser.zlib", "zlib error %d", r);
                return QUIVEN_DS_FAIL;
            }
            continue;  // read on (with no room: what needs no output)
        }
        // A stream that needs a preset dictionary cannot be read here: to
        // the flow it is bytes of another format, not an internal failure
        // that any client could cause at will.
        if (r == Z_DATA_ERROR || r == Z_NEED_DICT) {
            if (log != nullptr)
                JLOG(log, JLOG_DBG, "parser.zlib", "zlib data error");
            return QUIVEN_DS_DATA_ERROR;
        }
        if (log != nullptr)
            JLOG(log, JLOG_ERR, "parser.zlib", "zlib error %d", r);
        return QUIVEN_DS_FAIL;
    }
}

void zlib_note(jlog *log, int event)
{
    switch (event) {
    case QUIVEN_DE_NOMEM:
        JLOG(log, JLOG_ERR, "parser.zlib", "memory allocation error");
        break;
    case QUIVEN_DE_BOMB:
        JLOG(log, JLOG_DBG, "parser.zlib", "zip bomb detected");
        break;
    case QUIVEN_DE_LIMIT:
        JLOG(log, JLOG_TRACE, "parser.zlib", "zlib length limit exceeded");
        break;
    default:
        JLOG(log, JLOG_ERR, "parser.zlib", "Cannot add attack[%u] gpatt[%u]",
             static_cast<unsigned>(QUIVEN_ATTACK_DATA_BOMB), 4u);
        break;
    }
}

// The alloc slot has no parameter for the variant, so each format has a small function of its own
// that binds it.
void *gzip_alloc(const quiven_env *env, void *args, void *)
{
    return quiven_parser_zlib_create2(env, args, 0);
}

void *zlib_variant_alloc(const quiven_env *env, void *args, void *)
{
    return quiven_parser_zlib_create2(env, args, 1);
}

void *deflate_alloc(const quiven_env *env, void *args, void *)
{
    return quiven_parser_zlib_create2(env, args, 2);
}

// Everything but alloc is shared, the name included, so a change here reaches all three formats.
constexpr quiven_parser_ops zlib_ops(void *(*alloc)(const quiven_env *, void *, void *))
{
    return quiven_parser_ops{
        .name_len = 4,
        .name = "zlib",
        .flags = QUIVEN_PARSER_F_ARGS,
        .parse = quiven_parser_zlib_parse,
        .alloc = alloc,
        .destroy = quiven_parser_zlib_destroy,
        .ctx_alloc = nullptr,
        .arg_alloc = quiven_parser_zlib_arg_alloc,
        .arg_shm_alloc = quiven_parser_zlib_arg_shm_alloc,
        .arg_apply = quiven_parser_zlib_arg_apply,
        .arg_clone = quiven_parser_zlib_arg_clone,
        .arg_destroy = quiven_parser_zlib_arg_destroy,
        .ctx_free = nullptr,
        .finish = nullptr,
    };
}

}  // namespace

const quiven_decomp_codec quiven_zlib_codec = {
    .open = zlib_open,
    .close = zlib_close,
    .step = zlib_step,
    .note = zlib_note,
};

const quiven_parser_ops quiven_parser_gzip_ops = zlib_ops(gzip_alloc);
const quiven_parser_ops quiven_parser_zlib_ops = zlib_ops(zlib_variant_alloc);
const quiven_parser_ops quiven_parser_deflate_ops = zlib_ops(deflate_alloc);

// The state is made first and the arguments are touched only once that worked, so a failed
// creation leaves them unchanged.
quiven_parser_zlib *quiven_parser_zlib_create2(const quiven_env *env, void *args, uint32_t variant)
{
    quiven_parser_zlib *p = quiven_decomp_create(env, &quiven_zlib_codec, variant);
    if (p == nullptr)
        return nullptr;
    auto *a = static_cast<quiven_parser_args *>(args);
    // A shared record is left alone here and gets its default in quiven_parser_zlib_arg_apply.
    // Only the unset mark -1 is replaced: an explicit depth of 3 stays 3.
    if (a != nullptr && !(a->flags & QUIVEN_PARSER_ARGS_SHARED) && a->max_depth == -1)
        a->max_depth = QUIVEN_ZLIB_MAX_LEVEL;
    return p;
}

void quiven_parser_zlib_destroy(const quiven_env *env, void *instance)
{
    quiven_decomp_destroy(env, static_cast<quiven_parser_zlib *>(instance));
}

int quiven_parser_zlib_parse(quiven_subentry *sub, quiven_flow *flow, const quiven_buf_ptr *end)
{
    JLOG(flow->env.log, JLOG_TRACE, "parser.zlib", "entry");
    return quiven_decomp_parse(sub, flow, end);
}

void *quiven_parser_zlib_arg_alloc(const quiven_env *env)
{
    auto *a = static_cast<quiven_parser_args *>(quiven_mem_calloc(env, 1, sizeof(quiven_parser_args)));
    if (a == nullptr) {
        JLOG(env->log, JLOG_ERR, "parser.zlib", "memory allocation error");
        return nullptr;
    }
    if (quiven_parser_common_arg_init(env, a) != QUIVEN_RC_OK) {
        // The common init did not succeed, so the bare record is freed directly and not through
        // quiven_parser_zlib_arg_destroy, which would deinit it.
        quiven_mem_free(env->mem, a);
        return nullptr;
    }
    // Set after the common init, so that whatever depth the init leaves is replaced.
    a->max_depth = QUIVEN_ZLIB_MAX_LEVEL;
    return a;
}

int64_t quiven_parser_zlib_arg_shm_alloc(quiven_ts_loader *loader, const quiven_hashmap *keys)
{
    return quiven_parser_common_arg_shm_alloc(loader, keys);
}

int quiven_parser_zlib_arg_apply(const quiven_env *env, void *instance, void *ctx, void **args,
                                 void *ruleset_args)
{
    auto *rs = static_cast<const quiven_parser_args *>(ruleset_args);
    // No copy is needed without ruleset arguments, for a record that is not shared, or when the
    // shared one sets a depth of its own.
    if (rs == nullptr || !(rs->flags & QUIVEN_PARSER_ARGS_SHARED) || rs->max_depth != -1)
        return quiven_parser_common_arg_apply(env, instance, ctx, args, ruleset_args);
    // The heap may be mapped read-only: the default goes into a copy.
    auto *copy = static_cast<quiven_parser_args *>(quiven_parser_zlib_arg_clone(env, rs, 0));
    if (copy == nullptr)
        return QUIVEN_RC_FAIL;
    copy->max_depth = QUIVEN_ZLIB_MAX_LEVEL;
    return quiven_parser_common_arg_apply(env, instance, ctx, args, copy);
}

void *quiven_parser_zlib_arg_clone(const quiven_env *env, const void *args, uint32_t type)
{
    return quiven_parser_common_arg_clone(env, args, type);
}

void quiven_parser_zlib_arg_destroy(const quiven_env *env, void *args)
{
    quiven_parser_common_arg_deinit(env, args);
    quiven_parser_common_arg_destroy(env, args);
}

namespace {
int zlib_module_init(quiven_handle *handle, quiven_shm_loader *, jlog *log)
{
    const struct {
        uint32_t type;
        const quiven_parser_ops *ops;
    } parsers[] = {
        {QUIVEN_PT_GZIP, &quiven_parser_gzip_ops},
        {QUIVEN_PT_ZLIB, &quiven_parser_zlib_ops},
        {QUIVEN_PT_DEFLATE, &quiven_parser_deflate_ops},
    };
    // The first failure ends the loop and its code goes to the caller; types added before it are
    // not taken back here.
    for (const auto &p : parsers) {
        int r = quiven_handle_parser_add(handle, p.type, p.ops, log);
        if (r != QUIVEN_RC_OK)
            return r;
    }
    return QUIVEN_RC_OK;
}
}  // namespace

quiven_module quiven_module_zlib = {
    .index = 0, .name_len = 4, .name = "zlib", .flags = 1,
    .init = zlib_module_init, .free = nullptr, .flow_free = nullptr, .entry_free = nullptr,
    .version_id = nullptr, .shm_write = nullptr, .shm_read = nullptr, .after_load = nullptr,
};

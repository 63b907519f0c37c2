// Instance set-up and clean-up of the parsers of this folder (see
// parser_module.h).

#include "main/parsers/parser_module.h"

#include <cstring>

namespace {

// A zeroed block, or null after "memory allocation error" on the facility.
void *zeroed_block(const quiven_env *env, size_t size, const char *facility)
{
    void *p = quiven_mem_calloc(env, 1, size);
    if (p == nullptr)
        jlog_log(env->log, __FILE__, __func__, JLOG_FILE_LEN_(__FILE__),
                 static_cast<uint32_t>(sizeof(__func__) - 1), static_cast<uint32_t>(__LINE__),
                 JLOG_ERR, facility, static_cast<uint32_t>(std::strlen(facility)), 0,
                 "memory allocation error");
    return p;
}

}  // namespace

// The size must cover at least quiven_parser_args, because the start of the block is handed on as
// that header.
void *quiven_parser_args_alloc(const quiven_env *env, size_t size, const char *facility)
{
    void *p = zeroed_block(env, size, facility);
    if (p == nullptr)
        return nullptr;
    if (quiven_parser_common_arg_init(env, static_cast<quiven_parser_args *>(p)) != QUIVEN_RC_OK) {
        // A failed set-up releases the block here, so the caller gets null and has nothing to
        // free.
        quiven_mem_free(env->mem, p);
        return nullptr;
    }
    return p;
}

// The block goes to its set-up untyped, so unlike arguments an instance needs no common header at
// its start. Release it with quiven_parser_instance_free, which undoes both steps.
void *quiven_parser_instance_alloc(const quiven_env *env, size_t size, const char *facility)
{
    void *p = zeroed_block(env, size, facility);
    if (p == nullptr)
        return nullptr;
    if (quiven_parser_common_init(env, p) != QUIVEN_RC_OK) {
        quiven_mem_free(env->mem, p);
        return nullptr;
    }
    return p;
}

void quiven_parser_instance_free(const quiven_env *env, void *instance)
{
    if (instance == nullptr)
        return;
    // The clean-up is given the instance itself, so it has to run before the block is freed.
    quiven_parser_common_deinit(env, instance);
    quiven_mem_free(env->mem, instance);
}

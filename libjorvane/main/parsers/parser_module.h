// The records every parser module of this folder defines the same way: its
// descriptor (for parsers without arguments of their own, the common
// argument operations), the module's init operation that registers it,
// the module record, and the instance set-up and clean-up of parsers whose
// instance is one zeroed block.
//
//   const quiven_parser_ops quiven_parser_x_ops =
//       quiven_parser_common_ops("x", flags, parse, alloc, destroy, finish);
//   quiven_module quiven_module_x =
//       quiven_parser_module<QUIVEN_PT_X, &quiven_parser_x_ops>("x");
#ifndef JV_PARSER_MODULE_H
#define JV_PARSER_MODULE_H

#include <string_view>

#include "main/parsers/parsers_common.h"
#include "main/quiven_main.h"

// A descriptor with the common argument operations (and, when given, a
// context of its own).
constexpr quiven_parser_ops quiven_parser_common_ops(
    const char *name, uint32_t flags, decltype(quiven_parser_ops::parse) parse,
    decltype(quiven_parser_ops::alloc) alloc, decltype(quiven_parser_ops::destroy) destroy,
    decltype(quiven_parser_ops::finish) finish,
    decltype(quiven_parser_ops::ctx_alloc) ctx_alloc = nullptr,
    decltype(quiven_parser_ops::ctx_free) ctx_free = nullptr)
{
    return quiven_parser_ops{
        .name_len = std::string_view(name).size(),
        .name = name,
        .flags = flags,
        .parse = parse,
        .alloc = alloc,
        .destroy = destroy,
        .ctx_alloc = ctx_alloc,
        .arg_alloc = quiven_parser_common_arg_alloc,
        .arg_shm_alloc = quiven_parser_common_arg_shm_alloc,
        .arg_apply = quiven_parser_common_arg_apply,
        .arg_clone = quiven_parser_common_arg_clone,
        .arg_destroy = quiven_parser_common_arg_destroy,
        .ctx_free = ctx_free,
        .finish = finish,
    };
}

// The init operation of a module with one parser: registers its descriptor.
template <uint32_t Type, const quiven_parser_ops *Ops>
int quiven_parser_module_init(quiven_handle *handle, quiven_shm_loader *, jlog *log)
{
    return quiven_handle_parser_add(handle, Type, Ops, log);
}

// The record of such a module.
template <uint32_t Type, const quiven_parser_ops *Ops>
constexpr quiven_module quiven_parser_module(const char *name)
{
    return quiven_module{
        .index = 0, .name_len = std::string_view(name).size(), .name = name, .flags = 1,
        .init = quiven_parser_module_init<Type, Ops>, .free = nullptr, .flow_free = nullptr,
        .entry_free = nullptr, .version_id = nullptr, .shm_write = nullptr, .shm_read = nullptr,
        .after_load = nullptr,
    };
}

// A zeroed instance of `size` bytes, set up; null after "memory allocation
// error" on the facility.
void *quiven_parser_instance_alloc(const quiven_env *env, size_t size, const char *facility);
// Zeroed arguments of `size` bytes that begin with the common header, set
// up; null after "memory allocation error" on the facility.
void *quiven_parser_args_alloc(const quiven_env *env, size_t size, const char *facility);
// The instance's clean-up and release; null is ignored.
void quiven_parser_instance_free(const quiven_env *env, void *instance);

#endif  // JV_PARSER_MODULE_H

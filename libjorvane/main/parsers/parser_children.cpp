// Child layouts shared by the content parsers (see parser_children.h).

#include "main/parsers/parser_children.h"

#include <cstring>

#include "main/parsers/parser_module.h"
#include "main/parsers/parsers_common.h"

quiven_entry *quiven_parser_stub_child(quiven_flow *flow, quiven_subentry *sub)
{
    quiven_env *env = &flow->env;
    quiven_store *children = quiven_subentry_store_get(env, sub, QUIVEN_STORE_STUB, 0);
    if (children == nullptr)
        return nullptr;
    quiven_owned<quiven_entry_store, quiven_flow, quiven_entry_store_free> store(
        flow, quiven_entry_store_alloc(env, sub));
    if (!store)
        return nullptr;
    quiven_store_key_set_int(&store->key, 0);
    if (children->put(env, children, &store->key, store.get(), 0) != 0)
        return nullptr;
    quiven_entry_store *s = store.release();  // the stub holds it now
    quiven_entry *child = quiven_entry_alloc(flow);
    if (child == nullptr)
        return nullptr;
    if (quiven_entry_store_add(env, s, QUIVEN_KIND_VALUE, child) != QUIVEN_RC_OK) {
        quiven_entry_free(flow, child);
        return nullptr;
    }
    return child;
}

int quiven_parser_keyed_add(quiven_flow *flow, quiven_subentry *sub, const quiven_store_key *key,
                            quiven_entry *entry)
{
    quiven_env *env = &flow->env;
    quiven_store *children = sub->children;
    if (children == nullptr)
        return QUIVEN_RC_FAIL;
    if (auto *found = static_cast<quiven_entry_store *>(children->get(children, key)))
        return quiven_entry_store_add(env, found, QUIVEN_KIND_VALUE, entry);
    quiven_owned<quiven_entry_store, quiven_flow, quiven_entry_store_free> store(
        flow, quiven_entry_store_alloc(env, sub));
    if (!store || quiven_store_key_copy(env, key, &store->key, QUIVEN_STORE_KEY_COPY) != 0 ||
        children->put(env, children, &store->key, store.get(), 0) != 0)
        return QUIVEN_RC_FAIL;
    // The child store holds it now (left empty when the entry cannot be
    // added: not every store type can take a key out again).
    return quiven_entry_store_add(env, store.release(), QUIVEN_KIND_VALUE, entry);
}

quiven_subentry *quiven_parser_container_add(quiven_flow *flow, quiven_entry *entry, uint32_t type,
                                             uint32_t store_type, uint32_t capacity)
{
    quiven_subentry *sub = quiven_subentry_alloc(&flow->env, type);
    if (sub == nullptr)
        return nullptr;
    if (quiven_subentry_store_get(&flow->env, sub, store_type, capacity) == nullptr ||
        quiven_entry_subentry_add(flow, entry, sub) != QUIVEN_RC_OK) {
        quiven_subentry_free(flow, sub);
        return nullptr;
    }
    return sub;
}

__attribute__((weak)) int quiven_entry_parser_inherit(quiven_flow *flow, quiven_entry *parent,
                                                      quiven_entry *child)
{
    uint32_t next = quiven_entry_type_field(parent->type, QUIVEN_ET_SECOND_SHIFT);
    child->type = quiven_entry_type_with(child->type, QUIVEN_ET_KNOWN_SHIFT, next);
    child->type = (child->type & ~QUIVEN_ET_TYPE_INHERITED) | (parent->type & QUIVEN_ET_TYPE_INHERITED);
    if (next == 0)
        return QUIVEN_RC_OK;
    const quiven_subentry *own = quiven_entry_subentry_get(parent, next);
    const quiven_parser_ops *ops = quiven_parser_ops_get(flow->handle, next);
    if (own == nullptr || own->slot == nullptr || own->slot->args == nullptr || ops == nullptr)
        return QUIVEN_RC_OK;
    void *clone = ops->arg_clone(&flow->env, own->slot->args, next);
    if (clone == nullptr)
        return QUIVEN_RC_FAIL;
    quiven_subentry *sub = quiven_parser_subentry_alloc(flow, next, QUIVEN_SUB_PREPARED);
    if (sub == nullptr) {
        ops->arg_destroy(&flow->env, clone);
        return QUIVEN_RC_FAIL;
    }
    sub->slot->args = static_cast<quiven_parser_args *>(clone);
    if (quiven_entry_subentry_add(flow, child, sub) != QUIVEN_RC_OK) {
        quiven_subentry_free(flow, sub);  // frees the clone with the slot
        return QUIVEN_RC_FAIL;
    }
    return QUIVEN_RC_OK;
}

void *quiven_parser_instance_alloc(const quiven_env *env, size_t size, const char *facility)
{
    void *p = quiven_mem_calloc(env, 1, size);
    if (p == nullptr) {
        jlog_log(env->log, __FILE__, __func__, JLOG_FILE_LEN_(__FILE__),
                 static_cast<uint32_t>(sizeof(__func__) - 1), static_cast<uint32_t>(__LINE__),
                 JLOG_ERR, facility, static_cast<uint32_t>(std::strlen(facility)), 0,
                 "memory allocation error");
        return nullptr;
    }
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
    quiven_parser_common_deinit(env, instance);
    quiven_mem_free(env->mem, instance);
}

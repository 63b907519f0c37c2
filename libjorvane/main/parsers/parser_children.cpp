// Child layouts shared by the content parsers (see parser_children.h).

#include "main/parsers/parser_children.h"

#include "main/parsers/parsers_common.h"

int quiven_parser_keyed_add(quiven_flow *flow, quiven_subentry *sub, const quiven_store_key *key,
                            quiven_entry *entry)
{
    quiven_env *env = &flow->env;
    quiven_store *children = sub->children;
    if (children == nullptr)
        return QUIVEN_RC_FAIL;
    quiven_store_probe probe;
    if (auto *found =
            static_cast<quiven_entry_store *>(quiven_store_get_probe(children, key, &probe)))
        return quiven_entry_store_add(env, found, QUIVEN_KIND_VALUE, entry);
    quiven_owned<quiven_entry_store, quiven_flow, quiven_entry_store_free> store(
        flow, quiven_entry_store_alloc(env, sub));
    if (!store || quiven_store_key_copy(env, key, &store->key, QUIVEN_STORE_KEY_COPY) != 0 ||
        quiven_store_put_probed(env, children, &store->key, store.get(), 0, &probe) != 0)
        return QUIVEN_RC_FAIL;
    quiven_flow_note_child_store(flow, sub, key);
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

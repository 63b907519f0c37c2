// Doubly linked list of borrowed pointers.

#include "core/quiven_list.h"

namespace {

// Keeps an ordered chain of caller-owned pointers, one node per element, with first, last and
// count updated together. Elements join at either end and leave from the head or all at once; the
// data itself is not freed here. An iterator holds the address of the link to follow, not a node,
// and kEmptyLink gives it a null link to point at when there is no list. Null data can be stored,
// so a null result from a getter does not prove the list empty.
quiven_list_node *const kEmptyLink = nullptr;

quiven_list_node *new_node(const quiven_env *env, void *data)
{
    auto *node = static_cast<quiven_list_node *>(quiven_mem_malloc(env, sizeof(quiven_list_node)));
    if (node == nullptr) {
        JLOG(env->log, JLOG_ERR, "core.store.list", "memory allocation error for list entry stucture");
        return nullptr;
    }
    node->data = data;
    node->next = node->prev = nullptr;
    return node;
}

void drop_nodes(quiven_mem_handle *mem, quiven_list *list)
{
    quiven_list_node *node = list->first;
    while (node != nullptr) {
        // Read before the node is freed, because the link lies in the freed memory.
        quiven_list_node *next = node->next;
        quiven_mem_free(mem, node);
        node = next;
    }
    list->first = list->last = nullptr;
    list->count = 0;
}

}  // namespace

void quiven_list_init(quiven_list *list)
{
    // Clears the flags too, so QUIVEN_LIST_KEEP_NODES has to be set after this call.
    list->flags = 0;
    list->first = list->last = nullptr;
    list->count = 0;
}

quiven_list *quiven_list_alloc(const quiven_env *env)
{
    auto *list = static_cast<quiven_list *>(quiven_mem_malloc(env, sizeof(quiven_list)));
    if (list == nullptr) {
        JLOG(env->log, JLOG_ERR, "core.store.list", "memory allocation error for list stucture");
        return nullptr;
    }
    quiven_list_init(list);
    return list;
}

void quiven_list_append_node(quiven_list *list, quiven_list_node *node)
{
    node->next = nullptr;
    node->prev = list->last;
    if (list->last != nullptr)
        list->last->next = node;
    else
        list->first = node;
    list->last = node;
    list->count++;
}

int quiven_list_add(const quiven_env *env, quiven_list *list, void *data)
{
    quiven_list_node *node = new_node(env, data);
    if (node == nullptr)
        return -1;
    quiven_list_append_node(list, node);
    return 0;
}

int quiven_list_add_head(const quiven_env *env, quiven_list *list, void *data)
{
    quiven_list_node *node = new_node(env, data);
    if (node == nullptr)
        return -1;
    // new_node has already nulled prev, so only the forward link is set. In an empty list the node
    // becomes last as well.
    node->next = list->first;
    if (list->first != nullptr)
        list->first->prev = node;
    else
        list->last = node;
    list->first = node;
    list->count++;
    return 0;
}

void *quiven_list_get(const quiven_list *list, uint32_t index)
{
    // This check lets the walk below do without null tests: with count 3, index 2 follows two
    // links and stops at the last node.
    if (index >= list->count)
        return nullptr;
    const quiven_list_node *node = list->first;
    while (index-- > 0)
        node = node->next;
    return node->data;
}

void *quiven_list_first(const quiven_list *list)
{
    return list->first != nullptr ? list->first->data : nullptr;
}

void *quiven_list_last(const quiven_list *list)
{
    return list->last != nullptr ? list->last->data : nullptr;
}

// Frees the node without looking at the flags, so the node must have come from quiven_mem_malloc,
// as those of new_node do.
void *quiven_list_pop_head(quiven_mem_handle *mem, quiven_list *list)
{
    quiven_list_node *node = list->first;
    if (node == nullptr)
        return nullptr;
    void *data = node->data;
    list->first = node->next;
    if (list->first != nullptr)
        list->first->prev = nullptr;
    else
        list->last = nullptr;
    list->count--;
    quiven_mem_free(mem, node);
    return data;
}

void quiven_list_clear_nodes(quiven_mem_handle *mem, quiven_list *list)
{
    drop_nodes(mem, list);
}

void quiven_list_clear(quiven_mem_handle *mem, quiven_list *list)
{
    // For kept nodes first, last and count stay as they are too, so the list still shows its
    // elements.
    if (list == nullptr || (list->flags & QUIVEN_LIST_KEEP_NODES))
        return;
    drop_nodes(mem, list);
}

void quiven_list_free(quiven_mem_handle *mem, quiven_list *list)
{
    if (list == nullptr)
        return;
    quiven_list_clear(mem, list);
    // quiven_mem_free reads a header in front of the block, so the record must come from
    // quiven_list_alloc, not from the stack or another structure.
    quiven_mem_free(mem, list);
}

uint32_t quiven_list_count(const quiven_list *list) { return list != nullptr ? list->count : 0; }

void quiven_list_iter_init(quiven_list_iter *it, const quiven_list *list)
{
    it->link = list != nullptr ? &list->first : &kEmptyLink;
}

void quiven_list_iter_init_empty(quiven_list_iter *it) { it->link = &kEmptyLink; }

bool quiven_list_iter_has_next(const quiven_list_iter *it) { return *it->link != nullptr; }

void *quiven_list_iter_next(quiven_list_iter *it)
{
    quiven_list_node *node = *it->link;
    if (node == nullptr)
        return nullptr;
    // The link lies inside the node just returned, so that node must stay allocated until the next
    // step. At the end the link stays put, and an element appended later is found by a further
    // call.
    it->link = &node->next;
    return node->data;
}

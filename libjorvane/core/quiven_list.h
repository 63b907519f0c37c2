// A doubly linked list of pointers it does not own.  One node per element,
// allocated through the memory handle; with *keep nodes* set the nodes belong
// to someone else's memory and clearing the list leaves them alone.
#ifndef QUIVEN_LIST_H
#define QUIVEN_LIST_H

#include <cstdint>

#include "core/quiven_memory.h"

#define QUIVEN_LIST_KEEP_NODES 0x01

struct quiven_list_node {
    void *data;
    quiven_list_node *next;
    quiven_list_node *prev;
};

struct quiven_list {
    uint8_t flags;
    quiven_list_node *first;
    quiven_list_node *last;
    uint32_t count;
};

// The link to follow next.  The node an element came from is not touched
// after it was returned: the caller may free the data, not unlink the node.
struct quiven_list_iter {
    quiven_list_node *const *link;
};

void quiven_list_init(quiven_list *list);
quiven_list *quiven_list_alloc(const quiven_env *env);
int quiven_list_add(const quiven_env *env, quiven_list *list, void *data);
// Appends a node the caller made, its data set (the links are set here);
// for lists that keep their nodes.
void quiven_list_append_node(quiven_list *list, quiven_list_node *node);
int quiven_list_add_head(const quiven_env *env, quiven_list *list, void *data);
// Element index counted from the head; NULL past the end.
void *quiven_list_get(const quiven_list *list, uint32_t index);
void *quiven_list_first(const quiven_list *list);
void *quiven_list_last(const quiven_list *list);
void *quiven_list_pop_head(quiven_mem_handle *mem, quiven_list *list);
// Frees every node whatever the flags.
void quiven_list_clear_nodes(quiven_mem_handle *mem, quiven_list *list);
// Frees the nodes unless the list is NULL or keeps its nodes.
void quiven_list_clear(quiven_mem_handle *mem, quiven_list *list);
// quiven_list_clear, then the record (also for a list that keeps its nodes).
void quiven_list_free(quiven_mem_handle *mem, quiven_list *list);
uint32_t quiven_list_count(const quiven_list *list);

void quiven_list_iter_init(quiven_list_iter *it, const quiven_list *list);
void quiven_list_iter_init_empty(quiven_list_iter *it);
bool quiven_list_iter_has_next(const quiven_list_iter *it);
void *quiven_list_iter_next(quiven_list_iter *it);

#endif  // QUIVEN_LIST_H

/*
 * detect_results.cpp: keyed and listed detection results of one context
 * type.  See vexa_results.h for the layout.
 *
 * A failed allocation leaves the holder exactly as it was: nodes are built
 * before anything is counted or linked.  Small nodes are blocks of
 * DETECT_RESULT_BLOCK bytes whatever their text, so that a recycling holder
 * can hand any of them out again (block_take / block_give).
 */
#include "vexa_results.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "vexa_rbtree.h"

namespace {

/* Memory for a node of `size` bytes: a spare block when it fits one and
 * there is one, else a new allocation (a whole block when it fits one). */
void *block_take(detect_results *r, size_t size)
{
    // Spare blocks hold only DETECT_RESULT_BLOCK bytes, so a larger node skips the list.
    // block_give makes the same test on the same size, which keeps every block on the list equally
    // large.
    if (size > DETECT_RESULT_BLOCK)
        return malloc(size);
    if (detect_result_spare *b = r->spare) {
        r->spare = b->next;
        r->spare_count--;
        return b;
    }
    return malloc(DETECT_RESULT_BLOCK);
}

/* Lets a node of `size` bytes go: kept as a spare block when the holder
 * recycles and has room, else freed. */
void block_give(detect_results *r, void *p, size_t size)
{
    // `size` must be the size the node was taken with. The callers recompute it with node_size
    // from the stored length, so that length must not change while the node lives.
    if (size > DETECT_RESULT_BLOCK || !r->recycle || r->spare_count >= DETECT_RESULT_SPARE_MAX) {
        free(p);
        return;
    }
    // The link overwrites the start of the old node, so nothing of the node may be read after this
    // call.
    detect_result_spare *b = static_cast<detect_result_spare *>(p);
    b->next = r->spare;
    r->spare = b;
    r->spare_count++;
}

template <class N>
size_t node_size(size_t len)
{
    // The extra byte is for the terminator: a text of 5 bytes needs sizeof(N) + 6.
    return sizeof(N) + len + 1;
}

template <class N>
N *node_new(detect_results *r, const char *text, size_t len)
{
    N *n = static_cast<N *>(block_take(r, node_size<N>(len)));
    if (!n)
        return nullptr;
    // A spare block still holds its old contents. Clearing the fixed part gives a count of 0, no
    // tree links and, for a key, an empty value tree.
    memset(n, 0, sizeof(N));
    if (len)
        memcpy(n->bytes, text, len);
    n->bytes[len] = '\0';
    n->text = n->bytes;
    n->len = len;
    return n;
}

template <class N>
N *tree_find(N *root, const char *text, size_t len)
{
    return vexa_rb_find(root, [&](const N *n) {
        return vexa_text_cmp(text, len, n->text, n->len);
    });
}

template <class N>
void tree_insert(N **root, N *n)
{
    // The comparison must order nodes as tree_find does, or later searches miss them. Callers
    // insert only a text that was not found before.
    vexa_rb_insert(root, n, [&](const N *at) {
        return vexa_text_cmp(n->text, n->len, at->text, at->len);
    });
}

} // namespace

int detect_results_init(detect_results *r)
{
    r->keys = nullptr;
    r->head = nullptr;
    // `tail` is the address of the link to fill next: `head` while the list is empty, then the
    // last item's `next`. An initialised holder must therefore not be moved by a plain memory
    // copy.
    r->tail = &r->head;
    r->flags = 0;
    r->recycle = 0;
    r->spare_count = 0;
    r->spare = nullptr;
    return 0;
}

int detect_results_init_recycling(detect_results *r)
{
    detect_results_init(r);
    r->recycle = 1;
    return 0;
}

// Adding (INSTR, a), (INSTR, a) and (INSTR, b) leaves one key with count 3 and the values a with 2
// and b with 1: a key's count is the sum of its values' counts.
int detect_result_add(detect_results *r, const char *key, size_t key_len,
                      const char *val, size_t val_len)
{
    detect_result_key *k = tree_find(r->keys, key, key_len);
    detect_result_key *new_key = nullptr;
    if (!k) {
        new_key = node_new<detect_result_key>(r, key, key_len);
        if (!new_key)
            return ENOMEM;
    }
    detect_result_value *v = k ? tree_find(k->values, val, val_len) : nullptr;
    detect_result_value *new_val = nullptr;
    if (!v) {
        new_val = node_new<detect_result_value>(r, val, val_len);
        if (!new_val) {
            // Only a key made by this call is given back; one already in the tree has not been
            // touched yet.
            if (new_key)
                block_give(r, new_key, node_size<detect_result_key>(key_len));
            return ENOMEM;
        }
    }

    // Nothing from here on can fail, so the trees and both counts change together.
    if (new_key) {
        tree_insert(&r->keys, new_key);
        k = new_key;
    }
    k->count++;
    if (new_val) {
        tree_insert(&k->values, new_val);
        v = new_val;
    }
    v->count++;
    return 0;
}

namespace {

// The memory comes back uncleared; item_link has to fill it in before anything reads the item.
detect_result_item *item_new(detect_results *r, size_t name_len)
{
    return static_cast<detect_result_item *>(block_take(r, node_size<detect_result_item>(name_len)));
}

void item_link(detect_results *r, detect_result_item *it, const char *name, size_t name_len,
               char *value, size_t value_len, bool owns)
{
    if (name_len)
        memcpy(it->bytes, name, name_len);
    it->bytes[name_len] = '\0';
    it->name = it->bytes;
    it->name_len = name_len;
    it->value = value;
    it->value_len = value_len;
    it->next = nullptr;
    it->owns_value = owns ? 1 : 0;
    *r->tail = it;
    r->tail = &it->next;
}

} // namespace

// Takes over `value`, which must come from malloc or be NULL, even on failure: the caller must not
// free it after either answer.
int detect_result_list_add(detect_results *r, const char *name, size_t name_len,
                           char *value, size_t value_len)
{
    detect_result_item *it = item_new(r, name_len);
    if (!it) {
        free(value);
        return ENOMEM;
    }
    item_link(r, it, name, name_len, value, value_len, true);
    return 0;
}

// The value's bytes must outlive the item, which stores the bare pointer. The cast only fits the
// shared field, and the item is marked so that the value is not freed with it.
int detect_result_list_add_borrowed(detect_results *r, const char *name, size_t name_len,
                                    const char *value, size_t value_len)
{
    detect_result_item *it = item_new(r, name_len);
    if (!it)
        return ENOMEM;
    item_link(r, it, name, name_len, const_cast<char *>(value), value_len, false);
    return 0;
}

// Adds to what `dst` already holds. On ENOMEM the part copied so far stays in `dst`.
int detect_results_copy(detect_results *dst, const detect_results *src)
{
    // Each value is added as often as it was counted, so a value with count 3 raises both its own
    // count and its key's by 3.
    for (const detect_result_key *k = vexa_rb_first(src->keys); k; k = vexa_rb_next(k))
        for (const detect_result_value *v = vexa_rb_first(k->values); v; v = vexa_rb_next(v))
            for (uint64_t n = 0; n < v->count; n++)
                if (detect_result_add(dst, k->text, k->len, v->text, v->len))
                    return ENOMEM;
    for (const detect_result_item *it = src->head; it; it = it->next) {
        // A borrowed value stays borrowed: both holders then depend on the same bytes.
        if (!it->owns_value) {
            if (detect_result_list_add_borrowed(dst, it->name, it->name_len, it->value, it->value_len))
                return ENOMEM;
            continue;
        }
        char *value = nullptr;
        if (it->value) {
            // malloc(0) may return NULL, which would look like a failure, so an empty value gets
            // one byte.
            value = static_cast<char *>(malloc(it->value_len ? it->value_len : 1));
            if (!value)
                return ENOMEM;
            memcpy(value, it->value, it->value_len);
        }
        // No free is needed on failure, since the list add has already freed the copy.
        if (detect_result_list_add(dst, it->name, it->name_len, value, it->value_len))
            return ENOMEM;
    }
    dst->flags |= src->flags & DETECT_TYPE_REJECTED;
    return 0;
}

// Values go before their key, because block_give frees or overwrites the key that holds their
// tree. The flags and the spare blocks are left alone.
void detect_results_free_nodes(detect_results *r)
{
    vexa_rb_postorder(r->keys, [r](detect_result_key *k) {
        vexa_rb_postorder(k->values, [r](detect_result_value *v) {
            block_give(r, v, node_size<detect_result_value>(v->len));
        });
        block_give(r, k, node_size<detect_result_key>(k->len));
    });
    for (detect_result_item *it = r->head, *next; it; it = next) {
        next = it->next;
        if (it->owns_value)
            free(it->value);
        block_give(r, it, node_size<detect_result_item>(it->name_len));
    }
    r->keys = nullptr;
    r->head = nullptr;
    r->tail = &r->head;
}

// The results go first, since a node let go through block_give may become a spare block, which the
// loop then frees.
int detect_results_release(detect_results *r)
{
    detect_results_free(r);
    for (detect_result_spare *b = r->spare, *next; b; b = next) {
        next = b->next;
        free(b);
    }
    r->spare = nullptr;
    r->spare_count = 0;
    return 0;
}

// NULL when the key is absent. The node belongs to the holder and is valid only until its results
// are freed.
const detect_result_key *detect_result_key_find(const detect_results *r,
                                                const char *key, size_t len)
{
    return tree_find(r->keys, key, len);
}

const detect_result_value *detect_result_value_find(const detect_result_key *k,
                                                    const char *val, size_t len)
{
    return tree_find(k->values, val, len);
}

// Keys are walked in the tree's text order, not in the order they were added.
const detect_result_key *detect_result_key_first(const detect_results *r)
{
    return vexa_rb_first(r->keys);
}

const detect_result_key *detect_result_key_next(const detect_result_key *k)
{
    return vexa_rb_next(k);
}

const detect_result_value *detect_result_value_first(const detect_result_key *k)
{
    return vexa_rb_first(k->values);
}

// Stays within the tree of one key and gives NULL after its last value.
const detect_result_value *detect_result_value_next(const detect_result_value *v)
{
    return vexa_rb_next(v);
}

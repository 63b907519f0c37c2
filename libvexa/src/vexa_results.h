/*
 * vexa_results.h: the evidence that one context type's parse records, and
 * the state flags that the public interface reads.
 *
 * Two forms of evidence:
 *   - keyed results: a tree of keys (READ, WRITE, INSTR ...), each counting
 *     how often it was added and holding a tree of the values (words) that
 *     carried it, each with its own count;
 *   - listed results: named pieces of the input (DATA, NAME ...) in the
 *     order they were found.
 * Only "does the key tree hold a key" decides an attack; the rest is kept for
 * the run of the context type and freed when it is stopped or destroyed.
 *
 * Trees order texts with vexa_text_cmp (bytes, then the shorter first).
 * Every node is one allocation with its text copied behind it and followed
 * by a zero byte.
 *
 * Recycling.  A holder made by detect_ctx_new keeps the small nodes (those
 * that fit DETECT_RESULT_BLOCK bytes with their text) that detect_results_free
 * lets go in a list of spare blocks, up to DETECT_RESULT_SPARE_MAX of them,
 * and takes its next nodes from there: a context reused for input after
 * input then allocates no node at all once it has seen inputs as rich.
 * detect_results_release frees the spare blocks too.
 */
#ifndef VEXA_RESULTS_H
#define VEXA_RESULTS_H

#include <stddef.h>
#include <stdint.h>

/* detect_results.flags */
#define DETECT_TYPE_FINISHED 0x1u  /* the parse ended since the start */
#define DETECT_TYPE_DISABLED 0x2u  /* never reports; survives every reset */
#define DETECT_TYPE_REJECTED 0x4u  /* the input is not this syntax */

typedef struct detect_result_value {
    const char *text;  /* the copy behind the node */
    uint64_t len;
    uint64_t count;
    struct detect_result_value *left, *right, *parent;
    uint8_t color;
    char bytes[];
} detect_result_value;

typedef struct detect_result_key {
    const char *text;  /* the copy behind the node */
    uint64_t len;
    uint64_t count;    /* additions under this key, all values together */
    detect_result_value *values;
    struct detect_result_key *left, *right, *parent;
    uint8_t color;
    char bytes[];
} detect_result_key;

typedef struct detect_result_item {
    const char *name;  /* the copy behind the item */
    uint64_t name_len;
    char *value;       /* taken over from the caller (freed with the item),
                          or borrowed (owns_value 0) */
    uint64_t value_len;
    struct detect_result_item *next;
    uint8_t owns_value;
    char bytes[];
} detect_result_item;

/* Size of a recycled node block, and how many spare blocks a holder keeps. */
#define DETECT_RESULT_BLOCK     96u
#define DETECT_RESULT_SPARE_MAX 64u

typedef struct detect_result_spare {
    struct detect_result_spare *next;
} detect_result_spare;

typedef struct detect_results {
    detect_result_key *keys;
    detect_result_item *head;
    detect_result_item **tail;  /* where the next item is linked */
    uint8_t flags;              /* DETECT_TYPE_* */
    uint8_t recycle;            /* keep freed small nodes as spare blocks */
    uint32_t spare_count;
    detect_result_spare *spare; /* spare blocks of DETECT_RESULT_BLOCK bytes */
} detect_results;

/* Empty trees and list, flags 0, no recycling.  Always 0. */
int detect_results_init(detect_results *r);

/* As detect_results_init, and the holder recycles its small nodes (see
 * Recycling above); it must end with detect_results_release.  Always 0. */
int detect_results_init_recycling(detect_results *r);

/* Counts one occurrence of `val` under `key`; both texts are copied.
 * 0, or ENOMEM with the results unchanged. */
int detect_result_add(detect_results *r, const char *key, size_t key_len,
                      const char *val, size_t val_len);

/*
 * Appends an item named `name` (copied) holding `value`, a malloc'd buffer
 * of which the results take ownership (also on failure: it is then freed).
 * `value` may be NULL with length 0.  0, or ENOMEM with the list unchanged.
 */
int detect_result_list_add(detect_results *r, const char *name, size_t name_len,
                           char *value, size_t value_len);

/*
 * Appends an item named `name` (copied) that borrows `value`: the text is
 * not freed with the item and must stay valid until the holder is freed.
 * `value` may be NULL with length 0.  0, or ENOMEM with the list unchanged.
 */
int detect_result_list_add_borrowed(detect_results *r, const char *name, size_t name_len,
                                    const char *value, size_t value_len);

/* Adds to `dst` every key, value and item of `src` with their counts (the
 * values of owning items copied, borrowed ones borrowed again, so their
 * texts must outlive dst's items as well), and src's REJECTED flag.  0, or
 * ENOMEM (dst then holds part of them). */
int detect_results_copy(detect_results *dst, const detect_results *src);

/* Frees every key, value and item of a holder that has some (the walk of
 * detect_results_free). */
void detect_results_free_nodes(detect_results *r);

/* Frees every key, value and item (a recycling holder keeps the small
 * ones as spare blocks); clears FINISHED and REJECTED, keeps DISABLED.
 * Always 0. */
static inline int detect_results_free(detect_results *r)
{
    if (r->keys || r->head)
        detect_results_free_nodes(r);
    r->flags &= (uint8_t)~(DETECT_TYPE_FINISHED | DETECT_TYPE_REJECTED);
    return 0;
}

/* detect_results_free, then frees the spare blocks.  Always 0. */
int detect_results_release(detect_results *r);

/* Look-ups and in-order walks (for tests and diagnostics). */
const detect_result_key *detect_result_key_find(const detect_results *r,
                                                const char *key, size_t len);
const detect_result_value *detect_result_value_find(const detect_result_key *k,
                                                    const char *val, size_t len);
const detect_result_key *detect_result_key_first(const detect_results *r);
const detect_result_key *detect_result_key_next(const detect_result_key *k);
const detect_result_value *detect_result_value_first(const detect_result_key *k);
const detect_result_value *detect_result_value_next(const detect_result_value *v);

#endif /* VEXA_RESULTS_H */

/*
 * vexa_rbtree.h: the intrusive red-black tree and the text order shared by
 * the detector registry, the result trees and the detectors' own tables.
 *
 * A node type N carries the links `N *left, *right, *parent` and a byte
 * `color` (VEXA_RB_RED 1, VEXA_RB_BLACK 0).  The tree holds no memory of its
 * own: callers allocate nodes, link them with vexa_rb_insert and free them
 * with vexa_rb_postorder.  Invariants after every insertion:
 *   1. the root is black;
 *   2. a red node has no red child;
 *   3. every path from a node down to an empty link passes the same number
 *      of black nodes.
 */
#ifndef VEXA_RBTREE_H
#define VEXA_RBTREE_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

enum { VEXA_RB_BLACK = 0, VEXA_RB_RED = 1 };

/* Text order: bytes of the common prefix first; on a tie the shorter text
 * comes first; equal length and bytes are the same text. */
static inline int vexa_text_cmp(const void *a, size_t alen, const void *b,
                                size_t blen)
{
    size_t n = alen < blen ? alen : blen;
    int c = n ? memcmp(a, b, n) : 0;
    if (c)
        return c;
    return alen < blen ? -1 : (alen > blen ? 1 : 0);
}

/* The node for which cmp(node) is 0, or NULL.  cmp answers <0 when the
 * searched text sorts before the node's, >0 after. */
template <class N, class Cmp>
static inline N *vexa_rb_find(N *root, Cmp cmp)
{
    while (root) {
        int c = cmp(root);
        if (c == 0)
            return root;
        root = c < 0 ? root->left : root->right;
    }
    return nullptr;
}

template <class N>
static inline void vexa_rb_rotate_left(N **root, N *x)
{
    N *y = x->right;
    x->right = y->left;
    if (y->left)
        y->left->parent = x;
    y->parent = x->parent;
    if (!x->parent)
        *root = y;
    else if (x == x->parent->left)
        x->parent->left = y;
    else
        x->parent->right = y;
    y->left = x;
    x->parent = y;
}

template <class N>
static inline void vexa_rb_rotate_right(N **root, N *x)
{
    N *y = x->left;
    x->left = y->right;
    if (y->right)
        y->right->parent = x;
    y->parent = x->parent;
    if (!x->parent)
        *root = y;
    else if (x == x->parent->right)
        x->parent->right = y;
    else
        x->parent->left = y;
    y->right = x;
    x->parent = y;
}

/*
 * Links `n` (links are overwritten) where cmp(node) places it and restores
 * the invariants.  cmp must not answer 0 for any node: callers look the text
 * up first and insert only new texts.
 */
template <class N, class Cmp>
static inline void vexa_rb_insert(N **root, N *n, Cmp cmp)
{
    N *parent = nullptr;
    N **link = root;
    while (*link) {
        parent = *link;
        link = cmp(parent) < 0 ? &parent->left : &parent->right;
    }
    n->left = n->right = nullptr;
    n->parent = parent;
    n->color = VEXA_RB_RED;
    *link = n;

    while (n->parent && n->parent->color == VEXA_RB_RED) {
        N *p = n->parent;
        N *g = p->parent; /* exists: a red node is never the root */
        if (p == g->left) {
            N *u = g->right;
            if (u && u->color == VEXA_RB_RED) {
                p->color = u->color = VEXA_RB_BLACK;
                g->color = VEXA_RB_RED;
                n = g;
                continue;
            }
            if (n == p->right) {
                vexa_rb_rotate_left(root, p);
                n = p;
                p = n->parent;
            }
            p->color = VEXA_RB_BLACK;
            g->color = VEXA_RB_RED;
            vexa_rb_rotate_right(root, g);
        } else {
            N *u = g->left;
            if (u && u->color == VEXA_RB_RED) {
                p->color = u->color = VEXA_RB_BLACK;
                g->color = VEXA_RB_RED;
                n = g;
                continue;
            }
            if (n == p->left) {
                vexa_rb_rotate_right(root, p);
                n = p;
                p = n->parent;
            }
            p->color = VEXA_RB_BLACK;
            g->color = VEXA_RB_RED;
            vexa_rb_rotate_left(root, g);
        }
    }
    (*root)->color = VEXA_RB_BLACK;
}

/* In-order walk: the first node, then each next one; NULL at the end. */
template <class N>
static inline N *vexa_rb_first(N *root)
{
    if (root)
        while (root->left)
            root = root->left;
    return root;
}

template <class N>
static inline N *vexa_rb_next(N *n)
{
    if (n->right)
        return vexa_rb_first(n->right);
    while (n->parent && n == n->parent->right)
        n = n->parent;
    return n->parent;
}

template <class N>
static inline N *vexa_rb_first_leaf(N *n)
{
    for (;;) {
        if (n->left)
            n = n->left;
        else if (n->right)
            n = n->right;
        else
            return n;
    }
}

/*
 * Post-order walk that may free each node as it is visited: from the
 * leftmost leaf, children before their parent.  The next node is chosen
 * before fn(node) runs, so fn may free the node.
 */
template <class N, class Fn>
static inline void vexa_rb_postorder(N *root, Fn fn)
{
    N *n = root ? vexa_rb_first_leaf(root) : nullptr;
    while (n) {
        N *p = n->parent;
        N *next = p;
        if (p && n == p->left && p->right)
            next = vexa_rb_first_leaf(p->right);
        fn(n);
        n = next;
    }
}

#endif /* VEXA_RBTREE_H */

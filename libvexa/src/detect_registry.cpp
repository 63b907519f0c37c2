/*
 * detect_registry.cpp: the process-wide map from detector name to
 * descriptor, a red-black tree ordered by vexa_text_cmp.  It is filled by
 * detect_init and emptied by detect_deinit, both on one thread; lookups of
 * detect_create only read it.
 *
 * The detector table: the built-in detectors and their registration order
 * live in `builtin` below.
 */
#include <errno.h>
#include <stdlib.h>

#include "vexa_detect.h"
#include "vexa_rbtree.h"

namespace {

struct registry_node {
    const detect_parser *parser;
    const char *name;  /* the descriptor's name, not a copy of the bytes */
    uint64_t name_len;
    registry_node *left, *right, *parent;
    uint8_t color;
};

registry_node *registry_root;

const detect_parser *const builtin[] = {
    &detect_sqli_parser,
    &detect_pt_parser,
    &detect_bash_parser,
};

registry_node *find_node(const char *name, size_t len)
{
    return vexa_rb_find(registry_root, [&](const registry_node *n) {
        return vexa_text_cmp(name, len, n->name, n->name_len);
    });
}

} // namespace

int detect_parser_register(const detect_parser *parser)
{
    if (!parser || !parser->name || find_node(parser->name, parser->name_len))
        return EINVAL;
    if (parser->init) {
        int rc = parser->init();
        if (rc)
            return rc;
    }
    registry_node *n = static_cast<registry_node *>(malloc(sizeof(*n)));
    if (!n) {
        /* The detector was initialised for nothing: undo it. */
        if (parser->deinit)
            parser->deinit();
        return ENOMEM;
    }
    n->parser = parser;
    n->name = parser->name;
    n->name_len = parser->name_len;
    vexa_rb_insert(&registry_root, n, [&](const registry_node *at) {
        return vexa_text_cmp(n->name, n->name_len, at->name, at->name_len);
    });
    return 0;
}

const detect_parser *detect_parser_find(const char *name, size_t len)
{
    if (!name)
        return nullptr;
    registry_node *n = find_node(name, len);
    return n ? n->parser : nullptr;
}

int detect_parsers_unregister(void)
{
    vexa_rb_postorder(registry_root, [](registry_node *n) {
        if (n->parser->deinit)
            n->parser->deinit();
        free(n);
    });
    registry_root = nullptr;
    return 0;
}

int detect_parsers_register(void)
{
    detect_parsers_unregister();
    for (const detect_parser *p : builtin) {
        int rc = detect_parser_register(p);
        if (rc) {
            detect_parsers_unregister();
            return rc;
        }
    }
    return 0;
}

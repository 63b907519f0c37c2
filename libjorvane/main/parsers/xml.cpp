// The XML parser (see xml.h): arguments, instances, the SAX2 handlers, and
// the feeding of libxml2 at the end of each piece step.
//
// A piece step, after the declaration step (xml_decl.cpp) gave its answer D:
//
//   libxml2 closed -----------------------------> pending check, answer D
//   ignore data ------------------------------------> pending check, answer
//   else add [held first bytes] [piece from the resume offset] to the
//        stream libxml2 reads in blocks of fixed offsets (the last one,
//        shorter, terminates at the end of the data); after each block:
//        answer 89 (entity loop): data_bomb, ignore from now on
//        answer 5 at the end, external entity and no element: accepted
//        other error or a limit hit: stop --+-- declaration accepted: ABSENT
//                                            +-- still collecting: deferred
//                                            `-- rejected: close quietly, D
//
// Handlers never let an error escape into libxml2: a failure sets the
// failed bit (the parse answers FAIL), a limit sets the stop bit, and
// every handler that builds entries returns at once once either is set.

#include "main/parsers/xml.h"

#include <libxml/SAX2.h>
#include <libxml/entities.h>
#include <libxml/parserInternals.h>
#include <libxml/xmlerror.h>

#include <algorithm>
#include <cstring>

#include "main/quiven_main.h"

namespace {

constexpr const char kFac[] = "parser.xml";
// Type-word bit 3 on entries of parsed content: the markup mark.
constexpr uint32_t kMarkup = QUIVEN_ET_SPARE_PART;
constexpr int32_t kXxePattern = 2;
constexpr int32_t kDataBombPattern = 4;
constexpr int kXmlErrEntityLoop = XML_ERR_ENTITY_LOOP;  // 89
constexpr int kXmlErrDocumentEnd = XML_ERR_DOCUMENT_END; // 5
constexpr uint32_t kNodeStackCapacity = 16;
constexpr uint32_t kVectorCapacity = 16;
constexpr uint32_t kCommentCapacity = 4;

quiven_xml_state *state_of(void *user)
{
    return static_cast<quiven_xml_state *>(user);
}

bool halted(const quiven_xml_state *s)
{
    return (s->flags & (QUIVEN_XML_FAILED | QUIVEN_XML_STOP)) != 0;
}

// An entry operation's answer: FAIL sets the failed bit, ATTACK the attack
// bit.  Whether the handler may go on.
bool note(quiven_xml_state *s, int r)
{
    if (r == QUIVEN_RC_ATTACK) {
        s->flags |= QUIVEN_XML_ATTACK;
        return true;
    }
    if (r != QUIVEN_RC_OK) {
        s->flags |= QUIVEN_XML_FAILED;
        return false;
    }
    return true;
}

bool queue(quiven_xml_state *s, quiven_entry *e)
{
    return note(s, quiven_flow_mark_pending_entry(s->flow, e));
}

// Appends a copy of the bytes; `last` finishes the entry.
bool text_add(quiven_xml_state *s, quiven_entry *e, const char *bytes, size_t len, bool last)
{
    if (len == 0 && !last)
        return true;
    return note(s, quiven_entry_buf_add(s->flow, e, len != 0 ? bytes : "", len,
                                        QUIVEN_ENTRY_BUF_COPY | (last ? QUIVEN_ENTRY_BUF_LAST : 0)));
}

void limit_hit(quiven_xml_state *s)
{
    s->flags |= QUIVEN_XML_STOP;
    quiven_set_last_error(QUIVEN_ERR_TOKENS_LIMIT);
}

size_t cstr_len(const xmlChar *p)
{
    return p != nullptr ? std::strlen(reinterpret_cast<const char *>(p)) : 0;
}

// ---- the node stack --------------------------------------------------------------------

quiven_xml_node *node_top(const quiven_xml_state *s)
{
    return static_cast<quiven_xml_node *>(quiven_vector_last(&s->nodes));
}

bool node_push(quiven_xml_state *s, uint32_t kind, quiven_entry *e)
{
    quiven_env *env = &s->flow->env;
    auto *n = static_cast<quiven_xml_node *>(quiven_mem_malloc(env, sizeof(quiven_xml_node)));
    if (n == nullptr) {
        JLOG(env->log, JLOG_ERR, kFac, "memory allocation error for xmlnode structure");
        s->flags |= QUIVEN_XML_FAILED;
        return false;
    }
    n->kind = kind;
    n->entry = e;
    if (quiven_vector_push(env, &s->nodes, n) != 0) {
        JLOG(env->log, JLOG_ERR, kFac, "memory allocation error for xmlnode structure");
        quiven_mem_free(env->mem, n);
        s->flags |= QUIVEN_XML_FAILED;
        return false;
    }
    return true;
}

// Pops the innermost node, closes its entry's data and queues it.  Text
// that the character events appended gets the last-chunk mark, so that
// the value reads as ended, as every other finished value does.
void node_pop_close(quiven_xml_state *s)
{
    auto *n = static_cast<quiven_xml_node *>(quiven_vector_pop(&s->nodes));
    if (n == nullptr)
        return;
    quiven_entry *e = n->entry;
    quiven_mem_free(s->flow->env.mem, n);
    if (e->data.first != nullptr && !quiven_buf_chain_tail_is_final(&e->data) &&
        !text_add(s, e, nullptr, 0, true))
        return;
    if (note(s, quiven_entry_try_finalize(s->flow, e)))
        queue(s, e);
}

void nodes_free(quiven_mem_handle *mem, quiven_xml_state *s)
{
    while (void *n = quiven_vector_pop(&s->nodes))
        quiven_mem_free(mem, n);
    quiven_vector_deinit(mem, &s->nodes);
    s->nodes = quiven_vector{};
}

// ---- building entries ------------------------------------------------------------------

// The subentry of `type` under e with a child store of `store_type`,
// created on first use.  Null after a failure (failed bit set).
quiven_subentry *child_sub(quiven_xml_state *s, quiven_entry *e, uint32_t type,
                           uint32_t store_type, uint32_t capacity)
{
    quiven_flow *flow = s->flow;
    quiven_subentry *sub = quiven_entry_subentry_get(e, type);
    if (sub == nullptr) {
        quiven_owned<quiven_subentry, quiven_flow, quiven_subentry_free> made(
            flow, quiven_subentry_alloc(&flow->env, type));
        if (!made || quiven_entry_subentry_add(flow, e, made.get()) != QUIVEN_RC_OK) {
            s->flags |= QUIVEN_XML_FAILED;
            return nullptr;
        }
        sub = made.release();
    }
    quiven_store *store = quiven_subentry_store_get(&flow->env, sub, store_type, capacity);
    if (store == nullptr) {
        s->flags |= QUIVEN_XML_FAILED;
        return nullptr;
    }
    if (quiven_store_type_of(store) != store_type) {
        JLOG(flow->env.log, JLOG_ERR, kFac,
             "we already have store of type %d, but requested store of differnet type %d",
             static_cast<int>(quiven_store_type_of(store)), static_cast<int>(store_type));
        s->flags |= QUIVEN_XML_FAILED;
        return nullptr;
    }
    return sub;
}

// The entry store of a string key (its key entry made, not queued) or of
// an integer key.  Null after a failure.
quiven_entry_store *store_at(quiven_xml_state *s, quiven_subentry *sub, const quiven_store_key &key)
{
    quiven_entry_store *store = nullptr;
    if (quiven_subentry_entry_store_get(sub, &key, s->flow, &store, QUIVEN_ESG_NO_QUEUE) !=
        QUIVEN_RC_OK) {
        s->flags |= QUIVEN_XML_FAILED;
        return nullptr;
    }
    return store;
}

// The entry store at the next index of a vector subentry.
quiven_entry_store *store_next(quiven_xml_state *s, quiven_subentry *sub)
{
    quiven_store_key key;
    quiven_store_key_set_int(&key, sub->children->count(sub->children));
    return store_at(s, sub, key);
}

// A new entry of `kind` in the store with the given type-word bits.
quiven_entry *entry_add(quiven_xml_state *s, quiven_entry_store *store, uint32_t kind,
                        uint32_t type_bits)
{
    quiven_flow *flow = s->flow;
    quiven_entry *e = quiven_entry_alloc(flow);
    if (e == nullptr) {
        s->flags |= QUIVEN_XML_FAILED;
        return nullptr;
    }
    e->type |= type_bits;
    if (quiven_entry_store_add(&flow->env, store, kind, e) != QUIVEN_RC_OK) {
        quiven_entry_free(flow, e);
        s->flags |= QUIVEN_XML_FAILED;
        return nullptr;
    }
    return e;
}

// A new finished entry holding a copy of the text.
quiven_entry *text_entry_add(quiven_xml_state *s, quiven_entry_store *store, uint32_t kind,
                             uint32_t type_bits, const char *text, size_t len)
{
    quiven_entry *e = entry_add(s, store, kind, type_bits);
    if (e == nullptr || !text_add(s, e, text, len, true))
        return nullptr;
    return e;
}

// Marks the store's key entry as markup and queues it.
bool key_mark_queue(quiven_xml_state *s, quiven_entry_store *store, uint32_t type_bits)
{
    quiven_entry *k = quiven_entry_store_first(store, QUIVEN_KIND_KEY);
    if (k == nullptr)
        return true;
    k->type |= type_bits;
    return queue(s, k);
}

void xxe_set(quiven_xml_state *s, quiven_entry *e)
{
    if (quiven_xml_attack_add(s, e, QUIVEN_ATTACK_XXE, kXxePattern) == QUIVEN_RC_OK)
        s->flags |= QUIVEN_XML_ATTACK;
}

// A qualified name "URI|prefix|local" in flow memory; *len gets its length.
char *qname_make(quiven_xml_state *s, const xmlChar *local, const xmlChar *prefix,
                 const xmlChar *uri, size_t *len)
{
    size_t lu = cstr_len(uri);
    size_t lp = cstr_len(prefix);
    size_t ll = cstr_len(local);
    size_t n = (lu != 0 ? lu + 1 : 0) + (lp != 0 ? lp + 1 : 0) + ll;
    auto *out = static_cast<char *>(quiven_mem_malloc(&s->flow->env, n + 1));
    if (out == nullptr) {
        JLOG(s->flow->env.log, JLOG_ERR, kFac, "memory allocation error");
        s->flags |= QUIVEN_XML_FAILED;
        return nullptr;
    }
    char *p = out;
    if (lu != 0) {
        std::memcpy(p, uri, lu);
        p += lu;
        *p++ = '|';
    }
    if (lp != 0) {
        std::memcpy(p, prefix, lp);
        p += lp;
        *p++ = '|';
    }
    std::memcpy(p, local, ll);
    out[n] = '\0';
    *len = n;
    return out;
}

using qname_owned = quiven_mem_owned<char>;

// ---- handlers --------------------------------------------------------------------------

bool passive(const quiven_xml_state *s)
{
    return (s->args.flags & QUIVEN_XML_ARGS_PASSIVE_DTD) != 0;
}

void quiven_start_document(void *user)
{
    quiven_xml_state *s = state_of(user);
    if (halted(s))
        return;
    JLOG(s->flow->env.log, JLOG_TRACE, kFac, "start xml");
    quiven_entry *doc = s->doc != nullptr ? s->doc : quiven_xml_doc_entry_create(s);
    if (doc == nullptr) {
        s->flags |= QUIVEN_XML_FAILED;
        return;
    }
    node_push(s, QUIVEN_XML_NODE_DOCUMENT, doc);
}

void quiven_end_document(void *user)
{
    quiven_xml_state *s = state_of(user);
    if (halted(s) || node_top(s) == nullptr)
        return;
    JLOG(s->flow->env.log, JLOG_TRACE, kFac, "end xml");
    node_pop_close(s);
}

// Adds the element entry under the enclosing node's xml_tag store of its
// qualified name; the name's key entry is queued.
bool element_link(quiven_xml_state *s, quiven_entry *parent, quiven_entry *element,
                  const char *qname, size_t qlen)
{
    quiven_subentry *tags = child_sub(s, parent, QUIVEN_PT_XML_TAG, QUIVEN_STORE_HASHMAP, 0);
    if (tags == nullptr)
        return false;
    quiven_store_key key;
    quiven_store_key_set_str(&key, qname, qlen);
    quiven_entry_store *store = store_at(s, tags, key);
    if (store == nullptr)
        return false;
    quiven_entry *holder = quiven_entry_store_first(store, QUIVEN_KIND_VALUE);
    if (holder == nullptr &&
        (holder = entry_add(s, store, QUIVEN_KIND_VALUE, QUIVEN_ET_STRUCTURAL)) == nullptr)
        return false;
    quiven_subentry *array =
        child_sub(s, holder, QUIVEN_PT_XML_TAG_ARRAY, QUIVEN_STORE_VECTOR, kVectorCapacity);
    if (array == nullptr)
        return false;
    quiven_entry_store *slot = store_next(s, array);
    if (slot == nullptr || quiven_entry_store_add(&s->flow->env, slot, QUIVEN_KIND_VALUE, element) !=
                               QUIVEN_RC_OK) {
        s->flags |= QUIVEN_XML_FAILED;
        return false;
    }
    s->flags |= QUIVEN_XML_HAS_ELEMENT;
    if (s->args.max_elem_name != 0 && qlen > s->args.max_elem_name) {
        limit_hit(s);
        return false;
    }
    return key_mark_queue(s, store, 0);
}

// The attributes of a new element: localname, prefix, URI, value, end per
// attribute.
void attributes_add(quiven_xml_state *s, quiven_entry *element, int count,
                    const xmlChar **attrs)
{
    if (count <= 0)
        return;
    quiven_subentry *sub = child_sub(s, element, QUIVEN_PT_XML_ATTR, QUIVEN_STORE_HASHMAP,
                                     static_cast<uint32_t>(count));
    if (sub == nullptr)
        return;
    for (int i = 0; i < count; i++, attrs += 5) {
        size_t qlen = 0;
        qname_owned qname(s->flow->env.mem, qname_make(s, attrs[0], attrs[1], attrs[2], &qlen));
        if (!qname)
            return;
        if (s->args.max_attr_name != 0 && qlen > s->args.max_attr_name) {
            limit_hit(s);
            return;
        }
        quiven_store_key key;
        quiven_store_key_set_str(&key, qname.get(), qlen);
        quiven_entry_store *store = store_at(s, sub, key);
        if (store == nullptr)
            return;
        const char *v = reinterpret_cast<const char *>(attrs[3]);
        size_t vlen = static_cast<size_t>(attrs[4] - attrs[3]);
        quiven_entry *value = text_entry_add(s, store, QUIVEN_KIND_VALUE, 0, v, vlen);
        if (value == nullptr || !queue(s, value) || !key_mark_queue(s, store, 0))
            return;
    }
}

void quiven_start_element_ns(void *user, const xmlChar *local, const xmlChar *prefix,
                             const xmlChar *uri, int, const xmlChar **, int nb_attributes, int,
                             const xmlChar **attributes)
{
    quiven_xml_state *s = state_of(user);
    if (halted(s))
        return;
    JLOG(s->flow->env.log, JLOG_TRACE, kFac, "start xml tag: %s", local);
    if (s->args.max_depth != 0 && quiven_vector_len(&s->nodes) > s->args.max_depth) {
        limit_hit(s);
        return;
    }
    quiven_xml_node *top = node_top(s);
    if (top == nullptr) {  // no document node: nothing to hang the element on
        s->flags |= QUIVEN_XML_FAILED;
        return;
    }
    quiven_entry *parent = top->entry;
    quiven_entry *element = quiven_entry_alloc(s->flow);
    if (element == nullptr) {
        s->flags |= QUIVEN_XML_FAILED;
        return;
    }
    size_t qlen = 0;
    qname_owned qname(s->flow->env.mem, qname_make(s, local, prefix, uri, &qlen));
    bool linked = qname && element_link(s, parent, element, qname.get(), qlen);
    if (element->parent_store == nullptr) {  // not in the tree: still ours
        quiven_entry_free(s->flow, element);
        return;
    }
    // The element is in the tree from here on; the node stack mirrors it.
    if (!node_push(s, QUIVEN_XML_NODE_ELEMENT, element) || !linked)
        return;
    attributes_add(s, element, nb_attributes, attributes);
}

void quiven_end_element_ns(void *user, const xmlChar *local, const xmlChar *, const xmlChar *)
{
    quiven_xml_state *s = state_of(user);
    if (halted(s))
        return;
    JLOG(s->flow->env.log, JLOG_TRACE, kFac, "end xml tag: %s", local);
    node_pop_close(s);
}

void quiven_xml_characters(void *user, const xmlChar *ch, int len)
{
    quiven_xml_state *s = state_of(user);
    if (halted(s) || len <= 0)
        return;
    quiven_xml_node *top = node_top(s);
    if (top == nullptr)
        return;
    if (text_add(s, top->entry, reinterpret_cast<const char *>(ch), static_cast<size_t>(len),
                 false))
        queue(s, top->entry);
}

void quiven_reference(void *user, const xmlChar *name)
{
    quiven_xml_state *s = state_of(user);
    if (halted(s))
        return;
    JLOG(s->flow->env.log, JLOG_TRACE, kFac, "quiven_reference name %s", name);
    if (!passive(s)) {
        quiven_xml_node *top = node_top(s);
        size_t n = cstr_len(name);
        if (top != nullptr &&
            !(text_add(s, top->entry, "&", 1, false) &&
              text_add(s, top->entry, reinterpret_cast<const char *>(name), n, false) &&
              text_add(s, top->entry, ";", 1, false) && queue(s, top->entry)))
            return;
    }
    xmlSAX2Reference(s->ctxt, name);
}

// The vector subentry of `type` on the enclosing node's entry and a new
// entry store at its next index.
quiven_entry_store *enclosing_next(quiven_xml_state *s, uint32_t type, uint32_t capacity)
{
    quiven_xml_node *top = node_top(s);
    if (top == nullptr)
        return nullptr;
    quiven_subentry *sub = child_sub(s, top->entry, type, QUIVEN_STORE_VECTOR, capacity);
    return sub != nullptr ? store_next(s, sub) : nullptr;
}

void quiven_comment(void *user, const xmlChar *text)
{
    quiven_xml_state *s = state_of(user);
    if (halted(s))
        return;
    JLOG(s->flow->env.log, JLOG_TRACE, kFac, "comment : %s ", text);
    quiven_entry_store *store = enclosing_next(s, QUIVEN_PT_XML_COMMENT, kCommentCapacity);
    if (store == nullptr)
        return;
    quiven_entry *e = text_entry_add(s, store, QUIVEN_KIND_VALUE, kMarkup,
                                     reinterpret_cast<const char *>(text), cstr_len(text));
    if (e != nullptr)
        queue(s, e);
}

void quiven_processing_instruction(void *user, const xmlChar *target, const xmlChar *data)
{
    quiven_xml_state *s = state_of(user);
    if (halted(s))
        return;
    quiven_entry_store *store = enclosing_next(s, QUIVEN_PT_XML_PI, kVectorCapacity);
    if (store == nullptr)
        return;
    quiven_entry *key = text_entry_add(s, store, QUIVEN_KIND_KEY, kMarkup,
                                       reinterpret_cast<const char *>(target), cstr_len(target));
    if (key == nullptr)
        return;
    if (data != nullptr) {
        quiven_entry *value = text_entry_add(s, store, QUIVEN_KIND_VALUE, kMarkup,
                                             reinterpret_cast<const char *>(data), cstr_len(data));
        if (value == nullptr || !queue(s, value))
            return;
    }
    queue(s, key);
}

// The name and system identifier of an external DOCTYPE or entity: a
// marked key entry and a value entry carrying xxe (on requests).
bool external_id_add(quiven_xml_state *s, quiven_entry_store *store, const xmlChar *name,
                     const xmlChar *system_id)
{
    quiven_entry *key = text_entry_add(s, store, QUIVEN_KIND_KEY, kMarkup,
                                       reinterpret_cast<const char *>(name), cstr_len(name));
    if (key == nullptr || !queue(s, key))
        return false;
    quiven_entry *value = text_entry_add(s, store, QUIVEN_KIND_VALUE, 0,
                                         reinterpret_cast<const char *>(system_id),
                                         cstr_len(system_id));
    if (value == nullptr)
        return false;
    if (!quiven_xml_in_response(s->flow))
        xxe_set(s, value);
    return queue(s, value);
}

void quiven_external_subset(void *user, const xmlChar *name, const xmlChar *external_id,
                            const xmlChar *system_id)
{
    quiven_xml_state *s = state_of(user);
    if (halted(s))
        return;
    JLOG(s->flow->env.log, JLOG_TRACE, kFac, "quiven_external_subset name %s extId %s sysId %s",
         name, external_id, system_id);
    if (passive(s))
        return;
    if (system_id != nullptr) {
        quiven_xml_node *top = node_top(s);
        if (top == nullptr)
            return;
        quiven_subentry *sub = child_sub(s, top->entry, QUIVEN_PT_XML_DTD, QUIVEN_STORE_STUB, 1);
        if (sub == nullptr)
            return;
        quiven_store_key key;
        quiven_store_key_set_int(&key, 0);
        quiven_entry_store *store = store_at(s, sub, key);
        if (store == nullptr || !external_id_add(s, store, name, system_id))
            return;
    }
    // Loads nothing: subset loading and validation are off on the context.
    xmlSAX2ExternalSubset(s->ctxt, name, external_id, system_id);
}

void quiven_entity_decl(void *user, const xmlChar *name, int type, const xmlChar *public_id,
                        const xmlChar *system_id, xmlChar *content)
{
    quiven_xml_state *s = state_of(user);
    if (halted(s))
        return;
    JLOG(s->flow->env.log, JLOG_TRACE, kFac, "quiven_entity_decl name %s type %d pubId %s sysId %s",
         name, type, public_id, system_id);
    if (passive(s))
        return;
    bool external = system_id != nullptr && type != XML_EXTERNAL_GENERAL_UNPARSED_ENTITY;
    if (external) {
        quiven_entry_store *store = enclosing_next(s, QUIVEN_PT_XML_DTD_ENTITY, kVectorCapacity);
        if (store == nullptr)
            return;
        s->flags |= QUIVEN_XML_HAS_EXT_ENTITY;
        if (!external_id_add(s, store, name, system_id))
            return;
    }
    xmlSAX2EntityDecl(s->ctxt, name, type, public_id, system_id, content);
}

void quiven_internal_subset(void *user, const xmlChar *name, const xmlChar *external_id,
                            const xmlChar *system_id)
{
    quiven_xml_state *s = state_of(user);
    JLOG(s->flow->env.log, JLOG_TRACE, kFac, "quiven_internal_subset name %s extId %s sysId %s",
         name, external_id, system_id);
    if (!passive(s) && !halted(s))
        xmlSAX2InternalSubset(s->ctxt, name, external_id, system_id);
}

void quiven_notation_decl(void *user, const xmlChar *name, const xmlChar *public_id,
                          const xmlChar *system_id)
{
    quiven_xml_state *s = state_of(user);
    JLOG(s->flow->env.log, JLOG_TRACE, kFac, "quiven_notation_decl name %s pubId %s sysId %s",
         name, public_id, system_id);
    if (!passive(s) && !halted(s))
        xmlSAX2NotationDecl(s->ctxt, name, public_id, system_id);
}

void quiven_attribute_decl(void *user, const xmlChar *elem, const xmlChar *full_name, int type,
                           int def, const xmlChar *default_value, xmlEnumerationPtr tree)
{
    quiven_xml_state *s = state_of(user);
    JLOG(s->flow->env.log, JLOG_TRACE, kFac,
         "quiven_attribute_decl elem %s fullName %s type %d def %d defVal %s", elem, full_name,
         type, def, default_value);
    if (!passive(s) && !halted(s))
        xmlSAX2AttributeDecl(s->ctxt, elem, full_name, type, def, default_value, tree);
    else
        xmlFreeEnumeration(tree);  // the default handler would own it
}

void quiven_element_decl(void *user, const xmlChar *name, int type, xmlElementContentPtr content)
{
    quiven_xml_state *s = state_of(user);
    JLOG(s->flow->env.log, JLOG_TRACE, kFac, "quiven_element_decl name %s type %d", name, type);
    if (!passive(s) && !halted(s))
        xmlSAX2ElementDecl(s->ctxt, name, type, content);
}

void quiven_unparsed_entity_decl(void *user, const xmlChar *name, const xmlChar *public_id,
                                 const xmlChar *system_id, const xmlChar *notation)
{
    quiven_xml_state *s = state_of(user);
    JLOG(s->flow->env.log, JLOG_TRACE, kFac,
         "quiven_unparsed_entity_decl name %s pubId %s sysId %s notName %s", name, public_id,
         system_id, notation);
    if (!passive(s) && !halted(s))
        xmlSAX2UnparsedEntityDecl(s->ctxt, name, public_id, system_id, notation);
}

xmlEntityPtr quiven_get_entity(void *user, const xmlChar *name)
{
    quiven_xml_state *s = state_of(user);
    JLOG(s->flow->env.log, JLOG_TRACE, kFac, "quiven_get_entity name %s", name);
    if (passive(s))
        return &s->empty_entity;
    return xmlSAX2GetEntity(s->ctxt, name);
}

xmlEntityPtr quiven_get_parameter_entity(void *user, const xmlChar *name)
{
    quiven_xml_state *s = state_of(user);
    JLOG(s->flow->env.log, JLOG_TRACE, kFac, "quiven_get_parameter_entity name %s", name);
    if (passive(s))
        return &s->empty_entity;
    return xmlSAX2GetParameterEntity(s->ctxt, name);
}

// Never any input: neither files nor the network are read for an entity
// or a subset, whatever the context's options say.
xmlParserInputPtr quiven_resolve_entity(void *user, const xmlChar *public_id,
                                        const xmlChar *system_id)
{
    quiven_xml_state *s = state_of(user);
    JLOG(s->flow->env.log, JLOG_TRACE, kFac, "quiven_resolve_entity pubId %s sysId %s", public_id,
         system_id);
    return nullptr;
}

int quiven_is_standalone(void *user)
{
    quiven_xml_state *s = state_of(user);
    JLOG(s->flow->env.log, JLOG_TRACE, kFac, "quiven_is_standalone");
    return xmlSAX2IsStandalone(s->ctxt);
}

int quiven_has_internal_subset(void *user)
{
    quiven_xml_state *s = state_of(user);
    JLOG(s->flow->env.log, JLOG_TRACE, kFac, "quiven_has_internal_subset");
    return xmlSAX2HasInternalSubset(s->ctxt);
}

int quiven_has_external_subset(void *user)
{
    quiven_xml_state *s = state_of(user);
    JLOG(s->flow->env.log, JLOG_TRACE, kFac, "quiven_has_external_subset");
    return xmlSAX2HasExternalSubset(s->ctxt);
}

void silent_error(void *, const char *, ...) {}
void silent_structured_error(void *, xmlErrorPtr) {}

xmlSAXHandler make_sax()
{
    xmlSAXHandler h;
    std::memset(&h, 0, sizeof(h));
    h.internalSubset = quiven_internal_subset;
    h.isStandalone = quiven_is_standalone;
    h.hasInternalSubset = quiven_has_internal_subset;
    h.hasExternalSubset = quiven_has_external_subset;
    h.resolveEntity = quiven_resolve_entity;
    h.getEntity = quiven_get_entity;
    h.entityDecl = quiven_entity_decl;
    h.notationDecl = quiven_notation_decl;
    h.attributeDecl = quiven_attribute_decl;
    h.elementDecl = quiven_element_decl;
    h.unparsedEntityDecl = quiven_unparsed_entity_decl;
    h.startDocument = quiven_start_document;
    h.endDocument = quiven_end_document;
    h.reference = quiven_reference;
    h.characters = quiven_xml_characters;
    h.cdataBlock = quiven_xml_characters;
    h.processingInstruction = quiven_processing_instruction;
    h.comment = quiven_comment;
    h.getParameterEntity = quiven_get_parameter_entity;
    h.externalSubset = quiven_external_subset;
    h.startElementNs = quiven_start_element_ns;
    h.endElementNs = quiven_end_element_ns;
    h.initialized = XML_SAX2_MAGIC;
    return h;
}

}  // namespace

// The handler table.
xmlSAXHandler quiven_xml_sax = make_sax();

namespace {

// ---- libxml2's context ---------------------------------------------------------------

void libxml_free(quiven_xml_state *s, quiven_mem_handle *mem)
{
    if (s->ctxt != nullptr) {
        if (s->ctxt->myDoc != nullptr) {
            xmlFreeDoc(s->ctxt->myDoc);
            s->ctxt->myDoc = nullptr;
        }
        xmlFreeParserCtxt(s->ctxt);
        s->ctxt = nullptr;
        nodes_free(mem, s);
    }
    s->flags |= QUIVEN_XML_CLOSED;
}

// A failed first feeding: what was made goes, and libxml2 may be tried
// again (the closed bit stays clear).  FAIL.
int init_failed(quiven_xml_state *s, const char *what)
{
    JLOG(s->flow->env.log, JLOG_ERR, kFac, "%s", what);
    libxml_free(s, s->flow->env.mem);
    s->flags &= ~QUIVEN_XML_CLOSED;
    quiven_set_last_error(QUIVEN_ERR_NOMEM);
    return QUIVEN_RC_FAIL;
}

int libxml_init(quiven_xml_state *s)
{
    quiven_env *env = &s->flow->env;
    xmlParserCtxtPtr c = xmlCreatePushParserCtxt(&quiven_xml_sax, s, nullptr, 0, nullptr);
    if (c == nullptr)
        return init_failed(s, "xmlCreatePushParserCtxt() error");
    s->ctxt = c;
    xmlCtxtUseOptions(c, XML_PARSE_NONET);
    // Whatever the process-wide defaults: no substitution, no subset
    // loading, no validation (each of these would read external entities).
    // The option bits count too: a context made while those defaults were
    // on carries NOENT, DTDLOAD and DTDVALID, and libxml2 reads external
    // entities for them through its own loader, past the resolver.
    c->options &= ~(XML_PARSE_NOENT | XML_PARSE_DTDLOAD | XML_PARSE_DTDVALID | XML_PARSE_DTDATTR |
                    XML_PARSE_XINCLUDE | XML_PARSE_HUGE);
    c->options |= XML_PARSE_NONET;
    c->replaceEntities = 0;
    c->loadsubset = 0;
    c->validate = 0;
    // A reference to an undeclared entity is then a warning handed to the
    // reference handler rather than a fatal error.
    c->hasExternalSubset = 1;
    // Silent whatever thread built the handle (the process-wide error
    // handlers are per thread in libxml2).
    c->sax->serror = silent_structured_error;
    c->myDoc = xmlNewDoc(nullptr);
    if (c->myDoc == nullptr)
        return init_failed(s, "xmlNewDoc() error");
    if (s->block == nullptr &&
        (s->block = static_cast<char *>(quiven_mem_malloc(env, QUIVEN_XML_BLOCK))) == nullptr)
        return init_failed(s, "memory allocation error");
    if (quiven_vector_init(env, &s->nodes, kNodeStackCapacity) != 0)
        return init_failed(s, "cannot allocate memory for a vector");
    return QUIVEN_RC_OK;
}

// Feeding stops on a libxml2 error or a limit.  ABSENT after an accepted
// (or absent) declaration; while the declaration is still being collected
// the verdict waits for it; after a rejected one libxml2 is closed and the
// partial tree goes, the document entry (finished) with its attack stays.
int stop_feeding(quiven_xml_state *s, int d)
{
    quiven_flow *flow = s->flow;
    if (d == QUIVEN_XML_COMPLETED) {
        if (quiven_xml_header_attack_chk(s) == QUIVEN_RC_FAIL)
            return QUIVEN_RC_FAIL;
        return QUIVEN_RC_ABSENT;
    }
    libxml_free(s, flow->env.mem);
    if (quiven_xml_decl_state_get(s) != QUIVEN_XML_DECL_DONE)
        s->flags |= QUIVEN_XML_ERROR_DEFERRED;
    if (s->doc != nullptr && quiven_entry_subentries_clear(flow, s->doc) == QUIVEN_RC_FAIL)
        return QUIVEN_RC_FAIL;
    // The check may make the document entry (an error before the document
    // started); nothing more comes into it either way.
    int r = quiven_xml_header_attack_chk(s);
    if (r == QUIVEN_RC_FAIL)
        return r;
    if (s->doc != nullptr &&
        quiven_entry_finalize_pending(flow, s->doc, QUIVEN_FINALIZE_QUEUE) != QUIVEN_RC_OK)
        return QUIVEN_RC_FAIL;
    return d == QUIVEN_RC_ATTACK || r == QUIVEN_RC_ATTACK ? QUIVEN_RC_ATTACK : QUIVEN_RC_OK;
}

// Feeds one slice.  OK to go on, or the piece's answer (with *stopped).
int feed_slice(quiven_xml_state *s, const char *bytes, size_t len, bool terminate, int d,
               bool *stopped)
{
    quiven_flow *flow = s->flow;
    unsigned no = ++s->slices;
    int rc = xmlParseChunk(s->ctxt, bytes, static_cast<int>(len), terminate ? 1 : 0);
    JLOG(flow->env.log, JLOG_TRACE, kFac,
         "xmlParseChunk[%u:%zu:%u]: %d, quiven_bad : %u, quiven_error : %u", no, len,
         terminate ? 1u : 0u, rc, (s->flags & QUIVEN_XML_STOP) ? 1u : 0u,
         (s->flags & QUIVEN_XML_FAILED) ? 1u : 0u);
    if (s->flags & QUIVEN_XML_FAILED) {
        *stopped = true;
        return QUIVEN_RC_FAIL;
    }
    if (rc == kXmlErrEntityLoop && s->doc != nullptr) {
        s->flags |= QUIVEN_XML_ATTACK | QUIVEN_XML_IGNORE;
        if (quiven_xml_attack_add(s, s->doc, QUIVEN_ATTACK_DATA_BOMB, kDataBombPattern) !=
            QUIVEN_RC_OK) {
            *stopped = true;
            return QUIVEN_RC_FAIL;
        }
        return QUIVEN_RC_OK;
    }
    if (rc == kXmlErrDocumentEnd && s->doc != nullptr && (s->flags & QUIVEN_XML_HAS_EXT_ENTITY) &&
        !(s->flags & QUIVEN_XML_HAS_ELEMENT) && terminate) {
        JLOG(flow->env.log, JLOG_DBG, kFac, "document has entity and not contain root tag");
        rc = 0;
    }
    if (rc != 0 || (s->flags & QUIVEN_XML_STOP)) {
        *stopped = true;
        int r = stop_feeding(s, d);
        if (r == QUIVEN_RC_OK && (s->flags & QUIVEN_XML_ATTACK))
            r = QUIVEN_RC_ATTACK;
        return r;
    }
    return QUIVEN_RC_OK;
}

// Adds bytes to what libxml2 reads: whole blocks go to it at once (from
// the piece when the block is empty, else through the block), the rest
// waits in the block; `final` feeds the block as the terminating slice.
// OK to go on, or the answer (with *stopped).
int stream_add(quiven_xml_state *s, const char *p, size_t n, bool final, int d, bool *stopped)
{
    while (n > 0 && !(s->flags & QUIVEN_XML_IGNORE)) {
        const char *slice = p;
        size_t take = QUIVEN_XML_BLOCK;
        if (s->block_used != 0 || n < QUIVEN_XML_BLOCK) {
            take = std::min<size_t>(QUIVEN_XML_BLOCK - s->block_used, n);
            std::memcpy(s->block + s->block_used, p, take);
            s->block_used += static_cast<uint32_t>(take);
            slice = s->block;
        }
        p += take;
        n -= take;
        if (slice == s->block && s->block_used < QUIVEN_XML_BLOCK)
            break;  // n is 0 here
        s->block_used = 0;
        int r = feed_slice(s, slice, QUIVEN_XML_BLOCK, false, d, stopped);
        if (*stopped)
            return r;
    }
    if (final && !(s->flags & QUIVEN_XML_IGNORE)) {
        size_t used = s->block_used;
        s->block_used = 0;
        return feed_slice(s, s->block, used, true, d, stopped);
    }
    return QUIVEN_RC_OK;
}

// The feeding at the end of a piece step (see the top of the file).
int parse_chunk_libxml(quiven_xml_state *s, const char *bytes, size_t len, bool final, int d)
{
    quiven_flow *flow = s->flow;
    if (s->flags & QUIVEN_XML_CLOSED) {
        int r = quiven_xml_header_attack_chk(s);
        if (r == QUIVEN_RC_FAIL)
            return r;
        // An error while the declaration was collected waited for its
        // verdict: an accepted declaration makes the bytes not XML.
        if ((s->flags & QUIVEN_XML_ERROR_DEFERRED) && d == QUIVEN_XML_COMPLETED)
            return QUIVEN_RC_ABSENT;
        if (final && s->doc != nullptr &&
            quiven_entry_finalize_pending(flow, s->doc, QUIVEN_FINALIZE_QUEUE) != QUIVEN_RC_OK)
            return QUIVEN_RC_FAIL;
        return d == QUIVEN_RC_ATTACK || r == QUIVEN_RC_ATTACK ? QUIVEN_RC_ATTACK : QUIVEN_RC_OK;
    }
    int fed = QUIVEN_RC_OK;
    if (s->flags & QUIVEN_XML_IGNORE) {
        JLOG(flow->env.log, JLOG_TRACE, kFac, "p->ignore_data : %d, skip XML", 1);
    } else {
        if (s->ctxt == nullptr && libxml_init(s) != QUIVEN_RC_OK)
            return QUIVEN_RC_FAIL;
        s->flags &= ~QUIVEN_XML_ATTACK;
        uint32_t held = quiven_xml_held_get(s);
        uint64_t from = s->resume < len ? s->resume : len;
        quiven_xml_held_set(s, 0);
        s->resume = 0;
        bool stopped = false;
        int r = stream_add(s, reinterpret_cast<const char *>(s->first), held, false, d, &stopped);
        if (stopped)
            return r;
        r = stream_add(s, bytes + from, len - from, final, d, &stopped);
        if (stopped)
            return r;
        if (s->flags & QUIVEN_XML_ATTACK)
            fed = QUIVEN_RC_ATTACK;
    }
    int r = quiven_xml_header_attack_chk(s);
    if (r == QUIVEN_RC_FAIL)
        return r;
    if (d == QUIVEN_XML_COMPLETED)
        return fed == QUIVEN_RC_ATTACK || r == QUIVEN_RC_ATTACK ? QUIVEN_RC_ATTACK : QUIVEN_RC_OK;
    return d == QUIVEN_RC_ATTACK || fed == QUIVEN_RC_ATTACK || r == QUIVEN_RC_ATTACK
               ? QUIVEN_RC_ATTACK
               : QUIVEN_RC_OK;
}

int piece_step(void *user, const char *bytes, size_t len, bool final)
{
    quiven_xml_state *s = state_of(user);
    int d = quiven_xml_header_parse(s, bytes, len, final);
    if (d == QUIVEN_RC_FAIL)
        return d;
    return parse_chunk_libxml(s, bytes, len, final, d);
}

// Finishes and queues the entry of every node left on the stack.
int nodes_finish(quiven_xml_state *s, quiven_flow *flow)
{
    for (uint32_t i = 0; i < quiven_vector_len(&s->nodes); i++) {
        auto *n = static_cast<quiven_xml_node *>(quiven_vector_get(&s->nodes, i));
        if (quiven_entry_finalize_pending(flow, n->entry, QUIVEN_FINALIZE_QUEUE) != QUIVEN_RC_OK)
            return QUIVEN_RC_FAIL;
    }
    return QUIVEN_RC_OK;
}

}  // namespace

// ---- shared helpers ---------------------------------------------------------------------

quiven_entry *quiven_xml_doc_entry_create(quiven_xml_state *s)
{
    quiven_flow *flow = s->flow;
    quiven_store_key key;
    quiven_store_key_set_int(&key, 0);
    quiven_entry_store *store = nullptr;
    if (s->sub->children == nullptr ||
        quiven_subentry_entry_store_get(s->sub, &key, flow, &store, 0) != QUIVEN_RC_OK)
        return nullptr;
    quiven_entry *e = quiven_entry_alloc(flow);
    if (e == nullptr)
        return nullptr;
    if (quiven_entry_store_add(&flow->env, store, QUIVEN_KIND_VALUE, e) != QUIVEN_RC_OK) {
        quiven_entry_free(flow, e);
        return nullptr;
    }
    s->doc = e;
    return e;
}

int quiven_xml_attack_add(quiven_xml_state *s, quiven_entry *e, uint32_t type, int32_t pattern)
{
    quiven_gattack_item item{};
    item.id = pattern;
    if (quiven_gattack_entry_add_attack(s->flow, e, &item, type, quiven_entry_is_experimental(e),
                                        QUIVEN_GA_GPATTERN) != QUIVEN_RC_OK) {
        JLOG(s->flow->env.log, JLOG_ERR, kFac, "Cannot process new gpatt for attack groups");
        return QUIVEN_RC_FAIL;
    }
    return QUIVEN_RC_OK;
}

bool quiven_xml_in_response(const quiven_flow *flow)
{
    return (flow->mode & QUIVEN_FM_RESPONSE_PHASE) != 0;
}

// ---- arguments ------------------------------------------------------------------------

void *quiven_parser_xml_args_create(const quiven_env *env)
{
    auto *a = static_cast<quiven_xml_args *>(quiven_mem_calloc(env, 1, sizeof(quiven_xml_args)));
    if (a == nullptr) {
        JLOG(env->log, JLOG_ERR, kFac, "memory allocation error");
        return nullptr;
    }
    quiven_parser_common_arg_init(env, &a->common);
    a->flags = QUIVEN_XML_ARGS_OWNED;
    return a;
}

int64_t quiven_parser_xml_arg_shm_alloc(quiven_ts_loader *loader, const quiven_hashmap *)
{
    int64_t off = quiven_parser_shm_reserve(loader, sizeof(quiven_xml_args));
    if (off < 0) {
        JLOG(quiven_parser_loader_log(loader), JLOG_ERR, kFac, "memory allocation error");
        return -1;
    }
    // Reserved zeroed: a common header of zeros, not owned, no passive DTD,
    // no limits.
    return off;
}

void *quiven_parser_xml_arg_clone(const quiven_env *env, const void *args, uint32_t)
{
    auto *src = static_cast<const quiven_xml_args *>(args);
    auto *a = static_cast<quiven_xml_args *>(quiven_parser_xml_args_create(env));
    if (a == nullptr || src == nullptr)
        return a;
    a->flags = static_cast<uint8_t>(QUIVEN_XML_ARGS_OWNED | (src->flags & QUIVEN_XML_ARGS_PASSIVE_DTD));
    a->max_depth = src->max_depth;
    a->max_attr_name = src->max_attr_name;
    a->max_elem_name = src->max_elem_name;
    return a;
}

void quiven_parser_xml_arg_destroy(const quiven_env *env, void *args)
{
    auto *a = static_cast<quiven_xml_args *>(args);
    if (a == nullptr)
        return;
    quiven_parser_common_arg_deinit(env, a);
    if ((a->flags & QUIVEN_XML_ARGS_OWNED) && !(a->common.flags & QUIVEN_PARSER_ARGS_SHARED))
        quiven_mem_free(env->mem, a);
}

// ---- instances -------------------------------------------------------------------------

void *quiven_parser_xml_create(const quiven_env *env, void *args, void *)
{
    quiven_mem_owned<quiven_xml_state> s(
        env->mem, static_cast<quiven_xml_state *>(quiven_mem_calloc(env, 1, sizeof(quiven_xml_state))));
    if (!s) {
        JLOG(env->log, JLOG_ERR, kFac, "memory allocation error");
        return nullptr;
    }
    if (quiven_parser_common_init(env, s.get()) != QUIVEN_RC_OK)
        return nullptr;
    JLOG(env->log, JLOG_TRACE, kFac, "entry");
    s->flags = QUIVEN_XML_OWNED | QUIVEN_XML_IGNORE;
    if (args != nullptr)
        s->args = *static_cast<const quiven_xml_args *>(args);
    s->empty_entity.type = XML_ENTITY_DECL;
    s->empty_entity.etype = XML_INTERNAL_GENERAL_ENTITY;
    s->empty_entity.name = reinterpret_cast<const xmlChar *>("");
    s->empty_entity.content = reinterpret_cast<xmlChar *>(const_cast<char *>(""));
    s->empty_entity.orig = s->empty_entity.content;
    return s.release();
}

void quiven_parser_xml_destroy(const quiven_env *env, void *instance)
{
    auto *s = static_cast<quiven_xml_state *>(instance);
    if (s == nullptr)
        return;
    quiven_parser_common_deinit(env, s);
    libxml_free(s, env->mem);
    quiven_mem_free(env->mem, s->decl);
    s->decl = nullptr;
    quiven_mem_free(env->mem, s->block);
    s->block = nullptr;
    if (s->flags & QUIVEN_XML_OWNED)
        quiven_mem_free(env->mem, s);
}

int quiven_parser_xml_parse(quiven_subentry *sub, quiven_flow *flow, const quiven_buf_ptr *end)
{
    auto *s = static_cast<quiven_xml_state *>(sub->slot->instance);
    JLOG(flow->env.log, JLOG_TRACE, kFac, "entry");
    quiven_buf_ptr start = quiven_parser_start_pos(sub);
    if (quiven_subentry_store_get(&flow->env, sub, QUIVEN_STORE_STUB, 1) == nullptr)
        return QUIVEN_RC_FAIL;
    s->parsed = sub->entry;
    s->sub = sub;
    s->flow = flow;
    int r = quiven_parser_walk(sub, &start, end, piece_step, s);
    if (s->flags & QUIVEN_XML_FAILED)
        return QUIVEN_RC_FAIL;
    return r;
}

int quiven_parser_xml_finish(quiven_subentry *sub, quiven_flow *flow)
{
    auto *s = static_cast<quiven_xml_state *>(sub->slot->instance);
    if (s == nullptr || (s->flags & QUIVEN_XML_CLOSED))
        return QUIVEN_RC_OK;
    s->flow = flow;
    // The bytes waiting in the block are read too (libxml2 is not told the
    // document ended), as every chunking has the same bytes waiting.
    if (s->ctxt != nullptr && s->block_used != 0 && !(s->flags & QUIVEN_XML_IGNORE)) {
        bool stopped = false;
        uint32_t used = s->block_used;
        s->block_used = 0;
        int d = (s->flags & QUIVEN_XML_DECL_OK) ? QUIVEN_XML_COMPLETED : QUIVEN_RC_OK;
        int r = feed_slice(s, s->block, used, false, d, &stopped);
        if (r == QUIVEN_RC_FAIL || r == QUIVEN_RC_ABSENT)
            return r;
        if (s->flags & QUIVEN_XML_CLOSED)
            return QUIVEN_RC_OK;
    }
    return nodes_finish(s, flow);
}

// ---- registration ----------------------------------------------------------------------

const quiven_parser_ops quiven_parser_xml_ops = {
    .name_len = 3,
    .name = "xml",
    .flags = 0,
    .parse = quiven_parser_xml_parse,
    .alloc = quiven_parser_xml_create,
    .destroy = quiven_parser_xml_destroy,
    .ctx_alloc = nullptr,
    .arg_alloc = quiven_parser_xml_args_create,
    .arg_shm_alloc = quiven_parser_xml_arg_shm_alloc,
    .arg_apply = quiven_parser_common_arg_apply,
    .arg_clone = quiven_parser_xml_arg_clone,
    .arg_destroy = quiven_parser_xml_arg_destroy,
    .ctx_free = nullptr,
    .finish = quiven_parser_xml_finish,
};

namespace {
int xml_module_init(quiven_handle *handle, quiven_shm_loader *, jlog *log)
{
    xmlSetGenericErrorFunc(nullptr, silent_error);
    xmlSetStructuredErrorFunc(nullptr, silent_structured_error);
    return quiven_handle_parser_add(handle, QUIVEN_PT_XML, &quiven_parser_xml_ops, log);
}
}  // namespace

quiven_module quiven_module_xml = {
    .index = 0, .name_len = 3, .name = "xml", .flags = 1,
    .init = xml_module_init, .free = nullptr, .flow_free = quiven_xml_iconv_cache_free,
    .entry_free = nullptr, .version_id = nullptr, .shm_write = nullptr, .shm_read = nullptr,
    .after_load = nullptr,
};

// The GraphQL parser (see gql.h).

#include "main/parsers/gql.h"

#include <cstring>

#include "main/parsers/parser_children.h"
#include "main/parsers/parser_module.h"
#include "misc/quiven_utils.h"

namespace {

constexpr const char *kFacility = "parser.gql";
constexpr uint32_t kStoreCapacity = 8;
constexpr uint32_t kStackCapacity = 16;

// The answers of the callbacks to the grammar.
constexpr int kGoOn = 0;
// A callback that aborts leaves its reason in pending_attack when it is an attack. chunk_step
// reads that field after the lexer returns to tell an attack from a document that does not parse.
constexpr int kAbort = 1;

quiven_gql_state *state_of(void *user)
{
    return static_cast<quiven_gql_state *>(user);
}

int len_of(quiven_gql_str s)
{
    // The trace formats print with "%.*s", whose precision argument has to be an int.
    return static_cast<int>(s.len);
}

bool same(quiven_gql_str s, const char *text)
{
    return s.len == std::strlen(text) && std::memcmp(s.text, text, s.len) == 0;
}

// True when text lies in the run of the document's own bytes fed to the
// lexer (those live as long as the document entry).
bool in_window(const quiven_gql_state *st, quiven_gql_str s)
{
    // The addresses are compared as integers because ordering pointers into unrelated buffers with
    // < has no defined result in C++. A text that ends exactly at the window's end still counts as
    // inside.
    auto p = reinterpret_cast<uintptr_t>(s.text);
    auto w = reinterpret_cast<uintptr_t>(st->window_start);
    return st->window_start != nullptr && p >= w && p + s.len <= w + st->window_len;
}

// ---- the cursor ---------------------------------------------------------------------

void cursor_container(quiven_gql_state *st, quiven_subentry *sub)
{
    // The cursor has one of its three parts set at a time, so the three setters replace the whole
    // struct. Code that tests one part for null relies on the other two having been cleared here.
    // A cursor on a store means that a key or slot is open but that this occurrence has no value
    // entry yet; entry_new makes one on demand.
    st->cursor = {sub, nullptr, nullptr};
}

void cursor_entry(quiven_gql_state *st, quiven_entry *e)
{
    st->cursor = {nullptr, e, nullptr};
}

void cursor_store(quiven_gql_state *st, quiven_entry_store *store)
{
    st->cursor = {nullptr, nullptr, store};
}

// The container that the cursor lies in: the cursor container, else the
// one that holds the cursor store or entry.
quiven_subentry *cursor_owner(const quiven_gql_state *st)
{
    // After a value such as the 1 in {a: 1, b: 2} the cursor still lies on the store of a. Its
    // owner is the object's container, which is where b has to be opened and what end_container
    // has to leave.
    if (st->cursor.container != nullptr)
        return st->cursor.container;
    if (st->cursor.store != nullptr)
        return st->cursor.store->subentry;
    if (st->cursor.entry != nullptr && st->cursor.entry->parent_store != nullptr)
        return st->cursor.entry->parent_store->subentry;
    return nullptr;
}

// A new value entry in the cursor store becomes the cursor entry.  OK or FAIL.
int entry_new(quiven_gql_state *st)
{
    // The store is the one place a value entry can be made, so a cursor that lies on a container
    // or nowhere is a failure here. Callers open a slot or a key first.
    if (st->cursor.store == nullptr)
        return QUIVEN_RC_FAIL;
    quiven_entry *e = quiven_entry_store_value_add(st->flow, st->cursor.store);
    if (e == nullptr)
        return QUIVEN_RC_FAIL;
    cursor_entry(st, e);
    return QUIVEN_RC_OK;
}

// The cursor entry (made in the cursor store when there is none) goes on
// the stack.  OK or FAIL.
int stack_push(quiven_gql_state *st)
{
    // A field without arguments, alias or selection set has just its store. Opening a construct
    // under it needs an entry to hang things on, so the entry is made at this point and becomes
    // the cursor as well.
    if (st->cursor.entry == nullptr && entry_new(st) != QUIVEN_RC_OK)
        return QUIVEN_RC_FAIL;
    if (quiven_vector_push(st->env, &st->stack, st->cursor.entry) != 0)
        return QUIVEN_RC_FAIL;
    return QUIVEN_RC_OK;
}

void stack_pop(quiven_gql_state *st)
{
    // Popping also restores the cursor to the owner of the construct that just closed. Whatever
    // follows, such as the selection set after a field's arguments, then attaches to that same
    // owner. Each start callback's pushes must be matched by as many pops in its end callback, or
    // later siblings land under the wrong entry.
    cursor_entry(st, static_cast<quiven_entry *>(quiven_vector_pop(&st->stack)));
}

// The owner of the innermost open construct becomes the cursor entry; it
// stays on the stack.
void cursor_top(quiven_gql_state *st)
{
    // Siblings need this reset: the previous field, argument or directive left the cursor
    // somewhere below its own key, and the next one has to open its key on the shared owner.
    cursor_entry(st, static_cast<quiven_entry *>(quiven_vector_last(&st->stack)));
}

// The next slot of the cursor container (its one slot for a single-slot
// store, the next index of a list) becomes the cursor store.  OK or FAIL.
int index_open(quiven_gql_state *st)
{
    quiven_subentry *c = st->cursor.container;
    if (c == nullptr || c->children == nullptr)
        return QUIVEN_RC_FAIL;
    quiven_store_key key;
    // For a list the next index equals the number of slots so far: with two elements stored, keys
    // 0 and 1 exist and the new one is 2. A single-slot store keeps using key 0, so opening it
    // again gives the same slot.
    quiven_store_key_set_int(&key, quiven_store_type_of(c->children) == QUIVEN_STORE_STUB
                                       ? 0
                                       : c->children->count(c->children));
    quiven_entry_store *store = nullptr;
    if (quiven_subentry_entry_store_get(c, &key, st->flow, &store, 0) != QUIVEN_RC_OK)
        return QUIVEN_RC_FAIL;
    cursor_store(st, store);
    return QUIVEN_RC_OK;
}

bool executable_type(uint32_t type)
{
    return type == QUIVEN_PT_GQL_QUERY || type == QUIVEN_PT_GQL_MUTATION ||
           type == QUIVEN_PT_GQL_SUBSCRIPTION || type == QUIVEN_PT_GQL_FRAGMENT;
}

// Opens `name` in the cursor container: a new name's entry store becomes
// the cursor store; a name seen before gets a new value entry, the cursor
// entry (under an operation or a fragment, the earlier occurrence gets its
// own value entry first).  OK or FAIL.
int key_open(quiven_gql_state *st, quiven_gql_str name)
{
    quiven_subentry *c = st->cursor.container;
    if (c == nullptr || c->children == nullptr)
        return QUIVEN_RC_FAIL;
    quiven_store_key key;
    quiven_store_key_set_str(&key, name.text, name.len);
    auto *found = static_cast<quiven_entry_store *>(c->children->get(c->children, &key));
    // A new name gets a store and no value entry, so a plain field costs no entry until a value,
    // alias, argument or selection set needs one.
    if (found == nullptr) {
        uint32_t flags = QUIVEN_ESG_NO_QUEUE;
        // A borrowed key needs bytes that outlive the lexer's piece. Names inside the window are
        // the document's own bytes. During substitution the name is the key of a store that
        // already sits in the entry tree, passed on by frame_step. Other names are left without
        // the flag.
        if (in_window(st, name) || (st->flags & QUIVEN_GQL_SUBSTITUTING))
            flags |= QUIVEN_ESG_BORROW;
        quiven_entry_store *store = nullptr;
        if (quiven_subentry_entry_store_get(c, &key, st->flow, &store, flags) != QUIVEN_RC_OK)
            return QUIVEN_RC_FAIL;
        cursor_store(st, store);
        return QUIVEN_RC_OK;
    }
    // The check covers containers directly below an operation or fragment. In { id id } the first
    // id has a store without values, so it is given one before the second adds its own, and the
    // store ends with two. One level deeper, as in { a { id id } }, the same pair ends with one.
    quiven_subentry *up = quiven_subentry_parent_get(c);
    if (up != nullptr && executable_type(quiven_subentry_type(up)) &&
        quiven_entry_store_count(found, QUIVEN_KIND_VALUE) == 0 &&
        quiven_entry_store_value_add(st->flow, found) == nullptr)
        return QUIVEN_RC_FAIL;
    quiven_entry *e = quiven_entry_store_value_add(st->flow, found);
    if (e == nullptr)
        return QUIVEN_RC_FAIL;
    cursor_entry(st, e);
    return QUIVEN_RC_OK;
}

// Opens a container of `type` on the cursor entry (made in the cursor
// store when there is none; an existing container of the type is reused),
// then its slot (single-slot store) or `name` (keyed store).  *out, when
// given, gets the container.  OK or FAIL.
int container_open(quiven_gql_state *st, uint32_t type, uint32_t store_type,
                   const quiven_gql_str *name, quiven_subentry **out = nullptr)
{
    // The cursor must be on an entry or a store when this runs. On a container with no slot
    // opened, entry_new fails; start_container therefore opens a list index beforehand.
    quiven_subentry *sub = nullptr;
    if (st->cursor.entry != nullptr)
        sub = quiven_entry_subentry_get(st->cursor.entry, type);
    // Reuse is what gathers siblings: the fields of one selection set are opened one after another
    // on the same owner entry, and from the second on they find the container the first one made
    // and add their key to it.
    if (sub != nullptr && sub->children != nullptr) {
        cursor_container(st, sub);
        if (out != nullptr)
            *out = sub;
        // A reused single-slot container leads back to the value entry already in its slot, so
        // further content joins that entry. Without one the slot is opened and the cursor rests on
        // its store, as for a new container.
        if (store_type == QUIVEN_STORE_STUB) {
            quiven_store_key key;
            quiven_store_key_set_int(&key, 0);
            auto *slot = static_cast<quiven_entry_store *>(sub->children->get(sub->children, &key));
            quiven_entry *first = slot != nullptr ? quiven_entry_store_first(slot, QUIVEN_KIND_VALUE)
                                                  : nullptr;
            if (first != nullptr) {
                cursor_entry(st, first);
                return QUIVEN_RC_OK;
            }
            return index_open(st);
        }
        // Without a name the cursor stays on the container itself. Objects and lists use this:
        // their keys or indexes are opened later by obj_field_open, value_store or
        // start_container.
        return name != nullptr ? key_open(st, *name) : QUIVEN_RC_OK;
    }
    if (st->cursor.entry == nullptr && entry_new(st) != QUIVEN_RC_OK)
        return QUIVEN_RC_FAIL;
    sub = quiven_parser_container_add(st->flow, st->cursor.entry, type, store_type, kStoreCapacity);
    if (sub == nullptr)
        return QUIVEN_RC_FAIL;
    cursor_container(st, sub);
    if (out != nullptr)
        *out = sub;
    if (store_type == QUIVEN_STORE_STUB)
        return index_open(st);
    return name != nullptr ? key_open(st, *name) : QUIVEN_RC_OK;
}

// The cursor entry, made in the cursor store when the key step left none.
quiven_entry *cursor_entry_take(quiven_gql_state *st)
{
    if (st->cursor.entry == nullptr && entry_new(st) != QUIVEN_RC_OK)
        return nullptr;
    return st->cursor.entry;
}

int abort_with(quiven_gql_state *st, uint32_t attack, const char *what)
{
    // The attack is just noted here, since the callback runs inside the lexer. chunk_step records
    // it on the document entry once the lexer has returned.
    st->pending_attack = attack;
    JLOG(st->env->log, JLOG_TRACE, kFacility, "gql parser attack: %s", what);
    return kAbort;
}

int rc(int r)
{
    return r == QUIVEN_RC_OK ? kGoOn : kAbort;
}

// ---- values -------------------------------------------------------------------------

constexpr uint32_t kMaxCodePoint = 0x10FFFF;

// Writes a code point in UTF-8; the number of bytes.
size_t utf8_put(char *out, uint32_t cp)
{
    // The ranges follow the UTF-8 lengths. For example 0xE9 becomes C3 A9, 0x20AC becomes E2 82 AC
    // and 0x1F600 becomes F0 9F 98 80. The caller must leave room for up to four bytes and keep
    // the code point at or below kMaxCodePoint, as the last branch does not check it.
    if (cp < 0x80) {
        out[0] = static_cast<char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        out[0] = static_cast<char>(0xC0 | (cp >> 6));
        out[1] = static_cast<char>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (cp >> 12));
        out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (cp >> 18));
    out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (cp & 0x3F));
    return 4;
}

// Declared ahead because values and substitution call each other: a $name value leads through
// substitute back to process_value. The recursion ends there, since substitute_scalar passes on
// raw or literal kinds and not the variable kind.
int process_value(quiven_gql_state *st, quiven_gql_str text, uint32_t kind);

// The text as the cursor's value: a value entry (the next slot of a list)
// with the text as its complete data; strings and raw text are queued
// unless they are defaults of variable definitions, literals get the
// literal mark.  The cursor is left where it was.  `owned` (flow memory,
// or null) passes to the entry.  OK or FAIL.
int value_store(quiven_gql_state *st, quiven_gql_str text, uint32_t kind, char *owned)
{
    // Restoring the cursor at the end matters in two places. In a list it must return to the
    // list's container so that the next element takes the next index. On a key's store, a further
    // value for the same key makes another value entry instead of writing to the first.
    quiven_gql_cursor saved = st->cursor;
    int r = QUIVEN_RC_OK;
    if (st->cursor.container != nullptr &&
        quiven_subentry_type(st->cursor.container) == QUIVEN_PT_ARRAY)
        r = index_open(st);
    quiven_entry *e = r == QUIVEN_RC_OK ? cursor_entry_take(st) : nullptr;
    if (e == nullptr) {
        // Nothing has taken the decoded buffer yet at this point, so it is released here.
        quiven_mem_free(st->env->mem, owned);
        return QUIVEN_RC_FAIL;
    }
    // The three cases of ownership: a decoded buffer is adopted, text inside the window is
    // referenced where it is, and all other text is copied because the lexer's piece, or the value
    // it was substituted from, is not known to last. The entry is complete with this one buffer,
    // hence the last-buffer flag.
    uint32_t flags = QUIVEN_ENTRY_BUF_LAST;
    if (owned != nullptr)
        flags |= QUIVEN_ENTRY_BUF_ADOPT;
    else if (!in_window(st, text))
        flags |= QUIVEN_ENTRY_BUF_COPY;
    if (quiven_entry_buf_add(st->flow, e, text.text, text.len, flags) != QUIVEN_RC_OK)
        return QUIVEN_RC_FAIL;
    // The literal mark is read again by substitute_scalar: a default such as 5 keeps its literal
    // kind when it is copied in for $name.
    if (kind == QUIVEN_GQL_VALUE_LITERAL) {
        e->type |= QUIVEN_ET_NOT_PARSED;
    } else if (!(st->flags & QUIVEN_GQL_IN_VARS) || (st->flags & QUIVEN_GQL_IN_DIRECTIVES)) {
        r = quiven_flow_mark_pending_entry(st->flow, e);
        if (r != QUIVEN_RC_OK && r != QUIVEN_RC_ATTACK)
            return QUIVEN_RC_FAIL;
    }
    st->cursor = saved;
    return QUIVEN_RC_OK;
}

// The value entry of `name` (the slot without one) in a container, or null.
quiven_entry *value_entry_get(const quiven_subentry *c, const quiven_gql_str *name)
{
    // Null is accepted here and in subentry_of, which lets the lookups of request_vars_find be
    // chained: a missing step anywhere gives null at the end. When a name has several values the
    // first one is used.
    if (c == nullptr || c->children == nullptr)
        return nullptr;
    quiven_store_key key;
    if (name != nullptr)
        quiven_store_key_set_str(&key, name->text, name->len);
    else
        quiven_store_key_set_int(&key, 0);
    auto *store = static_cast<quiven_entry_store *>(c->children->get(c->children, &key));
    return store != nullptr ? quiven_entry_store_first(store, QUIVEN_KIND_VALUE) : nullptr;
}

quiven_entry *value_entry_named(const quiven_subentry *c, const char *name)
{
    quiven_gql_str s = {std::strlen(name), name};
    return value_entry_get(c, &s);
}

quiven_subentry *subentry_of(const quiven_entry *e, uint32_t type)
{
    return e != nullptr ? quiven_entry_subentry_get(e, type) : nullptr;
}

// The json_obj of the request's variables beside the document, or null.
quiven_subentry *request_vars_find(const quiven_gql_state *st)
{
    // Two request shapes are known. In a JSON body the document's parent container is an object
    // whose "variables" member is itself an object. In a form, "variables" is a parameter whose
    // text was parsed as JSON, so the object lies one slot deeper. An entry that has a JSON object
    // is not tried as a form.
    quiven_entry *p = quiven_entry_parent_get(st->doc);
    if (p == nullptr)
        return nullptr;
    if (quiven_subentry *obj = subentry_of(p, QUIVEN_PT_JSON_OBJ))
        return subentry_of(value_entry_named(obj, "variables"), QUIVEN_PT_JSON_OBJ);
    quiven_subentry *form = subentry_of(p, QUIVEN_PT_URLENC);
    if (form == nullptr)
        return nullptr;
    quiven_subentry *doc = subentry_of(value_entry_named(form, "variables"), QUIVEN_PT_JSON_DOC);
    return subentry_of(value_entry_get(doc, nullptr), QUIVEN_PT_JSON_OBJ);
}

int start_container(quiven_gql_state *st, uint32_t type, uint32_t store_type)
{
    // Inside a list the new container is an element, so its index is opened first. For [[1], [2]]
    // the outer list gets slots 0 and 1, each with a value entry that carries an inner list.
    if (st->cursor.container != nullptr &&
        quiven_subentry_type(st->cursor.container) == QUIVEN_PT_ARRAY &&
        index_open(st) != QUIVEN_RC_OK)
        return QUIVEN_RC_FAIL;
    return container_open(st, type, store_type, nullptr);
}

int end_container(quiven_gql_state *st)
{
    // The cursor may lie on the container itself (a list after its last element) or on the store
    // or entry of its last key, so the container is found through its owner. Moving to the parent
    // container lets an outer list or object continue with its next element or field.
    quiven_subentry *c = cursor_owner(st);
    if (c == nullptr)
        return QUIVEN_RC_FAIL;
    cursor_container(st, quiven_subentry_parent_get(c));
    return QUIVEN_RC_OK;
}

int obj_field_open(quiven_gql_state *st, quiven_gql_str name)
{
    quiven_subentry *c = cursor_owner(st);
    if (c == nullptr)
        return QUIVEN_RC_FAIL;
    // The cursor is taken back from the previous field's value to the object before the new key is
    // opened.
    cursor_container(st, c);
    return key_open(st, name);
}

// One scalar of a substituted value (an entry with data; one without is
// a container): its data as a value at the cursor.
int substitute_scalar(quiven_gql_state *st, const quiven_entry *e, bool request)
{
    // Callers have checked that the entry has data, so the first chunk exists. A value spread over
    // several chunks, or still growing, has no single run of bytes to hand on; it is skipped with
    // a warning and the reference stays without that value.
    const quiven_buf_chunk *c = e->data.first;
    if (c->next != nullptr || !quiven_entry_finished(e)) {
        JLOG(st->env->log, JLOG_WARN, kFacility, "gql parser ignored multi-buffer json chain");
        return QUIVEN_RC_OK;
    }
    // Text is passed as raw rather than as a string because a document default was already
    // unescaped when it was stored. Decoding it again would turn a literal backslash followed by n
    // into a line break. The size limit and the queueing of process_value still apply to each
    // copied scalar.
    uint32_t kind = !request && (e->type & QUIVEN_ET_NOT_PARSED) ? QUIVEN_GQL_VALUE_LITERAL
                                                                 : QUIVEN_GQL_VALUE_RAW;
    return process_value(st, {c->len, c->data}, kind) == kGoOn ? QUIVEN_RC_OK : QUIVEN_RC_FAIL;
}

// A frame of the substitution walk: an entry whose objects and lists are
// being copied, the one being copied, its key being walked, and that
// key's values.
struct subst_frame {
    // The null pointers tell frame_step where it is: no sub means look for the next object or list
    // on the entry, a sub without a store means open its next key, and both set means go on with
    // that key's values.
    const quiven_entry *entry;
    quiven_arraymap_iter subs;
    quiven_subentry *sub;
    bool list;
    quiven_store_iter stores;
    quiven_entry_store *store;
    quiven_list_iter values;
};

int frame_push(quiven_gql_state *st, quiven_vector *frames, const quiven_entry *e)
{
    // The zeroed memory is part of the protocol: a new frame has to start with sub and store null.
    // The vector holds pointers to frames, so a frame keeps its address while others are pushed
    // above it.
    auto *f = static_cast<subst_frame *>(quiven_mem_calloc(st->env, 1, sizeof(subst_frame)));
    if (f == nullptr) {
        JLOG(st->env->log, JLOG_ERR, kFacility, "memory allocation error");
        return QUIVEN_RC_FAIL;
    }
    f->entry = e;
    quiven_arraymap_iter_init(&f->subs, &e->subentries);
    if (quiven_vector_push(st->env, frames, f) != 0) {
        quiven_mem_free(st->env->mem, f);
        return QUIVEN_RC_FAIL;
    }
    return QUIVEN_RC_OK;
}

void frames_free(quiven_gql_state *st, quiven_vector *frames)
{
    // Frames are left over when a step failed in the middle of the walk. After a complete walk the
    // vector is already empty and just its own storage is released.
    while (void *f = quiven_vector_pop(frames))
        quiven_mem_free(st->env->mem, f);
    quiven_vector_deinit(st->env->mem, frames);
}

// One step of the walk on its top frame.  OK or FAIL.
int frame_step(quiven_gql_state *st, quiven_vector *frames, bool request)
{
    // For {"a": [1]} the steps run: start the object, open key a, push a frame for the list's
    // entry, start the list, take index 0, copy 1, find index 0 used up, end the list, pop its
    // frame, find key a used up, end the object, pop. One step makes at most one such move, so
    // nesting costs frames in flow memory and no call depth.
    auto *f = static_cast<subst_frame *>(quiven_vector_last(frames));
    // Request values come from the JSON parser and document defaults from this one, so the same
    // shape has different container types. The copy is built with this parser's own types in both
    // cases.
    uint32_t obj_type = request ? QUIVEN_PT_JSON_OBJ : QUIVEN_PT_DICT;
    uint32_t list_type = request ? QUIVEN_PT_JSON_ARRAY : QUIVEN_PT_ARRAY;
    if (f->sub == nullptr) {
        while (quiven_arraymap_iter_has_next(&f->subs)) {
            auto *s = static_cast<quiven_subentry *>(quiven_arraymap_iter_next(&f->subs));
            if (s == nullptr || s->children == nullptr)
                continue;
            uint32_t t = quiven_subentry_type(s);
            // Other containers on the entry are passed over. A variable's entry also carries the
            // type container that cb_var opened, which must not be copied in as part of its value.
            if (t != obj_type && t != list_type)
                continue;
            f->sub = s;
            f->list = t == list_type;
            f->store = nullptr;
            s->children->iter_init(&f->stores, s->children);
            // The walk goes through the same callbacks as the grammar, so a substituted object or
            // list is built and traced like one written in the document.
            if (f->list)
                return quiven_gql_callbacks_table.start_list(st) == kGoOn ? QUIVEN_RC_OK
                                                                           : QUIVEN_RC_FAIL;
            return quiven_gql_callbacks_table.start_obj(st) == kGoOn ? QUIVEN_RC_OK
                                                                      : QUIVEN_RC_FAIL;
        }
        // An entry with no object or list left is finished. One that had neither, and no data,
        // contributes nothing.
        quiven_mem_free(st->env->mem, quiven_vector_pop(frames));
        return QUIVEN_RC_OK;
    }
    if (f->store == nullptr) {
        while (f->stores.has_next(&f->stores)) {
            auto *store = static_cast<quiven_entry_store *>(f->stores.next(&f->stores));
            if (store == nullptr)
                continue;
            f->store = store;
            const quiven_entry_kind_item *values = quiven_entry_store_kind(store, QUIVEN_KIND_VALUE);
            if (values != nullptr)
                quiven_list_iter_init(&f->values, values->entries);
            else
                quiven_list_iter_init_empty(&f->values);
            // Lists need no key here, since value_store and start_container open the next index
            // for each element by themselves.
            if (!f->list && (store->key.flags & QUIVEN_STORE_KEY_KIND) == QUIVEN_STORE_KEY_STR &&
                quiven_gql_callbacks_table.obj_field(st, {store->key.str.len, store->key.str.data}) !=
                    kGoOn)
                return QUIVEN_RC_FAIL;
            return QUIVEN_RC_OK;
        }
        // Clearing sub sends the next step back to the entry's remaining containers. The end
        // callback then moves the cursor out of the copy.
        f->sub = nullptr;
        int r = f->list ? quiven_gql_callbacks_table.end_list(st)
                        : quiven_gql_callbacks_table.end_obj(st);
        return r == kGoOn ? QUIVEN_RC_OK : QUIVEN_RC_FAIL;
    }
    if (!quiven_list_iter_has_next(&f->values)) {
        f->store = nullptr;
        return QUIVEN_RC_OK;
    }
    auto *e = static_cast<const quiven_entry *>(quiven_list_iter_next(&f->values));
    // An entry with data is a leaf. One without is taken as nested and gets its own frame, which
    // is walked to its end before this key's next value.
    if (e->data.total != 0)
        return substitute_scalar(st, e, request);
    return frame_push(st, frames, e);
}

// Copies the value of a variable entry in at the cursor: a request value
// (JSON) or a document value (a variable's default).  Objects and lists
// are walked with a stack of frames in the flow's memory.  OK or FAIL.
int substitute(quiven_gql_state *st, const quiven_entry *v, bool request)
{
    if (v->data.total != 0)
        return substitute_scalar(st, v, request);
    quiven_vector frames;
    if (quiven_vector_init(st->env, &frames, kStackCapacity) != 0)
        return QUIVEN_RC_FAIL;
    int r = frame_push(st, &frames, v);
    while (r == QUIVEN_RC_OK && quiven_vector_len(&frames) != 0)
        r = frame_step(st, &frames, request);
    frames_free(st, &frames);
    return r;
}

int substitute_marked(quiven_gql_state *st, const quiven_entry *v, bool request)
{
    // The mark tells key_open that names now come from stored keys. It is cleared on failure as
    // well, so that names read later are judged by the window again.
    st->flags |= QUIVEN_GQL_SUBSTITUTING;
    int r = substitute(st, v, request);
    st->flags &= static_cast<uint8_t>(~QUIVEN_GQL_SUBSTITUTING);
    return r;
}

// Saves the cursor under the variable's name, to be filled after the
// final piece.  OK or FAIL.
int reference_defer(quiven_gql_state *st, quiven_gql_str name)
{
    if (st->deferred == nullptr) {
        st->deferred = quiven_hashmap_alloc(st->env, kStoreCapacity);
        if (st->deferred == nullptr)
            return QUIVEN_RC_FAIL;
    }
    // A variable used several times gets one list with a saved cursor for each use, so all of them
    // are filled.
    auto *list = static_cast<quiven_list *>(quiven_hashmap_get(st->deferred, name.text, name.len));
    if (list == nullptr) {
        list = quiven_list_alloc(st->env);
        if (list == nullptr)
            return QUIVEN_RC_FAIL;
        // The name is copied because its text may belong to a lexer piece that is gone by the time
        // the references are filled. Once the put succeeds the list belongs to the map, which is
        // why the failures below free just the saved cursor; quiven_parser_gql_destroy releases
        // the rest.
        if (quiven_hashmap_put(st->env, st->deferred, name.text, name.len, list,
                               QUIVEN_HASHMAP_PUT_COPY) != 0) {
            quiven_list_free(st->env->mem, list);
            return QUIVEN_RC_FAIL;
        }
    }
    auto *saved = static_cast<quiven_gql_cursor *>(quiven_mem_malloc(st->env, sizeof(quiven_gql_cursor)));
    if (saved == nullptr) {
        JLOG(st->env->log, JLOG_ERR, kFacility, "memory allocation error");
        return QUIVEN_RC_FAIL;
    }
    *saved = st->cursor;
    if (quiven_list_add(st->env, list, saved) != 0) {
        quiven_mem_free(st->env->mem, saved);
        return QUIVEN_RC_FAIL;
    }
    return QUIVEN_RC_OK;
}

// A $name value.  OK or FAIL.
int variable_reference(quiven_gql_state *st, quiven_gql_str name)
{
    // A $name inside the variable definitions is not followed, nor is one in an operation that has
    // declared no variables. In both cases the cursor's slot is left as it is and the parse goes
    // on.
    if ((st->flags & QUIVEN_GQL_IN_VARS) ||
        (st->op_vars == nullptr && !(st->flags & QUIVEN_GQL_IN_FRAGMENT)))
        return QUIVEN_RC_OK;
    // A result of null is not remembered, so a later reference looks again.
    if (st->request_vars == nullptr)
        st->request_vars = request_vars_find(st);
    // A value sent with the request takes precedence over the default in the document. A fragment
    // has no definitions of its own, and the operations that declare its variables may come later
    // in the document, so its defaults have to wait for deferred_fill.
    if (const quiven_entry *v = value_entry_get(st->request_vars, &name))
        return substitute_marked(st, v, true);
    if (st->flags & QUIVEN_GQL_IN_FRAGMENT)
        return reference_defer(st, name);
    if (const quiven_entry *v = value_entry_get(st->op_vars, &name))
        return substitute_marked(st, v, false);
    return QUIVEN_RC_OK;
}

int process_value(quiven_gql_state *st, quiven_gql_str text, uint32_t kind)
{
    if (kind == QUIVEN_GQL_VALUE_VARIABLE)
        return rc(variable_reference(st, text));
    char *owned = nullptr;
    // A null buffer after a successful call means the string had no escapes and its text is used
    // where it stands. A malformed escape or failed allocation aborts the parse.
    if (kind == QUIVEN_GQL_VALUE_STRING) {
        uint64_t len = 0;
        if (!quiven_gql_string_unescape(st->env, text, &owned, &len))
            return kAbort;
        if (owned != nullptr) {
            text = {len, owned};
            JLOG(st->env->log, JLOG_TRACE, kFacility, "gql parser unescaped value[%.*s]",
                 len_of(text), text.text);
        }
    }
    if (st->limits != nullptr && text.len > st->limits->value_size) {
        quiven_mem_free(st->env->mem, owned);
        return abort_with(st, QUIVEN_ATTACK_GQL_VALUE_SIZE, "value size");
    }
    return rc(value_store(st, text, kind, owned));
}

// ---- the callbacks ----------------------------------------------------------------------

const char *exec_name(uint32_t type)
{
    switch (type) {
    case QUIVEN_GQL_EXEC_MUTATION: return "mutation";
    case QUIVEN_GQL_EXEC_SUBSCRIPTION: return "subscription";
    case QUIVEN_GQL_EXEC_FRAGMENT: return "fragment";
    default: return "query";
    }
}

#define GQL_TRACE(st, ...) JLOG((st)->env->log, JLOG_TRACE, kFacility, __VA_ARGS__)

int cb_executable_name(void *user, uint32_t type, quiven_gql_str name)
{
    quiven_gql_state *st = state_of(user);
    if (name.len != 0)
        GQL_TRACE(st, "gql parser process %s[%.*s]", exec_name(type), len_of(name), name.text);
    else
        GQL_TRACE(st, "gql parser process %s", exec_name(type));
    if (type == QUIVEN_GQL_EXEC_FRAGMENT)
        st->flags |= QUIVEN_GQL_IN_FRAGMENT;
    else
        st->flags &= static_cast<uint8_t>(~QUIVEN_GQL_IN_FRAGMENT);
    // Each operation or fragment starts with no variables declared; cb_var sets the field at the
    // first definition. Without the reset, a reference in a second operation would be filled from
    // the defaults of the first.
    st->op_vars = nullptr;
    // Between definitions the top of the stack is the document's own value entry, pushed by the
    // first parse call, so the definitions become siblings under it.
    cursor_top(st);
    return rc(container_open(st, type, QUIVEN_STORE_HASHMAP, &name));
}

int cb_start_selection_set(void *user)
{
    quiven_gql_state *st = state_of(user);
    GQL_TRACE(st, "gql parser process start selection set");
    // The depth counts open selection sets: in { a { b } } field a is read at depth 1 and b at
    // depth 2. With a limit of 2 a third nested set is an attack.
    st->depth++;
    if (st->limits != nullptr && st->depth > st->limits->depth)
        return abort_with(st, QUIVEN_ATTACK_GQL_DEPTH, "depth");
    return rc(stack_push(st));
}

int cb_end_selection_set(void *user)
{
    quiven_gql_state *st = state_of(user);
    GQL_TRACE(st, "gql parser process end selection set");
    st->depth--;
    // The field, operation or fragment type that owned the set is the cursor again.
    stack_pop(st);
    return kGoOn;
}

int cb_field(void *user, quiven_gql_str alias, quiven_gql_str name)
{
    quiven_gql_state *st = state_of(user);
    if (alias.len != 0)
        GQL_TRACE(st, "gql parser process field[%.*s:%.*s]", len_of(alias), alias.text,
                  len_of(name), name.text);
    else
        GQL_TRACE(st, "gql parser process field[%.*s]", len_of(name), name.text);
    // The count runs over the whole document and is kept when limits are in force. With a limit of
    // 3 the fourth alias aborts.
    if (alias.len != 0 && st->limits != nullptr && ++st->aliases > st->limits->aliases)
        return abort_with(st, QUIVEN_ATTACK_GQL_ALIASES, "aliases");
    // The two names are looked for among the fields at depth 1, and the test is by the field's
    // name, so an alias in front does not change the outcome.
    if (st->limits != nullptr && st->depth == 1 && !(st->limits->flags & TS_GQL_INTROSPECTION) &&
        (same(name, "__schema") || same(name, "__type")))
        return abort_with(st, QUIVEN_ATTACK_GQL_INTROSPECTION, "introspection");
    cursor_top(st);
    if (container_open(st, QUIVEN_PT_DICT, QUIVEN_STORE_HASHMAP, &name) != QUIVEN_RC_OK)
        return kAbort;
    if (alias.len == 0)
        return kGoOn;
    // The field's entry is kept in hand because opening the alias container moves the cursor below
    // it. key_open gives each occurrence of a name its own entry, so this container is new and the
    // cursor lies on its slot's store, as the next step requires.
    quiven_entry *field = cursor_entry_take(st);
    if (field == nullptr ||
        container_open(st, QUIVEN_PT_GQL_ALIAS, QUIVEN_STORE_STUB, nullptr) != QUIVEN_RC_OK)
        return kAbort;
    quiven_entry *a = quiven_entry_store_value_add(st->flow, st->cursor.store);
    if (a == nullptr ||
        quiven_entry_buf_add(st->flow, a, alias.text, alias.len,
                             QUIVEN_ENTRY_BUF_LAST |
                                 (in_window(st, alias) ? 0 : QUIVEN_ENTRY_BUF_COPY)) != QUIVEN_RC_OK)
        return kAbort;
    // Arguments, directives and the selection set that follow belong to the field and not to its
    // alias.
    cursor_entry(st, field);
    return kGoOn;
}

int cb_start_args(void *user)
{
    quiven_gql_state *st = state_of(user);
    GQL_TRACE(st, "gql parser process start args");
    // Two entries go on the stack: first the owner of the arguments, then the value entry in the
    // slot of the argument container. cb_arg finds the second on top and keeps the arguments in
    // one dictionary on it.
    if (stack_push(st) != QUIVEN_RC_OK ||
        container_open(st, QUIVEN_PT_GQL_ARG, QUIVEN_STORE_STUB, nullptr) != QUIVEN_RC_OK)
        return kAbort;
    return rc(stack_push(st));
}

int cb_end_args(void *user)
{
    quiven_gql_state *st = state_of(user);
    GQL_TRACE(st, "gql parser process end args");
    // The first pop removes the argument slot's entry, the second returns the cursor to the field
    // or directive that took the arguments.
    stack_pop(st);
    stack_pop(st);
    return kGoOn;
}

int cb_arg(void *user, quiven_gql_str name)
{
    quiven_gql_state *st = state_of(user);
    GQL_TRACE(st, "gql parser process arg[%.*s]", len_of(name), name.text);
    cursor_top(st);
    return rc(container_open(st, QUIVEN_PT_DICT, QUIVEN_STORE_HASHMAP, &name));
}

int cb_value(void *user, quiven_gql_str text, uint32_t kind)
{
    quiven_gql_state *st = state_of(user);
    GQL_TRACE(st, "gql parser process value[%s%.*s]", kind == QUIVEN_GQL_VALUE_VARIABLE ? "$" : "",
              len_of(text), text.text);
    return process_value(st, text, kind);
}

int cb_start_list(void *user)
{
    quiven_gql_state *st = state_of(user);
    GQL_TRACE(st, "gql parser process start list");
    return rc(start_container(st, QUIVEN_PT_ARRAY, QUIVEN_STORE_VECTOR));
}

int cb_end_list(void *user)
{
    quiven_gql_state *st = state_of(user);
    GQL_TRACE(st, "gql parser process end list");
    return rc(end_container(st));
}

int cb_start_obj(void *user)
{
    quiven_gql_state *st = state_of(user);
    GQL_TRACE(st, "gql parser process start obj");
    return rc(start_container(st, QUIVEN_PT_DICT, QUIVEN_STORE_HASHMAP));
}

int cb_end_obj(void *user)
{
    quiven_gql_state *st = state_of(user);
    GQL_TRACE(st, "gql parser process end obj");
    return rc(end_container(st));
}

int cb_obj_field(void *user, quiven_gql_str name)
{
    quiven_gql_state *st = state_of(user);
    GQL_TRACE(st, "gql parser process obj field[%.*s]", len_of(name), name.text);
    return rc(obj_field_open(st, name));
}

int cb_start_directives(void *user)
{
    quiven_gql_state *st = state_of(user);
    GQL_TRACE(st, "gql parser process start directives");
    // The flag makes value_store queue directive arguments even while variable definitions are
    // being read.
    st->flags |= QUIVEN_GQL_IN_DIRECTIVES;
    return rc(stack_push(st));
}

int cb_end_directives(void *user)
{
    quiven_gql_state *st = state_of(user);
    GQL_TRACE(st, "gql parser process end directives");
    st->flags &= static_cast<uint8_t>(~QUIVEN_GQL_IN_DIRECTIVES);
    stack_pop(st);
    return kGoOn;
}

int cb_directive(void *user, quiven_gql_str name)
{
    quiven_gql_state *st = state_of(user);
    GQL_TRACE(st, "gql parser process directive[%.*s]", len_of(name), name.text);
    cursor_top(st);
    return rc(container_open(st, QUIVEN_PT_GQL_DIR, QUIVEN_STORE_HASHMAP, &name));
}

int cb_fragment_spread(void *user, quiven_gql_str name)
{
    quiven_gql_state *st = state_of(user);
    GQL_TRACE(st, "gql parser process fragment spread[%.*s]", len_of(name), name.text);
    cursor_top(st);
    return rc(container_open(st, QUIVEN_PT_GQL_SPREAD, QUIVEN_STORE_HASHMAP, &name));
}

int cb_inline_fragment(void *user, quiven_gql_str type)
{
    quiven_gql_state *st = state_of(user);
    if (type.len != 0)
        GQL_TRACE(st, "gql parser process inline fragment on type[%.*s]", len_of(type), type.text);
    else
        GQL_TRACE(st, "gql parser process inline fragment");
    cursor_top(st);
    // A selection set with both "... on A" and "... on B" gets one inline container: the second
    // finds the existing slot entry and adds B as a key beside A. A fragment without a type
    // condition comes with a zero-length type and is opened by the same path.
    if (container_open(st, QUIVEN_PT_GQL_INLINE, QUIVEN_STORE_STUB, nullptr) != QUIVEN_RC_OK)
        return kAbort;
    return rc(container_open(st, QUIVEN_PT_GQL_TYPE, QUIVEN_STORE_HASHMAP, &type));
}

int cb_fragment_type(void *user, quiven_gql_str type)
{
    quiven_gql_state *st = state_of(user);
    GQL_TRACE(st, "gql parser process fragment definition on type[%.*s]", len_of(type), type.text);
    // There is no return to the top of the stack here: the cursor must still be on the fragment's
    // name as cb_executable_name left it. The selection set that follows then hangs below the
    // type.
    return rc(container_open(st, QUIVEN_PT_GQL_TYPE, QUIVEN_STORE_HASHMAP, &type));
}

int cb_start_vars(void *user)
{
    quiven_gql_state *st = state_of(user);
    GQL_TRACE(st, "gql parser process start vars");
    st->flags |= QUIVEN_GQL_IN_VARS;
    return rc(stack_push(st));
}

int cb_end_vars(void *user)
{
    quiven_gql_state *st = state_of(user);
    GQL_TRACE(st, "gql parser process end vars");
    st->flags &= static_cast<uint8_t>(~QUIVEN_GQL_IN_VARS);
    stack_pop(st);
    return kGoOn;
}

int cb_var(void *user, quiven_gql_str name, quiven_gql_str type)
{
    quiven_gql_state *st = state_of(user);
    GQL_TRACE(st, "gql parser process var[%.*s]", len_of(name), name.text);
    cursor_top(st);
    quiven_subentry *vars = nullptr;
    if (container_open(st, QUIVEN_PT_GQL_VAR, QUIVEN_STORE_HASHMAP, &name, &vars) != QUIVEN_RC_OK)
        return kAbort;
    // All variables of one operation share one container, so it is noted at the first of them.
    // op_vars serves references in this operation, while the list keeps the containers of all
    // operations for deferred_fill.
    if (st->op_vars == nullptr) {
        st->op_vars = vars;
        if (quiven_list_add(st->env, &st->var_containers, vars) != 0)
            return kAbort;
    }
    // The entry is made even for a variable without a default, as it carries the type. Going back
    // to it afterwards puts a default value, if one follows, on the variable and not below its
    // type.
    quiven_entry *v = cursor_entry_take(st);
    if (v == nullptr ||
        container_open(st, QUIVEN_PT_GQL_TYPE, QUIVEN_STORE_HASHMAP, &type) != QUIVEN_RC_OK)
        return kAbort;
    cursor_entry(st, v);
    return kGoOn;
}

#undef GQL_TRACE

// ---- parse calls ----------------------------------------------------------------------

// Fills the references of fragment definitions from the defaults of every
// operation that declares them.  OK or FAIL.
int deferred_fill(quiven_gql_state *st)
{
    if (st->deferred == nullptr)
        return QUIVEN_RC_OK;
    quiven_hashmap_iter it;
    quiven_hashmap_iter_init(&it, st->deferred);
    while (quiven_hashmap_iter_has_next(&it)) {
        quiven_hashmap_entry *he = quiven_hashmap_iter_next_entry(&it);
        quiven_gql_str name = {he->key.len, he->key.data};
        quiven_list_iter saved;
        quiven_list_iter_init(&saved, static_cast<quiven_list *>(he->value));
        while (quiven_list_iter_has_next(&saved)) {
            auto *cur = static_cast<quiven_gql_cursor *>(quiven_list_iter_next(&saved));
            quiven_list_iter vars;
            quiven_list_iter_init(&vars, &st->var_containers);
            // Operations that do not declare the name are passed over. If two operations give $n
            // the defaults 1 and 2, both are copied in at the reference. Request values need no
            // second look here, because variable_reference tried them before deferring.
            while (quiven_list_iter_has_next(&vars)) {
                auto *c = static_cast<quiven_subentry *>(quiven_list_iter_next(&vars));
                const quiven_entry *v = value_entry_get(c, &name);
                if (v == nullptr)
                    continue;
                // The saved cursor is set again before each copy, since copying an object or list
                // leaves the cursor elsewhere.
                st->cursor = *cur;
                if (substitute_marked(st, v, false) != QUIVEN_RC_OK)
                    return QUIVEN_RC_FAIL;
            }
        }
    }
    return QUIVEN_RC_OK;
}

int attack_result(quiven_gql_state *st, uint32_t type)
{
    // The attack goes on the document entry, whichever value or field raised it.
    return quiven_gql_attack_add(st->flow, st->doc, type) == QUIVEN_RC_OK ? QUIVEN_RC_ATTACK
                                                                          : QUIVEN_RC_FAIL;
}

int chunk_step(void *user, const char *bytes, size_t len, bool final)
{
    quiven_gql_state *st = state_of(user);
    // The size is checked before the piece reaches the lexer and covers all data the entry has so
    // far, so a document sent in small pieces meets the same limit.
    if (st->limits != nullptr && st->doc->data.total > st->limits->doc_size) {
        JLOG(st->env->log, JLOG_TRACE, kFacility, "gql parser attack: doc size");
        return attack_result(st, QUIVEN_ATTACK_GQL_DOC_SIZE);
    }
    // The window must be set before lexing, since the callbacks ask in_window about the text they
    // get. A piece that follows directly in memory extends it: 10 bytes and then 5 adjacent ones
    // make a window of 15. A piece elsewhere starts a new window, and text from the earlier run is
    // then copied.
    bool stays = quiven_parser_piece_stays(&st->doc->data, bytes, len, final);
    if (!stays) {
        st->window_start = nullptr;  // its text is copied
        st->window_len = 0;
    } else if (st->window_start != nullptr && bytes == st->window_start + st->window_len) {
        st->window_len += len;
    } else {
        st->window_start = bytes;
        st->window_len = len;
    }
    if (quiven_gql_lex(st->lexer, bytes, len, final, stays) != 0) {
        // With no attack noted, a stop is taken to mean that the bytes are not a document of this
        // kind.
        if (st->pending_attack == QUIVEN_GQL_ATTACK_NONE)
            return QUIVEN_RC_ABSENT;
        // An attack that cannot be recorded fails the parse rather than pass unseen.
        return attack_result(st, st->pending_attack);
    }
    if (!final)
        return QUIVEN_RC_OK;
    // This waits for the last piece because an operation declaring a fragment's variable may stand
    // anywhere in the document.
    if (deferred_fill(st) != QUIVEN_RC_OK) {
        JLOG(st->env->log, JLOG_ERR, kFacility, "memory allocation error");
        return QUIVEN_RC_FAIL;
    }
    return QUIVEN_RC_OK;
}

// The values of a parameter: the value entries of its key, or none.
const quiven_entry_kind_item *param_values(const quiven_subentry *form, const char *name)
{
    if (form->children == nullptr)
        return nullptr;
    quiven_store_key key;
    quiven_store_key_set_str(&key, name, std::strlen(name));
    auto *store = static_cast<quiven_entry_store *>(form->children->get(form->children, &key));
    return store != nullptr ? quiven_entry_store_kind(store, QUIVEN_KIND_VALUE) : nullptr;
}

struct value_size_walk {
    quiven_flow *flow;
    uint32_t limit;
    bool recorded;
};

int value_size_visit(quiven_entry *e, void *user, quiven_entry_kind_item *, uint32_t)
{
    auto *w = static_cast<value_size_walk *>(user);
    // Entries of other kinds are not measured themselves, but the answer lets the walk go on.
    if (quiven_entry_kind_of(e) != QUIVEN_KIND_VALUE)
        return QUIVEN_RC_OK;
    for (const quiven_buf_chunk *c = e->data.first; c != nullptr; c = c->next) {
        // Lengths are compared chunk by chunk, not as a sum. If the attack cannot be recorded the
        // walk continues with the next entry.
        if (c->len > w->limit) {
            if (quiven_gql_attack_add(w->flow, e, QUIVEN_ATTACK_GQL_VALUE_SIZE) == QUIVEN_RC_OK) {
                w->recorded = true;
                return QUIVEN_RC_ATTACK;  // one is enough: the walk stops
            }
            break;
        }
    }
    return QUIVEN_RC_OK;
}

}  // namespace

// The initialiser is positional, so its order must match the members of the struct. It stands
// outside the unnamed namespace because frame_step above uses it through its declaration.
const quiven_gql_callbacks quiven_gql_callbacks_table = {
    cb_executable_name, cb_start_selection_set, cb_end_selection_set, cb_field,
    cb_start_args,      cb_end_args,            cb_arg,               cb_value,
    cb_start_list,      cb_end_list,            cb_start_obj,         cb_end_obj,
    cb_obj_field,       cb_start_directives,    cb_end_directives,    cb_directive,
    cb_fragment_spread, cb_inline_fragment,     cb_fragment_type,     cb_start_vars,
    cb_end_vars,        cb_var,
};

bool quiven_gql_string_unescape(const quiven_env *env, quiven_gql_str text, char **out,
                                uint64_t *out_len)
{
    *out = nullptr;
    const char *s = text.text;
    const char *end = s + text.len;
    // An empty text skips the search, so its pointer need not be valid. With no backslash the call
    // succeeds with *out null and *out_len untouched, and the caller keeps the original text.
    const char *bs = text.len != 0 ? static_cast<const char *>(std::memchr(s, '\\', text.len)) : nullptr;
    if (bs == nullptr)
        return true;
    auto *buf = static_cast<char *>(quiven_mem_malloc(env, text.len));
    if (buf == nullptr) {
        JLOG(env->log, JLOG_ERR, kFacility, "memory allocation error");
        return false;
    }
    uint64_t n = static_cast<uint64_t>(bs - s);
    std::memcpy(buf, s, n);
    for (const char *p = bs; p < end;) {
        // A backslash that is the last byte has nothing to escape and is copied as it is.
        if (*p != '\\' || p + 1 == end) {
            buf[n++] = *p++;
            continue;
        }
        char c = p[1];
        p += 2;
        switch (c) {
        case 'b': buf[n++] = '\b'; break;
        case 'f': buf[n++] = '\f'; break;
        case 'n': buf[n++] = '\n'; break;
        case 'r': buf[n++] = '\r'; break;
        case 't': buf[n++] = '\t'; break;
        case 'u': {
            uint32_t cp = 0;
            bool braced = p < end && *p == '{';
            const char *q = braced ? p + 1 : p;
            // The plain form reads at most four digits and stops at the end of the text if fewer
            // are left; the digit count below then rejects it. The braced form may use any number
            // of digits up to its closing brace.
            const char *stop = braced ? end : (end - p < 4 ? end : p + 4);
            int digits = 0;
            for (; q < stop && !(braced && *q == '}'); q++, digits++) {
                auto d = static_cast<uint8_t>(*q);
                if (quiven_utils_is_hex(d))
                    cp = (cp << 4) | quiven_utils_hex_value(d);
                // Testing after each digit keeps the shift from overflowing: the value is at most
                // 0x10FFFF before it, so it fits 32 bits after one more digit. A non-hex byte
                // fails the whole string.
                if (!quiven_utils_is_hex(d) || cp > kMaxCodePoint) {
                    quiven_mem_free(env->mem, buf);
                    return false;
                }
            }
            if (digits == 0 || (!braced && digits != 4) || (braced && (q == end || *q != '}'))) {
                quiven_mem_free(env->mem, buf);
                return false;
            }
            p = braced ? q + 1 : q;
            n += utf8_put(buf + n, cp);
            break;
        }
        default: buf[n++] = c; break;  // " / \ and what the lexer let through
        }
    }
    *out = buf;
    *out_len = n;
    return true;
}

void *quiven_parser_gql_create(const quiven_env *env, void *, void *)
{
    auto *st = static_cast<quiven_gql_state *>(
        quiven_parser_instance_alloc(env, sizeof(quiven_gql_state), kFacility));
    if (st == nullptr)
        return nullptr;
    // The flow field is left alone: quiven_parser_gql_parse takes a null flow as the sign that the
    // tree has not been set up.
    st->env = env;
    quiven_gql_core_ctx ctx{env, st, &quiven_gql_callbacks_table, 0, nullptr};
    st->lexer = quiven_gql_lexer_create(env, quiven_gql_push_parse, &ctx);
    if (st->lexer == nullptr || quiven_vector_init(env, &st->stack, kStackCapacity) != 0) {
        quiven_gql_lexer_destroy(env, st->lexer);
        quiven_parser_instance_free(env, st);
        return nullptr;
    }
    quiven_list_init(&st->var_containers);
    st->pending_attack = QUIVEN_GQL_ATTACK_NONE;
    return st;
}

void quiven_parser_gql_destroy(const quiven_env *env, void *instance)
{
    auto *st = static_cast<quiven_gql_state *>(instance);
    if (st == nullptr)
        return;
    quiven_vector_deinit(env->mem, &st->stack);
    if (st->deferred != nullptr) {
        quiven_hashmap_iter it;
        quiven_hashmap_iter_init(&it, st->deferred);
        while (quiven_hashmap_iter_has_next(&it)) {
            auto *list = static_cast<quiven_list *>(quiven_hashmap_iter_next(&it));
            quiven_list_iter li;
            quiven_list_iter_init(&li, list);
            // The saved cursors were allocated one by one and are freed here. The entries, stores
            // and containers they point to belong to the entry tree.
            while (quiven_list_iter_has_next(&li))
                quiven_mem_free(env->mem, quiven_list_iter_next(&li));
            quiven_list_free(env->mem, list);
        }
        quiven_hashmap_free(env->mem, st->deferred);
    }
    // Just the list nodes are released; the variable containers are part of the entry tree.
    quiven_list_clear_nodes(env->mem, &st->var_containers);
    quiven_gql_lexer_destroy(env, st->lexer);
    quiven_parser_instance_free(env, st);
}

int quiven_parser_gql_parse(quiven_subentry *sub, quiven_flow *flow, const quiven_buf_ptr *end)
{
    auto *st = static_cast<quiven_gql_state *>(sub->slot->instance);
    JLOG(flow->env.log, JLOG_TRACE, kFacility, "entry");
    quiven_buf_ptr start = quiven_parser_start_pos(sub);
    // The first call builds the root: the single slot, its value entry, and that entry as the
    // bottom of the stack, which cb_executable_name expects to find. flow must be set before
    // index_open and stack_push, which make stores and entries through it. limits may be null, so
    // each limit test checks for that first.
    if (st->flow == nullptr) {
        if (quiven_subentry_store_get(&flow->env, sub, QUIVEN_STORE_STUB, 1) == nullptr)
            return QUIVEN_RC_FAIL;
        st->limits = quiven_gql_limits_get(flow);
        st->flow = flow;
        st->doc = sub->entry;
        cursor_container(st, sub);
        if (index_open(st) != QUIVEN_RC_OK || stack_push(st) != QUIVEN_RC_OK)
            return QUIVEN_RC_FAIL;
    }
    return quiven_parser_walk(sub, &start, end, chunk_step, st);
}

void *quiven_parser_gql_arg_alloc(const quiven_env *env)
{
    auto *a = static_cast<quiven_parser_args *>(
        quiven_mem_malloc(env, sizeof(quiven_parser_args)));
    if (a == nullptr) {
        JLOG(env->log, JLOG_ERR, kFacility, "memory allocation error");
        return nullptr;
    }
    if (quiven_parser_common_arg_init(env, a) != QUIVEN_RC_OK) {
        // The arguments are released again when their common part cannot be set up, so the caller
        // gets either a complete object or null.
        quiven_mem_free(env->mem, a);
        return nullptr;
    }
    return a;
}

int quiven_parser_gql_finish(quiven_subentry *, quiven_flow *)
{
    // Nothing is left to do: chunk_step fills the deferred references when it handles the final
    // piece.
    return QUIVEN_RC_OK;
}

int quiven_gql_query_params_handler(quiven_flow *flow, quiven_subentry *form)
{
    const quiven_ts_gql_limits *limits = quiven_gql_limits_get(flow);
    if (const quiven_entry_kind_item *queries = param_values(form, "query")) {
        quiven_list_iter it;
        quiven_list_iter_init(&it, queries->entries);
        while (quiven_list_iter_has_next(&it)) {
            auto *e = static_cast<quiven_entry *>(quiven_list_iter_next(&it));
            // Empty and unfinished parameters are left alone, and so is one that already has a
            // GraphQL subentry, which keeps a second call from queueing it again.
            if (e->data.total == 0 || quiven_entry_subentry_get(e, QUIVEN_PT_GQL) != nullptr ||
                !quiven_entry_finished(e))
                continue;
            // The scan position is cleared and the type recorded as known before the entry is
            // queued.
            e->scan_pos = quiven_buf_ptr{nullptr, 0, 0};
            e->type = quiven_entry_type_with(e->type, QUIVEN_ET_KNOWN_SHIFT, QUIVEN_PT_GQL);
            int r = quiven_flow_mark_pending_entry(flow, e);
            if (r != QUIVEN_RC_OK && r != QUIVEN_RC_ATTACK)
                return QUIVEN_RC_FAIL;
        }
    }
    // Queueing the query happens with or without limits; the checks below need them.
    if (limits == nullptr)
        return QUIVEN_RC_OK;
    if (limits->value_size != TS_GQL_NO_LIMIT) {
        if (const quiven_entry_kind_item *vars = param_values(form, "variables")) {
            value_size_walk w{flow, limits->value_size, false};
            quiven_entry_visitor visitor{};
            visitor.entry_cb = value_size_visit;
            visitor.flags = QUIVEN_VISIT_ENTER;
            quiven_list_iter it;
            quiven_list_iter_init(&it, vars->entries);
            // The walk covers the whole tree below each "variables" value. It ends with the first
            // attack recorded, so one request gets one value size attack from here.
            while (!w.recorded && quiven_list_iter_has_next(&it))
                quiven_entry_traverse(static_cast<quiven_entry *>(quiven_list_iter_next(&it)),
                                      &visitor, &w, &flow->env);
            if (w.recorded)
                return QUIVEN_RC_ATTACK;
        }
    }
    if (!(limits->flags & TS_GQL_DEBUG)) {
        if (const quiven_entry_kind_item *debug = param_values(form, "debug")) {
            quiven_list_iter it;
            quiven_list_iter_init(&it, debug->entries);
            while (quiven_list_iter_has_next(&it)) {
                auto *e = static_cast<quiven_entry *>(quiven_list_iter_next(&it));
                const quiven_buf_chunk *c = e->data.first;
                // The test matches a value whose first chunk is the single byte 1. When the attack
                // cannot be recorded the loop tries the next value.
                if (c != nullptr && c->len == 1 && c->data[0] == '1' &&
                    quiven_gql_attack_add(flow, e, QUIVEN_ATTACK_GQL_DEBUG) == QUIVEN_RC_OK)
                    return QUIVEN_RC_ATTACK;
            }
        }
    }
    return QUIVEN_RC_OK;
}

const quiven_parser_ops quiven_parser_gql_ops = [] {
    quiven_parser_ops ops = quiven_parser_common_ops("gql", QUIVEN_PARSER_F_GROUP,
                                                     quiven_parser_gql_parse, quiven_parser_gql_create,
                                                     quiven_parser_gql_destroy, quiven_parser_gql_finish);
    // The common table is taken with this one member replaced, because the parser allocates its
    // arguments with its own function.
    ops.arg_alloc = quiven_parser_gql_arg_alloc;
    return ops;
}();

quiven_module quiven_module_gql = quiven_parser_module<QUIVEN_PT_GQL, &quiven_parser_gql_ops>("gql");

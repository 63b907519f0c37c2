// The object stream: the growing byte buffer a serialized request is built
// in, its MessagePack encoders and exported accessors; the points of
// entries (as list, as MessagePack, as text) and the attack list string.
//
// MessagePack forms written (all numbers big-endian):
//   nil c0 | false c2 | true c3 | float64 cb+8
//   uint: 00-7f | cc+1 | cd+2 | ce+4 | cf+8     (uint32: always ce+4)
//   int < 0: e0-ff (from -32) | d0+1 | d1+2 | d2+4 | d3+8
//   str: a0-bf (below 32) | d9+1 | da+2 | db+4, then the bytes
//   array: 90-9f (below 16) | dc+2 | dd+4      map: 80-8f | de+2 | df+4

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "marsh/quiven_marsh_int.h"

namespace {

// Builds serialized data in a growable buffer and describes where an entry sits inside a request.
// The encoders funnel into a few helpers that reserve room through quiven_obj_stream_prepare
// before they write at the stream's current position, so the start, position and end pointers are
// valid only until the next growth. A point is made by walking from an entry up to its ancestors
// and prepending an element per step; the resulting list can then be encoded or printed, and must
// be cleared by whoever supplied it. The attack list string joins both halves: it makes a point
// and a filtered stamp list for each entry of each group, and appends their text to buffers of
// fixed size.
constexpr char kFacility[] = "marsh";

// Pairs the flow's log with the stream's own memory handle, so buffer growth is served by that
// handle and not by the flow's.
quiven_env stream_env(const quiven_obj_stream *s)
{
    return quiven_env{s->flow->env.log, s->mem};
}

// Fills from the last byte back to the first, taking the low byte each time: 0x1234 in 2 bytes
// puts 34 in p[1], then 12 in p[0]. The caller must have reserved the room.
void put_be(char *p, uint64_t v, int bytes)
{
    for (int i = bytes - 1; i >= 0; i--) {
        p[i] = static_cast<char>(v & 0xff);
        v >>= 8;
    }
}

// A tag byte followed by a big-endian number of `bytes` bytes.
int put_tagged(quiven_obj_stream *s, uint8_t tag, uint64_t v, int bytes)
{
    // Reserves tag and number together, so a failure leaves neither in the stream.
    if (quiven_obj_stream_prepare(s, 1 + static_cast<size_t>(bytes)) != 0)
        return -1;
    *s->pos = static_cast<char>(tag);
    put_be(s->pos + 1, v, bytes);
    s->pos += 1 + bytes;
    return 0;
}

int put_byte(quiven_obj_stream *s, uint8_t b)
{
    if (quiven_obj_stream_prepare(s, 1) != 0)
        return -1;
    *s->pos++ = static_cast<char>(b);
    return 0;
}

// A container header: fix form below `fix_limit`, then 16 and 32 bits.
int put_container(quiven_obj_stream *s, uint32_t count, uint8_t fix, uint8_t tag16, uint8_t tag32)
{
    // The count shares the byte with the tag: 3 elements with fix 0x90 give 93. From 16 on it no
    // longer fits in the low four bits, so 16 becomes dc 00 10.
    if (count < 16)
        return put_byte(s, static_cast<uint8_t>(fix | count));
    if (count < 65536)
        return put_tagged(s, tag16, count, 2);
    return put_tagged(s, tag32, count, 4);
}

}  // namespace

// ---- the buffer -----------------------------------------------------------------------

quiven_obj_stream *quiven_obj_stream_create(quiven_flow *flow)
{
    // The stream gets a memory handle of its own, and both the struct and its buffer are allocated
    // from it. Each failure path undoes the steps so far in reverse order, dropping the handle
    // last.
    jlog *log = flow->env.log;
    quiven_mem_handle *mem = quiven_mem_handle_alloc();
    if (mem == nullptr) {
        JLOG(log, JLOG_ERR, kFacility, "cannot allocate mem handler for handle");
        return nullptr;
    }
    // A local environment is needed because stream_env reads the handle and flow from the struct,
    // which does not exist yet.
    quiven_env env{log, mem};
    auto *s = static_cast<quiven_obj_stream *>(quiven_mem_calloc(&env, 1, sizeof(quiven_obj_stream)));
    if (s == nullptr) {
        JLOG(log, JLOG_ERR, kFacility, "memory allocation error for object stream");
        quiven_mem_handle_unref(mem);
        return nullptr;
    }
    s->begin = static_cast<char *>(quiven_mem_malloc(&env, QUIVEN_OBJ_STREAM_FIRST_BUFFER));
    if (s->begin == nullptr) {
        JLOG(log, JLOG_ERR, kFacility, "memory allocation error for stream data");
        quiven_mem_free(mem, s);
        quiven_mem_handle_unref(mem);
        return nullptr;
    }
    s->mem = mem;
    s->flow = flow;
    s->pos = s->begin;
    s->end = s->begin + QUIVEN_OBJ_STREAM_FIRST_BUFFER;
    return s;
}

// Makes sure at least n bytes can be written at pos. Growth may move the buffer, so pointers into
// it taken earlier must not be used afterwards. On failure the three pointers stay as they were
// and -1 is returned.
int quiven_obj_stream_prepare(quiven_obj_stream *s, size_t n)
{
    if (static_cast<size_t>(s->end - s->pos) >= n)
        return 0;
    size_t used = static_cast<size_t>(s->pos - s->begin);
    size_t cap = static_cast<size_t>(s->end - s->begin);
    // Compressing an empty stream leaves a capacity of zero, and doubling zero would loop forever.
    // Starting from 1, a request for 9 bytes ends at 16.
    if (cap == 0)
        cap = 1;
    while (cap - used < n) {
        // Another doubling would overflow size_t. Zero marks this case, so the code below reports
        // it like a failed allocation.
        if (cap > SIZE_MAX / 2) {
            cap = 0;
            break;
        }
        cap *= 2;
    }
    quiven_env env = stream_env(s);
    char *grown = cap != 0 ? static_cast<char *>(quiven_mem_realloc(&env, s->begin, cap)) : nullptr;
    if (grown == nullptr) {
        JLOG(env.log, JLOG_ERR, kFacility, "memory allocation error for stream buffer");
        return -1;
    }
    // The write position is rebuilt from its offset, because the old pointer may refer to the
    // block that was given up.
    s->begin = grown;
    s->pos = grown + used;
    s->end = grown + cap;
    return 0;
}

// Gives back the unused tail of the buffer. The stream stays usable, since the next write grows it
// again through quiven_obj_stream_prepare.
void quiven_obj_stream_compress(quiven_obj_stream *s)
{
    if (s->pos >= s->end)
        return;
    size_t used = static_cast<size_t>(s->pos - s->begin);
    // With nothing written the buffer is freed outright instead of being resized to zero bytes.
    // The three null pointers then read as used 0 and capacity 0.
    if (used == 0) {
        quiven_mem_free(s->mem, s->begin);
        s->begin = s->pos = s->end = nullptr;
        return;
    }
    quiven_env env = stream_env(s);
    char *shrunk = static_cast<char *>(quiven_mem_realloc(&env, s->begin, used));
    // Failing to shrink costs only memory: the larger buffer and its pointers are kept, and no
    // error reaches the caller.
    if (shrunk == nullptr) {
        JLOG(env.log, JLOG_ERR, kFacility, "memory truncation error");
        return;
    }
    s->begin = shrunk;
    s->pos = s->end = shrunk + used;
}

QUIVEN_EXPORT const char *quiven_obj_stream_data(const quiven_obj_stream *stream, size_t *len)
{
    *len = static_cast<size_t>(stream->pos - stream->begin);
    // The stream still owns these bytes; the pointer lasts until the stream grows, is compressed
    // or is destroyed. It is null, with length 0, after an empty stream was compressed.
    return stream->begin;
}

QUIVEN_EXPORT void quiven_obj_stream_destroy(quiven_obj_stream *stream)
{
    if (stream == nullptr)
        return;
    // The handle is read out first because the struct that holds it is freed before the handle is
    // released.
    quiven_mem_handle *mem = stream->mem;
    quiven_mem_free(mem, stream->begin);
    quiven_mem_free(mem, stream);
    quiven_mem_handle_unref(mem);
}

QUIVEN_EXPORT void quiven_obj_stream_debug_print(const quiven_obj_stream *) {}

// ---- encoders ---------------------------------------------------------------------------

int quiven_obj_stream_put_nil(quiven_obj_stream *s)
{
    return put_byte(s, 0xc0);
}

int quiven_obj_stream_put_bool(quiven_obj_stream *s, bool v)
{
    return put_byte(s, v ? 0xc3 : 0xc2);
}

int quiven_obj_stream_put_float64(quiven_obj_stream *s, double v)
{
    uint64_t bits;
    // Copies the bit pattern instead of converting the value, so that put_be can write it in
    // big-endian order.
    std::memcpy(&bits, &v, sizeof bits);
    return put_tagged(s, 0xcb, bits, 8);
}

// Takes nine bytes whatever the value, unlike quiven_obj_stream_put_uint, which picks the shortest
// form.
int quiven_obj_stream_put_uint64(quiven_obj_stream *s, uint64_t v)
{
    return put_tagged(s, 0xcf, v, 8);
}

int quiven_obj_stream_put_uint32(quiven_obj_stream *s, uint32_t v)
{
    return put_tagged(s, 0xce, v, 4);
}

// Tries the forms from short to long, so the first that fits is the smallest: 127 is 7f, 200 is cc
// c8 and 300 is cd 01 2c.
int quiven_obj_stream_put_uint(quiven_obj_stream *s, uint64_t v)
{
    if (v < 128)
        return put_byte(s, static_cast<uint8_t>(v));
    if (v <= UINT8_MAX)
        return put_tagged(s, 0xcc, v, 1);
    if (v <= UINT16_MAX)
        return put_tagged(s, 0xcd, v, 2);
    if (v <= UINT32_MAX)
        return put_tagged(s, 0xce, v, 4);
    return put_tagged(s, 0xcf, v, 8);
}

int quiven_obj_stream_put_int(quiven_obj_stream *s, int64_t v)
{
    // Non-negative numbers take the unsigned forms, so the signed tags below are written for
    // negative values only.
    if (v >= 0)
        return quiven_obj_stream_put_uint(s, static_cast<uint64_t>(v));
    auto u = static_cast<uint64_t>(v);
    // The low byte of a small negative number is already its encoding: -1 is ff and -32 is e0. At
    // -33 the low byte would be df, outside that range, so it becomes d0 df.
    if (v >= -32)
        return put_byte(s, static_cast<uint8_t>(u));
    if (v >= INT8_MIN)
        return put_tagged(s, 0xd0, u & 0xff, 1);
    if (v >= INT16_MIN)
        return put_tagged(s, 0xd1, u & 0xffff, 2);
    if (v >= INT32_MIN)
        return put_tagged(s, 0xd2, u & 0xffffffff, 4);
    return put_tagged(s, 0xd3, u, 8);
}

// Writes the header only. The caller must follow it with exactly count values, or a reader will
// take later data for elements.
int quiven_obj_stream_put_array(quiven_obj_stream *s, uint32_t count)
{
    return put_container(s, count, 0x90, 0xdc, 0xdd);
}

// Here count is the number of pairs, so twice as many values must follow.
int quiven_obj_stream_put_map(quiven_obj_stream *s, uint32_t count)
{
    return put_container(s, count, 0x80, 0xde, 0xdf);
}

// Separate from the bytes so that a string held in several pieces can be written, as
// quiven_obj_stream_put_data does. Exactly len bytes must follow. A length of 31 gives bf, and 32
// gives d9 20.
int quiven_obj_stream_put_str_header(quiven_obj_stream *s, uint32_t len)
{
    if (len < 32)
        return put_byte(s, static_cast<uint8_t>(0xa0 | len));
    if (len <= UINT8_MAX)
        return put_tagged(s, 0xd9, len, 1);
    if (len <= UINT16_MAX)
        return put_tagged(s, 0xda, len, 2);
    return put_tagged(s, 0xdb, len, 4);
}

int quiven_obj_stream_put_raw(quiven_obj_stream *s, const void *bytes, size_t len)
{
    // Returning early means an empty string may come with a null pointer, which memcpy must not be
    // given.
    if (len == 0)
        return 0;
    if (quiven_obj_stream_prepare(s, len) != 0)
        return -1;
    std::memcpy(s->pos, bytes, len);
    s->pos += len;
    return 0;
}

int quiven_obj_stream_put_str(quiven_obj_stream *s, const char *bytes, uint32_t len)
{
    // Header and bytes are reserved separately, so a failure between them leaves a header without
    // its string. After -1 the stream's contents are incomplete.
    if (quiven_obj_stream_put_str_header(s, len) != 0)
        return -1;
    return quiven_obj_stream_put_raw(s, bytes, len);
}

// An empty string becomes nil here, whereas quiven_obj_stream_put_str would write a0.
int quiven_obj_stream_put_str_or_nil(quiven_obj_stream *s, const char *bytes, uint32_t len)
{
    return len == 0 ? quiven_obj_stream_put_nil(s) : quiven_obj_stream_put_str(s, bytes, len);
}

int quiven_obj_stream_put_data(quiven_obj_stream *s, const quiven_entry *entry)
{
    // A string header holds 32 bits of length: a longer value cannot be
    // written whole (the writer cuts those).
    if (entry->data.total > UINT32_MAX) {
        JLOG(s->flow->env.log, JLOG_ERR, kFacility, "value too long for a stream string");
        return -1;
    }
    // The header is written from the total before any chunk is seen, so the chunk lengths must add
    // up to exactly that number.
    if (quiven_obj_stream_put_str_header(s, static_cast<uint32_t>(entry->data.total)) != 0)
        return -1;
    for (const quiven_buf_chunk *c = entry->data.first; c != nullptr; c = c->next)
        if (quiven_obj_stream_put_raw(s, c->data, c->len) != 0)
            return -1;
    return 0;
}

int quiven_obj_stream_put_tag(quiven_obj_stream *s, const quiven_str *key, const quiven_str *value)
{
    if (quiven_obj_stream_put_str(s, key->data, static_cast<uint32_t>(key->len)) != 0)
        return -1;
    // Only the key gets a string header. The value's bytes go in as they stand, so they must
    // already be in encoded form.
    return quiven_obj_stream_put_raw(s, value->data, value->len);
}

int quiven_obj_stream_put_empty_entry_data(quiven_obj_stream *s)
{
    // An array of ten elements: eight nils, an empty array and an empty map. If the number of
    // elements changes, the first byte must change with it.
    static const uint8_t kEmpty[] = {0x9a, 0xc0, 0xc0, 0xc0, 0xc0, 0xc0,
                                     0xc0, 0xc0, 0xc0, 0x90, 0x80};
    return quiven_obj_stream_put_raw(s, kEmpty, sizeof kEmpty);
}

// ---- points -------------------------------------------------------------------------------

namespace {

// A type without a table row counts as having a key.
bool keyless(uint32_t type)
{
    const quiven_point_type *pt = quiven_point_type_name(type);
    return pt != nullptr && (pt->flags & QUIVEN_PT_FLAG_KEYLESS) != 0;
}

// Looks at the element's current type, so it must run after any renaming. Only key_kind changes;
// the key fields keep their old contents, and readers have to check key_kind before using them.
// QUIVEN_PT_GRPC keeps its key whatever its flags say.
void elem_drop_key(quiven_point_elem *e)
{
    if (e->type != QUIVEN_PT_GRPC && keyless(e->type))
        e->key_kind = QUIVEN_POINT_KEY_NONE;
}

// The walk that calls this runs from the entry towards the root, so adding at the head leaves the
// finished list in root-first order. Once added, the element is freed through quiven_point_clear;
// if adding fails it is freed here.
quiven_point_elem *elem_prepend(const quiven_env *env, quiven_list *list, uint32_t type,
                                uint32_t entry_kind)
{
    auto *e = static_cast<quiven_point_elem *>(quiven_mem_calloc(env, 1, sizeof(quiven_point_elem)));
    if (e == nullptr)
        return nullptr;
    e->type = type;
    e->entry_kind = entry_kind;
    if (quiven_list_add_head(env, list, e) != 0) {
        quiven_mem_free(env->mem, e);
        return nullptr;
    }
    return e;
}

void elem_key_from(quiven_point_elem *e, const quiven_store_key &key)
{
    switch (key.flags & QUIVEN_STORE_KEY_KIND) {
    case QUIVEN_STORE_KEY_STR:
        e->key_kind = QUIVEN_POINT_KEY_STR;
        // Only the pointer and length are taken, so the point must not outlive the key's bytes.
        e->str_key = quiven_str{key.str.len, key.str.data};
        break;
    case QUIVEN_STORE_KEY_INT:
        e->key_kind = QUIVEN_POINT_KEY_INT;
        e->int_key = key.num;
        break;
    default:
        e->key_kind = QUIVEN_POINT_KEY_NONE;
        break;
    }
}

// Logs the part number, or -1 when the key is not an integer, and returns the failure code so that
// callers can return its result directly.
int bad_part_key(const quiven_env *env, const quiven_store_key &key)
{
    int id = (key.flags & QUIVEN_STORE_KEY_KIND) == QUIVEN_STORE_KEY_INT ? static_cast<int>(key.num)
                                                                          : -1;
    JLOG(env->log, JLOG_ERR, kFacility, "invalid entry store key id %d", id);
    quiven_set_last_error(QUIVEN_ERR_INTERNAL);
    return QUIVEN_RC_FAIL;
}

// Leaves the output untouched when the key is not an integer, so callers must test the result
// first.
bool int_key_of(const quiven_store_key &key, uint32_t *out)
{
    if ((key.flags & QUIVEN_STORE_KEY_KIND) != QUIVEN_STORE_KEY_INT)
        return false;
    *out = key.num;
    return true;
}

}  // namespace

// Each turn handles one entry and then moves to its parent. An entry without a parent adds
// nothing, so a root entry gives an empty list. After a failure the list may hold the elements
// made so far, and the caller has to clear it in either case.
int quiven_get_point_for_entry(const quiven_env *env, const quiven_entry *entry, quiven_list *list,
                               bool pollution)
{
    const quiven_entry *cur = entry;
    while (cur != nullptr) {
        const quiven_entry *parent = quiven_entry_parent_get(cur);
        if (parent == nullptr)
            break;
        const quiven_entry_store *store = cur->parent_store;
        const quiven_subentry *sub = store->subentry;
        uint32_t kind = quiven_entry_kind_of(cur);
        // Prepending reverses the order of the steps in one turn: this element is added first and
        // so ends up behind the array index and the type element.
        if (pollution && kind == QUIVEN_KIND_COMBINED &&
            elem_prepend(env, list, QUIVEN_PT_POLLUTION, QUIVEN_KIND_VALUE) == nullptr)
            return QUIVEN_RC_FAIL;
        // An index is added only when the store holds several entries of this kind, since a single
        // one needs no number to tell it apart.
        if (quiven_entry_store_count(store, kind) > 1) {
            quiven_point_elem *a = elem_prepend(env, list, QUIVEN_PT_ARRAY, QUIVEN_KIND_VALUE);
            if (a == nullptr)
                return QUIVEN_RC_FAIL;
            a->key_kind = QUIVEN_POINT_KEY_INT;
            a->int_key = cur->index;
        }
        uint32_t type = quiven_subentry_type(sub);
        // A combined entry is recorded as a value; its only special mark is the element added
        // above when pollution is set.
        quiven_point_elem *m =
            elem_prepend(env, list, type, kind == QUIVEN_KIND_COMBINED ? uint32_t{QUIVEN_KIND_VALUE} : kind);
        if (m == nullptr)
            return QUIVEN_RC_FAIL;
        if (kind == QUIVEN_KIND_VALUE || kind == QUIVEN_KIND_COMBINED)
            elem_key_from(m, store->key);
        uint32_t part = 0;
        // The key must be 0 or 1 here. It picks the specific type, and the walk ends without
        // visiting further ancestors.
        if (type == QUIVEN_PT_ACTION) {
            if (!int_key_of(store->key, &part) || part > 1)
                return bad_part_key(env, store->key);
            m->type = part == 0 ? QUIVEN_PT_ACTION_NAME : QUIVEN_PT_ACTION_EXT;
            elem_drop_key(m);
            return QUIVEN_RC_OK;
        }
        // The integer key says which part of the packet this is, and that part's type replaces the
        // packet's own. The point starts here, so the walk ends; a part outside these cases is an
        // error.
        if (type == QUIVEN_PT_HTTP_PACKET) {
            if (!int_key_of(store->key, &part))
                return bad_part_key(env, store->key);
            switch (part) {
            case QUIVEN_PART_URI: m->type = QUIVEN_PT_URI; break;
            case QUIVEN_PART_BODY: m->type = QUIVEN_PT_POST; break;
            case QUIVEN_PART_RSP_BODY: m->type = QUIVEN_PT_RESPONSE_BODY; break;
            case QUIVEN_PART_SPARE: m->type = QUIVEN_PT_REMOTE_ADDR; break;
            default: return bad_part_key(env, store->key);
            }
            elem_drop_key(m);
            return QUIVEN_RC_OK;
        }
        // Looks one level ahead. If the parent is itself a packet part, that part may name the
        // current element, and stopping here keeps the part from adding an element of its own. For
        // an argument under the query part, the element becomes QUIVEN_PT_GET with the argument's
        // key.
        const quiven_entry_store *pstore = parent->parent_store;
        if (pstore != nullptr && pstore->subentry != nullptr &&
            quiven_subentry_type(pstore->subentry) == QUIVEN_PT_HTTP_PACKET &&
            int_key_of(pstore->key, &part)) {
            bool stop = true;
            switch (part) {
            case QUIVEN_PART_PATH: m->type = QUIVEN_PT_PATH; break;
            case QUIVEN_PART_QUERY: m->type = QUIVEN_PT_GET; break;
            // Keeps the type taken from the subentry, but still ends the walk.
            case QUIVEN_PART_HEADERS: break;
            case QUIVEN_PART_RSP_HEADERS: m->type = QUIVEN_PT_RESPONSE_HEADERS; break;
            // For other parts, such as the body, the walk goes on. The next turn reaches the part
            // itself and prepends its element, so the body's type ends up in front of the current
            // one.
            default: stop = false; break;
            }
            if (stop) {
                elem_drop_key(m);
                return QUIVEN_RC_OK;
            }
        }
        elem_drop_key(m);
        cur = parent;
    }
    return QUIVEN_RC_OK;
}

void quiven_point_clear(quiven_mem_handle *mem, quiven_list *list)
{
    quiven_list_iter it;
    quiven_list_iter_init(&it, list);
    // The elements are reached through the nodes, so they are freed first and the nodes after
    // them.
    while (quiven_list_iter_has_next(&it))
        quiven_mem_free(mem, quiven_list_iter_next(&it));
    quiven_list_clear_nodes(mem, list);
}

// Writes an array with one three-element array per point element: type number, key or nil, and
// whether the entry is a key. With type number 7, integer key 3 and a value entry, the bytes are
// 93 07 03 c2. A failure can leave part of the point in the stream.
int quiven_obj_stream_put_point(quiven_obj_stream *s, const quiven_list *point)
{
    if (quiven_obj_stream_put_array(s, quiven_list_count(point)) != 0)
        return -1;
    quiven_list_iter it;
    quiven_list_iter_init(&it, point);
    while (quiven_list_iter_has_next(&it)) {
        auto *e = static_cast<const quiven_point_elem *>(quiven_list_iter_next(&it));
        const quiven_point_type *pt = quiven_point_type_name(e->type);
        // A type without a table row borrows the number of the first row, and the test below then
        // gives it the fixed-width form as well.
        uint32_t sid = pt != nullptr ? pt->stream_id : quiven_point_types[0].stream_id;
        int r = put_byte(s, 0x93);
        // The unknown type's all-ones number keeps its uint 32 form.
        if (r == 0)
            r = e->type == QUIVEN_PT_UNKNOWN || pt == nullptr ? quiven_obj_stream_put_uint32(s, sid)
                                                             : quiven_obj_stream_put_uint(s, sid);
        if (r == 0) {
            if (e->key_kind == QUIVEN_POINT_KEY_INT)
                r = quiven_obj_stream_put_uint(s, e->int_key);
            else if (e->key_kind == QUIVEN_POINT_KEY_STR)
                r = quiven_obj_stream_put_str(s, e->str_key.data,
                                              static_cast<uint32_t>(e->str_key.len));
            else
                r = quiven_obj_stream_put_nil(s);
        }
        if (r == 0)
            r = quiven_obj_stream_put_bool(s, e->entry_kind == QUIVEN_KIND_KEY);
        if (r != 0)
            return -1;
    }
    return 0;
}

// Joins one bracketed piece per element and fails as soon as one does not fit. The error text is
// written only when out_len is given; otherwise the cut text stays in buf and the caller must
// discard it.
bool quiven_point_to_text(const quiven_list *point, char *buf, size_t cap, size_t *out_len)
{
    size_t len = 0;
    if (cap > 0)
        buf[0] = 0;
    bool ok = true;
    quiven_list_iter it;
    quiven_list_iter_init(&it, point);
    while (ok && quiven_list_iter_has_next(&it)) {
        auto *e = static_cast<const quiven_point_elem *>(quiven_list_iter_next(&it));
        const quiven_point_type *pt = quiven_point_type_name(e->type);
        if (pt == nullptr)
            pt = &quiven_point_types[0];
        bool key_entry = e->entry_kind == QUIVEN_KIND_KEY;
        // Names are printed by length, so they need no terminating NUL.
        int nlen = static_cast<int>(key_entry ? pt->key_name_len : pt->name_len);
        const char *name = key_entry ? pt->key_name : pt->name;
        // Cannot wrap, because len grows only by pieces that were shorter than the room left.
        size_t room = cap - len;
        int n;
        if (e->key_kind == QUIVEN_POINT_KEY_INT)
            n = std::snprintf(buf + len, room, "[%.*s, '%d']", nlen, name,
                              static_cast<int>(e->int_key));
        else if (e->key_kind == QUIVEN_POINT_KEY_STR)
            n = std::snprintf(buf + len, room, "[%.*s, '%.*s']", nlen, name,
                              static_cast<int>(e->str_key.len), e->str_key.data);
        else
            n = std::snprintf(buf + len, room, "[%.*s]", nlen, name);
        // snprintf keeps room for its NUL: a piece fits only with a byte to
        // spare (otherwise its last byte was cut).
        if (n < 0 || static_cast<size_t>(n) >= room) {
            ok = false;
            break;
        }
        len += static_cast<size_t>(n);
    }
    if (!ok) {
        if (out_len != nullptr) {
            // The error text is 7 characters long and may itself be cut. With cap 5 the buffer
            // holds "[err" and the length is min(7, 4) = 4.
            int n = cap > 0 ? std::snprintf(buf, cap, "[%s]", "error") : 0;
            *out_len = n > 0 ? std::min(static_cast<size_t>(n), cap - 1) : 0;
        }
        return false;
    }
    if (out_len != nullptr)
        *out_len = len;
    return true;
}

int quiven_entry_point_text(const quiven_env *env, const quiven_entry *entry, char *buf,
                            size_t cap)
{
    // There is no room even for a NUL, so nothing is written and the call still counts as a
    // success.
    if (cap == 0)
        return QUIVEN_RC_OK;
    buf[0] = 0;
    quiven_list point;
    quiven_list_init(&point);
    bool ok = quiven_get_point_for_entry(env, entry, &point, true) == QUIVEN_RC_OK &&
              quiven_point_to_text(&point, buf, cap, nullptr);
    // Runs on both outcomes, since a failed walk can leave elements in the list.
    quiven_point_clear(env->mem, &point);
    if (!ok) {
        // Wipes text that was cut off partway, so a failure always leaves an empty string.
        buf[0] = 0;
        return QUIVEN_RC_FAIL;
    }
    return QUIVEN_RC_OK;
}

// ---- the attack list string ------------------------------------------------------------------

uint32_t quiven_gattack_kept_stamps(const quiven_entry *entry, const quiven_gattack *group,
                                    quiven_stamp_match *out)
{
    // Keeps the entry's stamps that match the group's type, are found in the group and are not
    // blocked there. The result is sorted by id without duplicates, and its length is returned.
    // The caller's array needs room for stamp_count matches, as all of them may be kept.
    uint32_t n = 0;
    int32_t type = group->type & QUIVEN_GA_TYPE;
    for (uint32_t i = 0; i < entry->metrics.stamp_count; i++) {
        const quiven_stamp_match &m = entry->metrics.stamps[i];
        if (m.stamp == nullptr || m.stamp->attack_type != type)
            continue;
        int64_t idx = quiven_gattack_item_find(group, &m.stamp->id, QUIVEN_GA_STAMP);
        // A negative index means the group does not have this stamp, so the lookup must not be
        // made with it.
        const quiven_gattack_item *item =
            idx >= 0 ? quiven_gattack_item_get(group, static_cast<uint64_t>(idx), QUIVEN_GA_STAMP)
                     : nullptr;
        if (item == nullptr || quiven_gattack_attack_is_blocked(group, item))
            continue;
        // Finds the slot that keeps the output sorted. Ids 7, 3, 7 give 7, then 3 7, and the
        // second 7 replaces the first, so the last match for an id wins.
        auto *at = std::lower_bound(out, out + n, m.stamp->id,
                                    [](const quiven_stamp_match &a, int32_t id) {
                                        return a.stamp->id < id;
                                    });
        if (at != out + n && at->stamp->id == m.stamp->id) {
            *at = m;
            continue;
        }
        // Shifts the larger ids up by one slot. The ranges overlap, which memmove allows and
        // memcpy does not.
        std::memmove(at + 1, at, static_cast<size_t>(out + n - at) * sizeof(*at));
        *at = m;
        n++;
    }
    return n;
}

namespace {

// One out of the attack list string: a malloc'ed buffer of `cap` bytes.
struct list_text {
    char *buf = nullptr;
    size_t len = 0;
    size_t cap = 0;
    ~list_text() { std::free(buf); }
    // Adds all the bytes or none, and writes no NUL.
    bool append(const char *bytes, size_t n)
    {
        if (n > cap - len)
            return false;
        std::memcpy(buf + len, bytes, n);
        len += n;
        return true;
    }
    // Puts a bar between items but none before the first. As it tests the length, items that were
    // empty so far do not count.
    bool separate() { return len == 0 || append("|", 1); }
};

bool list_point(list_text &t, const quiven_list *point)
{
    if (!t.separate())
        return false;
    size_t n = 0;
    // Prints straight into the unused tail. Printing needs a spare byte for its NUL, so 10 bytes
    // of room hold at most 9 characters; the next append overwrites that NUL.
    if (!quiven_point_to_text(point, t.buf + t.len, t.cap - t.len, &n))
        return false;
    t.len += n;
    return true;
}

bool list_stamps(list_text &t, const quiven_stamp_match *kept, uint32_t count)
{
    // An entry without kept stamps adds neither text nor bar, so the bar-separated items of the
    // two strings need not match one to one.
    if (count == 0)
        return true;
    if (!t.separate())
        return false;
    for (uint32_t i = 0; i < count; i++) {
        char scratch[32];
        // Every id but the last gets a comma, so 3 and 7 become "3,7". The 32 bytes are ample for
        // an int with its sign and a comma.
        int n = std::snprintf(scratch, sizeof scratch, i + 1 < count ? "%d," : "%d",
                              kept[i].stamp->id);
        if (!t.append(scratch, static_cast<size_t>(n)))
            return false;
    }
    return true;
}

}  // namespace

// Either output may be null to skip it. The results are assigned only after all entries have been
// handled, so a failure leaves both untouched. On success the caller receives malloc'ed buffers
// and should rely on the stored length, not on a final NUL.
QUIVEN_EXPORT int quiven_get_attack_list_string(quiven_flow *flow, quiven_str *points,
                                                quiven_str *stamps, size_t capacity)
{
    try {
        list_text pt, st;
        for (list_text *t : {points != nullptr ? &pt : nullptr, stamps != nullptr ? &st : nullptr}) {
            if (t == nullptr)
                continue;
            // At least one byte is requested because malloc(0) may return null, which would look
            // like a failure. The usable capacity stays 0.
            t->buf = static_cast<char *>(std::malloc(capacity != 0 ? capacity : 1));
            if (t->buf == nullptr)
                return QUIVEN_RC_FAIL;
            t->cap = capacity;
        }
        quiven_env *env = &flow->env;
        quiven_list point;
        quiven_list_init(&point);
        auto **groups = static_cast<quiven_gattack **>(flow->groups.items);
        for (uint64_t g = 0; g < flow->groups.length; g++) {
            const quiven_gattack *group = groups[g];
            auto **entries = static_cast<quiven_entry **>(group->entries.items);
            for (uint64_t i = 0; i < group->entries.length; i++) {
                const quiven_entry *e = entries[i];
                // One slot more than the entry's stamps keeps the request above zero when there
                // are none, as a null result is treated as failure below. The array is released at
                // the end of each turn.
                quiven_mem_owned<quiven_stamp_match> kept(
                    env->mem, static_cast<quiven_stamp_match *>(quiven_mem_calloc(
                                  env, e->metrics.stamp_count + 1, sizeof(quiven_stamp_match))));
                bool ok = kept && quiven_get_point_for_entry(env, e, &point, true) == QUIVEN_RC_OK;
                if (ok && points != nullptr)
                    ok = list_point(pt, &point);
                if (ok && stamps != nullptr)
                    ok = list_stamps(st, kept.get(), quiven_gattack_kept_stamps(e, group, kept.get()));
                // Must come before the failure return, and also empties the list so that the next
                // entry starts its own point.
                quiven_point_clear(env->mem, &point);
                if (!ok)
                    return QUIVEN_RC_FAIL;
            }
        }
        if (points != nullptr) {
            *points = quiven_str{pt.len, pt.buf};
            // The caller owns the buffer now; without this the destructor would free it on return.
            pt.buf = nullptr;
        }
        if (stamps != nullptr) {
            *stamps = quiven_str{st.len, st.buf};
            st.buf = nullptr;
        }
        return QUIVEN_RC_OK;
    } catch (...) {
        // Turns an exception into an error code, so none leaves this exported function. The text
        // buffers have already been freed by their destructors.
        quiven_set_last_error(QUIVEN_ERR_INTERNAL);
        return QUIVEN_RC_FAIL;
    }
}

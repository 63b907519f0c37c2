// Flow tags: the flow's named MessagePack values in a red-black tree, the
// tags the library writes itself (creation, ruleset instructions, request
// completion, statistics) and the exported operations on them.
//
// The tree (quiven_flow::tags, with its count):
//   1. order: a name shorter than a node's lies left of it, a longer one
//      right; names of equal length go by memcmp.  No two nodes share a
//      name (callers look a name up before inserting);
//   2. every node is red or black, the root is black, no red node has a
//      red child, and every path from a node down to a missing child
//      meets the same number of black nodes;
//   3. `parent` links are exact (null at the root), so in-order walks need
//      no stack.
// Tag nodes and the bytes a tag owns come from the flow's memory handle.
//
// Results: QUIVEN_RC_OK, QUIVEN_RC_ABSENT (no such tag), QUIVEN_RC_ATTACK
// (refused by the tag's flags), QUIVEN_RC_FAIL (memory).

#include <mbedtls/md5.h>
#include <msgpuck.h>

#include <algorithm>
#include <cstring>

#include "main/quiven_flow_int.h"
#include "main/quiven_lib.h"
#include "quiven_rules.h"

namespace {

// quiven_mem_calloc hands out zeroed nodes, which would read as black, so tag_link sets the colour
// explicitly. A missing child also counts as black, through is_red.
constexpr uint32_t kRed = 1;
constexpr uint32_t kBlack = 0;

// Initial tags: protected, value copied.
constexpr uint32_t kInitFlags = QUIVEN_TAG_PROTECTED | QUIVEN_TAG_COPY_VALUE;
// "lom_leaf_path": protected, the buffer handed over.
constexpr uint32_t kLeafPathFlags = QUIVEN_TAG_PROTECTED | QUIVEN_TAG_VALUE_OWNED;

// Leaf path index kinds and their encodings.
constexpr uint32_t kLeafIndex = 0;
constexpr uint32_t kLeafMinusOne = 1;
constexpr uint32_t kLeafMinusTwo = 2;
// MessagePack negative fixints: the single byte 0xff is -1 and 0xfe is -2, so these two kinds need
// no mp_encode call.
constexpr char kMpMinusOne = '\xff';
constexpr char kMpMinusTwo = '\xfe';

constexpr char kMpTrue = '\xc3';
constexpr char kMpFalse = '\xc2';
// A fixstr header is 0xa0 with the length in the low five bits, so 0xa0 + 16 = 0xb0 announces the
// 16 bytes of an MD5 digest.
constexpr uint8_t kMpFixstr16 = 0xb0;
constexpr size_t kMd5Size = 16;

// Per-element upper bounds of the buffers below (the largest MessagePack
// uint is 9 bytes, an array 32 header 5).
constexpr size_t kMpUintMax = 9;
constexpr size_t kMpArrayMax = 5;
// "__request_body_chunks": the fixed part and each piece, as written.
constexpr size_t kChunksFixed = 15;
constexpr size_t kChunksPerPiece = 29;

// The result borrows the text and leaves the terminating zero out of the length. The const is cast
// away only to fit quiven_str, so a tag keyed this way must not carry QUIVEN_TAG_KEY_OWNED without
// a copy, or tag_release would free a literal.
quiven_str view(const char *text)
{
    return quiven_str{std::strlen(text), const_cast<char *>(text)};
}

// Tags made under these names keep the data pointer without copying it, which works because string
// literals outlive every flow.
const quiven_str kBruteCounter = view("brute_counter");
const quiven_str kBodyFull = view("__request_body_full");
const quiven_str kBodyChunks = view("__request_body_chunks");
const quiven_str kLeafPath = view("lom_leaf_path");

// Length decides before content, so the order is not alphabetical: "zz" sorts before "abc" because
// 2 < 3. Walks such as quiven_flow_tag_foreach therefore yield short names first.
int key_cmp(const quiven_str *a, const quiven_str *b)
{
    if (a->len != b->len)
        return a->len < b->len ? -1 : 1;
    // The empty name is settled without memcmp, whose pointers must be valid even for a length of
    // zero.
    return a->len == 0 ? 0 : std::memcmp(a->data, b->data, a->len);
}

// The node of that name, or null; *parent and *cmp tell where it would go.
quiven_flow_tag *tag_lookup(const quiven_flow *flow, const quiven_str *key,
                            quiven_flow_tag **parent, int *cmp)
{
    // p trails one step behind n. When the search falls off the tree, p is the node to hang the
    // new tag under and c says on which side. In an empty tree p stays null and c stays 0. The
    // pair is good only until the tree next changes, so tag_link has to follow without another
    // insert or delete in between.
    quiven_flow_tag *p = nullptr;
    quiven_flow_tag *n = flow->tags;
    int c = 0;
    while (n != nullptr) {
        c = key_cmp(key, &n->key);
        if (c == 0)
            break;
        p = n;
        n = c < 0 ? n->left : n->right;
    }
    if (parent != nullptr)
        *parent = p;
    if (cmp != nullptr)
        *cmp = c;
    return n;
}

quiven_flow_tag *tag_find(const quiven_flow *flow, const quiven_str *key)
{
    return tag_lookup(flow, key, nullptr, nullptr);
}

bool is_red(const quiven_flow_tag *n)
{
    // Accepting null here lets the fixups test uncles and nephews without checking first that they
    // exist.
    return n != nullptr && n->color == kRed;
}

// Puts v where u hangs (v may be null).
void replace_child(quiven_flow *flow, quiven_flow_tag *u, quiven_flow_tag *v)
{
    // Only the link from above and v's parent are changed. u keeps its own links, and if v hung
    // elsewhere its old parent still points at it, so the callers repair those themselves.
    if (u->parent == nullptr)
        flow->tags = v;
    else if (u == u->parent->left)
        u->parent->left = v;
    else
        u->parent->right = v;
    if (v != nullptr)
        v->parent = u->parent;
}

// Needs a right child on x. That child y rises into x's place, x becomes its left child, and y's
// former left subtree, whose names lie between the two, moves under x. The in-order sequence is
// unchanged.
void rotate_left(quiven_flow *flow, quiven_flow_tag *x)
{
    quiven_flow_tag *y = x->right;
    x->right = y->left;
    if (y->left != nullptr)
        y->left->parent = x;
    // Must run before x->parent is overwritten, since replace_child finds the place to hang y
    // through x's old parent.
    replace_child(flow, x, y);
    y->left = x;
    x->parent = y;
}

// Mirror image of rotate_left: needs a left child on x, and y's former right subtree moves under
// x.
void rotate_right(quiven_flow *flow, quiven_flow_tag *x)
{
    quiven_flow_tag *y = x->left;
    x->left = y->right;
    if (y->right != nullptr)
        y->right->parent = x;
    replace_child(flow, x, y);
    y->right = x;
    x->parent = y;
}

// Repairs the one rule a new red node can break, a red parent over a red child. Adding names in
// rising order a, b, c shows the short path: a is the black root, b hangs red to its right, then c
// meets red parent b with no uncle, so a is rotated left and b ends as the black root over red a
// and c.
void insert_fixup(quiven_flow *flow, quiven_flow_tag *z)
{
    while (is_red(z->parent)) {
        quiven_flow_tag *p = z->parent;
        quiven_flow_tag *g = p->parent;  // exists: a red node is never the root
        const bool left = p == g->left;
        quiven_flow_tag *uncle = left ? g->right : g->left;
        // With a red uncle, recolouring is enough: both paths below g keep their black count. g is
        // now red and may clash with its own parent, so the check resumes two levels up.
        if (is_red(uncle)) {
            p->color = kBlack;
            uncle->color = kBlack;
            g->color = kRed;
            z = g;
            continue;
        }
        // z is an inner grandchild, on the side of p facing the middle. Rotating p first turns it
        // into an outer one, because the single rotation of g below only mends the outer shape. p
        // is then read again, as the two nodes have swapped levels.
        if (z == (left ? p->right : p->left)) {
            z = p;
            left ? rotate_left(flow, z) : rotate_right(flow, z);
            p = z->parent;
        }
        // p takes over g's place and its black colour, so the black count seen from above is
        // unchanged and the loop ends here.
        p->color = kBlack;
        g->color = kRed;
        left ? rotate_right(flow, g) : rotate_left(flow, g);
    }
    // Covers a first node linked red and a root turned red by the recolouring step. Blackening the
    // root adds one black to every path alike, so the counts stay equal.
    flow->tags->color = kBlack;
}

// Expects parent and cmp as tag_lookup left them for this name. cmp is ignored when parent is
// null, since the tag then becomes the root.
void tag_link(quiven_flow *flow, quiven_flow_tag *tag, quiven_flow_tag *parent, int cmp)
{
    tag->left = tag->right = nullptr;
    tag->parent = parent;
    // A red leaf leaves all black counts as they were, so insert_fixup only has to deal with a
    // possible red parent.
    tag->color = kRed;
    if (parent == nullptr)
        flow->tags = tag;
    else if (cmp < 0)
        parent->left = tag;
    else
        parent->right = tag;
    insert_fixup(flow, tag);
    flow->tag_count++;
}

quiven_flow_tag *leftmost(quiven_flow_tag *n)
{
    while (n != nullptr && n->left != nullptr)
        n = n->left;
    return n;
}

// With a right subtree the next node is its leftmost one. Otherwise it is the first ancestor
// reached from a left child: the loop climbs for as long as it comes up from the right. Null means
// n was the last node.
quiven_flow_tag *successor(quiven_flow_tag *n)
{
    if (n->right != nullptr)
        return leftmost(n->right);
    quiven_flow_tag *p = n->parent;
    while (p != nullptr && n == p->right) {
        n = p;
        p = p->parent;
    }
    return p;
}

// x (maybe null) stands one black short below xp.
void delete_fixup(quiven_flow *flow, quiven_flow_tag *x, quiven_flow_tag *xp)
{
    // xp is passed separately because x may be null and then has no parent link to follow. A red x
    // ends the loop at once, since painting it black at the bottom supplies the missing black. An
    // emptied tree also stops here, both sides being null.
    while (x != flow->tags && !is_red(x)) {
        const bool left = x == xp->left;
        quiven_flow_tag *w = left ? xp->right : xp->left;  // exists by the black heights
        // A red sibling has black children. The rotation brings one of them next to x without
        // changing any black count, so the cases below can rely on w being black.
        if (is_red(w)) {
            w->color = kBlack;
            xp->color = kRed;
            left ? rotate_left(flow, xp) : rotate_right(flow, xp);
            w = left ? xp->right : xp->left;
        }
        quiven_flow_tag *near = left ? w->left : w->right;
        quiven_flow_tag *far = left ? w->right : w->left;
        // Painting w red makes its side one black short as well, so the whole subtree at xp is now
        // short and the problem moves up a level. If xp is red, the loop ends and the final line
        // blackens it.
        if (!is_red(near) && !is_red(far)) {
            w->color = kRed;
            x = xp;
            xp = x->parent;
            continue;
        }
        // Only the near nephew is red. Rotating w away from x puts a red node on the far side, the
        // shape the last step needs. w and far are read again because the rotation changed both.
        if (!is_red(far)) {
            near->color = kBlack;
            w->color = kRed;
            left ? rotate_right(flow, w) : rotate_left(flow, w);
            w = left ? xp->right : xp->left;
            far = left ? w->right : w->left;
        }
        // The rotation places xp, now black, above x, which gives that side its missing black. w
        // inherits xp's old colour, so nothing changes as seen from above, and far turns black to
        // replace the one its side lost.
        w->color = xp->color;
        xp->color = kBlack;
        far->color = kBlack;
        left ? rotate_left(flow, xp) : rotate_right(flow, xp);
        // Pointing x at the root makes the final line harmless, as the root has to be black
        // anyway.
        x = flow->tags;
        break;
    }
    if (x != nullptr)
        x->color = kBlack;
}

// Takes z out of the tree; a node with two children gives its place to its
// in-order successor.
void tag_unlink(quiven_flow *flow, quiven_flow_tag *z)
{
    quiven_flow_tag *x;
    quiven_flow_tag *xp;
    // What matters is the colour that disappears from its position. With two children that is the
    // successor's colour, because the successor takes on z's colour when it moves into z's place.
    uint32_t removed = z->color;
    if (z->left == nullptr || z->right == nullptr) {
        x = z->left != nullptr ? z->left : z->right;
        xp = z->parent;
        replace_child(flow, z, x);
    } else {
        // Nodes are relinked and contents are not copied between them, so pointers to the other
        // tags stay valid. quiven_flow_tag_foreach relies on this for the next node it has already
        // fetched.
        quiven_flow_tag *y = leftmost(z->right);
        removed = y->color;
        x = y->right;
        // When the successor is z's own right child it keeps its right subtree and merely moves
        // up, so the possibly short position lies directly below y itself. Using z here would
        // leave xp pointing at the removed node.
        if (y->parent == z) {
            xp = y;
        } else {
            xp = y->parent;
            // y has no left child, being leftmost, so its right child can take its place directly.
            // Only then may y adopt z's right subtree.
            replace_child(flow, y, y->right);
            y->right = z->right;
            y->right->parent = y;
        }
        replace_child(flow, z, y);
        y->left = z->left;
        y->left->parent = y;
        y->color = z->color;
    }
    // Losing a red node changes no black count and cannot put two reds together, so repair is
    // needed only for a black one.
    if (removed == kBlack)
        delete_fixup(flow, x, xp);
    flow->tag_count--;
}

// The node must already be out of the tree, or about to be dropped with it, since no links are
// repaired here. Key and value are freed only when the flags say the tag owns them; otherwise the
// bytes belong to someone else.
void tag_release(quiven_flow *flow, quiven_flow_tag *tag)
{
    if (tag->flags & QUIVEN_TAG_KEY_OWNED)
        quiven_mem_free(flow->env.mem, tag->key.data);
    if (tag->flags & QUIVEN_TAG_VALUE_OWNED)
        quiven_mem_free(flow->env.mem, tag->value.data);
    quiven_mem_free(flow->env.mem, tag);
}

char *copy_bytes(quiven_flow *flow, const quiven_str *s)
{
    // The extra byte holds a terminating zero that is not counted in len. It also makes the
    // request non-zero for an empty string, so a null result can be taken as an allocation
    // failure.
    auto *p = static_cast<char *>(quiven_mem_malloc(&flow->env, s->len + 1));
    if (p != nullptr) {
        if (s->len != 0)
            std::memcpy(p, s->data, s->len);
        p[s->len] = 0;
    }
    return p;
}

// A new tag under the name (absent), recorded and linked.  The allocation
// failure is logged at `sev`.
int tag_create(quiven_flow *flow, const quiven_str *key, const quiven_str *value, uint32_t flags,
               quiven_flow_tag *parent, int cmp, uint32_t sev)
{
    // Zeroed memory matters: quiven_flow_tag_record looks at the old flags to decide what to free,
    // and on a fresh node these must be 0.
    quiven_mem_owned<quiven_flow_tag> tag(
        flow->env.mem,
        static_cast<quiven_flow_tag *>(quiven_mem_calloc(&flow->env, 1, sizeof(quiven_flow_tag))));
    if (!tag) {
        JLOG(flow->env.log, sev, "main.tag", "memory allocation error for quiven_tag");
        return QUIVEN_RC_FAIL;
    }
    if (quiven_flow_tag_record(flow, tag.get(), key, value, flags) != QUIVEN_RC_OK)
        return QUIVEN_RC_FAIL;
    // Linking comes last, so a failed record never leaves a half-filled node in the tree. The
    // holder gives up the node here and the tree takes over.
    tag_link(flow, tag.release(), parent, cmp);
    return QUIVEN_RC_OK;
}

quiven_str str_of(const char *bytes, size_t len)
{
    return quiven_str{len, const_cast<char *>(bytes)};
}

// Upserts a one-byte constant such as a MessagePack boolean.
int upsert_byte(quiven_flow *flow, const quiven_str *name, char byte)
{
    // The value points at the parameter itself, which is gone after the return, hence the copying
    // flag.
    quiven_str value = str_of(&byte, 1);
    return quiven_flow_tag_upsert(flow, name, &value, QUIVEN_TAG_COPY_VALUE);
}

// ---- the initial tags ----------------------------------------------------------

int add_uint(quiven_flow *flow, const char *name, uint64_t n)
{
    // The buffer lives on the stack and kInitFlags makes the tag copy it. For example, 300 is
    // encoded as the three bytes cd 01 2c.
    char buf[kMpUintMax];
    char *end = mp_encode_uint(buf, n);
    quiven_str key = view(name);
    quiven_str value = str_of(buf, static_cast<size_t>(end - buf));
    return quiven_flow_tag_add(flow, &key, &value, kInitFlags);
}

// The point types whose parser subkey is registered but switched off.
int add_disabled_parsers(quiven_flow *flow)
{
    const quiven_handle *h = flow->handle;
    uint32_t types[QUIVEN_PT_COUNT];
    uint32_t n = 0;
    for (uint32_t t = 0; t < QUIVEN_PT_COUNT; t++)
        if (quiven_bitset_isset(&h->subkeys_known, t) &&
            !quiven_bitset_isset(&h->subkeys_enabled, t))
            types[n++] = t;
    // No tag at all is written when there is nothing to list, rather than an empty array.
    if (n == 0)
        return QUIVEN_RC_OK;
    // Two bytes per entry cover type numbers up to 255: values below 128 take one byte, the rest a
    // cc prefix and one more. Types 3 and 200 would give 92 03 cc c8.
    char buf[kMpArrayMax + QUIVEN_PT_COUNT * 2];
    char *p = mp_encode_array(buf, n);
    for (uint32_t i = 0; i < n; i++)
        p = mp_encode_uint(p, types[i]);
    quiven_str key = view("__disabled_req_parsers");
    quiven_str value = str_of(buf, static_cast<size_t>(p - buf));
    return quiven_flow_tag_add(flow, &key, &value, kInitFlags);
}

// ---- ruleset tags ----------------------------------------------------------------

// Upserts a ruleset tag as it stands (flags 0: the bytes stay with the
// ruleset); a protected tag of that name is left alone.
int upsert_ruleset_tag(const quiven_str *key, const quiven_str *value, uint32_t, void *user)
{
    int r = quiven_flow_tag_upsert(static_cast<quiven_flow *>(user), key, value, 0);
    // Turns the refusal into success so that a name held by a protected tag does not count as a
    // failure. Memory failures still go back to the caller.
    return r == QUIVEN_RC_ATTACK ? QUIVEN_RC_OK : r;
}

int add_leaf_path(quiven_flow *flow)
{
    const uint32_t n = quiven_vector_len(&flow->leaf_path);
    // Room for the worst case, so the encoding loop needs no bounds checks: three leaves reserve 9
    // * 3 + 5 = 32 bytes, though small indexes use one byte each.
    const size_t cap = kMpUintMax * n + kMpArrayMax;
    quiven_mem_owned<char> buf(flow->env.mem,
                               static_cast<char *>(quiven_mem_malloc(&flow->env, cap)));
    if (!buf)
        return QUIVEN_RC_FAIL;
    char *p = mp_encode_array(buf.get(), n);
    for (uint32_t i = 0; i < n; i++) {
        const auto *leaf = static_cast<const quiven_lom_leaf *>(quiven_vector_get(&flow->leaf_path, i));
        switch (leaf->kind) {
        case kLeafIndex:
            p = mp_encode_uint(p, leaf->index);
            break;
        case kLeafMinusOne:
            *p++ = kMpMinusOne;
            break;
        case kLeafMinusTwo:
            *p++ = kMpMinusTwo;
            break;
        default:
            JLOG(flow->env.log, JLOG_ERR, "main.tag", "unknown index type[%d]",
                 static_cast<int>(leaf->kind));
            quiven_set_last_error(QUIVEN_ERR_BADARGS);
            return QUIVEN_RC_FAIL;
        }
    }
    quiven_str value = str_of(buf.get(), static_cast<size_t>(p - buf.get()));
    int r = quiven_flow_tag_upsert(flow, &kLeafPath, &value, kLeafPathFlags);
    if (r == QUIVEN_RC_OK) {
        // The tag owns the buffer only after a successful upsert. On the other paths the holder
        // keeps it and frees it, including when the tag is already there and protected, which a
        // second call for the same flow runs into.
        buf.release();
        return QUIVEN_RC_OK;
    }
    if (r != QUIVEN_RC_ATTACK)
        return QUIVEN_RC_FAIL;
    JLOG(flow->env.log, JLOG_INFO, "main.tag", "won't add %s tag: already present", "lom_leaf_path");
    return QUIVEN_RC_OK;
}

// ---- request-completion tags -------------------------------------------------------

struct md5_ctx {
    mbedtls_md5_context c;
    md5_ctx() { mbedtls_md5_init(&c); }
    ~md5_ctx() { mbedtls_md5_free(&c); }
    // Copying is ruled out because two objects would then both free the same context in their
    // destructors.
    md5_ctx(const md5_ctx &) = delete;
    md5_ctx &operator=(const md5_ctx &) = delete;
    bool update(const char *p, size_t n)
    {
        return mbedtls_md5_update_ret(&c, reinterpret_cast<const unsigned char *>(p), n) == 0;
    }
};

// MD5 of the host (first chunk of its value, one trailing '.' dropped,
// ASCII lower-cased) followed by the path, or "/" for an empty path.
int brute_counter_digest(const quiven_http_req *req, unsigned char out[kMd5Size])
{
    md5_ctx md5;
    if (mbedtls_md5_starts_ret(&md5.c) != 0)
        return QUIVEN_RC_FAIL;
    // A request without this header adds nothing to the hash, leaving the path alone to decide the
    // digest. "Example.COM." and "example.com" hash alike.
    quiven_str host = quiven_http_req_header_value_get(req, "HOST");
    if (host.data != nullptr) {
        uint64_t len = host.len;
        if (len != 0 && host.data[len - 1] == '.')
            len--;
        char block[256];
        // The host is lower-cased through a fixed block, so the request's own bytes stay untouched
        // and no allocation is needed. A 600-byte host goes through in pieces of 256, 256 and 88.
        for (uint64_t at = 0; at < len;) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(sizeof(block), len - at));
            for (size_t i = 0; i < n; i++) {
                char c = host.data[at + i];
                block[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
            }
            if (!md5.update(block, n))
                return QUIVEN_RC_FAIL;
            at += n;
        }
    }
    const quiven_entry *path = quiven_http_part_entry(req, QUIVEN_PART_PATH);
    if (path == nullptr || path->data.total == 0) {
        if (!md5.update("/", 1))
            return QUIVEN_RC_FAIL;
    } else {
        // MD5 gives the same result however its input is split, so the path's chunks can be fed
        // one by one without joining them.
        for (const quiven_buf_chunk *c = path->data.first; c != nullptr; c = c->next)
            if (c->len != 0 && !md5.update(c->data, c->len))
                return QUIVEN_RC_FAIL;
    }
    return mbedtls_md5_finish_ret(&md5.c, out) == 0 ? QUIVEN_RC_OK : QUIVEN_RC_FAIL;
}

int add_brute_counter(quiven_flow *flow)
{
    // A tag of this name that is already present is kept whatever its value, and the hashing is
    // skipped. Repeated completion calls therefore do not change it.
    if (tag_find(flow, &kBruteCounter) != nullptr)
        return QUIVEN_RC_OK;
    // One header byte and 16 digest bytes, 17 in all, form a complete MessagePack string. It sits
    // on the stack, so the tag copies it.
    char value[1 + kMd5Size];
    value[0] = static_cast<char>(kMpFixstr16);
    if (brute_counter_digest(flow->req, reinterpret_cast<unsigned char *>(value + 1)) !=
        QUIVEN_RC_OK) {
        quiven_set_last_error(QUIVEN_ERR_INTERNAL);
        return QUIVEN_RC_FAIL;
    }
    quiven_str v = str_of(value, sizeof(value));
    return quiven_flow_tag_add(flow, &kBruteCounter, &v, QUIVEN_TAG_COPY_VALUE);
}

const quiven_buf_chunk *last_chunk(const quiven_buf_chain *chain)
{
    const quiven_buf_chunk *c = chain->first;
    while (c != nullptr && c->next != nullptr)
        c = c->next;
    return c;
}

bool body_full(const quiven_http_req *req, const quiven_entry *body)
{
    // A recorded overlimit entry makes the body count as incomplete even if its last chunk carries
    // the end flag. After that, no body at all counts as full, while a body entry without chunks
    // does not.
    if (quiven_vuln_has_type(&req->units, QUIVEN_ATTACK_OVERLIMIT_RES))
        return false;
    if (body == nullptr)
        return true;
    const quiven_buf_chunk *last = last_chunk(&body->data);
    return last != nullptr && (last->flags & QUIVEN_BUF_CHUNK_END) != 0;
}

// fixarray 2 [array of the chunk lengths, array of the chunk groups, each
// an array of fixarray 3 [offset, length, final]].
int add_body_chunks(quiven_flow *flow, const quiven_entry *body)
{
    size_t chunks = 0;
    for (const quiven_buf_chunk *c = body->data.first; c != nullptr; c = c->next)
        chunks++;
    const quiven_chunk_groups &groups = flow->chunk_groups;
    size_t pieces = 0;
    for (uint64_t g = 0; g < groups.count; g++)
        pieces += groups.items[g]->count;
    // Every group's own header counts too, so that groups without pieces
    // still fit.
    const size_t cap = kMpUintMax * chunks + kChunksFixed + kChunksPerPiece * pieces +
                       kMpArrayMax * groups.count;
    quiven_mem_owned<char> buf(flow->env.mem,
                               static_cast<char *>(quiven_mem_malloc(&flow->env, cap)));
    if (!buf) {
        JLOG(flow->env.log, JLOG_ERR, "main.tag", "Cannot allocate %zu (%zu groups, %zu chunks)",
             cap, static_cast<size_t>(groups.count), pieces);
        return QUIVEN_RC_FAIL;
    }
    char *p = mp_encode_array(buf.get(), 2);
    p = mp_encode_array(p, static_cast<uint32_t>(chunks));
    for (const quiven_buf_chunk *c = body->data.first; c != nullptr; c = c->next)
        p = mp_encode_uint(p, c->len);
    p = mp_encode_array(p, static_cast<uint32_t>(groups.count));
    for (uint64_t g = 0; g < groups.count; g++) {
        const quiven_chunk_group *group = groups.items[g];
        p = mp_encode_array(p, static_cast<uint32_t>(group->count));
        for (uint64_t i = 0; i < group->count; i++) {
            const quiven_chunk_piece &piece = group->pieces[i];
            p = mp_encode_array(p, 3);
            p = mp_encode_uint(p, piece.offset);
            // The length field also carries the final flag as a bit. It is masked out of the
            // number here and written as its own boolean next.
            p = mp_encode_uint(p, piece.len & ~QUIVEN_CHUNK_PIECE_FINAL);
            p = mp_encode_bool(p, (piece.len & QUIVEN_CHUNK_PIECE_FINAL) != 0);
        }
    }
    quiven_str value = str_of(buf.get(), static_cast<size_t>(p - buf.get()));
    if (quiven_flow_tag_upsert(flow, &kBodyChunks, &value, QUIVEN_TAG_VALUE_OWNED) !=
        QUIVEN_RC_OK)
        return QUIVEN_RC_FAIL;
    // Reached only once the tag has taken the buffer. A refusal or an allocation failure returns
    // earlier, and the holder then frees it.
    buf.release();
    return QUIVEN_RC_OK;
}

// ---- statistics tags -----------------------------------------------------------

bool bit_set(const quiven_bitmap *bm, uint64_t n)
{
    // Bit 70, for instance, is bit 6 of word 1. There is no range check, so n must stay below 64
    // times the word count.
    return (bm->words[n / 64] >> (n % 64)) & 1u;
}

}  // namespace

// ---- recording -----------------------------------------------------------------------

int quiven_flow_tag_record(quiven_flow *flow, quiven_flow_tag *tag, const quiven_str *key,
                           const quiven_str *value, uint32_t flags)
{
    // Works on local copies and touches the tag only after everything that can fail has succeeded,
    // so on failure the tag keeps its old name, value and flags. When an existing tag is updated,
    // the new key equals the old one, so its place in the tree stays right.
    quiven_str k = *key;
    quiven_str v = *value;
    // Holds the copied key until the value is copied too, so that a failure there does not leak
    // it.
    quiven_mem_owned<char> key_copy;
    if (flags & QUIVEN_TAG_COPY_KEY) {
        key_copy = quiven_mem_owned<char>(flow->env.mem, copy_bytes(flow, key));
        if (!key_copy) {
            JLOG(flow->env.log, JLOG_WARN, "main.tag", "memory allocation error for key");
            return QUIVEN_RC_FAIL;
        }
        k.data = key_copy.get();
        // The tag must remember that it owns the copy, or tag_release would not free it.
        flags |= QUIVEN_TAG_KEY_OWNED;
    }
    if (flags & QUIVEN_TAG_COPY_VALUE) {
        v.data = copy_bytes(flow, value);
        if (v.data == nullptr) {
            JLOG(flow->env.log, JLOG_WARN, "main.tag", "memory allocation error for val");
            return QUIVEN_RC_FAIL;
        }
        flags |= QUIVEN_TAG_VALUE_OWNED;
    }
    key_copy.release();
    // The old bytes go only after the new copies exist, so with the copy flags a caller may pass
    // in bytes the tag itself holds.
    if (tag->flags & QUIVEN_TAG_KEY_OWNED)
        quiven_mem_free(flow->env.mem, tag->key.data);
    if (tag->flags & QUIVEN_TAG_VALUE_OWNED)
        quiven_mem_free(flow->env.mem, tag->value.data);
    tag->key = k;
    tag->value = v;
    tag->flags = flags;
    return QUIVEN_RC_OK;
}

// ---- exported operations ----------------------------------------------------------------

QUIVEN_EXPORT int quiven_flow_tag_add(quiven_flow *flow, const quiven_str *key,
                                      const quiven_str *value, uint32_t flags)
{
    quiven_flow_tag *parent;
    int cmp;
    if (tag_lookup(flow, key, &parent, &cmp) != nullptr)
        return QUIVEN_RC_ABSENT;
    return tag_create(flow, key, value, flags, parent, cmp, JLOG_WARN);
}

// Creates the tag or replaces its key, value and flags as a whole. A buffer passed with
// QUIVEN_TAG_VALUE_OWNED changes hands only on QUIVEN_RC_OK; after any other result it is still
// the caller's to free.
QUIVEN_EXPORT int quiven_flow_tag_upsert(quiven_flow *flow, const quiven_str *key,
                                         const quiven_str *value, uint32_t flags)
{
    quiven_flow_tag *parent;
    int cmp;
    quiven_flow_tag *tag = tag_lookup(flow, key, &parent, &cmp);
    if (tag == nullptr)
        return tag_create(flow, key, value, flags, parent, cmp, JLOG_ERR);
    if (tag->flags & QUIVEN_TAG_PROTECTED)
        return QUIVEN_RC_ATTACK;
    return quiven_flow_tag_record(flow, tag, key, value, flags);
}

// Unlike the upsert, this never creates a tag; otherwise protection and ownership work the same
// way.
QUIVEN_EXPORT int quiven_flow_tag_set(quiven_flow *flow, const quiven_str *key,
                                      const quiven_str *value, uint32_t flags)
{
    quiven_flow_tag *tag = tag_find(flow, key);
    if (tag == nullptr)
        return QUIVEN_RC_ABSENT;
    if (tag->flags & QUIVEN_TAG_PROTECTED)
        return QUIVEN_RC_ATTACK;
    return quiven_flow_tag_record(flow, tag, key, value, flags);
}

QUIVEN_EXPORT int quiven_flow_tag_get(quiven_flow *flow, const quiven_str *key,
                                      quiven_str *value, uint32_t *flags)
{
    const quiven_flow_tag *tag = tag_find(flow, key);
    if (tag == nullptr)
        return QUIVEN_RC_ABSENT;
    // The caller receives the tag's own pointer, not a copy, so owned bytes are valid only until
    // the tag is replaced or deleted. Either output may be null, when only the other is wanted.
    if (value != nullptr)
        *value = tag->value;
    if (flags != nullptr)
        *flags = tag->flags;
    return QUIVEN_RC_OK;
}

QUIVEN_EXPORT bool quiven_flow_tag_exists(quiven_flow *flow, const quiven_str *key)
{
    return tag_find(flow, key) != nullptr;
}

QUIVEN_EXPORT int quiven_flow_tag_del(quiven_flow *flow, const quiven_str *key)
{
    quiven_flow_tag *tag = tag_find(flow, key);
    if (tag == nullptr)
        return QUIVEN_RC_ABSENT;
    // Deletion looks at two flags, while set and upsert look only at QUIVEN_TAG_PROTECTED. An
    // undeletable tag can thus still be given a new value, and also new flags.
    if (tag->flags & (QUIVEN_TAG_PROTECTED | QUIVEN_TAG_UNDELETABLE))
        return QUIVEN_RC_ATTACK;
    tag_unlink(flow, tag);
    tag_release(flow, tag);
    return QUIVEN_RC_OK;
}

QUIVEN_EXPORT int quiven_flow_tag_foreach(quiven_flow *flow, quiven_flow_tag_cb cb, void *user)
{
    quiven_flow_tag *tag = leftmost(flow->tags);
    while (tag != nullptr) {
        // Fetched before the callback runs, so the callback may delete the tag it was given.
        // Deleting the following tag would leave this pointer dangling.
        quiven_flow_tag *next = successor(tag);
        // Any non-zero result stops the walk and is returned as it stands.
        if (int r = cb(&tag->key, &tag->value, tag->flags, user))
            return r;
        tag = next;
    }
    return QUIVEN_RC_OK;
}

QUIVEN_EXPORT int quiven_flow_gen_stat_tags(quiven_flow *flow)
{
    const struct {
        const char *name;
        const quiven_bitmap *bitmap;
    } stats[] = {
        {"stats.selectors", &flow->evaluated_selectors},
        {"stats.loms", &flow->applied_rules},
        {"stats.conditions", &flow->met_conditions},
    };
    int result = QUIVEN_RC_OK;
    for (size_t i = 0; i < sizeof(stats) / sizeof(stats[0]); i++) {
        quiven_str *array = bitmap_to_mp_array(&flow->env, stats[i].bitmap);
        if (array == nullptr) {
            result = QUIVEN_RC_FAIL;
            // One failed statistic does not keep the others from being written. The result is that
            // of the last failure, or QUIVEN_RC_OK if there was none.
            continue;
        }
        quiven_str key = view(stats[i].name);
        int r = quiven_flow_tag_upsert(flow, &key, array, QUIVEN_TAG_VALUE_OWNED);
        if (r != QUIVEN_RC_OK) {
            quiven_mem_free(flow->env.mem, array->data);  // not handed over
            result = r;
        }
        // The tag keeps only the encoded bytes, so the small quiven_str around them is freed
        // whether or not the upsert worked.
        quiven_mem_free(flow->env.mem, array);
    }
    return result;
}

// ---- the library's own tags --------------------------------------------------------------

void quiven_flow_tag_clear(quiven_flow *flow)
{
    // Forgets the tags without freeing them, so it suits a flow that has none yet or whose nodes
    // have already been released.
    flow->tags = nullptr;
    flow->tag_count = 0;
}

// Frees children before their parent without recursion or a stack: it descends to a leaf, cuts it
// from its parent, releases it and continues from the parent. The cut link is what stops the walk
// from going down there again. Balance is ignored, as the whole tree is going away.
void quiven_flow_tag_free_all(quiven_flow *flow)
{
    quiven_flow_tag *n = flow->tags;
    while (n != nullptr) {
        if (n->left != nullptr) {
            n = n->left;
            continue;
        }
        if (n->right != nullptr) {
            n = n->right;
            continue;
        }
        quiven_flow_tag *p = n->parent;
        if (p != nullptr)
            (p->left == n ? p->left : p->right) = nullptr;
        tag_release(flow, n);
        n = p;
    }
    quiven_flow_tag_clear(flow);
}

int quiven_flow_tags_init(quiven_flow *flow)
{
    const uint32_t ts_id = quiven_ts_id_get(flow->handle);
    quiven_str version_key = view("libquiven_version");
    // The version bytes are used in place, without a copy, since the array outlives the flow. The
    // tag carries no ownership flag, so they are never freed.
    quiven_str version = str_of(reinterpret_cast<const char *>(quiven_flow_tag_version),
                                sizeof(quiven_flow_tag_version));
    // Stops at the first failure. Tags added before it stay in the tree until they are freed with
    // the rest.
    if (add_uint(flow, "lom_id", ts_id) != QUIVEN_RC_OK ||
        add_uint(flow, "custom_ruleset_id", ts_id) != QUIVEN_RC_OK ||
        add_uint(flow, "quivendb_id", quiven_db_id_get(flow->handle)) != QUIVEN_RC_OK ||
        quiven_flow_tag_add(flow, &version_key, &version, QUIVEN_TAG_PROTECTED) != QUIVEN_RC_OK ||
        add_disabled_parsers(flow) != QUIVEN_RC_OK)
        return QUIVEN_RC_FAIL;
    return QUIVEN_RC_OK;
}

int quiven_flow_tag_upsert_time(quiven_flow *flow, const char *name, const timespec *ts)
{
    // A MessagePack double is always 9 bytes, a type byte and 8 of data. A time of 2 s and
    // 500000000 ns is stored as 2.5.
    char buf[9];
    char *end = mp_encode_double(buf, static_cast<double>(ts->tv_sec) +
                                          static_cast<double>(ts->tv_nsec) / 1e9);
    quiven_str key = view(name);
    quiven_str value = str_of(buf, static_cast<size_t>(end - buf));
    return quiven_flow_tag_upsert(flow, &key, &value, QUIVEN_TAG_COPY_VALUE);
}

int quiven_flow_tag_add_lom_leaf_path(quiven_http_req *, quiven_flow *flow)
{
    // The leaf path is the first layout's selector walk, which the active
    // set has none of.
    if (!(flow->mode & QUIVEN_FM_ACTIVE_SET) && add_leaf_path(flow) != QUIVEN_RC_OK)
        return QUIVEN_RC_FAIL;
    return quiven_flow_rules(flow).tags_foreach(quiven_flow_selected_rules(flow), upsert_ruleset_tag, flow);
}

int quiven_flow_tag_finalize_request_body_chunks(quiven_flow *flow)
{
    if (add_brute_counter(flow) != QUIVEN_RC_OK)
        return QUIVEN_RC_FAIL;
    const quiven_entry *body = quiven_http_part_entry(flow->req, QUIVEN_PART_BODY);
    if (upsert_byte(flow, &kBodyFull, body_full(flow->req, body) ? kMpTrue : kMpFalse) !=
        QUIVEN_RC_OK)
        return QUIVEN_RC_FAIL;
    // The fullness tag is written even without a body, but the chunks tag is not.
    if (body == nullptr)
        return QUIVEN_RC_OK;
    return add_body_chunks(flow, body);
}

int quiven_flow_tag_request_completion(quiven_flow *flow)
{
    const quiven_http_req *req = flow->req;
    // Does nothing, and reports success, until the request is finalized, so it can be called
    // early.
    if (req == nullptr || !(req->flags & QUIVEN_REQ_FINALIZED))
        return QUIVEN_RC_OK;
    if (!(flow->mode & QUIVEN_FM_ACTIVE_SET)) {
        if (!(flow->state & QUIVEN_FS_TS_SELECTED) || (flow->state & QUIVEN_FS_COMPLETION_TAGS))
            return QUIVEN_RC_OK;
        // Set before the tags are written, so outside the active set they are attempted once per
        // flow and a failure is not retried. With the active set there is no such guard: each call
        // refreshes the body tags and leaves an existing brute_counter alone.
        flow->state |= QUIVEN_FS_COMPLETION_TAGS;
    }
    return quiven_flow_tag_finalize_request_body_chunks(flow);
}

// Lists the positions of the set bits as a MessagePack array. The first pass adds up the exact
// size and the second writes, so both must visit the same bits. Bits 1 and 130 need 1 + 1 + 2 = 4
// bytes: 92 01 cc 82. With no bit set the result is the single byte 90.
quiven_str *bitmap_to_mp_array(const quiven_env *env, const quiven_bitmap *bitmap)
{
    const uint64_t bits = static_cast<uint64_t>(bitmap->count) * 64;
    uint32_t n = 0;
    size_t size = 0;
    for (uint64_t b = 0; b < bits; b++)
        if (bit_set(bitmap, b)) {
            n++;
            size += mp_sizeof_uint(b);
        }
    size += mp_sizeof_array(n);
    quiven_mem_owned<char> buf(env->mem, static_cast<char *>(quiven_mem_malloc(env, size)));
    if (!buf)
        return nullptr;
    char *p = mp_encode_array(buf.get(), n);
    for (uint64_t b = 0; b < bits; b++)
        if (bit_set(bitmap, b))
            p = mp_encode_uint(p, b);
    quiven_str *s = quiven_str_alloc(env, buf.get(), static_cast<uint64_t>(p - buf.get()));
    if (s == nullptr)
        return nullptr;
    // The returned string now refers to the buffer, so the holder lets go. The caller has two
    // blocks to look after, the string and its data.
    buf.release();
    return s;
}

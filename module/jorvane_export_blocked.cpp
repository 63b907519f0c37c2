// The blocked-request statistics: the shared zone jorvane_export_blocked
// that every worker counts access-list blocks into, the sample decision
// (a few requests of each group are exported whole, the rest counted),
// and the pusher that slices the counts into per-minute records for the
// store.
//
// The zone holds a root and nine red-black trees ordered by the CRC-32 of
// a node's key (ties by the key itself): tenants, sample groups (and per
// attack type, rule and window the count of domains that opened one) and
// one tree of statistics groups per kind.  The slab pool's mutex guards
// all of it.
#include "jorvane_acl.h"

#include <new>

#include "jorvane_msgpack.h"
#include "jorvane_request.h"
#include "jorvane_upstream.h"
#include "quiven.h"

namespace {

constexpr uint64_t kMagic = UINT64_C(0x4a6f7276616e6501);  // "Jorvane" 0x01
// Raise this when the layout of a structure kept in the zone changes. export_blocked_zone_init
// adopts the previous configuration's memory when magic and version match, so a stale version
// would let new code read old nodes.
constexpr uint32_t kVersion = 1;
constexpr unsigned kKinds = 7;
constexpr size_t kBatch = 256;
// Longer rule ids are cut to this many bytes before they become part of a key, so ids that agree
// in their first 64 bytes share a group.
constexpr size_t kRuleMax = 64;
constexpr size_t kTextMax = 255;
// Seconds between two evictions by zone_alloc, so that a zone which stays full does not cost a
// walk of the sample tree on each failed allocation.
constexpr time_t kEvictPause = 60;
constexpr size_t kRecordInitial = 512;
constexpr unsigned kMinute = 60;

ngx_str_t zone_name = ngx_string("jorvane_export_blocked");

// The values are indexes: into eb_root::stats, into the text key table of serialize and, less
// KIND_COUNTRY, into blocked_values::source. KIND_PROXY, for instance, reads source[6 - 4], the
// third entry. Reordering them means changing those places too.
enum stat_kind : uint32_t {
    KIND_RULE = 0,     // rule, attack type, domain
    KIND_TENANT = 1,   // the tenant's total
    KIND_ATTACK = 2,   // attack type
    KIND_DOMAIN = 3,
    KIND_COUNTRY = 4,
    KIND_DATACENTER = 5,
    KIND_PROXY = 6,
};

// The sentinel lives beside its tree in the zone because the nodes point to it as their empty
// child, and it has to be reachable from each process that maps the zone.
struct eb_tree {
    ngx_rbtree_t tree;
    ngx_rbtree_node_t sentinel;
};

struct eb_root {
    // Magic and version come first so that they can still be read when the rest of the structure
    // has another layout.
    uint64_t magic;
    uint32_t version;
    eb_tree tenants;
    eb_tree samples;
    eb_tree stats[kKinds];
};

struct eb_tenant {
    // The tree node has to stay the first member here and in eb_sample and eb_stat: the tree code
    // casts between node pointers and the enclosing structures.
    ngx_rbtree_node_t node;
    int64_t app_id;
    char uuid[JORVANE_UUID_LEN + 1];
    // One for each sample group, statistics group and pending bucket that belongs to the tenant,
    // plus one for each request between tenant_take and its tenant_unref. At zero the tenant is
    // not freed at once; remove_idle does that later.
    uint32_t refs;
};

// A text of a key; in the zone its bytes are a slab allocation of their own.
struct eb_text {
    size_t len;
    u_char *data;
};

struct eb_sample {
    ngx_rbtree_node_t node;
    // The tenant whose request opened the group. It is not part of the key, so requests of other
    // tenants with the same attack, rule, domain and window count into the same group.
    eb_tenant *ten;        // NULL for a domain-count node
    uint8_t domains_node;  // 1: counts the domains of (attack, rule, window)
    uint32_t attack;
    uint8_t rule_len;
    char rule[kRuleMax];
    eb_text domain;
    time_t window_end;
    // In a sample group the requests seen, including those beyond the limit; in a domain-count
    // node the number of sample groups opened.
    uint64_t count;
};

struct eb_stat {
    ngx_rbtree_node_t node;
    eb_tenant *ten;
    uint32_t kind;
    uint32_t attack;
    uint8_t rule_len;
    char rule[kRuleMax];
    eb_text text;  // domain (kinds 0, 3), country, data centre or proxy type
    // Requests since the last slice, which moves the number into a bucket and sets it back to 0.
    uint32_t hits;
    // Buckets in the pusher's list that point to this group. While it is above zero remove_idle
    // leaves the group in place, which keeps those pointers valid.
    uint32_t pending;
};

// The values of one blocked request.
struct blocked_values {
    int64_t app_id;
    const char *uuid;  // 37 bytes
    uint32_t attack;
    uint8_t rule_len;
    const char *rule;
    eb_text domain;
    eb_text source[3];  // country, data centre, proxy type (data NULL: absent)
    time_t window_end;
};

// ---- the process's view of the zone ------------------------------------

ngx_shm_zone_t *process_zone;
ngx_http_jorvane_acl_main_conf_t *pusher_conf;
// Time of this process's last eviction, 0 before the first one. It is ordinary process memory, so
// each worker keeps its own pause.
time_t last_eviction;

ngx_slab_pool_t *zone_pool(ngx_shm_zone_t *zone) { return reinterpret_cast<ngx_slab_pool_t *>(zone->shm.addr); }

// Holds the pool's mutex for a scope. The mutex is not recursive: code that already holds it must
// not call release_bucket, export_all or slice, which lock for themselves. The helpers that use
// the _locked slab calls expect the caller to hold it.
class ZoneLock {
public:
    explicit ZoneLock(ngx_slab_pool_t *pool) : pool_(pool) { ngx_shmtx_lock(&pool_->mutex); }
    ~ZoneLock() { ngx_shmtx_unlock(&pool_->mutex); }
    ZoneLock(const ZoneLock &) = delete;
    ZoneLock &operator=(const ZoneLock &) = delete;

private:
    ngx_slab_pool_t *pool_;
};

// ---- keys --------------------------------------------------------------

int cmp_num(uint64_t a, uint64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

// Orders by length first and by content only between equal lengths, so "b" comes before "aa". The
// order only has to be consistent, not alphabetical. Empty texts are equal without their pointers
// being read, which may be NULL.
int cmp_bytes(const void *a, size_t alen, const void *b, size_t blen)
{
    if (alen != blen) return alen < blen ? -1 : 1;
    return alen == 0 ? 0 : memcmp(a, b, alen);
}

uint32_t crc_add(uint32_t crc, const void *p, size_t n)
{
    ngx_crc32_update(&crc, static_cast<u_char *>(const_cast<void *>(p)), n);
    return crc;
}

// Hashes the whole uuid array with its terminator, as tenant_cmp compares it. The caller therefore
// has to pass a buffer of JORVANE_UUID_LEN + 1 bytes whose unused tail is zeroed, or equal tenants
// would not be found.
uint32_t tenant_hash(int64_t app, const char *uuid)
{
    uint32_t crc;
    ngx_crc32_init(crc);
    crc = crc_add(crc, &app, sizeof app);
    crc = crc_add(crc, uuid, JORVANE_UUID_LEN + 1);
    ngx_crc32_final(crc);
    return crc;
}

int tenant_cmp(int64_t app, const char *uuid, const eb_tenant *t)
{
    // The cast makes negative ids sort after positive ones, which does no harm as long as insert
    // and lookup share this function.
    if (int c = cmp_num(static_cast<uint64_t>(app), static_cast<uint64_t>(t->app_id))) return c;
    return memcmp(uuid, t->uuid, JORVANE_UUID_LEN + 1);
}

// The key of a sample group, or of the domain count (domains_node 1, no domain).
struct sample_key {
    uint8_t domains_node;
    uint32_t attack;
    uint8_t rule_len;
    const char *rule;
    eb_text domain;
    time_t window_end;
};

// Must cover the same fields as sample_cmp compares, and no others: two equal keys with different
// hashes would end up as two nodes.
uint32_t sample_hash(const sample_key &k)
{
    uint32_t crc;
    ngx_crc32_init(crc);
    crc = crc_add(crc, &k.domains_node, 1);
    crc = crc_add(crc, &k.attack, sizeof k.attack);
    crc = crc_add(crc, k.rule, k.rule_len);
    crc = crc_add(crc, &k.rule_len, 1);
    crc = crc_add(crc, k.domain.data, k.domain.len);
    crc = crc_add(crc, &k.window_end, sizeof k.window_end);
    ngx_crc32_final(crc);
    return crc;
}

int sample_cmp(const sample_key &k, const eb_sample *s)
{
    if (int c = cmp_num(k.domains_node, s->domains_node)) return c;
    if (int c = cmp_num(k.attack, s->attack)) return c;
    if (int c = cmp_bytes(k.rule, k.rule_len, s->rule, s->rule_len)) return c;
    if (int c = cmp_bytes(k.domain.data, k.domain.len, s->domain.data, s->domain.len)) return c;
    return cmp_num(static_cast<uint64_t>(k.window_end), static_cast<uint64_t>(s->window_end));
}

// The kind only selects the tree; neither stat_hash nor stat_cmp looks at it. The tenant takes
// part by its address, which identifies it because a tenant is not freed while a group holds a
// reference.
struct stat_key {
    eb_tenant *ten;
    uint32_t kind;
    uint32_t attack;
    uint8_t rule_len;
    const char *rule;
    eb_text text;
};

uint32_t stat_hash(const stat_key &k)
{
    uint32_t crc;
    ngx_crc32_init(crc);
    crc = crc_add(crc, &k.ten, sizeof k.ten);
    crc = crc_add(crc, &k.attack, sizeof k.attack);
    crc = crc_add(crc, k.rule, k.rule_len);
    crc = crc_add(crc, &k.rule_len, 1);
    crc = crc_add(crc, k.text.data, k.text.len);
    ngx_crc32_final(crc);
    return crc;
}

int stat_cmp(const stat_key &k, const eb_stat *s)
{
    if (int c = cmp_num(reinterpret_cast<uintptr_t>(k.ten), reinterpret_cast<uintptr_t>(s->ten))) return c;
    if (int c = cmp_num(k.attack, s->attack)) return c;
    if (int c = cmp_bytes(k.rule, k.rule_len, s->rule, s->rule_len)) return c;
    return cmp_bytes(k.text.data, k.text.len, s->text.data, s->text.len);
}

// ---- trees -------------------------------------------------------------

// Ordered inserts: by the hash, then by the key.
void tenant_insert(ngx_rbtree_node_t *temp, ngx_rbtree_node_t *node, ngx_rbtree_node_t *sentinel);
void sample_insert(ngx_rbtree_node_t *temp, ngx_rbtree_node_t *node, ngx_rbtree_node_t *sentinel);
void stat_insert(ngx_rbtree_node_t *temp, ngx_rbtree_node_t *node, ngx_rbtree_node_t *sentinel);

// Walks down from temp to a free child slot and links the node there as a red leaf;
// ngx_rbtree_insert, which calls this through the tree, rebalances afterwards. The direction rule
// must mirror find: smaller hash to the left, and on equal hashes the smaller key to the left.
template <typename Less>
void ordered_insert(ngx_rbtree_node_t *temp, ngx_rbtree_node_t *node, ngx_rbtree_node_t *sentinel, Less less)
{
    ngx_rbtree_node_t **p;
    for (;;) {
        if (node->key != temp->key) {
            p = node->key < temp->key ? &temp->left : &temp->right;
        } else {
            p = less(node, temp) ? &temp->left : &temp->right;
        }
        if (*p == sentinel) break;
        temp = *p;
    }
    *p = node;
    node->parent = temp;
    node->left = sentinel;
    node->right = sentinel;
    ngx_rbt_red(node);
}

void tenant_insert(ngx_rbtree_node_t *temp, ngx_rbtree_node_t *node, ngx_rbtree_node_t *sentinel)
{
    ordered_insert(temp, node, sentinel, [](ngx_rbtree_node_t *a, ngx_rbtree_node_t *b) {
        const auto *x = reinterpret_cast<eb_tenant *>(a);
        return tenant_cmp(x->app_id, x->uuid, reinterpret_cast<eb_tenant *>(b)) < 0;
    });
}

// A view of the node's own key, without copying the texts; valid only while the node exists. It
// lets the insert functions use the same comparison as the lookups.
sample_key key_of(const eb_sample *s)
{
    return sample_key{s->domains_node, s->attack, s->rule_len, s->rule, s->domain, s->window_end};
}

stat_key key_of(const eb_stat *s)
{
    return stat_key{s->ten, s->kind, s->attack, s->rule_len, s->rule, s->text};
}

void sample_insert(ngx_rbtree_node_t *temp, ngx_rbtree_node_t *node, ngx_rbtree_node_t *sentinel)
{
    ordered_insert(temp, node, sentinel, [](ngx_rbtree_node_t *a, ngx_rbtree_node_t *b) {
        return sample_cmp(key_of(reinterpret_cast<eb_sample *>(a)), reinterpret_cast<eb_sample *>(b)) < 0;
    });
}

void stat_insert(ngx_rbtree_node_t *temp, ngx_rbtree_node_t *node, ngx_rbtree_node_t *sentinel)
{
    ordered_insert(temp, node, sentinel, [](ngx_rbtree_node_t *a, ngx_rbtree_node_t *b) {
        return stat_cmp(key_of(reinterpret_cast<eb_stat *>(a)), reinterpret_cast<eb_stat *>(b)) < 0;
    });
}

// The node of a key, or NULL.
template <typename Node, typename Cmp>
Node *find(eb_tree &t, uint32_t hash, Cmp cmp)
{
    ngx_rbtree_node_t *n = t.tree.root;
    ngx_rbtree_node_t *sentinel = t.tree.sentinel;
    while (n != sentinel) {
        if (hash != n->key) {
            n = hash < n->key ? n->left : n->right;
            continue;
        }
        const int c = cmp(reinterpret_cast<Node *>(n));
        if (c == 0) return reinterpret_cast<Node *>(n);
        n = c < 0 ? n->left : n->right;
    }
    return nullptr;
}

// ---- allocation --------------------------------------------------------

eb_root *zone_root(ngx_shm_zone_t *zone) { return zone != nullptr ? static_cast<eb_root *>(zone->data) : nullptr; }

// Clears the text after freeing it, so a second call finds NULL and does nothing.
void free_text(ngx_slab_pool_t *pool, eb_text &t)
{
    if (t.data != nullptr) ngx_slab_free_locked(pool, t.data);
    t = eb_text{};
}

void tenant_unref(eb_tenant *ten)
{
    if (ten != nullptr && ten->refs > 0) ten->refs--;
}

// The node leaves the tree before its memory goes back to the pool. The tenant only loses a
// reference, so callers may still hold the tenant pointer afterwards. The zone has to be locked.
void remove_sample(ngx_slab_pool_t *pool, eb_root *root, eb_sample *s)
{
    ngx_rbtree_delete(&root->samples.tree, &s->node);
    free_text(pool, s->domain);
    tenant_unref(s->ten);
    ngx_slab_free_locked(pool, s);
}

// The kind stored in the group names the tree it is taken from, so it must be the one the group
// was inserted into.
void remove_stat(ngx_slab_pool_t *pool, eb_root *root, eb_stat *s)
{
    ngx_rbtree_delete(&root->stats[s->kind].tree, &s->node);
    free_text(pool, s->text);
    tenant_unref(s->ten);
    ngx_slab_free_locked(pool, s);
}

// Removes the nodes of a tree that pick selects, up to kBatch per walk,
// until a walk finds fewer.
template <typename Node, typename Pick, typename Remove>
void remove_where(eb_tree &t, Pick pick, Remove remove)
{
    // Nodes are collected first and removed after the walk, since deleting one rebalances the tree
    // and would invalidate the step to its successor. With 600 matches the walks take 256, 256 and
    // 88 nodes, and the last ends the loop. remove must really take the node out of the tree, or a
    // full batch would repeat without end.
    Node *batch[kBatch];
    size_t n;
    do {
        n = 0;
        ngx_rbtree_node_t *sentinel = t.tree.sentinel;
        if (t.tree.root != sentinel) {
            for (ngx_rbtree_node_t *x = ngx_rbtree_min(t.tree.root, sentinel); x != nullptr && n < kBatch;
                 x = ngx_rbtree_next(&t.tree, x)) {
                auto *node = reinterpret_cast<Node *>(x);
                if (pick(node)) batch[n++] = node;
            }
        }
        for (size_t i = 0; i < n; i++) remove(batch[i]);
    } while (n == kBatch);
}

// A window's end no longer belongs to it, so a group goes as soon as now reaches window_end.
// Domain-count nodes lie in the same tree and leave by the same test.
void remove_ended_samples(ngx_slab_pool_t *pool, eb_root *root, time_t now)
{
    remove_where<eb_sample>(
        root->samples, [now](eb_sample *s) { return s->window_end <= now; },
        [pool, root](eb_sample *s) { remove_sample(pool, root, s); });
}

// Statistics groups without hits and pending buckets, then tenants that
// nothing references any more.
void remove_idle(ngx_slab_pool_t *pool, eb_root *root)
{
    // The groups go first because each gives back a tenant reference; a tenant whose last group is
    // removed here can then be freed in the same call.
    for (auto &t : root->stats)
        remove_where<eb_stat>(
            t, [](eb_stat *s) { return s->hits == 0 && s->pending == 0; },
            [pool, root](eb_stat *s) { remove_stat(pool, root, s); });
    remove_where<eb_tenant>(
        root->tenants, [](eb_tenant *t) { return t->refs == 0; },
        [pool, root](eb_tenant *t) {
            ngx_rbtree_delete(&root->tenants.tree, &t->node);
            ngx_slab_free_locked(pool, t);
        });
}

// A slab allocation; when the zone is full, once a minute per process the
// sample groups whose window ended make room first.
void *zone_alloc(ngx_slab_pool_t *pool, eb_root *root, size_t size)
{
    if (void *p = ngx_slab_alloc_locked(pool, size)) return p;
    const time_t now = ngx_time();
    // Without a root there is nothing to evict from. The test for 0 lets the first shortage evict
    // immediately.
    if (root == nullptr || (last_eviction != 0 && now - last_eviction < kEvictPause)) return nullptr;
    // May remove any sample group whose window has ended, so a caller must not keep a pointer to
    // such a node across an allocation. The groups of the current request are not affected, as
    // their window ends after now. Tenants are left alone.
    remove_ended_samples(pool, root, now);
    last_eviction = now;
    return ngx_slab_alloc_locked(pool, size);
}

// An empty text needs no allocation and stays NULL with length 0. On failure the target is left
// empty too, so the caller only has to free the node it was filling.
bool copy_text(ngx_slab_pool_t *pool, eb_root *root, const eb_text &from, eb_text *to)
{
    *to = eb_text{};
    if (from.len == 0) return true;
    auto *p = static_cast<u_char *>(zone_alloc(pool, root, from.len));
    if (p == nullptr) return false;
    ngx_memcpy(p, from.data, from.len);
    *to = eb_text{from.len, p};
    return true;
}

// ---- zone --------------------------------------------------------------

void tree_init(eb_tree &t, ngx_rbtree_insert_pt insert) { ngx_rbtree_init(&t.tree, &t.sentinel, insert); }

// Runs when a configuration is loaded. data is what the previous configuration's zone held, or
// NULL for new memory. There are three ways through: go on with a root of the same layout, attach
// to memory that already exists, or build a new root.
extern "C" ngx_int_t export_blocked_zone_init(ngx_shm_zone_t *zone, void *data)
{
    ngx_slab_pool_t *pool = zone_pool(zone);
    pool->log_nomem = 0;  // a full zone is reported by the messages of the callers
    if (auto *old = static_cast<eb_root *>(data); old != nullptr && old->magic == kMagic &&
                                                   old->version == kVersion) {
        zone->data = old;  // the previous configuration's counts go on
        return NGX_OK;
    }
    if (data != nullptr) {
        // another layout: start over in the same memory
        ngx_memzero(zone->shm.addr, zone->shm.size);
        // Clearing the memory wiped the pool header as well, so the fields nginx fills in for a
        // new zone are set again by hand. ngx_slab_init reads end and min_shift and has to come
        // after them.
        pool->end = zone->shm.addr + zone->shm.size;
        pool->min_shift = 3;
        pool->addr = zone->shm.addr;
        if (ngx_shmtx_create(&pool->mutex, &pool->lock, nullptr) != NGX_OK) {
            ngx_log_error(NGX_LOG_CRIT, zone->shm.log, 0, "could not reinit shm mutex");
            return NGX_ERROR;
        }
        ngx_slab_init(pool);
        // ngx_slab_init switches the message on again.
        pool->log_nomem = 0;
    } else if (zone->shm.exists) {
        // The mapping was already set up by another process, which left the root in pool->data.
        zone->data = pool->data;
        return NGX_OK;
    }
    auto *root = static_cast<eb_root *>(ngx_slab_calloc(pool, sizeof(eb_root)));
    if (root == nullptr) {
        ngx_log_error(NGX_LOG_CRIT, zone->shm.log, 0,
                      "could not initialize shared context; increase 'jorvane_acl_export_shm_size'.");
        return NGX_ERROR;
    }
    root->magic = kMagic;
    root->version = kVersion;
    tree_init(root->tenants, tenant_insert);
    tree_init(root->samples, sample_insert);
    for (auto &t : root->stats) tree_init(t, stat_insert);
    // Keeps the root reachable from the pool itself, for the case above where a process attaches
    // to existing memory.
    pool->data = root;
    zone->data = root;
    return NGX_OK;
}

// ---- the sample decision ---------------------------------------------

// The tenant of the values, created when new, with one reference taken.
eb_tenant *tenant_take(ngx_slab_pool_t *pool, eb_root *root, const blocked_values &v)
{
    // The reference is taken under the same lock as the lookup, so remove_idle cannot free the
    // tenant between the two. The caller has to give it back with tenant_unref.
    const uint32_t hash = tenant_hash(v.app_id, v.uuid);
    auto *ten = find<eb_tenant>(root->tenants, hash, [&](eb_tenant *t) { return tenant_cmp(v.app_id, v.uuid, t); });
    if (ten == nullptr) {
        ten = static_cast<eb_tenant *>(zone_alloc(pool, root, sizeof(eb_tenant)));
        if (ten == nullptr) return nullptr;
        ngx_memzero(ten, sizeof *ten);
        ten->app_id = v.app_id;
        ngx_memcpy(ten->uuid, v.uuid, JORVANE_UUID_LEN + 1);
        ten->node.key = hash;
        ngx_rbtree_insert(&root->tenants.tree, &ten->node);
    }
    ten->refs++;
    return ten;
}

// Links the node into the tree only when it is complete; on a failed text copy the bare node is
// freed and the tree, like the tenant's count, is unchanged. ten is NULL for a domain-count node,
// which then holds no reference. The count starts at 0 and is raised by sample_step.
eb_sample *sample_create(ngx_slab_pool_t *pool, eb_root *root, const sample_key &k, uint32_t hash, eb_tenant *ten)
{
    auto *s = static_cast<eb_sample *>(zone_alloc(pool, root, sizeof(eb_sample)));
    if (s == nullptr) return nullptr;
    ngx_memzero(s, sizeof *s);
    if (!copy_text(pool, root, k.domain, &s->domain)) {
        ngx_slab_free_locked(pool, s);
        return nullptr;
    }
    s->ten = ten;
    if (ten != nullptr) ten->refs++;
    s->domains_node = k.domains_node;
    s->attack = k.attack;
    s->rule_len = k.rule_len;
    ngx_memcpy(s->rule, k.rule, k.rule_len);
    s->window_end = k.window_end;
    s->node.key = hash;
    ngx_rbtree_insert(&root->samples.tree, &s->node);
    return s;
}

enum sample_result { SAMPLE_EXPORT, SAMPLE_COUNT, SAMPLE_NO_MEMORY };

// Step of the sample group: the request is a sample while its group has
// room; a group is opened for at most sample_limit domains per attack
// type, rule and window.
sample_result sample_step(ngx_slab_pool_t *pool, eb_root *root, const blocked_values &v, eb_tenant *ten,
                          ngx_uint_t limit)
{
    // With a limit of 2, the first two requests for domain a are exported and the third is counted
    // only. Domain b may open a second group, but for domain c the domain count is already 2, so
    // its requests are counted without a group of their own. With a limit of 0 no group is opened
    // and each request is counted.
    sample_key k{0, v.attack, v.rule_len, v.rule, v.domain, v.window_end};
    const uint32_t hash = sample_hash(k);
    auto *s = find<eb_sample>(root->samples, hash, [&](eb_sample *n) { return sample_cmp(k, n); });
    if (s == nullptr) {
        sample_key dk{1, v.attack, v.rule_len, v.rule, eb_text{}, v.window_end};
        const uint32_t dhash = sample_hash(dk);
        auto *d = find<eb_sample>(root->samples, dhash, [&](eb_sample *n) { return sample_cmp(dk, n); });
        // The node stays in the tree even if creating the group below fails; its count is still
        // unchanged then, so the failed domain does not use up a place.
        if (d == nullptr && (d = sample_create(pool, root, dk, dhash, nullptr)) == nullptr) return SAMPLE_NO_MEMORY;
        if (d->count >= limit) return SAMPLE_COUNT;
        if ((s = sample_create(pool, root, k, hash, ten)) == nullptr) return SAMPLE_NO_MEMORY;
        // Raised only after the group exists and only when it is new, so it counts distinct
        // domains and not requests.
        d->count++;
    }
    s->count++;
    return s->count <= limit ? SAMPLE_EXPORT : SAMPLE_COUNT;
}

// Counts the request in every kind whose key it has; false when memory ran
// out on the way (the remaining kinds are skipped).
bool count_step(ngx_slab_pool_t *pool, eb_root *root, const blocked_values &v, eb_tenant *ten)
{
    for (uint32_t kind = 0; kind < kKinds; kind++) {
        // The fields a kind does not set stay empty, which is what merges requests: the tenant
        // kind leaves them all empty and so has one group per tenant.
        stat_key k{ten, kind, 0, 0, nullptr, eb_text{}};
        switch (kind) {
        case KIND_RULE:
            k.rule_len = v.rule_len;
            k.rule = v.rule;
            k.attack = v.attack;
            k.text = v.domain;
            break;
        case KIND_TENANT:
            break;
        case KIND_ATTACK:
            k.attack = v.attack;
            break;
        case KIND_DOMAIN:
            if (v.domain.len == 0) continue;
            k.text = v.domain;
            break;
        default:
            // Tests the pointer, not the length: a value that is present but empty is still
            // counted, under an empty text.
            if (v.source[kind - KIND_COUNTRY].data == nullptr) continue;
            k.text = v.source[kind - KIND_COUNTRY];
            break;
        }
        const uint32_t hash = stat_hash(k);
        eb_tree &tree = root->stats[kind];
        auto *s = find<eb_stat>(tree, hash, [&](eb_stat *n) { return stat_cmp(k, n); });
        if (s == nullptr) {
            s = static_cast<eb_stat *>(zone_alloc(pool, root, sizeof(eb_stat)));
            if (s == nullptr) return false;
            ngx_memzero(s, sizeof *s);
            if (!copy_text(pool, root, k.text, &s->text)) {
                ngx_slab_free_locked(pool, s);
                return false;
            }
            s->ten = ten;
            // The group's own reference, separate from the caller's, given back by remove_stat.
            ten->refs++;
            s->kind = kind;
            s->attack = k.attack;
            s->rule_len = k.rule_len;
            if (k.rule_len != 0) ngx_memcpy(s->rule, k.rule, k.rule_len);
            s->node.key = hash;
            ngx_rbtree_insert(&tree.tree, &s->node);
        }
        s->hits++;
    }
    return true;
}

// The request's domain: its Host in lower case, at most 255 bytes.
eb_text request_domain(ngx_http_request_t *r, ngx_int_t index)
{
    if (index == NGX_ERROR) return eb_text{};
    ngx_http_variable_value_t *h = ngx_http_get_indexed_variable(r, static_cast<ngx_uint_t>(index));
    if (h == nullptr || h->not_found || h->len == 0) return eb_text{};
    const size_t n = ngx_min(static_cast<size_t>(h->len), kTextMax);
    auto *p = static_cast<u_char *>(ngx_pnalloc(r->pool, n));
    if (p == nullptr) return eb_text{};
    ngx_strlow(p, h->data, n);
    return eb_text{n, p};
}

// Absent is expressed by a NULL pointer, which count_step uses to skip the kind. A present value
// is not copied here.
eb_text source_text(const jacl_source_data &src, uint8_t flag, const char *s)
{
    if (!(src.flags & flag) || s == nullptr) return eb_text{};
    return eb_text{ngx_min(strlen(s), kTextMax), reinterpret_cast<u_char *>(const_cast<char *>(s))};
}

// ---- pusher ------------------------------------------------------------

// A pending record: the counts of one statistics group in one interval.
struct bucket {
    bucket *prev;
    bucket *next;
    uint32_t kind;
    uint32_t ctime;
    // Points into the zone; the group's pending count keeps it from being removed. The other
    // fields are copies, so a bucket can be serialized without the lock.
    eb_stat *group;
    int64_t app_id;
    char uuid[JORVANE_UUID_LEN + 1];
    uint32_t attack;
    uint8_t rule_len;
    char rule[kRuleMax];
    size_t text_len;
    char text[kTextMax];
    uint32_t hits;
};

struct bucket_list {
    bucket *head;  // oldest
    bucket *tail;
    size_t count;
};

// Belongs to the pusher process alone and is therefore changed without a lock. slice appends at
// the tail, which keeps the oldest bucket at the head.
bucket_list pending;
ngx_event_t slice_event;

// Where a neighbour is missing, the head or tail takes its place, so one form covers the first,
// last, middle and only bucket. The memory is left to the caller.
void unlink_bucket(bucket *b)
{
    (b->prev != nullptr ? b->prev->next : pending.head) = b->next;
    (b->next != nullptr ? b->next->prev : pending.tail) = b->prev;
    pending.count--;
}

// Unlinks and frees a bucket; its group loses the pending bucket and the
// tenant the reference.
void release_bucket(ngx_slab_pool_t *pool, bucket *b)
{
    unlink_bucket(b);
    {
        // Only the counters in the zone need the mutex; list and bucket are process memory. The
        // lock is taken for each bucket, so the caller must not hold it.
        ZoneLock lock(pool);
        if (b->group->pending > 0) b->group->pending--;
        tenant_unref(b->group->ten);
    }
    ngx_free(b);
}

// A growing byte buffer for one MessagePack record. Each writer returns false when memory runs
// out, so calls can be chained with && and stop at the first failure. The destructor frees the
// bytes unless release has handed them over.
class record_buffer {
public:
    record_buffer() = default;
    ~record_buffer() { ngx_free(data_); }
    record_buffer(const record_buffer &) = delete;
    record_buffer &operator=(const record_buffer &) = delete;

    bool put(const void *p, size_t n)
    {
        if (!reserve(n)) return false;
        ngx_memcpy(data_ + len_, p, n);
        len_ += n;
        return true;
    }
    bool str(const char *s, size_t n)
    {
        u_char head[JORVANE_MP_HEAD_MAX];
        return put(head, jorvane_mp::str_head(head, n)) && put(s, n);
    }
    bool cstr(const char *s) { return str(s, strlen(s)); }
    bool nil()
    {
        const u_char c = 0xc0;
        return put(&c, 1);
    }
    bool uint(uint64_t v)
    {
        u_char b[JORVANE_MP_HEAD_MAX];
        return put(b, jorvane_mp::uint(b, v));
    }
    bool sint(int64_t v)
    {
        u_char b[JORVANE_MP_HEAD_MAX];
        return put(b, jorvane_mp::sint(b, v));
    }
    bool map(size_t n)
    {
        // The one-byte map header of MessagePack holds at most 15 entries; 7 gives 0x87. A larger
        // n would spill into the type bits.
        const u_char c = static_cast<u_char>(0x80 | n);
        return put(&c, 1);
    }
    // The bytes, handed over to the caller.
    char *release(size_t *len)
    {
        *len = len_;
        char *p = reinterpret_cast<char *>(data_);
        // From here the caller has to free the bytes. Length and capacity are not reset, so the
        // buffer must not be written to again.
        data_ = nullptr;
        return p;
    }

private:
    bool reserve(size_t n)
    {
        // The capacity starts at kRecordInitial and doubles until the bytes fit: with 500 bytes
        // used, 30 more need 530, so 512 becomes 1024. If the allocation fails the old bytes stay
        // as they were.
        if (len_ + n <= size_) return true;
        size_t size = size_ != 0 ? size_ : kRecordInitial;
        while (size < len_ + n) size *= 2;
        auto *p = static_cast<u_char *>(ngx_alloc(size, ngx_cycle->log));
        if (p == nullptr) return false;
        if (len_ != 0) ngx_memcpy(p, data_, len_);
        ngx_free(data_);
        data_ = p;
        size_ = size;
        return true;
    }

    u_char *data_ = nullptr;
    size_t len_ = 0;
    size_t size_ = 0;
};

const char *attack_name(uint32_t attack)
{
    const char *n = quiven_vuln_get_attack_type_name(attack);
    return n != nullptr ? n : "";
}

// One record: a map of 7 (kind 0), 4 (kind 1) or 5 entries.
bool serialize(const bucket &b, record_buffer &out)
{
    static const char *const kTextKey[] = {"domain", nullptr, nullptr, "domain", "country", "datacenter",
                                           "proxy_type"};
    // Has to equal the number of pairs written below, or a reader would take the following bytes
    // for part of the map. Four pairs are common; the rule kind adds rule id, attack type and
    // domain, and the kinds other than the tenant's total add one.
    const size_t entries = b.kind == KIND_RULE ? 7 : (b.kind == KIND_TENANT ? 4 : 5);
    bool ok = out.map(entries) && out.cstr("client_uuid") &&
              (b.uuid[0] != '\0' ? out.str(b.uuid, JORVANE_UUID_LEN) : out.nil()) && out.cstr("application_id") &&
              out.sint(b.app_id) && out.cstr("timestamp") && out.uint(b.ctime) && out.cstr("hit_count") &&
              out.uint(b.hits);
    if (!ok) return false;
    if (b.kind == KIND_RULE) {
        ok = out.cstr("block_rule_id") && (b.rule_len != 0 ? out.str(b.rule, b.rule_len) : out.nil());
    }
    if (ok && (b.kind == KIND_RULE || b.kind == KIND_ATTACK)) {
        ok = out.cstr("attack_type") && out.cstr(attack_name(b.attack));
    }
    if (ok && kTextKey[b.kind] != nullptr) {
        // A missing domain is written as nil, while an empty country, data centre or proxy type is
        // written as an empty string.
        const bool nil_when_empty = b.kind == KIND_RULE || b.kind == KIND_DOMAIN;
        ok = out.cstr(kTextKey[b.kind]) &&
             (b.text_len == 0 && nil_when_empty ? out.nil() : out.str(b.text, b.text_len));
    }
    return ok;
}

// Exports or drops the pending buckets, oldest first.  A record is queued
// only while the export queue has room; the others wait for a later
// interval until they expire.
void export_all(ngx_slab_pool_t *pool, bool drop_only)
{
    const time_t now = ngx_time();
    // The lifetime is configured in milliseconds and compared in seconds: 3600000 keeps buckets
    // for an hour. A bucket's time is the end of its minute, so it lives slightly longer than the
    // setting says.
    const time_t oldest = now - static_cast<time_t>(pusher_conf->bucket_lifetime / 1000);
    for (bucket *b = pending.head; b != nullptr;) {
        // Read before the bucket may be freed by release_bucket.
        bucket *next = b->next;
        if (static_cast<time_t>(b->ctime) < oldest) {
            release_bucket(pool, b);
            b = next;
            continue;
        }
        // Only the expiry test above applies in this mode; younger buckets stay in the list.
        if (drop_only) {
            b = next;
            continue;
        }
        record_buffer buf;
        if (!serialize(*b, buf)) {
            ngx_log_error(NGX_LOG_ERR, ngx_cycle->log, 0, "error serializing bucket");
            return;
        }
        size_t len;
        char *data = buf.release(&len);
        // Stopping at the first refusal keeps the records in order. The bucket stays pending and
        // is serialized again in a later run; only the bytes are freed here, since the queue did
        // not take them.
        if (!jorvane_upstream_room_for(len) || jorvane_upstream_push(len, data, nullptr, 1) != 0) {
            ngx_free(data);
            return;
        }
        release_bucket(pool, b);
        b = next;
    }
}

// Slices the hits of every statistics group into new buckets.
void slice(ngx_slab_pool_t *pool, eb_root *root)
{
    // Counts are stamped with the end of the current minute: at 125 the time is 180, and at
    // exactly 120 it is 180 as well.
    const auto ctime = static_cast<uint32_t>(ngx_time() / kMinute * kMinute + kMinute);
    // Held over the whole walk, so that no worker can add a hit between copying a count and
    // setting it to 0, or change a tree under the iteration.
    ZoneLock lock(pool);
    for (unsigned t = 0; t < kKinds; t++) {
        eb_tree &tree = root->stats[t];
        ngx_rbtree_node_t *sentinel = tree.tree.sentinel;
        if (tree.tree.root == sentinel) continue;
        int index = 0;
        for (ngx_rbtree_node_t *x = ngx_rbtree_min(tree.tree.root, sentinel); x != nullptr;
             x = ngx_rbtree_next(&tree.tree, x), index++) {
            auto *s = reinterpret_cast<eb_stat *>(x);
            if (s->hits == 0) continue;
            auto *b = static_cast<bucket *>(ngx_alloc(sizeof(bucket), ngx_cycle->log));
            // The kind later indexes the text key table in serialize, so a value out of range must
            // not get into a bucket.
            if (b == nullptr || s->kind >= kKinds) {
                if (s->kind >= kKinds)
                    ngx_log_error(NGX_LOG_CRIT, ngx_cycle->log, 0, "ent_idx = %uz is out of bounds",
                                  static_cast<size_t>(s->kind));
                ngx_free(b);
                ngx_log_error(NGX_LOG_ERR, ngx_cycle->log, 0, "slicing buckets failed on tree#%ud node#%d", t,
                              -(index + 1));
                // Leaves only this tree; the next kinds are still sliced. The groups not reached
                // keep their hits, and a later run picks them up.
                break;
            }
            ngx_memzero(b, sizeof *b);
            b->kind = s->kind;
            b->ctime = ctime;
            b->group = s;
            b->app_id = s->ten->app_id;
            ngx_memcpy(b->uuid, s->ten->uuid, sizeof b->uuid);
            b->attack = s->attack;
            b->rule_len = s->rule_len;
            ngx_memcpy(b->rule, s->rule, s->rule_len);
            b->text_len = ngx_min(s->text.len, kTextMax);
            if (b->text_len != 0) ngx_memcpy(b->text, s->text.data, b->text_len);
            b->hits = s->hits;
            // Taken together with the pending count, one of each per bucket; release_bucket gives
            // both back.
            s->ten->refs++;
            s->pending++;
            // Reset only once the bucket holds the number, so a failed allocation loses no hits.
            s->hits = 0;
            b->prev = pending.tail;
            (pending.tail != nullptr ? pending.tail->next : pending.head) = b;
            pending.tail = b;
            pending.count++;
        }
    }
}

bool pusher_runs(ngx_cycle_t *cycle)
{
    if (pusher_conf == nullptr || !pusher_conf->export_enable || process_zone == nullptr) return false;
    ngx_http_jorvane_main_conf_t *mcf = ngx_http_jorvane_cycle_main_conf(cycle);
    // the cloud backend exports attacks only: no statistics
    return mcf != nullptr && mcf->backend != JORVANE_BACKEND_API;
}

extern "C" void slice_handler(ngx_event_t *ev)
{
    // nginx calls this from C, so an exception must not leave the function.
    try {
        if (!pusher_runs(const_cast<ngx_cycle_t *>(ngx_cycle))) return;
        eb_root *root = zone_root(process_zone);
        if (root == nullptr) return;
        ngx_slab_pool_t *pool = zone_pool(process_zone);
        // The order matters: slicing first lets fresh counts go out in this run, and exporting
        // releases buckets, so that groups without new hits can be removed as idle right after.
        // The lock is taken only for the last step, because the first two lock for themselves.
        slice(pool, root);
        export_all(pool, false);
        {
            ZoneLock lock(pool);
            remove_idle(pool, root);
        }
        // The timer is one-shot, so each run has to arm the next. A process that is shutting down
        // does not, and neither do the early returns above, after which the statistics rest until
        // the pusher is started again.
        if (!ngx_exiting && !ngx_quit && !ngx_terminate) ngx_add_timer(ev, pusher_conf->bucket_interval);
    } catch (...) {
        ngx_log_error(NGX_LOG_ALERT, ev->log, 0, "jorvane: blocked statistics slice failed");
    }
}

}  // namespace

// ---------------------------------------------------------------------------

ngx_int_t jorvane_export_blocked_zone_conf(ngx_conf_t *cf, ngx_http_jorvane_acl_main_conf_t *amcf)
{
    process_zone = nullptr;
    amcf->export_zone = nullptr;
    if (!amcf->export_enable) return NGX_OK;
    ngx_str_t host = ngx_string("http_host");
    // A failed lookup skips the zone and ends in the same error branch as a failed
    // ngx_shared_memory_add.
    amcf->http_host_index = ngx_http_get_variable_index(cf, &host);
    ngx_shm_zone_t *zone = amcf->http_host_index == NGX_ERROR
                               ? nullptr
                               : ngx_shared_memory_add(cf, &zone_name, amcf->export_shm_size, &ngx_http_jorvane_acl);
    if (zone == nullptr) {
        ngx_conf_log_error(NGX_LOG_CRIT, cf, 0,
                           "could not initialize shared memory for jorvane_acl_export_blocked, disabling feature");
        amcf->export_enable = 0;
        return NGX_ERROR;
    }
    // ngx_shared_memory_add only registers the zone; nginx maps the memory later and then calls
    // this function.
    zone->init = export_blocked_zone_init;
    amcf->export_zone = zone;
    return NGX_OK;
}

// Returns true when the request is to be exported whole. False covers both the counted requests
// and the failures, which are logged. It takes the mutex in up to three short sections and logs
// outside them.
bool jorvane_export_blocked_need_export(ngx_http_request_t *r, const char *rule, size_t rule_len)
{
    ngx_http_jorvane_acl_main_conf_t *amcf = jorvane_acl_main_conf(r);
    if (!amcf->export_enable || amcf->export_zone == nullptr) return false;
    jorvane_acl_ctx_t *ctx = jorvane_acl_ctx_get(r);
    ngx_log_t *log = r->connection->log;
    if (ctx == nullptr) {
        ngx_log_error(NGX_LOG_ERR, log, 0, "JORVANE:ACL: ACL module context is NULL");
        return false;
    }
    eb_root *root = zone_root(amcf->export_zone);
    if (root == nullptr) return false;
    ngx_slab_pool_t *pool = zone_pool(amcf->export_zone);
    process_zone = amcf->export_zone;

    blocked_values v{};
    v.app_id = ctx->application_id;
    // Zeroed and one byte longer than the copied id, which gives the terminator and the fixed tail
    // that tenant_hash relies on.
    char uuid[JORVANE_UUID_LEN + 1] = {};
    ngx_memcpy(uuid, ctx->partner_client_uuid, JORVANE_UUID_LEN);
    v.uuid = uuid;
    v.attack = ctx->attack_type;
    v.rule_len = static_cast<uint8_t>(ngx_min(rule_len, kRuleMax));
    v.rule = rule;
    v.domain = request_domain(r, amcf->http_host_index);
    const jacl_source_data &src = ctx->result.source;
    v.source[0] = source_text(src, JACL_SRC_HAS_COUNTRY, src.country);
    v.source[1] = source_text(src, JACL_SRC_HAS_DATACENTER, src.datacenter);
    v.source[2] = source_text(src, JACL_SRC_HAS_PROXY_TYPE, src.proxy_type);
    const time_t life = amcf->sample_group_lifetime;
    // Windows are aligned to multiples of the lifetime, so the workers agree on them without
    // talking to each other. With a lifetime of 300, time 1000 gives 1200, and time 1200 already
    // belongs to the window ending at 1500. The lifetime is a divisor and must not be 0.
    v.window_end = (ngx_time() / life + 1) * life;

    eb_tenant *ten;
    {
        ZoneLock lock(pool);
        // The reference taken here carries the tenant over the gaps between the locked sections,
        // in which the pusher may run remove_idle.
        ten = tenant_take(pool, root, v);
    }
    if (ten == nullptr) {
        ngx_log_error(NGX_LOG_ERR, log, 0,
                      "could not allocate memory for the new tenant; consider bigger `jorvane_acl_export_shm_size' "
                      "(currently %uz bytes). request is silently blocked.",
                      amcf->export_shm_size);
        return false;
    }
    sample_result sr;
    {
        ZoneLock lock(pool);
        sr = sample_step(pool, root, v, ten, amcf->sample_limit);
        // Only a request that still has to be counted keeps its reference, which is given back
        // after count_step. A newly opened sample group holds one of its own.
        if (sr != SAMPLE_COUNT) tenant_unref(ten);
    }
    if (sr == SAMPLE_NO_MEMORY) {
        ngx_log_error(NGX_LOG_ERR, log, 0,
                      "could not allocate memory for the new sample group; consider bigger "
                      "`jorvane_acl_export_shm_size' (currently %uz bytes). request is silently blocked.",
                      amcf->export_shm_size);
        return false;
    }
    if (sr == SAMPLE_EXPORT) return true;
    bool counted;
    {
        ZoneLock lock(pool);
        counted = count_step(pool, root, v, ten);
        tenant_unref(ten);
    }
    if (!counted)
        ngx_log_error(NGX_LOG_ERR, log, 0,
                      "out of memory while saving jorvane_acl_export_blocked stats, request will be silently blocked");
    return false;
}

bool jorvane_export_blocked_is_pusher()
{
    // True in nginx's helper processes and when nginx runs as a single process, but not in
    // ordinary workers.
    return ngx_process == NGX_PROCESS_HELPER || ngx_process == NGX_PROCESS_SINGLE;
}

void jorvane_export_blocked_pusher_start(ngx_cycle_t *cycle, ngx_http_jorvane_acl_main_conf_t *amcf)
{
    pusher_conf = amcf;
    process_zone = amcf->export_zone;
    pending = bucket_list{};
    // the buckets of an earlier pusher process left with it
    if (eb_root *root = zone_root(process_zone)) {
        ZoneLock lock(zone_pool(process_zone));
        for (auto &t : root->stats) {
            ngx_rbtree_node_t *sentinel = t.tree.sentinel;
            if (t.tree.root == sentinel) continue;
            for (ngx_rbtree_node_t *x = ngx_rbtree_min(t.tree.root, sentinel); x != nullptr;
                 x = ngx_rbtree_next(&t.tree, x)) {
                auto *s = reinterpret_cast<eb_stat *>(x);
                // Each leftover pending bucket had a tenant reference, so both are taken back
                // together. Otherwise the groups and their tenants would count as in use and
                // remove_idle could not free them.
                for (; s->pending > 0; s->pending--) tenant_unref(s->ten);
            }
        }
    }
    ngx_memzero(&slice_event, sizeof slice_event);
    slice_event.handler = slice_handler;
    slice_event.data = process_zone;
    slice_event.log = cycle->log;
    // Lets a process that is shutting down gracefully finish without waiting for this timer.
    slice_event.cancelable = 1;
    // Called directly so that hits already in the zone are sliced at once; the handler then arms
    // the timer itself.
    slice_handler(&slice_event);
}

// Buckets not yet queued are discarded without being exported. The timer goes first so that no
// further slice can add to the list. Hits not yet sliced stay in the zone.
void jorvane_export_blocked_pusher_stop()
{
    if (slice_event.timer_set) ngx_del_timer(&slice_event);
    eb_root *root = zone_root(process_zone);
    while (pending.head != nullptr) {
        bucket *b = pending.head;
        if (root != nullptr) {
            // Also returns the pending count and the tenant reference to the zone; without a root
            // there is nothing to give back and only the memory is freed.
            release_bucket(zone_pool(process_zone), b);
        } else {
            unlink_bucket(b);
            ngx_free(b);
        }
    }
}

void jorvane_export_blocked_release(ngx_cycle_t *cycle)
{
    // A cycle without an http block has no configuration to look up.
    if (cycle->conf_ctx == nullptr || cycle->conf_ctx[ngx_http_module.index] == nullptr) return;
    auto *amcf =
        static_cast<ngx_http_jorvane_acl_main_conf_t *>(ngx_http_cycle_get_module_main_conf(cycle, ngx_http_jorvane_acl));
    if (amcf == nullptr || amcf->export_zone == nullptr) return;
    eb_root *root = zone_root(amcf->export_zone);
    if (root == nullptr) return;
    ngx_slab_pool_t *pool = zone_pool(amcf->export_zone);
    // Has to run before the lock below, since release_bucket takes the same mutex. Only the
    // expired buckets are dropped here.
    if (ngx_process == NGX_PROCESS_SINGLE && pusher_conf != nullptr) export_all(pool, true);
    ZoneLock lock(pool);
    // Ended samples go first because they hold tenant references; remove_idle can then free
    // tenants that only those samples kept.
    remove_ended_samples(pool, root, ngx_time());
    remove_idle(pool, root);
}

// The address rules of the database held in memory: an index that answers
// the address query of jacl_query.cpp in a few hash probes and binary
// searches instead of a statement step, with exactly its answers.
//
// Source of truth.  SQLite stays the only source of the rows: the index is
// a copy of ip_v4_rules and ip_v6_rules taken in one read transaction, and
// it is taken again once "PRAGMA data_version" of the connection moved,
// which it does whenever another connection committed.  Stepping that
// pragma opens a read transaction (shared-memory locks, a few system
// calls: microseconds), so a lookup first compares the two copies of the
// WAL-index header at the start of the database's "-shm" file, mapped
// read-only, with the ones it saw last: every commit rewrites them, and a
// reader's snapshot is what they say, so while they are unchanged a query
// would see the rows of the copy.  Only a change (or a database without a
// shared-memory file) asks the pragma.  The map is safe while the handle's
// connection is open: SQLite truncates that file only when it is the first
// connection to a database, and ours holds it open.  When a copy cannot be taken (a statement or a step failed, memory
// ran out) or a family's rows hold values of a storage class the copy does
// not model (an ip_from that is not an integer, a v6 bound that is not a
// 16-byte blob), that family is served by the SQL query until the next
// commit, so nothing but speed depends on the index.
//
// The answer, as the query gives it (see jacl_query.cpp for its members):
// candidates are
//   E  the exact rules (is_subnet 0) with ip_from = address <= ip_to,
//   N  the ranges (is_subnet 1) whose ip_from is one of the address's
//      network probes (address with its low bits cleared) and that hold
//      the address,
//   S  per list 0..2 and pool class (asked pool, pool 0): the range with
//      the highest ip_from not above the address (on equal ip_from the
//      highest rowid: the query walks its index backwards), when it holds
//      the address,
// each of its tenant (with a client uuid) and pool (asked or 0), of list
// 0..2, not expired at the current second.  The winner is the least by
// (list, kind: E before N and S, pool 0 last, ip_from descending, ip_to,
// rowid): the query's order, and on rows equal in all of it the one its
// sorter keeps, the first produced; E and N produce equal rows in rowid
// order and S only adds one row per list and pool class.
//
// Structures per family, built once per copy:
//   rules      every row that some member can select (list 0..2, is_subnet
//              0 or 1, an integer pool); others can never decide
//   exact      the E rows sorted by (ip_from, rowid)
//   starts     the N-capable ranges (ip_from inside the address space)
//              sorted by (ip_from, rowid), and an open-addressing table
//              from ip_from to its run, with a bit filter in front (8 bits
//              per start) that turns most absent probes away in cache; a
//              lookup probes once per prefix length that some ip_from has
//              as its network length
//   parts      per (tenant or every tenant, list, pool): the ranges sorted
//              by (ip_from, rowid), for S, with every kTopStride-th ip_from
//              in a top array searched first
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "jacl/jacl_int.h"

using namespace jacl_impl;

namespace {

using u128 = unsigned __int128;

constexpr uint32_t kNoTenant = UINT32_MAX;         // a client uuid that is not text
constexpr uint32_t kEveryTenant = UINT32_MAX - 1;  // partitions of the statements without uuid

// Columns of the copy statements.
enum { kColRowid, kColFrom, kColTo, kColSubnet, kColPool, kColList, kColExpires, kColUuid,
       kColEvent, kColTag };
constexpr const char *kCopyCols =
    "SELECT rowid, ip_from, ip_to, is_subnet, pool_id, list, expired_at, client_uuid,"
    " event_type, tag FROM %s ORDER BY rowid";

// A rule; rules are kept in rowid order, so their positions order them as
// their rowids do.
template <typename K>
struct Rule {
    K from, to;
    int64_t expires;  // the rule counts while expires >= the current second
    int64_t pool;
    uint32_t tenant;
    uint32_t tag_off;
    uint8_t list;
    uint8_t subnet;
    int8_t event;
    uint8_t tag_len;
};

// A sorted run of ranges: their ip_from values (searched) and rule numbers.
template <typename K>
struct Runs {
    std::vector<K> from;
    std::vector<uint32_t> rule;
};

inline uint64_t mix(uint64_t x)
{
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdull;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ull;
    x ^= x >> 33;
    return x;
}
inline uint64_t hash_key(int64_t k) { return mix((uint64_t)k); }
inline uint64_t hash_key(u128 k) { return mix((uint64_t)k ^ mix((uint64_t)(k >> 64))); }

// Sampling step of the top arrays of the partitions.
constexpr uint32_t kTopStride = 16;

// Partition key: tenant (or kEveryTenant), list, pool.
struct PartKey {
    uint32_t tenant;
    uint32_t list;
    int64_t pool;
    bool operator==(const PartKey &o) const
    {
        return tenant == o.tenant && list == o.list && pool == o.pool;
    }
};
struct PartHash {
    size_t operator()(const PartKey &k) const
    {
        return mix(((uint64_t)k.tenant << 2 | k.list) ^ mix((uint64_t)k.pool));
    }
};

struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// The family traits: key type, width, how a column and an address read.
struct V4 {
    using Key = int64_t;
    static constexpr int kBits = 32;
    static constexpr const char *kTable = "ip_v4_rules";
    static bool column(sqlite3_stmt *st, int col, Key *k)
    {
        if (sqlite3_column_type(st, col) != SQLITE_INTEGER)
            return false;
        *k = sqlite3_column_int64(st, col);
        return true;
    }
    static Key address(const jacl_addr *a)
    {
        return (Key)(((uint32_t)a->addr[0] << 24) | ((uint32_t)a->addr[1] << 16) |
                     ((uint32_t)a->addr[2] << 8) | (uint32_t)a->addr[3]);
    }
    static bool in_space(Key k) { return k >= 0 && k <= (Key)UINT32_MAX; }
    static u128 bits(Key k) { return (u128)(uint64_t)k; }
    static Key masked(Key a, int p) { return p == 0 ? 0 : (Key)((uint64_t)a & (~0ull << (32 - p)) & UINT32_MAX); }
};

struct V6 {
    using Key = u128;
    static constexpr int kBits = 128;
    static constexpr const char *kTable = "ip_v6_rules";
    static Key of_bytes(const uint8_t *b)
    {
        Key k = 0;
        for (int i = 0; i < 16; i++)
            k = k << 8 | b[i];
        return k;
    }
    // Blobs compare byte-wise, so 16-byte ones compare like their big-endian
    // values; other lengths or classes are not modelled.
    static bool column(sqlite3_stmt *st, int col, Key *k)
    {
        if (sqlite3_column_type(st, col) != SQLITE_BLOB || sqlite3_column_bytes(st, col) != 16)
            return false;
        *k = of_bytes(static_cast<const uint8_t *>(sqlite3_column_blob(st, col)));
        return true;
    }
    static Key address(const jacl_addr *a) { return of_bytes(a->addr); }
    static bool in_space(Key) { return true; }
    static u128 bits(Key k) { return k; }
    static Key masked(Key a, int p) { return p == 0 ? 0 : a & (~(u128)0 << (128 - p)); }
};

// The shortest prefix length p at which k is a network's first address:
// its bits below p are zero.
inline int network_length(u128 k, int width)
{
    if (k == 0)
        return 0;
    uint64_t lo = (uint64_t)k;
    int tz = lo != 0 ? __builtin_ctzll(lo) : 64 + __builtin_ctzll((uint64_t)(k >> 64));
    return width - tz;
}

struct Tenants {
    std::unordered_map<std::string, uint32_t, StringHash, std::equal_to<>> ids;

    uint32_t intern(const unsigned char *text, int len)
    {
        auto [it, added] =
            ids.try_emplace(std::string(reinterpret_cast<const char *>(text), (size_t)len),
                            (uint32_t)ids.size());
        return it->second;
    }
    uint32_t find(const char *uuid) const
    {
        auto it = ids.find(std::string_view(uuid));
        return it == ids.end() ? kNoTenant : it->second;
    }
};

// A partition: its run [first, end) of part_runs_ and its top array from
// part_top_[top] on (one entry per kTopStride).
struct Part {
    uint32_t first, end, top;
};

template <typename F>
class Family {
public:
    using K = typename F::Key;

    // Copies the table; false when a row holds what the copy does not model.
    // Throws std::bad_alloc; SQLite failures go to *rc.
    bool load(sqlite3 *db, Tenants &tenants, std::vector<char> &tags, int *rc);

    // The query's answer for one address; out changes only on a match.
    void lookup(K a, uint32_t tenant, bool any_tenant, int64_t pool, int64_t now,
                const std::vector<char> &tags, jacl_list_result *out) const;

    size_t bytes() const;

private:
    struct Slot {
        uint32_t begin, end;  // a run of starts_; end 0 marks a free slot
    };

    void build();
    const Slot *find_start(K v) const;
    // The first ip_from above a in a partition's run.
    const K *upper_in_part(const Part &part, K a) const;

    std::vector<Rule<K>> rules_;
    Runs<K> exact_;
    Runs<K> starts_;
    std::vector<Slot> slots_;  // open addressing over the ip_from of the runs
    size_t slot_mask_ = 0;
    std::vector<uint64_t> filter_;  // bit (hash >> 40) & filter_mask_ of every start
    uint64_t filter_mask_ = 0;
    uint64_t lengths_[3] = {0, 0, 0};  // network lengths 0..128 of the starts
    Runs<K> part_runs_;
    std::vector<K> part_top_;
    std::unordered_map<PartKey, Part, PartHash> parts_;
};

template <typename F>
bool Family<F>::load(sqlite3 *db, Tenants &tenants, std::vector<char> &tags, int *rc)
{
    char sql[256];
    snprintf(sql, sizeof(sql), kCopyCols, F::kTable);
    sqlite3_stmt *st = nullptr;
    *rc = sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
    if (*rc != SQLITE_OK)
        return false;
    bool modelled = true;
    while ((*rc = sqlite3_step(st)) == SQLITE_ROW) {
        // Rows that no member of the query can select are left out.
        if (sqlite3_column_type(st, kColList) != SQLITE_INTEGER ||
            sqlite3_column_type(st, kColSubnet) != SQLITE_INTEGER ||
            sqlite3_column_type(st, kColPool) != SQLITE_INTEGER)
            continue;
        const int64_t list = sqlite3_column_int64(st, kColList);
        const int64_t subnet = sqlite3_column_int64(st, kColSubnet);
        if (list < 0 || list > 2 || (subnet != 0 && subnet != 1))
            continue;
        Rule<K> r{};
        switch (sqlite3_column_type(st, kColExpires)) {
        case SQLITE_INTEGER: r.expires = sqlite3_column_int64(st, kColExpires); break;
        case SQLITE_FLOAT: {
            // expired_at >= now for a whole now: floor(expired_at) >= now
            double v = sqlite3_column_double(st, kColExpires);
            r.expires = v >= 9.2e18 ? INT64_MAX : v < -9.2e18 ? INT64_MIN : (int64_t)std::floor(v);
            break;
        }
        case SQLITE_NULL: continue;  // compares as unknown: never selected
        default: r.expires = INT64_MAX; break;  // text and blobs sort above numbers
        }
        if (!F::column(st, kColFrom, &r.from) || !F::column(st, kColTo, &r.to)) {
            modelled = false;
            break;
        }
        r.pool = sqlite3_column_int64(st, kColPool);
        r.list = (uint8_t)list;
        r.subnet = (uint8_t)subnet;
        r.tenant = sqlite3_column_type(st, kColUuid) == SQLITE_TEXT
                       ? tenants.intern(sqlite3_column_text(st, kColUuid),
                                        sqlite3_column_bytes(st, kColUuid))
                       : kNoTenant;
        r.event = (int8_t)event_type_of_column(st, kColEvent);
        char tag[JACL_TAG_MAX + 1];
        tag_of_column(st, kColTag, &r.tag_len, tag);
        r.tag_off = (uint32_t)tags.size();
        tags.insert(tags.end(), tag, tag + r.tag_len);
        rules_.push_back(r);
    }
    if (*rc == SQLITE_DONE)
        *rc = SQLITE_OK;
    sqlite3_finalize(st);
    if (*rc != SQLITE_OK || !modelled)
        return false;
    rules_.shrink_to_fit();
    build();
    return true;
}

template <typename F>
void Family<F>::build()
{
    std::vector<uint32_t> order(rules_.size());
    for (uint32_t i = 0; i < order.size(); i++)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(), [this](uint32_t x, uint32_t y) {
        return rules_[x].from < rules_[y].from;
    });
    for (uint32_t i : order) {
        const Rule<K> &r = rules_[i];
        Runs<K> &runs = r.subnet ? starts_ : exact_;
        if (r.subnet && !F::in_space(r.from))
            continue;
        runs.from.push_back(r.from);
        runs.rule.push_back(i);
    }

    size_t cap = 16;
    while (cap < starts_.from.size() * 2)
        cap *= 2;
    slots_.assign(cap, Slot{0, 0});
    slot_mask_ = cap - 1;
    size_t bits = 512;
    while (bits < starts_.from.size() * 8)
        bits *= 2;
    filter_.assign(bits / 64, 0);
    filter_mask_ = bits - 1;
    for (uint32_t b = 0; b < starts_.from.size();) {
        uint32_t e = b + 1;
        while (e < starts_.from.size() && starts_.from[e] == starts_.from[b])
            e++;
        const K key = starts_.from[b];
        const uint64_t h = hash_key(key);
        const uint64_t bit = (h >> 40) & filter_mask_;
        filter_[bit / 64] |= 1ull << (bit % 64);
        size_t s = h & slot_mask_;
        while (slots_[s].end != 0)
            s = (s + 1) & slot_mask_;
        slots_[s] = Slot{b, e};
        const int p = network_length(F::bits(key), F::kBits);
        lengths_[p / 64] |= 1ull << (p % 64);
        b = e;
    }

    // Partitions: every range under the key of every tenant, and under its
    // own tenant's key unless that partition holds the same ranges (one
    // tenant of the list and pool), in (ip_from, rowid) order within each.
    struct Entry {
        PartKey key;
        uint32_t rule;
    };
    std::vector<Entry> entries;
    for (int own = 0; own < 2; own++) {
        for (uint32_t i : order) {
            const Rule<K> &r = rules_[i];
            if (!r.subnet || (own && r.tenant == kNoTenant))
                continue;
            entries.push_back(Entry{PartKey{own ? r.tenant : kEveryTenant, r.list, r.pool}, i});
        }
        std::stable_sort(entries.begin(), entries.end(), [](const Entry &x, const Entry &y) {
            if (x.key.tenant != y.key.tenant)
                return x.key.tenant < y.key.tenant;
            if (x.key.list != y.key.list)
                return x.key.list < y.key.list;
            return x.key.pool < y.key.pool;
        });
        for (size_t b = 0; b < entries.size();) {
            size_t e = b;
            while (e < entries.size() && entries[e].key == entries[b].key)
                e++;
            const PartKey &key = entries[b].key;
            auto every = parts_.find(PartKey{kEveryTenant, key.list, key.pool});
            if (own && every != parts_.end() && every->second.end - every->second.first == e - b) {
                parts_.emplace(key, every->second);
            } else {
                const uint32_t first = (uint32_t)part_runs_.from.size();
                const uint32_t top = (uint32_t)part_top_.size();
                for (size_t k = b; k < e; k++) {
                    if ((k - b) % kTopStride == 0)
                        part_top_.push_back(rules_[entries[k].rule].from);
                    part_runs_.from.push_back(rules_[entries[k].rule].from);
                    part_runs_.rule.push_back(entries[k].rule);
                }
                parts_.emplace(key, Part{first, (uint32_t)part_runs_.from.size(), top});
            }
            b = e;
        }
        entries.clear();
    }
    part_runs_.from.shrink_to_fit();
    part_runs_.rule.shrink_to_fit();
    part_top_.shrink_to_fit();
    for (Runs<K> *runs : {&exact_, &starts_}) {
        runs->from.shrink_to_fit();
        runs->rule.shrink_to_fit();
    }
}

template <typename F>
const typename Family<F>::Slot *Family<F>::find_start(K v) const
{
    const uint64_t h = hash_key(v);
    const uint64_t bit = (h >> 40) & filter_mask_;
    if (!(filter_[bit / 64] >> (bit % 64) & 1))
        return nullptr;
    for (size_t s = h & slot_mask_;; s = (s + 1) & slot_mask_) {
        const Slot &slot = slots_[s];
        if (slot.end == 0)
            return nullptr;
        if (starts_.from[slot.begin] == v)
            return &slot;
    }
}

template <typename F>
const typename Family<F>::K *Family<F>::upper_in_part(const Part &part, K a) const
{
    const uint32_t n = part.end - part.first;
    const K *top = part_top_.data() + part.top;
    const uint32_t tops = (n + kTopStride - 1) / kTopStride;
    // blocks before k hold only values <= a at their first place
    const uint32_t k = (uint32_t)(std::upper_bound(top, top + tops, a) - top);
    const K *from = part_runs_.from.data() + part.first;
    if (k == 0)
        return from;
    const uint32_t lo = (k - 1) * kTopStride, hi = std::min(n, k * kTopStride);
    return std::upper_bound(from + lo, from + hi, a);
}

template <typename F>
void Family<F>::lookup(K a, uint32_t tenant, bool any_tenant, int64_t pool, int64_t now,
                       const std::vector<char> &tags, jacl_list_result *out) const
{
    const Rule<K> *best = nullptr;
    int best_kind = 0;
    // The query's order: list, kind, pool 0 last, ip_from descending, ip_to,
    // then the first produced (rowid order).
    auto consider = [&](const Rule<K> &r, int kind) {
        if (best != nullptr) {
            const Rule<K> &b = *best;
            if (r.list != b.list) {
                if (r.list > b.list)
                    return;
            } else if (kind != best_kind) {
                if (kind > best_kind)
                    return;
            } else if ((r.pool == 0) != (b.pool == 0)) {
                if (r.pool == 0)
                    return;
            } else if (r.from != b.from) {
                if (r.from < b.from)
                    return;
            } else if (r.to != b.to) {
                if (r.to > b.to)
                    return;
            } else if (&r >= &b) {
                return;  // rowid order
            }
        }
        best = &r;
        best_kind = kind;
    };
    auto selectable = [&](const Rule<K> &r) {
        return (r.pool == pool || r.pool == 0) && (any_tenant || r.tenant == tenant) &&
               r.expires >= now && r.to >= a;
    };

    // E: exact rules starting at the address
    {
        auto lo = std::lower_bound(exact_.from.begin(), exact_.from.end(), a);
        for (size_t i = (size_t)(lo - exact_.from.begin());
             i < exact_.from.size() && exact_.from[i] == a; i++) {
            const Rule<K> &r = rules_[exact_.rule[i]];
            if (selectable(r))
                consider(r, 0);
        }
    }
    // N: ranges starting at a network probe of the address
    if (!starts_.from.empty()) {
        bool have_last = false;
        K last = 0;
        for (int w = 0; w < 3; w++) {
            for (uint64_t m = lengths_[w]; m != 0; m &= m - 1) {
                const int p = w * 64 + __builtin_ctzll(m);
                const K v = F::masked(a, p);
                if (have_last && v == last)
                    continue;
                have_last = true;
                last = v;
                const Slot *slot = find_start(v);
                if (slot == nullptr)
                    continue;
                for (uint32_t i = slot->begin; i < slot->end; i++) {
                    const Rule<K> &r = rules_[starts_.rule[i]];
                    if (selectable(r))
                        consider(r, 1);
                }
            }
        }
    }
    // S: the nearest start per list and pool class
    const uint32_t who = any_tenant ? kEveryTenant : tenant;
    for (uint32_t list = 0; list < 3; list++) {
        for (int any = 0; any < 2; any++) {
            auto it = parts_.find(PartKey{who, list, any ? 0 : pool});
            if (it == parts_.end())
                continue;
            const K *first = part_runs_.from.data() + it->second.first;
            const K *at = upper_in_part(it->second, a);
            while (at != first) {
                --at;
                const Rule<K> &r = rules_[part_runs_.rule[(size_t)(at - part_runs_.from.data())]];
                if (r.expires >= now) {
                    if (r.to >= a)
                        consider(r, 1);
                    break;
                }
            }
        }
    }

    if (best != nullptr) {
        out->list = best->list;
        out->event_type = best->event;
        out->tag_len = best->tag_len;
        memcpy(out->tag, tags.data() + best->tag_off, best->tag_len);
        out->tag[best->tag_len] = '\0';
    }
}

template <typename F>
size_t Family<F>::bytes() const
{
    return rules_.capacity() * sizeof(Rule<K>) +
           (exact_.from.capacity() + starts_.from.capacity() + part_runs_.from.capacity()) *
               sizeof(K) +
           (exact_.rule.capacity() + starts_.rule.capacity() + part_runs_.rule.capacity()) *
               sizeof(uint32_t) +
           slots_.capacity() * sizeof(Slot) + filter_.capacity() * sizeof(uint64_t) +
           part_top_.capacity() * sizeof(K) +
           parts_.size() * (sizeof(PartKey) + sizeof(Part) + 2 * sizeof(void *)) +
           parts_.bucket_count() * sizeof(void *);
}

// One copy of both tables.
struct Copy {
    Tenants tenants;
    std::vector<char> tags;
    Family<V4> v4;
    Family<V6> v6;
    bool v4_ok = false, v6_ok = false;
};

// Reads the connection's data version; false on an SQLite failure.
bool data_version(sqlite3_stmt *st, int64_t *v)
{
    int rc = sqlite3_step(st);
    if (rc == SQLITE_ROW)
        *v = sqlite3_column_int64(st, 0);
    sqlite3_reset(st);
    return rc == SQLITE_ROW;
}

}  // namespace

// The two copies of the WAL-index header at the start of the -shm file.
constexpr size_t kWalIndexHeaders = 96;
// Bytes mapped of the -shm file: one page; SQLite grows it in 32 KiB steps.
constexpr size_t kShmMapBytes = 4096;

struct jacl_index {
    sqlite3_stmt *version_stmt = nullptr;
    const unsigned char *shm = nullptr;  // read-only map of the -shm file, or NULL
    unsigned char seen[kWalIndexHeaders] = {};  // headers at the last check
    bool built = false;  // a copy was attempted at built_version
    int64_t built_version = 0;
    Copy *copy = nullptr;  // NULL when the attempt failed as a whole
};

namespace jacl_impl {
namespace {

// Maps the start of the database's -shm file once it exists (the first
// read transaction in WAL mode creates it).
void map_shm(sqlite3 *db, jacl_index *ix)
{
    const char *name = sqlite3_db_filename(db, "main");
    if (name == nullptr || *name == '\0')
        return;
    std::string path = std::string(name) + "-shm";
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat st;
    if (fstat(fd, &st) == 0 && st.st_size >= (off_t)kShmMapBytes) {
        void *p = mmap(nullptr, kShmMapBytes, PROT_READ, MAP_SHARED, fd, 0);
        if (p != MAP_FAILED)
            ix->shm = static_cast<const unsigned char *>(p);
    }
    close(fd);
}

void drop_copy(jacl_index *ix)
{
    delete ix->copy;
    ix->copy = nullptr;
    ix->built = false;
}

// Takes a new copy in one read transaction; the version it was taken at
// goes to ix->built_version.  A failed attempt leaves no copy, and the
// SQL query serves until the next commit.
void rebuild(sqlite3 *db, jacl_index *ix)
{
    drop_copy(ix);
    if (sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK)
        return;
    int64_t version = 0;
    if (data_version(ix->version_stmt, &version)) {
        ix->built = true;
        ix->built_version = version;
        try {
            auto *c = new Copy();
            int rc = SQLITE_OK;
            c->v4_ok = c->v4.load(db, c->tenants, c->tags, &rc);
            if (rc == SQLITE_OK)
                c->v6_ok = c->v6.load(db, c->tenants, c->tags, &rc);
            if (rc == SQLITE_OK)
                ix->copy = c;
            else
                delete c;
        } catch (const std::bad_alloc &) {
            ix->copy = nullptr;
        }
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
}

}  // namespace

void index_free(jacl_handle *h)
{
    if (h->index == nullptr)
        return;
    sqlite3_finalize(h->index->version_stmt);
    if (h->index->shm != nullptr)
        munmap(const_cast<unsigned char *>(h->index->shm), kShmMapBytes);
    delete h->index->copy;
    delete h->index;
    h->index = nullptr;
}

bool index_refresh(jacl_handle *h)
{
    if (h->db == nullptr)
        return false;
    jacl_index *ix = h->index;
    if (ix == nullptr) {
        ix = new (std::nothrow) jacl_index();
        if (ix == nullptr)
            return false;
        if (sqlite3_prepare_v3(h->db, "PRAGMA data_version", -1, SQLITE_PREPARE_PERSISTENT,
                               &ix->version_stmt, nullptr) != SQLITE_OK) {
            delete ix;
            return false;
        }
        h->index = ix;
    }
    if (ix->shm != nullptr) {
        if (ix->built && memcmp(ix->shm, ix->seen, kWalIndexHeaders) == 0)
            return ix->copy != nullptr;
        // Taken before the version: a commit from here on differs from it.
        memcpy(ix->seen, ix->shm, kWalIndexHeaders);
    }
    int64_t version;
    if (!data_version(ix->version_stmt, &version)) {
        drop_copy(ix);
        return false;
    }
    if (!ix->built || version != ix->built_version) {
        rebuild(h->db, ix);
        // seen is still zero, which no header is: the next lookup asks the
        // version once more, so a commit since this copy is not missed.
        if (ix->shm == nullptr && ix->built)
            map_shm(h->db, ix);
    }
    return ix->copy != nullptr;
}

bool index_query(jacl_handle *h, const jacl_addr *addr, const char *client_uuid, int64_t pool_id,
                 jacl_list_result *out, uint64_t *err)
{
    if (!index_refresh(h))
        return false;
    const Copy &c = *h->index->copy;
    if (addr->family == 2 ? !c.v4_ok : !c.v6_ok)
        return false;
    int64_t now;
    if ((*err = now_seconds(&now)) != 0)
        return true;
    const bool any = client_uuid == nullptr;
    const uint32_t tenant = any ? kEveryTenant : c.tenants.find(client_uuid);
    if (!any && tenant == kNoTenant)
        return true;  // no rule of this tenant
    if (addr->family == 2)
        c.v4.lookup(V4::address(addr), tenant, any, pool_id, now, c.tags, out);
    else
        c.v6.lookup(V6::address(addr), tenant, any, pool_id, now, c.tags, out);
    return true;
}

size_t index_bytes(const jacl_handle *h)
{
    if (h->index == nullptr || h->index->copy == nullptr)
        return 0;
    const Copy &c = *h->index->copy;
    size_t n = sizeof(Copy) + c.tags.capacity() + c.v4.bytes() + c.v6.bytes();
    for (const auto &[uuid, id] : c.tenants.ids)
        n += uuid.capacity() + sizeof(id) + 4 * sizeof(void *);
    return n;
}

}  // namespace jacl_impl

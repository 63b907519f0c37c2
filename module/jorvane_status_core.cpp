// The status zone's accounting and the status document writers.
#include "jorvane_status_core.h"

#include <cctype>
#include <cstring>
#include <strings.h>

namespace {

constexpr uint64_t kNsecPerSec = 1000000000u;
// room a new client needs: its record and that of its first application
constexpr uint64_t kClientRoom = sizeof(jorvane_split_client_t) + sizeof(jorvane_split_app_t);

// Block words filled from request words by kind 1: the request counts,
// overlimits and the time.
constexpr unsigned kBlockOverlimits = 13;
constexpr unsigned kBlockTimeSec = 14;
// Kept to carry into word 14: the writers print block words 0 to 14 and stop before this one.
constexpr unsigned kBlockTimeNsec = 15;
// kind 2: block words 7..12 from request words 9..14
constexpr unsigned kBlockBytesFirst = 7;

// Records stay aligned for their 64-bit words: a group record is padded.
constexpr uint64_t kRecordAlign = 8;
// Rounds up to a multiple of 8: 165 becomes 168 and 160 stays 160. Without it, the record carved
// after a group with a 5-byte name would start off its 64-bit boundary.
uint64_t aligned(uint64_t n) { return (n + kRecordAlign - 1) & ~(kRecordAlign - 1); }

// Leaves nsec below one second. Adding 1 s 700000000 ns to 5 s 800000000 ns gives 6 s and
// 1500000000 ns, which carries to 7 s 500000000 ns. The division also handles a sum of several
// seconds.
void add_time(uint64_t &sec, uint64_t &nsec, uint64_t add_sec, uint64_t add_nsec)
{
    sec += add_sec;
    nsec += add_nsec;
    if (nsec >= kNsecPerSec) {
        sec += nsec / kNsecPerSec;
        nsec %= kNsecPerSec;
    }
}

template <typename T>
T *at(uint64_t addr)
{
    return reinterpret_cast<T *>(static_cast<uintptr_t>(addr));
}

uint64_t addr_of(const void *p) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)); }

// Takes size bytes of the area; 0 when fewer than need remain.
uint64_t carve(jorvane_status_record_t *rec, uint64_t size, uint64_t need)
{
    // need may exceed size, so that a caller can insist on room for a record it will carve next.
    // It must not be smaller than size, or free_bytes could wrap.
    if (rec->free_bytes < need) return 0;
    uint64_t addr = rec->next_free;
    // Zeroed bytes already form a valid record: next 0 ends the list, the list heads are empty and
    // the counters start at 0.
    std::memset(at<void>(addr), 0, size);
    rec->next_free += size;
    rec->free_bytes -= size;
    rec->used_bytes += size;
    return addr;
}

// Links a record at the end of the list whose head is *head.
template <typename R>
void link_last(uint64_t *head, uint64_t addr)
{
    if (*head == 0) {
        *head = addr;
        return;
    }
    R *r = at<R>(*head);
    while (r->next != 0) r = reinterpret_cast<R *>(reinterpret_cast<char *>(r) + r->next);
    // The offset counts from the old last record, not from the head. With a first client 256 bytes
    // into the zone, its application at 448 and a second client at 592, the first client's next
    // becomes 336.
    r->next = static_cast<int64_t>(addr - addr_of(r));
}

// With last false the first match returns at once. With last true the walk goes on to the end of
// the list and a later match replaces an earlier one.
template <typename R, typename Match>
R *find(uint64_t head, Match match, bool last)
{
    R *found = nullptr;
    if (head == 0) return nullptr;
    for (R *r = at<R>(head);; r = reinterpret_cast<R *>(reinterpret_cast<char *>(r) + r->next)) {
        if (match(*r)) {
            found = r;
            if (!last) return r;
        }
        if (r->next == 0) return found;
    }
}

// Compares all 37 bytes without stopping at a terminator, so the bytes behind it have to agree
// too. The casts matter because tolower is undefined for negative values other than EOF.
bool id_equal(const char *a, const char *b)
{
    for (size_t i = 0; i < JV_CLIENT_ID_SIZE; i++)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

void add_block(uint64_t *block, const ngx_http_jorvane_status_counters_t &c, int kind)
{
    if (kind == JV_ACCOUNT_ANALYSIS) {
        // Request words 0 to 6 keep their index in the block. Words 7 and 8 have no place there,
        // since block words 7 to 12 hold the byte counts.
        for (unsigned i = JV_STAT_REQUESTS; i <= JV_STAT_BLOCKED_BY_KESSRIN; i++) block[i] += c.w[i];
        block[kBlockOverlimits] += c.w[JV_STAT_OVERLIMITS_TIME];
        add_time(block[kBlockTimeSec], block[kBlockTimeNsec], c.w[JV_STAT_TIME_SEC], c.w[JV_STAT_TIME_NSEC]);
    } else {
        for (unsigned i = 0; i <= JV_STAT_BYTES_BLOCKED_BY_ACL_OUT - JV_STAT_BYTES_IN; i++)
            block[kBlockBytesFirst + i] += c.w[JV_STAT_BYTES_IN + i];
    }
}

}  // namespace

// Words 17, 19 and 20 keep their values, so a new record needs them initialised separately.
// jorvane_status_zone_add does not read these three from the request's counters; the lost count
// reaches it as an argument.
void ngx_http_jorvane_status_counters_reset(ngx_http_jorvane_status_counters_t *c)
{
    for (unsigned i = 0; i < JV_STAT_WORDS; i++)
        if (i != JV_STAT_REQUESTS_LOST && i != JV_STAT_SEGFAULTS && i != JV_STAT_MEMFAULTS) c->w[i] = 0;
}

void jorvane_status_add_time(ngx_http_jorvane_status_counters_t *c, uint64_t sec, uint64_t nsec)
{
    add_time(c->w[JV_STAT_TIME_SEC], c->w[JV_STAT_TIME_NSEC], sec, nsec);
}

void jorvane_status_record_init(jorvane_status_record_t *rec, const unsigned char *zone_end)
{
    // The area starts at this member, not behind the record, so used_bytes begins at 56, the seven
    // header words. A 4096-byte zone gives area_size 3896, used_bytes 56 and free_bytes 3840.
    // zone_end must lie at least 256 bytes after rec, or the unsigned subtractions wrap.
    rec->area_base = addr_of(&rec->area_base);
    rec->next_free = addr_of(rec + 1);
    rec->zone_end = addr_of(zone_end);
    rec->area_size = rec->zone_end - rec->area_base;
    rec->used_bytes = rec->next_free - rec->area_base;
    rec->free_bytes = rec->area_size - rec->used_bytes;
    rec->first_client = 0;
}

// Adds to the node-wide counters first, then finds or creates the client, the application and the
// optional group, and only then adds to their blocks. When the area is full, no split block has
// changed, and a record linked before the failure stays for the next call to find.
int jorvane_status_zone_add(jorvane_status_record_t *rec, const ngx_http_jorvane_status_counters_t &c,
                            unsigned backend, int kind, const jorvane_split_key_t &key, uint64_t export_errors,
                            uint64_t lost)
{
    uint64_t *z = rec->counters;
    switch (kind) {
    case JV_ACCOUNT_ANALYSIS:
        for (unsigned i = JV_STAT_REQUESTS; i <= JV_STAT_SPECX_TIMEOUTS; i++) z[i] += c.w[i];
        z[JV_STAT_OVERLIMITS_TIME] += c.w[JV_STAT_OVERLIMITS_TIME];
        // The error count goes to the word of the backend in use; with another backend number it
        // is not counted.
        if (backend == JV_STAT_BACKEND_STORE) z[JV_STAT_TNT_ERRORS] += export_errors;
        if (backend == JV_STAT_BACKEND_API) z[JV_STAT_API_ERRORS] += export_errors;
        z[JV_STAT_REQUESTS_LOST] += lost;
        add_time(z[JV_STAT_TIME_SEC], z[JV_STAT_TIME_NSEC], c.w[JV_STAT_TIME_SEC], c.w[JV_STAT_TIME_NSEC]);
        break;
    case JV_ACCOUNT_BYTES:
        for (unsigned i = JV_STAT_BYTES_IN; i <= JV_STAT_BYTES_BLOCKED_BY_ACL_OUT; i++) z[i] += c.w[i];
        break;
    default:
        // Memory accounting ends here, before the split, so it does not look at key.
        z[JV_STAT_SOFTMEMFAULTS] += c.w[JV_STAT_SOFTMEMFAULTS];
        z[JV_STAT_QUIVEN_ERRORS] += c.w[JV_STAT_QUIVEN_ERRORS];
        return 0;
    }

    auto *client = find<jorvane_split_client_t>(
        rec->first_client, [&](const jorvane_split_client_t &r) { return id_equal(r.id, key.client_id); }, true);
    if (client == nullptr) {
        // A client is made only when its first application fits too, 192 + 144 = 336 bytes. With
        // 300 bytes free the client alone would fit, but the call returns -1 and leaves no client
        // without an application.
        uint64_t addr = carve(rec, sizeof(jorvane_split_client_t), kClientRoom);
        if (addr == 0) return -1;
        link_last<jorvane_split_client_t>(&rec->first_client, addr);
        client = at<jorvane_split_client_t>(addr);
    }
    // Runs for a found client too: the match ignores case, so the stored spelling becomes that of
    // the latest request.
    std::memcpy(client->id, key.client_id, JV_CLIENT_ID_SIZE);

    auto *app = find<jorvane_split_app_t>(
        client->first_app, [&](const jorvane_split_app_t &r) { return r.id == key.app_id; }, false);
    if (app == nullptr) {
        uint64_t addr = carve(rec, sizeof(jorvane_split_app_t), sizeof(jorvane_split_app_t));
        if (addr == 0) return -1;
        link_last<jorvane_split_app_t>(&client->first_app, addr);
        app = at<jorvane_split_app_t>(addr);
        app->id = key.app_id;
    }

    jorvane_split_group_t *group = nullptr;
    if (key.group != -1) {
        group = find<jorvane_split_group_t>(
            client->first_group, [&](const jorvane_split_group_t &r) { return r.number == key.group; }, false);
        if (group == nullptr) {
            // The name sits right behind its 160-byte record in the same piece, so a 5-byte name
            // takes 168 bytes. It is copied at creation only: a later request with the same number
            // and another name is counted under the first name.
            const uint64_t size = aligned(sizeof(jorvane_split_group_t) + key.group_name.size());
            uint64_t addr = carve(rec, size, size);
            if (addr == 0) return -1;
            link_last<jorvane_split_group_t>(&client->first_group, addr);
            group = at<jorvane_split_group_t>(addr);
            group->number = key.group;
            group->name_len = key.group_name.size();
            group->name_addr = addr + sizeof(jorvane_split_group_t);
            // No terminator is added, so readers have to go by name_len.
            std::memcpy(at<char>(group->name_addr), key.group_name.data(), key.group_name.size());
        }
    }

    add_block(client->block, c, kind);
    add_block(app->block, c, kind);
    if (group != nullptr) add_block(group->block, c, kind);
    // Reached only once the records exist, so an analysis that returned -1 has not added these two
    // words. Byte accounting leaves them alone.
    if (kind == JV_ACCOUNT_ANALYSIS) {
        z[JV_STAT_SOFTMEMFAULTS] += c.w[JV_STAT_SOFTMEMFAULTS];
        z[JV_STAT_QUIVEN_ERRORS] += c.w[JV_STAT_QUIVEN_ERRORS];
    }
    return 0;
}

// ---- writers --------------------------------------------------------------

size_t jorvane_json_escape(std::string_view text, unsigned char *out)
{
    static const char kHex[] = "0123456789abcdef";
    size_t n = 0;
    // Counts with and without a buffer, so measuring and writing the same text give the same
    // length. No terminator is written.
    auto put = [&](char ch) {
        if (out != nullptr) out[n] = static_cast<unsigned char>(ch);
        n++;
    };
    for (char ch : text) {
        char esc = 0;
        switch (ch) {
        case '"': esc = '"'; break;
        case '\\': esc = '\\'; break;
        case '/': esc = '/'; break;
        case '\b': esc = 'b'; break;
        case '\f': esc = 'f'; break;
        case '\n': esc = 'n'; break;
        case '\r': esc = 'r'; break;
        case '\t': esc = 't'; break;
        default: break;
        }
        // A plain char may be negative from 0x80 up and would then pass the test for control
        // bytes. As unsigned it goes out unchanged, and the text's encoding is not checked.
        const auto byte = static_cast<unsigned char>(ch);
        if (esc != 0) {
            put('\\');
            put(esc);
        } else if (byte < 0x20) {
            // Two hex digits are enough below 0x20: 0x1f gives 1 and f after the two fixed zeros.
            for (char x : {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0xf]}) put(x);
        } else {
            put(ch);
        }
    }
    return n;
}

namespace {

// Prints into a buffer, or counts when it has none.
class Out {
public:
    // There is no capacity to check against. A buffer must hold the length measured with a null
    // pointer, and the document must not change between the two passes, or the second could run
    // past the end.
    explicit Out(unsigned char *p) : p_(p) {}
    size_t len() const { return n_; }

    Out &s(std::string_view t)
    {
        if (p_ != nullptr) std::memcpy(p_ + n_, t.data(), t.size());
        n_ += t.size();
        return *this;
    }
    Out &u(uint64_t v)
    {
        char buf[24];
        size_t i = sizeof buf;
        // Digits fill the buffer from its end, and the do loop gives 0 its one digit. The largest
        // 64-bit value has 20 digits, which fits in 24.
        do {
            buf[--i] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v != 0);
        return s(std::string_view(buf + i, sizeof buf - i));
    }
    Out &i(int64_t v)
    {
        if (v < 0) {
            s("-");
            // Negating as unsigned also covers the smallest int64_t, whose positive value int64_t
            // cannot hold. For -5 this prints 5 after the sign.
            return u(0 - static_cast<uint64_t>(v));
        }
        return u(static_cast<uint64_t>(v));
    }
    // Keeps leading zeros because it prints a fraction: 42 becomes 000042. Digits above the sixth
    // are dropped, so v has to be below 1000000.
    Out &usec6(uint64_t v)
    {
        char buf[6];
        for (int k = 5; k >= 0; k--) {
            buf[k] = static_cast<char>('0' + v % 10);
            v /= 10;
        }
        return s(std::string_view(buf, sizeof buf));
    }
    Out &str(std::string_view t)
    {
        s("\"");
        // The null test keeps a measuring pass from adding n_ to a null pointer, which would make
        // the escaper write to a bad address.
        n_ += jorvane_json_escape(t, p_ != nullptr ? p_ + n_ : nullptr);
        return s("\"");
    }
    // "key":value members
    Out &key(std::string_view k) { return s("\"").s(k).s("\":"); }

private:
    unsigned char *p_;
    size_t n_ = 0;
};

// Indexed by jorvane_stat_word from 0 to 22, so each position has to match its word. The null at 8
// keeps the specx timeouts out of the JSON; the Prometheus writer prints them.
const char *const kTopNames[] = {
    "requests", "streams", "messages", "attacks", "blocked", "blocked_by_acl", "blocked_by_kessrin",
    "acl_allow_list", nullptr, "bytes_in", "bytes_out", "bytes_blocked_in", "bytes_blocked_out",
    "bytes_blocked_by_acl_in", "bytes_blocked_by_acl_out", "tnt_errors", "api_errors", "requests_lost",
    "overlimits_time", "segfaults", "memfaults", "softmemfaults", "quiven_errors",
};

// Positions are the block words that add_block fills, so the order must follow it. The array's
// length sets how many words are printed, and a sixteenth name would bring out the nanoseconds.
const char *const kBlockNames[] = {
    "requests", "streams", "messages", "attacks", "blocked", "blocked_by_acl", "blocked_by_kessrin", "bytes_in",
    "bytes_out", "bytes_blocked_in", "bytes_blocked_out", "bytes_blocked_by_acl_in", "bytes_blocked_by_acl_out",
    "overlimits_time", "time_detect",
};
constexpr unsigned kBlockPrinted = sizeof kBlockNames / sizeof kBlockNames[0];

void block(Out &o, const uint64_t *b)
{
    // The leading comma relies on the caller having written a member of the same object first,
    // such as client_id.
    for (unsigned k = 0; k < kBlockPrinted; k++) o.s(",").key(kBlockNames[k]).u(b[k]);
}

void files(Out &o, std::string_view name, const std::vector<jorvane_status_file_t> &list)
{
    o.s(",").key(name).s("[");
    for (size_t k = 0; k < list.size(); k++) {
        const jorvane_status_file_t &f = list[k];
        o.s(k ? ",{" : "{").key("id").u(f.id).s(",").key("size").u(f.size).s(",").key("mod_time").u(f.mod_time);
        o.s(",").key("fname").str(f.fname).s("}");
    }
    o.s("]");
}

// Resolves zone addresses inside the page's copy of the split area.
class SplitCopy {
public:
    explicit SplitCopy(const jorvane_status_doc_t &d) : d_(d) {}

    template <typename R>
    const R *rec(uint64_t addr, size_t extra = 0) const
    {
        if (addr < d_.split_base) return nullptr;
        const uint64_t off = addr - d_.split_base;
        // Testing off first keeps split_len - off from wrapping. With split_len 392, a client at
        // offset 200 has exactly its 192 bytes left and passes, while one at 208 gives null. extra
        // covers bytes needed beyond the type itself.
        if (off > d_.split_len || d_.split_len - off < sizeof(R) + extra) return nullptr;
        return reinterpret_cast<const R *>(d_.split + off);
    }
    template <typename R>
    const R *next(const R *r) const
    {
        if (r->next == 0) return nullptr;
        // Turns the record's place in the copy back into its zone address, adds the offset and
        // lets rec check the result. A negative offset works through unsigned wrap-around.
        return rec<R>(addr_of(r) - addr_of(d_.split) + d_.split_base + static_cast<uint64_t>(r->next));
    }

private:
    const jorvane_status_doc_t &d_;
};

void split(Out &o, const jorvane_status_doc_t &d)
{
    SplitCopy sc(d);
    o.s(",").key("split").s("{").key("clients").s("[");
    bool first = true;
    for (auto *c = sc.rec<jorvane_split_client_t>(d.first_client); c != nullptr; c = sc.next(c)) {
        o.s(first ? "{" : ",{").key("client_id");
        first = false;
        // The bound keeps the scan inside the field when the id has no terminator.
        const std::string_view id(c->id, strnlen(c->id, JV_CLIENT_ID_SIZE));
        if (id.empty()) {
            o.s("null");
        } else {
            o.str(id);
        }
        block(o, c->block);
        o.s(",").key("applications").s("[");
        bool first_app = true;
        for (auto *a = sc.rec<jorvane_split_app_t>(c->first_app); a != nullptr; a = sc.next(a)) {
            o.s(first_app ? "{" : ",{").key("app_id").i(a->id);
            first_app = false;
            block(o, a->block);
            o.s("}");
        }
        o.s("]");
        // The groups member appears only for a client that has a group, whereas applications is
        // written even when its list is empty.
        if (c->first_group != 0) {
            o.s(",").key("groups").s("[");
            bool first_group = true;
            for (auto *g = sc.rec<jorvane_split_group_t>(c->first_group); g != nullptr; g = sc.next(g)) {
                // The type is char, so rec already counts one byte and extra is the rest: a 5-byte
                // name passes 4. The test for 0 keeps the subtraction from wrapping. A name
                // outside the copy prints as an empty string.
                const auto *name = sc.rec<char>(g->name_addr, g->name_len > 0 ? g->name_len - 1 : 0);
                o.s(first_group ? "{" : ",{").key("group").str(name ? std::string_view(name, g->name_len) : "");
                first_group = false;
                block(o, g->block);
                o.s("}");
            }
            o.s("]");
        }
        for (const jorvane_status_label_t &l : d.labels) {
            // Equal lengths are required first, since strncasecmp is told to read id.size() bytes
            // of a view that need not be terminated. Case is ignored as in id_equal, and the first
            // matching label wins.
            if (!id.empty() && l.uuid.size() == id.size() && strncasecmp(l.uuid.data(), id.data(), id.size()) == 0) {
                o.s(",").key("client_label").str(l.label);
                break;
            }
        }
        o.s("}");
    }
    o.s("]}");
}

}  // namespace

size_t jorvane_status_json(const jorvane_status_doc_t &d, unsigned char *out)
{
    Out o(out);
    o.s("{ ");
    bool first = true;
    for (unsigned k = 0; k <= JV_STAT_QUIVEN_ERRORS; k++) {
        if (kTopNames[k] == nullptr) continue;
        if (!first) o.s(",");
        first = false;
        o.key(kTopNames[k]).u(d.counters[k]);
    }
    // Whole seconds only: the carried nanoseconds stay out of the document.
    o.s(",").key("time_detect").u(d.counters[JV_STAT_TIME_SEC]);
    o.s(",").key("db_id").u(d.db_id).s(",").key("lom_id").u(d.lom_id);
    // The lom values go out under two sets of names, so a change to one has to be made to the
    // other.
    o.s(",").key("custom_ruleset_id").u(d.lom_id).s(",").key("custom_ruleset_ver").u(d.lom_ver);
    o.s(",").key("db_apply_time").u(d.db_apply_time).s(",").key("lom_apply_time").u(d.lom_apply_time);
    o.s(",").key("custom_ruleset_apply_time").u(d.lom_apply_time);
    const uint32_t total = d.inst_success + d.inst_fallback + d.inst_failed;
    o.s(",").key("quiven_instances").s(" { ").key("total").u(total).s(",").key("success").u(d.inst_success);
    o.s(",").key("fallback").u(d.inst_fallback).s(",").key("failed").u(d.inst_failed).s(" }");
    o.s(",").key("stalled_workers_count").u(static_cast<uint32_t>(d.stalled.size()));
    o.s(",").key("stalled_workers").s("[");
    for (size_t k = 0; k < d.stalled.size(); k++)
        o.s(k ? ",{" : "{").key("pid").u(d.stalled[k].pid).s(",").key("time").u(d.stalled[k].age).s("}");
    o.s("]");
    files(o, "ts_files", d.ts_files);
    files(o, "db_files", d.db_files);
    o.s(",").key("startid").u(d.startid).s(",").key("compatibility").i(d.compatibility);
    o.s(",").key("config_revision").i(d.config_revision);
    const jorvane_status_rate_limit_t &rl = d.rate_limit;
    o.s(",").key("rate_limit").s(" {").key("shm_zone_size").u(rl.shm_zone_size);
    o.s(",").key("buckets_count").u(rl.buckets_count).s(",").key("entries").u(rl.entries);
    o.s(",").key("delayed").u(rl.delayed).s(",").key("exceeded").u(rl.exceeded).s(",").key("expired").u(rl.expired);
    o.s(",").key("removed").u(rl.removed).s(",").key("no_free_nodes").u(rl.no_free_nodes).s("}");
    // Seconds and a six-digit fraction make one JSON number: 12 and 42 print as 12.000042.
    o.s(",").key("timestamp").u(d.ts_sec).s(".").usec6(d.ts_usec);
    split(o, d);
    o.s(" }\n");
    return o.len();
}

namespace {

struct Metric {
    const char *name;
    bool counter;
    const char *help;
};

// The Prometheus text format allows one HELP and one TYPE line per metric name. Keeping them apart
// from the sample lets a metric with several labelled samples write them once.
void metric_head(Out &o, const Metric &m)
{
    o.s("# HELP ").s(m.name).s(" ").s(m.help).s("\n");
    o.s("# TYPE ").s(m.name).s(m.counter ? " counter\n" : " gauge\n");
}

void metric(Out &o, const Metric &m, uint64_t v)
{
    metric_head(o, m);
    o.s(m.name).s(" ").u(v).s("\n");
}

}  // namespace

size_t jorvane_status_prometheus(const jorvane_status_doc_t &d, unsigned char *out)
{
    // Indexed by the counter words 0 to 23, so the order is fixed here too. The loop skips the
    // null at 8, and those timeouts follow at the end as a gauge.
    static const Metric kCounters[] = {
        {"jorvane_requests", true, "requests count"},
        {"jorvane_streams", true, "requests count"},
        {"jorvane_messages", true, "requests count"},
        {"jorvane_attacks", true, "attack requests count"},
        {"jorvane_blocked", true, "blocked requests count"},
        {"jorvane_blocked_by_acl", true, "blocked by acl requests count"},
        {"jorvane_blocked_by_kessrin", true, "blocked by Jorvane Kessrin requests count"},
        {"jorvane_acl_allow_list", true, "requests passed by allow list"},
        {nullptr, true, nullptr},
        {"jorvane_bytes_in", true, "total bytes received on listen servers"},
        {"jorvane_bytes_out", true, "total bytes sent from listen servers"},
        {"jorvane_bytes_blocked_in", true, "total bytes received in blocked requests"},
        {"jorvane_bytes_blocked_out", true, "total bytes sent in blocked responses"},
        {"jorvane_bytes_blocked_by_acl_in", true, "total bytes received in ACL-blocked requests"},
        {"jorvane_bytes_blocked_by_acl_out", true, "total bytes sent in ACL-blocked responses"},
        {"jorvane_tnt_errors", true, "jstore write errors count"},
        {"jorvane_api_errors", true, "API write errors count"},
        {"jorvane_requests_lost", true, "lost requests count"},
        {"jorvane_overlimits_time", true, "overlimits_time count"},
        {"jorvane_segfaults", true, "segmentation faults count"},
        {"jorvane_memfaults", true, "vmem limit reached events count"},
        {"jorvane_softmemfaults", true, "request memory limit reached events count"},
        {"jorvane_quiven_errors", true, "libquiven non-memory related libquiven faults events count"},
        {"jorvane_time_detect_seconds", true, "time spent for detection"},
    };
    Out o(out);
    for (unsigned k = 0; k <= JV_STAT_TIME_SEC; k++)
        if (kCounters[k].name != nullptr) metric(o, kCounters[k], d.counters[k]);
    metric(o, {"jorvane_db_id", false, "quiven.db file id"}, d.db_id);
    metric(o, {"jorvane_lom_id", false, "LOM file id"}, d.lom_id);
    const Metric crs{"jorvane_custom_ruleset_id", false, "Custom Ruleset file id"};
    metric_head(o, crs);
    // The sample carries a label, which metric cannot write. The label's value is only digits and
    // needs no escaping.
    o.s(crs.name).s("{format=\"").u(d.lom_ver).s("\"} ").u(d.lom_id).s("\n");
    metric(o, {"jorvane_custom_ruleset_ver", false, "Custom Ruleset file format version"}, d.lom_ver);
    metric(o, {"jorvane_db_apply_time", false, "quiven.db file apply time id"}, d.db_apply_time);
    metric(o, {"jorvane_lom_apply_time", false, "LOM file apply time"}, d.lom_apply_time);
    metric(o, {"jorvane_custom_ruleset_apply_time", false, "Custom Ruleset file apply time"}, d.lom_apply_time);
    const Metric inst{"jorvane_quiven_instances", false, "quiven instances count"};
    metric_head(o, inst);
    o.s(inst.name).s("{status=\"success\"} ").u(d.inst_success).s("\n");
    o.s(inst.name).s("{status=\"fallback\"} ").u(d.inst_fallback).s("\n");
    o.s(inst.name).s("{status=\"failed\"} ").u(d.inst_failed).s("\n");
    const Metric st{"jorvane_stalled_worker_time_seconds", false, "time a worker stalled in libquiven"};
    metric_head(o, st);
    // With no stalled worker the metric keeps its HELP and TYPE lines and has no sample.
    for (const jorvane_status_stalled_t &w : d.stalled)
        o.s(st.name).s("{pid=\"").u(w.pid).s("\"} ").u(w.age).s("\n");
    metric(o, {"jorvane_startid", false, "unique start id"}, d.startid);
    // metric takes an unsigned value and would print a negative one as a huge number, so the
    // signed fields are written through i.
    metric_head(o, {"jorvane_compatibility", false, "Nginx module compatibility level (min 0, max 4)"});
    o.s("jorvane_compatibility ").i(d.compatibility).s("\n");
    metric_head(o, {"jorvane_config_revision", false, "config file revision number"});
    o.s("jorvane_config_revision ").i(d.config_revision).s("\n");
    const jorvane_status_rate_limit_t &rl = d.rate_limit;
    metric(o, {"jorvane_rate_limit_shm_zone_size", false, "shared memory size"}, rl.shm_zone_size);
    metric(o, {"jorvane_rate_limit_buckets_count", false, "buckets created"}, rl.buckets_count);
    metric(o, {"jorvane_rate_limit_entries", false, "number of tracked keys"}, rl.entries);
    metric(o, {"jorvane_rate_limit_delayed", false, "delayed requests"}, rl.delayed);
    metric(o, {"jorvane_rate_limit_exceeded", false, "exceeded and rejected requests"}, rl.exceeded);
    metric(o, {"jorvane_rate_limit_expired", false, "expired keys "}, rl.expired);
    metric(o, {"jorvane_rate_limit_removed", false, "total amount of removed keys"}, rl.removed);
    metric(o, {"jorvane_rate_limit_no_free_nodes", false, "allocation fails"}, rl.no_free_nodes);
    metric(o, {"jorvane_specx_subrequest_timeouts", false, "specx subrequest timeouts count"},
           d.counters[JV_STAT_SPECX_TIMEOUTS]);
    return o.len();
}

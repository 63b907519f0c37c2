// Grouped attacks: duplicates, decoding chains merged into one group,
// exemptions by type and by item, removal of entries from the deepest up,
// group-pattern attacks, and a randomized run of long operation sequences
// that checks every invariant of the groups and the request's masks after
// each step.
//
// The ruleset's disabled-type masks come from fake nodes: an entry's
// ruleset node points at a FakeNode whose mask the test's rule table below
// returns.

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "flow_fixture.h"
#include "log_capture.h"
#include "main/quiven_flow_int.h"

namespace {
// Bit t of disabled set means that attack type t is off at this node; the tests build it as
// UINT64_C(1) << type. Entries hold the node's bare address, so a FakeNode has to outlive the use
// of that pointer.
struct FakeNode {
    uint64_t disabled;
};

// The first layout's table, but a node's disabled types are its FakeNode's.
quiven_rule_reader fake_node_rules()
{
    // Starts from a copy, so the other readers of the first layout stay in force and a single
    // function is replaced.
    quiven_rule_reader r = quiven_first_layout_rules;
    r.node_disabled_mask = [](const quiven_selected_rules &, quiven_rule_node n) {
        // An entry without a node reads as mask 0, which disables no type.
        return n.ts != nullptr ? reinterpret_cast<const FakeNode *>(n.ts)->disabled : uint64_t{0};
    };
    return r;
}
// Kept at namespace scope because SetUp stores its address in the flow, and the flow must not be
// left with a pointer to a dead local.
const quiven_rule_reader g_fake_node_rules = fake_node_rules();

constexpr uint32_t kSqli = QUIVEN_ATTACK_SQLI;
constexpr uint32_t kXss = QUIVEN_ATTACK_XSS;

// The fake parsers keep no state, so both destroy hooks have nothing to release.
void noop_destroy(const quiven_env *, void *) {}

// Value-initialised, so the fields other than id, blocked_count among them, start at zero.
quiven_gattack_item item(int32_t id)
{
    quiven_gattack_item it{};
    it.id = id;
    return it;
}

// Base of the group tests: a prepared request with a body entry, fake rules, and three fake
// parsers through which values can be decoded from an entry to any depth.
class GattackTest : public FlowTest {
protected:
    void SetUp() override
    {
        // The base runs first because the lines below use its flow_, req_ and handle_.
        FlowTest::SetUp();
        flow_->rule_reader = &g_fake_node_rules;
        // The body is the top of the decoding chains that the tests build.
        body_ = quiven_http_entry_prepare(req_, QUIVEN_PART_BODY);
        ASSERT_NE(body_, nullptr);
        for (uint32_t t : {uint32_t{QUIVEN_PT_PERCENT}, uint32_t{QUIVEN_PT_GQL},
                           uint32_t{QUIVEN_PT_BASE64}}) {
            ops_[t].name = "fake";
            // The three fakes differ in their flags (0x1, 0x8 and none), so chains can mix parsers
            // that are not alike.
            ops_[t].flags = t == QUIVEN_PT_PERCENT ? 0x1 : t == QUIVEN_PT_GQL ? 0x8 : 0;
            ops_[t].destroy = noop_destroy;
            ops_[t].arg_destroy = noop_destroy;
            // The old pointer is saved before the row is overwritten; in the other order TearDown
            // would put the fake back.
            saved_[t] = handle_->parsers[t];
            // The handle now points into ops_. A std::map keeps its elements in place as more are
            // inserted, so the pointers of earlier types stay valid through the loop.
            handle_->parsers[t] = &ops_[t];
        }
    }
    void TearDown() override
    {
        // Runs before the base tears down, while handle_ is still usable. Without it the handle's
        // rows would go on pointing into this fixture's map.
        for (auto &[t, ops] : saved_)
            handle_->parsers[t] = ops;
        FlowTest::TearDown();
    }

    // A value decoded from `from` by a parser of `type` (one parser
    // subentry per type and entry).
    quiven_entry *decoded(quiven_entry *from, uint32_t type, const std::string &text = "v")
    {
        // A second value of the same type joins the existing subentry, and a container is made
        // just for the first. Two BASE64 values of one entry are therefore siblings under one
        // parser.
        quiven_subentry *s = quiven_entry_subentry_get(from, type);
        if (s == nullptr)
            s = container(from, type, true);
        // The counter gives each value of a test its own key: k1, k2 and so on.
        return value(s, "k" + std::to_string(++keys_), text);
    }

    // Number of groups counted for this attack type, in the ordinary or the experimental list. A
    // type that is not found counts as 0, and pos is read only after a successful find.
    uint32_t unit_count(uint32_t type, bool exp = false) const
    {
        uint32_t pos;
        const quiven_vuln *v = exp ? &req_->exp_units : &req_->units;
        return quiven_vuln_find(v, type, &pos, false) ? v->units[pos].count : 0;
    }

    // No range check: i must be below flow_->groups.length, so the tests assert the length first.
    // Groups are ordered by id, hence index 0 is the oldest one left.
    quiven_gattack *group(uint64_t i) const
    {
        return static_cast<quiven_gattack **>(flow_->groups.items)[i];
    }

    quiven_entry *body_ = nullptr;
    // The handle's parser rows point at these objects between SetUp and TearDown.
    std::map<uint32_t, quiven_parser_ops> ops_;
    std::map<uint32_t, const quiven_parser_ops *> saved_;
    int keys_ = 0;
};

TEST_F(GattackTest, DuplicateCountsOnce)
{
    quiven_gattack_item it = item(7);
    ASSERT_EQ(quiven_gattack_entry_add_attack(flow_, body_, &it, kSqli, false, QUIVEN_GA_STAMP),
              QUIVEN_RC_OK);
    ASSERT_EQ(quiven_gattack_entry_add_attack(flow_, body_, &it, kSqli, false, QUIVEN_GA_STAMP),
              QUIVEN_RC_OK);
    EXPECT_EQ(flow_->groups.length, 1u);
    EXPECT_EQ(unit_count(kSqli), 1u);
    EXPECT_EQ(quiven_http_req_aggr_attacks_get(req_), UINT64_C(1) << kSqli);
    EXPECT_EQ(quiven_gattack_entry_unblocked_mask(body_, false), UINT64_C(1) << kSqli);
    // Another class on the same entries joins the twin group; the
    // experimental list has groups of its own.
    ASSERT_EQ(quiven_gattack_entry_add_attack(flow_, body_, &it, kSqli, false, QUIVEN_GA_REGEXP),
              QUIVEN_RC_OK);
    ASSERT_EQ(flow_->groups.length, 1u);
    // Item 7 now stands once in each of two rows of one group. The unit count stays 1 because
    // units count groups, not items.
    EXPECT_EQ(group(0)->rows[QUIVEN_GA_STAMP].length, 1u);
    EXPECT_EQ(group(0)->rows[QUIVEN_GA_REGEXP].length, 1u);
    EXPECT_EQ(unit_count(kSqli), 1u);
    ASSERT_EQ(quiven_gattack_entry_add_attack(flow_, body_, &it, kXss, true, QUIVEN_GA_STAMP),
              QUIVEN_RC_OK);
    EXPECT_EQ(flow_->groups.length, 2u);
    EXPECT_EQ(unit_count(kXss, true), 1u);
    EXPECT_EQ(quiven_http_req_aggr_exp_attacks_get(req_), UINT64_C(1) << kXss);
}

TEST_F(GattackTest, DuplicateIsLogged)
{
    std::vector<LoggedLine> lines;
    jlog *cap = capturing_logger(record_line, &lines);
    ASSERT_NE(cap, nullptr);
    // The capturing logger is in place just for the two calls. The flow gets its own logger back
    // before the capturing one is released, so it is not left with a dropped reference.
    jlog *saved = flow_->env.log;
    flow_->env.log = cap;
    quiven_gattack_item it = item(7);
    quiven_gattack_entry_add_attack(flow_, body_, &it, kSqli, false, QUIVEN_GA_STAMP);
    quiven_gattack_entry_add_attack(flow_, body_, &it, kSqli, false, QUIVEN_GA_STAMP);
    flow_->env.log = saved;
    jlog_unref(cap);
    std::vector<std::string> news;
    // Searching with rfind from position 0 is a prefix test. The prefix has 20 characters, so
    // keeping 21 retains the one digit after "dup:" and cuts off the rest of the line.
    for (const LoggedLine &l : lines)
        if (l.facility == "main.gattacks" && l.text.rfind("New attack[0]:7 dup:", 0) == 0)
            news.push_back(l.text.substr(0, 21));
    EXPECT_EQ(news, (std::vector<std::string>{"New attack[0]:7 dup:0", "New attack[0]:7 dup:1"}));
}

TEST_F(GattackTest, DecodingChainIsOneGroup)
{
    quiven_entry *value = decoded(body_, QUIVEN_PT_BASE64);
    quiven_gattack_item it = item(3);
    ASSERT_EQ(quiven_gattack_entry_add_attack(flow_, body_, &it, kSqli, false, QUIVEN_GA_STAMP),
              QUIVEN_RC_OK);
    // The id is copied now because the next add frees this group. Comparing ids later is sound,
    // whereas a new group could be given the old one's address.
    uint32_t first_id = group(0)->id;
    ASSERT_EQ(quiven_gattack_entry_add_attack(flow_, value, &it, kSqli, false, QUIVEN_GA_STAMP),
              QUIVEN_RC_OK);
    ASSERT_EQ(flow_->groups.length, 1u) << "the body's group was emptied and freed";
    quiven_gattack *g = group(0);
    EXPECT_NE(g->id, first_id);
    // ent_last is the deepest entry of the chain. The body was created before the value and has
    // the lower id, so it comes first in entries.
    EXPECT_EQ(g->ent_last, value);
    ASSERT_EQ(g->entries.length, 2u);
    EXPECT_EQ(static_cast<quiven_entry **>(g->entries.items)[0], body_);
    // Two entries report the item, yet the request counts one attack, because both sit in the same
    // group.
    EXPECT_EQ(unit_count(kSqli), 1u);
    EXPECT_EQ(body_->attacks.length, 1u);
    EXPECT_EQ(value->attacks.length, 1u);

    // Removing the deepest entry keeps the group on the body; removing the
    // body too frees it with its unit.
    ASSERT_EQ(quiven_gattack_remove_entry(flow_, value), QUIVEN_RC_OK);
    ASSERT_EQ(flow_->groups.length, 1u);
    EXPECT_EQ(group(0)->ent_last, body_);
    EXPECT_EQ(unit_count(kSqli), 1u);
    ASSERT_EQ(quiven_gattack_remove_entry(flow_, body_), QUIVEN_RC_OK);
    EXPECT_EQ(flow_->groups.length, 0u);
    EXPECT_EQ(unit_count(kSqli), 0u);
    EXPECT_EQ(quiven_http_req_aggr_attacks_get(req_), 0u);
}

TEST_F(GattackTest, BlockingDisabledTypeRemovesUnit)
{
    quiven_entry *v = decoded(body_, QUIVEN_PT_BASE64);
    // A local is enough here, as v is not used with this node after the test's last call.
    FakeNode node{UINT64_C(1) << kSqli};
    quiven_gattack_item it = item(1);
    ASSERT_EQ(quiven_gattack_entry_add_attack(flow_, v, &it, kSqli, false, QUIVEN_GA_STAMP),
              QUIVEN_RC_OK);
    ASSERT_EQ(quiven_gattack_entry_add_attack(flow_, v, &it, kXss, false, QUIVEN_GA_STAMP),
              QUIVEN_RC_OK);
    EXPECT_EQ(quiven_http_req_aggr_attacks_get(req_), (UINT64_C(1) << kSqli) | (UINT64_C(1) << kXss));
    // The node is attached after both attacks were added, so they first count as live, and the
    // block call below has a unit to take away.
    v->ts_node = reinterpret_cast<const quiven_ts_node *>(&node);
    // The second pass repeats the call with nothing changed; it has to succeed and leave
    // blocked_count at 1.
    for (int twice = 0; twice < 2; twice++)
        ASSERT_EQ(quiven_gattack_entry_block_types(flow_, v, node.disabled, QUIVEN_ATTBLOCK_HYBRID),
                  QUIVEN_RC_OK);
    // Index 0 is the SQLI group, since it was created before the XSS one.
    quiven_gattack *g = group(0);
    EXPECT_TRUE(quiven_gattack_is_blocked(g));
    EXPECT_EQ(g->blocked_entries.length, 1u);
    const quiven_gattack_item *stored = quiven_gattack_item_get(g, 0, QUIVEN_GA_STAMP);
    EXPECT_EQ(stored->blocked_count[QUIVEN_ATTBLOCK_HYBRID], 1u) << "the entry counts once";
    EXPECT_TRUE(quiven_gattack_entry_is_blocked(g, v));
    EXPECT_EQ(unit_count(kSqli), 0u);
    EXPECT_EQ(quiven_http_req_aggr_attacks_get(req_), UINT64_C(1) << kXss);
    EXPECT_EQ(quiven_gattack_entry_unblocked_mask(v, false), UINT64_C(1) << kXss);
    // Blocking hides a type but does not delete its attack: with true as last argument the mask
    // still holds SQLI, while the unblocked mask above holds XSS alone.
    EXPECT_EQ(quiven_gattack_entry_mask(v, false, true), (UINT64_C(1) << kSqli) | (UINT64_C(1) << kXss));
}

TEST_F(GattackTest, BlockingAnItemByItsStamp)
{
    // The record's id equals the id of the item added below; that is how the item and the body's
    // stamp match belong together.
    quiven_stamp_rec rec{9, static_cast<int32_t>(kSqli)};
    // Taken from the flow's memory because the entry's metrics hold it from here on; add_node
    // below returns such an array to the same memory.
    auto *m = static_cast<quiven_stamp_match *>(quiven_mem_calloc(&flow_->env, 1, sizeof(quiven_stamp_match)));
    m->stamp = &rec;
    body_->metrics.stamps = m;
    body_->metrics.stamp_count = 1;
    quiven_gattack_item it = item(9);
    ASSERT_EQ(quiven_gattack_entry_add_attack(flow_, body_, &it, kSqli, false, QUIVEN_GA_STAMP),
              QUIVEN_RC_OK);
    EXPECT_EQ(unit_count(kSqli), 1u);
    // The blocked mark is a bit inside the offset field, so it is OR-ed in to keep the other bits.
    // It is set before the block call, which is about this same match.
    m->offset |= QUIVEN_STAMP_MATCH_BLOCKED;
    ASSERT_EQ(quiven_gattack_entry_block_attack(flow_, body_, &it, kSqli, false,
                                                QUIVEN_ATTBLOCK_HYBRID, QUIVEN_GA_STAMP),
              QUIVEN_RC_OK);
    EXPECT_TRUE(quiven_gattack_is_blocked(group(0)));
    EXPECT_EQ(unit_count(kSqli), 0u);
    EXPECT_EQ(quiven_gattack_entry_block_attack(flow_, body_, &it, kSqli, false, 3,
                                                QUIVEN_GA_STAMP),
              QUIVEN_RC_FAIL)
        << "no block kind 3";
}

TEST_F(GattackTest, GroupPatternAttacks)
{
    quiven_entry *v = decoded(body_, QUIVEN_PT_BASE64);
    // Records a DATA_BOMB group pattern, which opens the first group. The upload policy check
    // below reports an attack and opens the second.
    ASSERT_EQ(quiven_entry_data_bomb_add(v, flow_), QUIVEN_RC_OK);
    ASSERT_EQ(flow_->groups.length, 1u);
    EXPECT_EQ(quiven_check_file_upload_policy(flow_, v), QUIVEN_RC_ATTACK);
    ASSERT_EQ(flow_->groups.length, 2u);
    quiven_gattack_item other = item(5);
    ASSERT_EQ(quiven_gattack_entry_add_attack(flow_, v, &other, QUIVEN_ATTACK_DATA_BOMB, false,
                                              QUIVEN_GA_GPATTERN),
              QUIVEN_RC_OK);
    ASSERT_EQ(flow_->groups.length, 3u) << "group patterns are never merged into a twin";
    // The bomb and item 5 share type and entry but stay apart, so this type has two units; the
    // third group comes from the upload policy.
    EXPECT_EQ(unit_count(QUIVEN_ATTACK_DATA_BOMB), 2u);
    EXPECT_EQ(v->attacks.length, 3u);

    // Id 4 is the item that the data bomb call recorded. Removing it empties its group and takes
    // one unit, and item 5 keeps the other.
    quiven_gattack_item bomb = item(4);
    ASSERT_EQ(quiven_gattack_entry_remove_attack(flow_, v, &bomb, QUIVEN_ATTACK_DATA_BOMB, false,
                                                 QUIVEN_GA_GPATTERN),
              QUIVEN_RC_OK);
    EXPECT_EQ(flow_->groups.length, 2u);
    EXPECT_EQ(unit_count(QUIVEN_ATTACK_DATA_BOMB), 1u);
    // Cleared so that the code read below must come from the failing removal: v has no SQLI stamp
    // attack to remove.
    quiven_set_last_error(QUIVEN_OK);
    EXPECT_EQ(quiven_gattack_entry_remove_attack(flow_, v, &bomb, kSqli, false, QUIVEN_GA_STAMP),
              QUIVEN_RC_FAIL);
    EXPECT_EQ(quiven_get_last_error(), QUIVEN_ERR_INTERNAL);
}

TEST_F(GattackTest, NoRequestNoGroup)
{
    // A flow of its own, on which no request is started; the fixture's flow already has one.
    quiven_flow *f = quiven_flow_alloc(handle_, 0, log_);
    quiven_entry *e = quiven_entry_alloc(f);
    quiven_gattack_item it = item(1);
    quiven_set_last_error(QUIVEN_OK);
    EXPECT_EQ(quiven_gattack_entry_add_attack(f, e, &it, kSqli, false, QUIVEN_GA_STAMP),
              QUIVEN_RC_FAIL);
    EXPECT_EQ(quiven_get_last_error(), QUIVEN_ERR_INTERNAL);
    // The refused add must leave no trace, neither a group in the flow nor a link in the entry.
    EXPECT_EQ(f->groups.length, 0u);
    EXPECT_EQ(e->attacks.length, 0u);
    // The entry goes first because freeing it needs the flow.
    quiven_entry_free(f, e);
    quiven_flow_free(f);
}

TEST_F(GattackTest, ExemptWhileBeingDecoded)
{
    quiven_entry *v = decoded(body_, QUIVEN_PT_BASE64);
    quiven_gattack_item it = item(2);
    // The value is still being decoded by a tracked parser: exempt.
    v->state &= static_cast<uint8_t>(~QUIVEN_ES_FINISHED);
    // Exemption here takes both parts: the finished bit cleared and an open tracked parser.
    v->open_tracked = 1;
    // An exempt attack is still recorded and has its group. What it lacks is the unit, so it can
    // start to count later without being found again.
    ASSERT_EQ(quiven_gattack_entry_add_attack(flow_, v, &it, kSqli, false, QUIVEN_GA_REGEXP),
              QUIVEN_RC_OK);
    EXPECT_TRUE(group(0)->type & QUIVEN_GA_BLOCKED_ALL);
    EXPECT_EQ(unit_count(kSqli), 0u);
    // Finishing the entry re-evaluates its groups at once.
    v->open_tracked = 0;
    ASSERT_EQ(quiven_entry_finalize(flow_, v), QUIVEN_RC_OK);
    EXPECT_FALSE(group(0)->type & QUIVEN_GA_BLOCKED_ALL);
    EXPECT_EQ(unit_count(kSqli), 1u);
    // Structural entries are always exempt.
    quiven_entry *root = quiven_http_req_entry(req_);
    ASSERT_EQ(quiven_gattack_entry_add_attack(flow_, root, &it, kXss, false, QUIVEN_GA_REGEXP),
              QUIVEN_RC_OK);
    EXPECT_EQ(unit_count(kXss), 0u);
    // Re-evaluating the whole flow must not bring the root's attack to life, unlike that of the
    // value finished above.
    EXPECT_EQ(quiven_gattack_flow_reevaluate(flow_), QUIVEN_RC_OK);
    EXPECT_EQ(unit_count(kXss), 0u);
}

// ---- randomized operation sequences ------------------------------------------------------

class GattackRandomTest : public GattackTest {
protected:
    // The test's own model of one entry in the decoding tree. Removed entries stay in the list
    // with alive false, so parent indexes keep their meaning.
    struct Node {
        quiven_entry *e;
        int parent;  // index, -1 for the body
        bool alive;
        // Types disabled so far for this entry; its ts_node is pointed here on the first type
        // block.
        FakeNode ts{0};
    };

    // The body passes through here once per seed. Its old stamp array is freed first, which also
    // drops the blocked bits left by the previous seed.
    void add_node(quiven_entry *e, int parent)
    {
        nodes_.push_back(Node{e, parent, true});
        // Stamp matches for the items 1..3, ascending, none blocked.
        quiven_mem_free(flow_->env.mem, e->metrics.stamps);
        // Starts the entry as fully decoded, so that it is not exempt until a decode step makes it
        // so.
        e->open_tracked = 0;
        e->state |= QUIVEN_ES_FINISHED;
        auto *m = static_cast<quiven_stamp_match *>(
            quiven_mem_calloc(&flow_->env, 3, sizeof(quiven_stamp_match)));
        // Match i carries id i + 1, which lets the block step find the match of an item at index
        // id - 1.
        for (int i = 0; i < 3; i++)
            m[i].stamp = &stamps_[i];
        e->metrics.stamps = m;
        e->metrics.stamp_count = 3;
    }

    // True when no living node has i as its parent; removed children do not count.
    bool is_leaf(size_t i) const
    {
        for (const Node &n : nodes_)
            if (n.alive && n.parent == static_cast<int>(i))
                return false;
        return true;
    }

    // The comparison is strict, so an entry listed twice fails as well. Lists of length 0 or 1
    // pass.
    static bool sorted_ids(const quiven_vec &v)
    {
        auto **e = static_cast<quiven_entry **>(v.items);
        for (uint64_t i = 1; i < v.length; i++)
            if (e[i - 1]->id >= e[i]->id)
                return false;
        return true;
    }

    // Compares addresses, reading the vector as an array of pointers. It suits lists of groups or
    // entries, but not the rows, which hold items by value.
    static bool contains(const quiven_vec &v, const void *p)
    {
        auto **items = static_cast<void **>(v.items);
        return std::find(items, items + v.length, p) != items + v.length;
    }

    // Every invariant of the groups, the entries' lists and the units.
    void check(const std::string &step)
    {
        SCOPED_TRACE(step);
        // Expected units, rebuilt from the groups alone: first index 0 for ordinary and 1 for
        // experimental, second index the attack type.
        uint32_t counted[2][64] = {};
        uint64_t mask[2] = {0, 0};
        for (uint64_t i = 0; i < flow_->groups.length; i++) {
            quiven_gattack *g = group(i);
            bool exp = (g->type & QUIVEN_GA_EXPERIMENTAL) != 0;
            uint32_t type = g->type & QUIVEN_GA_TYPE;
            if (i > 0) {
                ASSERT_LT(group(i - 1)->id, g->id);
            }
            // A group without entries should have been freed by the step that emptied it.
            ASSERT_GT(g->entries.length, 0u);
            ASSERT_TRUE(contains(g->entries, g->ent_last));
            ASSERT_TRUE(sorted_ids(g->entries));
            ASSERT_TRUE(sorted_ids(g->blocked_entries));
            for (uint64_t j = 0; j < g->blocked_entries.length; j++)
                ASSERT_TRUE(contains(g->entries, static_cast<void **>(g->blocked_entries.items)[j]));
            // The other entries lie on the parser sources above ent_last.
            uint64_t on_chain = 0;
            // Walks from the deepest entry up through its parser sources and counts those in the
            // group. As ids are strictly ascending there are no duplicates, so an equal count
            // means that no entry lies off this chain.
            for (const quiven_entry *e = g->ent_last; e != nullptr;
                 e = quiven_entry_parser_source_get(e))
                on_chain += contains(g->entries, e) ? 1 : 0;
            ASSERT_EQ(on_chain, g->entries.length);
            for (const quiven_vec &row : g->rows) {
                auto *it = static_cast<quiven_gattack_item *>(row.items);
                for (uint64_t j = 1; j < row.length; j++)
                    ASSERT_LT(it[j - 1].id, it[j].id);
                // An item cannot be blocked on more entries than its group has.
                for (uint64_t j = 0; j < row.length; j++)
                    ASSERT_LE(quiven_gattack_attack_blkcnt(g, &it[j]), g->entries.length);
            }
            for (uint64_t j = 0; j < g->entries.length; j++) {
                auto *e = static_cast<quiven_entry **>(g->entries.items)[j];
                // Links go both ways: each entry of the group lists it, in the list that matches
                // the group's experimental flag.
                ASSERT_TRUE(contains(exp ? e->exp_attacks : e->attacks, g));
            }
            bool blocked = quiven_gattack_is_blocked(g);
            // The flag records whether the group holds a unit. Were it out of step with the
            // blocked state, a later change could add or take a unit twice.
            ASSERT_EQ((g->flags & QUIVEN_GA_VULN_COUNTED) != 0, !blocked);
            if (!blocked) {
                counted[exp][type]++;
                mask[exp] |= UINT64_C(1) << type;
            }
        }
        // The reverse direction: each group an entry lists must exist and contain that entry. A
        // removed node fails on any listed group, so its lists must be empty.
        for (const Node &n : nodes_) {
            for (const quiven_vec *list : {&n.e->attacks, &n.e->exp_attacks}) {
                auto **g = static_cast<quiven_gattack **>(list->items);
                for (uint64_t j = 0; j < list->length; j++) {
                    if (j > 0) {
                        ASSERT_LT(g[j - 1]->id, g[j]->id);
                    }
                    ASSERT_TRUE(n.alive);
                    ASSERT_TRUE(contains(flow_->groups, g[j]));
                    ASSERT_TRUE(contains(g[j]->entries, n.e));
                }
            }
        }
        // Goes through all 64 types, so a leftover unit of a type with no live group is caught
        // too.
        for (int exp = 0; exp < 2; exp++)
            for (uint32_t t = 0; t < 64; t++)
                ASSERT_EQ(unit_count(t, exp), counted[exp][t]) << "type " << t << " exp " << exp;
        ASSERT_EQ(quiven_http_req_aggr_attacks_get(req_), mask[0]);
        ASSERT_EQ(quiven_http_req_aggr_exp_attacks_get(req_), mask[1]);
        // The v1 mask may lack types but not add any, and it must equal the full mask while the
        // body itself has no ordinary attack.
        uint64_t v1 = quiven_http_req_aggr_attacks_get_v1(req_);
        ASSERT_EQ(v1 & ~mask[0], 0u) << "v1 only drops types";
        if (body_->attacks.length == 0) {
            ASSERT_EQ(v1, mask[0]);
        }
    }

    std::deque<Node> nodes_;  // stable addresses: entries point at their FakeNode
    // Ids 1 to 3, the same range from which the random steps draw their items.
    quiven_stamp_rec stamps_[3] = {{1, 0}, {2, 0}, {3, 0}};
};

TEST_F(GattackRandomTest, InvariantsHoldAfterEveryStep)
{
    const uint32_t parser_types[] = {QUIVEN_PT_PERCENT, QUIVEN_PT_GQL, QUIVEN_PT_BASE64};
    const uint32_t attack_types[] = {kSqli, kXss, QUIVEN_ATTACK_RCE};
    for (uint32_t seed = 1; seed <= 12; seed++) {
        // The generator's output is fixed by the C++ standard and reduced by plain modulo, so a
        // seed and step named in a failure can be replayed. Library distributions would not
        // promise that.
        std::mt19937 rng(seed);
        // Gives 0 to n - 1; n must not be 0.
        auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
        nodes_.clear();
        add_node(body_, -1);
        for (int step = 0; step < 400; step++) {
            std::vector<size_t> alive;
            for (size_t i = 0; i < nodes_.size(); i++)
                if (nodes_[i].alive)
                    alive.push_back(i);
            // The body is not removed within the steps (case 6 skips index 0), so there is an
            // entry to pick in each round.
            if (alive.empty())
                break;
            size_t ni = alive[pick(alive.size())];
            // The reference stays valid when add_node appends below, because push_back on a deque
            // does not move its elements.
            Node &n = nodes_[ni];
            uint32_t type = attack_types[pick(3)];
            // About one attack in four is experimental.
            bool exp = pick(4) == 0;
            uint32_t cls = static_cast<uint32_t>(pick(4));
            quiven_gattack_item it = item(static_cast<int32_t>(1 + pick(3)));
            std::string what = "seed " + std::to_string(seed) + " step " + std::to_string(step);
            // Growing and adding take two of the eight values each and the other actions one, so
            // trees and groups build up faster than they are taken apart.
            switch (pick(8)) {
            case 0:
            case 1:
                // The limit counts removed nodes as well, so a seed creates at most 23 values
                // below the body.
                if (nodes_.size() < 24) {
                    quiven_entry *child = decoded(n.e, parser_types[pick(3)]);
                    add_node(child, static_cast<int>(ni));
                    what += " grow";
                }
                break;
            case 2:
            case 3:
                // With few entries, types and ids the same attack comes up again often, so
                // duplicates and merges are exercised along with new groups.
                ASSERT_EQ(quiven_gattack_entry_add_attack(flow_, n.e, &it, type, exp, cls),
                          QUIVEN_RC_OK)
                    << what;
                what += " add";
                break;
            case 4: {
                // Block a stamp item on the entry (its blocked bit first).
                quiven_stamp_match &m = n.e->metrics.stamps[it.id - 1];
                // A match is blocked at most once per seed. The item need not have been added to
                // this entry before; the call must return OK either way.
                if (m.offset & QUIVEN_STAMP_MATCH_BLOCKED)
                    break;
                m.offset |= QUIVEN_STAMP_MATCH_BLOCKED;
                ASSERT_EQ(quiven_gattack_entry_block_attack(flow_, n.e, &it, type, exp,
                                                            QUIVEN_ATTBLOCK_HYBRID, QUIVEN_GA_STAMP),
                          QUIVEN_RC_OK)
                    << what;
                what += " block item";
                break;
            }
            case 5:
                // The mask is widened before the call, so that the rule table and the call agree
                // about the type. Bits add up over the seed and are not cleared.
                n.ts.disabled |= UINT64_C(1) << type;
                n.e->ts_node = reinterpret_cast<const quiven_ts_node *>(&n.ts);
                ASSERT_EQ(quiven_gattack_entry_block_types(flow_, n.e, UINT64_C(1) << type,
                                                           QUIVEN_ATTBLOCK_HYBRID),
                          QUIVEN_RC_OK)
                    << what;
                what += " block type";
                break;
            case 6:
                // A node with living children is skipped, since entries are to be removed from the
                // deepest up. The body is left for the end of the seed.
                if (ni != 0 && is_leaf(ni)) {
                    ASSERT_EQ(quiven_gattack_remove_entry(flow_, n.e), QUIVEN_RC_OK) << what;
                    n.alive = false;
                    what += " remove";
                }
                break;
            case 7:
                // Start or stop decoding the entry, then re-evaluate.
                if (n.e->open_tracked == 0) {
                    n.e->open_tracked = 1;
                    n.e->state &= static_cast<uint8_t>(~QUIVEN_ES_FINISHED);
                } else {
                    n.e->open_tracked = 0;
                    n.e->state |= QUIVEN_ES_FINISHED;
                }
                // Setting the fields by hand does not update the groups, so this call has to
                // follow before the invariants can hold.
                ASSERT_EQ(quiven_gattack_entry_reevaluate(flow_, n.e), QUIVEN_RC_OK) << what;
                what += " decode";
                break;
            }
            // Runs even when the step did nothing, for example a removal that hit an inner node.
            check(what);
            // A fatal assertion inside check returns from check alone, so the test has to stop
            // itself here.
            if (HasFatalFailure())
                return;
        }
        // Take the remaining entries away from the deepest up: nothing stays.
        for (size_t i = nodes_.size(); i-- > 1;) {
            // Children are appended after their parents, so going down the indexes removes a child
            // before its parent. With 5 nodes the loop visits 4, 3, 2, 1 and leaves 0, the body,
            // to the call below.
            if (nodes_[i].alive) {
                ASSERT_EQ(quiven_gattack_remove_entry(flow_, nodes_[i].e), QUIVEN_RC_OK);
                nodes_[i].alive = false;
            }
        }
        ASSERT_EQ(quiven_gattack_remove_entry(flow_, body_), QUIVEN_RC_OK);
        check("seed " + std::to_string(seed) + " end");
        ASSERT_EQ(flow_->groups.length, 0u);
        // Clear the tree of this seed (entries stay in their stores until
        // the flow goes; groups are gone already).
        body_->ts_node = nullptr;
        // The entries live longer than nodes_, whose FakeNodes they point at, so the pointers are
        // cut before nodes_ is cleared.
        for (Node &n : nodes_)
            n.e->ts_node = nullptr;
        // The next seed starts on a body without parser subentries, so decoded makes new
        // containers for it.
        ASSERT_EQ(quiven_entry_subentries_clear(flow_, body_), QUIVEN_RC_OK);
        nodes_.clear();
    }
}

}  // namespace

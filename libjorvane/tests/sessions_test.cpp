// Session identifiers and rate-limit identifiers: chunks of session rules,
// the digest of a complete rule, the walk over flagged entries and the
// options of both node forms.  The rules' rate-limit answers come from the
// test's table below.

#include <gtest/gtest.h>

#include <mbedtls/sha256.h>

#include <string>
#include <vector>

#include "flow_fixture.h"
#include "log_capture.h"
#include "main/quiven_flow_int.h"

namespace {
// Records session chunks on a flow and checks the identifier made from them, then walks flagged
// entries and reads rate-limit options. A session rule is complete once all its parts are
// recorded; its identifier is the SHA-256 of the parts' bytes in part order. The flow's rule table
// is swapped for one whose rate-limit answers come from two globals, which a test sets before the
// call and TearDown resets. Entries made through the fixture are not released by its TearDown, so
// a test that makes some ends with free_entries().
const quiven_rate_limit_options *g_active_options = nullptr;
// An offset into the flow's rule heap; -1 stands for a node that is no rate-limit point.
int64_t g_rate_limit_ref = -1;

// The first layout's table, but a node's rate-limit point is the test's:
// an active node copies g_active_options, a first-layout node has its
// record at g_rate_limit_ref of the flow's heap.
quiven_rule_reader rate_limit_rules()
{
    // A copy of the whole table with one member replaced, so other lookups behave as in the first
    // layout.
    quiven_rule_reader r = quiven_first_layout_rules;
    r.node_rate_limit = [](const quiven_selected_rules &rules, quiven_rule_node n, quiven_rate_limit_options *out) {
        // The active form is tried first, and the first-layout branch is reached just when it is
        // null. A test that wants the latter has to clear active_node.
        if (n.active != nullptr) {
            if (g_active_options == nullptr)
                return false;
            *out = *g_active_options;
            return true;
        }
        // The node serves as a yes-or-no flag here and is not read; the record is found through
        // g_rate_limit_ref alone.
        return n.ts != nullptr && rules.heap != nullptr &&
               quiven_ts_rate_limit_at(rules.heap, g_rate_limit_ref, out);
    };
    return r;
}
// Kept at namespace scope because the flow stores its address and not a copy.
const quiven_rule_reader g_rate_limit_rules = rate_limit_rules();

std::string sha256(const std::string &s)
{
    // The final argument 0 selects SHA-256 rather than SHA-224. The result is 32 raw bytes, not
    // hex text.
    unsigned char out[32];
    mbedtls_sha256_ret(reinterpret_cast<const unsigned char *>(s.data()), s.size(), out, 0);
    return std::string(reinterpret_cast<char *>(out), sizeof(out));
}

class SessionsTest : public FlowTest {
protected:
    void SetUp() override
    {
        // Has to run first, since the lines below change the flow that it sets up.
        FlowTest::SetUp();
        cap_ = capturing_logger(record_line, &lines_);
        saved_log_ = flow_->env.log;
        flow_->env.log = cap_;
        flow_->rule_reader = &g_rate_limit_rules;
    }
    void TearDown() override
    {
        // The flow gets its own log back before the capturing one is released, so the base
        // TearDown cannot log through a logger that is gone.
        flow_->env.log = saved_log_;
        jlog_unref(cap_);
        g_active_options = nullptr;
        g_rate_limit_ref = -1;
        FlowTest::TearDown();
    }

    quiven_entry *entry(const std::vector<std::string> &chunks)
    {
        quiven_entry *e = quiven_entry_alloc(flow_);
        EXPECT_NE(e, nullptr);
        // Each string becomes a separate buffer of the same entry, which lets a test check that
        // {"a", "b"} is digested like "ab".
        for (const std::string &c : chunks)
            EXPECT_EQ(quiven_entry_buf_add(flow_, e, c.data(), c.size(),
                                           QUIVEN_ENTRY_BUF_COPY),
                      QUIVEN_RC_OK);
        owned_.push_back(e);
        return e;
    }
    int chunk(uint32_t rule, uint32_t part, uint32_t parts, quiven_entry *e)
    {
        // part counts from 0, and parts is the total that the caller claims for the rule.
        return quiven_sessions_insert_chunk(&flow_->env, &flow_->sessions, rule, part, parts, e);
    }
    bool logged(const std::string &text) const
    {
        // Captured lines pile up over a test, so a match may come from an earlier call unless
        // lines_ was cleared.
        for (const LoggedLine &l : lines_)
            if (l.facility == "main.sessions" && l.text.find(text) != std::string::npos)
                return true;
        return false;
    }
    void free_entries()
    {
        // Has to follow the last call that reads the entries, because an identifier is computed
        // from their bytes when it is asked for. Clearing the list keeps a second call from
        // freeing them again.
        for (quiven_entry *e : owned_)
            quiven_entry_free(flow_, e);
        owned_.clear();
    }

    std::vector<LoggedLine> lines_;
    jlog *cap_ = nullptr;
    jlog *saved_log_ = nullptr;
    std::vector<quiven_entry *> owned_;
};

TEST_F(SessionsTest, IdentifierIsTheDigestOfThePartsInOrder)
{
    quiven_session_id id{};
    // Part 1 goes in before part 0, which shows that the number decides the place in the digest
    // and not the order of recording.
    quiven_entry *second = entry({"c"});
    ASSERT_EQ(chunk(7, 1, 2, second), QUIVEN_RC_OK);
    EXPECT_EQ(quiven_flow_get_session(flow_, &id), QUIVEN_RC_FAIL) << "part 0 missing";
    EXPECT_EQ(flow_->session_present, 0);

    ASSERT_EQ(chunk(7, 0, 2, entry({"a", "b"})), QUIVEN_RC_OK);
    ASSERT_EQ(quiven_flow_get_session(flow_, &id), QUIVEN_RC_OK);
    EXPECT_EQ(id.rule_id, 7u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(id.digest), 32), sha256("abc"));
    EXPECT_EQ(flow_->session_present, 1);
    EXPECT_EQ(flow_->session.rule_id, 7u);
    EXPECT_TRUE(logged("Full session identifier for RULE_ID 7"));

    // The parts are concatenated with nothing between them: ("a", "bc")
    // gives the same identifier as ("ab", "c").
    ASSERT_EQ(chunk(7, 0, 2, entry({"a"})), QUIVEN_RC_OK);
    ASSERT_EQ(chunk(7, 1, 2, entry({"bc"})), QUIVEN_RC_OK);
    quiven_session_id again{};
    // The flow already has a session by now, and the digest still follows the newly recorded
    // parts: the answer is worked out again.
    ASSERT_EQ(quiven_flow_get_session(flow_, &again), QUIVEN_RC_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(again.digest), 32), sha256("abc"));

    // Recording a part again keeps the later entry.
    ASSERT_EQ(chunk(7, 1, 2, entry({"xyz"})), QUIVEN_RC_OK);
    ASSERT_EQ(quiven_flow_get_session(flow_, &again), QUIVEN_RC_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(again.digest), 32), sha256("axyz"));
    free_entries();
}

TEST_F(SessionsTest, LowestCompleteRuleWins)
{
    // Recorded out of order on purpose. Rule 2 has the lowest number but one of its two parts, so
    // rule 4 wins over 9 although it came later.
    ASSERT_EQ(chunk(9, 0, 1, entry({"nine"})), QUIVEN_RC_OK);
    ASSERT_EQ(chunk(2, 0, 2, entry({"two"})), QUIVEN_RC_OK);  // incomplete
    ASSERT_EQ(chunk(4, 0, 1, entry({"four"})), QUIVEN_RC_OK);
    quiven_session_id id{};
    ASSERT_EQ(quiven_flow_get_session(flow_, &id), QUIVEN_RC_OK);
    EXPECT_EQ(id.rule_id, 4u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(id.digest), 32), sha256("four"));
    free_entries();
}

TEST_F(SessionsTest, PartCountsAreChecked)
{
    quiven_entry *e = entry({"v"});
    // The order of the cases matters, as they share the flow's sessions. The first call for rule 2
    // fixes its count at two; a later claim of 3 is refused, while a claim of 1 is accepted and
    // fills part 1. For rule 1, 15 is the highest part number under the limit of 16.
    struct Case {
        uint32_t rule, part, parts;
        int expected;
        const char *message;
    } cases[] = {
        {1, 0, 17, QUIVEN_RC_FAIL, "Session identifier has too many parts. The limit is 16"},
        {1, 15, 16, QUIVEN_RC_OK, nullptr},
        {2, 0, 2, QUIVEN_RC_OK, nullptr},
        {2, 1, 3, QUIVEN_RC_FAIL, "Session chunks number mismatch in the custom ruleset"},
        {2, 1, 1, QUIVEN_RC_OK, nullptr},
    };
    for (const Case &c : cases) {
        // Makes logged() look at this case's lines alone.
        lines_.clear();
        EXPECT_EQ(chunk(c.rule, c.part, c.parts, e), c.expected) << c.parts;
        if (c.message != nullptr) {
            EXPECT_TRUE(logged(c.message)) << c.message;
        }
    }
    // Rule 2 keeps its two parts: complete now.
    quiven_session_id id{};
    // Rule 1 has the lower number but holds just part 15 of its 16, so it is passed over.
    ASSERT_EQ(quiven_flow_get_session(flow_, &id), QUIVEN_RC_OK);
    EXPECT_EQ(id.rule_id, 2u);
    free_entries();
}

TEST_F(SessionsTest, FlaggedEntriesAreWalkedAndRestarted)
{
    EXPECT_EQ(quiven_rate_limit_sids_next(flow_), nullptr) << "never started";
    EXPECT_EQ(quiven_rate_limit_sids_first(flow_), nullptr);
    quiven_entry *a = entry({"a"});
    quiven_entry *b = entry({"b"});
    // Pushed straight onto the flow's list, so no rule has to run to flag the entries.
    ASSERT_EQ(quiven_vector_push(&flow_->env, &flow_->flagged, a), 0);
    ASSERT_EQ(quiven_vector_push(&flow_->env, &flow_->flagged, b), 0);
    EXPECT_EQ(quiven_rate_limit_sids_first(flow_), a);
    EXPECT_EQ(quiven_rate_limit_sids_next(flow_), b);
    EXPECT_EQ(quiven_rate_limit_sids_next(flow_), nullptr);
    // Asking again past the end keeps giving null; the walk starts over only through the first
    // call.
    EXPECT_EQ(quiven_rate_limit_sids_next(flow_), nullptr);
    EXPECT_EQ(quiven_rate_limit_sids_first(flow_), a);
    free_entries();
}

TEST_F(SessionsTest, RateLimitOptionsOfBothNodeForms)
{
    quiven_entry *e = entry({"sid"});
    // Values that no record below uses, so a rate still at -9 after a failed call shows that the
    // output was left alone.
    const quiven_rate_limit_options untouched{-9, -9, -9, 9, nullptr, 0};
    quiven_rate_limit_options out = untouched;
    EXPECT_EQ(quiven_rate_limit_entry_options(flow_, e, &out), QUIVEN_RC_FAIL) << "no node";
    EXPECT_EQ(out.rate, -9);

    // Active node: its copy of the options.
    const quiven_rate_limit_options active{10, 20, 30, 429, nullptr, 0};
    g_active_options = &active;
    // Lends a non-null address for both node forms. The test's table compares the pointers with
    // null and does not follow them.
    int fake;
    e->active_node = reinterpret_cast<quiven_active_node *>(&fake);
    ASSERT_EQ(quiven_rate_limit_entry_options(flow_, e, &out), QUIVEN_RC_OK);
    EXPECT_EQ(out.rate, 10);
    EXPECT_EQ(out.rsp_status, 429);
    // Without this the table would keep answering from g_active_options and the heap records below
    // would go unread.
    e->active_node = nullptr;

    // First layout: the record in the rule heap.
    quiven_heap *heap = quiven_heap_create(QUIVEN_HEAP_F_TESTING, log_);
    ASSERT_NE(heap, nullptr);
    const int64_t suffix = quiven_str_to_shm(heap, "api", 3, log_);
    // Mirrors the stored record byte for byte: three 4-byte numbers, two 2-byte ones and an 8-byte
    // reference, 24 bytes with the suffix at offset 16 and no padding between.
    struct {
        int32_t rate, burst, delay;
        uint16_t status, pad;
        int64_t suffix;
    } rec{5, 6, 7, 503, 0, suffix};
    const int64_t with_suffix = quiven_heap_reserve(heap, sizeof(rec), log_);
    ASSERT_GE(with_suffix, 0);
    std::memcpy(heap->base + with_suffix, &rec, sizeof(rec));
    // -1 means that the record has no suffix, which is valid and gives a null pointer.
    rec.suffix = -1;
    const int64_t without = quiven_heap_reserve(heap, sizeof(rec), log_);
    std::memcpy(heap->base + without, &rec, sizeof(rec));
    // An offset of 1 GiB, far past the end of this small heap.
    rec.suffix = 1 << 30;
    const int64_t outside = quiven_heap_reserve(heap, sizeof(rec), log_);
    std::memcpy(heap->base + outside, &rec, sizeof(rec));
    // A reference to bytes that are no heap string: a length running past
    // the heap's end.
    const uint64_t huge = uint64_t{1} << 40;
    // The eight bytes are read as the string's length, 2 to the power of 40, when the next
    // record's suffix refers to them.
    const int64_t bad_len = quiven_heap_append(heap, reinterpret_cast<const char *>(&huge), sizeof(huge), log_);
    rec.suffix = bad_len;
    const int64_t overlong = quiven_heap_reserve(heap, sizeof(rec), log_);
    std::memcpy(heap->base + overlong, &rec, sizeof(rec));

    quiven_heap *saved = flow_->ts_heap;
    flow_->ts_heap = heap;
    e->ts_node = reinterpret_cast<const quiven_ts_node *>(&fake);
    struct Case {
        int64_t ref;
        int expected;
        bool has_suffix;
    } cases[] = {
        {with_suffix, QUIVEN_RC_OK, true},
        {without, QUIVEN_RC_OK, false},
        {outside, QUIVEN_RC_FAIL, false},     // suffix outside the heap
        {overlong, QUIVEN_RC_FAIL, false},    // suffix length past the heap's end
        {-1, QUIVEN_RC_FAIL, false},          // not a rate-limit point
        {1 << 30, QUIVEN_RC_FAIL, false},     // record outside the heap
    };
    for (const Case &c : cases) {
        // Reset for each case, or the values of an earlier success would hide whether a failure
        // wrote anything.
        out = untouched;
        g_rate_limit_ref = c.ref;
        ASSERT_EQ(quiven_rate_limit_entry_options(flow_, e, &out), c.expected) << c.ref;
        if (c.expected != QUIVEN_RC_OK) {
            EXPECT_EQ(out.rate, -9) << "output untouched";
            continue;
        }
        EXPECT_EQ(out.rate, 5);
        EXPECT_EQ(out.burst, 6);
        EXPECT_EQ(out.delay, 7);
        EXPECT_EQ(out.rsp_status, 503);
        if (c.has_suffix)
            EXPECT_EQ(std::string(out.suffix, out.suffix_len), "api");
        else
            EXPECT_EQ(out.suffix, nullptr);
    }
    e->ts_node = nullptr;
    // The flow gets its own heap back before the test's heap is released, so it is not left
    // pointing at freed memory.
    flow_->ts_heap = saved;
    quiven_heap_unref(heap, log_);
    free_entries();
}

}  // namespace

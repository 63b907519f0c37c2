// The run loop, the dynamic parsing, the entry check and the request's
// intake and commit, driven through the engine's own calls and the exported
// API.  The test program gives strong definitions of a few neighbours (a
// test detector, the request's upload record, the rule node of an entry,
// the heuristics' template mask) in place of the library's weak stand-ins.

#include <gtest/gtest.h>

#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "flow_fixture.h"
#include "main/quiven_run_hooks.h"
#include "parser_run.h"
#include "tsdb/quiven_ts_rules_merge.h"

namespace {

// ---- neighbours of this test program ----------------------------------------------

// The test detector: flags every complete value "evil" with a SQL
// injection (detection pair 77).
int g_checks = 0;
// Compared with an entry's whole data, not searched for inside it. Neither fixture's SetUp resets
// it, so a test that changes it must put "evil" back before it ends.
std::string g_flag_value = "evil";

// The request-level upload record and the rule node view that tests set.
bool g_upload_set = false;
// Read through upload_rules() on each query, so a test can change the record between two runs of
// the same flow.
quiven_upload_limit g_upload{};
quiven_rule_view g_view{};
// The template mask every new entry gets from the "heuristics".
uint32_t g_template_mask = 0;

// Joins the chunks of an entry, so a comparison with the result does not depend on how the data
// was cut up on its way in.
std::string data_text(const quiven_entry *e)
{
    std::string s;
    for (const quiven_buf_chunk *c = e->data.first; c != nullptr; c = c->next)
        s.append(c->data, c->len);
    return s;
}

}  // namespace

// Counts the call before filtering it, so g_checks tells how often the check ran, not how often it
// hit. The attacks.length test keeps a repeated check of the same entry from adding the attack
// twice.
int quiven_ld_entry_attacks_add(quiven_entry *entry, quiven_flow *flow)
{
    g_checks++;
    // Unfinished data is passed over: "evil" sent as "ev" and "il" is flagged once, when its last
    // piece is in, just like the value sent whole.
    if (!quiven_entry_finished(entry) || data_text(entry) != g_flag_value ||
        entry->attacks.length != 0)
        return QUIVEN_RC_OK;
    quiven_gattack_item item{};
    item.id = 77;
    return quiven_gattack_entry_add_attack(flow, entry, &item, QUIVEN_ATTACK_SQLI, false,
                                           QUIVEN_GA_DPAIR);
}


// Stands for the template module: an entry-init handler (run after the
// library's metric hooks) gives every new entry the test's template mask.
int template_mask_init(quiven_entry *entry, quiven_flow *)
{
    entry->metrics.template_mask = g_template_mask;
    return QUIVEN_RC_OK;
}

namespace {

// ---- a handle with test handlers ----------------------------------------------------

struct window_log {
    std::vector<size_t> windows;  // bytes handed per pass
    std::string entry;            // the entry data the log follows ("" any)
    int fail_on_pass = -1;        // FAIL (last error 4) on this pass
    std::string slow;             // spend the CPU slice on this entry's data
    int finalize_absent = 0;      // finalise answers ABSENT this many times
    // Counts the calls that pass the entry filter, including those answered ABSENT.
    int finalize_calls = 0;
};
// Points at the running RunTest's own log. It is null outside such a test, and the two handlers
// below then answer OK without recording.
window_log *g_log = nullptr;

// Spins until the thread has used nsec of CPU time; waiting on a sleep would not use up a CPU
// slice. The loop ends only if this clock moves, so it needs the real clock_gettime and not the
// standing clock that flow_ruleset_test.cpp links in.
void burn_cpu(long nsec)
{
    timespec a;
    timespec b;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
    // The seconds are part of the difference because tv_nsec wraps: from 1 s 900000000 ns to 2 s
    // 100000000 ns gives 1000000000 - 800000000 = 200000000 ns.
    do {
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
    } while ((b.tv_sec - a.tv_sec) * 1000000000L + (b.tv_nsec - a.tv_nsec) < nsec);
}

// The processing handler, called once per window. It records the window's size and, on the chosen
// pass, fails the run.
int test_proc(quiven_entry *entry, quiven_flow *, const quiven_buf_ptr *end)
{
    if (g_log == nullptr)
        return QUIVEN_RC_OK;
    const std::string d = data_text(entry);
    // Comes before the entry filter, so the slow entry spends its 30 ms even when the log follows
    // another entry.
    if (!g_log->slow.empty() && d == g_log->slow)
        burn_cpu(30000000);
    if (!g_log->entry.empty() && d != g_log->entry)
        return QUIVEN_RC_OK;
    // When the handler is called, scan_pos still stands at the start of the window and end at its
    // end. For ten bytes in windows of four, the passes give 4 - 0, 8 - 4 and 10 - 8.
    g_log->windows.push_back(end->pos - entry->scan_pos.pos);
    // The window was pushed just above, so size() - 1 is the zero-based number of this pass. The
    // default of -1 matches no pass.
    if (static_cast<int>(g_log->windows.size()) - 1 == g_log->fail_on_pass) {
        // Set before FAIL is returned, so that a test can see whether the flow keeps this error
        // for later runs.
        quiven_set_last_error(QUIVEN_ERR_BADARGS);
        return QUIVEN_RC_FAIL;
    }
    return QUIVEN_RC_OK;
}

// The finalise handler, with the same entry filter as test_proc. Its ABSENT answers are counted
// down, so the rescans they cause come to an end.
int test_finalize(quiven_entry *entry, quiven_flow *)
{
    if (g_log == nullptr || (!g_log->entry.empty() && data_text(entry) != g_log->entry))
        return QUIVEN_RC_OK;
    g_log->finalize_calls++;
    if (g_log->finalize_absent > 0) {
        g_log->finalize_absent--;
        return QUIVEN_RC_ABSENT;
    }
    return QUIVEN_RC_OK;
}

// Adds the two recording handlers and a log to the flow of FlowTest. gtest builds a new fixture
// object for each test, so wlog_ starts empty each time.
class RunTest : public FlowTest {
protected:
    void SetUp() override
    {
        FlowTest::SetUp();
        ASSERT_EQ(quiven_entry_proc_handler_set(handle_, 0, test_proc, log_), QUIVEN_RC_OK);
        ASSERT_EQ(quiven_entry_finalize_handler_set(handle_, test_finalize, log_), QUIVEN_RC_OK);
        g_log = &wlog_;
        g_checks = 0;
        g_upload_set = false;
    }
    void TearDown() override
    {
        // Cleared before the base class tears down, so a handler called from there records
        // nothing.
        g_log = nullptr;
        FlowTest::TearDown();
    }

    // A value entry with `text` under a header container, queued.
    quiven_entry *queued(const std::string &key, const std::string &text, bool last = true)
    {
        // The header container is made on the first call and shared by the later ones, so the
        // entries of one test are siblings under one parent.
        if (headers_ == nullptr)
            headers_ = container(quiven_http_entry_prepare(req_, QUIVEN_PART_HEADERS), QUIVEN_PT_HEADER);
        quiven_entry *e = value(headers_, key, text, last);
        // New entries go to the head of the pending list: the entry queued last runs first, and
        // tests queue in reverse of the order they want.
        EXPECT_EQ(quiven_flow_mark_pending_entry(flow_, e), QUIVEN_RC_OK);
        return e;
    }

    window_log wlog_;
    quiven_subentry *headers_ = nullptr;
};

// ---- the run loop ------------------------------------------------------------------------

TEST_F(RunTest, ChunkSizeGivesWindowsInConsecutivePasses)
{
    ASSERT_EQ(quiven_flow_chunk_size_set(flow_, 4), QUIVEN_RC_OK);
    wlog_.entry = "0123456789";
    quiven_entry *e = queued("A", "0123456789");
    EXPECT_EQ(quiven_flow_run(flow_), QUIVEN_RC_OK);
    // The last window is the remainder: 10 bytes are handed over as 0-4, 4-8 and 8-10.
    EXPECT_EQ(wlog_.windows, (std::vector<size_t>{4, 4, 2}));
    EXPECT_EQ(g_checks, 3) << "the check runs after every pass";
    EXPECT_EQ(e->scan_pos.pos, 10u);
    EXPECT_EQ(flow_->pending, nullptr);
    // Finalising follows the last window only, not each pass.
    EXPECT_EQ(wlog_.finalize_calls, 1);
}

TEST_F(RunTest, EmptyRunReturnsOkAndCountsTime)
{
    burn_cpu(200000);
    EXPECT_EQ(quiven_flow_run(flow_), QUIVEN_RC_OK);
    timespec cpu{};
    ASSERT_EQ(quiven_flow_time_elapsed_get(flow_, &cpu, nullptr), QUIVEN_RC_OK);
    EXPECT_GE(cpu.tv_sec * 1000000000L + cpu.tv_nsec, 0);
    // An empty run leaves the flow usable, so a second one answers OK as well.
    EXPECT_EQ(quiven_flow_run(flow_), QUIVEN_RC_OK);
}

// "second" burns 30 ms against a slice of 20 ms. The run completes that entry, then returns SLICE
// with "third" still queued, and the next run picks up from there.
TEST_F(RunTest, SliceUsedUpInSecondEntryResumesNextRun)
{
    timespec slice{0, 20000000};  // 20 ms of CPU
    ASSERT_EQ(quiven_flow_timeslice_set(flow_, &slice), QUIVEN_RC_OK);
    ASSERT_EQ(quiven_flow_timeslice_start(flow_), QUIVEN_RC_OK);
    wlog_.slow = "second";
    queued("C", "third");
    queued("B", "second");
    queued("A", "first");  // last in, first out: first, second, third
    EXPECT_EQ(quiven_flow_run(flow_), QUIVEN_RC_SLICE);
    ASSERT_NE(flow_->pending, nullptr);
    EXPECT_EQ(data_text(flow_->pending), "third");
    // Opens a new slice for the resumed run; the time burnt by "second" belongs to the old one.
    ASSERT_EQ(quiven_flow_timeslice_start(flow_), QUIVEN_RC_OK);
    EXPECT_EQ(quiven_flow_run(flow_), QUIVEN_RC_OK);
    EXPECT_EQ(flow_->pending, nullptr);
}

// The flow itself must remember a failure: a later run answers FAIL again, with the error of the
// first, and leaves the remaining entries alone.
TEST_F(RunTest, FailureSticksWithItsLastError)
{
    wlog_.entry = "bad";
    wlog_.fail_on_pass = 0;
    queued("B", "later");
    queued("A", "bad");
    EXPECT_EQ(quiven_flow_run(flow_), QUIVEN_RC_FAIL);
    EXPECT_EQ(quiven_get_last_error(), QUIVEN_ERR_BADARGS);
    // Overwrites the last error on purpose. BADARGS can be back after the next run only if the
    // flow kept it and set it again.
    quiven_set_last_error(QUIVEN_ERR_INTERNAL);
    size_t passes = wlog_.windows.size();
    EXPECT_EQ(quiven_flow_run(flow_), QUIVEN_RC_FAIL);
    EXPECT_EQ(quiven_get_last_error(), QUIVEN_ERR_BADARGS);
    EXPECT_EQ(wlog_.windows.size(), passes) << "a failed flow touches no entry";
    ASSERT_NE(flow_->pending, nullptr);
    // The failed entry has left the pending list, while the one behind it is still there,
    // unscanned.
    EXPECT_EQ(data_text(flow_->pending), "later");
}

// One ABSENT from the finalise handler costs one more round: scan, ABSENT, scan, OK. That makes
// two windows and two finalise calls for a value that fits in one window.
TEST_F(RunTest, FinalizeAbsentScansTheEntryAgain)
{
    wlog_.entry = "value";
    wlog_.finalize_absent = 1;
    quiven_entry *e = queued("A", "value");
    EXPECT_EQ(quiven_flow_run(flow_), QUIVEN_RC_OK);
    EXPECT_EQ(wlog_.windows.size(), 2u) << "scanned again after the finalise handler's -4";
    EXPECT_EQ(wlog_.finalize_calls, 2);
    EXPECT_FALSE(e->state & QUIVEN_ES_FINALIZE_PENDING);
    EXPECT_TRUE(e->marks & QUIVEN_EM_CHANGED);
}

// The active set's table with the upload record above.
quiven_rule_reader upload_rules()
{
    // Works on a copy of the library's table and replaces one member, so the shared table stays as
    // it is. The lambda captures nothing and reads the globals when it is called.
    quiven_rule_reader r = quiven_active_set_rules;
    r.upload = [](const quiven_selected_rules &, quiven_upload_limit *out) {
        *out = g_upload;
        return g_upload_set;
    };
    return r;
}

TEST_F(RunTest, UploadLimitMakesEveryRunReturnAttack)
{
    // Static because the flow keeps a pointer to the table and is still alive in TearDown, when
    // the locals of the test body are gone.
    static const quiven_rule_reader rules = upload_rules();
    flow_->rule_reader = &rules;
    flow_->mode |= QUIVEN_FM_ACTIVE_SET;
    g_upload_set = true;
    // The body below has 10 bytes, two more than this limit of 8.
    g_upload = {8, 1};
    wlog_.entry = "";
    quiven_entry *body = quiven_http_entry_prepare(req_, QUIVEN_PART_BODY);
    ASSERT_EQ(quiven_entry_buf_add(flow_, body, "0123456789", 10, QUIVEN_ENTRY_BUF_COPY),
              QUIVEN_RC_OK);
    quiven_flow_mark_pending_entry(flow_, body);
    EXPECT_EQ(quiven_flow_run(flow_), QUIVEN_RC_ATTACK);
    // The second run repeats the verdict although nothing was added in between.
    EXPECT_EQ(quiven_flow_run(flow_), QUIVEN_RC_ATTACK);
    EXPECT_TRUE(wlog_.windows.empty()) << "no entry is scanned over the limit";
    EXPECT_NE(quiven_http_req_aggr_attacks_get(req_) & (UINT64_C(1) << QUIVEN_ATTACK_FILE_UPLOAD), 0u);
    EXPECT_EQ(quiven_http_req_attack_monitoring_mask_get(req_), 0u);
    // Only the second member changes. The next run reads the record afresh and sets the monitoring
    // bit that was missing just before.
    g_upload = {8, QUIVEN_UPLOAD_MONITOR};
    EXPECT_EQ(quiven_flow_run(flow_), QUIVEN_RC_ATTACK);
    EXPECT_NE(quiven_http_req_attack_monitoring_mask_get(req_) &
                  (UINT64_C(1) << QUIVEN_ATTACK_FILE_UPLOAD),
              0u);
    // Under the limit the body is scanned; its recorded violation stays.
    g_upload = {100, 1};
    // 10 bytes are now within the limit of 100, so scanning starts, but the violation recorded
    // earlier still decides the verdict.
    EXPECT_EQ(quiven_flow_run(flow_), QUIVEN_RC_ATTACK);
    EXPECT_FALSE(wlog_.windows.empty());
}

// Every window of the body becomes a chunk group of its own: six bytes with a chunk size of 4 give
// one piece at offset 0 with length 4 and one at offset 4 with length 2.
TEST_F(RunTest, BodyWindowsRecordChunkGroups)
{
    ASSERT_EQ(quiven_flow_chunk_size_set(flow_, 4), QUIVEN_RC_OK);
    quiven_entry *body = quiven_http_entry_prepare(req_, QUIVEN_PART_BODY);
    ASSERT_EQ(quiven_entry_buf_add(flow_, body, "abcdef", 6, QUIVEN_ENTRY_BUF_COPY | QUIVEN_ENTRY_BUF_LAST),
              QUIVEN_RC_OK);
    quiven_flow_mark_pending_entry(flow_, body);
    EXPECT_EQ(quiven_flow_run(flow_), QUIVEN_RC_OK);
    ASSERT_EQ(flow_->chunk_groups.count, 2u);
    const quiven_chunk_group *g0 = flow_->chunk_groups.items[0];
    const quiven_chunk_group *g1 = flow_->chunk_groups.items[1];
    ASSERT_EQ(g0->count, 1u);
    EXPECT_EQ(g0->pieces[0].offset, 0u);
    EXPECT_EQ(g0->pieces[0].len, 4u);
    ASSERT_EQ(g1->count, 1u);
    EXPECT_EQ(g1->pieces[0].offset, 4u);
    // The final mark is kept in the same field as the length, so code that wants the plain length
    // of a piece has to mask it out. The first piece, which is not the last, carries the bare 4.
    EXPECT_EQ(g1->pieces[0].len, 2u | QUIVEN_CHUNK_PIECE_FINAL);
}

// ---- the entry check -------------------------------------------------------------------

// Each step of the check has rows over writer-made rulesets in both
// layouts (flow_ruleset_run_test); the cases here need an entry state
// that those requests do not make (a template-match mask without the
// template module, a node that requires a parser type).

quiven_rule_view view_with(void (*edit)(quiven_rule_view &))
{
    // Starts from a zeroed view with wide limits for length and distance. The edit runs last, so a
    // test can override these too.
    quiven_rule_view v{};
    v.max_len = 4096;
    v.max_dist = 1e9;
    edit(v);
    return v;
}

// The active set's table, but every node reads as g_view.
quiven_rule_reader view_rules()
{
    // Fills in the view in either case but answers true only for a node with an active record,
    // which is why the tests below hang a node_rec on their entry.
    quiven_rule_reader r = quiven_active_set_rules;
    r.node_view = [](const quiven_selected_rules &, quiven_rule_node n, quiven_rule_view *out) {
        *out = g_view;
        return n.active != nullptr;
    };
    return r;
}

// Runs the entry check against g_view instead of a real rule set. The tests turn on
// QUIVEN_FM_ACTIVE_SET themselves and fill in g_view before the check.
class CheckTest : public RunTest {
protected:
    void SetUp() override
    {
        RunTest::SetUp();
        static const quiven_rule_reader rules = view_rules();
        flow_->rule_reader = &rules;
    }
};

TEST_F(CheckTest, IncompleteDataAcceptsASubsetOfTheExpectedMetrics)
{
    flow_->mode |= QUIVEN_FM_ACTIVE_SET;
    quiven_active_node node_rec{};  // an active node that disables nothing
    // Within the mask 0xf the entry shows metric 0x1 where 0x3 is expected. As a subset of 0x3 it
    // passes while more data may come; once the data is complete, 0x1 is not equal to 0x3 and the
    // check reports an attack.
    g_view = view_with([](quiven_rule_view &v) {
        v.metric_mask = 0xf;
        v.expected_metrics = 0x3;
    });
    quiven_entry *e = queued("M", "par", false);
    e->active_node = &node_rec;
    e->metrics.template_mask = 0x1;
    // entry_check is called directly, with no run loop to move the scan position, so the test puts
    // it at the end of the data by hand.
    e->scan_pos = jv_test::data_end(e);
    EXPECT_EQ(entry_check(e, flow_), QUIVEN_RC_OK);
    // An empty last piece completes the entry without changing its text, so completeness is the
    // only difference between the two checks.
    EXPECT_EQ(quiven_entry_buf_add(flow_, e, "", 0, QUIVEN_ENTRY_BUF_LAST), QUIVEN_RC_OK);
    e->scan_pos = jv_test::data_end(e);
    EXPECT_EQ(entry_check(e, flow_), QUIVEN_RC_ATTACK) << "complete data must match exactly";
    // node_rec lives on this function's stack, so the entry must let go of it before the fixture
    // tears the flow down.
    e->active_node = nullptr;
    // queued() put the entry on the pending list and no run has taken it off.
    quiven_flow_pending_unlink(flow_, e);
}

TEST_F(CheckTest, RequiredTypeMissingFailsTheEntry)
{
    flow_->mode |= QUIVEN_FM_ACTIVE_SET;
    quiven_active_node node_rec{};  // an active node that disables nothing
    // The node demands a JSON document parser. The text "plain" yields none, so the run marks the
    // entry as failed and bad and reports an attack.
    g_view = view_with([](quiven_rule_view &v) {
        v.required = true;
        v.required_types[0] = UINT64_C(1) << QUIVEN_PT_JSON_DOC;
    });
    quiven_entry *e = queued("R", "plain");
    e->active_node = &node_rec;
    EXPECT_EQ(quiven_flow_run(flow_), QUIVEN_RC_ATTACK);
    EXPECT_TRUE(e->state & QUIVEN_ES_FAILED);
    EXPECT_TRUE(e->excluded & QUIVEN_EX_BAD);
    e->active_node = nullptr;
}

// ---- dynamic parsing --------------------------------------------------------------------

TEST(DynamicParsing, CandidatesFollowTheTemplateMask)
{
    // Bit 0 alone proposes base64, and the rows that combine it show how other bits act on that:
    // bit 26 turns it into JWT, bit 30 into XML, bit 3 removes it, and bit 17 keeps it and adds
    // HTMLJS.
    struct Row {
        uint32_t mask;
        std::vector<uint32_t> types;
    } rows[] = {
        {0, {}},
        {1u << 20, {QUIVEN_PT_GZIP, QUIVEN_PT_VIEWSTATE}},
        {1u << 0, {QUIVEN_PT_BASE64}},
        {(1u << 0) | (1u << 26), {QUIVEN_PT_JWT}},
        {(1u << 6) | (1u << 4), {}},
        {(1u << 0) | (1u << 3), {}},
        {(1u << 1) | (1u << 9), {QUIVEN_PT_JSON_DOC}},
        {(1u << 0) | (1u << 30), {QUIVEN_PT_XML}},
        {1u << 13, {QUIVEN_PT_HTMLJS}},
        {(1u << 0) | (1u << 17), {QUIVEN_PT_BASE64, QUIVEN_PT_HTMLJS}},
    };
    for (const Row &row : rows) {
        uint64_t s[2];
        quiven_parser_candidates(row.mask, s);
        std::vector<uint32_t> got;
        // The candidates are a set of 128 bits in two words, with type t at bit t % 64 of word t /
        // 64; type 70, for example, would be bit 6 of s[1]. Walking t upwards gives a sorted list,
        // so the rows must list their types in ascending order.
        for (uint32_t t = 0; t < 128; t++)
            if (s[t / 64] & (UINT64_C(1) << (t % 64)))
                got.push_back(t);
        EXPECT_EQ(got, row.types) << "mask 0x" << std::hex << row.mask;
    }
}

// Drives whole requests through the exported calls on a handle with real parsers. The recording
// handlers of RunTest are not installed here; what happened is read from the dumped tree, the
// verdict and the attack masks.
class ApiTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_checks = 0;
        g_template_mask = 0;
        handle_ = jv_test::parser_handle_open({"urlenc", "percent", "cookie", "base64", "multipart",
                                               "gzip"},
                                              log_);
        ASSERT_NE(handle_, nullptr);
        quiven_handler_cb cb;
        cb.entry_init = template_mask_init;
        const quiven_env env{log_, handle_->mem};
        ASSERT_EQ(quiven_handler_list_append(&env, &handle_->handlers.entry_init, cb), QUIVEN_RC_OK);
        // Taken after the handler was appended, so that its memory counts as part of the baseline
        // and not as a leak.
        before_ = quiven_handle_mem_allocated(handle_);
    }
    void TearDown() override
    {
        g_template_mask = 0;
        // Holds only if the test has freed its flows by now. The check has to come before the
        // unref, because the count is read from the handle.
        EXPECT_EQ(quiven_handle_mem_allocated(handle_), before_);
        quiven_handle_unref(handle_, log_);
        jlog_unref(log_);
    }

    struct Result {
        std::string tree;
        int verdict;
        uint64_t attacks;
        // One bit per attack type that occurs among the flow's attack groups.
        uint64_t groups;
    };

    // One request through the exported calls: request line parts, headers,
    // the body in pieces of the given lengths (a run after each), finalise,
    // the last run and the commit.
    Result request(const std::string &uri, const std::string &query,
                   const std::vector<std::pair<std::string, std::string>> &headers,
                   const std::string &body, const std::vector<size_t> &pieces,
                   const std::function<void(quiven_flow *)> &edit = nullptr)
    {
        Result res{};
        quiven_flow *flow = quiven_flow_alloc(handle_, 0, log_);
        EXPECT_NE(flow, nullptr);
        // The edit comes before the request is allocated, so limits and chunk sizes are in force
        // for all of its data.
        if (edit)
            edit(flow);
        quiven_http_req *req = quiven_http_req_alloc(flow);
        int verdict = QUIVEN_RC_OK;
        // Folds the runs into one verdict. The first ATTACK stays when later runs answer OK, and
        // FAIL replaces either: OK, ATTACK, OK gives ATTACK, and ATTACK, FAIL gives FAIL.
        auto run = [&](int r) {
            // A used-up slice is no verdict: the slice is renewed and the run repeated until
            // something else comes back.
            while (r == QUIVEN_RC_SLICE) {
                quiven_flow_timeslice_start(flow);
                r = quiven_flow_run(flow);
            }
            if (r == QUIVEN_RC_FAIL || (r == QUIVEN_RC_ATTACK && verdict == QUIVEN_RC_OK))
                verdict = r;
        };
        auto part = [&](uint32_t p, const std::string &text) {
            quiven_entry *e = quiven_http_entry_prepare(req, p);
            EXPECT_EQ(quiven_entry_buf_add(flow, e, text.data(), text.size(),
                                           QUIVEN_ENTRY_BUF_COPY | QUIVEN_ENTRY_BUF_LAST),
                      QUIVEN_RC_OK);
            quiven_flow_mark_pending_entry(flow, e);
        };
        // The URI entry holds path and query together, and both are queued again as parts of their
        // own. Without a query there is neither a "?" nor a query entry.
        part(QUIVEN_PART_URI, query.empty() ? uri : uri + "?" + query);
        part(QUIVEN_PART_PATH, uri);
        if (!query.empty())
            part(QUIVEN_PART_QUERY, query);
        for (size_t i = 0; i < headers.size(); i++) {
            quiven_str n{headers[i].first.size(), const_cast<char *>(headers[i].first.data())};
            quiven_str v{headers[i].second.size(), const_cast<char *>(headers[i].second.data())};
            EXPECT_EQ(quiven_http_add_pending_header(req, &n, &v, i + 1 == headers.size()),
                      QUIVEN_RC_OK);
        }
        run(quiven_flow_run(flow));
        // No pieces means that no body entry is made at all, which is not the same as a body with
        // one empty piece.
        if (!pieces.empty()) {
            // Prepared after the headers have been added, because the body takes its parser types
            // from them, as ContentTypeTable checks.
            quiven_entry *b = quiven_http_entry_prepare(req, QUIVEN_PART_BODY);
            size_t off = 0;
            for (size_t i = 0; i < pieces.size(); i++) {
                bool last = i + 1 == pieces.size();
                // Only the final piece carries the LAST flag. The lengths must add up to
                // body.size(), since off moves on without a bounds check.
                EXPECT_EQ(quiven_entry_buf_add(flow, b, body.data() + off, pieces[i],
                                               QUIVEN_ENTRY_BUF_COPY | (last ? QUIVEN_ENTRY_BUF_LAST : 0)),
                          QUIVEN_RC_OK);
                off += pieces[i];
                run(quiven_flow_do(flow, b));
            }
        }
        EXPECT_EQ(quiven_http_req_finalize(req), QUIVEN_RC_OK);
        // The request's own entry is run between finalise and commit, and its verdict counts like
        // the others.
        run(quiven_flow_do(flow, quiven_http_req_entry(req)));
        EXPECT_EQ(quiven_http_req_commit(req, quiven_http_req_entry(req)), QUIVEN_RC_OK);
        // Dumped after the commit and before the flow is freed; the result holds text only and
        // stays valid afterwards.
        res.tree = jv_test::dump(quiven_http_req_entry(req), "root");
        res.verdict = verdict;
        res.attacks = quiven_http_req_aggr_attacks_get(req);
        for (uint64_t i = 0; i < flow->groups.length; i++)
            res.groups |= UINT64_C(1) << (static_cast<quiven_gattack **>(flow->groups.items)[i]->type &
                                          QUIVEN_GA_TYPE);
        quiven_flow_free(flow);
        return res;
    }

    jlog *log_ = jlog_create();
    quiven_handle *handle_ = nullptr;
    uint64_t before_ = 0;
};

// Cuts n bytes into pieces of 0 to 7 bytes, so empty pieces occur in the middle too. The closing 0
// makes the LAST flag arrive with no data: n = 5 may give 3, 0, 2, 0.
std::vector<size_t> random_pieces(size_t n, std::mt19937 &rng)
{
    std::vector<size_t> out;
    std::uniform_int_distribution<size_t> d(0, 7);
    for (size_t left = n; left > 0;) {
        size_t k = std::min(left, d(rng));
        out.push_back(k);
        left -= k;
    }
    out.push_back(0);
    return out;
}

TEST_F(ApiTest, GetWithQueryAndHeadersPassesClean)
{
    Result r = request("/a/b", "id=1&name=x%20y", {{"Host", "example.test"}, {"Cookie", "s=1; t=2"}},
                       "", {});
    EXPECT_EQ(r.verdict, QUIVEN_RC_OK);
    EXPECT_EQ(r.attacks, 0u);
    EXPECT_NE(r.tree.find("urlenc"), std::string::npos) << r.tree;
    EXPECT_NE(r.tree.find("value \"x y\" done"), std::string::npos) << r.tree;
    EXPECT_NE(r.tree.find("cookie"), std::string::npos) << r.tree;
    EXPECT_NE(r.tree.find("percent"), std::string::npos) << r.tree;
    // The same request with a time limit and a slice: the default chunk size
    // and repeated runs change nothing.
    Result s = request("/a/b", "id=1&name=x%20y", {{"Host", "example.test"}, {"Cookie", "s=1; t=2"}},
                       "", {}, [](quiven_flow *f) {
                           // One nanosecond is used up almost at once, which sends request()
                           // through its loop of renewed slices.
                           timespec slice{0, 1};
                           quiven_flow_timeslice_set(f, &slice);
                           // Windows of 3 bytes cut the escape in the query apart:
                           // "id=1&name=x%20y" splits into "id=", "1&n", "ame", "=x%" and "20y".
                           quiven_flow_chunk_size_set(f, 3);
                       });
    EXPECT_EQ(s.tree, r.tree);
}

TEST_F(ApiTest, FormBodyInRandomChunkingsGivesOneTreeAndVerdict)
{
    // Has a value to flag, bracketed names, an empty value and escapes at the very end, so that
    // random cuts can fall inside names, brackets and "%41".
    const std::string body = "user=alice&note=evil&x[a]=1&x[b]=2&empty=&last=%41%42";
    const std::vector<std::pair<std::string, std::string>> headers = {
        {"Host", "h"}, {"Content-Type", "application/x-www-form-urlencoded"}};
    Result whole = request("/post", "", headers, body, {body.size()});
    EXPECT_EQ(whole.verdict, QUIVEN_RC_ATTACK);
    EXPECT_NE(whole.attacks & (UINT64_C(1) << QUIVEN_ATTACK_SQLI), 0u);
    EXPECT_NE(whole.groups & (UINT64_C(1) << QUIVEN_ATTACK_SQLI), 0u);
    EXPECT_NE(whole.tree.find("value \"evil\" done attacks=2"), std::string::npos) << whole.tree;
    EXPECT_EQ(whole.tree.find("htmljs"), std::string::npos);
    // The fixed seed repeats the same cuts from run to run, so the number in a failure message
    // leads back to its chunking.
    std::mt19937 rng(31);
    for (int i = 0; i < 25; i++) {
        std::vector<size_t> pieces = random_pieces(body.size(), rng);
        Result cut = request("/post", "", headers, body, pieces);
        ASSERT_EQ(cut.tree, whole.tree) << "chunking " << i;
        EXPECT_EQ(cut.verdict, whole.verdict);
        EXPECT_EQ(cut.attacks, whole.attacks);
    }
    // With nothing to match, the same body must pass, which shows that the attack came from the
    // test detector and not from a parser. The value is restored before the checks that follow.
    g_flag_value = "no such value";
    Result clean = request("/post", "", headers, body, {body.size()});
    g_flag_value = "evil";
    EXPECT_EQ(clean.verdict, QUIVEN_RC_OK);
    EXPECT_EQ(clean.attacks, 0u);
}

TEST_F(ApiTest, ContentTypeTable)
{
    struct Row {
        std::vector<std::pair<std::string, std::string>> headers;
        // Expected type fields of the prepared body. For JSON sent with gzip, known is the outer
        // coding to undo first and second is the parser for what comes out of it.
        uint32_t known, second, deflt, excluded;
        // Whether preparing the body already creates a multipart parser. That takes a boundary;
        // the row without one expects no parser type at all.
        bool multipart;
    } rows[] = {
        {{{"Content-Type", "application/json; charset=utf-8"}, {"Content-Encoding", "gzip"}},
         QUIVEN_PT_GZIP, QUIVEN_PT_JSON_DOC, 0, 0, false},
        {{{"Content-Type", "application/x-www-form-urlencoded"}}, 0, 0, QUIVEN_PT_URLENC,
         QUIVEN_PT_HTMLJS, false},
        {{}, 0, 0, QUIVEN_PT_URLENC, QUIVEN_PT_HTMLJS, false},
        {{{"Content-Type", "multipart/form-data"}}, 0, 0, 0, 0, false},
        {{{"Content-Type", "multipart/form-data; boundary=XyZ"}}, QUIVEN_PT_MULTIPART, 0, 0, 0, true},
        {{{"Content-Type", "text/xml"}}, QUIVEN_PT_XML, 0, 0, 0, false},
    };
    for (const Row &row : rows) {
        quiven_flow *flow = quiven_flow_alloc(handle_, 0, log_);
        quiven_http_req *req = quiven_http_req_alloc(flow);
        for (size_t i = 0; i < row.headers.size(); i++) {
            quiven_str n{row.headers[i].first.size(), const_cast<char *>(row.headers[i].first.data())};
            quiven_str v{row.headers[i].second.size(), const_cast<char *>(row.headers[i].second.data())};
            quiven_http_add_pending_header(req, &n, &v, i + 1 == row.headers.size());
        }
        // No run comes before this: the pending headers alone are enough to set the body's types.
        quiven_entry *b = quiven_http_entry_prepare(req, QUIVEN_PART_BODY);
        EXPECT_EQ(quiven_entry_type_field(b->type, QUIVEN_ET_KNOWN_SHIFT), row.known);
        EXPECT_EQ(quiven_entry_type_field(b->type, QUIVEN_ET_SECOND_SHIFT), row.second);
        EXPECT_EQ(quiven_entry_type_field(b->type, QUIVEN_ET_DEFAULT_SHIFT), row.deflt);
        EXPECT_EQ(b->excluded & QUIVEN_EX_TYPE, row.excluded);
        quiven_subentry *mp = quiven_entry_subentry_get(b, QUIVEN_PT_MULTIPART);
        EXPECT_EQ(mp != nullptr, row.multipart);
        if (row.multipart) {
            // Next to the prepared multipart parser stands a urlenc one that is already closed, so
            // the body is not parsed as a form as well.
            quiven_subentry *u = quiven_entry_subentry_get(b, QUIVEN_PT_URLENC);
            ASSERT_NE(u, nullptr);
            EXPECT_EQ(quiven_subentry_state(u), QUIVEN_SUB_CLOSED);
        }
        quiven_flow_free(flow);
    }
}

TEST_F(ApiTest, MultipartBodyIsParsedByItsPreparedParser)
{
    const std::string body = "--XyZ\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nevil\r\n--XyZ--\r\n";
    Result whole = request("/up", "", {{"Content-Type", "multipart/form-data; boundary=XyZ"}}, body,
                           {body.size()});
    EXPECT_NE(whole.tree.find("multipart"), std::string::npos) << whole.tree;
    EXPECT_EQ(whole.verdict, QUIVEN_RC_ATTACK) << whole.tree;
    std::mt19937 rng(7);
    // The closing "\r\n--XyZ--\r\n" is 11 bytes long and a piece at most 7, so the final delimiter
    // is split in every one of these chunkings.
    for (int i = 0; i < 10; i++) {
        Result cut = request("/up", "", {{"Content-Type", "multipart/form-data; boundary=XyZ"}}, body,
                             random_pieces(body.size(), rng));
        ASSERT_EQ(cut.tree, whole.tree);
    }
}

TEST_F(ApiTest, NestedBase64StopsAtMaxDepthWithOneDataBomb)
{
    // base64(base64(base64("hello world"))): every value looks like base64
    // to the heuristics; the outer parser's arguments allow two levels.
    const std::string inner = "aGVsbG8gd29ybGQ=";            // "hello world"
    const std::string mid = "YUdWc2JHOGdkMjl5YkdRPQ==";      // inner
    const std::string outer = "WVVkV2MySkhPR2RrTWpsNVlrZFJQUT09";  // mid
    // Must be set before the entries are made, as the init handler copies it into each new entry.
    // Bit 0 alone makes base64 the one candidate for each decoded value.
    g_template_mask = 1u << 0;
    quiven_flow *flow = quiven_flow_alloc(handle_, 0, log_);
    quiven_http_req *req = quiven_http_req_alloc(flow);
    quiven_str n{1, const_cast<char *>("X")};
    quiven_str v{outer.size(), const_cast<char *>(outer.data())};
    ASSERT_EQ(quiven_http_add_pending_header(req, &n, &v, 1), QUIVEN_RC_OK);
    // The newest entry is the head of the pending list, so this is the value just added and not
    // its container.
    quiven_entry *value = flow->pending;  // the header's value entry, queued last
    ASSERT_NE(value, nullptr);
    ASSERT_EQ(jv_test::entry_data(value), outer);
    // The outer parser, with arguments that allow two levels.
    quiven_subentry *sub = nullptr;
    // Prepared by hand so that arguments can be attached before the run; the nested parsers are
    // then started by the run itself.
    ASSERT_EQ(quiven_entry_parser_prepare(value, QUIVEN_PT_BASE64, flow, &sub), QUIVEN_RC_OK);
    sub->slot->args =
        static_cast<quiven_parser_args *>(quiven_parser_arg_create(flow, QUIVEN_PT_BASE64, nullptr));
    ASSERT_NE(sub->slot->args, nullptr);
    // Level one decodes outer to mid and level two decodes mid to inner. A third parser would
    // reach "hello world", so inner shows up in the tree as text, "hello world" does not, and one
    // attack is recorded for the stop.
    sub->slot->args->max_depth = 2;
    int r = quiven_flow_run(flow);
    EXPECT_EQ(r, QUIVEN_RC_ATTACK);
    std::string tree = jv_test::dump(value);
    size_t bombs = 0;
    for (size_t p = tree.find("attacks=30"); p != std::string::npos; p = tree.find("attacks=30", p + 1))
        bombs++;
    EXPECT_EQ(bombs, 1u) << tree;
    EXPECT_NE(tree.find("\"" + inner + "\""), std::string::npos) << tree;
    EXPECT_EQ(tree.find("\"hello world\""), std::string::npos) << "the third parser is removed\n" << tree;
    EXPECT_NE(tree.find("base64 closed"), std::string::npos) << tree;
    quiven_flow_free(flow);
    g_template_mask = 0;
}

TEST_F(ApiTest, ContentEncodingItems)
{
    std::string text = "x-gzip, br";
    quiven_str v{text.size(), text.data()};
    int kind = -1;
    // Each call takes one item off the front of v, so the same view is passed again until LIMIT
    // says that nothing is left.
    ASSERT_EQ(quiven_http_content_encoding_next(&v, &kind), QUIVEN_RC_OK);
    EXPECT_EQ(kind, QUIVEN_CE_GZIP);
    ASSERT_EQ(quiven_http_content_encoding_next(&v, &kind), QUIVEN_RC_OK);
    EXPECT_EQ(kind, QUIVEN_CE_BR);
    EXPECT_EQ(quiven_http_content_encoding_next(&v, &kind), QUIVEN_RC_LIMIT);
    // Blanks and tabs around an item are skipped, and a coding the table does not know is returned
    // as OTHER, not as an error.
    std::string other = " identity\t,deflate,zstd";
    v = quiven_str{other.size(), other.data()};
    int kinds[3];
    for (int &k : kinds)
        ASSERT_EQ(quiven_http_content_encoding_next(&v, &k), QUIVEN_RC_OK);
    EXPECT_EQ(kinds[0], QUIVEN_CE_IDENTITY);
    EXPECT_EQ(kinds[1], QUIVEN_CE_DEFLATE);
    EXPECT_EQ(kinds[2], QUIVEN_CE_OTHER);
}

TEST_F(ApiTest, HeaderRunsAndDataFileCheck)
{
    quiven_flow *flow = quiven_flow_alloc(handle_, 0, log_);
    quiven_http_req *req = quiven_http_req_alloc(flow);
    quiven_str n{6, const_cast<char *>("Cookie")};
    quiven_str v{8, const_cast<char *>("a=1; b=2")};
    // Unlike quiven_http_add_pending_header, this call also runs what it queued, so nothing is
    // pending afterwards and no separate run is needed.
    EXPECT_EQ(quiven_http_add_header(req, &n, &v, 1), QUIVEN_RC_OK);
    EXPECT_EQ(flow->pending, nullptr) << "the header was run";
    quiven_store_key k;
    quiven_store_key_set_str(&k, "Server", 6);
    quiven_str sv{4, const_cast<char *>("test")};
    quiven_http_add_pending_run(req, QUIVEN_PART_RSP_HEADERS, QUIVEN_PT_RESPONSE_HEADERS, &k, &sv, 1);
    EXPECT_EQ(flow->pending, nullptr);
    quiven_flow_free(flow);
    // A path that does not exist gives 0 for both kinds of data file.
    EXPECT_EQ(quiven_validate_data_file("db", "/nonexistent/quiven.db"), 0);
    EXPECT_EQ(quiven_validate_data_file("lom", "/nonexistent/custom.db"), 0);
}

}  // namespace

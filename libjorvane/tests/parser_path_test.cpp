// The path and action parsers under the split driver: segments, the action
// split with both dot options, incomplete data, the ruleset's refusal of
// action arguments, and the action entries of a request.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "main/parsers/action.h"
#include "main/parsers/path.h"
#include "main/quiven_entry_tree_int.h"
#include "parser_driver.h"
#include "ts_fixture.h"
#include "ts_writer.h"
#include "tsdb/quiven_ts_rules_merge.h"
#include "tsdb/ts_lomentry.h"

namespace {

// The dump of a path entry whose segments are given; the last one carries
// its action name and, when not null, its extension.
std::string path_tree(const std::string &input, const std::vector<std::string> &segs, const char *name,
                      const char *ext)
{
    std::string out = "value " + jv_test::quoted(input) + " done\n  path\n";
    // Only the last segment gets an action block: for "/a/b/c" the entries [#0] and [#1] carry
    // just their value, and [#2] also lists the name "c".
    for (size_t i = 0; i < segs.size(); i++) {
        out += "    [#" + std::to_string(i) + "]\n      value " + jv_test::quoted(segs[i]) + " done\n";
        if (i + 1 == segs.size()) {
            out += "        action\n          [#0]\n            value " + jv_test::quoted(name) + " done\n";
            // A null extension and an empty one differ: "/README" has no [#1] entry, while
            // "/dir/file." has one whose value is the empty string.
            if (ext != nullptr)
                out += "          [#1]\n            value " + jv_test::quoted(ext) + " done\n";
        }
    }
    return out;
}

struct Case {
    std::string input;
    std::vector<std::string> segments;
    const char *name;
    const char *ext;  // null: no extension entry
};

// Leading, doubled and trailing slashes make no segments of their own, so "//a//b/" gives "a" and
// "b". A value without a byte other than slashes still gives one empty segment, and with it an
// empty action name. A row with an extension must list the whole last segment in its segments too,
// since the split adds entries below that segment and does not shorten it.
const Case kCases[] = {
    {"/a/b/c", {"a", "b", "c"}, "c", nullptr},
    {"//a//b/", {"a", "b"}, "b", nullptr},
    {"/", {""}, "", nullptr},
    {"", {""}, "", nullptr},
    {"///", {""}, "", nullptr},
    {"/x/index.php", {"x", "index.php"}, "index", "php"},
    {"/archive.tar.gz", {"archive.tar.gz"}, "archive", "tar.gz"},  // the first dot
    {"/README", {"README"}, "README", nullptr},
    {"/.htaccess", {".htaccess"}, "", "htaccess"},
    {"/dir/file.", {"dir", "file."}, "file", ""},
    {"a/b", {"a", "b"}, "b", nullptr},
};

TEST(PathParser, SegmentsAndActionsUnderEveryChunking)
{
    jv_test::ParserHandle h({"path", "action"});
    ASSERT_NE(h.get(), nullptr);
    for (const Case &c : kCases) {
        SCOPED_TRACE(jv_test::quoted(c.input));
        const jv_test::FeedResult r = jv_test::split_check(h.get(), {QUIVEN_PT_PATH, nullptr}, c.input);
        EXPECT_EQ(r.rc, QUIVEN_RC_OK);
        EXPECT_EQ(r.tree, path_tree(c.input, c.segments, c.name, c.ext));
    }
}

// The action parser alone: the last dot without option bit 1, the first
// with it, under every chunking (a dot in a later chunk too).
TEST(ActionParser, SplitsAtTheLastDotOrTheFirst)
{
    jv_test::ParserHandle h({"action"});
    ASSERT_NE(h.get(), nullptr);
    struct Split {
        const char *input;
        bool first;
        const char *name;
        const char *ext;
    };
    // The same "archive.tar.gz" appears with both options, so a parser that ignored the option bit
    // would fail one of the two rows. The other rows hold one dot at most and fix the edges: no
    // dot gives no extension, a leading dot an empty name, a trailing dot an empty extension.
    for (const Split &s : {Split{"archive.tar.gz", false, "archive.tar", "gz"}, Split{"archive.tar.gz", true, "archive", "tar.gz"},
                           Split{"README", false, "README", nullptr}, Split{".htaccess", false, "", "htaccess"},
                           Split{"a.", true, "a", ""}, Split{"", false, "", nullptr}}) {
        SCOPED_TRACE(std::string(s.input) + (s.first ? " first" : " last"));
        // The flag is captured by value and OR-ed in, so other option bits the argument record
        // already carries stay set. Without the flag the edit leaves the record alone.
        auto edit = [first = s.first](void *a) {
            if (first)
                static_cast<quiven_parser_action_args *>(a)->options |= QUIVEN_ACTION_FIRST_DOT;
        };
        // One chunk: the whole value (the first dot of the last chunk
        // holding a dot is the value's first dot).
        const jv_test::FeedResult r = jv_test::feed(h.get(), {QUIVEN_PT_ACTION, edit}, s.input,
                                                    {strlen(s.input)}, false);
        std::string want = "value " + jv_test::quoted(s.input) + " done\n  action\n    [#0]\n      value " +
                           jv_test::quoted(s.name) + " done\n";
        if (s.ext != nullptr)
            want += "    [#1]\n      value " + jv_test::quoted(s.ext) + " done\n";
        EXPECT_EQ(r.rc, QUIVEN_RC_OK);
        EXPECT_EQ(r.tree, want);
        // Without option bit 1 the split does not depend on the chunking.
        if (!s.first) {
            EXPECT_EQ(jv_test::split_check(h.get(), {QUIVEN_PT_ACTION, edit}, s.input).tree, want);
        }
    }
}

// These tests drive a flow by hand instead of through the split driver, so they can look at
// entries between two calls. The handle is a member, so it exists before SetUp and outlives the
// flow freed in TearDown. The request is allocated on the flow and has no release of its own here.
class ActionFlow : public ::testing::Test {
protected:
    void SetUp() override
    {
        flow_ = quiven_flow_alloc(h_.get(), 0, h_.log());
        ASSERT_NE(flow_, nullptr);
        req_ = quiven_http_req_alloc(flow_);
        ASSERT_NE(req_, nullptr);
    }
    void TearDown() override { quiven_flow_free(flow_); }
    jv_test::ParserHandle h_{{"path", "action"}};
    quiven_flow *flow_ = nullptr;
    quiven_http_req *req_ = nullptr;
};

TEST_F(ActionFlow, TheActionParserWaitsForCompleteData)
{
    quiven_entry *e = quiven_entry_alloc(flow_);
    quiven_subentry *sub = jv_test::parser_attach(flow_, e, QUIVEN_PT_ACTION, nullptr);
    ASSERT_NE(sub, nullptr);
    // The buffer ends right at the dot and lacks the last flag. A parser that split now would
    // report "index" with an empty extension, which is wrong once "php" arrives.
    ASSERT_EQ(quiven_entry_buf_add(flow_, e, "index.", 6, QUIVEN_ENTRY_BUF_COPY), QUIVEN_RC_OK);
    EXPECT_EQ(quiven_parser_action_parse(sub, flow_, nullptr), QUIVEN_RC_OK);
    EXPECT_EQ(sub->children, nullptr);  // nothing made yet
    // The last flag completes the value, so the next parse call splits the joined nine bytes
    // "index.php" across the chunk border.
    ASSERT_EQ(quiven_entry_buf_add(flow_, e, "php", 3, QUIVEN_ENTRY_BUF_COPY | QUIVEN_ENTRY_BUF_LAST), QUIVEN_RC_OK);
    EXPECT_EQ(quiven_parser_action_parse(sub, flow_, nullptr), QUIVEN_RC_OK);
    ASSERT_NE(sub->children, nullptr);
    EXPECT_EQ(jv_test::dump(e), "value \"index.php\" done\n  action\n    [#0]\n      value \"index\" done\n"
                                "    [#1]\n      value \"php\" done\n");
    quiven_entry_free(flow_, e);
}

TEST_F(ActionFlow, ActionEntriesOfTheRequest)
{
    // Both outputs start as a non-null marker that is not dereferenced, so the null checks below
    // prove that the call writes them even when it finds no path.
    quiven_entry *name = reinterpret_cast<quiven_entry *>(1), *ext = name;
    EXPECT_EQ(quiven_parser_action_entries_get(req_->root, &name, &ext), QUIVEN_ACTION_NO_PATH);
    EXPECT_EQ(name, nullptr);
    EXPECT_EQ(ext, nullptr);
    quiven_entry *path = quiven_http_entry_prepare(req_, QUIVEN_PART_PATH);
    // The path entry exists now but has no path parser on it, which gives the same answer as
    // having no path at all.
    EXPECT_EQ(quiven_parser_action_entries_get(req_->root, &name, &ext), QUIVEN_ACTION_NO_PATH);
    ASSERT_NE(jv_test::parser_attach(flow_, path, QUIVEN_PT_PATH, nullptr), nullptr);
    // No copy flag is passed. The literal has static storage, so its bytes stay valid for the
    // entry's whole life either way.
    ASSERT_EQ(quiven_entry_buf_add(flow_, path, "/api/v1.json", 12, QUIVEN_ENTRY_BUF_LAST), QUIVEN_RC_OK);
    quiven_flow_mark_pending_entry(flow_, path);
    ASSERT_EQ(jv_test::run_pending(flow_), QUIVEN_RC_OK);
    // This is an assertion because the next lines read through both pointers. The last segment
    // "v1.json" is the one split; "api" plays no part.
    ASSERT_EQ(quiven_parser_action_entries_get(req_->root, &name, &ext), QUIVEN_RC_OK);
    EXPECT_EQ(jv_test::entry_data(name), "v1");
    EXPECT_EQ(jv_test::entry_data(ext), "json");
    // Navigation and the action selectors find the same entries.
    const char *point[] = {"action_ext", nullptr};
    // The comparison is by pointer: navigation has to reach the very same entry, not another one
    // with equal data.
    EXPECT_EQ(quiven_entry_tree_navigate_by_point(req_->root, point), ext);
}

TEST_F(ActionFlow, TheRulesetCannotGiveTheActionParserArguments)
{
    const quiven_parser_ops *ops = quiven_parser_ops_get(h_.get(), QUIVEN_PT_ACTION);
    ASSERT_NE(ops, nullptr);
    // Null pointers are enough here, because the operation is expected to refuse without using its
    // inputs.
    EXPECT_EQ(ops->arg_apply(&flow_->env, nullptr, nullptr, nullptr, nullptr), QUIVEN_RC_FAIL);
    EXPECT_EQ(quiven_get_last_error(), QUIVEN_ERR_LOM_STRUCTURE);
    // The clone keeps the split option and owns itself.
    auto *a = static_cast<quiven_parser_action_args *>(ops->arg_alloc(&flow_->env));
    ASSERT_NE(a, nullptr);
    a->options |= QUIVEN_ACTION_FIRST_DOT;
    auto *b = static_cast<quiven_parser_action_args *>(ops->arg_clone(&flow_->env, a, QUIVEN_PT_ACTION));
    ASSERT_NE(b, nullptr);
    // Testing the whole option word, not single bits, also catches stray bits in the clone. The
    // source and the clone are then destroyed one by one, so they must not share memory.
    EXPECT_EQ(b->options, QUIVEN_ACTION_OWNED | QUIVEN_ACTION_FIRST_DOT);
    ops->arg_destroy(&flow_->env, a);
    ops->arg_destroy(&flow_->env, b);
}

// With a custom ruleset the name and the extension take the ruleset's
// nodes for them at once: the selected rule's (layouts below 70) or the
// active set's (70 on).
TEST_F(ActionFlow, ActionEntriesBindToTheRulesetsNodes)
{
    using namespace tsw;
    Val lom = lom7();
    // The two nodes get different minimum lengths, 3 and 4, so reading the length back from an
    // entry tells which node it was bound to.
    for (auto &[k, v] : lom.obj) {
        if (k == "ACTION_NAME")
            v = obj({{"MIN_LENGTH", u(3)}});
        if (k == "ACTION_EXT")
            v = obj({{"MIN_LENGTH", u(4)}});
    }
    Ruleset rs;
    rs.root = obj({{"LOM", lom}});
    ScratchDir dir("parser_path_test");
    TsKeyedLoad rules;
    ASSERT_EQ(rules.ld.run(dir.write("rules.lom", rs.file())), 0) << rules.ld.errors;
    quiven_heap *heap = rules.ld.heap;
    // Rules refer to each other by heap offset. This is the offset of the node that the root
    // action points at; adding it to the heap base gives the pointer used as the selected node
    // below.
    const int64_t lom_off = quiven_ts_action_at(heap, rules.ld.root_rec()->root_action)->target;
    // The flow borrows the loaded ruleset's heap for this test. Its own heap must be back before
    // TearDown frees the flow, because the ruleset is a local and is gone by then.
    quiven_heap *own = flow_->ts_heap;
    flow_->ts_heap = heap;

    // Fatal assertions need a function returning void, so this lambda uses the non-fatal ones. The
    // caller frees the entry it gets.
    auto parse = [&](const char *path) {
        quiven_entry *e = quiven_entry_alloc(flow_);
        EXPECT_NE(jv_test::parser_attach(flow_, e, QUIVEN_PT_PATH, nullptr), nullptr);
        EXPECT_EQ(quiven_entry_buf_add(flow_, e, path, strlen(path), QUIVEN_ENTRY_BUF_LAST), QUIVEN_RC_OK);
        quiven_flow_mark_pending_entry(flow_, e);
        EXPECT_EQ(jv_test::run_pending(flow_), QUIVEN_RC_OK);
        return e;
    };
    // The action hangs below the last segment, whose key is the segment count minus one:
    // "/a/index.php" has two segments, so key 1 is looked up first and the name or extension key
    // below it. The count is at least one, as even an empty path yields a segment.
    auto child = [](quiven_entry *path, uint32_t key) {
        const quiven_subentry *segs = quiven_entry_subentry_get(path, QUIVEN_PT_PATH);
        quiven_store_key k;
        quiven_store_key_set_int(&k, segs->children->count(segs->children) - 1);
        const quiven_entry *last = quiven_entry_child_get(path, QUIVEN_PT_PATH, &k, QUIVEN_KIND_VALUE, 0);
        quiven_store_key_set_int(&k, key);
        return quiven_entry_child_get(last, QUIVEN_PT_ACTION, &k, QUIVEN_KIND_VALUE, 0);
    };
    // The bound node is turned into a heap offset and read as a rule entry. A missing node gives
    // -1, which cannot be mistaken for the expected 3 or 4.
    auto min_length = [&](const quiven_entry *e) {
        const ts_lomentry *n = ts_lomentry_at(heap, ts_heap_offset_of(heap, e->ts_node));
        return n != nullptr ? static_cast<int64_t>(n->min_length) : -1;
    };

    // No rule selected yet: nothing is bound.
    quiven_entry *e = parse("/a/index.php");
    EXPECT_EQ(child(e, QUIVEN_ACTION_NAME_KEY)->ts_node, nullptr);
    quiven_entry_free(flow_, e);

    // Below 70: the selected rule's entries.
    flow_->selected_node = reinterpret_cast<const quiven_ts_node *>(heap->base + lom_off);
    // The applied bit is set beforehand so that the check further down can see the parser clear
    // it.
    flow_->state |= QUIVEN_FS_TS_SELECTED | QUIVEN_FS_FIXED_APPLIED;
    e = parse("/a/index.php");
    EXPECT_EQ(min_length(child(e, QUIVEN_ACTION_NAME_KEY)), 3);
    EXPECT_EQ(min_length(child(e, QUIVEN_ACTION_EXT_KEY)), 4);
    EXPECT_EQ(flow_->state & QUIVEN_FS_FIXED_APPLIED, 0);  // the flow binds them again too
    quiven_entry_free(flow_, e);

    // 70 on: the active set's fixed nodes.
    flow_->state &= static_cast<uint8_t>(~QUIVEN_FS_TS_SELECTED);
    flow_->mode |= QUIVEN_FM_ACTIVE_SET;
    // The flow's environment is paired with the ruleset's heap, since the offset passed next has a
    // meaning only in that heap.
    const quiven_module_env view{flow_->env, heap};
    ASSERT_EQ(quiven_ts_specx_spec_policy_add(&view, h_.get(), flow_->active_set, lom_off, 0), 0);
    e = parse("/b/x.json");
    EXPECT_EQ(child(e, QUIVEN_ACTION_NAME_KEY)->active_node, flow_->active_set->action_name);
    EXPECT_EQ(child(e, QUIVEN_ACTION_EXT_KEY)->active_node, flow_->active_set->action_ext);
    // The length 3 shows that the active set's name node was filled from this ruleset's
    // ACTION_NAME.
    EXPECT_EQ(flow_->active_set->action_name->min_length, 3u);
    quiven_entry_free(flow_, e);
    flow_->ts_heap = own;
}

}  // namespace

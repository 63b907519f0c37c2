// Flow tags: the operations and their flag rules, the tree's order and
// balance under random changes, the library's own tags (creation, ruleset
// instructions, request completion, statistics) and allocation failures.
// The ruleset's tag maps come from the fakes below.

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "flow_fixture.h"
#include "log_capture.h"
#include "main/quiven_flow_int.h"

namespace {

using Tags = std::vector<std::pair<std::string, std::string>>;
// The fake readers below take no state of their own, so a test hands them tags through these
// globals. Fill them before calling the code that reads the ruleset.
Tags g_active_tags;
Tags g_node_tags;

// Keeps the contract of a tag walk: a non-zero result from the callback ends it at once and is
// passed on, and 0 means all pairs were delivered. No pairs also gives 0.
int feed(const Tags &tags, quiven_flow_tag_cb cb, void *user)
{
    for (const auto &[k, v] : tags) {
        // The pair is lent, not copied: both point into the vector's strings, so the vector must
        // not change while a tag still refers to these bytes. The const_cast is there only because
        // quiven_str holds a non-const pointer.
        quiven_str key{k.size(), const_cast<char *>(k.data())};
        quiven_str value{v.size(), const_cast<char *>(v.data())};
        if (int r = cb(&key, &value, 0, user))
            return r;
    }
    return 0;
}

// The two layouts' tables answering with the tags above.
quiven_rule_reader with_tags(quiven_rule_reader r,
                             int (*tags)(const quiven_selected_rules &, quiven_flow_tag_cb, void *))
{
    // The table came in by value, so only this copy gets the fake. Its other members stay as the
    // library set them, and the library's own table is untouched.
    r.tags_foreach = tags;
    return r;
}
// The lambda captures nothing, so it converts to the plain function pointer the table holds. The
// selected rules are ignored and the answer comes from the global.
const quiven_rule_reader g_active_rules =
    with_tags(quiven_active_set_rules, [](const quiven_selected_rules &, quiven_flow_tag_cb cb, void *user) {
        return feed(g_active_tags, cb, user);
    });
const quiven_rule_reader g_first_rules =
    with_tags(quiven_first_layout_rules, [](const quiven_selected_rules &, quiven_flow_tag_cb cb, void *user) {
        return feed(g_node_tags, cb, user);
    });


using namespace std::string_literals;

// Borrows the bytes: the string behind the view must outlive every use of the result. A plain
// literal ends at its first zero byte, so S("\x00") would have length 0; a std::string keeps its
// zero bytes.
quiven_str S(std::string_view s)
{
    return quiven_str{s.size(), const_cast<char *>(s.data())};
}

// Helpers over the base fixture's flow. Those that return a value check with EXPECT, because
// gtest's ASSERT macros compile only in functions returning void; after such a failure the test
// runs on.
class FlowTagTest : public FlowTest {
protected:
    void TearDown() override
    {
        // Globals outlive a test, so without clearing them the next test in the same process would
        // start with these tags.
        g_active_tags.clear();
        g_node_tags.clear();
        FlowTest::TearDown();
    }

    // The tag's value bytes, or "<absent>".
    std::string tag(const std::string &name, uint32_t *flags = nullptr)
    {
        quiven_str key = S(name);
        quiven_str value{};
        // Any code other than OK reads as absent, so a test that cares about the exact code calls
        // the library itself.
        if (quiven_flow_tag_get(flow_, &key, &value, flags) != QUIVEN_RC_OK)
            return "<absent>";
        // Returns a copy made with the explicit length, so zero bytes survive and the result stays
        // valid after the tag is replaced or deleted.
        return std::string(value.data, value.len);
    }

    // Copies both sides by default because callers mostly pass temporaries, which are gone once
    // the call returns. A tag that merely borrowed them would be left pointing at dead strings.
    int add(const std::string &k, const std::string &v, uint32_t flags = QUIVEN_TAG_COPY_KEY |
                                                                         QUIVEN_TAG_COPY_VALUE)
    {
        quiven_str key = S(k);
        quiven_str value = S(v);
        return quiven_flow_tag_add(flow_, &key, &value, flags);
    }

    std::vector<std::string> names()
    {
        std::vector<std::string> out;
        // Names come out in tree order, which the order tests rely on. The vector travels through
        // the user pointer, and returning 0 keeps the walk going to the end.
        quiven_flow_tag_foreach(
            flow_,
            [](const quiven_str *k, const quiven_str *, uint32_t, void *u) {
                static_cast<std::vector<std::string> *>(u)->emplace_back(k->data, k->len);
                return 0;
            },
            &out);
        return out;
    }

    // Checks the red-black rules and the parent links below n; the black
    // height, or -1 after a failure.
    static int check_subtree(const quiven_flow_tag *n, const quiven_flow_tag *parent,
                             uint32_t *count)
    {
        // An empty subtree counts as black height 1. A black leaf therefore gives 1 + 1 = 2 and a
        // red leaf gives 1.
        if (n == nullptr)
            return 1;
        (*count)++;
        // Rotations and deletions have to move the parent links as well as the child links. A
        // stale one is caught here even when the order of the names is still right.
        EXPECT_EQ(n->parent, parent);
        // Color 1 is red and 0 is black. A red node may only have black or missing children.
        if (n->color == 1) {
            EXPECT_TRUE(n->left == nullptr || n->left->color == 0) << "red child of a red node";
            EXPECT_TRUE(n->right == nullptr || n->right->color == 0) << "red child of a red node";
        }
        int l = check_subtree(n->left, n, count);
        int r = check_subtree(n->right, n, count);
        // Every path down must cross the same number of black nodes. A mismatch is recorded as a
        // failure and the left height is passed up, so the rest of the tree is still checked.
        EXPECT_EQ(l, r) << "black heights differ";
        return l + (n->color == 0 ? 1 : 0);
    }
    void check_tree()
    {
        uint32_t count = 0;
        if (flow_->tags != nullptr) {
            EXPECT_EQ(flow_->tags->color, 0u) << "red root";
        }
        check_subtree(flow_->tags, nullptr, &count);
        // Comparing the nodes reached with the flow's own counter shows a subtree lost in a
        // rebalance or a counter that was not adjusted. An empty tree must have a count of 0.
        EXPECT_EQ(count, flow_->tag_count);
    }

    // Puts the flow into the first layout with a rule selected.
    void select_rule() { flow_->state |= QUIVEN_FS_TS_SELECTED; }

    quiven_entry *part(uint32_t n, const std::string &data, bool last)
    {
        quiven_entry *e = quiven_http_entry_prepare(req_, n);
        EXPECT_NE(e, nullptr);
        // The bytes are copied, so data may be a temporary. Without the last flag the part stays
        // open, and an open body is reported as not full.
        EXPECT_EQ(quiven_entry_buf_add(flow_, e, data.data(), data.size(),
                                       QUIVEN_ENTRY_BUF_COPY | (last ? QUIVEN_ENTRY_BUF_LAST : 0)),
                  QUIVEN_RC_OK);
        return e;
    }
    void header(const std::string &name, const std::string &value)
    {
        quiven_str n = S(name);
        quiven_str v = S(value);
        // A failed ASSERT leaves only this helper, not the test that called it.
        ASSERT_EQ(quiven_http_add_pending_header(req_, &n, &v, 1), QUIVEN_RC_OK);
    }
};

std::string hex(const std::string &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // The unsigned type matters: where char is signed, a byte such as 0xcb would be negative and
    // the shift would give a negative index. As unsigned it gives 12 and 11, so "cb".
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// ---- operations --------------------------------------------------------------------

TEST_F(FlowTagTest, OperationsFollowTheFlags)
{
    const quiven_str v = S("\xc3");
    // Each row runs one operation through a plain function pointer. The lambdas can't capture, so
    // flow, name and value all come in as arguments.
    struct Case {
        const char *what;
        int (*op)(quiven_flow *, const quiven_str *, const quiven_str *);
        const char *name;
        int expected;
    } cases[] = {
        {"upsert libquiven_version",
         [](quiven_flow *f, const quiven_str *k, const quiven_str *val) {
             return quiven_flow_tag_upsert(f, k, val, QUIVEN_TAG_COPY_VALUE);
         },
         "libquiven_version", QUIVEN_RC_ATTACK},
        {"set libquiven_version",
         [](quiven_flow *f, const quiven_str *k, const quiven_str *val) {
             return quiven_flow_tag_set(f, k, val, QUIVEN_TAG_COPY_VALUE);
         },
         "libquiven_version", QUIVEN_RC_ATTACK},
        {"delete lom_id", [](quiven_flow *f, const quiven_str *k,
                             const quiven_str *) { return quiven_flow_tag_del(f, k); },
         "lom_id", QUIVEN_RC_ATTACK},
        {"add lom_id", [](quiven_flow *f, const quiven_str *k,
                          const quiven_str *val) { return quiven_flow_tag_add(f, k, val, 0); },
         "lom_id", QUIVEN_RC_ABSENT},
        {"set an absent tag",
         [](quiven_flow *f, const quiven_str *k, const quiven_str *val) {
             return quiven_flow_tag_set(f, k, val, 0);
         },
         "nope", QUIVEN_RC_ABSENT},
        {"delete an absent tag", [](quiven_flow *f, const quiven_str *k,
                                    const quiven_str *) { return quiven_flow_tag_del(f, k); },
         "nope", QUIVEN_RC_ABSENT},
        {"get an absent tag",
         [](quiven_flow *f, const quiven_str *k, const quiven_str *) {
             // Both outputs may be left null when only the result code is wanted.
             return quiven_flow_tag_get(f, k, nullptr, nullptr);
         },
         "nope", QUIVEN_RC_ABSENT},
    };
    for (const Case &c : cases) {
        quiven_str key = S(c.name);
        EXPECT_EQ(c.op(flow_, &key, &v), c.expected) << c.what;
    }
    // The refused writes above must have left the values alone. The literal is split because a hex
    // escape takes in as many hex digits as follow, so the 5 would become part of it. The values
    // are MessagePack: 0xa5 starts a string of 5 bytes.
    EXPECT_EQ(tag("libquiven_version"), "\xa5" "5.1.1");
    // The s suffix keeps the zero byte; a plain "\x00" would compare as an empty string.
    EXPECT_EQ(tag("lom_id"), "\x00"s);

    // Adding twice keeps the first value.
    EXPECT_EQ(add("mode", "\x01"), QUIVEN_RC_OK);
    // The absent code also stands for a name that is already taken when it comes from an add.
    EXPECT_EQ(add("mode", "\x02"), QUIVEN_RC_ABSENT);
    EXPECT_EQ(tag("mode"), "\x01");

    // Undeletable: replaced, not deleted; its flags are handed back.
    const uint32_t keep = QUIVEN_TAG_UNDELETABLE | QUIVEN_TAG_COPY_KEY | QUIVEN_TAG_COPY_VALUE | 0x100;
    EXPECT_EQ(add("keep", "\x01", keep), QUIVEN_RC_OK);
    uint32_t flags = 0;
    EXPECT_EQ(tag("keep", &flags), "\x01");
    // The library adds an owned bit for each side it copied and hands the rest back as given,
    // including 0x100.
    EXPECT_EQ(flags, keep | QUIVEN_TAG_KEY_OWNED | QUIVEN_TAG_VALUE_OWNED);
    quiven_str key = S("keep");
    EXPECT_EQ(quiven_flow_tag_del(flow_, &key), QUIVEN_RC_ATTACK);
    quiven_str two = S("\x02");
    EXPECT_EQ(quiven_flow_tag_set(flow_, &key, &two, QUIVEN_TAG_COPY_VALUE), QUIVEN_RC_OK);
    EXPECT_EQ(tag("keep"), "\x02");
    EXPECT_TRUE(quiven_flow_tag_exists(flow_, &key));

    key = S("mode");
    EXPECT_EQ(quiven_flow_tag_del(flow_, &key), QUIVEN_RC_OK);
    EXPECT_FALSE(quiven_flow_tag_exists(flow_, &key));
    check_tree();
}

TEST_F(FlowTagTest, CopiedBytesAreTheTagsOwnAndHandedOverBuffersAreFreedWithTheFlow)
{
    std::string k = "app";
    std::string v = "\xa1x";
    ASSERT_EQ(add(k, v), QUIVEN_RC_OK);
    // Changes the source strings after the add. A tag that had borrowed them would no longer be
    // found as "app", or would read back with a y.
    k[0] = 'z';
    v[1] = 'y';
    EXPECT_EQ(tag("app"), "\xa1x");

    // A buffer of the flow's memory handed over (VALUE_OWNED without COPY).
    auto *buf = static_cast<char *>(quiven_mem_malloc(&flow_->env, 2));
    // The buffer comes from the flow's own allocator because ownership passes to the tag, which
    // releases it there. The test must not free it.
    buf[0] = '\xa1';
    buf[1] = 'q';
    quiven_str key = S("owned");
    quiven_str value{2, buf};
    // The key is not copied here, which is fine only because the literal "owned" outlives the
    // flow.
    ASSERT_EQ(quiven_flow_tag_upsert(flow_, &key, &value, QUIVEN_TAG_VALUE_OWNED), QUIVEN_RC_OK);
    // Replacing it frees the old buffer (the fixture checks the flow's
    // memory comes back whole).
    quiven_str other = S("\xa1r");
    ASSERT_EQ(quiven_flow_tag_upsert(flow_, &key, &other, QUIVEN_TAG_COPY_VALUE), QUIVEN_RC_OK);
    EXPECT_EQ(tag("owned"), "\xa1r");
    // This second buffer is not replaced again, so freeing the flow has to release it.
    auto *again = static_cast<char *>(quiven_mem_malloc(&flow_->env, 1));
    again[0] = '\xc0';
    value = quiven_str{1, again};
    ASSERT_EQ(quiven_flow_tag_upsert(flow_, &key, &value, QUIVEN_TAG_VALUE_OWNED), QUIVEN_RC_OK);
}

TEST_F(FlowTagTest, ForeachGoesShorterNamesFirstThenByBytes)
{
    for (const char *n : {"bbb", "b", "ab", "aaa", "ba", "a", "zz", "c"})
        ASSERT_EQ(add(n, "\xc0"), QUIVEN_RC_OK);
    std::vector<std::string> got;
    // The flow already has tags from its creation. Their names are all longer than three bytes, so
    // the length filter drops them.
    for (const std::string &n : names())
        if (n.size() <= 3)
            got.push_back(n);
    // Length decides before content: "zz" comes ahead of "aaa", which plain string order would
    // reverse.
    const std::vector<std::string> want = {"a", "b", "c", "ab", "ba", "zz", "aaa", "bbb"};
    EXPECT_EQ(got, want);

    // A non-zero result stops the walk and is the result; the callback may
    // delete the tag it is given.
    int seen = 0;
    struct Walk {
        quiven_flow *flow;
        int *seen;
    } w{flow_, &seen};
    int r = quiven_flow_tag_foreach(
        flow_,
        [](const quiven_str *k, const quiven_str *, uint32_t, void *u) {
            auto *walk = static_cast<Walk *>(u);
            ++*walk->seen;
            if (k->len == 2 && k->data[0] == 'b')
                return 7;
            // Copies only the length and pointer, so the delete is handed the tag's own key bytes.
            // It must be finished with them before it frees the tag.
            quiven_str copy{k->len, k->data};
            if (k->len == 1) {
                EXPECT_EQ(quiven_flow_tag_del(walk->flow, &copy), QUIVEN_RC_OK);
            }
            return 0;
        },
        &w);
    EXPECT_EQ(r, 7);
    // The walk visits a, b and c, deleting each, then passes "ab" and stops at "ba", the fifth.
    // The names after it are not reached.
    EXPECT_EQ(seen, 5);
    EXPECT_EQ(tag("a"), "<absent>");
    check_tree();
}

TEST_F(FlowTagTest, TreeStaysOrderedAndBalancedUnderRandomChanges)
{
    // The pair of length and name makes std::map sort as the tree does. The model starts with the
    // creation tags so that whole name lists can be compared.
    std::map<std::pair<size_t, std::string>, std::string> model;
    for (const std::string &n : names())
        model[{n.size(), n}] = tag(n);
    // The seed is fixed and the raw generator output is used without a distribution, so a failing
    // step can be repeated on any platform.
    std::mt19937 rng(20);
    for (int step = 0; step < 3000; step++) {
        // One to three letters out of four allow just 4 + 16 + 64 = 84 names. Inserts therefore
        // often replace a tag and deletes often find one.
        std::string name(1 + rng() % 3, 'a');
        for (char &c : name)
            c = static_cast<char>('a' + rng() % 4);
        quiven_str key = S(name);
        const auto id = std::make_pair(name.size(), name);
        if (rng() % 3 == 0) {
            int r = quiven_flow_tag_del(flow_, &key);
            // erase returns 1 when the model had the name and 0 when not, which decides the code
            // expected from the library.
            EXPECT_EQ(r, model.erase(id) ? QUIVEN_RC_OK : QUIVEN_RC_ABSENT);
        } else {
            std::string value = "\xa1" + std::string(1, static_cast<char>('0' + step % 10));
            quiven_str v = S(value);
            ASSERT_EQ(quiven_flow_tag_upsert(flow_, &key, &v,
                                             QUIVEN_TAG_COPY_KEY | QUIVEN_TAG_COPY_VALUE),
                      QUIVEN_RC_OK);
            model[id] = value;
        }
        // Walking the whole tree each step would be slow, so it is done on every 50th step and on
        // each of the last 99.
        if (step % 50 == 0 || step > 2900) {
            check_tree();
            std::vector<std::string> want;
            for (const auto &[k, v] : model)
                want.push_back(k.second);
            ASSERT_EQ(names(), want) << "after step " << step;
        }
    }
}

// ---- the library's own tags -------------------------------------------------------------

TEST_F(FlowTagTest, CreationWritesTheInitialTags)
{
    // The order is that of the tree: lengths 6, 11, 17 and 17, with the tie settled by c before l.
    EXPECT_EQ(names(), (std::vector<std::string>{"lom_id", "quivendb_id", "custom_ruleset_id",
                                                 "libquiven_version"}));
    uint32_t flags = 0;
    EXPECT_EQ(tag("custom_ruleset_id", &flags), "\x00"s);
    // No key flag is set, so the names of these tags are borrowed; only the value was copied and
    // is owned.
    EXPECT_EQ(flags, QUIVEN_TAG_PROTECTED | QUIVEN_TAG_COPY_VALUE | QUIVEN_TAG_VALUE_OWNED);
    EXPECT_EQ(tag("quivendb_id"), "\x00"s);
    EXPECT_EQ(tag("__disabled_req_parsers"), "<absent>");

    // Subkeys registered but switched off on the handle: point types 3 and
    // 10 are listed; 100 is no point type.
    for (uint32_t t : {3u, 10u, 100u})
        handle_->subkeys_known.words[t / 64] |= UINT64_C(1) << (t % 64);
    // The list is written when a flow is created, so the fixture's flow, made before the bits were
    // set, can't show it.
    quiven_flow *f = quiven_flow_alloc(handle_, 0, log_);
    ASSERT_NE(f, nullptr);
    quiven_str key = S("__disabled_req_parsers");
    quiven_str value{};
    ASSERT_EQ(quiven_flow_tag_get(f, &key, &value, &flags), QUIVEN_RC_OK);
    // 0x92 starts an array of two, followed by the numbers 3 and 10. The 100 is left out and not
    // counted.
    EXPECT_EQ(std::string(value.data, value.len), "\x92\x03\x0a");
    EXPECT_EQ(quiven_flow_tag_del(f, &key), QUIVEN_RC_ATTACK);
    quiven_flow_free(f);
    for (uint32_t t : {3u, 10u, 100u})
        handle_->subkeys_known.words[t / 64] &= ~(UINT64_C(1) << (t % 64));
}

TEST_F(FlowTagTest, ElapsedTimesAreDoubles)
{
    const timespec ts{1, 500000000};
    ASSERT_EQ(quiven_flow_tag_upsert_time(flow_, "elapsed_time_cpu", &ts), QUIVEN_RC_OK);
    // 1 s and 500000000 ns make 1.5. 0xcb marks a double, and 3ff8000000000000 is 1.5 in
    // big-endian IEEE 754 form.
    EXPECT_EQ(hex(tag("elapsed_time_cpu")), "cb3ff8000000000000");
}

TEST_F(FlowTagTest, CompletionTagsOfARequest)
{
    // A missing path and an empty one share the same digest, so both must be treated alike. A null
    // host skips the header altogether.
    struct Case {
        const char *what;
        const char *host;  // nullptr: no Host header
        const char *path;  // nullptr: no path part
        const char *digest;
    } cases[] = {
        {"host with a trailing dot, upper case", "Ab.", "/x", "687fb2db26b83b573c0a0630eba5260c"},
        {"empty path", "Ab.", "", "d60bf508671b091c8440340368bdd7bb"},
        {"no path part", "Ab.", nullptr, "d60bf508671b091c8440340368bdd7bb"},
        {"no host", nullptr, "/x", "cc8755609ad61864910f145119713de9"},
    };
    for (const Case &c : cases) {
        // Completion tags stay on a flow once written, so each row needs a new one. The fixture's
        // members are replaced, which leaves the last flow for its teardown to free.
        quiven_flow_free(flow_);
        flow_ = quiven_flow_alloc(handle_, 0, log_);
        ASSERT_NE(flow_, nullptr);
        req_ = quiven_http_req_alloc(flow_);
        ASSERT_NE(req_, nullptr);
        // The rule has to be selected before the request is finalized, as finalizing writes these
        // tags only when one is.
        select_rule();
        if (c.host != nullptr)
            header("Host", c.host);
        if (c.path != nullptr)
            part(QUIVEN_PART_PATH, c.path, true);
        ASSERT_EQ(quiven_http_req_finalize(req_), QUIVEN_RC_OK) << c.what;
        // 0xb0 is the header of a 16-byte string, which is the 32 hex digits of the digest.
        EXPECT_EQ(hex(tag("brute_counter")), "b0"s + c.digest) << c.what;
        EXPECT_EQ(tag("__request_body_full"), "\xc3") << c.what;
        // These requests have no body, so the fullness tag is written but no chunk list.
        EXPECT_EQ(tag("__request_body_chunks"), "<absent>") << c.what;
    }
}

TEST_F(FlowTagTest, CompletionTagsOnlyOnceInTheFirstLayoutAndNotWithoutARule)
{
    header("Host", "a");
    ASSERT_EQ(quiven_http_req_finalize(req_), QUIVEN_RC_OK);
    EXPECT_EQ(tag("brute_counter"), "<absent>") << "no rule selected";
    select_rule();
    ASSERT_EQ(quiven_flow_tag_request_completion(flow_), QUIVEN_RC_OK);
    EXPECT_NE(tag("brute_counter"), "<absent>");
    quiven_str key = S("__request_body_full");
    // Deleting the tag first makes a second write visible; otherwise the old value would look the
    // same as a new one.
    ASSERT_EQ(quiven_flow_tag_del(flow_, &key), QUIVEN_RC_OK);
    ASSERT_EQ(quiven_flow_tag_request_completion(flow_), QUIVEN_RC_OK);
    EXPECT_EQ(tag("__request_body_full"), "<absent>") << "written once";

    // The active-set layout writes them on every call; "brute_counter"
    // stays the first one.
    flow_->mode |= QUIVEN_FM_ACTIVE_SET;
    key = S("brute_counter");
    quiven_str other = S("\xc0");
    ASSERT_EQ(quiven_flow_tag_upsert(flow_, &key, &other, 0), QUIVEN_RC_OK);
    ASSERT_EQ(quiven_flow_tag_request_completion(flow_), QUIVEN_RC_OK);
    // The same call brings the deleted fullness tag back but leaves this value alone, so the two
    // tags follow different rules.
    EXPECT_EQ(tag("brute_counter"), "\xc0");
    EXPECT_EQ(tag("__request_body_full"), "\xc3");
}

TEST_F(FlowTagTest, RequestBodyChunksAndFullness)
{
    select_rule();
    quiven_entry *body = part(QUIVEN_PART_BODY, "abc", false);
    ASSERT_EQ(quiven_entry_buf_add(flow_, body, "defg", 4,
                                   QUIVEN_ENTRY_BUF_COPY | QUIVEN_ENTRY_BUF_LAST),
              QUIVEN_RC_OK);
    std::string lengths;
    uint32_t chunks = 0;
    // Takes the lengths from the real chunk list, so the test holds whether the library kept 3 and
    // 4 apart or joined them to 7. Each length is below 128 and thus encodes as a single byte.
    for (const quiven_buf_chunk *c = body->data.first; c != nullptr; c = c->next, chunks++)
        lengths += static_cast<char>(c->len);
    ASSERT_GE(chunks, 1u);

    // Two groups: one of two pieces (the second ends the part), one empty.
    auto &groups = flow_->chunk_groups;
    // The groups are built by hand from the flow's memory because the flow frees them. Any other
    // allocator would upset its accounting.
    groups.items = static_cast<quiven_chunk_group **>(
        quiven_mem_calloc(&flow_->env, 2, sizeof(quiven_chunk_group *)));
    groups.capacity = 2;
    groups.count = 2;
    // The pieces follow the group in the same block, so room for two is added to the header's
    // size.
    groups.items[0] = static_cast<quiven_chunk_group *>(quiven_mem_calloc(
        &flow_->env, 1, sizeof(quiven_chunk_group) + 2 * sizeof(quiven_chunk_piece)));
    groups.items[0]->count = 2;
    groups.items[0]->pieces[0] = {0, 3};
    // The second field packs the length with the final flag, and the tag has to split them again
    // into 4 and true.
    groups.items[0]->pieces[1] = {300, 4 | QUIVEN_CHUNK_PIECE_FINAL};
    groups.items[1] = static_cast<quiven_chunk_group *>(
        quiven_mem_calloc(&flow_->env, 1, sizeof(quiven_chunk_group)));

    ASSERT_EQ(quiven_flow_tag_finalize_request_body_chunks(flow_), QUIVEN_RC_OK);
    EXPECT_EQ(tag("__request_body_full"), "\xc3");
    // An array of two: the chunk lengths, then the groups. 0x90 + chunks is the array header and
    // holds for up to 15 chunks. Group one has pieces [0, 3, false] and [300, 4, true], where 300
    // is 0x012c and needs the cd prefix; group two is the empty array 0x90.
    const std::string want = "\x92"s + static_cast<char>(0x90 + chunks) + lengths +
                             "\x92\x92\x93\x00\x03\xc2\x93\xcd\x01\x2c\x04\xc3\x90"s;
    EXPECT_EQ(hex(tag("__request_body_chunks")), hex(want));

    // Over the time limit the body is not full, whatever its last chunk.
    ASSERT_EQ(quiven_vuln_add_attack(&flow_->env, &req_->units, QUIVEN_ATTACK_OVERLIMIT_RES, 1,
                                     true),
              0);
    // Unlike the completion tags of the first layout, this call rewrites its tags each time, so
    // the earlier true turns into false.
    ASSERT_EQ(quiven_flow_tag_finalize_request_body_chunks(flow_), QUIVEN_RC_OK);
    EXPECT_EQ(tag("__request_body_full"), "\xc2");
}

TEST_F(FlowTagTest, UnfinishedBodyIsNotFull)
{
    part(QUIVEN_PART_BODY, "abc", false);
    ASSERT_EQ(quiven_flow_tag_finalize_request_body_chunks(flow_), QUIVEN_RC_OK);
    EXPECT_EQ(tag("__request_body_full"), "\xc2");
    // One chunk of 3 bytes, then an empty array because the flow has no groups.
    EXPECT_EQ(hex(tag("__request_body_chunks")), hex("\x92\x91\x03\x90"s));
}

TEST_F(FlowTagTest, StatisticsTagsListTheSetBits)
{
    // The words come from the flow's memory since the flow releases them. The count is in words,
    // not bits, and calloc leaves every bit clear.
    flow_->applied_rules.words =
        static_cast<uint64_t *>(quiven_mem_calloc(&flow_->env, 3, sizeof(uint64_t)));
    flow_->applied_rules.count = 3;
    // The bits sit at word edges: 127 is the top bit of word 1, 128 the lowest of word 2 and 191
    // the very last.
    for (uint32_t b : {0u, 5u, 127u, 128u, 191u})
        flow_->applied_rules.words[b / 64] |= UINT64_C(1) << (b % 64);
    ASSERT_EQ(quiven_flow_gen_stat_tags(flow_), QUIVEN_RC_OK);
    // 0x95 starts an array of five. Up to 127 a number is one byte; 128 and 191 take the cc
    // prefix.
    EXPECT_EQ(hex(tag("stats.loms")), "950005" "7f" "cc80" "ccbf");
    EXPECT_EQ(tag("stats.selectors"), "\x90");
    EXPECT_EQ(tag("stats.conditions"), "\x90");
    // Written again, the old arrays are freed (the fixture checks).
    ASSERT_EQ(quiven_flow_gen_stat_tags(flow_), QUIVEN_RC_OK);

    // A protected tag of one of the names: -2, the others are written.
    quiven_str key = S("stats.selectors");
    quiven_str value = S("\xc0");
    // Replacing the tag with the protected flag makes the library's next write to this name fail.
    ASSERT_EQ(quiven_flow_tag_upsert(flow_, &key, &value, QUIVEN_TAG_PROTECTED), QUIVEN_RC_OK);
    EXPECT_EQ(quiven_flow_gen_stat_tags(flow_), QUIVEN_RC_ATTACK);
    EXPECT_EQ(tag("stats.selectors"), "\xc0");
}

TEST_F(FlowTagTest, RulesetTagsOfTheFirstLayout)
{
    std::vector<LoggedLine> lines;
    jlog *cap = capturing_logger(record_line, &lines);
    // The flow's own logger is kept so that it can be put back before the capturing one is
    // released.
    jlog *saved = flow_->env.log;
    flow_->env.log = cap;

    for (quiven_lom_leaf leaf : {quiven_lom_leaf{0, 300}, quiven_lom_leaf{1, 0},
                                 quiven_lom_leaf{2, 0}, quiven_lom_leaf{0, 7}}) {
        // Each leaf is a separate block of the flow's memory. The test does not free them, so that
        // is left to the flow.
        auto *l = static_cast<quiven_lom_leaf *>(quiven_mem_malloc(&flow_->env, sizeof(leaf)));
        *l = leaf;
        ASSERT_EQ(quiven_vector_push(&flow_->env, &flow_->leaf_path, l), 0);
    }
    g_node_tags = {{"mode", "\xa5" "block"}, {"lom_id", "\x05"}};
    flow_->rule_reader = &g_first_rules;
    // Only the address is used: the fake reader ignores its argument, so an int can pose as the
    // node.
    int fake_node;
    flow_->selected_node = reinterpret_cast<const quiven_ts_node *>(&fake_node);
    select_rule();
    ASSERT_EQ(quiven_flow_tag_add_lom_leaf_path(req_, flow_), QUIVEN_RC_OK);
    uint32_t flags = 0;
    // Kind 0 gives its index, so 300 becomes cd012c and the last leaf 07. Kinds 1 and 2 appear as
    // ff and fe, which are -1 and -2, whatever index they carry.
    EXPECT_EQ(hex(tag("lom_leaf_path", &flags)), "94cd012cfffe07");
    // The copy flag is missing because the encoded path is a buffer handed over to the tag.
    EXPECT_EQ(flags, QUIVEN_TAG_PROTECTED | QUIVEN_TAG_VALUE_OWNED);
    EXPECT_EQ(tag("mode"), "\xa5" "block");
    EXPECT_EQ(tag("lom_id"), "\x00"s) << "a protected tag keeps its value";

    // Again: the protected path stays, with an info line.
    lines.clear();
    ASSERT_EQ(quiven_flow_tag_add_lom_leaf_path(req_, flow_), QUIVEN_RC_OK);
    bool logged = false;
    for (const LoggedLine &l : lines)
        logged |= l.facility == "main.tag" && l.severity == JLOG_INFO &&
                  l.text.find("won't add lom_leaf_path tag: already present") != std::string::npos;
    EXPECT_TRUE(logged);

    // An index of kind 3 fails with last error 4.
    static_cast<quiven_lom_leaf *>(quiven_vector_get(&flow_->leaf_path, 1))->kind = 3;
    // It fails although the path tag is already there, so the leaves are encoded before the
    // existing tag is taken into account.
    EXPECT_EQ(quiven_flow_tag_add_lom_leaf_path(req_, flow_), QUIVEN_RC_FAIL);
    EXPECT_EQ(quiven_get_last_error(), QUIVEN_ERR_BADARGS);

    // The flow outlives this function, so the pointer to the local must go before the fixture's
    // teardown runs.
    flow_->selected_node = nullptr;
    flow_->rule_reader = nullptr;
    flow_->env.log = saved;
    jlog_unref(cap);
}

TEST_F(FlowTagTest, RulesetTagsOfTheActiveSet)
{
    flow_->mode |= QUIVEN_FM_ACTIVE_SET;
    flow_->rule_reader = &g_active_rules;
    g_active_tags = {{"app", "\x07"}, {"libquiven_version", "\xc0"}};
    ASSERT_EQ(quiven_flow_tag_add_lom_leaf_path(req_, flow_), QUIVEN_RC_OK);
    // Starts at 1 so that the 0 expected below can only come from the library.
    uint32_t flags = 1;
    EXPECT_EQ(tag("app", &flags), "\x07");
    EXPECT_EQ(flags, 0u) << "the bytes stay with the active set";
    EXPECT_EQ(tag("libquiven_version"), "\xa5" "5.1.1");
    EXPECT_EQ(tag("lom_leaf_path"), "<absent>");
}

// ---- allocation failures ------------------------------------------------------------------

TEST_F(FlowTagTest, AllocationFailuresAreLoggedAndChangeNothing)
{
    std::vector<LoggedLine> lines;
    jlog *cap = capturing_logger(record_line, &lines);
    // A flow of its own keeps the tight memory limits and the capturing logger away from the
    // fixture's flow.
    quiven_flow *f = quiven_flow_alloc(handle_, 0, cap);
    ASSERT_NE(f, nullptr);
    const std::string big(200, 'v');
    struct Case {
        uint64_t headroom;  // bytes the flow may still take
        // 0x40 is a marker of this table that picks the long key over the long value. It is masked
        // out before the call, so the library doesn't see it.
        uint32_t flags;
        const char *message;
    } cases[] = {
        {16, QUIVEN_TAG_COPY_VALUE, "memory allocation error for quiven_tag"},
        {100, QUIVEN_TAG_COPY_KEY | QUIVEN_TAG_COPY_VALUE, "memory allocation error for val"},
        {100, QUIVEN_TAG_COPY_KEY | QUIVEN_TAG_COPY_VALUE | 0x40, "memory allocation error for key"},
    };
    for (const Case &c : cases) {
        lines.clear();
        const uint64_t before = f->checker.allocated;
        // The limit is set relative to what the flow already holds. With 16 bytes left the tag
        // itself doesn't fit; with 100 it does, but the 200-byte copy of the value or key fails.
        f->checker.limit = before + c.headroom;
        // The key copy fails first when the key is the big one.
        const bool big_key = c.flags & 0x40;
        quiven_str key = big_key ? S(big) : S("k");
        quiven_str value = big_key ? S("v") : S(big);
        EXPECT_EQ(quiven_flow_tag_add(f, &key, &value, c.flags & ~0x40u), QUIVEN_RC_FAIL)
            << c.message;
        // In the last two rows the tag was already allocated when the copy failed, so an equal
        // count shows that it was given back.
        EXPECT_EQ(f->checker.allocated, before) << c.message;
        EXPECT_FALSE(quiven_flow_tag_exists(f, &key)) << c.message;
        bool logged = false;
        for (const LoggedLine &l : lines)
            logged |= l.facility == "main.tag" && l.text.find(c.message) != std::string::npos;
        EXPECT_TRUE(logged) << c.message;
        // Lifts the limit so that the next row starts from a flow that can allocate again.
        f->checker.limit = QUIVEN_MEM_NO_LIMIT;
    }
    // The flow goes first because it still uses the logger released after it.
    quiven_flow_free(f);
    jlog_unref(cap);
}

}  // namespace

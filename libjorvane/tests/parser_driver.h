// Test support for the content parsers: the split driver, which feeds one
// input to a parser in every chunking a test asks for, with a run after
// every piece or one run at the end, and checks that the tree (the dump of
// parser_run.h) and the result never change.
#ifndef JV_TESTS_PARSER_DRIVER_H
#define JV_TESTS_PARSER_DRIVER_H

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "core/quiven_conf.h"
#include "parser_run.h"
#include "test_support.h"

namespace jv_test {

// ---- the driver ------------------------------------------------------------------

// A handle with the parser modules a test selects ("modules_mask" names).
class ParserHandle {
public:
    explicit ParserHandle(const std::vector<std::string> &modules)
        : log_(jlog_create()), handle_(parser_handle_open(modules, log_))
    {
        EXPECT_NE(handle_, nullptr);
    }
    ~ParserHandle()
    {
        if (handle_ != nullptr)
            quiven_handle_unref(handle_, log_);
        jlog_unref(log_);
    }
    ParserHandle(const ParserHandle &) = delete;
    ParserHandle &operator=(const ParserHandle &) = delete;

    quiven_handle *get() const { return handle_; }
    jlog *log() const { return log_; }

private:
    jlog *log_ = nullptr;
    quiven_handle *handle_ = nullptr;
};

// How a feed is made: the parser's point type and, optionally, a change to
// its default arguments (for instance other decode levels).
struct FeedSpec {
    uint32_t type;
    std::function<void(void *args)> args_edit;
    // A change to the new instance before any byte (for instance a smaller limit).
    std::function<void(void *instance)> instance_edit = nullptr;
    // A change to the fresh flow before the feed (for instance the response stage).
    std::function<void(quiven_flow *flow)> flow_edit = nullptr;
};

struct FeedResult {
    std::string tree;
    int rc = QUIVEN_RC_OK;
};

// One flow: the parser of spec.type on a fresh entry, the input added in
// pieces of the given lengths (their sum is the input's length; the last
// piece carries the end mark, even when empty), a run after each piece or
// only at the end.  The tree is dumped before the flow goes.
inline FeedResult feed(quiven_handle *handle, const FeedSpec &spec, const std::string &input,
                       const std::vector<size_t> &pieces, bool run_each,
                       Pieces how = Pieces::referred)
{
    FeedResult res;
    jlog *log = jlog_create();
    uint64_t before = quiven_handle_mem_allocated(handle);
    quiven_flow *flow = quiven_flow_alloc(handle, 0, log);
    EXPECT_NE(flow, nullptr);
    if (flow == nullptr) {
        jlog_unref(log);
        res.rc = QUIVEN_RC_FAIL;
        return res;
    }
    // Attacks that parsers record count on the flow's request.
    EXPECT_NE(quiven_http_req_alloc(flow), nullptr);
    if (spec.flow_edit)
        spec.flow_edit(flow);
    quiven_entry *e = quiven_entry_alloc(flow);
    const quiven_parser_ops *ops = quiven_parser_ops_get(handle, spec.type);
    EXPECT_NE(ops, nullptr) << "no parser for type " << spec.type;
    if (e != nullptr && ops != nullptr) {
        quiven_subentry *sub = parser_attach(flow, e, spec.type, spec.args_edit);
        EXPECT_NE(sub, nullptr);
        if (sub != nullptr && spec.instance_edit)
            spec.instance_edit(sub->slot->instance);
        const uint32_t copy = pieces_prepare(e, how);
        size_t off = 0;
        for (size_t i = 0; i < pieces.size(); i++) {
            bool last = i + 1 == pieces.size();
            EXPECT_EQ(quiven_entry_buf_add(flow, e, input.data() + off, pieces[i],
                                           copy | (last ? QUIVEN_ENTRY_BUF_LAST : 0)),
                      QUIVEN_RC_OK);
            off += pieces[i];
            quiven_flow_mark_pending_entry(flow, e);
            if (run_each || last) {
                int r = run_pending(flow);
                if (r != QUIVEN_RC_OK && res.rc == QUIVEN_RC_OK)
                    res.rc = r;
            }
        }
        res.tree = dump(e);
    }
    quiven_entry_free(flow, e);
    quiven_flow_free(flow);
    EXPECT_EQ(quiven_handle_mem_allocated(handle), before) << "the flow left memory charged";
    jlog_unref(log);
    return res;
}

// The chunkings of the split checks: every two-way split (empty first and
// last pieces included; with a stride above 1, those at multiples of it and
// at the end, for long inputs), one-byte pieces, and `randoms` random
// cuttings.
inline std::vector<std::vector<size_t>> split_chunkings(size_t n, unsigned randoms, uint64_t seed,
                                                        size_t stride = 1)
{
    std::vector<std::vector<size_t>> out;
    for (std::vector<size_t> &cut : chunkings(n))
        if (!cut.empty() &&  // an empty input still comes as one (empty) piece
            (cut.size() != 2 || stride <= 1 || cut[0] % stride == 0 || cut[1] == 0))
            out.push_back(std::move(cut));
    test_rng rng(seed);
    for (unsigned r = 0; r < randoms; r++) {
        std::vector<size_t> cut;
        size_t left = n;
        while (left > 0) {
            size_t k = 1 + rng.next(static_cast<unsigned>(std::min<size_t>(left, 7)));
            cut.push_back(k);
            left -= k;
        }
        if (cut.empty() || rng.next(2) == 0)
            cut.push_back(0);  // the end mark alone
        out.push_back(cut);
    }
    return out;
}

// Feeds input whole, then in every chunking of split_chunkings with a run
// after each piece and with one run at the end, and expects the same tree
// and result each time; the chunkings of more than two pieces once more as
// a moving feed with a run after each.  Returns the one-piece result.
inline FeedResult split_check(quiven_handle *handle, const FeedSpec &spec, const std::string &input,
                              unsigned randoms = 8, size_t stride = 1)
{
    FeedResult whole = feed(handle, spec, input, {input.size()}, true);
    for (const std::vector<size_t> &cut :
         split_chunkings(input.size(), randoms, input.size() + 1, stride)) {
        for (bool run_each : {true, false}) {
            FeedResult r = feed(handle, spec, input, cut, run_each);
            EXPECT_EQ(r.tree, whole.tree) << "input " << quoted(input) << " in pieces "
                                          << describe(cut) << (run_each ? ", a run after each" : ", one run");
            EXPECT_EQ(r.rc, whole.rc) << "input " << quoted(input) << " in pieces " << describe(cut);
            if (r.tree != whole.tree)
                return whole;  // one report per input is enough
        }
        if (cut.size() <= 2)
            continue;
        FeedResult r = feed(handle, spec, input, cut, true, Pieces::moving);
        EXPECT_EQ(r.tree, whole.tree) << "input " << quoted(input) << " in moving pieces "
                                      << describe(cut);
        EXPECT_EQ(r.rc, whole.rc) << "input " << quoted(input) << " in moving pieces "
                                  << describe(cut);
        if (r.tree != whole.tree)
            return whole;
    }
    return whole;
}

}  // namespace jv_test

#endif  // JV_TESTS_PARSER_DRIVER_H

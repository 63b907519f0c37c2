/*
 * vexa_test_util.h: helpers shared by the libvexa tests (and meant for the
 * detectors' tests): a readable dump of detection results, the chunkings of
 * an input, feeding a context with one chunking, and the answers of a whole
 * run.
 */
#ifndef VEXA_TEST_UTIL_H
#define VEXA_TEST_UTIL_H

#include <stddef.h>
#include <string.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "vexa.h"
#include "vexa_detect.h"
#include "vexa_results.h"

namespace vexa_test {

/* "INSTR{OR:1,SELECT:2}3 READ{SELECT:2}2 | DATA=abc NAME=x": keys in order
 * with their values and counts, then the list items in order. */
inline std::string dump_results(const detect_results *r)
{
    std::string s;
    for (const detect_result_key *k = detect_result_key_first(r); k; k = detect_result_key_next(k)) {
        if (!s.empty())
            s += ' ';
        s.append(k->text, k->len);
        s += '{';
        for (const detect_result_value *v = detect_result_value_first(k); v;
             v = detect_result_value_next(v)) {
            if (v != detect_result_value_first(k))
                s += ',';
            s.append(v->text, v->len);
            s += ':' + std::to_string(v->count);
        }
        s += '}' + std::to_string(k->count);
    }
    if (r->head) {
        s += " |";
        for (const detect_result_item *it = r->head; it; it = it->next) {
            s += ' ';
            s.append(it->name, it->name_len);
            s += '=';
            if (it->value)
                s.append(it->value, it->value_len);
        }
    }
    return s;
}

/* The results of context type `index` of a context. */
inline const detect_results *results_of(const detect_ctx *ctx, uint32_t index)
{
    return ctx->types[index]->results;
}

/*
 * Every way to cut an input of `n` bytes into `parts` nonempty chunks (as
 * the ascending cut offsets), plus the cut into single bytes.
 */
inline std::vector<std::vector<size_t>> chunkings(size_t n, int parts)
{
    std::vector<std::vector<size_t>> out;
    std::vector<size_t> cuts;
    auto rec = [&](auto &self, size_t from, int left) -> void {
        if (left == 0) {
            out.push_back(cuts);
            return;
        }
        for (size_t c = from; c < n; c++) {
            cuts.push_back(c);
            self(self, c + 1, left - 1);
            cuts.pop_back();
        }
    };
    rec(rec, 1, parts - 1);
    std::vector<size_t> bytes;
    for (size_t c = 1; c < n; c++)
        bytes.push_back(c);
    out.push_back(bytes);
    return out;
}

/* Cuts of a long input (each with one cut at least) for runs that cross chunk ends:
 * every 1, 7, 512, 1000 and 1024 bytes, and once at each offset from 1015
 * to 1034, around the 1024-byte limits of names and words. */
inline std::vector<std::vector<size_t>> long_cuttings(size_t n)
{
    std::vector<std::vector<size_t>> out;
    for (size_t step : {1, 7, 512, 1000, 1024}) {
        std::vector<size_t> c;
        for (size_t at = step; at < n; at += step)
            c.push_back(at);
        if (!c.empty())
            out.push_back(c);
    }
    for (size_t at = 1015; at < 1035 && at < n; at++)
        out.push_back({at});
    return out;
}

/* The chunks of `in` cut at `cuts`; with `empty_final` the final flag comes
 * with an extra empty chunk. */
struct Chunk {
    std::string bytes;
    bool final;
};

inline std::vector<Chunk> cut(const std::string &in, const std::vector<size_t> &cuts,
                              bool empty_final = false)
{
    std::vector<Chunk> out;
    size_t from = 0;
    for (size_t c : cuts) {
        out.push_back({in.substr(from, c - from), false});
        from = c;
    }
    out.push_back({in.substr(from), !empty_final});
    if (empty_final)
        out.push_back({std::string(), true});
    return out;
}

/*
 * The chunkings a detector's verdict must not depend on: the whole input,
 * the whole input followed by an empty final chunk, every single split
 * point, every pair of split points when the input is at most
 * `pairs_up_to` bytes long (then with an empty final chunk), and single
 * bytes.
 */
inline std::vector<std::vector<Chunk>> all_cuts(const std::string &in, size_t pairs_up_to = 24)
{
    std::vector<std::vector<Chunk>> out;
    out.push_back(cut(in, {}));
    out.push_back(cut(in, {}, true));
    if (in.size() < 2)
        return out;
    for (const auto &c : chunkings(in.size(), 2))
        out.push_back(cut(in, c));
    if (in.size() <= pairs_up_to)
        for (const auto &c : chunkings(in.size(), 3))
            out.push_back(cut(in, c, true));
    return out;
}

/*
 * Random values for split tests: 1 to `max_pieces` pieces drawn from
 * `pieces` (an empty piece stands for one NUL byte) ...
 */
template <class Rng, size_t N>
std::string random_value(Rng &rng, const char *const (&pieces)[N], unsigned max_pieces)
{
    std::string in;
    unsigned n = 1 + static_cast<unsigned>(rng() % max_pieces);
    for (unsigned i = 0; i < n; i++) {
        const char *p = pieces[rng() % N];
        in.append(p, *p ? strlen(p) : 1);
    }
    return in;
}

/* ... and a random chunking of one (about a third of the split points). */
template <class Rng>
std::vector<Chunk> random_cut(Rng &rng, const std::string &in, bool empty_final)
{
    std::vector<size_t> cuts;
    for (size_t c = 1; c < in.size(); c++)
        if (rng() % 3 == 0)
            cuts.push_back(c);
    return cut(in, cuts, empty_final);
}

/* Describes a chunking for failure messages: "ab|c|d". */
inline std::string show(const std::vector<Chunk> &chunks)
{
    std::string s;
    for (const Chunk &c : chunks) {
        if (!s.empty())
            s += '|';
        s += c.bytes;
    }
    return s;
}

/*
 * Feeds the chunks to a started context, each from its own heap copy (so
 * that a read past a chunk is caught), and answers the first nonzero result
 * of detect_add_data, or 0.
 */
inline int feed(detect_ctx *ctx, const std::vector<Chunk> &chunks)
{
    for (const Chunk &c : chunks) {
        std::vector<char> copy(c.bytes.begin(), c.bytes.end());
        int rc = detect_add_data(ctx, copy.data(), copy.size(), c.final ? 1 : 0);
        if (rc)
            return rc;
    }
    return 0;
}

/* What a run gives: per context type, the attack answer and the results. */
struct Outcome {
    std::vector<int> attack;
    std::vector<std::string> results;
    bool operator==(const Outcome &o) const { return attack == o.attack && results == o.results; }
};

inline std::ostream &operator<<(std::ostream &os, const Outcome &r)
{
    for (size_t i = 0; i < r.attack.size(); i++)
        os << "\n  [" << i << "] " << r.attack[i] << " " << r.results[i];
    return os;
}

/* Runs the chunks through a fresh context of `detector` with the types
 * `disabled` switched off before the start. */
inline Outcome run_detector(const char *detector, const std::vector<Chunk> &chunks,
                            const std::vector<uint32_t> &disabled = {})
{
    Outcome r;
    detect_ctx *ctx = detect_create(detector);
    EXPECT_NE(nullptr, ctx) << detector;
    if (!ctx)
        return r;
    for (uint32_t i : disabled)
        detect_ctx_disable(ctx, i);
    EXPECT_EQ(0, detect_start(ctx));
    EXPECT_EQ(0, feed(ctx, chunks));
    for (uint32_t i = 0; i < detect_ctx_count(ctx); i++) {
        r.attack.push_back(detect_has_attack(ctx, i));
        r.results.push_back(dump_results(results_of(ctx, i)));
    }
    detect_destroy(ctx);
    return r;
}

/* Records every finish callback (type index, types still running) and
 * answers `answer`. */
struct Finishes {
    std::vector<std::pair<uint32_t, uint32_t>> seen;
    int answer = 0;
    static int cb(detect_ctx *, uint32_t index, uint32_t running, void *user)
    {
        Finishes *f = static_cast<Finishes *>(user);
        f->seen.push_back({index, running});
        return f->answer;
    }
    void attach(detect_ctx *ctx)
    {
        ctx->finish_cb = cb;
        ctx->finish_data = this;
    }
};

/* Each test of a detector runs between detect_init and detect_deinit. */
struct Registry : ::testing::Test {
    void SetUp() override { ASSERT_EQ(0, detect_init()); }
    void TearDown() override { detect_deinit(); }
};

/* The names a detector's split tests use: `using namespace vexa_test::split;`. */
namespace split {
using vexa_test::all_cuts;
using vexa_test::Chunk;
using vexa_test::cut;
using vexa_test::dump_results;
using vexa_test::feed;
using vexa_test::results_of;
using vexa_test::show;
} // namespace split

} // namespace vexa_test

#endif /* VEXA_TEST_UTIL_H */

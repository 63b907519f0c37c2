// The stamp matchers against a slow reference: the straightforward form of
// the per-entry run (the strict matcher over the whole record sets of the
// strict table, every non-strict stamp listed for a footstep's token index
// stepped one by one) kept here, and the library's run, fed the same values
// in the same pieces with the same room, must hand the save callback the
// same stamps, offsets, lengths and order, call by call.  The corpus holds
// attack and benign values, random mixes of the packs' words and bytes, and
// long bodies; each is fed whole, in random pieces and byte by byte.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "quiven_test_env.h"
#include "token_pack.h"
#include "vexadet/quiven_token.h"

namespace {

// ---- the reference ------------------------------------------------------------------------

struct RefGroup {
    // Set up by the Reference constructor and released by its destructor; it carries a half-read
    // token from one run to the next.
    quiven_tokenizer tok{};
    // Footsteps read but not yet used up, sized once to `capacity`. Strict groups keep the tail
    // between runs; groups without strict stamps empty it after each pass.
    std::vector<quiven_token_footstep> steps;
    // The waiting footsteps are steps[cursor] up to steps[count - 1], with cursor <= count <=
    // capacity. A capacity of 0 means the group has no stamps, and run() passes over it.
    uint32_t capacity = 0, cursor = 0, count = 0;
    // Set at the first start position tried and not cleared again, so the anchor row of the strict
    // table serves the first footstep of the value alone.
    bool started = false;
    // One bit per strict stamp, numbered as in the group's records. A set bit keeps that stamp
    // from being reported again from a later start.
    std::vector<uint64_t> done;
    // Progress, start offset and found flag of each non-strict stamp, kept across runs so that a
    // stamp may span pieces.
    std::vector<quiven_nonstrict_state> nonstrict;
};

using Found = std::vector<std::string>;  // one line per save call

// Offset and length are printed unmasked, so a stray high bit in a match the library hands over
// also makes the lines differ. Each stamp prints one '@', which stamps_in() counts.
std::string found_text(uint32_t group, const quiven_stamp_match *f, uint32_t n)
{
    std::string s = "g" + std::to_string(group) + ":";
    for (uint32_t i = 0; i < n; i++)
        s += " " + std::to_string(f[i].stamp->id) + "@" + std::to_string(f[i].offset) + "+" +
             std::to_string(f[i].len);
    return s;
}

// `end` is exclusive. An end at or before the start gives length 0 instead of wrapping; this
// happens for a one-step stamp on a repeated footstep, whose start is moved to its own end.
quiven_stamp_match ref_found(const quiven_stamp_record *rec, uint64_t start, uint64_t end)
{
    quiven_stamp_match m{};
    m.stamp = rec;
    m.offset = start & QUIVEN_STAMP_MATCH_OFFSET;
    m.len = (end > start ? end - start : 0) & QUIVEN_STAMP_MATCH_LEN;
    return m;
}

// The start field also carries the word flag, so it has to be masked before any arithmetic.
uint64_t fs_start(const quiven_token_footstep &f)
{
    return f.start & QUIVEN_FOOTSTEP_VALUE;
}
// The length field also carries the repeat flag, masked off here for the same reason.
uint64_t fs_len(const quiven_token_footstep &f)
{
    return f.len & QUIVEN_FOOTSTEP_VALUE;
}

// Holds the matching state of one value for all groups of a ruleset. run() is called after each
// piece is added to the chain and goes on from where the last call stopped; a new value needs a
// new object. The environment and the token state are borrowed and must outlive it.
class Reference {
public:
    Reference(const quiven_env *env, const quiven_token_state *state) : env_(env), state_(state)
    {
        // Sized once, before the tokenizers are set up, so that they are not moved afterwards.
        groups_.resize(state->group_count);
        for (uint32_t i = 0; i < state->group_count; i++) {
            const quiven_token_group *g = &state->groups[i];
            RefGroup &r = groups_[i];
            EXPECT_EQ(quiven_tokenizer_init(env, &r.tok, g), 0);
            // Strict stamps decide the size when a group has both kinds: the window is a multiple
            // of the longest strict stamp, so a full window can hold any of them. A group with
            // neither kind keeps capacity 0.
            if (g->strict_count > 0)
                r.capacity = QUIVEN_TOKEN_STRICT_STEPS * g->strict_max_len;
            else if (g->nonstrict_count > 0)
                r.capacity = QUIVEN_TOKEN_NONSTRICT_STEPS;
            r.steps.resize(r.capacity);
            r.done.assign(g->strict.words, 0);
            r.nonstrict.assign(g->nonstrict_count, quiven_nonstrict_state{});
        }
    }
    ~Reference()
    {
        for (RefGroup &r : groups_)
            quiven_tokenizer_deinit(env_->mem, &r.tok);
    }
    // A copy would release the same tokenizers a second time in its destructor.
    Reference(const Reference &) = delete;
    Reference &operator=(const Reference &) = delete;

    // One run of the entry over the chain as it stands: 0, or -1.
    int run(const quiven_buf_chain *chain, const quiven_buf_ptr *end, uint32_t room, Found *out)
    {
        quiven_buf_ptr fallback;
        // Without a given end the run reads up to the chain's present end; the finalize pass gives
        // its own.
        if (end == nullptr) {
            fallback = quiven_token_chain_end(chain);
            end = &fallback;
        }
        const bool final = quiven_token_data_final(end);
        room = std::min(room, QUIVEN_TOKEN_ENTRY_STAMPS);
        uint32_t total = 0;
        // Groups share the room in index order. With room 3, a first group that finds 3 stamps
        // ends the run before the second group reads anything.
        for (uint32_t gi = 0; gi < state_->group_count && total < room; gi++) {
            const quiven_token_group *g = &state_->groups[gi];
            RefGroup &r = groups_[gi];
            if (r.capacity == 0)
                continue;
            // Gathers the stamps of all passes over this group, so that a group gives at most one
            // line per run, as it must give one save call.
            std::vector<quiven_stamp_match> found;
            const uint32_t group_room = room - total;
            bool progress;
            do {
                progress = false;
                const uint32_t free_slots = r.capacity - r.count;
                // Goes in as the free slots and comes back as the number of footsteps written.
                uint32_t n = free_slots;
                s_token_stream_next(&r.tok, r.steps.data() + r.count, &n, g, chain, end);
                const uint32_t from = r.count;
                r.count += n;
                // The tail counts as final only when the data has ended and the tokenizer left
                // slots unused. If it filled them all, more footsteps may still follow, and short
                // starts must wait.
                if (strict(g, &r, &found, group_room, final && n < free_slots) != 0)
                    return -1;
                // Strict stamps come first in the list because they run first. From `from` on are
                // the footsteps of this pass; older ones still held for the strict matcher must
                // not move a non-strict stamp twice.
                if (n > 0 && found.size() < group_room && g->nonstrict_count > 0)
                    nonstrict(g, &r, from, &found, group_room);
                // Non-strict stamps keep their own progress and do not look back at footsteps, so
                // without strict stamps the whole window can go.
                if (g->strict_count == 0) {
                    r.count = 0;
                } else if (r.cursor > 0) {
                    // Moves the unused tail to the front to make room for reading; the ranges may
                    // overlap. With count 10 and cursor 7, three footsteps move and seven slots
                    // come free.
                    std::memmove(r.steps.data(), r.steps.data() + r.cursor,
                                 (r.count - r.cursor) * sizeof(quiven_token_footstep));
                    r.count -= r.cursor;
                    r.cursor = 0;
                    // Freed slots are progress even if nothing was read, since the next pass can
                    // read into them.
                    progress = true;
                }
                progress = progress || n > 0;
            } while (progress && found.size() < group_room);
            // A group that found nothing leaves no line, so a save call with an empty list would
            // show up as a difference.
            if (!found.empty())
                out->push_back(found_text(gi, found.data(), static_cast<uint32_t>(found.size())));
            total += static_cast<uint32_t>(found.size());
        }
        return 0;
    }

private:
    // The in and end sets of a footstep in a row, with the identifier's for
    // the word flag.
    void sets(const quiven_token_group *g, uint32_t row, const quiven_token_footstep &fs,
              std::vector<uint64_t> *in, std::vector<uint64_t> *end) const
    {
        // Rows are positions within a stamp and columns are token indexes. The "in" set has the
        // stamps that accept the token at that position, the "end" set those that finish there.
        // Both output vectors must already hold t->words elements.
        const quiven_stamp_table *t = &g->strict;
        for (uint32_t w = 0; w < t->words; w++) {
            (*in)[w] = quiven_stamp_table_set(t, row, static_cast<uint32_t>(fs.index), QUIVEN_TOKEN_IN)[w];
            (*end)[w] = quiven_stamp_table_set(t, row, static_cast<uint32_t>(fs.index), QUIVEN_TOKEN_END)[w];
            // Index 0 is the identifier's, so a word footstep also fits stamps that want an
            // identifier at this position.
            if (fs.start & QUIVEN_FOOTSTEP_WORD) {
                (*in)[w] |= quiven_stamp_table_set(t, row, 0, QUIVEN_TOKEN_IN)[w];
                (*end)[w] |= quiven_stamp_table_set(t, row, 0, QUIVEN_TOKEN_END)[w];
            }
        }
    }

    // Tries each waiting footstep as a start and follows all stamps at once as bit sets: `a` holds
    // the stamps still matching, `d` the finished ones. Returns -1 on a stamp record without
    // tokens, otherwise 0. The cursor moves past what is used up, and run() does the compaction.
    int strict(const quiven_token_group *g, RefGroup *r, std::vector<quiven_stamp_match> *out, uint32_t room,
               bool final)
    {
        if (g->strict_count == 0)
            return 0;
        const uint32_t w = g->strict.words, maxlen = g->strict_max_len;
        std::vector<uint64_t> &a = a_, &b = b_, &n = n_, &d = d_;
        // The scratch vectors are shared by all groups, whose tables can differ in width.
        for (std::vector<uint64_t> *v : {&a, &b, &n, &d})
            v->resize(w);
        while (out->size() < room) {
            const uint32_t avail = r->count - r->cursor;
            // A start with fewer footsteps than the longest stamp waits for more, as a longer
            // stamp might still finish. With maxlen 4 and 3 waiting, nothing is tried until
            // another footstep comes or the data is final.
            if (avail < maxlen && (avail == 0 || !final))
                break;
            const quiven_token_footstep *steps = r->steps.data() + r->cursor;
            // Chosen after the wait above, so that a piece too short to try a start does not use
            // up the anchor row.
            const uint32_t row = r->started ? 0 : QUIVEN_STAMP_ANCHOR_ROW;
            r->started = true;
            d = r->done;
            sets(g, row, steps[0], &a, &b);
            // No stamp begins with this footstep, so the start moves on by one.
            if (std::all_of(a.begin(), a.end(), [](uint64_t x) { return x == 0; })) {
                r->cursor++;
                continue;
            }
            // Stamps of a single token are finished already.
            for (uint32_t i = 0; i < w; i++)
                d[i] |= a[i] & b[i];
            const uint32_t lim = std::min(avail, maxlen);
            for (uint32_t k = 1; k < lim; k++) {
                sets(g, k, steps[k], &n, &b);
                // A repeated identifier may end a stamp but not stand in its middle: masking with
                // the end set drops each stamp that would need a further footstep.
                const std::vector<uint64_t> &next =
                    steps[k].token == QUIVEN_TOKEN_IDENT && (steps[k].len & QUIVEN_FOOTSTEP_REPEAT) ? b : n;
                bool any = false;
                for (uint32_t i = 0; i < w; i++) {
                    a[i] &= next[i];
                    any = any || a[i] != 0;
                }
                // No stamp matches any longer; those finished at earlier positions remain in `d`.
                if (!any)
                    break;
                for (uint32_t i = 0; i < w; i++)
                    d[i] |= a[i] & b[i];
            }
            // Picks the lowest stamp number newly finished from this start. Bit 3 of word 1, for
            // example, is record 67.
            int64_t low = -1;
            for (uint32_t i = 0; i < w && low < 0; i++)
                if ((d[i] & ~r->done[i]) != 0)
                    low = static_cast<int64_t>(i) * 64 + __builtin_ctzll(d[i] & ~r->done[i]);
            if (low < 0) {
                r->cursor++;
                continue;
            }
            // Marks every stamp finished from this start, though one is reported. If 2 and 5
            // finish together, 2 is reported and 5 is not reported later either.
            r->done = d;
            const quiven_stamp_record *rec = &g->records[low];
            // Must come before the last footstep is looked up, which would otherwise be at index
            // -1.
            if (rec->count == 0)
                return -1;
            const auto cnt = static_cast<uint32_t>(rec->count);
            const quiven_token_footstep &first = steps[0], &last = steps[cnt - 1];
            uint64_t start = fs_start(first);
            // A repeated first footstep covers a run, and the match is taken to begin at its end:
            // start 4 and length 6 give offset 10.
            if (first.len & QUIVEN_FOOTSTEP_REPEAT)
                start += fs_len(first);
            out->push_back(ref_found(rec, start, fs_start(last) + fs_len(last)));
            // Matches do not overlap, except that a repeated last footstep stays as a possible
            // first one of the next stamp: a three-token stamp then moves the cursor by 2. A
            // one-token stamp uses up its footstep in either case.
            r->cursor += (cnt > 1 && (last.len & QUIVEN_FOOTSTEP_REPEAT)) ? cnt - 1 : cnt;
        }
        return 0;
    }

    // One non-strict stamp on one footstep: whether it advanced.
    static bool step(const quiven_token_group *g, quiven_nonstrict_state *st, uint32_t s,
                     const quiven_token_footstep &fs, std::vector<quiven_stamp_match> *out)
    {
        // A footstep that does not fit leaves the progress as it is, so other tokens may stand
        // between those of the stamp; this is what sets it apart from the strict matcher.
        const quiven_nonstrict_stamp &ns = g->nonstrict[s];
        const quiven_stamp_record *rec = &g->records[ns.record];
        // Also keeps the token lookup below within the record for a stamp that is complete or has
        // no tokens.
        if (st->progress >= rec->count)
            return false;
        const int32_t want = ns.tokens[st->progress];
        if (fs.token != want && !((fs.start & QUIVEN_FOOTSTEP_WORD) && want == QUIVEN_TOKEN_IDENT))
            return false;
        // The first token that fits fixes where the match will start, perhaps in an earlier piece
        // than its end.
        if (st->progress++ == 0)
            st->start = fs_start(fs);
        // The length runs from the first to the last matched token, with all between: start 0 and
        // a last footstep at 8 of length 6 give 0+14.
        if (st->progress == rec->count) {
            st->flags |= QUIVEN_NONSTRICT_FOUND;
            out->push_back(ref_found(rec, st->start, fs_start(fs) + fs_len(fs)));
        }
        return true;
    }

    // Steps the footsteps from `from` on in order, and for each one the stamps listed under its
    // token index. Stops as soon as the room is used up, even in the middle of a list.
    static void nonstrict(const quiven_token_group *g, RefGroup *r, uint32_t from,
                          std::vector<quiven_stamp_match> *out, uint32_t room)
    {
        // Notes which stamps the current footstep has moved; cleared after each footstep.
        std::vector<bool> advanced(g->nonstrict_count);
        for (uint32_t i = from; i < r->count && out->size() < room; i++) {
            const quiven_token_footstep &fs = r->steps[i];
            auto list = [&](uint32_t idx, bool skip_advanced) {
                if (g->index_stamps == nullptr || g->index_stamps[idx] == nullptr)
                    return;
                for (uint16_t j = 0; j < g->index_stamps_len[idx] && out->size() < room; j++) {
                    const uint32_t s = g->index_stamps[idx][j];
                    // A found stamp is not reported again for this value. In the second list,
                    // stamps this footstep has already moved are left out, or a stamp wanting a
                    // word and then an identifier would take both from one footstep.
                    if ((r->nonstrict[s].flags & QUIVEN_NONSTRICT_FOUND) || (skip_advanced && advanced[s]))
                        continue;
                    if (step(g, &r->nonstrict[s], s, fs, out))
                        advanced[s] = true;
                }
            };
            list(static_cast<uint32_t>(fs.index), false);
            // Index 0 lists the stamps that want an identifier, which a word footstep can also
            // stand for.
            if (fs.start & QUIVEN_FOOTSTEP_WORD)
                list(0, true);
            std::fill(advanced.begin(), advanced.end(), false);
        }
    }

    const quiven_env *env_;
    const quiven_token_state *state_;
    std::vector<RefGroup> groups_;
    std::vector<uint64_t> a_, b_, n_, d_;  // scratch of the strict matcher
};

// ---- the library's run, recorded the same way -------------------------------------------------

Found *&library_out()
{
    // The save callback gets no pointer of the test's own, so both() leaves the target list here
    // for the length of its runs.
    static thread_local Found *f = nullptr;
    return f;
}

// Must run while library_out() is set; the flow and entry are null in these runs and are not used.
int library_save(const quiven_stamp_match *found, uint32_t count, uint32_t group, quiven_flow *, quiven_entry *)
{
    library_out()->push_back(found_text(group, found, count));
    return 0;
}

// Stamps a found line holds.
size_t stamps_in(const std::string &line)
{
    return static_cast<size_t>(std::count(line.begin(), line.end(), '@'));
}

// Both runs over `value` cut before each offset of `cuts`, the room
// shrinking as an entry's list fills (as far as `room_cap` lets it grow);
// with `unmarked` the end comes as the finalize pass gives it.
void both(const quiven_env *env, const quiven_token_state *state, const std::string &value,
          const std::vector<size_t> &cuts, bool unmarked, uint32_t room_cap, Found *lib, Found *ref)
{
    quiven_buf_chain chain;
    quiven_buf_chain_init(&chain);
    // One stream and one Reference serve all pieces of the value, as both carry tokenizer and
    // matcher state from piece to piece.
    quiven_token_stream *stream = quiven_token_stream_group_init(env, state);
    ASSERT_NE(stream, nullptr);
    Reference reference(env, state);
    library_out() = lib;
    size_t lib_found = 0, ref_found_n = 0;
    // Stops at 0 rather than wrapping once the cap is reached; a side with no room left is not run
    // at all.
    auto room = [room_cap](size_t found) {
        return found >= room_cap ? 0u : room_cap - static_cast<uint32_t>(found);
    };
    auto count = [](const Found &f, size_t from) {
        size_t n = 0;
        for (size_t i = from; i < f.size(); i++)
            n += stamps_in(f[i]);
        return n;
    };
    size_t at = 0;
    // N cuts make N + 1 pieces: cuts 3 and 7 of a 10-byte value give bytes 0-2, 3-6 and 7-9.
    for (size_t i = 0; i <= cuts.size(); i++) {
        const size_t to = i < cuts.size() ? cuts[i] : value.size();
        const bool last = i == cuts.size();
        const uint32_t flags = QUIVEN_BUF_COPY | (last && !unmarked ? QUIVEN_BUF_END : 0);
        ASSERT_EQ(quiven_buf_chain_add_grow(env, &chain, value.data() + at, to - at, flags), 0);
        at = to;
        // Remembers where this piece's lines begin, so that stamps of earlier pieces are not
        // counted twice.
        const size_t lib_before = lib->size(), ref_before = ref->size();
        if (room(lib_found) > 0) {
            ASSERT_EQ(s_token_entry_process_groups(state, stream, &chain, nullptr, room(lib_found), nullptr,
                                                   nullptr, env->log, nullptr, library_save),
                      0);
        }
        if (room(ref_found_n) > 0) {
            ASSERT_EQ(reference.run(&chain, nullptr, room(ref_found_n), ref), 0);
        }
        lib_found += count(*lib, lib_before);
        ref_found_n += count(*ref, ref_before);
        // Marks the end of a piece in both lists. A stamp reported one piece early or late then
        // makes them differ, even if the stamps themselves agree.
        lib->push_back("|");
        ref->push_back("|");
    }
    // The finalize pass adds no data: it sets the end mark on the last chunk for one more run,
    // which lets short waiting starts be tried, and then takes it off again. A chain without
    // chunks has nothing to mark.
    if (unmarked && chain.first != nullptr) {
        quiven_buf_ptr end = quiven_token_chain_end(&chain);
        end.chunk->flags |= QUIVEN_BUF_CHUNK_END;
        if (room(lib_found) > 0) {
            EXPECT_EQ(s_token_entry_process_groups(state, stream, &chain, &end, room(lib_found), nullptr, nullptr,
                                                   env->log, nullptr, library_save),
                      0);
        }
        if (room(ref_found_n) > 0) {
            EXPECT_EQ(reference.run(&chain, &end, room(ref_found_n), ref), 0);
        }
        end.chunk->flags &= static_cast<uint8_t>(~QUIVEN_BUF_CHUNK_END);
    }
    library_out() = nullptr;
    quiven_token_stream_free(env->mem, stream);
    quiven_buf_chain_deinit(env->mem, &chain);
}

// ---- the corpus -------------------------------------------------------------------------------

// Random values made of the pack's words, punctuation, identifiers,
// numbers, blanks and stray bytes.
std::vector<std::string> random_values(size_t count, uint32_t seed)
{
    // A fixed seed gives the same values on each run, so a failure can be repeated.
    std::mt19937 rng(seed);
    const TokenPack pack = token_pack_realistic(120, 10, seed);
    std::vector<std::string> words;
    for (const std::string &t : pack.tokens) {
        // "<number> <type> (<word>)": the word with its escapes undone.
        const size_t open = t.find('('), close = t.rfind(')');
        if (open == std::string::npos || close == std::string::npos)
            continue;
        std::string w;
        for (size_t i = open + 1; i < close; i++) {
            // An escape is a backslash, "0x" and two hex digits, five characters in all: \0x28
            // becomes an opening bracket. The index moves by 4 here and once more in the loop.
            if (t.compare(i, 3, "\\0x") == 0 && i + 4 < close) {
                w += static_cast<char>(std::stoi(t.substr(i + 3, 2), nullptr, 16));
                i += 4;
            } else {
                w += t[i];
            }
        }
        words.push_back(w);
    }
    const std::string punct = "'\";|&()=<>/\\.-,*#` _%$";
    std::vector<std::string> out;
    for (size_t n = 0; n < count; n++) {
        std::string v;
        // Up to 39 pieces; 0 gives an empty value, which is a case worth feeding too.
        const size_t pieces = rng() % 40;
        for (size_t i = 0; i < pieces; i++) {
            // Three of the eight draws take a word of the pack, so that stamps have a fair chance
            // to match among the noise.
            switch (rng() % 8) {
            case 0:
            case 1:
            case 2:
                v += words[rng() % words.size()];
                break;
            case 3:
                v += punct[rng() % punct.size()];
                break;
            case 4:
                v += std::to_string(rng() % 1000);
                break;
            case 5:
                v += std::string(1 + rng() % 3, ' ');
                break;
            case 6:
                v += static_cast<char>('a' + rng() % 26);
                break;
            default:
                // Any byte value, zero included; the values are handled by length, not as C
                // strings.
                v += static_cast<char>(rng() % 256);
                break;
            }
        }
        out.push_back(v);
    }
    return out;
}

std::vector<std::string> corpus()
{
    std::vector<std::string> v = token_corpus();
    const std::vector<std::string> &c = token_corpus();
    // Three neighbours joined, with a blank after the first and none after the second, so that
    // tokens also meet without a separator.
    for (size_t i = 0; i + 2 < c.size(); i++)
        v.push_back(c[i] + " " + c[i + 1] + c[i + 2]);
    for (const std::string &r : random_values(80, 11))
        v.push_back(r);
    // Bodies: text with payloads here and there, and payloads back to back.
    for (size_t k = 0; k < 2; k++) {
        std::string b;
        // The first body has a payload at every fifth place and filler between; the second is
        // payloads alone. Both reach at least 6000 bytes.
        for (size_t i = k; b.size() < 6000; i++)
            b += (i % (k == 0 ? 5 : 1) == 0 ? c[i % c.size()] : "lorem ipsum dolor sit amet 2024") + " ";
        v.push_back(b);
    }
    return v;
}

// Random ascending cuts of a value of n bytes (about one in `every`).
std::vector<size_t> random_cuts(size_t n, size_t every, std::mt19937 *rng)
{
    // Starts at 1 so that no piece is empty. With `every` 1 each offset is taken, which feeds the
    // value byte by byte.
    std::vector<size_t> c;
    for (size_t i = 1; i < n; i++)
        if ((*rng)() % every == 0)
            c.push_back(i);
    return c;
}

// A ruleset to load and the name that failure messages give it.
struct PackCase {
    const char *what;
    TokenPack pack;
};

std::vector<PackCase> packs()
{
    return {
        {"the realistic pack", token_pack_realistic(120, 3000)},
        {"another draw", token_pack_realistic(60, 800, 23)},
        {"mostly non-strict, long stamps", token_pack_realistic(40, 600, 5, 60, 12)},
        {"few tokens, many stamps", token_pack_realistic(20, 1500, 3, 30, 4)},
    };
}

// Loads each pack once and feeds it every value in several ways; both() starts each feed with
// fresh state on both sides, so feeds do not affect each other.
TEST(TokenMatchReference, SameStampsAsTheReference)
{
    TestEnv te;
    const std::vector<std::string> values = corpus();
    for (const PackCase &pc : packs()) {
        quiven_token_state *s = token_pack_load(te.e(), pc.pack);
        ASSERT_NE(s, nullptr) << pc.what << ": " << quiven_get_last_error();
        // Seeded anew for each pack, so that all packs see the same cuts.
        std::mt19937 rng(99);
        size_t with_stamps = 0;
        for (const std::string &v : values) {
            // Whole (also without the end mark and with little room), in
            // random pieces, byte by byte, and in pieces with little room.
            struct Feed {
                std::vector<size_t> cuts;
                bool unmarked;
                uint32_t room;
            };
            std::vector<Feed> feeds = {{{}, false, QUIVEN_TOKEN_ENTRY_STAMPS},
                                       {{}, true, QUIVEN_TOKEN_ENTRY_STAMPS},
                                       {{}, false, 3},
                                       {random_cuts(v.size(), 7, &rng), false, QUIVEN_TOKEN_ENTRY_STAMPS}};
            // The finer cuts are kept to short values, since every piece means another run of both
            // matchers.
            if (v.size() <= 300) {
                feeds.push_back({random_cuts(v.size(), 1, &rng), false, QUIVEN_TOKEN_ENTRY_STAMPS});
                feeds.push_back({random_cuts(v.size(), 2, &rng), true, 3});
            }
            for (const Feed &f : feeds) {
                Found lib, ref;
                both(te.e(), s, v, f.cuts, f.unmarked, f.room, &lib, &ref);
                ASSERT_EQ(lib, ref) << pc.what << ", value [" << v << "], " << f.cuts.size() << " cuts, room "
                                    << f.room << (f.unmarked ? ", unmarked" : "");
                // Counts the feeds that found something; a list of nothing but piece marks does
                // not count.
                with_stamps += std::any_of(lib.begin(), lib.end(), [](const std::string &l) { return l != "|"; });
            }
        }
        // Two matchers that find nothing would agree as well, so this asks for more feeds with
        // stamps than there are values.
        EXPECT_GT(with_stamps, values.size()) << pc.what;
        quiven_token_state_free(te.mem(), s);
    }
}

// The tokenizer reads runs of bytes within a chunk at once; fed one byte
// per chunk it takes every byte on its own.  Both give the same footsteps
// and stamps over the corpus, with and without ignored bytes.
TEST(TokenMatchReference, WholeValuesAsByteByByte)
{
    TestEnv te;
    TokenPack ignoring = token_pack_realistic(120, 1000);
    // Adds the option to every group of this pack, so that its tokenizers pass over blanks.
    for (std::string &g : ignoring.groups)
        g += " ignore_id_chars=\" \"";
    const std::vector<std::string> values = corpus();
    TokenPack realistic = token_pack_realistic(120, 1000);
    for (const TokenPack *pack : {&realistic, &ignoring}) {
        quiven_token_state *s = token_pack_load(te.e(), *pack);
        ASSERT_NE(s, nullptr) << quiven_get_last_error();
        for (const std::string &v : values) {
            // Leaves out the long bodies, which would need a chunk for each of their thousands of
            // bytes.
            if (v.size() > 1000)
                continue;
            std::vector<size_t> ones;
            for (size_t i = 1; i < v.size(); i++)
                ones.push_back(i);
            TokenRunResult whole, bytes;
            // No cuts, so the value is one chunk; the next call cuts at every offset and must give
            // an equal result.
            ASSERT_EQ(token_run(te.e(), s, v, {}, &whole), 0);
            ASSERT_EQ(token_run(te.e(), s, v, ones, &bytes), 0);
            ASSERT_EQ(whole, bytes) << "value [" << v << "]" << (pack == &ignoring ? ", blanks ignored" : "");
        }
        quiven_token_state_free(te.mem(), s);
    }
}

}  // namespace

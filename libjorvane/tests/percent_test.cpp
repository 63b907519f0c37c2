// The streaming percent decoder: its cases, agreement with decoding the
// whole text one level per pass, the same output and state whatever the
// chunk boundaries and output room, one-decision steps, and new limits.

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "misc/quiven_percent.h"
#include "test_support.h"

namespace {

using namespace std::string_literals;

// The cast matters because isxdigit is undefined for a negative char, and the corpus or decoded
// text may hold bytes above 0x7F, such as the "\xcd" of one case.
bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Reference: pass j (from 1) decodes the %XY of the text the pass before
// left when j <= max_level, and turns '+' into a space when j <= plus.
std::string naive(std::string text, uint32_t max_level, uint32_t plus)
{
    // The larger limit sets the number of passes, so one kind of decoding can go on after the
    // other has stopped. With max_level 1 and plus 2, "%2B" becomes "+" in pass 1 and a space in
    // pass 2.
    for (uint32_t j = 1; j <= std::max(max_level, plus); j++) {
        std::string out;
        for (size_t i = 0; i < text.size(); i++) {
            // Two characters must follow the '%'. For "%4" the test is 0 + 2 < 2, which fails, so
            // the cut escape is copied as plain text and substr below gets two hex digits whenever
            // it runs.
            if (j <= max_level && text[i] == '%' && i + 2 < text.size() + 0 &&
                is_hex(text[i + 1]) && is_hex(text[i + 2])) {
                out += char(std::stoi(text.substr(i + 1, 2), nullptr, 16));
                // Together with the loop's own step this moves past all three characters of the
                // escape.
                i += 2;
            } else if (j <= plus && text[i] == '+') {
                out += ' ';
            } else {
                out += text[i];
            }
        }
        // What a pass produces is first read by the next pass. "%2541" becomes "%41" here and
        // needs another pass to become "A", which is what makes one pass equal one level.
        text = out;
    }
    return text;
}

using Percent = EnvTest;

// How a driver gives output room.
enum class room_mode {
    tight,     // quiven_percent_out_len of the chunk, in one call
    stepwise,  // quiven_percent_pending_max per call, called until consumed
    by_char,   // quiven_percent_decode_char until consumed
};

// Everything a value's decoding leaves behind.
struct outcome {
    std::string out;           // including the flush
    std::string open;          // the pending stack before the flush
    // Bytes a flush would write at the end of the input, not input bytes taken: "%25" leaves a
    // single '%' pending.
    uint32_t pending = 0;
    quiven_percent_limits limits{};
    // Result of quiven_percent_plus_seen. Despite that name it is also 1 when just an escape was
    // decoded: "%41" at level 1 gives 1 without any '+'.
    int changed = 0;

    // Builds a tuple of references for comparing two outcomes, valid as long as the outcome lives.
    // The two configured limits are left out; the two levels seen are compared.
    auto tie() const
    {
        return std::tie(out, open, pending, limits.max_level_seen, limits.max_plus_level_seen,
                        changed);
    }
    bool operator==(const outcome &o) const { return tie() == o.tie(); }
};

// Lets a failed ASSERT_EQ on two outcomes print their fields instead of raw bytes.
std::ostream &operator<<(std::ostream &os, const outcome &o)
{
    return os << testing::PrintToString(o.out) << " open=" << o.open << " pending=" << o.pending
              << " seen=" << o.limits.max_level_seen << "/" << o.limits.max_plus_level_seen
              << " changed=" << o.changed;
}

// Writes the open escapes from outermost to innermost as {level,state}. A state other than
// QUIVEN_PERCENT_BARE is the first hex digit itself, so "%4" gives "{0,4}" and "%%" gives
// "{1,%}{0,%}".
std::string stack_text(const quiven_percent &d)
{
    std::string s;
    // An empty stack is known by state 0 in its first entry, not by top, which is the index of the
    // last open entry. That is why the loop runs up to and including top.
    for (uint32_t i = 0; d.stack[0].state != 0 && i <= d.top; i++) {
        const quiven_percent_entry &e = d.stack[i];
        s += "{" + std::to_string(e.level) + ",";
        s += e.state == QUIVEN_PERCENT_BARE ? std::string("%") : std::string(1, char(e.state));
        s += "}";
    }
    return s;
}

// Decodes one value from start to end: init, each chunk in turn, a snapshot of the open state,
// flush, deinit. The chunk lengths must add up to in.size(); a smaller sum leaves the tail
// undecoded and a larger one reads past the text.
outcome run(const quiven_env *env, const std::string &in, uint32_t max_level, uint32_t plus,
            const std::vector<size_t> &chunks, room_mode mode = room_mode::tight)
{
    outcome r;
    quiven_percent d;
    if (quiven_percent_init(env, &d, &r.limits, max_level, plus) != 0) {
        ADD_FAILURE() << "init";
        return r;
    }
    size_t pos = 0;
    for (size_t len : chunks) {
        const char *src = in.data() + pos;
        size_t left = len;
        pos += len;
        if (mode == room_mode::tight) {
            // The room has to cover bytes held back from earlier chunks as well as this chunk, so
            // it is asked for anew each time with the decoder's present state.
            std::string buf(quiven_percent_out_len(&d, left), '\0');
            // Both lengths work in two directions: going in they give the input left and the room,
            // coming back they give the bytes consumed and written.
            size_t n = left, m = buf.size();
            EXPECT_EQ(quiven_percent_decode(&d, src, &n, buf.data(), &m), 0);
            EXPECT_EQ(n, left) << "out_len room did not take the chunk";
            r.out.append(buf, 0, m);
            continue;
        }
        // With room for little more than the pending bytes, a call may take just part of the
        // chunk, so the rest is offered again until nothing is left.
        while (left > 0) {
            std::string buf(quiven_percent_pending_max(&d), '\0');
            size_t n = left, m = buf.size();
            if (mode == room_mode::stepwise) {
                quiven_percent_decode(&d, src, &n, buf.data(), &m);
            } else {
                const int rc = quiven_percent_decode_char(&d, src, &n, buf.data(), &m);
                EXPECT_TRUE(rc == QUIVEN_PERCENT_DECIDED || rc == QUIVEN_PERCENT_PENDING);
            }
            // Consuming nothing is fine as long as something was written, as when "z" breaks an
            // open "%4" and the "%4" comes out first. Neither one would repeat the same call for
            // good, so the loop gives up.
            if (n == 0 && m == 0) {
                ADD_FAILURE() << "no progress";
                break;
            }
            r.out.append(buf, 0, m);
            src += n;
            left -= n;
        }
    }
    // The stack and the pending count have to be read before the flush, which brings pending to 0.
    r.open = stack_text(d);
    r.pending = d.pending;
    // Room for exactly the pending bytes is enough for the flush; with less it would write
    // nothing.
    std::string tail(d.pending, '\0');
    size_t m = tail.size();
    quiven_percent_flush(&d, tail.data(), &m);
    EXPECT_EQ(m, tail.size());
    EXPECT_EQ(d.pending, 0u);
    r.out.append(tail, 0, m);
    r.changed = quiven_percent_plus_seen(&d);
    quiven_percent_deinit(env, &d);
    return r;
}

// The whole text as a single chunk in tight mode, the baseline for the split tests.
outcome run(const quiven_env *env, const std::string &in, uint32_t max_level, uint32_t plus)
{
    return run(env, in, max_level, plus, {in.size()});
}

// The level seen can be one above max_level, but no more: "%25%32%35%34%31" reports 2, 3 and 3 for
// max levels 1, 2 and 3. Even at max level 0, "%41" stays as it is and reports level 1. The plus
// level is that of the escape that produced the '+', so a literal '+' reports 0 and "%252B"
// reports 2.
TEST_F(Percent, Cases)
{
    const struct {
        std::string in;
        uint32_t max_level, plus;
        std::string out;
        uint32_t level_seen, plus_seen;
        int changed;
    } cases[] = {
        {"%41", 1, 1, "A", 1, 0, 1},
        {"%4", 1, 1, "%4", 0, 0, 0},
        {"%", 1, 1, "%", 0, 0, 0},
        {"%zz", 1, 1, "%zz", 0, 0, 0},
        {"%%41", 1, 1, "%A", 1, 0, 1},
        {"abc", 1, 1, "abc", 0, 0, 0},
        {"%4a%4A%6A", 1, 1, "JJj", 1, 0, 1},
        {"%00x", 1, 1, "\0x"s, 1, 0, 1},
        {"%2541", 1, 1, "%41", 2, 0, 1},
        {"%2541", 2, 1, "A", 2, 0, 1},
        {"%25%32%35%34%31", 1, 1, "%2541", 2, 0, 1},
        {"%25%32%35%34%31", 2, 1, "%41", 3, 0, 1},
        {"%25%32%35%34%31", 3, 1, "A", 3, 0, 1},
        {"%25%34%31", 1, 1, "%41", 2, 0, 1},
        {"%25%34%31", 2, 1, "A", 2, 0, 1},
        {"%4%2541", 1, 1, "%4%41", 2, 0, 1},
        {"%4%2541", 2, 1, "%4A", 3, 0, 1},
        {"%4%2541", 3, 1, "J", 3, 0, 1},
        {"%41", 0, 1, "%41", 1, 0, 0},
        {"a+b", 1, 1, "a b", 0, 0, 1},
        {"a+b", 1, 0, "a+b", 0, 0, 0},
        {"%2B", 1, 1, "+", 1, 0, 1},
        {"%2B", 1, 2, " ", 1, 1, 1},
        {"%252B", 2, 3, " ", 2, 2, 1},
        // nested escapes whose '%' sits deeper than the digits that close
        // them: every level is decoded, no byte is invented
        {"%%4%33%%3444%", 3, 0, "\xcd" "4%", 3, 0, 1},
        {"3%%2232%5%2%35%32", 3, 0, "3%\"32%5%2", 2, 0, 1},
    };
    // The first nested case by passes: "%%4%33%%3444%" becomes "%%43%444%", then "%CD4%", then the
    // byte 0xCD followed by "4%".
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.in) + " level " + std::to_string(c.max_level) +
                     " plus " + std::to_string(c.plus));
        const outcome r = run(&env_, c.in, c.max_level, c.plus);
        EXPECT_EQ(r.out, c.out);
        // Holds the hand-written expectation against the reference too, so a mistake in either the
        // table or naive shows up here.
        EXPECT_EQ(r.out, naive(c.in, c.max_level, c.plus));
        EXPECT_EQ(r.limits.max_level_seen, c.level_seen);
        EXPECT_EQ(r.limits.max_plus_level_seen, c.plus_seen);
        EXPECT_EQ(r.changed, c.changed);
    }
}

// Checks what stays open when the input ends inside an escape. In "%%2534" the "%25" gives a '%'
// at level 1, which with "34" gives '4' at level 2. That digit joins the first '%', leaving
// "{2,4}" and two pending bytes, "%4".
TEST_F(Percent, PendingEscapesWaitForTheNextChunk)
{
    const struct {
        std::string in;
        uint32_t max_level;
        std::string open;
        uint32_t pending;
        std::string out;  // after the flush
    } cases[] = {
        {"%", 1, "{0,%}", 1, "%"},
        {"%4", 1, "{0,4}", 2, "%4"},
        {"a%2", 2, "{0,2}", 2, "a%2"},
        {"%25", 2, "{1,%}", 1, "%"},
        {"%%", 2, "{1,%}{0,%}", 2, "%%"},
        {"%%4", 3, "{1,%}{0,4}", 3, "%%4"},
        {"%%2534", 3, "{2,4}", 2, "%4"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        const outcome r = run(&env_, c.in, c.max_level, 1);
        EXPECT_EQ(r.open, c.open);
        EXPECT_EQ(r.pending, c.pending);
        EXPECT_EQ(r.out, c.out);
    }
}

// A corpus rich in '%' and in digits that escapes produce again.
std::vector<std::string> corpus(size_t count)
{
    std::vector<std::string> out;
    test_rng rng(7);
    // There are five alphabets and the index below is taken modulo 5, so the two must change
    // together. A count of 10000 gives 2000 texts for each.
    const std::string alphabets[] = {"%2541+Bx", "%2534D1", "%25344144", "%%344", "%2B+a%35"};
    for (size_t i = 0; i < count; i++)
        out.push_back(rng.text(alphabets[i % 5], 18));
    return out;
}

// Twenty limit pairs for each text, including levels above and below the plus limit. Just the
// output is compared, since the reference keeps no levels or pending state.
TEST_F(Percent, AgreesWithOneLevelPerPass)
{
    for (const std::string &in : corpus(10000)) {
        for (uint32_t level = 0; level <= 4; level++)
            for (uint32_t plus = 0; plus <= 3; plus++)
                ASSERT_EQ(run(&env_, in, level, plus).out, naive(in, level, plus))
                    << testing::PrintToString(in) << " level " << level << " plus " << plus;
    }
}

// One tight call over the whole text sets the expected outcome; each chunking in each room mode
// must give an equal one. The open stack and pending count are part of it, so a difference that
// the flush would hide still fails.
TEST_F(Percent, SplitInvariance)
{
    const std::pair<uint32_t, uint32_t> limits[] = {{1, 1}, {0, 0}, {3, 2}};
    const room_mode modes[] = {room_mode::tight, room_mode::stepwise, room_mode::by_char};
    for (const std::string &in : corpus(1500)) {
        for (auto [level, plus] : limits) {
            const outcome whole = run(&env_, in, level, plus);
            for (const auto &chunks : chunkings(in.size()))
                for (room_mode mode : modes)
                    ASSERT_EQ(run(&env_, in, level, plus, chunks, mode), whole)
                        << testing::PrintToString(in) << " level " << level << " cut "
                        << describe(chunks) << " mode " << int(mode);
        }
    }
}

TEST_F(Percent, DecodeCharMakesOneDecision)
{
    quiven_percent_limits lim;
    quiven_percent d;
    ASSERT_EQ(quiven_percent_init(&env_, &d, &lim, 1, 1), 0);
    char out[8];
    // All rows feed the same decoder, so their order matters: "%4" leaves an escape open, and the
    // next row's 'z' first pushes it out as plain text. The same 'z' has to be offered again to be
    // taken itself.
    const struct {
        std::string in;
        int rc;
        size_t consumed;
        std::string written;
    } steps[] = {
        {"+%41", QUIVEN_PERCENT_DECIDED, 1, " "},
        {"%41b", QUIVEN_PERCENT_DECIDED, 3, "A"},
        {"%4", QUIVEN_PERCENT_PENDING, 2, ""},
        {"z", QUIVEN_PERCENT_DECIDED, 0, "%4"},  // the broken escape; z is not taken
        {"z", QUIVEN_PERCENT_DECIDED, 1, "z"},
        {"", QUIVEN_PERCENT_PENDING, 0, ""},
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(s.in);
        size_t n = s.in.size(), m = sizeof(out);
        EXPECT_EQ(quiven_percent_decode_char(&d, s.in.data(), &n, out, &m), s.rc);
        EXPECT_EQ(n, s.consumed);
        EXPECT_EQ(std::string(out, m), s.written);
    }
    quiven_percent_deinit(&env_, &d);
}

// The level limit kept in the record is max_level plus one, hence 3 for 2. After "%%4" nothing is
// written: the inner escape lacks a digit and the outer '%' waits for its result. Room for ten
// more bytes is then 3 pending + 10 = 13.
TEST_F(Percent, RoomAndFlush)
{
    quiven_percent_limits lim;
    quiven_percent d;
    ASSERT_EQ(quiven_percent_init(&env_, &d, &lim, 2, 1), 0);
    EXPECT_EQ(lim.level_limit, 3u);
    EXPECT_EQ(quiven_percent_pending_max(&d), 7u);

    char out[8];
    size_t n = 3, m = sizeof(out);
    quiven_percent_decode(&d, "%%4", &n, out, &m);
    EXPECT_EQ(m, 0u);
    EXPECT_EQ(quiven_percent_out_len(&d, 10), 13u);

    // too little room: nothing written, nothing lost
    m = 2;
    quiven_percent_flush(&d, out, &m);
    EXPECT_EQ(m, 0u);
    EXPECT_EQ(d.pending, 3u);
    m = 3;
    quiven_percent_flush(&d, out, &m);
    EXPECT_EQ(std::string(out, m), "%%4");
    quiven_percent_deinit(&env_, &d);

    // a decoding level that cannot be counted is refused
    EXPECT_EQ(quiven_percent_init(&env_, &d, &lim, UINT32_MAX, 1), -1);
}

// A change is refused with -4 when what was already decoded could have come out differently under
// the new limits, and a refusal leaves the old limits in place. For "%2541" at level 1 the seen
// level 2 equals the limit of 2: "%41" has gone out undecoded, so raising the level comes too
// late.
TEST_F(Percent, NewLimits)
{
    struct args {
        uint32_t level, plus;
    };
    const struct {
        const char *name;
        args initial;
        std::string before;  // decoded first
        args next;
        int rc;
        // Limits expected after the call. The level one is again max_level plus one, so an
        // accepted {2, 2} gives 3 and 2.
        uint32_t level_limit, plus_limit;
    } cases[] = {
        {"fresh", {1, 1}, "", {2, 2}, 0, 3, 2},
        {"plus limit 0 refuses", {1, 0}, "", {2, 2}, -4, 2, 0},
        {"old level limit reached", {1, 1}, "%2541", {3, 1}, -4, 2, 1},
        {"below the level seen", {2, 1}, "%2541", {0, 1}, -4, 3, 1},
        {"level seen still fits", {2, 1}, "%2541", {1, 1}, 0, 2, 1},
        {"below the plus level seen", {1, 2}, "%2B", {1, 0}, -4, 2, 2},
        {"plus level seen fits", {1, 2}, "%2B", {1, 1}, 0, 2, 1},
        {"open escapes do not fit", {3, 1}, "%%", {0, 1}, -4, 4, 1},
        {"open escapes fit", {3, 1}, "%%", {1, 1}, 0, 2, 1},
        {"level too large", {1, 1}, "", {UINT32_MAX, 1}, -4, 2, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        quiven_percent_limits lim;
        quiven_percent d;
        ASSERT_EQ(quiven_percent_init(&env_, &d, &lim, c.initial.level, c.initial.plus), 0);
        // The extra byte gives the buffer room even when the text decoded first is empty.
        std::string buf(c.before.size() + 1, '\0');
        size_t n = c.before.size(), m = buf.size();
        quiven_percent_decode(&d, c.before.data(), &n, buf.data(), &m);
        const std::string open = stack_text(d);

        EXPECT_EQ(quiven_percent_set_new_args(&env_, &d, &lim, c.next.level, c.next.plus), c.rc);
        EXPECT_EQ(lim.level_limit, c.level_limit);
        EXPECT_EQ(lim.plus_limit, c.plus_limit);
        EXPECT_EQ(stack_text(d), open);
        // the limits record alone answers the same
        quiven_percent_limits copy = lim;
        // Tried just for refusals with nothing open. After an accepted change lim already holds
        // the new limits, and a refusal caused by open escapes depends on the decoder, which is
        // null here.
        if (c.rc == -4 && open.empty()) {
            EXPECT_EQ(quiven_percent_set_new_args(&env_, nullptr, &copy, c.next.level,
                                                  c.next.plus),
                      -4);
        }
        quiven_percent_deinit(&env_, &d);
    }

    // a '+' level can only reach the plus limit after the limit came down
    quiven_percent_limits lim{2, 2, 0, 1};
    // This brings the plus limit down to the '+' level of 1 already recorded. Going back up to 2
    // must then fail, because such a '+' is treated differently under the two limits.
    EXPECT_EQ(quiven_percent_set_new_args(&env_, nullptr, &lim, 1, 1), 0);
    EXPECT_EQ(quiven_percent_set_new_args(&env_, nullptr, &lim, 1, 2), -4);
}

// The escape "%2" is left open under max level 1 and finished under 3. "%25%32%35%34%31" then goes
// through "%2541" and "%41" to "A", which it could not reach under the first limit.
TEST_F(Percent, NewLimitsApplyToTheRestOfTheValue)
{
    quiven_percent_limits lim;
    quiven_percent d;
    ASSERT_EQ(quiven_percent_init(&env_, &d, &lim, 1, 1), 0);
    std::string out(64, '\0');
    size_t w = 0;
    // Appends to out at w, so the pieces written under different limits end up as one text. The
    // room passed is what remains of the 64 bytes.
    auto feed = [&](const std::string &s) {
        size_t n = s.size(), m = out.size() - w;
        quiven_percent_decode(&d, s.data(), &n, out.data() + w, &m);
        w += m;
    };
    feed("%41-%2");
    ASSERT_EQ(quiven_percent_set_new_args(&env_, &d, &lim, 3, 1), 0);  // the stack grows
    feed("5%32%35%34%31-");
    ASSERT_EQ(quiven_percent_set_new_args(&env_, &d, &lim, 0, 1), -4);  // level 3 was seen
    feed("%%");
    ASSERT_EQ(quiven_percent_set_new_args(&env_, &d, &lim, 1, 1), -4);  // open "%%" keeps it
    size_t m = out.size() - w;
    quiven_percent_flush(&d, out.data() + w, &m);
    w += m;
    EXPECT_EQ(out.substr(0, w), "A-A-%%");

    // A record with no decoder and nothing seen can be raised freely: level 4 is stored as 5, plus
    // 3 as 3.
    quiven_percent_limits only{};
    only.plus_limit = 1;
    only.level_limit = 2;
    EXPECT_EQ(quiven_percent_set_new_args(&env_, nullptr, &only, 4, 3), 0);
    EXPECT_EQ(only.level_limit, 5u);
    EXPECT_EQ(only.plus_limit, 3u);
    quiven_percent_deinit(&env_, &d);
}

}  // namespace

// MessagePack validation hints: the recorded hints against an independent
// reference, skipping with them, and rejection of truncated and malformed
// data without a read past the buffer (buffers end at a page that cannot
// be read).

#include <gtest/gtest.h>

#include <msgpuck.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "misc/jorvane_msgpuck.h"

namespace {

// ---- a byte-level encoder that can write every form -----------------------

void put_be(std::string &s, uint64_t v, int size)
{
    // Most significant byte first, as MessagePack stores its numbers: v = 300 with size 2 appends
    // 0x01 0x2c. Size 0 appends nothing, which is how head() produces a bare type byte.
    for (int i = size - 1; i >= 0; i--)
        s.push_back(static_cast<char>(v >> (8 * i)));
}

// The value is written at the width asked for, not at the shortest one, so head(0xcd, 1, 2) gives
// cd 00 01 although 1 would fit a single byte. A size below the real width yields a cut header,
// which the malformed cases use.
std::string head(unsigned char first, uint64_t v = 0, int size = 0)
{
    std::string s(1, static_cast<char>(first));
    put_be(s, v, size);
    return s;
}

// The mask keeps the byte in the positive fixint range; a value of 128 would come out as 0.
std::string fixint(unsigned v) { return head(static_cast<unsigned char>(v & 0x7f)); }
std::string array16(uint32_t n) { return head(0xdc, n, 2); }
std::string array32(uint32_t n) { return head(0xdd, n, 4); }
std::string map16(uint32_t n) { return head(0xde, n, 2); }
std::string map32(uint32_t n) { return head(0xdf, n, 4); }
// The count shares the byte with the type bits, so n must stay below 16 here and in fixmap().
// Nothing checks it: fixarray(16) gives 0x90 again, an empty array, and fixmap(16) gives 0x90 too,
// which is not even a map.
std::string fixarray(uint32_t n) { return head(static_cast<unsigned char>(0x90 | n)); }
std::string fixmap(uint32_t n) { return head(static_cast<unsigned char>(0x80 | n)); }

// str/bin of the given width (0 for fixstr) with len bytes of data.
std::string bytes(unsigned char first, int width, uint32_t len)
{
    // With width 0 the argument first is ignored and the length sits in the low five bits, so len
    // must be below 32; 0xa0 | 32 is again 0xa0, a header for an empty string with 32 stray bytes
    // behind it.
    std::string s = width == 0 ? head(static_cast<unsigned char>(0xa0 | len))
                               : head(first, len, width);
    s.append(len, 'x');
    return s;
}

// The length field counts the data only, not the type byte: ext(0xc9, 4, 0) is still six bytes
// long, five of header and one of type.
std::string ext(unsigned char first, int width, uint32_t len)
{
    std::string s = head(first, len, width);
    s.push_back(7);  // the type byte
    s.append(len, 'e');
    return s;
}

std::string repeat(const std::string &v, uint32_t n)
{
    std::string s;
    for (uint32_t i = 0; i < n; i++)
        s += v;
    return s;
}

// Every scalar form once, so that truncation hits each of them; *count
// tells how many values that is.
std::string all_scalars(uint32_t *count)
{
    // In the fixext loop below, size includes the type byte, so it runs 2, 3, 5, 9, 17 for data of
    // 1, 2, 4, 8 and 16 bytes.
    std::string s;
    s += head(0xc0) + head(0xc2) + head(0xc3);                           // nil, false, true
    s += head(0xcc, 200, 1) + head(0xcd, 1, 2) + head(0xce, 1, 4) + head(0xcf, 1, 8);
    s += head(0xd0, 1, 1) + head(0xd1, 1, 2) + head(0xd2, 1, 4) + head(0xd3, 1, 8);
    s += head(0xca, 0, 4) + head(0xcb, 0, 8) + head(0xe0);              // float, double, -32
    s += bytes(0, 0, 3) + bytes(0xd9, 1, 5) + bytes(0xda, 2, 4) + bytes(0xdb, 4, 2);
    s += bytes(0xc4, 1, 3) + bytes(0xc5, 2, 1) + bytes(0xc6, 4, 2);
    // fixext 1, 2, 4, 8, 16: a type byte and the data
    for (unsigned char first = 0xd4, size = 2; first <= 0xd8; first++, size = (size - 1) * 2 + 1)
        s += head(first) + std::string(size, 'f');
    s += ext(0xc7, 1, 3) + ext(0xc8, 2, 1) + ext(0xc9, 4, 0);
    *count = 0;
    // Counted by walking the finished bytes rather than by hand, so that a form added above is
    // included. The caller puts the number in an array header, which has to match exactly for the
    // document to be valid.
    for (const char *p = s.data(); p < s.data() + s.size(); mp_next(&p))
        ++*count;
    return s;
}

// ---- buffers whose last byte is followed by an unreadable page -------------

class GuardedBuffer {
public:
    // The data is placed against the end of the writable part, so that end() is the first byte of
    // the protected page and a read there faults at once. With 4096-byte pages, 10 bytes of data
    // map 8192 bytes and begin_ is base_ + 4086. Empty data maps the protected page alone, and
    // begin_ equals end_.
    explicit GuardedBuffer(const std::string &data)
    {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        pages_ = (data.size() + page - 1) / page * page + page;
        base_ = static_cast<char *>(
            mmap(nullptr, pages_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        EXPECT_NE(base_, MAP_FAILED);
        EXPECT_EQ(mprotect(base_ + pages_ - page, page, PROT_NONE), 0);
        begin_ = base_ + pages_ - page - data.size();
        memcpy(begin_, data.data(), data.size());
        end_ = begin_ + data.size();
    }
    ~GuardedBuffer() { munmap(base_, pages_); }
    // The destructor unmaps the pages, so a copy would unmap them a second time.
    GuardedBuffer(const GuardedBuffer &) = delete;
    GuardedBuffer &operator=(const GuardedBuffer &) = delete;

    const char *begin() const { return begin_; }
    const char *end() const { return end_; }

private:
    char *base_;
    size_t pages_;
    char *begin_;
    char *end_;
};

// Gives each test its own log, memory handle and empty hint record. A test may pass hints_ to
// several checks in a row without freeing it between them, since a check starts by emptying the
// record; TearDown frees what the last one left.
class MpHints : public testing::Test {
protected:
    void SetUp() override
    {
        log_ = jlog_create();
        mem_ = quiven_mem_handle_alloc();
        env_ = {log_, mem_};
    }
    void TearDown() override
    {
        // The hints are released through mem_, so this has to come before the reference to mem_ is
        // dropped.
        jorvane_mp_hints_free(mem_, &hints_);
        quiven_mem_handle_unref(mem_);
        jlog_unref(log_);
    }

    // Both validators refuse the buffer, at the same place and with the
    // hints left empty; returns that place as an offset.
    size_t expect_refused(const GuardedBuffer &buf)
    {
        // The two ways of calling report failure differently: with an environment the error code
        // is the return value, without one the return value is 1 and the code is in errno.
        const char *cur = buf.begin();
        EXPECT_EQ(jorvane_mp_check(&env_, &cur, buf.end(), &hints_), EFAULT);
        EXPECT_GE(cur, buf.begin());
        EXPECT_LE(cur, buf.end());
        EXPECT_EQ(hints_.count, 0u);
        EXPECT_EQ(hints_.items, nullptr);

        const char *plain = buf.begin();
        // Cleared first, so that an EFAULT left over from an earlier call cannot satisfy the check
        // below.
        errno = 0;
        EXPECT_EQ(jorvane_mp_check(nullptr, &plain, buf.end(), nullptr), 1);
        EXPECT_EQ(errno, EFAULT);
        EXPECT_EQ(plain, cur);
        return static_cast<size_t>(cur - buf.begin());
    }

    jlog *log_ = nullptr;
    quiven_mem_handle *mem_ = nullptr;
    quiven_env env_{};
    jorvane_mp_hints hints_{nullptr, 0, 0};
};

// ---- the reference: every container of a valid document, by msgpuck -------

struct RefHint {
    size_t start;
    size_t length;
};

// Walks the value at *p, appending every array and map (in start order).
void reference_containers(const char *base, const char **p, std::vector<RefHint> *out)
{
    // Recursive walk in document order. Decoding the header moves *p onto the first element, and
    // each nested call moves it past one value, so after the loop *p stands behind the container
    // and the length is the distance from start.
    const char *start = *p;
    const mp_type t = mp_typeof(**p);
    if (t != MP_ARRAY && t != MP_MAP) {
        mp_next(p);
        return;
    }
    // A map holds a key and a value per pair. The doubling is done in 64 bits because 2^31 pairs
    // would wrap to 0 in 32.
    uint64_t n = t == MP_ARRAY ? mp_decode_array(p) : 2 * uint64_t{mp_decode_map(p)};
    // The entry is appended before the children are visited, which puts a parent ahead of its
    // contents, and its length is filled in afterwards. It is kept by index because the recursive
    // calls append to the same vector and may move its storage.
    size_t slot = out->size();
    out->push_back({static_cast<size_t>(start - base), 0});
    for (uint64_t i = 0; i < n; i++)
        reference_containers(base, p, out);
    (*out)[slot].length = static_cast<size_t>(*p - start);
}

// One hint in comparable form, with an offset in place of a pointer. The field end is the index of
// the first later hint that lies outside this container, or the number of hints if there is none;
// a hint without hinted contents has its own index plus one.
struct Expected {
    size_t start, length;
    uint32_t end;
};

std::vector<Expected> reference_hints(const std::string &doc)
{
    // Computed in two passes: first drop the containers that are too short, then number the rest,
    // since end counts kept hints only. A container is longer than anything inside it, so a
    // dropped one never has a kept one within.
    std::vector<RefHint> all;
    const char *p = doc.data();
    reference_containers(doc.data(), &p, &all);
    std::vector<Expected> kept;
    for (const RefHint &h : all)
        if (h.length >= JORVANE_MP_HINT_MIN)
            kept.push_back({h.start, h.length, 0});
    for (size_t i = 0; i < kept.size(); i++) {
        uint32_t e = static_cast<uint32_t>(i + 1);
        // The starts are in ascending order, so the hints inside kept[i] follow it directly and
        // the scan can stop at the first one outside. For hints at 0, 1, 204 and 205 with lengths
        // 408, 203, 204 and 203, the second ends at 1 + 203 = 204, so the third is outside it and
        // its end is 2.
        while (e < kept.size() && kept[e].start < kept[i].start + kept[i].length)
            e++;
        kept[i].end = e;
    }
    return kept;
}

// Turns the recorded pointers into offsets from base, which must be the start of the very buffer
// that was checked.
std::vector<Expected> recorded(const jorvane_mp_hints &h, const char *base)
{
    std::vector<Expected> v;
    for (uint32_t i = 0; i < h.count; i++)
        v.push_back({static_cast<size_t>(h.items[i].start - base), h.items[i].length,
                     h.items[i].end});
    return v;
}

bool operator==(const Expected &a, const Expected &b)
{
    return a.start == b.start && a.length == b.length && a.end == b.end;
}

// Found by googletest through the argument type; without it a failed comparison would print the
// raw bytes of the struct.
void PrintTo(const Expected &e, std::ostream *os)
{
    *os << "{start " << e.start << ", length " << e.length << ", end " << e.end << "}";
}

// ---- random documents -------------------------------------------------------

std::string random_scalar_or_container(std::mt19937 &rng, int depth, size_t *budget);

// A random value; once *budget bytes have been spent, only one-byte
// integers follow, which keeps documents small.
std::string random_value(std::mt19937 &rng, int depth, size_t *budget)
{
    // Elements promised by a container header must still be written when the budget is gone, so
    // one-byte values fill them in and the document stays valid.
    if (*budget == 0)
        return fixint(0);
    std::string v = random_scalar_or_container(rng, depth, budget);
    // Only scalars are charged here, because the values inside a container have already charged
    // themselves. The min() stops the unsigned budget at 0: a 20-byte string with 5 bytes left
    // would otherwise wrap it to a huge number.
    if (mp_typeof(v[0]) != MP_ARRAY && mp_typeof(v[0]) != MP_MAP)
        *budget -= std::min(*budget, v.size());
    return v;
}

std::string random_scalar_or_container(std::mt19937 &rng, int depth, size_t *budget)
{
    // At depth 0 only the nine scalar picks remain, which ends the recursion. Above that, 9 of 16
    // picks are scalars, 9 to 11 are arrays and 12 to 15 are maps.
    const unsigned pick = rng() % (depth > 0 ? 16 : 9);
    switch (pick) {
    case 0: return fixint(rng() % 128);
    case 1: return head(0xcd, rng() % 65536, 2);
    case 2: return head(0xd3, rng(), 8);
    case 3: return head(0xcb, rng(), 8);
    case 4: return bytes(0, 0, rng() % 32);
    case 5: return bytes(0xd9, 1, rng() % 200);
    case 6: return bytes(0xda, 2, rng() % 300);
    case 7: return bytes(0xc4, 1, rng() % 40);
    case 8: return ext(0xc7, 1, rng() % 20);
    default: break;
    }
    // Containers in every header form, some empty, some long.
    const uint32_t n = rng() % 4 == 0 ? 0 : rng() % 4 == 0 ? 20 + rng() % 30 : rng() % 15;
    const bool map = pick >= 12;
    std::string s;
    switch (pick % 4) {
    // The one-byte headers hold a count of at most 15, so larger containers fall back to a wider
    // form. The 16-bit and 32-bit forms are also used for small counts, where the header is longer
    // than it needs to be.
    case 0: s = n < 16 ? (map ? fixmap(n) : fixarray(n)) : (map ? map16(n) : array16(n)); break;
    case 1: s = map ? map16(n) : array16(n); break;
    case 2: s = map ? map32(n) : array32(n); break;
    default: s = n < 16 ? (map ? fixmap(n) : fixarray(n)) : (map ? map32(n) : array32(n)); break;
    }
    for (uint32_t i = 0; i < (map ? 2 * n : n); i++)
        s += random_value(rng, depth - 1, budget);
    return s;
}

// Documents of about max_size bytes at most, each with at least one hinted
// container.
std::vector<std::string> random_documents(int count, size_t max_size)
{
    // The seed is fixed and the generator is created anew for each call, so the same arguments
    // give the same documents in every run and a failure can be repeated.
    std::mt19937 rng(77);
    std::vector<std::string> docs;
    while (static_cast<int>(docs.size()) < count) {
        size_t budget = max_size;
        std::string d = random_value(rng, 4, &budget);
        // Scalars and short containers are thrown away and drawn again, so the loop may take more
        // rounds than count.
        if (!reference_hints(d).empty())
            docs.push_back(d);
    }
    return docs;
}

// ---- the cases ------------------------------------------------------------

TEST_F(MpHints, DocumentsOfThePart)
{
    // An array16 header takes three bytes, so arr200 is 203 bytes long, inner is 3 + 147 = 150,
    // and outer is 3 + 150 + 147 = 300 with inner at offset 3. The expected hints below follow
    // from these sums.
    const std::string arr200 = array16(200) + repeat(fixint(1), 200);
    const std::string inner = array16(147) + repeat(fixint(2), 147);
    const std::string outer = array16(148) + inner + repeat(fixint(3), 147);
    const struct {
        const char *name;
        std::string doc;
        std::vector<Expected> hints;
    } cases[] = {
        {"single integer", fixint(5), {}},
        {"array of 200 one-byte integers", arr200, {{0, 203, 1}}},
        {"map of 10 short pairs", fixmap(10) + repeat(fixint(1) + fixint(2), 10), {}},
        {"150-byte array inside a 300-byte array", outer, {{0, 300, 2}, {3, 150, 2}}},
        {"empty array16 inside a short array", fixarray(2) + array16(0) + fixint(1), {}},
        {"empty array16 inside a hinted array",
         array16(130) + array16(0) + repeat(fixint(1), 129), {{0, 135, 1}}},
        {"empty map32 then a hinted sibling",
         fixarray(3) + map32(0) + arr200 + fixint(9), {{0, 210, 2}, {6, 203, 2}}},
        {"hinted map", map16(64) + repeat(fixint(1) + fixint(2), 64), {{0, 131, 1}}},
        {"two hinted siblings, the second with a hinted child",
         fixarray(2) + arr200 + fixarray(1) + arr200,
         {{0, 408, 4}, {1, 203, 2}, {204, 204, 4}, {205, 203, 4}}},
        {"container of exactly 128 bytes", array16(125) + repeat(fixint(1), 125), {{0, 128, 1}}},
        {"container of 127 bytes", array16(124) + repeat(fixint(1), 124), {}},
    };
    // The expectations are written by hand and both the library and the reference are held to
    // them, which is what lets the random tests rely on the reference alone.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        GuardedBuffer buf(c.doc);
        const char *cur = buf.begin();
        ASSERT_EQ(jorvane_mp_check(&env_, &cur, buf.end(), &hints_), 0);
        EXPECT_EQ(cur, buf.end());
        EXPECT_EQ(recorded(hints_, buf.begin()), c.hints);
        EXPECT_EQ(reference_hints(c.doc), c.hints);  // the reference agrees

        // Without an environment and a record the same call only validates, and must stop at the
        // same place.
        cur = buf.begin();
        EXPECT_EQ(jorvane_mp_check(nullptr, &cur, buf.end(), nullptr), 0);
        EXPECT_EQ(cur, buf.end());
    }
}

TEST_F(MpHints, OneValueIsValidatedAndTheCursorStopsAfterIt)
{
    // The byte 0xc1 is no valid MessagePack, yet the check succeeds: it ends with the one-element
    // array, at offset 2, before it reaches the second integer.
    const std::string doc = fixarray(1) + fixint(1) + fixint(2) + head(0xc1);
    const char *cur = doc.data();
    EXPECT_EQ(jorvane_mp_check(&env_, &cur, doc.data() + doc.size(), &hints_), 0);
    EXPECT_EQ(cur - doc.data(), 2);
}

TEST_F(MpHints, RandomDocumentsMatchTheReference)
{
    int nested = 0;  // documents with a hinted container inside another
    for (const std::string &doc : random_documents(100, 1 << 14)) {
        GuardedBuffer buf(doc);
        const char *cur = buf.begin();
        ASSERT_EQ(jorvane_mp_check(&env_, &cur, buf.end(), &hints_), 0);
        ASSERT_EQ(cur, buf.end());
        ASSERT_EQ(recorded(hints_, buf.begin()), reference_hints(doc));
        // An end beyond the next index means that at least one other hint lies inside this one.
        // The break counts a document once, and the final expectation makes sure that the random
        // documents do exercise nesting.
        for (uint32_t i = 0; i < hints_.count; i++)
            if (hints_.items[i].end > i + 1) {
                nested++;
                break;
            }
    }
    EXPECT_GT(nested, 10);
}

// Skipping from every value of a document lands where msgpuck's own skipper
// lands, and the position's index names the hint that comes next.
void walk(const char *p, const jorvane_mp_hints &h, int *skipped)
{
    // The position starts at index 0 for every value, so the skip has to pass over hints that
    // begin before p by itself.
    const char *want = p;
    mp_next(&want);
    jorvane_mp_hint_pos pos = {&h, 0};
    const char *got = p;
    jorvane_mp_next(&got, &pos, &h);
    ASSERT_EQ(got, want);
    (*skipped)++;
    // The index wanted afterwards: pass the hints that start before p, and if one starts exactly
    // at p, jump to its end, past all hints within it. With hints at 0, 1, 204 and 205, skipping
    // the array at 1 gives 2, and so does skipping an integer at offset 4, as the hint at 204 is
    // next in both cases.
    uint64_t expected = 0;
    while (expected < h.count && h.items[expected].start < p)
        expected++;
    if (expected < h.count && h.items[expected].start == p)
        expected = h.items[expected].end;
    EXPECT_EQ(pos.index, expected);

    const mp_type t = mp_typeof(*p);
    if (t != MP_ARRAY && t != MP_MAP)
        return;
    const char *q = p;
    uint64_t n = t == MP_ARRAY ? mp_decode_array(&q) : 2 * uint64_t{mp_decode_map(&q)};
    for (uint64_t i = 0; i < n; i++) {
        // The nested call works on its own copy of the pointer, so q has to be advanced here with
        // msgpuck's skipper, independent of the function being tested.
        walk(q, h, skipped);
        mp_next(&q);
    }
}

TEST_F(MpHints, NextSkipsEveryValueLikeMsgpuck)
{
    for (const std::string &doc : random_documents(30, 1 << 13)) {
        GuardedBuffer buf(doc);
        const char *cur = buf.begin();
        ASSERT_EQ(jorvane_mp_check(&env_, &cur, buf.end(), &hints_), 0);
        int skipped = 0;
        walk(buf.begin(), hints_, &skipped);
        // A document with a hint is a container with at least one element, so more than the root
        // must have been visited.
        EXPECT_GT(skipped, 1);
    }
    // Without hints it still skips.
    const std::string doc = fixarray(2) + bytes(0xdb, 4, 3) + map16(1) + fixint(1) + fixint(2);
    const char *cur = doc.data();
    jorvane_mp_next(&cur, nullptr, nullptr);
    EXPECT_EQ(cur, doc.data() + doc.size());
}

// Every strict prefix of a valid document is truncated: both validators
// refuse it, read nothing past it, and leave the hints empty.
TEST_F(MpHints, EveryTruncationIsRefusedWithoutReadingPastTheEnd)
{
    uint32_t scalars;
    const std::string all = all_scalars(&scalars);
    // Chosen so that a cut can fall in a run of small elements, in each scalar form, in wide
    // container headers, and in long strings, bin and ext data.
    std::vector<std::string> docs = {
        fixarray(15) + repeat(fixint(0), 15),
        array32(scalars) + all,
        map32(1) + bytes(0xda, 2, 150) + array16(140) + repeat(bytes(0, 0, 1), 140),
        fixmap(2) + fixint(1) + array16(0) + fixint(2) + array16(3) + bytes(0xdb, 4, 200) +
            ext(0xc9, 4, 130) + bytes(0xc6, 4, 129),
    };
    // Kept small because the loop below maps a new buffer for every prefix length, so the work
    // grows with the square of the document size.
    for (const std::string &d : random_documents(10, 800))
        docs.push_back(d);

    for (const std::string &doc : docs) {
        {
            // The whole document must pass first; otherwise the refusals below could come from a
            // bad document and not from the cut. It may also leave hints in the record, which the
            // first refusal then has to clear.
            const char *cur = doc.data();
            ASSERT_EQ(jorvane_mp_check(&env_, &cur, doc.data() + doc.size(), &hints_), 0);
            ASSERT_EQ(cur, doc.data() + doc.size());
        }
        for (size_t len = 0; len < doc.size(); len++) {
            SCOPED_TRACE(len);
            expect_refused(GuardedBuffer(doc.substr(0, len)));
        }
    }
}

TEST_F(MpHints, MalformedAndOverlongDataIsRefused)
{
    // The stop offsets follow a pattern. A bad type byte leaves the cursor on that byte. A cut
    // number or length field leaves it just after the type byte. A length that is readable but too
    // large leaves it after the length, and for ext32 after the type byte as well: 5 + 1 = 6. A
    // container with too many elements is refused right after its header, before any element is
    // read.
    const struct {
        const char *name;
        std::string doc;
        size_t stop;  // where the cursor is left
    } cases[] = {
        {"empty buffer", "", 0},
        {"never-used byte", head(0xc1), 0},
        {"never-used byte inside an array", fixarray(2) + fixint(1) + head(0xc1), 2},
        // Counts that wrap a 32-bit element counter must not pass as done.
        {"array32 of 2^32-1 elements", array32(0xffffffffu) + fixint(1), 5},
        {"map32 of 2^31 pairs", map32(0x80000000u) + fixint(1) + fixint(2), 5},
        {"array16 with more elements than bytes", array16(4) + fixint(1) + fixint(2), 3},
        {"str32 running past the end", head(0xdb, 0xffffff00u, 4) + "ab", 5},
        {"str8 running past the end", head(0xd9, 16, 1) + "abc", 2},
        {"str16 length cut", head(0xda) + "\x01", 1},
        {"bin8 running past the end", head(0xc4, 5, 1) + "ab", 2},
        {"ext8 without its type byte", head(0xc7, 0, 1), 1},
        {"ext32 running past the end", head(0xc9, 4, 4) + "\x01" + "abc", 6},
        {"fixext 4 cut", head(0xd6) + "\x01" + "ab", 1},
        {"uint64 cut", head(0xcf) + "1234567", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(expect_refused(GuardedBuffer(c.doc)), c.stop);
    }
}

TEST_F(MpHints, FailureAfterRecordedHintsEmptiesTheRecordAndItCanBeReused)
{
    const std::string arr200 = array16(200) + repeat(fixint(1), 200);
    // A complete hinted array, then a string that runs past the end.
    const std::string bad = fixarray(2) + arr200 + head(0xd9, 50, 1) + "short";
    const char *cur = bad.data();
    EXPECT_EQ(jorvane_mp_check(&env_, &cur, bad.data() + bad.size(), &hints_), EFAULT);
    // Offset 206: one byte of outer header, the 203 bytes of the finished array, then the two
    // header bytes of the string, whose 50 bytes are not there.
    EXPECT_EQ(cur, bad.data() + 1 + arr200.size() + 2);
    EXPECT_EQ(hints_.count, 0u);
    EXPECT_EQ(hints_.items, nullptr);

    // The same record serves again and is emptied before each check.
    const std::string two = fixarray(2) + arr200 + arr200;
    // If the second round added to the record without emptying it, there would be six hints where
    // three are expected.
    for (int round = 0; round < 2; round++) {
        cur = two.data();
        ASSERT_EQ(jorvane_mp_check(&env_, &cur, two.data() + two.size(), &hints_), 0);
        EXPECT_EQ(recorded(hints_, two.data()),
                  (std::vector<Expected>{{0, 407, 3}, {1, 203, 2}, {204, 203, 3}}));
    }
}

// Many hints and a deep stack: both arrays grow past their first 16 entries.
TEST_F(MpHints, HintsAndStackGrow)
{
    // 40 nested two-element arrays around a hinted array16; every level
    // is hinted and open at once.
    std::string doc;
    const int depth = 40;
    // The headers come first and the closing integers after the core, so each level is an array of
    // the next level and a 0. The core is 203 bytes and a level adds two, which makes the
    // outermost array 283 bytes and keeps all 41 containers above the limit.
    for (int i = 0; i < depth; i++)
        doc += fixarray(2);
    doc += array16(200) + repeat(fixint(1), 200);
    for (int i = 0; i < depth; i++)
        doc += fixint(0);
    const char *cur = doc.data();
    ASSERT_EQ(jorvane_mp_check(&env_, &cur, doc.data() + doc.size(), &hints_), 0);
    EXPECT_EQ(cur, doc.data() + doc.size());
    EXPECT_EQ(hints_.count, static_cast<uint32_t>(depth + 1));
    EXPECT_GE(hints_.capacity, hints_.count);
    EXPECT_EQ(recorded(hints_, doc.data()), reference_hints(doc));
}

}  // namespace

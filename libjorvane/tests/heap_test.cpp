// Heaps and the shared map: growth of the three back ends, writing through
// offsets while the heap moves, sealing, reading a sealed file in place
// from another process, the read-only refusals, and damaged files refused
// by the checked accessors instead of followed.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/quiven_heap.h"
#include "jlog.h"
#include "log_capture.h"
#include "quiven.h"
#include "shm/jorvane_shm_map.h"

namespace {

// ---- fixtures ---------------------------------------------------------------

// A logger that records every message, and a scratch directory.
class HeapTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The logger keeps a pointer to lines_, so the vector must stay alive until TearDown has
        // dropped the logger.
        log_ = capturing_logger(record_line, &lines_);
        ASSERT_NE(log_, nullptr);
        // mkdtemp rewrites the X's in place, so the template has to be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/heap_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    // Runs after the locals of the test body are gone, so a HeapPtr has released its map, with any
    // commit to the file that this brings, before the directory is removed.
    void TearDown() override
    {
        jlog_unref(log_);
        std::filesystem::remove_all(dir_);
    }

    std::string path(const char *name) const { return dir_ + "/" + name; }

    // The one "shm.map" err line logged since the last call.
    std::string take_line()
    {
        std::vector<LoggedLine> seen;
        // The swap also empties the record, so lines that were already looked at cannot count
        // against a later check.
        seen.swap(lines_);
        // Any count but one gives a text such as "<0 lines>", which matches no expected message
        // and shows the count in the failure output.
        if (seen.size() != 1) return "<" + std::to_string(seen.size()) + " lines>";
        EXPECT_EQ(seen[0].facility, "shm.map");
        EXPECT_EQ(seen[0].severity, uint32_t(JLOG_ERR));
        return seen[0].text;
    }

    jlog *log_ = nullptr;
    std::vector<LoggedLine> lines_;
    std::string dir_;
};

// A failed stat gives UINT64_MAX rather than 0, so a missing file cannot pass for an empty one.
uint64_t file_size(const std::string &p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0 ? uint64_t(st.st_size) : UINT64_MAX;
}

// Reads the file through its own stream, independent of any mapping. A file that cannot be opened
// gives "", the same as an empty one; NUL bytes are kept because each piece is appended by length.
std::string file_bytes(const std::string &p)
{
    std::string s;
    FILE *f = fopen(p.c_str(), "rb");
    if (f == nullptr) return s;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) s.append(buf, n);
    fclose(f);
    return s;
}

// Mode "wb" cuts an existing file to nothing before writing. A failed ASSERT here only leaves this
// function, and the calling test goes on.
void write_file(const std::string &p, const std::string &bytes)
{
    FILE *f = fopen(p.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
}

// Whether the byte at p can be written: the kernel answers EFAULT for a
// read-only page instead of raising a signal.  The byte keeps its value.
bool writable(const char *p)
{
    int fds[2];
    if (pipe(fds) != 0) return false;
    // The write copies the byte from p into the pipe and the read stores it back at p, so the read
    // is the step that needs a writable page. If the write fails, && skips the read, which would
    // otherwise wait on an empty pipe whose write end is still open.
    bool ok = write(fds[1], p, 1) == 1 && read(fds[0], const_cast<char *>(p), 1) == 1;
    close(fds[0]);
    close(fds[1]);
    return ok;
}

// ---- a sample document, written through offsets only ---------------------
//
// root   (offset 0, 32 bytes): u64 magic, u64 count, i64 table, i64 name
// table  count i64 record offsets
// record (32 bytes): u32 id, u32 zero, i64 value, i64 text, i64 prev (-1 for
//        the first record)
// name, text: heap strings (u64 length, bytes, 0)

constexpr uint64_t kMagic = 0x31706165686a76ULL;
// Two reservations per record make 400 in all, enough to force growth many times over on a heap
// that starts at 4096 bytes.
constexpr uint32_t kRecords = 200;
constexpr char kName[] = "sample document";

// The length varies from record to record and the letter shows which one it is: record 0 has an
// empty text, record 5 has 185 times 'f', record 9 has 33 times 'j' (333 % 300). Lengths that are
// not multiples of 8 also leave padding between reservations.
std::string record_text(uint32_t i) { return std::string((i * 37) % 300, char('a' + i % 26)); }
// Record 0 holds 7 and record 1 holds -999996; from there on the values are negative, so the sign
// must survive storing and loading.
int64_t record_value(uint32_t i) { return int64_t(i) * -1000003 + 7; }

// Appends one heap string and returns its offset, or -1 when the reservation fails. An offset
// stays valid when the heap moves, which a pointer would not.
int64_t put_str(quiven_heap *heap, const std::string &s, jlog *log)
{
    // 8 bytes of length, the text and one 0 byte: "abc" takes 12. The 0 byte is not written here;
    // it relies on reserved memory reading as zero.
    int64_t off = quiven_heap_reserve(heap, 9 + s.size(), log);
    if (off < 0) return -1;
    EXPECT_TRUE(quiven_heap_store<uint64_t>(heap, off, s.size()));
    memcpy(heap->base + off + 8, s.data(), s.size());  // base as it is now
    return off;
}

// Returns false at the first failed reservation.
bool write_sample(quiven_heap *heap, jlog *log)
{
    // The root must be the first reservation, because check_sample looks for it at offset 0. A
    // heap that already holds something gives another offset and the writer stops.
    int64_t root = quiven_heap_reserve(heap, 32, log);
    if (root != 0) return false;
    std::vector<int64_t> recs;
    int64_t prev = QUIVEN_HEAP_NONE;
    for (uint32_t i = 0; i < kRecords; i++) {
        // The text goes in before its record, so its offset is known when the record is filled in.
        // Both results are tested before anything is stored.
        int64_t text = put_str(heap, record_text(i), log);
        int64_t rec = quiven_heap_reserve(heap, 32, log);
        if (text < 0 || rec < 0) return false;
        bool ok = quiven_heap_store<uint32_t>(heap, rec, i) &&
                  quiven_heap_store<int64_t>(heap, rec + 8, record_value(i)) &&
                  quiven_heap_store<int64_t>(heap, rec + 16, text) &&
                  quiven_heap_store<int64_t>(heap, rec + 24, prev);
        if (!ok) return false;
        recs.push_back(rec);
        // Each record refers back to the one before it, which makes a chain from the last record
        // to record 0.
        prev = rec;
    }
    int64_t table = quiven_heap_reserve(heap, 8 * recs.size(), log);
    // The name is the last thing in the heap. With 15 characters it takes 24 bytes, a multiple of
    // 8, so the last used byte is its terminating 0; the truncation cases of the damage test build
    // on that.
    int64_t name = put_str(heap, kName, log);
    if (table < 0 || name < 0) return false;
    for (size_t i = 0; i < recs.size(); i++)
        if (!quiven_heap_store<int64_t>(heap, table + 8 * int64_t(i), recs[i])) return false;
    // The root is filled in last, since the offsets of the table and the name are not known
    // before.
    return quiven_heap_store<uint64_t>(heap, root, kMagic) &&
           quiven_heap_store<uint64_t>(heap, root + 8, recs.size()) &&
           quiven_heap_store<int64_t>(heap, root + 16, table) &&
           quiven_heap_store<int64_t>(heap, root + 24, name);
}

// Reads every value of the sample in place.  "" when all are as written;
// otherwise why not: "refused ..." where a reference or a length did not
// lie within the heap, "wrong ..." where a value differs.
std::string check_sample(const quiven_heap *heap)
{
    // The order of the checks decides which answer a damaged heap gets: root, magic, name, table,
    // count, then the records one by one. Damage that hits both the name and the table is
    // therefore reported as "refused name".
    uint64_t magic, count, len;
    int64_t table, name;
    if (!quiven_heap_load(heap, 0, &magic) || !quiven_heap_load(heap, 8, &count) ||
        !quiven_heap_load(heap, 16, &table) || !quiven_heap_load(heap, 24, &name))
        return "refused root";
    if (magic != kMagic) return "wrong magic";
    const char *s = quiven_heap_str_at(heap, name, &len);
    if (s == nullptr) return "refused name";
    if (std::string(s, len) != kName) return "wrong name";
    // The span is checked with the stored count before that count is compared with kRecords, so a
    // count too large for the heap answers "refused table" and not "wrong count".
    const char *tab = quiven_heap_span_n(heap, table, 0, count, 8);
    if (tab == nullptr) return "refused table";
    if (count != kRecords) return "wrong count";
    for (uint32_t i = 0; i < count; i++) {
        int64_t rec, text, prev;
        // Copying the bytes out avoids assuming that tab, a plain char pointer, is aligned for an
        // int64_t.
        memcpy(&rec, tab + 8 * i, 8);
        uint32_t id;
        int64_t value;
        // The span covers the whole 32 bytes of the record, so one that starts inside the heap but
        // runs over its end is refused before its fields are read.
        if (quiven_heap_span(heap, rec, 32) == nullptr || !quiven_heap_load(heap, rec, &id) ||
            !quiven_heap_load(heap, rec + 8, &value) || !quiven_heap_load(heap, rec + 16, &text) ||
            !quiven_heap_load(heap, rec + 24, &prev))
            return "refused record " + std::to_string(i);
        if (id != i || value != record_value(i)) return "wrong record " + std::to_string(i);
        if ((s = quiven_heap_str_at(heap, text, &len)) == nullptr)
            return "refused text " + std::to_string(i);
        if (std::string(s, len) != record_text(i)) return "wrong text " + std::to_string(i);
        // The first record has no predecessor: its prev must be the -1 marker and must not be
        // followed.
        if (i == 0) {
            if (prev != QUIVEN_HEAP_NONE) return "wrong prev 0";
            continue;
        }
        uint32_t prev_id;
        // Only the 4-byte id at prev is loaded. That is enough to show that the reference leads to
        // record i - 1.
        if (!quiven_heap_load(heap, prev, &prev_id)) return "refused prev " + std::to_string(i);
        if (prev_id != i - 1) return "wrong prev " + std::to_string(i);
    }
    return "";
}

// Lets a unique_ptr give back its one reference however a test ends, including by an ASSERT that
// returns early. Such a release passes no logger, so a test interested in its result or log lines
// calls quiven_heap_unref itself.
struct HeapUnref {
    void operator()(quiven_heap *h) const { quiven_heap_unref(h, nullptr); }
};
using HeapPtr = std::unique_ptr<quiven_heap, HeapUnref>;

// Takes over the reference of a newly opened map. The null test comes first because the address of
// a member of a null map must not be formed; a failed open thus becomes an empty HeapPtr.
HeapPtr map_ptr(jorvane_shm_map *m) { return HeapPtr(m != nullptr ? &m->heap : nullptr); }

// ---- back ends ----------------------------------------------------------------

TEST_F(HeapTest, AnonymousHeapDoublesCommitsAndSeals)
{
    HeapPtr heap(quiven_heap_create(0, log_));
    ASSERT_NE(heap, nullptr);
    EXPECT_EQ(heap->size, 4096u);
    EXPECT_EQ(heap->used, 0u);
    EXPECT_EQ(heap->refs, 1u);

    // 5000 bytes do not fit into 4096, so the size doubles once to 8192.
    EXPECT_EQ(quiven_heap_reserve(heap.get(), 5000, log_), 0);
    EXPECT_EQ(heap->size, 8192u);
    // 5000 is already a multiple of 8 and needs no padding. One byte brings used to 5001, which
    // the next reservation rounds up to 5008.
    EXPECT_EQ(quiven_heap_reserve(heap.get(), 1, log_), 5000);
    EXPECT_EQ(quiven_heap_reserve(heap.get(), 1, log_), 5008);  // rounded up to 8
    // With an alignment of 4 the used count of 5009 rounds up only to 5012, not to 5016.
    EXPECT_EQ(quiven_heap_reserve_aligned(heap.get(), 4, 4, log_), 5012);
    EXPECT_EQ(heap->used, 5016u);
    EXPECT_EQ(heap->size, 8192u);
    EXPECT_EQ(heap->base[8191], 0);  // grown memory reads as zero

    ASSERT_TRUE(quiven_heap_store<uint64_t>(heap.get(), 5000, 42));
    EXPECT_EQ(quiven_heap_commit(heap.get(), log_), 0);
    // The commit cuts the size down from 8192 to the used bytes but leaves the memory writable;
    // only the seal below takes write access away.
    EXPECT_EQ(heap->size, 5016u);
    EXPECT_TRUE(writable(heap->base));
    EXPECT_EQ(quiven_heap_seal(heap.get(), log_), 0);
    EXPECT_FALSE(writable(heap->base));
    // Byte 5015 is the last used one and lies beyond the first 4096 bytes, so the protection is
    // seen to reach past the first page.
    EXPECT_FALSE(writable(heap->base + 5015));
    uint64_t v = 0;
    EXPECT_TRUE(quiven_heap_load(heap.get(), 5000, &v));
    EXPECT_EQ(v, 42u);
    EXPECT_TRUE(lines_.empty());
}

// The testing back end shifts base further into its allocation at each extension, so a pointer
// held across a reservation goes stale at once and such a mistake shows up early.
TEST_F(HeapTest, TestingHeapMovesItsContentOnEveryExtension)
{
    HeapPtr heap(quiven_heap_create(QUIVEN_HEAP_F_TESTING, log_));
    ASSERT_NE(heap, nullptr);
    // The cast reaches the back end's own fields behind the common heap and holds only while the
    // heap is the first member of the testing struct.
    auto *t = reinterpret_cast<quiven_heap_testing *>(heap.get());
    EXPECT_EQ(heap->size, 0u);
    EXPECT_EQ(t->real_size, 4096u);
    EXPECT_EQ(heap->base, t->real);

    ASSERT_EQ(quiven_heap_append(heap.get(), "12345678", 8, log_), 0);
    EXPECT_EQ(heap->base - t->real, 8);
    EXPECT_EQ(heap->size, 8u);
    ASSERT_EQ(quiven_heap_append(heap.get(), "abcdefgh", 8, log_), 8);
    EXPECT_EQ(heap->base - t->real, 16);  // two extensions: 16 bytes in all
    EXPECT_EQ(std::string(heap->base, 16), "12345678abcdefgh");

    // A reservation past the allocation reallocates it and still moves.
    ASSERT_EQ(quiven_heap_reserve(heap.get(), 10000, log_), 16);
    EXPECT_EQ(heap->base - t->real, 24);
    // 24 bytes of shift, then 16 + 10000 = 10016 bytes of heap, and at least 8 bytes left over.
    EXPECT_GE(t->real_size, 24u + 10016u + 8u);
    EXPECT_EQ(std::string(heap->base, 16), "12345678abcdefgh");
    EXPECT_EQ(heap->base[10015], 0);
    EXPECT_EQ(quiven_heap_commit(heap.get(), log_), 0);
    EXPECT_EQ(quiven_heap_seal(heap.get(), log_), 0);
}

// Uses a raw pointer because the test drops both references by hand; a HeapPtr would drop one
// more. The return value of unref tells whether the heap is still held (1) or was released (0).
TEST_F(HeapTest, ReferencesAreCounted)
{
    quiven_heap *heap = quiven_heap_create(0, log_);
    ASSERT_NE(heap, nullptr);
    quiven_heap_ref(heap);
    EXPECT_EQ(heap->refs, 2u);
    EXPECT_EQ(quiven_heap_unref(heap, log_), 1);
    EXPECT_EQ(quiven_heap_unref(heap, log_), 0);  // released (ASan checks the rest)
}

// Growth that cannot be represented fails with EOVERFLOW (75) and last
// error 1, on every back end, and leaves the heap as it was.
TEST_F(HeapTest, OverflowingGrowthFailsAndChangesNothing)
{
    std::vector<std::pair<const char *, HeapPtr>> heaps;
    heaps.emplace_back("anonymous", HeapPtr(quiven_heap_create(0, log_)));
    heaps.emplace_back("testing", HeapPtr(quiven_heap_create(QUIVEN_HEAP_F_TESTING, log_)));
    heaps.emplace_back("shared", map_ptr(jorvane_shm_open_map_rw(path("o").c_str(), 4096, log_)));
    for (auto &[name, heap] : heaps) {
        SCOPED_TRACE(name);
        ASSERT_NE(heap, nullptr);
        // The single byte gives the heap content to compare afterwards and moves the next
        // 8-aligned offset to 8, so the sums below start from there.
        ASSERT_EQ(quiven_heap_append(heap.get(), "x", 1, log_), 0);
        // A copy of the struct, not of the memory: it serves to compare base, size and used after
        // the failures.
        const quiven_heap before = *heap;
        // From offset 8, UINT64_MAX wraps around, UINT64_MAX - 8 ends exactly at UINT64_MAX
        // without wrapping, and INT64_MAX ends beyond the largest signed offset. The last case is
        // small but has an alignment of 0, which is refused in the same way.
        const struct { uint64_t n; uint64_t align; } cases[] = {
            {UINT64_MAX, 8}, {UINT64_MAX - 8, 8}, {uint64_t(INT64_MAX), 8}, {1, 0},
        };
        for (const auto &c : cases) {
            // Both error values are reset for each case, so one left by the case before cannot
            // satisfy the checks.
            quiven_set_last_error(0);
            errno = 0;
            EXPECT_EQ(quiven_heap_reserve_aligned(heap.get(), c.n, c.align, log_), -1) << c.n;
            EXPECT_EQ(errno, EOVERFLOW);
            EXPECT_EQ(quiven_get_last_error(), QUIVEN_ERR_NOMEM);
        }
        errno = 0;
        // The back end's own extend returns the error number itself, where the reserve functions
        // return -1.
        EXPECT_EQ(heap->extend(heap.get(), UINT64_MAX, log_), EOVERFLOW);
        EXPECT_EQ(errno, EOVERFLOW);
        EXPECT_EQ(heap->base, before.base);
        EXPECT_EQ(heap->size, before.size);
        EXPECT_EQ(heap->used, before.used);
        EXPECT_EQ(heap->base[0], 'x');
    }
    EXPECT_TRUE(lines_.empty());
}

// ---- the shared map ----------------------------------------------------------

TEST_F(HeapTest, WritableMapOfSizeZeroMaps64MiBAndSealsToTheUsedBytes)
{
    const std::string p = path("m");
    write_file(p, std::string(300, 'J'));  // a stale file is started afresh
    HeapPtr heap = map_ptr(jorvane_shm_open_map_rw(p.c_str(), 0, log_));
    ASSERT_NE(heap, nullptr);
    // A size of 0 selects the default of 64 x 1048576 bytes, and the file is given that length at
    // once.
    EXPECT_EQ(heap->size, 67108864u);
    EXPECT_EQ(heap->used, 0u);
    EXPECT_EQ(file_size(p), 67108864u);
    EXPECT_EQ(heap->base[0], 0);
    // Bytes 0 and 299 are the ends of the stale content; both must read as zero.
    EXPECT_EQ(heap->base[299], 0);

    ASSERT_EQ(quiven_heap_append(heap.get(), std::string(100, 'h').data(), 100, log_), 0);
    EXPECT_EQ(quiven_heap_seal(heap.get(), log_), 0);
    EXPECT_EQ(heap->size, 100u);
    EXPECT_EQ(file_size(p), 100u);
    EXPECT_EQ(file_bytes(p), std::string(100, 'h'));
    EXPECT_FALSE(writable(heap->base));
    EXPECT_TRUE(lines_.empty());
}

TEST_F(HeapTest, WritableMapGrowsTheFileByDoubling)
{
    const std::string p = path("g");
    HeapPtr heap = map_ptr(jorvane_shm_open_map_rw(p.c_str(), 1000, log_));
    ASSERT_NE(heap, nullptr);
    EXPECT_EQ(heap->size, 1000u);
    ASSERT_EQ(quiven_heap_append(heap.get(), "first", 5, log_), 0);
    // The 5 used bytes round up to 8, so 8 + 3000 = 3008 bytes are needed. Doubling goes from 1000
    // to 2000, still too small, and stops at 4000.
    ASSERT_EQ(quiven_heap_reserve(heap.get(), 3000, log_), 8);
    EXPECT_EQ(heap->size, 4000u);
    EXPECT_EQ(file_size(p), 4000u);
    EXPECT_EQ(std::string(heap->base, 5), "first");
    EXPECT_EQ(heap->base[3999], 0);
}

TEST_F(HeapTest, FreeingAnUnsealedWritableMapCommitsIt)
{
    const std::string p = path("u");
    jorvane_shm_map *map = jorvane_shm_open_map_rw(p.c_str(), 0, log_);
    ASSERT_NE(map, nullptr);
    // A map opened by path owns its descriptor, unlike the maps over a caller's descriptor in the
    // next test.
    EXPECT_EQ(map->flags & JORVANE_SHM_OWNS_FD, JORVANE_SHM_OWNS_FD);
    ASSERT_EQ(quiven_heap_append(&map->heap, "kept", 4, log_), 0);
    EXPECT_EQ(quiven_heap_unref(&map->heap, log_), 0);
    // Releasing the last reference cut the file from 64 MiB down to the 4 used bytes, although
    // nobody sealed the map.
    EXPECT_EQ(file_bytes(p), "kept");

    // Nothing written: the file ends up empty, and nothing is logged.
    map = jorvane_shm_open_map_rw(p.c_str(), 0, log_);
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(quiven_heap_unref(&map->heap, log_), 0);
    // Opening the same path for writing started it afresh, so "kept" is gone as well.
    EXPECT_EQ(file_size(p), 0u);
    EXPECT_TRUE(lines_.empty());
}

// The descriptor variants leave the descriptor to the caller.
TEST_F(HeapTest, MapsOverADescriptorNeverCloseIt)
{
    const std::string p = path("fd");
    int fd = open(p.c_str(), O_CREAT | O_RDWR, 0600);
    ASSERT_GE(fd, 0);
    jorvane_shm_map *map = jorvane_shm_open_mapfd_rw(fd, 64, log_);
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map->fd, fd);
    EXPECT_EQ(map->flags, 0);
    ASSERT_EQ(quiven_heap_append(&map->heap, "by fd", 5, log_), 0);
    quiven_heap_unref(&map->heap, log_);
    // F_GETFD fails with -1 on a closed descriptor, so any other answer shows that it is still
    // open.
    EXPECT_NE(fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(file_bytes(p), "by fd");

    map = jorvane_shm_open_mapfd_ro(fd, log_);
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(std::string(map->heap.base, map->heap.used), "by fd");
    quiven_heap_unref(&map->heap, log_);
    EXPECT_NE(fcntl(fd, F_GETFD), -1);
    close(fd);
}

TEST_F(HeapTest, ReadOnlyMapRefusesToGrowOrBeWritten)
{
    const std::string p = path("r");
    write_file(p, "read only bytes");
    HeapPtr heap = map_ptr(jorvane_shm_open_map_ro(p.c_str(), log_));
    ASSERT_NE(heap, nullptr);
    EXPECT_EQ(heap->size, 15u);
    // All bytes of the file count as used and the length is not rounded up to 8, so the accessors'
    // limit is the file's exact end.
    EXPECT_EQ(heap->used, 15u);
    EXPECT_FALSE(writable(heap->base));

    quiven_set_last_error(0);
    errno = 0;
    // 30 is EROFS on Linux, returned directly by extend; the append below reports the same refusal
    // as -1 with errno set.
    EXPECT_EQ(heap->extend(heap.get(), 16, log_), 30);
    EXPECT_EQ(errno, EROFS);
    EXPECT_EQ(quiven_get_last_error(), QUIVEN_ERR_SHM_IO);
    EXPECT_EQ(take_line(), "illegal attempt to extend RO shared memory");

    errno = 0;
    EXPECT_EQ(quiven_heap_append(heap.get(), "x", 1, log_), -1);
    EXPECT_EQ(errno, EROFS);
    EXPECT_EQ(take_line(), "illegal attempt to extend RO shared memory");
    EXPECT_EQ(heap->used, 15u);

    // Commit and seal succeed on a read-only map and leave its bytes alone.
    EXPECT_EQ(quiven_heap_commit(heap.get(), log_), 0);
    EXPECT_EQ(quiven_heap_seal(heap.get(), log_), 0);
    EXPECT_EQ(std::string(heap->base, heap->used), "read only bytes");
    EXPECT_TRUE(lines_.empty());
}

TEST_F(HeapTest, OpeningFailures)
{
    write_file(path("empty"), "");
    // A directory can be opened for reading, so it is refused only by the later check of the file
    // type, with EIO and a log line; opening it for writing already fails in open with EISDIR. The
    // empty file opens too, but a mapping of zero length is invalid.
    const struct {
        const char *name;
        std::string file;
        bool writable;
        int err;
        std::string line;  // empty: nothing logged (the caller logs)
    } cases[] = {
        {"missing file", path("none"), false, ENOENT, ""},
        {"missing directory", path("no/such"), true, ENOENT, ""},
        {"directory", dir_, false, EIO, "not a regular file"},
        {"directory for writing", dir_, true, EISDIR, ""},
        {"empty file", path("empty"), false, EINVAL, "cannot mmap: Invalid argument"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        quiven_set_last_error(0);
        errno = 0;
        jorvane_shm_map *map = c.writable ? jorvane_shm_open_map_rw(c.file.c_str(), 0, log_)
                                          : jorvane_shm_open_map_ro(c.file.c_str(), log_);
        EXPECT_EQ(map, nullptr);
        EXPECT_EQ(errno, c.err);
        EXPECT_EQ(quiven_get_last_error(), QUIVEN_ERR_SHM_IO);
        if (c.line.empty())
            EXPECT_TRUE(lines_.empty());
        else
            EXPECT_EQ(take_line(), c.line);
        // Leftover lines of a failed case must not spill into the next one.
        lines_.clear();
    }

    // A descriptor that is not open.
    errno = 0;
    EXPECT_EQ(jorvane_shm_open_mapfd_ro(999, log_), nullptr);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(take_line(), "cannot fstat: Bad file descriptor");
    // Writable over a read-only descriptor: the truncation fails first.
    int fd = open(path("empty").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    errno = 0;
    EXPECT_EQ(jorvane_shm_open_mapfd_rw(fd, 0, log_), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(take_line(), "cannot ftruncate: Invalid argument");
    EXPECT_NE(fcntl(fd, F_GETFD), -1);  // still the caller's
    close(fd);
}

// ---- writing and reading in place ----------------------------------------------

// The same writer gives the same bytes on every back end, however often the
// heap moved; a forked process maps the sealed file read-only and reads
// every value in place.
TEST_F(HeapTest, SampleWrittenAnywhereIsReadInPlaceByAnotherProcess)
{
    HeapPtr testing(quiven_heap_create(QUIVEN_HEAP_F_TESTING, log_));
    HeapPtr anon(quiven_heap_create(0, log_));
    const std::string p = path("sample");
    HeapPtr shared = map_ptr(jorvane_shm_open_map_rw(p.c_str(), 4096, log_));
    ASSERT_TRUE(testing && anon && shared);
    for (quiven_heap *h : {testing.get(), anon.get(), shared.get()}) {
        ASSERT_TRUE(write_sample(h, log_));
        EXPECT_EQ(check_sample(h), "");
    }
    auto *t = reinterpret_cast<quiven_heap_testing *>(testing.get());
    // Each extension moves the base by 8 bytes and each record needs two, which makes 3200; the
    // root, the table and the name push it above that.
    EXPECT_GT(testing->base - t->real, int64_t(8 * 2 * kRecords));  // it moved every time
    ASSERT_EQ(anon->used, testing->used);
    ASSERT_EQ(shared->used, testing->used);
    // The comparison includes the padding between reservations, so it also requires that unused
    // gaps read as zero on all three back ends.
    EXPECT_EQ(memcmp(anon->base, testing->base, testing->used), 0);
    EXPECT_EQ(memcmp(shared->base, testing->base, testing->used), 0);

    // The seal cuts the file to the used bytes, which the child then finds as the length of its
    // map. It has to come before the fork.
    ASSERT_EQ(quiven_heap_seal(shared.get(), log_), 0);
    ASSERT_EQ(file_size(p), testing->used);

    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Test assertions in the child would not reach the parent, so each failure gets its own
        // exit code, from 10 to 14. Leaving by _exit skips destructors and TearDown, which would
        // otherwise release the inherited heaps and delete the directory under the parent.
        int code = 0;
        jorvane_shm_map *ro = jorvane_shm_open_map_ro(p.c_str(), log_);
        if (ro == nullptr) _exit(10);
        std::string why = check_sample(&ro->heap);
        if (!why.empty()) {
            fprintf(stderr, "child: %s\n", why.c_str());
            code = 11;
        } else if (ro->heap.used != testing->used) {
            code = 12;
        } else if (writable(ro->heap.base) || writable(ro->heap.base + ro->heap.used - 1)) {
            code = 13;
        } else if (ro->heap.extend(&ro->heap, ro->heap.used + 1, log_) != EROFS) {
            code = 14;
        }
        quiven_heap_unref(&ro->heap, log_);
        _exit(code);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The exit code means something only if the child ended normally and was not killed by a
    // signal.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(check_sample(shared.get()), "");  // the writer reads its sealed map too
}

// A damaged file maps, but every reference and length that leads outside
// it is refused by the accessors instead of followed.
TEST_F(HeapTest, DamagedFileIsRefusedNotFollowed)
{
    const std::string p = path("good");
    {
        HeapPtr w = map_ptr(jorvane_shm_open_map_rw(p.c_str(), 0, log_));
        ASSERT_NE(w, nullptr);
        ASSERT_TRUE(write_sample(w.get(), log_));
        ASSERT_EQ(quiven_heap_seal(w.get(), log_), 0);
    }
    const std::string good = file_bytes(p);
    const int64_t size = int64_t(good.size());
    auto word = [&](const std::string &b, int64_t off) {
        int64_t v;
        memcpy(&v, b.data() + off, 8);
        return v;
    };
    const int64_t table = word(good, 16), name = word(good, 24);
    // The table holds 8-byte offsets, so the entry for record 5 is at 5 x 8 = 40.
    const int64_t rec5 = word(good, table + 40);
    using Patch = std::function<void(std::string &)>;
    auto set = [](int64_t off, int64_t v) -> Patch {
        // Captures by copy, because off and v are gone by the time the patch runs.
        return [=](std::string &b) { memcpy(&b[off], &v, 8); };
    };
    // Some values are chosen to defeat plain arithmetic. The overflowing count is 2^61, which
    // times 8 wraps to 0; a name length of -3 reads as 2^64 - 3, and with the 9 extra bytes it
    // wraps to 6. Others miss narrowly: a record at size - 8 has 8 of its 32 bytes left, a prev at
    // size - 2 has 2 of the 4 bytes of an id.
    const struct {
        const char *name;
        Patch patch;
        const char *refusal;
    } cases[] = {
        {"truncated to 16 bytes", [](std::string &b) { b.resize(16); }, "refused root"},
        {"truncated before the name", [&](std::string &b) { b.resize(name + 12); },
         "refused name"},
        {"last byte cut", [](std::string &b) { b.pop_back(); }, "refused name"},
        {"truncated to half", [](std::string &b) { b.resize(b.size() / 2); }, "refused name"},
        {"negative table", set(16, -8), "refused table"},
        {"table at the end", set(16, size), "refused table"},
        {"table far away", set(16, INT64_MAX), "refused table"},
        {"count that overflows", set(8, int64_t(UINT64_MAX / 8 + 1)), "refused table"},
        {"count past the end", set(8, size / 8), "refused table"},
        {"name length that overflows", set(name, -3), "refused name"},
        {"name length past the end", set(name, size), "refused name"},
        {"name not terminated",
         [&](std::string &b) { b[name + 8 + sizeof(kName) - 1] = 'X'; }, "refused name"},
        {"unaligned name", set(24, 1), "refused name"},
        {"record across the end", set(table + 40, size - 8), "refused record 5"},
        {"record text gone", set(rec5 + 16, -1), "refused text 5"},
        {"record prev past the end", set(rec5 + 24, size - 2), "refused prev 5"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string bad = good;
        c.patch(bad);
        const std::string q = path("bad");
        // The map of the previous case is released at the end of its loop pass, before the file is
        // cut and rewritten here; touching a mapping whose file has shrunk would raise SIGBUS.
        write_file(q, bad);
        HeapPtr ro = map_ptr(jorvane_shm_open_map_ro(q.c_str(), log_));
        ASSERT_NE(ro, nullptr);
        EXPECT_EQ(ro->used, bad.size());
        EXPECT_EQ(check_sample(ro.get()), c.refusal);
    }
    HeapPtr ro = map_ptr(jorvane_shm_open_map_ro(p.c_str(), log_));
    ASSERT_NE(ro, nullptr);
    // The undamaged file still passes, so the refusals above come from the patches.
    EXPECT_EQ(check_sample(ro.get()), "");
    EXPECT_TRUE(lines_.empty());
}

// The accessors at the edges of the used bytes.
TEST_F(HeapTest, CheckedAccessorsStayWithinTheUsedBytes)
{
    HeapPtr heap(quiven_heap_create(0, log_));
    ASSERT_NE(heap, nullptr);
    // Only 40 of the 4096 allocated bytes are reserved, so the checks below show that the limit is
    // used and not size.
    ASSERT_EQ(quiven_heap_reserve(heap.get(), 40, log_), 0);
    const quiven_heap *h = heap.get();
    // An empty span may sit exactly at the end (40, 0) but not beyond it (41, 0).
    const struct {
        int64_t off;
        uint64_t n;
        bool ok;
    } spans[] = {
        {0, 40, true},  {40, 0, true},  {39, 1, true},          {39, 2, false},
        {41, 0, false}, {-1, 1, false}, {0, UINT64_MAX, false}, {INT64_MAX, 1, false},
    };
    for (const auto &c : spans)
        EXPECT_EQ(quiven_heap_span(h, c.off, c.n) != nullptr, c.ok) << c.off << "+" << c.n;
    EXPECT_NE(quiven_heap_span_n(h, 8, 8, 3, 8), nullptr);   // 8 + 3 x 8 = 32 bytes at 8
    EXPECT_EQ(quiven_heap_span_n(h, 8, 8, 4, 8), nullptr);   // one element too many
    // UINT64_MAX / 4 elements of 8 bytes plus the 8 leading bytes wrap to exactly 0, and in the
    // next line UINT64_MAX + 8 wraps to 7; either sum would look small enough if it were not
    // checked for overflow.
    EXPECT_EQ(quiven_heap_span_n(h, 0, 8, UINT64_MAX / 4, 8), nullptr);
    EXPECT_EQ(quiven_heap_span_n(h, 0, UINT64_MAX, 1, 8), nullptr);

    uint64_t v = 7;
    EXPECT_FALSE(quiven_heap_load(h, 33, &v));
    // A refused load leaves the caller's variable as it was.
    EXPECT_EQ(v, 7u);
    EXPECT_FALSE(quiven_heap_store<uint64_t>(heap.get(), 36, 1));  // not reserved
    // 36 + 4 = 40 ends exactly at the last used byte, where the 8-byte store above would have run
    // to 44.
    EXPECT_TRUE(quiven_heap_store<uint32_t>(heap.get(), 36, 0xabcd));
    uint32_t w = 0;
    EXPECT_TRUE(quiven_heap_load(h, 36, &w));
    EXPECT_EQ(w, 0xabcdu);

    // Heap strings: "abc" at 0 fits 12 bytes exactly; the length word may
    // not claim more than what follows it.
    ASSERT_TRUE(quiven_heap_store<uint64_t>(heap.get(), 0, 3));
    memcpy(heap->base + 8, "abc", 4);
    uint64_t len = 0;
    const char *s = quiven_heap_str_at(h, 0, &len);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(std::string(s, len), "abc");
    // Byte 39 is where the terminating 0 of a 31-byte string has to be.
    heap->base[39] = 'z';
    ASSERT_TRUE(quiven_heap_store<uint64_t>(heap.get(), 0, 31));  // 8 + 31 + 1 = 40: fits
    EXPECT_EQ(quiven_heap_str_at(h, 0, &len), nullptr);            // but its 0 byte is not 0
    heap->base[39] = 0;
    EXPECT_NE(quiven_heap_str_at(h, 0, &len), nullptr);
    // 8 + 32 + 1 = 41 is one byte more than the heap has in use.
    ASSERT_TRUE(quiven_heap_store<uint64_t>(heap.get(), 0, 32));
    EXPECT_EQ(quiven_heap_str_at(h, 0, &len), nullptr);
}

}  // namespace

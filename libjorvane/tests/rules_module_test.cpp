// The two rule-file modules on a handle: the custom ruleset ("__ts__") and
// the general rule database ("__db__", quiven.db): heap writing and
// reading across processes, version ids, the getters, and the quiven.db
// text format.

#include <gtest/gtest.h>
#include <mbedtls/md5.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/quiven_vector.h"
#include "main/quiven_handle.h"
#include "qvdb/quiven_db.h"
#include "quiven_rules.h"
#include "ts_fixture.h"
#include "ts_writer.h"

using namespace tsw;

int quiven_ts_version_id(quiven_handle *handle, quiven_shm_loader *loader, uint8_t *out,
                         size_t size, jlog *log);

namespace {

// Called by the fixture's SetUp and again at the top of the two plain tests, which have no fixture
// to do it for them.
auto *const g_lib_start = &quiven_lib_default_mem;

// A quiven.db file: header (type 1) and text.
std::string db_file(const std::string &text, uint32_t format = 2, uint32_t version = 31,
                    uint32_t type = 1)
{
    // The argument order differs from this helper's own: the text comes first here so that the
    // usual case needs nothing else. The result has 16 header bytes, so the text starts at offset
    // 16.
    return with_header(type, format, version, text);
}

std::string lom_bytes(uint32_t version = 1234, uint64_t format = 69)
{
    // The two numbers come back through different getters: version through quiven_ts_id_get and
    // format through quiven_ts_ver_get. Their defaults, 1234 and 69, are the values the handle
    // test expects.
    Ruleset rs;
    rs.format = format;
    rs.header_version = version;
    rs.root = obj({{"LOM", lom7()}});
    return rs.file();
}

std::vector<uint8_t> md5_of(const std::string &bytes)
{
    // An MD5 digest is 16 bytes, the one size that the version-id operations accept.
    std::vector<uint8_t> d(16);
    mbedtls_md5_ret(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), d.data());
    return d;
}

// Dropping a handle needs the log, so the deleter carries it. The log belongs to the fixture's
// le_, so a handle must be gone before the fixture is; the tests keep theirs in local variables.
struct HandleFree {
    jlog *log;
    void operator()(quiven_handle *h) const { quiven_handle_unref(h, log); }
};

class RulesModules : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NE(g_lib_start(), nullptr); }

    // Builds a handle whose heap is the file "rules.shm" of the scratch
    // directory (written unless write is false), with the given group
    // "files" settings.
    std::unique_ptr<quiven_handle, HandleFree> build(const std::string &files, bool write = true)
    {
        // The heap path is the same for each build of a test. With write false the build therefore
        // depends on an earlier build having left rules.shm there.
        ConfPtr c = conf_of("shm = { fname = \"" + dir_.path + "/rules.shm\"; write = " +
                            (write ? "true" : "false") + "; };\nfiles = { " + files + " };");
        // Cleared so that an error read after the build comes from this build and not from an
        // earlier case.
        quiven_set_last_error(0);
        return std::unique_ptr<quiven_handle, HandleFree>(quiven_handle_alloc(c.get(), 0, le_.env.log),
                                                          HandleFree{le_.env.log});
    }

    // The version id that a module operation gives for a configuration.
    int version_id(const std::string &files, uint8_t *out, size_t size,
                   int (*op)(quiven_handle *, quiven_shm_loader *, uint8_t *, size_t, jlog *))
    {
        ConfPtr c = conf_of("files = { " + files + " };");
        // Value-initialised, so whatever is not set below is zero or null. The operation also gets
        // a null handle and has to find its file through loader.conf.
        quiven_shm_loader loader{};
        loader.conf = c.get();
        loader.log = le_.env.log;
        return op(nullptr, &loader, out, size, le_.env.log);
    }

    std::vector<std::string> dir_names() const
    {
        std::vector<std::string> out;
        for (const auto &e : std::filesystem::directory_iterator(dir_.path))
            out.push_back(e.path().filename());
        // Directory iteration has no defined order; sorting lets callers compare with a fixed
        // list.
        std::sort(out.begin(), out.end());
        return out;
    }

    // Declared before dir_, so it is destroyed after it.
    LoggedEnv le_;
    ScratchDir dir_{"rules_module_test"};
};

// ---- both files on a handle ----------------------------------------------------------

TEST_F(RulesModules, AHeapWrittenByOneProcessIsReadInPlaceByAChild)
{
    const std::string lom = dir_.write("r.lom", lom_bytes(1234));
    // Version 77 differs from db_file's default of 31, so the id checked below must come from this
    // file's header.
    const std::string db = dir_.write("q.db", db_file("HEUR_TOKEN 5 (x)\n", 3, 77));
    const std::string files = "lom = \"" + lom + "\"; db = \"" + db + "\";";
    auto h = build(files);
    ASSERT_NE(h, nullptr) << quiven_get_last_error();
    EXPECT_EQ(quiven_ts_id_get(h.get()), 1234u);
    EXPECT_EQ(quiven_ts_ver_get(h.get()), 69u);
    EXPECT_EQ(quiven_db_id_get(h.get()), 77u);
    const struct stat *ts = quiven_ts_fstat_get(h.get());
    const struct stat *dbs = quiven_db_fstat_get(h.get());
    ASSERT_NE(ts, nullptr);
    ASSERT_NE(dbs, nullptr);
    // The handle keeps the stat data of the loaded file. Size, inode and the nanosecond part of
    // the modification time are compared with a fresh stat of the same path.
    struct stat on_disk;
    ASSERT_EQ(stat(lom.c_str(), &on_disk), 0);
    EXPECT_EQ(ts->st_size, on_disk.st_size);
    EXPECT_EQ(ts->st_ino, on_disk.st_ino);
    EXPECT_EQ(ts->st_mtim.tv_nsec, on_disk.st_mtim.tv_nsec);

    // After the fork the child still has the parent's ts and dbs pointers, and uses them as the
    // expected values for what it reads through its own handle.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child maps the finished heap read-only and loads nothing.
        auto c = build(files, false);
        // Each check owns one bit, since a failed expectation in the child would not be counted by
        // the parent's test run. An exit status of 9, for example, is 1 + 8: the ruleset id and
        // the quiven.db id were both wrong.
        int bad = 0;
        if (c == nullptr)
            _exit(10);
        bad |= quiven_ts_id_get(c.get()) != 1234u;
        bad |= (quiven_ts_ver_get(c.get()) != 69u) << 1;
        const struct stat *cs = quiven_ts_fstat_get(c.get());
        // The comparison covers the whole struct, padding included, so it asks for the same stored
        // bytes and not just equal fields.
        bad |= (cs == nullptr || memcmp(cs, ts, sizeof(*cs)) != 0) << 2;
        bad |= (quiven_db_id_get(c.get()) != 77u) << 3;
        const struct stat *cd = quiven_db_fstat_get(c.get());
        bad |= (cd == nullptr || memcmp(cd, dbs, sizeof(*cd)) != 0) << 4;
        // _exit runs no destructors, so the handle is released by hand. It also keeps the child
        // from running the fixture's teardown on the scratch directory that the parent is still
        // using.
        c.reset();
        _exit(bad);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // Separates a child that was killed by a signal from one that reported a failed check.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(RulesModules, WithoutFilesNothingLoadsAndTheIdsAreZero)
{
    // The files group is present but names no file. The build still succeeds, and the getters
    // answer zero or null.
    auto h = build("lom_fd = -1;");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(quiven_ts_id_get(h.get()), 0u);
    EXPECT_EQ(quiven_ts_ver_get(h.get()), 0u);
    EXPECT_EQ(quiven_ts_fstat_get(h.get()), nullptr);
    EXPECT_EQ(quiven_db_id_get(h.get()), 0u);
    EXPECT_EQ(quiven_db_fstat_get(h.get()), nullptr);
    EXPECT_EQ(quiven_ts_id_get(nullptr), 0u);
    EXPECT_EQ(quiven_ts_ver_first_get(), 20u);
    EXPECT_EQ(quiven_ts_ver_last_get(), 78u);
    EXPECT_EQ(quiven_db_ver_low_get(), 2u);
    EXPECT_EQ(quiven_db_ver_high_get(), 10u);

    // The loader is pointed at a heap into which neither module put data; both readers answer -4
    // for that.
    quiven_shm_loader loader{};
    loader.heap = h->heap;
    EXPECT_EQ(quiven_module_ts.shm_read(h.get(), &loader, le_.env.log), -4);
    EXPECT_EQ(quiven_module_db.shm_read(h.get(), &loader, le_.env.log), -4);

    uint8_t id[16];
    // Filled with a non-zero pattern first, so the zeros found afterwards were written by the
    // operation.
    memset(id, 0xaa, sizeof(id));
    EXPECT_EQ(version_id("lom_fd = -1;", id, 16, quiven_ts_version_id), 0);
    EXPECT_EQ(std::vector<uint8_t>(id, id + 16), std::vector<uint8_t>(16, 0));
    memset(id, 0xaa, sizeof(id));
    EXPECT_EQ(version_id("", id, 16, quiven_db_version_id), 0);
    EXPECT_EQ(std::vector<uint8_t>(id, id + 16), std::vector<uint8_t>(16, 0));
}

TEST_F(RulesModules, VersionIdsAreTheMd5OfTheWholeFile)
{
    const std::string a = lom_bytes(1);
    std::string b = a;
    // The change lies in the header, so differing ids show that the digest covers the header too.
    // The copy under another name shows that the path plays no part.
    b[9] ^= 1;  // one byte of the header's Version
    const std::string pa = dir_.write("a.lom", a);
    const std::string pb = dir_.write("b.lom", b);
    const std::string pc = dir_.write("copy.lom", a);
    uint8_t ia[16], ib[16], ic[16];
    ASSERT_EQ(version_id("lom = \"" + pa + "\";", ia, 16, quiven_ts_version_id), 0);
    ASSERT_EQ(version_id("lom = \"" + pb + "\";", ib, 16, quiven_ts_version_id), 0);
    ASSERT_EQ(version_id("lom = \"" + pc + "\";", ic, 16, quiven_ts_version_id), 0);
    EXPECT_EQ(std::vector<uint8_t>(ia, ia + 16), md5_of(a));
    EXPECT_NE(memcmp(ia, ib, 16), 0);
    EXPECT_EQ(memcmp(ia, ic, 16), 0);

    const std::string d = db_file("A 1\n");
    uint8_t id[16];
    ASSERT_EQ(version_id("db = \"" + dir_.write("q.db", d) + "\";", id, 16, quiven_db_version_id), 0);
    EXPECT_EQ(std::vector<uint8_t>(id, id + 16), md5_of(d));

    // A size other than 16 writes nothing.
    uint8_t small[8];
    memset(small, 0x5a, sizeof(small));
    quiven_set_last_error(0);
    EXPECT_EQ(version_id("lom = \"" + pa + "\";", small, 8, quiven_ts_version_id), -1);
    EXPECT_EQ(quiven_get_last_error(), QUIVEN_ERR_BADARGS);
    EXPECT_EQ(std::vector<uint8_t>(small, small + 8), std::vector<uint8_t>(8, 0x5a));
    EXPECT_EQ(le_.take().back(), "ts: unexpected version_id_size[8]");
    // The path does not exist, yet the last line logged is about the size.
    EXPECT_EQ(version_id("db = \"/none\";", small, 8, quiven_db_version_id), -1);
    EXPECT_EQ(le_.take().back(), "db: unexpected version_id_size[8]");
}

TEST_F(RulesModules, ADamagedFileFailsTheBuildAndLeavesNoHeapFile)
{
    Ruleset bad_crc;
    bad_crc.root = obj({{"LOM", lom7()}});
    // Replaces the checksum the ruleset would otherwise carry; the content stays as it was.
    bad_crc.checksum = 1;
    std::string db_bad = db_file("A 1\n");
    // Offset 16 is the first byte after the header. The text becomes "B 1", still a well-formed
    // record, so the checksum is the sole reason to refuse it.
    db_bad[16] = 'B';  // the text no longer matches its CRC
    struct Case {
        const char *name;
        std::string lom, db;
        // 0 means that no particular error code is checked, just the failed build and the
        // directory.
        int32_t err;
    };
    const std::vector<Case> t = {
        {"ruleset CRC", bad_crc.file(), db_file("A 1\n"), QUIVEN_ERR_LOM_CHECKSUM},
        {"ruleset format 55", [] { Ruleset r; r.root = obj({{"LOM", lom7()}}); r.header_format = 55; return r.file(); }(),
         db_file("A 1\n"), QUIVEN_ERR_LOM_VERSION},
        {"quiven.db CRC", lom_bytes(), db_bad, QUIVEN_ERR_DB_CHECKSUM},
        {"quiven.db record without a value", lom_bytes(), db_file("A 1\nB\n"), 0},
        {"quiven.db as ruleset", db_file("A 1\n"), db_file("A 1\n"), QUIVEN_ERR_LOM_TYPE},
    };
    // Format 55 is refused although it lies between the 20 and 78 that the getters give as first
    // and last, so lying within those bounds is not enough.
    for (const Case &c : t) {
        SCOPED_TRACE(c.name);
        const std::string lom = dir_.write("r.lom", c.lom);
        const std::string db = dir_.write("q.db", c.db);
        auto h = build("lom = \"" + lom + "\"; db = \"" + db + "\";");
        EXPECT_EQ(h, nullptr);
        if (c.err != 0) {
            EXPECT_EQ(quiven_get_last_error(), c.err);
        }
        // Just the two inputs may remain. A rules.shm or a temporary file left by a failed build
        // would show up here, and could also disturb the next case, which uses the same directory.
        EXPECT_EQ(dir_names(), (std::vector<std::string>{"q.db", "r.lom"}));
    }
}

// ---- the quiven.db text ------------------------------------------------------------------

using Records = std::map<std::string, std::vector<std::string>>;

Records records_of(const quiven_db_ctx *ctx)
{
    // The ordered map hides the hash map's iteration order, while each vector keeps the order of
    // the values in the context's list.
    Records out;
    quiven_hashmap_iter it;
    quiven_hashmap_iter_init(&it, &ctx->records);
    while (quiven_hashmap_iter_has_next(&it)) {
        quiven_hashmap_entry *e = quiven_hashmap_iter_next_entry(&it);
        const quiven_str *k = quiven_hashmap_entry_key(e);
        auto *list = static_cast<quiven_vector *>(quiven_hashmap_entry_value(e));
        std::vector<std::string> &vals = out[std::string(k->data, k->len)];
        for (uint32_t i = 0; i < quiven_vector_len(list); i++) {
            auto *s = static_cast<const quiven_str *>(quiven_vector_get(list, i));
            // Stored values are expected to have a NUL just past their length, in addition to the
            // length itself.
            EXPECT_EQ(s->data[s->len], '\0');
            vals.emplace_back(s->data, s->len);
        }
    }
    return out;
}

TEST(QuivenDbText, RecordsByNameInLineOrder)
{
    ASSERT_NE(g_lib_start(), nullptr);
    using namespace std::string_literals;
    // want is not looked at when loads is false. disable_tg is a mask in which bit n drops the
    // HEUR_TOKEN_GROUP records numbered n.
    struct Case {
        const char *name;
        std::string text;
        bool loads;
        Records want;
        int64_t disable_tg = 0;
    };
    // Texts with a NUL inside need the s suffix, or the string would end there. In the first mask
    // case bits 5 and 63 are set: "5 a" goes, "63 b" stays because bit 63 drops nothing, and
    // "HEUR_TOKEN 5 d" stays because its name differs. In the last case "062x" counts as 62 and
    // goes, while "x62" has no leading digits and stays.
    const std::vector<Case> t = {
        {"plain lines", "A 1\nB 2\n", true, {{"A", {"1"}}, {"B", {"2"}}}},
        {"CRLF", "A x\r\nB y\r\n", true, {{"A", {"x"}}, {"B", {"y"}}}},
        {"no final LF", "A 1\nB 2", true, {{"A", {"1"}}, {"B", {"2"}}}},
        {"blank lines", "\n\nA 1\n\n", true, {{"A", {"1"}}}},
        {"comments", "# a comment\nA 1\n#\n", true, {{"A", {"1"}}}},
        {"blanks before a #", "\t# a b\n", true, {{"#", {"a b"}}}},
        {"leading blanks", "   A\t\t 1\n", true, {{"A", {"1"}}}},
        {"inner and trailing blanks kept", "A x  y  \n", true, {{"A", {"x  y  "}}}},
        {"a line ends at NUL", "A val\0ue\nB 2\n"s, true, {{"A", {"val"}}, {"B", {"2"}}}},
        {"a line beginning with NUL", "\0junk\nA 1\n"s, true, {{"A", {"1"}}}},
        {"value up to the first CR", "A a\rb\n", true, {{"A", {"a"}}}},
        {"repeated names keep line order", "A 1\nA 2\nB 3\nA 4\n", true,
         {{"A", {"1", "2", "4"}}, {"B", {"3"}}}},
        {"empty text", "", true, {}},
        {"a name alone", "A 1\nB\n", false, {}},
        {"a name and blanks", "A \t\n", false, {}},
        {"blanks only", "A 1\n  \t\n", false, {}},
        {"a lone CR in a CRLF text", "A 1\r\n\r\nB 2\r\n", false, {}},
        {"token groups dropped by their number",
         "HEUR_TOKEN_GROUP 5 a\nHEUR_TOKEN_GROUP 63 b\nHEUR_TOKEN_GROUP 6 c\nHEUR_TOKEN 5 d\n", true,
         {{"HEUR_TOKEN_GROUP", {"63 b", "6 c"}}, {"HEUR_TOKEN", {"5 d"}}},
         (int64_t{1} << 5) | INT64_MIN},
        {"no mask keeps every group", "HEUR_TOKEN_GROUP 5 a\nHEUR_TOKEN_GROUP 0 b\n", true,
         {{"HEUR_TOKEN_GROUP", {"5 a", "0 b"}}}},
        {"group 62 and the number's digits", "HEUR_TOKEN_GROUP 62\nHEUR_TOKEN_GROUP 062x\nHEUR_TOKEN_GROUP x62\n",
         true, {{"HEUR_TOKEN_GROUP", {"x62"}}}, int64_t{1} << 62},
    };
    for (const Case &c : t) {
        SCOPED_TRACE(c.name);
        TestEnv te;
        const std::string f = db_file(c.text);
        quiven_db_ctx *ctx = quiven_db_load_file(te.e(), f.data(), f.size(), c.disable_tg);
        EXPECT_EQ(ctx != nullptr, c.loads);
        if (ctx == nullptr)
            continue;
        // 31 is db_file's default version, which the loader gives as the id.
        EXPECT_EQ(ctx->id, 31u);
        EXPECT_EQ(records_of(ctx), c.want);
        // The context is freed with the same environment it was loaded with.
        const quiven_module_env menv{te.env, nullptr};
        quiven_db_free(&menv, ctx);
    }
}

TEST(QuivenDbText, HeaderRefusals)
{
    ASSERT_NE(g_lib_start(), nullptr);
    std::string bad_crc = db_file("A 1\n");
    // Changes one bit inside the 16-byte header and leaves the text alone, unlike the damaged file
    // of the build test, where the text is changed.
    bad_crc[12] ^= 1;
    struct Case {
        const char *name;
        std::string file;
        int32_t err;  // 0: loads
        std::string message;
    };
    // The ruleset case also has format 69, beyond the highest accepted 10, yet the type is what
    // gets reported: the type is checked before the format. Formats 1 and 11 sit just outside the
    // accepted range, 2 and 10 on its edges.
    const std::vector<Case> t = {
        {"10 bytes", std::string(10, '\0'), QUIVEN_ERR_DB_CONTENT, "file size[10] < the minimum value[16]"},
        {"a ruleset", db_file("A 1\n", 69, 1, 2), QUIVEN_ERR_DB_FILETYPE, "incorrect quiven.db file type[2]"},
        {"format 1", db_file("A 1\n", 1), QUIVEN_ERR_DB_VERSION, "incorrect quiven.db file version[1]"},
        {"format 11", db_file("A 1\n", 11), QUIVEN_ERR_DB_VERSION, "incorrect quiven.db file version[11]"},
        {"CRC", bad_crc, QUIVEN_ERR_DB_CHECKSUM, "quiven.db invalid checksum"},
        {"format 2", db_file("A 1\n", 2), 0, ""},
        {"format 10", db_file("A 1\n", 10), 0, ""},
    };
    for (const Case &c : t) {
        SCOPED_TRACE(c.name);
        // A new log for each case, so the last line taken below belongs to this load.
        LoggedEnv le;
        quiven_set_last_error(0);
        quiven_db_ctx *ctx = quiven_db_load_file(le.e(), c.file.data(), c.file.size(), 0);
        if (c.err == 0) {
            EXPECT_NE(ctx, nullptr);
            const quiven_module_env menv{le.env, nullptr};
            quiven_db_free(&menv, ctx);
            continue;
        }
        EXPECT_EQ(ctx, nullptr);
        EXPECT_EQ(quiven_get_last_error(), c.err);
        EXPECT_EQ(le.take().back(), "db: " + c.message);
    }
}

}  // namespace

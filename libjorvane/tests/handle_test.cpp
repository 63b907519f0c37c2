// Analysis handles: builds on a private heap and on heap files (written,
// then mapped read-only here and in a forked process), the validation of
// heap files, version identifiers, clones with their memory accounting and
// release, and subkeys with the mode of the injection-syntax binding.
//
// The modules are fakes installed into rows of the real module table for
// the length of a test (and selected by "modules_mask", so rows that are
// built for real later do not take part):
//   "__db__"   no init: writes an object (a heap string) while the heap is
//              written, reads it back into its handle context; version id
//   "__ts__"   writes no object, so its read finds it absent; version id
//   "zlib"     registers the three parsers named "zlib" (types 15, 16, 17)
//   "json"     registers "json" (type 10)
//   "path"     registers "path" (type 3) as a subkey that may not be off
//   "vexadet"  requires "__db__" and registers "vexadet" (bit 28)

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "core/quiven_conf.h"
#include "core/quiven_string.h"
#include "log_capture.h"
#include "main/quiven_handle.h"
#include "main/quiven_lib.h"
#include "quiven.h"

namespace {

// ---- fakes ------------------------------------------------------------------

struct Fakes {
    std::vector<std::string> calls;
    std::string db_text = "db-object";
    int db_frees = 0;
    std::vector<int> zlib_results;
    int require_result = 99;
    bool vexadet_fails = false;
};
Fakes *g_fk = nullptr;

const uint8_t kDbVersion[16] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                                0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10};
const uint8_t kTsVersion[16] = {0xf0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff};
// kDbVersion XOR kTsVersion in hexadecimal.
const char kXorHex[] = "f102030405060708090a0b0c0d0e0fef";

int db_version_id(quiven_handle *, quiven_shm_loader *, uint8_t *out, size_t n, jlog *)
{
    g_fk->calls.push_back("version_id db");
    memcpy(out, kDbVersion, n);
    return 0;
}

int ts_version_id(quiven_handle *, quiven_shm_loader *, uint8_t *out, size_t n, jlog *)
{
    g_fk->calls.push_back("version_id ts");
    memcpy(out, kTsVersion, n);
    return 0;
}

int db_shm_write(quiven_handle *, quiven_shm_loader *loader, jlog *log)
{
    g_fk->calls.push_back("shm_write db");
    const int64_t off =
        quiven_str_to_shm(loader->heap, g_fk->db_text.data(), g_fk->db_text.size(), log);
    return off < 0 ? -1 : quiven_handle_shm_module_set(loader, &quiven_module_db, off);
}

// The handle context: a copy of the object's text.
int db_shm_read(quiven_handle *h, quiven_shm_loader *loader, jlog *log)
{
    if (quiven_handle_module_data_get(h, quiven_module_db.index) != nullptr) {
        g_fk->calls.push_back("shm_read db (set)");
        return 0;
    }
    g_fk->calls.push_back("shm_read db");
    const auto *obj = static_cast<const char *>(quiven_handle_shm_module_get(loader, &quiven_module_db));
    if (obj == nullptr)
        return -4;
    uint64_t len;
    memcpy(&len, obj, 8);
    const quiven_env env{log, h->mem};
    auto *ctx = static_cast<char *>(quiven_mem_malloc(&env, len + 1));
    if (ctx == nullptr)
        return -1;
    memcpy(ctx, obj + 8, len + 1);
    return quiven_handle_module_data_set(h, log, &quiven_module_db, ctx);
}

void db_free(const quiven_module_env *env, void *ctx)
{
    g_fk->db_frees++;
    quiven_mem_free(env->env.mem, ctx);
}

int ts_shm_write(quiven_handle *, quiven_shm_loader *, jlog *)
{
    g_fk->calls.push_back("shm_write ts");
    return 0;
}

int ts_shm_read(quiven_handle *, quiven_shm_loader *loader, jlog *)
{
    g_fk->calls.push_back("shm_read ts");
    return quiven_handle_shm_module_get(loader, &quiven_module_ts) == nullptr ? -4 : 0;
}

int add_subkey(quiven_handle *h, const char *name, int32_t bit, bool fixed, jlog *log)
{
    quiven_str s{strlen(name), const_cast<char *>(name)};
    return quiven_handle_subkey_add(h, &s, bit, fixed, log);
}

int zlib_init(quiven_handle *h, quiven_shm_loader *, jlog *log)
{
    g_fk->calls.push_back("init zlib");
    for (int32_t type : {QUIVEN_PT_GZIP, QUIVEN_PT_ZLIB, QUIVEN_PT_DEFLATE})
        g_fk->zlib_results.push_back(add_subkey(h, "zlib", type, false, log));
    return 0;
}

int json_init(quiven_handle *h, quiven_shm_loader *, jlog *log)
{
    g_fk->calls.push_back("init json");
    return add_subkey(h, "json", QUIVEN_PT_JSON_DOC, false, log);
}

int path_init(quiven_handle *h, quiven_shm_loader *, jlog *log)
{
    g_fk->calls.push_back("init path");
    return add_subkey(h, "path", QUIVEN_PT_PATH, true, log);
}

int vexadet_init(quiven_handle *h, quiven_shm_loader *loader, jlog *log)
{
    g_fk->calls.push_back("init vexadet");
    g_fk->require_result = quiven_handle_module_require(h, log, &quiven_module_db, loader);
    if (g_fk->vexadet_fails)
        return -1;
    return add_subkey(h, "vexadet", QUIVEN_PT_VEXADET, false, log);
}

const char kAllFakes[] =
    "modules_mask = [\"__db__\", \"__ts__\", \"zlib\", \"json\", \"path\", \"vexadet\"];\n";

// ---- fixture ----------------------------------------------------------------

struct ConfFree {
    void operator()(quiven_conf *c) const { quiven_conf_free(c); }
};
using ConfPtr = std::unique_ptr<quiven_conf, ConfFree>;

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string &path, const std::string &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
}

uint64_t word_at(const std::string &bytes, size_t off)
{
    uint64_t w = 0;
    memcpy(&w, bytes.data() + off, 8);
    return w;
}

void set_word(std::string &bytes, size_t off, uint64_t w)
{
    memcpy(bytes.data() + off, &w, 8);
}

std::string text_of(const char *p, size_t len)
{
    return p != nullptr ? std::string(p, len) : std::string("<null>");
}

class HandleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (uint32_t i = 0; i < QUIVEN_MODULE_ROWS; i++)
            saved_[i] = *quiven_module_registry[i];
        fk_ = Fakes{};
        g_fk = &fk_;
        quiven_module_db.version_id = db_version_id;
        quiven_module_db.shm_write = db_shm_write;
        quiven_module_db.shm_read = db_shm_read;
        quiven_module_db.free = db_free;
        quiven_module_ts.version_id = ts_version_id;
        quiven_module_ts.shm_write = ts_shm_write;
        quiven_module_ts.shm_read = ts_shm_read;
        quiven_module_zlib.init = zlib_init;
        quiven_module_json.init = json_init;
        quiven_module_path.init = path_init;
        quiven_module_vexadet.init = vexadet_init;

        char tmpl[] = "/tmp/handle_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        file_ = dir_ + "/rules.shm";
    }
    void TearDown() override
    {
        for (uint32_t i = 0; i < QUIVEN_MODULE_ROWS; i++)
            *quiven_module_registry[i] = saved_[i];
        g_fk = nullptr;
        std::filesystem::remove_all(dir_);
    }

    ConfPtr conf(const std::string &text)
    {
        ConfPtr c(quiven_conf_alloc(nullptr));
        EXPECT_EQ(config_read_string(quiven_conf_obj(c.get()), text.c_str()), CONFIG_TRUE) << text;
        return c;
    }
    // kAllFakes plus a group "shm" naming the heap file and `extra` settings.
    ConfPtr file_conf(const std::string &shm_extra, const std::string &files = "")
    {
        return conf(std::string(kAllFakes) + "shm = { fname = \"" + file_ +
                    "\"; mapsize = 65536; " + shm_extra + " };\n" + files);
    }

    quiven_handle *build(const ConfPtr &c, uint64_t limit = 0)
    {
        return quiven_handle_alloc(c.get(), limit, log_);
    }

    // The messages of facility "main" logged since the last call, as
    // "severity|text" (those of the heap and memory layers are dropped).
    std::vector<std::string> take()
    {
        std::vector<std::string> out;
        for (const LoggedLine &l : lines_)
            if (l.facility == "main")
                out.push_back(std::to_string(l.severity) + "|" + l.text);
        lines_.clear();
        return out;
    }

    // The names in the scratch directory.
    std::vector<std::string> dir_names() const
    {
        std::vector<std::string> names;
        for (const auto &e : std::filesystem::directory_iterator(dir_))
            names.push_back(e.path().filename().string());
        return names;
    }

    static std::string db_ctx(const quiven_handle *h)
    {
        const auto *ctx =
            static_cast<const char *>(quiven_handle_module_data_get(h, quiven_module_db.index));
        return ctx != nullptr ? ctx : "<none>";
    }

    static std::string version_of(const quiven_handle *h)
    {
        size_t len = 99;
        const char *v = quiven_handle_shm_version_id(h, &len);
        return text_of(v, len);
    }

    quiven_module saved_[QUIVEN_MODULE_ROWS];
    Fakes fk_;
    LoggedEnv logged_;  // a logger that records every message
    jlog *log_ = logged_.env.log;
    std::vector<LoggedLine> &lines_ = logged_.lines;
    std::string dir_, file_;
};

constexpr uint32_t kErr = JLOG_ERR, kInfo = JLOG_INFO, kWarn = JLOG_WARN;

std::string sev(uint32_t s, const std::string &text)
{
    return std::to_string(s) + "|" + text;
}

// ---- building -------------------------------------------------------------------

TEST_F(HandleTest, PrivateHeapWithoutShmGroup)
{
    // The testing heap moves its content on every growth: offsets, not
    // addresses, must carry the objects through.
    for (const char *shm : {"", "shm = { testing = true; };\n"}) {
        SCOPED_TRACE(shm);
        fk_ = Fakes{};
        quiven_handle *h = build(conf(std::string(kAllFakes) + shm));
        ASSERT_NE(h, nullptr) << quiven_get_last_error_message();

        // Table order.  "__db__" has no init and writes its object; "vexadet"
        // requires it while the heap is still being written; the read pass
        // finds its context set; "__ts__" recorded nothing and is absent.
        // Without a group "shm" there is no version identifier, so no
        // module is asked for one.
        EXPECT_EQ(fk_.calls, (std::vector<std::string>{
                                 "init zlib", "init json", "init path", "shm_write db",
                                 "init vexadet", "shm_read db", "shm_write ts",
                                 "shm_read db (set)", "shm_read ts"}));
        EXPECT_EQ(fk_.require_result, 0);
        EXPECT_EQ(db_ctx(h), "db-object");
        EXPECT_EQ(version_of(h), "<null>");

        // The parser finaliser runs first, the child handler last.
        ASSERT_NE(h->handlers.entry_finalize.head, nullptr);
        EXPECT_EQ(h->handlers.entry_finalize.head->callback.entry_finalize, &quiven_handle_callback);
        ASSERT_NE(h->handlers.entry_proc[1].head, nullptr);
        EXPECT_EQ(*h->handlers.entry_proc[1].tail, nullptr);
        const quiven_handler *last = h->handlers.entry_proc[1].head;
        while (last->next != nullptr)
            last = last->next;
        EXPECT_EQ(last->callback.entry_proc, &quiven_child_handler);

        // The heap is finished: its size word is its used length.
        uint64_t size = 0;
        ASSERT_TRUE(quiven_heap_load(h->heap, QUIVEN_SHM_HDR_SIZE, &size));
        EXPECT_EQ(size, h->heap->used);
        EXPECT_EQ(quiven_handle_unref(h, log_), 0);
        EXPECT_EQ(fk_.db_frees, 1);
    }
}

TEST_F(HandleTest, HeapFileWrittenThenMappedReadOnly)
{
    quiven_handle *w = build(file_conf(""));
    ASSERT_NE(w, nullptr) << quiven_get_last_error_message();
    EXPECT_EQ(version_of(w), kXorHex);
    // The file has its final name and no temporary one is left beside it;
    // its length is the header's size word.
    EXPECT_EQ(dir_names(), std::vector<std::string>{"rules.shm"});
    const std::string bytes = read_file(file_);
    ASSERT_GT(bytes.size(), 48u);
    EXPECT_EQ(word_at(bytes, 0), bytes.size());
    EXPECT_EQ(quiven_handle_unref(w, log_), 0);

    fk_.calls.clear();
    quiven_handle *r = build(file_conf("write = false;"));
    ASSERT_NE(r, nullptr) << quiven_get_last_error_message();
    // Nothing is written: the object and the version come from the file.
    EXPECT_EQ(fk_.calls, (std::vector<std::string>{"init zlib", "init json", "init path",
                                                   "init vexadet", "shm_read db",
                                                   "shm_read db (set)", "shm_read ts"}));
    EXPECT_EQ(db_ctx(r), "db-object");
    EXPECT_EQ(version_of(r), kXorHex);

    // The same in another process (as a web server worker maps it).
    fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        quiven_handle *c = build(file_conf("write = false;"));
        int code = c == nullptr ? 1 : db_ctx(c) != "db-object" ? 2 : version_of(c) != kXorHex ? 3 : 0;
        if (c != nullptr && db_ctx(r) != "db-object")  // the inherited handle too
            code = 4;
        quiven_handle_unref(c, log_);
        _exit(code);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(quiven_handle_unref(r, log_), 0);
}

// A new file is written beside the old one and renamed over it: a process
// still mapping the old copy keeps reading it.
TEST_F(HandleTest, RewritingLeavesMappedReadersIntact)
{
    quiven_handle *w1 = build(file_conf("", "files = { version_id = \"first\"; };"));
    ASSERT_NE(w1, nullptr);
    quiven_handle_unref(w1, log_);
    quiven_handle *r1 = build(file_conf("write = false;"));
    ASSERT_NE(r1, nullptr);

    fk_.db_text = std::string(100000, 'x');  // a longer file this time
    quiven_handle *w2 = build(file_conf("", "files = { version_id = \"second\"; };"));
    ASSERT_NE(w2, nullptr);
    quiven_handle *r2 = build(file_conf("write = false;"));
    ASSERT_NE(r2, nullptr);

    EXPECT_EQ(version_of(r1), "first");
    EXPECT_EQ(db_ctx(r1), "db-object");
    EXPECT_EQ(version_of(r2), "second");
    EXPECT_EQ(db_ctx(r2).size(), 100000u);
    for (quiven_handle *h : {r1, w2, r2})
        quiven_handle_unref(h, log_);
}

TEST_F(HandleTest, HeapFileByDescriptor)
{
    const int fd = open(file_.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    const std::string fds = "fd = " + std::to_string(fd) + ";";
    quiven_handle *w = quiven_handle_alloc(
        conf(std::string(kAllFakes) + "shm = { mapsize = 4096; " + fds + " };").get(), 0, log_);
    ASSERT_NE(w, nullptr) << quiven_get_last_error_message();
    quiven_handle_unref(w, log_);
    quiven_handle *r = quiven_handle_alloc(
        conf(std::string(kAllFakes) + "shm = { write = false; " + fds + " };").get(), 0, log_);
    ASSERT_NE(r, nullptr) << quiven_get_last_error_message();
    EXPECT_EQ(db_ctx(r), "db-object");
    quiven_handle_unref(r, log_);
    // The descriptor stays the caller's.
    EXPECT_EQ(fcntl(fd, F_GETFD), 0);
    close(fd);
}

// A failed build leaves nothing behind: no handle, no temporary file, the
// earlier file untouched, and the contexts made so far released.
TEST_F(HandleTest, FailedBuildLeavesNothing)
{
    quiven_handle *w = build(file_conf(""));
    ASSERT_NE(w, nullptr);
    quiven_handle_unref(w, log_);
    const std::string before = read_file(file_);

    fk_ = Fakes{};
    fk_.vexadet_fails = true;
    EXPECT_EQ(build(file_conf("")), nullptr);
    EXPECT_EQ(fk_.db_frees, 1);
    EXPECT_EQ(dir_names(), std::vector<std::string>{"rules.shm"});
    EXPECT_EQ(read_file(file_), before);

    // A file that cannot be created.
    file_ = dir_ + "/missing/rules.shm";
    lines_.clear();
    EXPECT_EQ(build(file_conf("")), nullptr);
    EXPECT_EQ(quiven_get_last_error(), QUIVEN_ERR_SHM_IO);
    EXPECT_EQ(take(), std::vector<std::string>{sev(
                          kErr, "Cannot open[" + file_ + "] for writing: No such file or directory")});
}

// ---- heap file validation -------------------------------------------------------

TEST_F(HandleTest, HeapFileValidation)
{
    quiven_handle *w = build(file_conf(""));
    ASSERT_NE(w, nullptr);
    quiven_handle_unref(w, log_);
    const std::string good = read_file(file_);
    const size_t n = good.size();
    const uint64_t format_off = word_at(good, 8), build_off = word_at(good, 40);

    struct Case {
        const char *name;
        std::string bytes;
        const char *shm;  // further "shm" settings
        int32_t error;
        std::string line;
    };
    std::string longer = good + "x";
    std::string unfinished = good;
    set_word(unfinished, 0, 0);
    std::string no_format = good;
    set_word(no_format, 8, 0);
    std::string other_format = good;
    other_format[format_off + 8] ^= 1;
    std::string format_outside = good;
    set_word(format_outside, 8, n - 4);
    std::string other_build = good;
    other_build[build_off + 8 + 35] ^= 1;  // the last of the 36 characters
    std::string build_unterminated = good;
    build_unterminated[build_off + 8 + 36] = 'x';  // its counted zero byte
    std::string size49(49, '\0');
    set_word(size49, 0, 49);
    const std::string nd = std::to_string(n);
    const std::vector<Case> cases = {
        {"48 bytes", good.substr(0, 48), "", QUIVEN_ERR_SHM_CORRUPTED, sev(kErr, "Too short file")},
        {"48 bytes, not fatal", good.substr(0, 48), "read_errors_fatal = false;",
         QUIVEN_ERR_SHM_CORRUPTED, sev(kInfo, "Too short file")},
        // 49 bytes whose size word says 49 pass the size check.
        {"49 bytes", size49, "", QUIVEN_ERR_SHM_CORRUPTED, sev(kErr, "Absent format value")},
        {"longer", longer, "", QUIVEN_ERR_SHM_CORRUPTED,
         sev(kErr, "Corrupted file header (file size " + std::to_string(n + 1) + " != headers' " +
                       nd + ")")},
        {"unfinished", unfinished, "", QUIVEN_ERR_SHM_CORRUPTED,
         sev(kErr, "Corrupted file header (file size " + nd + " != headers' 0)")},
        {"no format", no_format, "", QUIVEN_ERR_SHM_CORRUPTED, sev(kErr, "Absent format value")},
        // Mismatches are told at info, whatever "read_errors_fatal" says.
        {"other format", other_format, "", QUIVEN_ERR_SHM_FORMAT,
         sev(kInfo, "Mismatched format_id value")},
        {"format outside", format_outside, "", QUIVEN_ERR_SHM_FORMAT,
         sev(kInfo, "Mismatched format_id value")},
        {"other build", other_build, "", QUIVEN_ERR_SHM_FORMAT,
         sev(kInfo, "Mismatched build uuid value")},
        {"build unterminated", build_unterminated, "", QUIVEN_ERR_SHM_FORMAT,
         sev(kInfo, "Mismatched build uuid value")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        write_file(file_, c.bytes);
        fk_.calls.clear();
        lines_.clear();
        quiven_set_last_error(0);
        EXPECT_EQ(build(file_conf(std::string("write = false; ") + c.shm)), nullptr);
        EXPECT_EQ(quiven_get_last_error(), c.error);
        EXPECT_EQ(take(), std::vector<std::string>{c.line});
        EXPECT_TRUE(fk_.calls.empty());
    }

    // The good file passes again.
    write_file(file_, good);
    quiven_handle *r = build(file_conf("write = false;"));
    ASSERT_NE(r, nullptr);
    quiven_handle_unref(r, log_);
}

TEST_F(HandleTest, HeapFileThatCannotBeOpened)
{
    const std::string missing = "Cannot open[" + file_ + "] for reading: No such file or directory";
    // A missing file is told at the configured severity.
    for (const auto &[shm, s] :
         std::vector<std::pair<std::string, uint32_t>>{{"", kErr}, {"read_errors_fatal = false;", kInfo}}) {
        SCOPED_TRACE(shm);
        lines_.clear();
        EXPECT_EQ(build(file_conf("write = false; " + shm)), nullptr);
        EXPECT_EQ(quiven_get_last_error(), QUIVEN_ERR_SHM_IO);
        EXPECT_EQ(take(), std::vector<std::string>{sev(s, missing)});
    }

    // A descriptor that cannot be mapped is an error whatever the setting.
    const int fd = open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    lines_.clear();
    EXPECT_EQ(quiven_handle_alloc(conf(std::string(kAllFakes) + "shm = { write = false; fd = " +
                                       std::to_string(fd) + "; read_errors_fatal = false; };")
                                      .get(),
                                  0, log_),
              nullptr);
    EXPECT_EQ(quiven_get_last_error(), QUIVEN_ERR_SHM_IO);
    std::vector<std::string> got = take();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), sev(kErr, "Cannot open fd[" + std::to_string(fd) +
                                        "] for reading: Input/output error"));
    close(fd);

    // No file at all: a descriptor outside 0..INT32_MAX counts as none.
    for (const char *shm : {"write = false;", "write = false; fd = 4294967296L;"}) {
        SCOPED_TRACE(shm);
        lines_.clear();
        EXPECT_EQ(build(conf(std::string(kAllFakes) + "shm = { " + shm + " };")), nullptr);
        EXPECT_EQ(quiven_get_last_error(), QUIVEN_ERR_BADARGS);
        EXPECT_EQ(take(), std::vector<std::string>{sev(kErr, "cannot read from no file")});
    }
}

// ---- version identifiers and probes ---------------------------------------------

TEST_F(HandleTest, VersionIdentifiers)
{
    struct Case {
        const char *name;
        std::string shm, files;
        std::string version;
        std::vector<std::string> version_calls;
    };
    const std::vector<std::string> both = {"version_id db", "version_id ts"};
    const std::vector<Case> cases = {
        {"from modules", "", "", kXorHex, both},
        {"configured", "", "files = { version_id = \"v-42\"; };", "v-42", {}},
        {"skipped", "", "files = { version_id_skip = true; };", "<null>", {}},
        // A private heap gets none.
        {"private heap", "", "", "<null>", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fk_.calls.clear();
        ConfPtr cf = std::string(c.name) == "private heap"
                         ? conf(std::string(kAllFakes) + "shm = { testing = true; };")
                         : file_conf(c.shm, c.files);
        quiven_handle *h = build(cf);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(version_of(h), c.version);
        std::vector<std::string> version_calls;
        for (const std::string &call : fk_.calls)
            if (call.rfind("version_id", 0) == 0)
                version_calls.push_back(call);
        EXPECT_EQ(version_calls, c.version_calls);
        quiven_handle_unref(h, log_);
    }
}

// A probe ends once the heap and its version identifier exist: no module is
// initialised, and a probe of a file reads the version the file carries.
TEST_F(HandleTest, Probes)
{
    quiven_handle *p = build(file_conf("probe = true;"));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(fk_.calls, (std::vector<std::string>{"version_id db", "version_id ts"}));
    EXPECT_EQ(version_of(p), kXorHex);
    EXPECT_EQ(db_ctx(p), "<none>");
    EXPECT_FALSE(std::filesystem::exists(file_));  // a probe writes no file
    quiven_handle_unref(p, log_);

    quiven_handle *w = build(file_conf("", "files = { version_id = \"on-disk\"; };"));
    ASSERT_NE(w, nullptr);
    quiven_handle_unref(w, log_);
    fk_ = Fakes{};
    p = build(file_conf("probe = true; write = false;"));
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(fk_.calls.empty());
    EXPECT_EQ(version_of(p), "on-disk");
    quiven_handle_unref(p, log_);
    EXPECT_EQ(fk_.db_frees, 0);
}

// ---- the header and module objects, directly ---------------------------------------

TEST_F(HandleTest, HeaderAndModuleObjects)
{
    size_t len = 0;
    const char *uuid = quiven_handle_build_uuid(&len);
    EXPECT_EQ(len, 37u);
    EXPECT_EQ(strlen(uuid), 36u);
    const char *format = quiven_handle_shm_format_id(&len);
    EXPECT_EQ(std::string(format, len), "10.2.7");

    // Not at the start of the heap.
    quiven_heap *heap = quiven_heap_create(QUIVEN_HEAP_F_TESTING, log_);
    ASSERT_NE(heap, nullptr);
    ASSERT_GE(quiven_heap_reserve(heap, 1, log_), 0);
    EXPECT_EQ(quiven_handle_shm_create_header(log_, heap), -1);
    EXPECT_EQ(quiven_get_last_error(), QUIVEN_ERR_SHM_IO);
    EXPECT_EQ(take(), std::vector<std::string>{sev(kErr, "Header is not on the start position[8]")});
    quiven_heap_unref(heap, log_);

    // A module that records its object twice keeps the first.
    quiven_shm_loader_slot slots[QUIVEN_MODULE_ROWS]{};
    quiven_shm_loader loader{};
    loader.log = log_;
    loader.modules = slots;
    loader.flags = QUIVEN_LOADER_SHM_WRITING;
    heap = quiven_heap_create(0, log_);
    ASSERT_NE(heap, nullptr);
    loader.heap = heap;
    ASSERT_EQ(quiven_handle_shm_create_header(log_, heap), 0);
    const int64_t first = quiven_str_to_shm(heap, "first", 5, log_);
    const int64_t second = quiven_str_to_shm(heap, "second", 6, log_);
    EXPECT_EQ(quiven_handle_shm_module_get(&loader, &quiven_module_ts), nullptr);
    EXPECT_EQ(quiven_handle_shm_module_set(&loader, &quiven_module_ts, first), 0);
    lines_.clear();
    EXPECT_EQ(quiven_handle_shm_module_set(&loader, &quiven_module_ts, second), -1);
    EXPECT_EQ(quiven_get_last_error(), QUIVEN_ERR_SHM_IO);
    EXPECT_EQ(take(), std::vector<std::string>{
                          sev(kErr, "module[__ts__] already presented in the shared memory")});
    EXPECT_EQ(quiven_handle_shm_module_get(&loader, &quiven_module_ts), heap->base + first);

    // Finished, the object is found through the heap's module map.
    quiven_mem_handle *mem = quiven_mem_handle_alloc();
    loader.mem = mem;
    ASSERT_EQ(quiven_handle_shm_finish(&loader, log_), 0);
    loader.flags = 0;
    const void *obj = quiven_handle_shm_module_get(&loader, &quiven_module_ts);
    ASSERT_NE(obj, nullptr);
    EXPECT_EQ(std::string(static_cast<const char *>(obj) + 8), "first");
    EXPECT_EQ(quiven_handle_shm_module_get(&loader, &quiven_module_db), nullptr);
    quiven_mem_handle_unref(mem);
    quiven_heap_unref(heap, log_);
}

// ---- clones and memory ----------------------------------------------------------

// A flow's memory handle as flow creation makes it: the handle's shared
// checker first, then the flow's own.
struct FlowMem {
    quiven_env env;
    quiven_mem_checker own{0, 0, QUIVEN_MEM_NO_LIMIT};
    FlowMem(const quiven_handle *h, jlog *log) : env{log, quiven_mem_handle_alloc()}
    {
        EXPECT_EQ(quiven_handle_mem_checker_add(h, &env), 0);
        EXPECT_EQ(quiven_mem_add_checker(&env, &own), 0);
    }
    ~FlowMem() { quiven_mem_handle_unref(env.mem); }
};

TEST_F(HandleTest, ClonesAndTheirMemory)
{
    if (quiven_mem_skip_checks())
        GTEST_SKIP() << "memory accounting is off";
    quiven_handle *root = build(conf(kAllFakes));
    ASSERT_NE(root, nullptr);
    quiven_handle *plain = quiven_handle_clone(root, log_);
    quiven_handle *limited = quiven_handle_clone_with_limit(root, 1000, log_);
    ASSERT_NE(plain, nullptr);
    ASSERT_NE(limited, nullptr);
    quiven_handle *grand = quiven_handle_clone(limited, log_);  // shares limited's checker
    ASSERT_NE(grand, nullptr);
    EXPECT_EQ(db_ctx(limited), "db-object");  // shared module contexts
    EXPECT_EQ(limited->heap, root->heap);

    {
        FlowMem f_plain(plain, log_), f_grand(grand, log_);
        void *a = quiven_mem_malloc(&f_plain.env, 100);
        void *b = quiven_mem_malloc(&f_grand.env, 500);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        // A plain clone counts against the root's checker, the clone with
        // limit (and its own plain clone) against its own.
        EXPECT_EQ(quiven_handle_mem_allocated(root), 108u);
        EXPECT_EQ(quiven_handle_mem_allocated(plain), 108u);
        EXPECT_EQ(quiven_handle_mem_allocated(limited), 508u);
        EXPECT_EQ(quiven_handle_mem_allocated(grand), 508u);

        // 508 + 492 = 1000 lands on the limit; one byte more is refused.
        quiven_set_last_error(0);
        EXPECT_EQ(quiven_mem_malloc(&f_grand.env, 485), nullptr);
        EXPECT_EQ(quiven_get_last_error(), QUIVEN_ERR_MEMLIMIT);
        void *c = quiven_mem_malloc(&f_grand.env, 484);
        EXPECT_NE(c, nullptr);
        EXPECT_EQ(quiven_handle_mem_allocated(limited), 1000u);
        EXPECT_EQ(f_grand.own.allocated, 1000u);
        // The root has no limit.
        void *big = quiven_mem_malloc(&f_plain.env, 100000);
        EXPECT_NE(big, nullptr);

        for (void *p : {a, big})
            quiven_mem_free(f_plain.env.mem, p);
        for (void *p : {b, c})
            quiven_mem_free(f_grand.env.mem, p);
        EXPECT_EQ(quiven_handle_mem_allocated(root), 0u);
        EXPECT_EQ(quiven_handle_mem_allocated_max(root), 100116u);  // a and big at once
        EXPECT_EQ(quiven_handle_mem_allocated(limited), 0u);
        EXPECT_EQ(quiven_handle_mem_allocated_max(limited), 1000u);
    }

    // A clone never appends to the lists it shares.
    EXPECT_EQ(quiven_entry_finalize_handler_set(plain, quiven_handle_callback, log_), -1);
    EXPECT_EQ(quiven_get_last_error(), QUIVEN_ERR_BADARGS);

    // Clones hold their parents: the root's module contexts go with the
    // last handle, once.
    EXPECT_EQ(quiven_handle_unref(root, log_), 1);
    EXPECT_EQ(quiven_handle_unref(limited, log_), 1);
    EXPECT_EQ(quiven_handle_unref(plain, log_), 0);
    EXPECT_EQ(fk_.db_frees, 0);
    EXPECT_EQ(db_ctx(grand), "db-object");
    EXPECT_EQ(quiven_handle_unref(grand, log_), 0);
    EXPECT_EQ(fk_.db_frees, 1);
}

TEST_F(HandleTest, ReferencesAndNulls)
{
    quiven_handle *h = build(conf(kAllFakes), 4096);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->checker->limit, 4096u);
    quiven_handle_ref(h);
    EXPECT_EQ(quiven_handle_unref(h, log_), 1);
    EXPECT_EQ(quiven_handle_unref(h, log_), 0);

    // No module at all: an empty module map, in a file and read back.
    fk_.calls.clear();
    for (const char *extra : {"", "write = false;"}) {
        h = build(conf("modules_mask = [\"none\"]; shm = { fname = \"" + file_ + "\"; " + extra +
                       " };"));
        ASSERT_NE(h, nullptr) << quiven_get_last_error_message();
        quiven_handle_unref(h, log_);
    }
    EXPECT_TRUE(fk_.calls.empty());

    EXPECT_EQ(quiven_handle_unref(nullptr, log_), 0);
    quiven_handle_ref(nullptr);
    EXPECT_EQ(quiven_handle_clone(nullptr, log_), nullptr);
    EXPECT_EQ(quiven_handle_clone_with_limit(nullptr, 0, log_), nullptr);
    EXPECT_EQ(quiven_handle_alloc(conf(kAllFakes).get(), 0, nullptr), nullptr);
    EXPECT_EQ(quiven_get_last_error(), QUIVEN_ERR_BADARGS);
    EXPECT_EQ(quiven_handle_mem_allocated(nullptr), 0u);
    size_t len = 7;
    EXPECT_EQ(quiven_handle_shm_version_id(nullptr, &len), nullptr);
    EXPECT_EQ(len, 0u);
}

// ---- subkeys --------------------------------------------------------------------------

class SubkeyTest : public HandleTest {
protected:
    void SetUp() override
    {
        HandleTest::SetUp();
        root_ = build(conf(kAllFakes));
        ASSERT_NE(root_, nullptr);
        clone_ = quiven_handle_clone(root_, log_);
        ASSERT_NE(clone_, nullptr);
        lines_.clear();
    }
    void TearDown() override
    {
        quiven_handle_unref(clone_, log_);
        quiven_handle_unref(root_, log_);
        HandleTest::TearDown();
    }
    int disable(quiven_handle *h, const char *name)
    {
        quiven_str s{strlen(name), const_cast<char *>(name)};
        return quiven_handle_subkey_disable(h, &s, log_);
    }
    static std::vector<uint32_t> bits(const quiven_bitset &set)
    {
        std::vector<uint32_t> out;
        for (uint32_t n = 0; n < QUIVEN_SUBKEY_BITS; n++)
            if (quiven_bitset_isset(&set, n))
                out.push_back(n);
        return out;
    }

    quiven_handle *root_ = nullptr;
    quiven_handle *clone_ = nullptr;
    // Outlives the handles it may be added to.
    quiven_mem_checker tight_{0, 0, QUIVEN_MEM_NO_LIMIT};
};

TEST_F(SubkeyTest, RegisteredAndSwitchedOn)
{
    // The three parsers named "zlib": the name stands for the first type.
    EXPECT_EQ(fk_.zlib_results, (std::vector<int>{0, -3, -3}));
    const std::vector<uint32_t> known = {QUIVEN_PT_PATH, QUIVEN_PT_JSON_DOC, QUIVEN_PT_GZIP,
                                         QUIVEN_PT_VEXADET};
    EXPECT_EQ(bits(root_->subkeys_known), known);
    EXPECT_EQ(bits(root_->subkeys_enabled), known);
    EXPECT_EQ(bits(root_->subkeys_fixed), std::vector<uint32_t>{QUIVEN_PT_PATH});
    EXPECT_EQ(bits(clone_->subkeys_enabled), known);
    EXPECT_FALSE(quiven_handle_subkey_enabled(root_, QUIVEN_PT_ZLIB));

    // The next number is the count of names; the range is 0..127.
    EXPECT_EQ(add_subkey(root_, "extra", -1, false, log_), 0);
    EXPECT_TRUE(quiven_bitset_isset(&root_->subkeys_known, 4));
    EXPECT_EQ(add_subkey(root_, "far", 128, false, log_), -1);
    EXPECT_EQ(quiven_get_last_error(), QUIVEN_ERR_BADARGS);
    lines_.clear();

    // Out of memory: the sets stay as they were.
    tight_.limit = 0;
    const quiven_env henv{log_, root_->mem};
    ASSERT_EQ(quiven_mem_add_checker(&henv, &tight_), 0);
    EXPECT_EQ(add_subkey(root_, "nomem", 100, false, log_), -1);
    EXPECT_FALSE(quiven_bitset_isset(&root_->subkeys_known, 100));
    std::vector<std::string> got = take();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), sev(kErr, "memory allocation error for subkey"));
    tight_.limit = QUIVEN_MEM_NO_LIMIT;
}

TEST_F(SubkeyTest, Disabling)
{
    struct Case {
        const char *name;
        int result;
        std::vector<std::string> lines;
        uint32_t bit;  // whose state follows (on in the clone afterwards?)
        bool on_after;
    };
    const std::vector<Case> cases = {
        {"gzip", 0, {sev(kWarn, "gzip is deprecated, use zlib instead")}, QUIVEN_PT_GZIP, false},
        {"zlib", 0, {}, QUIVEN_PT_GZIP, false},  // twice: still 0
        {"json", 0, {}, QUIVEN_PT_JSON_DOC, false},
        {"path", -2, {sev(kWarn, "parser path is not allowed to disable")}, QUIVEN_PT_PATH, true},
        {"unknown", -3, {}, 0, false},
        {"", -3, {}, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(disable(clone_, c.name), c.result);
        EXPECT_EQ(take(), c.lines);
        if (c.result != -3) {
            EXPECT_EQ(quiven_handle_subkey_enabled(clone_, c.bit), c.on_after);
        }
    }
    // The parent and its other clones keep their switches.
    EXPECT_TRUE(quiven_handle_subkey_enabled(root_, QUIVEN_PT_GZIP));
    EXPECT_TRUE(quiven_handle_subkey_enabled(root_, QUIVEN_PT_JSON_DOC));
    quiven_handle *sibling = quiven_handle_clone(root_, log_);
    ASSERT_NE(sibling, nullptr);
    EXPECT_TRUE(quiven_handle_subkey_enabled(sibling, QUIVEN_PT_GZIP));
    // A clone of the clone starts from the clone's switches.
    quiven_handle *sub = quiven_handle_clone_with_limit(clone_, 0, log_);
    ASSERT_NE(sub, nullptr);
    EXPECT_FALSE(quiven_handle_subkey_enabled(sub, QUIVEN_PT_GZIP));

    quiven_handle_subkeys_reset(clone_);
    EXPECT_EQ(clone_->subkeys_enabled.words[0], clone_->subkeys_known.words[0]);
    EXPECT_EQ(clone_->subkeys_enabled.words[1], clone_->subkeys_known.words[1]);
    EXPECT_FALSE(quiven_handle_subkey_enabled(sub, QUIVEN_PT_GZIP));
    quiven_handle_unref(sub, log_);
    quiven_handle_unref(sibling, log_);

    EXPECT_EQ(quiven_handle_subkey_disable(nullptr, nullptr, log_), -1);
    EXPECT_EQ(quiven_get_last_error(), QUIVEN_ERR_BADARGS);
}

TEST_F(SubkeyTest, LdMode)
{
    EXPECT_EQ(clone_->ld_mode, 1u);
    struct Step {
        uint32_t mode;
        bool on;
    };
    // 0 switches the binding off, 1 to 3 on; other values are only stored.
    for (const Step s : {Step{0, false}, Step{2, true}, Step{0, false}, Step{7, false},
                         Step{3, true}, Step{7, true}, Step{1, true}}) {
        SCOPED_TRACE(s.mode);
        quiven_handle_ld_mode_set(clone_, s.mode, log_);
        EXPECT_EQ(clone_->ld_mode, s.mode);
        EXPECT_EQ(quiven_handle_subkey_enabled(clone_, QUIVEN_PT_VEXADET), s.on);
    }
    EXPECT_TRUE(quiven_handle_subkey_enabled(root_, QUIVEN_PT_VEXADET));
    EXPECT_TRUE(take().empty());
    // The binding's detector count stands at 0 while it is not built.
    EXPECT_FALSE(quiven_handle_ld_enabled(clone_));
}

TEST_F(HandleTest, LdWithoutTheBindingSelected)
{
    quiven_handle *h = build(conf("modules_mask = [\"__db__\", \"zlib\"];"));
    ASSERT_NE(h, nullptr);
    EXPECT_FALSE(quiven_handle_ld_enabled(h));
    // Nothing to switch: only the mode is stored.
    quiven_handle_ld_mode_set(h, 0, log_);
    quiven_handle_ld_mode_set(h, 2, log_);
    EXPECT_EQ(h->ld_mode, 2u);
    EXPECT_FALSE(quiven_handle_subkey_enabled(h, QUIVEN_PT_VEXADET));
    quiven_handle_unref(h, log_);
}

}  // namespace

// The configuration object and its typed readers.

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <memory>
#include <string>
#include <unistd.h>

#include "core/quiven_conf.h"
#include "quiven.h"

namespace {

// Checks how configuration text turns into typed settings. Each test gets a configuration object
// from quiven_conf_alloc, fills it from a string, from a file or through libconfig calls, then
// runs a typed reader over it and compares the result with the expected values or defaults.
// ConfPtr owns the object and frees it through quiven_conf_free, also when a fatal assertion
// leaves a test early. The readers take the same object that was filled, so it has to be filled
// before they run and kept alive while their results are in use.
struct ConfFree {
    void operator()(quiven_conf *c) const { quiven_conf_free(c); }
};
using ConfPtr = std::unique_ptr<quiven_conf, ConfFree>;

ConfPtr from_text(const std::string &text)
{
    // The checks here are EXPECT and not ASSERT because a fatal gtest assertion needs a function
    // returning void. A parse error therefore marks the test failed but still returns the object.
    ConfPtr conf(quiven_conf_alloc(nullptr));
    EXPECT_NE(conf, nullptr);
    EXPECT_EQ(config_read_string(quiven_conf_obj(conf.get()), text.c_str()), CONFIG_TRUE)
        << text;
    return conf;
}

// A file under the test's working directory, removed at the end.
struct TempFile {
    std::string path;
    // The path is relative, and the process id keeps test processes that share a working directory
    // from writing to each other's file.
    explicit TempFile(const std::string &text)
        : path("conf_test_" + std::to_string(getpid()) + ".cfg")
    {
        FILE *f = fopen(path.c_str(), "w");
        fputs(text.c_str(), f);
        fclose(f);
    }
    ~TempFile() { unlink(path.c_str()); }
};

TEST(Conf, AllocWithoutEnvIsUsableAndFreeOfNullDoesNothing)
{
    ConfPtr conf(quiven_conf_alloc(nullptr));
    ASSERT_NE(conf, nullptr);
    config_t *obj = quiven_conf_obj(conf.get());
    // The object and its libconfig configuration have one address, so settings added with plain
    // libconfig calls below are the ones the typed readers see.
    EXPECT_EQ(obj, conf.get());

    // The web-server module fills the tree through libconfig itself.
    config_setting_t *shm = config_setting_add(config_root_setting(obj), "shm", CONFIG_TYPE_GROUP);
    ASSERT_NE(shm, nullptr);
    config_setting_set_int64(config_setting_add(shm, "fd", CONFIG_TYPE_INT64), 9);
    config_setting_set_bool(config_setting_add(shm, "write", CONFIG_TYPE_BOOL), 0);
    config_setting_set_string(config_setting_add(shm, "fname", CONFIG_TYPE_STRING), "/c/x");

    quiven_conf_shm s;
    quiven_conf_shm_read(conf.get(), &s);
    EXPECT_TRUE(s.given);
    EXPECT_EQ(s.fd, 9);
    EXPECT_FALSE(s.write);
    EXPECT_STREQ(s.fname, "/c/x");

    // There is nothing to compare: the call passes by returning.
    quiven_conf_free(nullptr);
}

TEST(Conf, EmptyConfigurationGivesEveryDefault)
{
    ConfPtr conf(quiven_conf_alloc(nullptr));
    // Left uninitialised on purpose of the check: the reader has to write every field compared
    // below, whether or not the group exists.
    quiven_conf_shm s;
    quiven_conf_shm_read(conf.get(), &s);
    EXPECT_FALSE(s.given);
    EXPECT_EQ(s.mapsize, 0);
    EXPECT_FALSE(s.testing);
    EXPECT_EQ(s.fname, nullptr);
    // Absent descriptors read as -1 and not 0, since 0 is a valid descriptor.
    EXPECT_EQ(s.fd, -1);
    EXPECT_TRUE(s.write);
    EXPECT_FALSE(s.probe);
    EXPECT_TRUE(s.read_errors_fatal);

    quiven_conf_files f;
    quiven_conf_files_read(conf.get(), &f);
    EXPECT_FALSE(f.given);
    EXPECT_EQ(f.lom, nullptr);
    EXPECT_EQ(f.lom_fd, -1);
    EXPECT_EQ(f.db, nullptr);
    EXPECT_EQ(f.db_fd, -1);
    EXPECT_FALSE(f.db_disable_tg_given);
    EXPECT_EQ(f.version_id, nullptr);
    EXPECT_FALSE(f.version_id_skip_given);

    // Starts nonzero, so the 0 expected below must have been stored by the call. With no
    // modules_mask the result is null, unlike a mask that is present but empty.
    uint32_t n = 7;
    EXPECT_EQ(quiven_conf_modules_mask(conf.get(), &n), nullptr);
    EXPECT_EQ(n, 0u);
    EXPECT_FALSE(quiven_conf_lom_strict(conf.get()));
}

// Settings of group "shm", read from text: each row names what it expects.
struct ShmCase {
    const char *text;
    int64_t mapsize;
    int64_t fd;
    const char *fname;
    // given tells whether a group "shm" exists, not whether it holds a usable setting: "shm = {
    // mapsize = -1; };" expects true with every default kept, "shm = 5;" expects false.
    bool write, probe, testing, read_errors_fatal, given;
};

TEST(Conf, ShmSettings)
{
    const ShmCase cases[] = {
        // descriptor and path both set: the reader keeps both, the
        // descriptor wins (quiven_conf_fd >= 0)
        {"shm = { fd = 5; fname = \"/var/c/shm\"; };", 0, 5, "/var/c/shm", true, false,
         false, true, true},
        // a negative map size is an absent one
        {"shm = { mapsize = -1; };", 0, -1, nullptr, true, false, false, true, true},
        {"shm = { mapsize = 100000000000L; testing = true; };", 100000000000LL, -1, nullptr,
         true, false, true, true, true},
        {"shm = { write = false; probe = true; read_errors_fatal = false; };", 0, -1,
         nullptr, false, true, false, false, true},
        // other types than the expected ones leave the defaults
        {"shm = { write = 0; probe = 1; fd = \"3\"; fname = 4; mapsize = 1.5; };", 0, -1,
         nullptr, true, false, false, true, true},
        // "shm" that is not a group gives nothing
        {"shm = 5;", 0, -1, nullptr, true, false, false, true, false},
        {"shm = ( { fd = 3; } );", 0, -1, nullptr, true, false, false, true, false},
        // settings of the same name elsewhere are not seen
        {"files = { fd = 3; write = false; }; fd = 4;", 0, -1, nullptr, true, false, false,
         true, false},
    };
    for (const ShmCase &c : cases) {
        SCOPED_TRACE(c.text);
        // A fresh object for each row, so no setting of an earlier row can reach this one.
        ConfPtr conf = from_text(c.text);
        quiven_conf_shm s;
        quiven_conf_shm_read(conf.get(), &s);
        EXPECT_EQ(s.given, c.given);
        EXPECT_EQ(s.mapsize, c.mapsize);
        EXPECT_EQ(s.fd, c.fd);
        EXPECT_STREQ(s.fname, c.fname);  // equal when both are null
        EXPECT_EQ(s.write, c.write);
        EXPECT_EQ(s.probe, c.probe);
        EXPECT_EQ(s.testing, c.testing);
        EXPECT_EQ(s.read_errors_fatal, c.read_errors_fatal);
    }
}

TEST(Conf, FilesSettings)
{
    // lom_fd = 0 sits next to db_fd = 12 to show that a zero descriptor is kept and not taken for
    // an absent one.
    ConfPtr conf = from_text(
        "files = { lom = \"/r/lom\"; lom_fd = 0; db = \"/r/db\"; db_fd = 12;"
        " db_disable_tg = 0x8000000000000001L; version_id = \"v1\"; version_id_skip = true; };");
    quiven_conf_files f;
    quiven_conf_files_read(conf.get(), &f);
    EXPECT_TRUE(f.given);
    EXPECT_STREQ(f.lom, "/r/lom");
    EXPECT_EQ(f.lom_fd, 0);  // 0 is a descriptor
    EXPECT_EQ(quiven_conf_fd(f.lom_fd), 0);
    EXPECT_STREQ(f.db, "/r/db");
    EXPECT_EQ(f.db_fd, 12);
    EXPECT_TRUE(f.db_disable_tg_given);
    // Bits 63 and 0 are set, a pattern that is negative as a signed 64-bit integer. The cast
    // compares it as unsigned, so losing the top bit would fail here.
    EXPECT_EQ(static_cast<uint64_t>(f.db_disable_tg), 0x8000000000000001ULL);
    EXPECT_STREQ(f.version_id, "v1");
    EXPECT_TRUE(f.version_id_skip_given);
    EXPECT_TRUE(f.version_id_skip);

    ConfPtr wrong = from_text("files = { db_disable_tg = \"1\"; version_id_skip = 1; };");
    // f still holds the values of the first read, so this also checks that settings of a wrong
    // type are reset: db_disable_tg must go from 0x8000000000000001 back to 0.
    quiven_conf_files_read(wrong.get(), &f);
    EXPECT_TRUE(f.given);
    EXPECT_FALSE(f.db_disable_tg_given);
    EXPECT_EQ(f.db_disable_tg, 0);
    EXPECT_FALSE(f.version_id_skip_given);
}

TEST(Conf, LomStrictIsReadOnlyFromGroupLomAtTheRoot)
{
    const struct {
        const char *text;
        bool strict;
    } cases[] = {
        {"lom = { strict = true; };", true},
        {"lom = { strict = false; };", false},
        {"files = { strict = true; };", false},
        {"strict = true;", false},
        {"lom = { strict = 1; };", false},  // another type counts as absent
        {"files = { lom = { strict = true; }; };", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // The temporary object lives until the comparison is done, so the raw pointer from get()
        // stays valid for the call.
        EXPECT_EQ(quiven_conf_lom_strict(from_text(c.text).get()), c.strict);
    }
}

TEST(Conf, DescriptorSettingsNameADescriptorOnlyInRange)
{
    // Values outside int must give -1 instead of being cut down. The low 32 bits of 0x100000005
    // are 5 and those of INT64_MIN are 0, both of which would name a real descriptor. INT_MAX is
    // widened before the 1 is added, because the sum overflows int.
    const struct {
        int64_t value;
        int fd;
    } cases[] = {
        {-1, -1}, {-5, -1}, {0, 0}, {5, 5}, {INT_MAX, INT_MAX},
        {int64_t{INT_MAX} + 1, -1}, {0x100000005LL, -1}, {INT64_MIN, -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(quiven_conf_fd(c.value), c.fd) << c.value;
}

TEST(Conf, ModulesMask)
{
    uint32_t n;
    ConfPtr arr = from_text("modules_mask = [\"all\", \"!json\", \"\"];");
    const config_setting_t *m = quiven_conf_modules_mask(arr.get(), &n);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(n, 3u);
    EXPECT_STREQ(quiven_conf_modules_mask_elem(m, 0), "all");
    EXPECT_STREQ(quiven_conf_modules_mask_elem(m, 1), "!json");
    // An empty string is still an element and differs from null, which stands for an index past
    // the end (3 of 3) or an element that is not a string.
    EXPECT_STREQ(quiven_conf_modules_mask_elem(m, 2), "");
    EXPECT_EQ(quiven_conf_modules_mask_elem(m, 3), nullptr);

    // A list may mix kinds: elements that are not strings read as null.
    ConfPtr list = from_text("modules_mask = (\"xml\", 5, [\"json\"]);");
    m = quiven_conf_modules_mask(list.get(), &n);
    // The count includes the elements that are not strings, so a caller looping up to n has to
    // expect null from the element reader.
    ASSERT_EQ(n, 3u);
    EXPECT_STREQ(quiven_conf_modules_mask_elem(m, 0), "xml");
    EXPECT_EQ(quiven_conf_modules_mask_elem(m, 1), nullptr);
    EXPECT_EQ(quiven_conf_modules_mask_elem(m, 2), nullptr);

    // Present: an empty array, and a setting that is no array at all, both
    // select nothing.
    ConfPtr empty = from_text("modules_mask = [];");
    EXPECT_NE(quiven_conf_modules_mask(empty.get(), &n), nullptr);
    EXPECT_EQ(n, 0u);
    ConfPtr scalar = from_text("modules_mask = \"json\";");
    EXPECT_NE(quiven_conf_modules_mask(scalar.get(), &n), nullptr);
    EXPECT_EQ(n, 0u);
    // The group has one member, yet the expected count is 0: members of a group are not mask
    // elements, even when their values are strings.
    ConfPtr group = from_text("modules_mask = { json = \"json\"; };");
    EXPECT_NE(quiven_conf_modules_mask(group.get(), &n), nullptr);
    EXPECT_EQ(n, 0u);
}

TEST(Conf, ReadFile)
{
    // Uses ":" as well as "=" for assignment, both of which libconfig accepts, and a 64-bit
    // literal, 3L, where other tests give fd as a plain integer.
    TempFile good("shm: { fname = \"/c/shm\"; fd = 3L; };\n"
                  "files: { db = \"/c/db\"; };\n"
                  "modules_mask = [\"none\"];\n");
    ConfPtr conf(quiven_conf_alloc(nullptr));
    ASSERT_EQ(quiven_conf_read_file(conf.get(), good.path.c_str(), nullptr), 0);
    quiven_conf_shm s;
    quiven_conf_shm_read(conf.get(), &s);
    EXPECT_STREQ(s.fname, "/c/shm");
    EXPECT_EQ(s.fd, 3);
    quiven_conf_files f;
    quiven_conf_files_read(conf.get(), &f);
    EXPECT_STREQ(f.db, "/c/db");

    // The path depends only on the process id, so this text replaces that of the good file.
    // Anything that needs the good contents has to be read before this line.
    TempFile bad("shm = { fd = ; };\n");
    // One path fails in the parser, the other cannot be opened; both must return -1 with the same
    // error code.
    const char *const failing[] = {bad.path.c_str(), "/nonexistent/dir/quiven.cfg"};
    for (const char *path : failing) {
        SCOPED_TRACE(path);
        ConfPtr c(quiven_conf_alloc(nullptr));
        // Clears the error left by the previous round, so the code checked below comes from this
        // call.
        quiven_set_last_error(QUIVEN_OK);
        EXPECT_EQ(quiven_conf_read_file(c.get(), path, nullptr), -1);
        EXPECT_EQ(quiven_get_last_error(), QUIVEN_ERR_NOMEM);
    }

    quiven_set_last_error(QUIVEN_OK);
    // The path names an existing file, so the null object alone accounts for the bad-arguments
    // error.
    EXPECT_EQ(quiven_conf_read_file(nullptr, good.path.c_str(), nullptr), -1);
    EXPECT_EQ(quiven_get_last_error(), QUIVEN_ERR_BADARGS);
    EXPECT_EQ(quiven_conf_read_file(conf.get(), nullptr, nullptr), -1);
}

}  // namespace

// The module registry: numbering of the table, selection by "modules_mask",
// load states through the passes of a handle build and
// quiven_handle_module_require, handler lists, and module contexts of
// handles, flows and entries.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/quiven_conf.h"
#include "main/quiven_main.h"
#include "quiven.h"
#include "quiven_test_env.h"

namespace {

// The order here is the registry's order, and later cases rely on it as well: a selection comes
// out in table order, whatever the order of the mask. A module added to the table needs its name
// at the same position here, and the literal 25 in the numbering test has to follow.
const std::vector<std::string> kTableNames = {
    "cookie",   "zlib",     "brotli",   "json",     "jwt",      "gql",    "grpc",
    "protobuf", "multipart", "base64",  "percent",  "htmljs",   "path",   "action",
    "urlenc",   "xml",      "viewstate", "__db__",  "distance", "template", "token",
    "response", "vexadet",  "__ts__",   "regexp",
};

// Every message of a logger, as "facility|severity|text".
struct Capture {
    std::vector<std::string> lines;

    // The `user` pointer is the Capture that the constructor registered. Facility and text are
    // copied by their explicit lengths, so neither has to end in a null byte. A stored line looks
    // like "main|warn|modules_mask[1] is not a string, ignored".
    static int sink(void *user, const jlog_record *rec, const char *text, size_t len)
    {
        static_cast<Capture *>(user)->lines.push_back(
            std::string(rec->facility, rec->facility_len) + "|" + rec->sev->name + "|" +
            std::string(text, len));
        return 0;
    }
    // The driver keeps the raw `this` pointer, so a Capture must stay where it was built and must
    // not be copied or moved while the log is in use. Messages still arrive after the unref,
    // because that call gives up just the reference taken by opening the driver.
    explicit Capture(jlog *log)
    {
        jlog_driver *drv = jlog_cb_driver_open(sink, this);
        jlog_set_driver(log, drv);
        jlog_driver_unref(drv);
        EXPECT_EQ(jlog_set_mask(log, "all", 3), 0);
    }
};

struct ConfFree {
    void operator()(quiven_conf *c) const { quiven_conf_free(c); }
};
using ConfPtr = std::unique_ptr<quiven_conf, ConfFree>;

// A parse error is reported with the offending text but does not stop the test, which then goes on
// with whatever was parsed. The caller owns the result through ConfPtr.
ConfPtr conf_from(const char *text)
{
    ConfPtr conf(quiven_conf_alloc(nullptr));
    EXPECT_EQ(config_read_string(quiven_conf_obj(conf.get()), text), CONFIG_TRUE) << text;
    return conf;
}

// Reads each element as a quiven_module, so the list must not hold a null element when this is
// called.
std::vector<std::string> names_of(const quiven_list *list)
{
    std::vector<std::string> out;
    quiven_list_iter it;
    quiven_list_iter_init(&it, list);
    while (quiven_list_iter_has_next(&it))
        out.emplace_back(static_cast<const quiven_module *>(quiven_list_iter_next(&it))->name);
    return out;
}

class Registry : public ::testing::Test {
protected:
    // Runs before each test of the fixture. Repeating it is harmless, since numbering an already
    // numbered table changes nothing.
    void SetUp() override { quiven_module_ids_init(); }
};

// ---- numbering ------------------------------------------------------------

TEST_F(Registry, TableIsNumberedInOrder)
{
    // These two are ASSERTs because the loop below reads entries 0 to 24 without a check. Entry 25
    // is the null that ends the table.
    ASSERT_EQ(quiven_module_count, 25u);
    ASSERT_EQ(quiven_module_registry[25], nullptr);
    for (uint32_t i = 0; i < 25; i++) {
        const quiven_module *m = quiven_module_registry[i];
        SCOPED_TRACE(kTableNames[i]);
        EXPECT_EQ(m->index, i);
        EXPECT_EQ(m->name, kTableNames[i]);
        EXPECT_EQ(m->name_len, kTableNames[i].size());
        EXPECT_EQ(m->flags, 1u);
        EXPECT_EQ(quiven_module_by_index(i), m);
    }
    // An index equal to the count is the first one out of range and gives null, not the table's
    // terminator read as a record.
    EXPECT_EQ(quiven_module_by_index(25), nullptr);
    // Numbering again changes nothing.
    quiven_module_ids_init();
    EXPECT_EQ(quiven_module_count, 25u);
    EXPECT_EQ(quiven_module_registry[24]->index, 24u);
}

TEST_F(Registry, NumberingOfOtherTables)
{
    quiven_module *empty[] = {nullptr};
    EXPECT_EQ(quiven_module_ids_number(empty), 0u);

    quiven_module a{}, b{}, c{};
    // 77 lies outside the range 0 to 2 that numbering will hand out, so a record that was skipped
    // would show up in the checks below.
    a.index = b.index = c.index = 77;
    quiven_module *table[] = {&a, &b, &c, nullptr};
    // The table carries no length: numbering stops at the null entry and returns how many records
    // came before it.
    EXPECT_EQ(quiven_module_ids_number(table), 3u);
    EXPECT_EQ(a.index, 0u);
    EXPECT_EQ(b.index, 1u);
    EXPECT_EQ(c.index, 2u);
}

// ---- selection --------------------------------------------------------------

std::vector<std::string> all_but(const std::string &name)
{
    std::vector<std::string> v;
    for (const std::string &n : kTableNames)
        if (n != name)
            v.push_back(n);
    return v;
}

TEST_F(Registry, ModulesMaskCases)
{
    struct Case {
        const char *conf;  // libconfig text
        std::vector<std::string> want;
    };
    // When a mask is present, selection starts from nothing and the strings apply from left to
    // right, so the last one to touch a module decides. ["all", "!json"] gives 24 modules, while
    // ["!json", "all"] gives all 25, because "all" switches json back on. With no mask in the
    // configuration the whole table is selected. "!!regexp" strips one "!" at most and so names no
    // module, which leaves regexp selected.
    const std::vector<Case> cases = {
        {"", kTableNames},
        {"other = 1;", kTableNames},
        {"modules_mask = [];", {}},
        {"modules_mask = [\"none\"];", {}},
        {"modules_mask = [\"!none\"];", {}},
        {"modules_mask = [\"all\"];", kTableNames},
        {"modules_mask = [\"all\", \"!none\"];", kTableNames},
        {"modules_mask = [\"all\", \"!json\"];", all_but("json")},
        {"modules_mask = [\"!json\", \"all\"];", kTableNames},
        {"modules_mask = [\"json\", \"!json\", \"json\"];", {"json"}},
        {"modules_mask = [\"json\", \"!json\"];", {}},
        {"modules_mask = [\"!all\", \"xml\"];", {"xml"}},
        {"modules_mask = [\"all\", \"!all\"];", {}},
        {"modules_mask = [\"!\"];", {}},
        {"modules_mask = [\"all\", \"!\"];", kTableNames},
        {"modules_mask = [\"\", \"json\", \"\"];", {"json"}},
        // Names are whole and case-sensitive; unknown names are ignored.
        {"modules_mask = [\"JSON\", \"jso\", \"json \", \"nosuch\"];", {}},
        {"modules_mask = [\"regexp\", \"__db__\", \"cookie\"];", {"cookie", "__db__", "regexp"}},
        {"modules_mask = [\"all\", \"!__ts__\", \"!!regexp\"];", all_but("__ts__")},
        // A list may mix kinds; only its strings count.
        {"modules_mask = (\"json\", 1, \"xml\");", {"json", "xml"}},
        // A mask that is neither an array nor a list selects nothing.
        {"modules_mask = \"all\";", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.conf);
        TestEnv t;
        Capture cap(t.env.log);
        ConfPtr conf = conf_from(c.conf);
        quiven_list sel;
        quiven_list_init(&sel);
        ASSERT_EQ(quiven_modules_select(t.e(), conf.get(), &sel), 0);
        // The comparison includes order: the mask "regexp", "__db__", "cookie" must still give
        // cookie, __db__, regexp.
        EXPECT_EQ(names_of(&sel), c.want);
        quiven_list_clear(t.mem(), &sel);
        // The row with a number among its strings is recognised by its text, and it is the one
        // expected to log. The other rows must log nothing, including those with unknown names or
        // a mask of the wrong kind. A new row with a non-string element needs its own expected
        // warning here.
        const bool mixed = strstr(c.conf, ", 1,") != nullptr;
        if (mixed)
            EXPECT_EQ(cap.lines, std::vector<std::string>{
                                     "main|warn|modules_mask[1] is not a string, ignored"});
        else
            EXPECT_TRUE(cap.lines.empty());
    }
}

TEST_F(Registry, SelectionFailsWhenTheListCannotGrow)
{
    TestEnv t;
    ConfPtr conf = conf_from("");
    quiven_list sel;
    quiven_list_init(&sel);
    // The charge of one node is taken as everything the checker has counted so far, so nothing
    // else may be allocated from this environment before this point.
    ASSERT_EQ(quiven_list_add(t.e(), &sel, nullptr), 0);  // learn a node's charge
    const uint64_t node = t.checker.allocated;
    quiven_list_clear(t.mem(), &sel);
    // Room for exactly three nodes: cookie, zlib and brotli fit, and adding json, the fourth, hits
    // the limit.
    t.limit(3 * node);
    EXPECT_EQ(quiven_modules_select(t.e(), conf.get(), &sel), -1);
    EXPECT_EQ(quiven_get_last_error(), QUIVEN_ERR_MEMLIMIT);
    // A failed selection does not undo itself. The modules added before the failure stay on the
    // list, and the caller has to clear it.
    EXPECT_EQ(names_of(&sel), (std::vector<std::string>{"cookie", "zlib", "brotli"}));
    t.unlimit();
    quiven_list_clear(t.mem(), &sel);
}

TEST_F(Registry, NoModuleIsSelectedBeforeNumbering)
{
    TestEnv t;
    // The count is shared by the whole process, so it must be put back before another test runs.
    // The checks in between are EXPECTs, because a failing ASSERT would return early and skip the
    // restore.
    const uint32_t saved = quiven_module_count;
    quiven_module_count = 0;
    quiven_list sel;
    quiven_list_init(&sel);
    // With a count of zero the result is success and an empty list, even though no configuration
    // is given.
    EXPECT_EQ(quiven_modules_select(t.e(), nullptr, &sel), 0);
    EXPECT_EQ(quiven_list_count(&sel), 0u);
    quiven_module_count = saved;
}

// ---- load states ----------------------------------------------------------

// Six modules shaped like the table's kinds: a rule database read through
// require ("db": shm_write and shm_read, no init), a module that requires it
// ("dist"), one without operations ("plain"), one whose heap object is
// missing ("ts"), one that requires a module below it ("late", also with
// after_load), and one left unselected ("unsel").
enum { DB, DIST, PLAIN, TS, LATE, UNSEL, NFAKE };

// Everything one build touches, so that assigning a fresh Scenario resets it all. `table` points
// into `mods`, so a filled Scenario must not be copied: the copy's table would still point at the
// original's modules. The extra element of `table` stays null and ends it for numbering. `slots`
// has QUIVEN_MODULE_ROWS elements, which makes that value the first index without a slot.
struct Scenario {
    std::vector<std::string> calls;
    quiven_module mods[NFAKE]{};
    quiven_module *table[NFAKE + 1]{};
    quiven_shm_loader_slot slots[QUIVEN_MODULE_ROWS]{};
    quiven_shm_loader loader{};
    bool db_ctx = false;  // the db module's handle context is set
    int db_read_result = 0;
    int init_result[NFAKE]{};
    int after_load_result = 0;
    std::vector<int> require_results;
};

// Module operations receive no user pointer, so the fakes below reach the scenario through this
// global. It is set in SetUp and null again after TearDown; calling a fake outside that span
// dereferences null.
Scenario *g_sc = nullptr;

int db_shm_write(quiven_handle *, quiven_shm_loader *, jlog *)
{
    g_sc->calls.push_back("shm_write db");
    return 0;
}

// Stands for a reader that does its work once. The context is set only on success, so after a
// result of 7 the next call reads again and logs "shm_read db". After a success, further calls log
// "shm_read db (set)" and return 0, whatever `db_read_result` says by then.
int db_shm_read(quiven_handle *, quiven_shm_loader *, jlog *)
{
    if (g_sc->db_ctx) {
        g_sc->calls.push_back("shm_read db (set)");
        return 0;
    }
    g_sc->calls.push_back("shm_read db");
    if (g_sc->db_read_result == 0)
        g_sc->db_ctx = true;
    return g_sc->db_read_result;
}

// The result -4 stands for a missing heap object. Unlike other non-zero results it does not fail
// the read pass; it marks the module absent.
int ts_shm_read(quiven_handle *, quiven_shm_loader *, jlog *)
{
    g_sc->calls.push_back("shm_read ts");
    return -4;
}

// N is the module's own position and Required the one it asks for, with -1 for none. The call is
// logged before the require, so "init dist" comes ahead of the "shm_read db" it triggers. The
// result of the require is recorded but not returned: "late" gets -4 from its require and its
// initialisation still succeeds unless `init_result` says otherwise.
template <int N, int Required>
int fake_init(quiven_handle *h, quiven_shm_loader *loader, jlog *log)
{
    g_sc->calls.push_back(std::string("init ") + g_sc->mods[N].name);
    if (Required >= 0)
        g_sc->require_results.push_back(
            quiven_handle_module_require(h, log, &g_sc->mods[Required], loader));
    return g_sc->init_result[N];
}

int late_after_load(quiven_handle *, const quiven_conf *, jlog *)
{
    g_sc->calls.push_back("after_load late");
    return g_sc->after_load_result;
}

class LoadStates : public Registry {
protected:
    // FailuresStopThePasses also calls this by hand between its cases, so it has to rebuild the
    // complete state and cannot count on a newly constructed fixture.
    void SetUp() override
    {
        Registry::SetUp();
        sc_ = Scenario{};
        g_sc = &sc_;
        const char *names[NFAKE] = {"db", "dist", "plain", "ts", "late", "unsel"};
        for (int i = 0; i < NFAKE; i++) {
            sc_.mods[i].name = names[i];
            sc_.mods[i].name_len = strlen(names[i]);
            sc_.mods[i].flags = 1;
            sc_.table[i] = &sc_.mods[i];
        }
        sc_.mods[DB].shm_write = db_shm_write;
        sc_.mods[DB].shm_read = db_shm_read;
        sc_.mods[DIST].init = fake_init<DIST, DB>;
        sc_.mods[TS].shm_read = ts_shm_read;
        sc_.mods[LATE].init = fake_init<LATE, UNSEL>;
        sc_.mods[LATE].after_load = late_after_load;
        sc_.mods[UNSEL].init = fake_init<UNSEL, -1>;
        ASSERT_EQ(quiven_module_ids_number(sc_.table), uint32_t(NFAKE));

        sc_.loader.log = t_.env.log;
        sc_.loader.mem = t_.mem();
        sc_.loader.modules = sc_.slots;
        sc_.loader.flags = QUIVEN_LOADER_SHM_WRITING;
        // Stale bits from an earlier build must not count.
        for (quiven_shm_loader_slot &s : sc_.slots)
            s.state = QUIVEN_MODULE_STATE_BITS;

        conf_ = conf_from("modules_mask = [\"all\", \"!unsel\"];");
        quiven_list_init(&sel_);
        ASSERT_EQ(quiven_modules_select_from(t_.e(), conf_.get(), sc_.table, NFAKE, &sel_), 0);
        quiven_modules_states_clear(&sc_.loader, &sel_);
        // "unsel" is not on the list handed to the clearing call, so its slot is reset separately.
        // A leftover PRESENT bit there would undermine the -4 that "late" is expected to get when
        // it requires it.
        sc_.slots[UNSEL].state = 0;
    }
    void TearDown() override
    {
        // The nodes come from the memory of `t_`, so the list has to be cleared while that
        // environment still exists.
        quiven_list_clear(t_.mem(), &sel_);
        g_sc = nullptr;
    }

    uint8_t state(int m) const { return sc_.slots[m].state; }
    int require(int m)
    {
        // The handle may be null here because the fake operations ignore it.
        return quiven_handle_module_require(nullptr, t_.env.log, &sc_.mods[m], &sc_.loader);
    }

    TestEnv t_;
    Scenario sc_;
    ConfPtr conf_;
    quiven_list sel_;
};

// The initialisation pass sets P, a successful shm_read adds L, and an shm_read that returns -4
// adds A. A module without shm_read, such as "plain", stays at P alone.
constexpr uint8_t P = QUIVEN_MODULE_PRESENT, L = QUIVEN_MODULE_LOADED, A = QUIVEN_MODULE_ABSENT;

TEST_F(LoadStates, BuildThatWritesTheHeap)
{
    EXPECT_EQ(names_of(&sel_), (std::vector<std::string>{"db", "dist", "plain", "ts", "late"}));
    for (int m = 0; m < NFAKE; m++)
        EXPECT_EQ(state(m), 0) << m;

    ASSERT_EQ(quiven_modules_init_pass(nullptr, &sc_.loader, &sel_, t_.env.log), 0);
    // "db" has no init, so it writes its object; "dist" requires it and so
    // reads it once; "late" requires a module below it, which is not
    // initialised yet.
    EXPECT_EQ(sc_.calls, (std::vector<std::string>{"shm_write db", "init dist", "shm_read db",
                                                   "init late"}));
    // The 0 is from "dist" requiring "db", the -4 from "late" requiring "unsel", which is not
    // selected and so does not become present in a later pass either.
    EXPECT_EQ(sc_.require_results, (std::vector<int>{0, -4}));
    // The L bit is from the read that "dist" caused, not from writing the heap.
    EXPECT_EQ(state(DB), P | L);
    EXPECT_EQ(state(DIST), P);
    EXPECT_EQ(state(PLAIN), P);
    EXPECT_EQ(state(TS), P);
    EXPECT_EQ(state(UNSEL), 0);

    sc_.calls.clear();
    // Only the writing bit is dropped; other loader flags keep their value. The remaining passes
    // then run as they do once the heap is complete.
    sc_.loader.flags &= static_cast<uint8_t>(~QUIVEN_LOADER_SHM_WRITING);
    ASSERT_EQ(quiven_modules_read_pass(nullptr, &sc_.loader, &sel_, t_.env.log), 0);
    // The read pass reads "db" again; its context is set, so it returns at once.
    EXPECT_EQ(sc_.calls, (std::vector<std::string>{"shm_read db (set)", "shm_read ts"}));
    EXPECT_EQ(state(DB), P | L);
    // The pass above still returned 0, so a missing heap object does not fail the build.
    EXPECT_EQ(state(TS), P | A);

    sc_.calls.clear();
    ASSERT_EQ(quiven_modules_after_load_pass(nullptr, &sc_.loader, &sel_, t_.env.log), 0);
    EXPECT_EQ(sc_.calls, std::vector<std::string>{"after_load late"});
    // The after-load pass also empties the selection, so the list cannot be used for another pass
    // afterwards.
    EXPECT_EQ(quiven_list_count(&sel_), 0u);
}

TEST_F(LoadStates, BuildThatOnlyReads)
{
    sc_.loader.flags = 0;
    ASSERT_EQ(quiven_modules_init_pass(nullptr, &sc_.loader, &sel_, t_.env.log), 0);
    // Without a heap to write, "db" gets no call in the initialisation pass
    // but is still present, so "dist" can require it.
    EXPECT_EQ(sc_.calls, (std::vector<std::string>{"init dist", "shm_read db", "init late"}));
    ASSERT_EQ(quiven_modules_read_pass(nullptr, &sc_.loader, &sel_, t_.env.log), 0);
    EXPECT_EQ(sc_.calls.back(), "shm_read ts");
    // The read pass calls "db" again; its context is set, so it returns at once.
    EXPECT_EQ(sc_.calls.size(), 5u);
    EXPECT_EQ(sc_.calls[3], "shm_read db (set)");
}

TEST_F(LoadStates, RequireOutcomes)
{
    // Nothing is present before the initialisation pass.
    EXPECT_EQ(require(DB), -4);
    EXPECT_EQ(require(PLAIN), -4);
    EXPECT_EQ(require(UNSEL), -4);
    // Presence is checked before any operation is called, so a refused require has no side
    // effects.
    EXPECT_TRUE(sc_.calls.empty());

    // The bits are set by hand in place of an initialisation pass, which keeps the call log down
    // to the reads that the requires below cause.
    for (int m : {DB, PLAIN, TS})
        sc_.slots[m].state = P;
    sc_.loader.flags = 0;

    // No shm_read: nothing to read.
    EXPECT_EQ(require(PLAIN), 0);
    EXPECT_EQ(state(PLAIN), P);

    // A failing read is handed back and leaves the state alone.
    sc_.db_read_result = 7;
    EXPECT_EQ(require(DB), 7);
    EXPECT_EQ(state(DB), P);
    sc_.db_read_result = 0;

    EXPECT_EQ(require(DB), 0);
    EXPECT_EQ(state(DB), P | L);
    EXPECT_EQ(require(DB), 0);  // loaded and not writing: cached
    // Three requires led to a success or a 7, but there are two reads: the one that returned 7 and
    // the one that succeeded. The third was answered from the L bit.
    EXPECT_EQ(sc_.calls, (std::vector<std::string>{"shm_read db", "shm_read db"}));

    sc_.loader.flags = QUIVEN_LOADER_SHM_WRITING;  // while writing, it reads again
    EXPECT_EQ(require(DB), 0);
    EXPECT_EQ(sc_.calls.back(), "shm_read db (set)");

    EXPECT_EQ(require(TS), -4);
    EXPECT_EQ(state(TS), P | A);
    EXPECT_EQ(require(TS), -4);  // absent: not read again
    EXPECT_EQ(std::count(sc_.calls.begin(), sc_.calls.end(), "shm_read ts"), 1);

    // A record whose index lies past the module count has no slot.
    quiven_module stray{};
    stray.index = QUIVEN_MODULE_ROWS;
    EXPECT_EQ(quiven_handle_module_require(nullptr, t_.env.log, &stray, &sc_.loader), -4);
}

// Each row gives the results to inject and the complete call log expected up to the point of
// failure. Modules and passes after the failing one must leave no trace in it. In the first row
// "db" is still read, because "dist" requires it before returning 3, and "late" is not reached.
TEST_F(LoadStates, FailuresStopThePasses)
{
    struct Case {
        const char *what;
        int init_dist, db_read, after_load;
        std::vector<std::string> calls;  // all passes, in order
        int failing_pass;                // 0 init, 1 read, 2 after-load
    };
    const std::vector<Case> cases = {
        {"init fails", 3, 0, 0, {"shm_write db", "init dist", "shm_read db"}, 0},
        {"read fails", 0, -1, 0,
         {"shm_write db", "init dist", "shm_read db", "init late", "shm_read db"}, 1},
        {"after_load fails", 0, 0, 5,
         {"shm_write db", "init dist", "shm_read db", "init late", "shm_read db (set)",
          "shm_read ts", "after_load late"},
         2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // gtest runs these two once around the whole test body, so each case renews the scenario,
        // selection and slots itself. TearDown goes first because SetUp initialises `sel_` again
        // and would lose its nodes.
        TearDown();
        SetUp();
        sc_.init_result[DIST] = c.init_dist;
        sc_.after_load_result = c.after_load;
        int pass = -1;
        if (quiven_modules_init_pass(nullptr, &sc_.loader, &sel_, t_.env.log) != 0) {
            pass = 0;
        } else {
            sc_.loader.flags = 0;
            // Set after the initialisation pass, because "dist" already reads "db" there and would
            // otherwise use up the failure in the wrong pass.
            sc_.db_read_result = c.db_read;
            // That earlier read has set the context, which would make db_shm_read return 0 before
            // it looks at `db_read_result`. Dropping the context lets the -1 through.
            if (c.db_read != 0)
                sc_.db_ctx = false;
            if (quiven_modules_read_pass(nullptr, &sc_.loader, &sel_, t_.env.log) != 0)
                pass = 1;
            else if (quiven_modules_after_load_pass(nullptr, &sc_.loader, &sel_, t_.env.log) != 0)
                pass = 2;
        }
        EXPECT_EQ(pass, c.failing_pass);
        EXPECT_EQ(sc_.calls, c.calls);
        if (pass == 0) {
            EXPECT_EQ(state(DIST) & P, 0);  // the failing module is not present
            EXPECT_EQ(state(LATE), 0);
        }
    }
}

TEST_F(LoadStates, ModuleWithoutSlotFailsThePass)
{
    quiven_module stray{};
    stray.name = "stray";
    stray.index = QUIVEN_MODULE_ROWS;
    // Put on the list directly, since numbering and selection would not produce a record with this
    // index.
    ASSERT_EQ(quiven_list_add(t_.e(), &sel_, &stray), 0);
    sc_.loader.flags = 0;
    // The same index gives -4 from a require, as if the module were absent. In a pass it is an
    // internal error that fails the build.
    EXPECT_EQ(quiven_modules_init_pass(nullptr, &sc_.loader, &sel_, t_.env.log), -1);
    EXPECT_EQ(quiven_get_last_error(), QUIVEN_ERR_INTERNAL);
}

// ---- handler lists --------------------------------------------------------

std::vector<int> *g_order = nullptr;

// Each N makes a separate function with its own address, so the recorded numbers tell which
// callbacks ran and in what order. The arguments are unused, which is why the tests can pass null.
template <int N>
int flow_cb(quiven_flow *, quiven_handle *)
{
    g_order->push_back(N);
    return 0;
}

template <int N>
int entry_proc_cb(quiven_entry *, quiven_flow *, const quiven_buf_ptr *)
{
    g_order->push_back(N);
    return 0;
}

template <int N>
int finalize_cb(quiven_entry *, quiven_flow *)
{
    g_order->push_back(N);
    return 0;
}

TEST(HandlerLists, CallbacksRunInTheOrderAppended)
{
    TestEnv t;
    std::vector<int> order;
    g_order = &order;
    quiven_handler_lists lists;
    quiven_handler_lists_init(&lists);

    ASSERT_EQ(quiven_handler_lists_flow_init_add(t.e(), &lists, flow_cb<1>), 0);
    ASSERT_EQ(quiven_handler_lists_flow_init_add(t.e(), &lists, flow_cb<2>), 0);
    ASSERT_EQ(quiven_handler_lists_flow_init_add(t.e(), &lists, flow_cb<3>), 0);
    // Phases 1, 0, 1 are appended as 11, 10, 12 and come out as 10, 11, 12: each phase has its own
    // list, and order is kept within a phase.
    ASSERT_EQ(quiven_handler_lists_entry_proc_add(t.e(), &lists, 1, entry_proc_cb<11>), 0);
    ASSERT_EQ(quiven_handler_lists_entry_proc_add(t.e(), &lists, 0, entry_proc_cb<10>), 0);
    ASSERT_EQ(quiven_handler_lists_entry_proc_add(t.e(), &lists, 1, entry_proc_cb<12>), 0);
    ASSERT_EQ(quiven_handler_lists_entry_finalize_add(t.e(), &lists, finalize_cb<20>), 0);
    ASSERT_EQ(quiven_handler_lists_entry_finalize_add(t.e(), &lists, finalize_cb<21>), 0);

    for (const quiven_handler *h = lists.flow_init.head; h != nullptr; h = h->next)
        h->callback.flow_init(nullptr, nullptr);
    for (const quiven_handler_list &l : lists.entry_proc)
        for (const quiven_handler *h = l.head; h != nullptr; h = h->next)
            h->callback.entry_proc(nullptr, nullptr, nullptr);
    for (const quiven_handler *h = lists.entry_finalize.head; h != nullptr; h = h->next)
        h->callback.entry_finalize(nullptr, nullptr);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 10, 11, 12, 20, 21}));
    EXPECT_EQ(lists.entry_init.head, nullptr);

    quiven_handler_lists_release(t.mem(), &lists);
    EXPECT_EQ(lists.flow_init.head, nullptr);
    // `tail` is the address of the link where the next node goes, and in an empty list that is the
    // list's own `head`. An initialised list must therefore not be copied or moved, or its tail
    // would point into the old object.
    EXPECT_EQ(lists.flow_init.tail, &lists.flow_init.head);
    // A released list can be appended to again.
    ASSERT_EQ(quiven_handler_lists_flow_init_add(t.e(), &lists, flow_cb<4>), 0);
    EXPECT_EQ(lists.flow_init.head->next, nullptr);
    quiven_handler_lists_release(t.mem(), &lists);
    g_order = nullptr;
}

TEST(HandlerLists, RefusalsAppendNothing)
{
    TestEnv t;
    Capture cap(t.env.log);
    quiven_handler_lists lists;
    quiven_handler_lists_init(&lists);
    ASSERT_EQ(quiven_handler_lists_entry_proc_add(t.e(), &lists, 0, entry_proc_cb<1>), 0);
    quiven_handler *const first = lists.entry_proc[0].head;

    // Cleared so that the BADARGS checked below can only have been set by the refused call.
    quiven_set_last_error(0);
    // Phases 0 and 1 exist, so 2 is the first value out of range.
    EXPECT_EQ(quiven_handler_lists_entry_proc_add(t.e(), &lists, 2, entry_proc_cb<2>), -1);
    EXPECT_EQ(quiven_get_last_error(), QUIVEN_ERR_BADARGS);
    EXPECT_EQ(quiven_handler_lists_entry_proc_add(t.e(), &lists, UINT32_MAX, entry_proc_cb<2>), -1);

    t.limit();
    EXPECT_EQ(quiven_handler_lists_entry_proc_add(t.e(), &lists, 0, entry_proc_cb<3>), -1);
    EXPECT_EQ(quiven_get_last_error(), QUIVEN_ERR_MEMLIMIT);
    EXPECT_EQ(quiven_handler_lists_flow_init_add(t.e(), &lists, flow_cb<3>), -1);
    EXPECT_EQ(quiven_handler_lists_entry_finalize_add(t.e(), &lists, finalize_cb<3>), -1);
    t.unlimit();

    EXPECT_EQ(lists.entry_proc[0].head, first);
    EXPECT_EQ(first->next, nullptr);
    // The tail must still point at the link of the last real node. Had a refused append moved it,
    // the next append would be written somewhere the walk from `head` does not reach.
    EXPECT_EQ(lists.entry_proc[0].tail, &first->next);
    EXPECT_EQ(lists.entry_proc[1].head, nullptr);
    EXPECT_EQ(lists.flow_init.head, nullptr);
    EXPECT_EQ(lists.entry_finalize.head, nullptr);

    std::vector<std::string> errs;
    // Keeps the error lines only and cuts off the nine characters of "main|err|". The messages
    // come in call order: two bad phases, then three refused allocations.
    for (const std::string &l : cap.lines)
        if (l.rfind("main|err|", 0) == 0)
            errs.push_back(l.substr(9));
    EXPECT_EQ(errs, (std::vector<std::string>{"Unknown phase[2]", "Unknown phase[4294967295]",
                                              "Cannot allocate memory", "Cannot allocate memory",
                                              "Cannot allocate memory"}));
    quiven_handler_lists_release(t.mem(), &lists);
}

// ---- module contexts ------------------------------------------------------

// Contexts are blocks of the test environment holding their own name; the
// release operations record what they release and free it.
std::vector<std::string> *g_released = nullptr;
// Written by handle_free alone, so it tells whether the handle variant ran and which heap its
// environment carried.
quiven_heap *g_seen_heap = nullptr;

void *make_ctx(const TestEnv &t, const char *name)
{
    return quiven_mem_strdup(t.e(), name);
}

// The context is itself the string being logged, so it has to be recorded before it is freed.
void handle_free(const quiven_module_env *env, void *ctx)
{
    g_seen_heap = env->heap;
    g_released->push_back(std::string("free ") + static_cast<char *>(ctx));
    quiven_mem_free(env->env.mem, ctx);
}

void ctx_free(const quiven_env *env, void *ctx)
{
    g_released->push_back(std::string("free ") + static_cast<char *>(ctx));
    quiven_mem_free(env->mem, ctx);
}

class Contexts : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_released = &released_;
        // The indices are given by hand and must match the positions in `table_`, because a
        // release looks up the operation for slot i in entry i. `without_` keeps all its release
        // operations null.
        with_.index = 0;
        with_.free = handle_free;
        with_.flow_free = ctx_free;
        with_.entry_free = ctx_free;
        without_.index = 1;
        for (quiven_module *m : {&with_, &without_}) {
            m->name = m == &with_ ? "with" : "without";
            m->name_len = strlen(m->name);
        }
    }
    void TearDown() override { g_released = nullptr; }

    TestEnv t_;
    std::vector<std::string> released_;
    quiven_module with_{}, without_{};
    const quiven_module *table_[2] = {&with_, &without_};
};

TEST_F(Contexts, HandleAndFlowSlots)
{
    quiven_heap heap{};
    const quiven_module_env henv{t_.env, &heap};
    // The handle's slots use `free` with the heap environment, the flow's
    // `flow_free` with the flow's environment; both behave alike otherwise.
    for (bool flow : {false, true}) {
        SCOPED_TRACE(flow ? "flow" : "handle");
        released_.clear();
        void *slots[2] = {nullptr, nullptr};
        // One call for both variants, so the same steps run against the handle's slots and the
        // flow's.
        auto set = [&](const quiven_module *m, void *ctx) {
            return flow ? quiven_module_flow_ctx_set(slots, 2, t_.e(), m, ctx)
                        : quiven_module_handle_ctx_set(slots, 2, &henv, m, ctx);
        };

        void *a = make_ctx(t_, "a");
        void *b = make_ctx(t_, "b");
        ASSERT_EQ(set(&with_, a), 0);
        EXPECT_EQ(quiven_module_ctx_get(slots, 2, 0), a);
        // Releasing on this path would leave the slot pointing at freed memory, so setting an
        // equal pointer must do nothing.
        ASSERT_EQ(set(&with_, a), 0);  // the same context again is kept
        EXPECT_TRUE(released_.empty());
        g_seen_heap = nullptr;
        ASSERT_EQ(set(&with_, b), 0);  // replacing releases the old one
        EXPECT_EQ(released_, std::vector<std::string>{"free a"});
        EXPECT_EQ(g_seen_heap, flow ? nullptr : &heap);
        EXPECT_EQ(quiven_module_ctx_get(slots, 2, 0), b);

        // Without a release operation the slot is just overwritten.
        char x = 0, y = 0;
        // These are addresses of stack variables. They work as contexts only because `without_`
        // has no release operation that would try to free them.
        ASSERT_EQ(set(&without_, &x), 0);
        ASSERT_EQ(set(&without_, &y), 0);
        EXPECT_EQ(quiven_module_ctx_get(slots, 2, 1), &y);
        EXPECT_EQ(quiven_module_ctx_get(slots, 2, 2), nullptr);
        EXPECT_EQ(quiven_module_ctx_get(nullptr, 0, 0), nullptr);

        // An index past the slots is refused.
        quiven_module far{};
        far.index = 2;
        EXPECT_EQ(set(&far, &x), -1);
        EXPECT_EQ(quiven_get_last_error(), QUIVEN_ERR_BADARGS);

        released_.clear();
        if (flow)
            quiven_module_flow_ctxs_release(slots, 2, t_.e(), table_);
        else
            quiven_module_handle_ctxs_release(slots, 2, &henv, table_);
        // The second slot held &y and has no release operation, so it adds nothing here; both
        // slots are still reset to null.
        EXPECT_EQ(released_, std::vector<std::string>{"free b"});
        EXPECT_EQ(slots[0], nullptr);
        EXPECT_EQ(slots[1], nullptr);
    }
}

TEST_F(Contexts, EntryMap)
{
    Capture cap(t_.env.log);
    quiven_arraymap map;
    // Room for one entry, so that the second module's context below forces the map to grow.
    // Entries are keyed by module index.
    ASSERT_EQ(quiven_arraymap_init(t_.e(), &map, 1), 0);

    EXPECT_EQ(quiven_module_entry_ctx_get(&map, 0), nullptr);
    void *a = make_ctx(t_, "a");
    void *b = make_ctx(t_, "b");
    ASSERT_EQ(quiven_module_entry_ctx_set(t_.e(), &map, &with_, a), 0);
    ASSERT_EQ(quiven_module_entry_ctx_set(t_.e(), &map, &with_, a), 0);
    EXPECT_TRUE(released_.empty());
    ASSERT_EQ(quiven_module_entry_ctx_set(t_.e(), &map, &with_, b), 0);
    EXPECT_EQ(released_, std::vector<std::string>{"free a"});
    EXPECT_EQ(quiven_module_entry_ctx_get(&map, 0), b);

    // The map is full: storing a second module's context must grow it.
    char x = 0;
    t_.limit();
    // On failure nothing is stored, as the lookup of index 1 confirms, so the context still
    // belongs to the caller.
    EXPECT_EQ(quiven_module_entry_ctx_set(t_.e(), &map, &without_, &x), -1);
    t_.unlimit();
    EXPECT_EQ(cap.lines.back(), "main|err|Cannot store module context");
    EXPECT_EQ(quiven_module_entry_ctx_get(&map, 1), nullptr);
    // Replacing a present context needs no room, even at the limit.
    void *c = make_ctx(t_, "c");
    t_.limit();
    EXPECT_EQ(quiven_module_entry_ctx_set(t_.e(), &map, &with_, c), 0);
    t_.unlimit();
    ASSERT_EQ(quiven_module_entry_ctx_set(t_.e(), &map, &without_, &x), 0);
    EXPECT_EQ(quiven_module_entry_ctx_get(&map, 1), &x);

    EXPECT_EQ(released_, (std::vector<std::string>{"free a", "free b"}));

    released_.clear();
    // The map holds just indices and contexts, so the table is passed along to find each module's
    // `entry_free`. The context of `without_` is dropped without a call, and the map ends up
    // empty.
    quiven_module_entry_ctxs_release(t_.e(), &map, table_, 2);
    EXPECT_EQ(released_, std::vector<std::string>{"free c"});
    EXPECT_EQ(quiven_arraymap_len(&map), 0u);
}

}  // namespace

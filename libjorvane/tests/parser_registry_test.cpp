// The parser registry: registration refusals, the shared "zlib" name,
// creation through a record, the common argument operations, the level
// arguments read from the ruleset, and the finishing of an entry's parsers
// with and without the end of its data.

#include <gtest/gtest.h>

#include <msgpuck.h>

#include <string>
#include <vector>

#include "log_capture.h"
#include "main/parsers/parsers_common.h"
#include "main/parsers/percent.h"
#include "main/parsers/urlenc.h"
#include "parser_driver.h"
#include "tsdb/ts_loader.h"

namespace {

// ---- a parser of the tests: counts its calls, answers what it is told ------------

struct probe_state {
    // These counters sit outside the parser instance because the tests read them after the
    // instance has been destroyed.
    int finishes = 0;
    int destroys = 0;
    // A test sets this before the parsers are finished, to choose what the finish operation
    // answers.
    int finish_rc = QUIVEN_RC_OK;
};
// The slot is picked by parser type, since the finishing tests register one operations record
// under two types and need separate counts. Being global, the slots keep their values from test to
// test until a fixture resets them.
probe_state g_probe[QUIVEN_PT_COUNT];

int probe_parse(quiven_subentry *, quiven_flow *, const quiven_buf_ptr *)
{
    return QUIVEN_RC_OK;
}
void *probe_alloc(const quiven_env *env, void *, void *)
{
    // The content does not matter; the instance just has to be non-null and come from the
    // environment's allocator, through which the destroy operation frees it.
    return quiven_mem_calloc(env, 1, 8);
}
void probe_destroy(const quiven_env *env, void *instance)
{
    quiven_mem_free(env->mem, instance);
}
int probe_finish(quiven_subentry *sub, quiven_flow *)
{
    probe_state &s = g_probe[quiven_subentry_type(sub)];
    s.finishes++;
    return s.finish_rc;
}

// The record comes back by value, so a test can remove an operation from its own copy. The context
// operations and finish stay null, which makes this a record with only the operations registration
// insists on plus the common argument ones.
quiven_parser_ops probe_ops(const char *name, uint32_t flags = 0)
{
    return quiven_parser_ops{
        .name_len = std::char_traits<char>::length(name),
        .name = name,
        .flags = flags,
        .parse = probe_parse,
        .alloc = probe_alloc,
        .destroy = probe_destroy,
        .ctx_alloc = nullptr,
        .arg_alloc = quiven_parser_common_arg_alloc,
        .arg_shm_alloc = quiven_parser_common_arg_shm_alloc,
        .arg_apply = quiven_parser_common_arg_apply,
        .arg_clone = quiven_parser_common_arg_clone,
        .arg_destroy = quiven_parser_common_arg_destroy,
        .ctx_free = nullptr,
        .finish = nullptr,
    };
}

// The handle is built with the module mask "none", so the parser slots start empty and each test
// registers its own records. TearDown releases the handle first, as that call still takes the log.
class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        log_ = capturing_logger(record_line, &lines_);
        quiven_conf *conf = quiven_conf_alloc(nullptr);
        ASSERT_EQ(config_read_string(quiven_conf_obj(conf), "modules_mask = [\"none\"];"),
                  CONFIG_TRUE);
        handle_ = quiven_handle_alloc(conf, 0, log_);
        // The configuration is freed before the handle is checked, so it is released even when the
        // allocation failed. The handle does not need it from here on.
        quiven_conf_free(conf);
        ASSERT_NE(handle_, nullptr);
        // Lines logged while the handle was being built are dropped, so a test sees only the
        // messages it caused itself.
        lines_.clear();
    }
    void TearDown() override
    {
        quiven_handle_unref(handle_, log_);
        jlog_unref(log_);
    }

    // The whole text of a line must match; a message that merely contains the wanted text does not
    // count.
    bool logged(const std::string &text) const
    {
        for (const LoggedLine &l : lines_)
            if (l.text == text)
                return true;
        return false;
    }

    std::vector<LoggedLine> lines_;
    jlog *log_ = nullptr;
    quiven_handle *handle_ = nullptr;
};

// ---- registration ----------------------------------------------------------------

TEST_F(RegistryTest, RefusalsLeaveTheSlotAsItWas)
{
    // The handle keeps the pointer it is given, as the last checks of this test show. The handle
    // is released in TearDown, after the test body's locals are gone, so the record has to be
    // static.
    static const quiven_parser_ops first = probe_ops("first");
    ASSERT_EQ(quiven_handle_parser_add(handle_, QUIVEN_PT_URLENC, &first, log_), QUIVEN_RC_OK);

    struct refusal {
        const char *what;
        uint32_t type;
        void (*edit)(quiven_parser_ops *ops);
        const char *message;
        int32_t last_error;
    };
    // Each edit starts from a complete record. The row that removes both arg_apply and parse
    // expects the message about arg_apply, so a missing parse must not hide it.
    const refusal cases[] = {
        {"type 66", 66, [](quiven_parser_ops *) {}, "unsupported type[66]", QUIVEN_ERR_BADARGS},
        {"second parser for 8", QUIVEN_PT_URLENC, [](quiven_parser_ops *) {},
         "parser already set for type[8]", QUIVEN_ERR_BADARGS},
        {"no arg_apply nor parse", QUIVEN_PT_BASE64,
         [](quiven_parser_ops *o) {
             o->arg_apply = nullptr;
             o->parse = nullptr;
         },
         "parser doesn't have arg_apply defined", QUIVEN_ERR_PARSER_INIT},
        {"no destroy", QUIVEN_PT_BASE64, [](quiven_parser_ops *o) { o->destroy = nullptr; },
         "parser doesn't have destroy defined", QUIVEN_ERR_PARSER_INIT},
        {"no arg_shm_alloc", QUIVEN_PT_BASE64, [](quiven_parser_ops *o) { o->arg_shm_alloc = nullptr; },
         "parser doesn't have arg_shm_alloc defined", QUIVEN_ERR_PARSER_INIT},
        {"no alloc", QUIVEN_PT_BASE64, [](quiven_parser_ops *o) { o->alloc = nullptr; },
         "parser doesn't have alloc defined", QUIVEN_ERR_PARSER_INIT},
    };
    for (const refusal &c : cases) {
        SCOPED_TRACE(c.what);
        quiven_parser_ops ops = probe_ops("second");
        c.edit(&ops);
        lines_.clear();
        // Several rows expect the same error code, so the code is reset; otherwise the value left
        // by the row before could satisfy the check.
        quiven_set_last_error(0);
        EXPECT_EQ(quiven_handle_parser_add(handle_, c.type, &ops, log_), QUIVEN_RC_FAIL);
        EXPECT_TRUE(logged(c.message)) << c.message;
        EXPECT_EQ(quiven_get_last_error(), c.last_error);
        // Type 66 lies outside the parser table, so the slot may be read only for types below the
        // count.
        if (c.type < QUIVEN_PT_COUNT) {
            EXPECT_NE(handle_->parsers[c.type], &ops);
        }
    }
    EXPECT_EQ(handle_->parsers[QUIVEN_PT_URLENC], &first);
    EXPECT_EQ(handle_->parsers[QUIVEN_PT_BASE64], nullptr);
}

TEST_F(RegistryTest, OptionalOperationsMayBeMissing)
{
    static const quiven_parser_ops ops = probe_ops("bare");
    ASSERT_EQ(ops.ctx_alloc, nullptr);
    ASSERT_EQ(ops.finish, nullptr);
    EXPECT_EQ(quiven_handle_parser_add(handle_, QUIVEN_PT_JWT, &ops, log_), QUIVEN_RC_OK);
    // Registration marks the subkey as known, while the fixed set needs the fixed flag, which this
    // record does not carry.
    EXPECT_TRUE(quiven_bitset_isset(&handle_->subkeys_known, QUIVEN_PT_JWT));
    EXPECT_FALSE(quiven_bitset_isset(&handle_->subkeys_fixed, QUIVEN_PT_JWT));
}

TEST_F(RegistryTest, ThreeZlibRecordsShareOneSubkey)
{
    static const quiven_parser_ops zlib = probe_ops("zlib", QUIVEN_PARSER_F_ARGS);
    for (uint32_t t : {QUIVEN_PT_GZIP, QUIVEN_PT_ZLIB, QUIVEN_PT_DEFLATE})
        EXPECT_EQ(quiven_handle_parser_add(handle_, t, &zlib, log_), QUIVEN_RC_OK) << t;
    for (uint32_t t : {QUIVEN_PT_GZIP, QUIVEN_PT_ZLIB, QUIVEN_PT_DEFLATE})
        EXPECT_EQ(handle_->parsers[t], &zlib) << t;
    // The map leads from the parser's name to the number of its bit. All three types share the
    // name, so they share one bit, that of QUIVEN_PT_GZIP, the first type added here. The other
    // two types fill their parser slots but get no bit of their own.
    const auto *bit = static_cast<const uint32_t *>(quiven_hashmap_get(handle_->subkeys, "zlib", 4));
    ASSERT_NE(bit, nullptr);
    EXPECT_EQ(*bit, uint32_t{QUIVEN_PT_GZIP});
    EXPECT_TRUE(quiven_bitset_isset(&handle_->subkeys_known, QUIVEN_PT_GZIP));
    EXPECT_FALSE(quiven_bitset_isset(&handle_->subkeys_known, QUIVEN_PT_ZLIB));
    EXPECT_FALSE(quiven_bitset_isset(&handle_->subkeys_known, QUIVEN_PT_DEFLATE));
}

TEST_F(RegistryTest, FixedParsersCannotBeSwitchedOff)
{
    static const quiven_parser_ops path = probe_ops("path", QUIVEN_PARSER_F_FIXED);
    ASSERT_EQ(quiven_handle_parser_add(handle_, QUIVEN_PT_PATH, &path, log_), QUIVEN_RC_OK);
    EXPECT_TRUE(quiven_bitset_isset(&handle_->subkeys_fixed, QUIVEN_PT_PATH));
    // The string type holds a non-const pointer, hence the cast; the name is only used for the
    // lookup.
    quiven_str name{4, const_cast<char *>("path")};
    EXPECT_EQ(quiven_handle_subkey_disable(handle_, &name, log_), -2);
}

TEST(ParserModules, PercentAndUrlencRegisterOnTheHandle)
{
    jv_test::ParserHandle h({"percent", "urlenc"});
    ASSERT_NE(h.get(), nullptr);
    EXPECT_EQ(h.get()->parsers[QUIVEN_PT_PERCENT], &quiven_parser_percent_ops);
    EXPECT_EQ(h.get()->parsers[QUIVEN_PT_URLENC], &quiven_parser_urlenc_ops);
    EXPECT_TRUE(quiven_handle_subkey_enabled(h.get(), QUIVEN_PT_PERCENT));
    EXPECT_TRUE(quiven_handle_subkey_enabled(h.get(), QUIVEN_PT_URLENC));
    // The counterpart with no modules shows that the slots above were filled by the named modules
    // and not by the handle itself.
    jv_test::ParserHandle none({"none"});
    EXPECT_EQ(none.get()->parsers[QUIVEN_PT_URLENC], nullptr);
}

// ---- creation ------------------------------------------------------------------

TEST_F(RegistryTest, CreationForATypeWithoutParser)
{
    quiven_flow *flow = quiven_flow_alloc(handle_, 0, log_);
    ASSERT_NE(flow, nullptr);
    // The marker value is not dereferenced. It shows that a failed creation leaves the output as
    // it was, instead of setting it to null.
    const quiven_parser_ops *out = reinterpret_cast<const quiven_parser_ops *>(0x1);
    lines_.clear();
    EXPECT_EQ(quiven_parser_create(flow, 0, nullptr, nullptr, &out), nullptr);
    EXPECT_TRUE(logged("type[0] is not a parser"));
    EXPECT_EQ(quiven_get_last_error(), QUIVEN_ERR_BADARGS);
    EXPECT_EQ(out, reinterpret_cast<const quiven_parser_ops *>(0x1));
    EXPECT_EQ(quiven_parser_arg_create(flow, 0, &out), nullptr);
    EXPECT_EQ(out, reinterpret_cast<const quiven_parser_ops *>(0x1));

    static const quiven_parser_ops probe = probe_ops("probe");
    // The flow already exists when this parser is added, so creation has to look the record up in
    // the handle at the time of the call.
    ASSERT_EQ(quiven_handle_parser_add(handle_, QUIVEN_PT_FILE, &probe, log_), QUIVEN_RC_OK);
    void *inst = quiven_parser_create(flow, QUIVEN_PT_FILE, nullptr, nullptr, &out);
    EXPECT_NE(inst, nullptr);
    EXPECT_EQ(out, &probe);
    // The instance was not put on an entry, so nothing else would release it.
    probe_destroy(&flow->env, inst);
    // The output for the operations record is optional; null is passed when the caller has no use
    // for it.
    void *args = quiven_parser_arg_create(flow, QUIVEN_PT_FILE, nullptr);
    ASSERT_NE(args, nullptr);
    EXPECT_EQ(static_cast<quiven_parser_args *>(args)->max_depth, 0);
    quiven_parser_common_arg_destroy(&flow->env, args);
    quiven_flow_free(flow);
}

// ---- common argument operations -------------------------------------------------

TEST(CommonArgs, SharedRecordsAreNeverFreedOrWritten)
{
    TestEnv t;
    // The record lives on the stack, so freeing it would be an error at once. The shared flag is
    // what keeps the common operations from doing so.
    quiven_parser_args shared{QUIVEN_PARSER_ARGS_SHARED, 3};
    auto *clone = static_cast<quiven_parser_args *>(quiven_parser_common_arg_clone(t.e(), &shared, 0));
    ASSERT_NE(clone, nullptr);
    EXPECT_EQ(clone->flags & QUIVEN_PARSER_ARGS_SHARED, 0u);
    EXPECT_EQ(clone->max_depth, 3);
    // The clone is the one allocation still held, so this amount must stay the same after the
    // shared record is destroyed.
    uint64_t held = t.checker.allocated;
    quiven_parser_common_arg_destroy(t.e(), &shared);  // frees nothing
    EXPECT_EQ(t.checker.allocated, held);

    // apply: owned arguments are freed, shared ones only replaced.
    void *args = clone;
    quiven_parser_args other{QUIVEN_PARSER_ARGS_SHARED, 5};
    // Apply frees the clone through the argument pointer, and the count drops to zero. The clone
    // must not be used after this call.
    EXPECT_EQ(quiven_parser_common_arg_apply(t.e(), nullptr, nullptr, &args, &shared), QUIVEN_RC_OK);
    EXPECT_EQ(args, &shared);
    EXPECT_EQ(t.checker.allocated, 0u);
    // The pointer now leads to a shared record, so apply only swaps it. The depth of 3 checked
    // below shows the old record was not overwritten with 5.
    EXPECT_EQ(quiven_parser_common_arg_apply(t.e(), nullptr, nullptr, &args, &other), QUIVEN_RC_OK);
    EXPECT_EQ(args, &other);
    EXPECT_EQ(shared.max_depth, 3);

    // merge: into owned records only.
    quiven_parser_args owned{0, 0};
    quiven_parser_common_arg_merge(&owned, &other);
    EXPECT_EQ(owned.max_depth, 5);
    quiven_parser_common_arg_merge(&shared, &other);
    EXPECT_EQ(shared.max_depth, 3);
    // Merging into no record at all is accepted and does nothing.
    EXPECT_EQ(quiven_parser_common_arg_merge(nullptr, &other), QUIVEN_RC_OK);

    // From here on allocations fail, and both operations must answer null.
    t.limit();
    EXPECT_EQ(quiven_parser_common_arg_alloc(t.e()), nullptr);
    EXPECT_EQ(quiven_parser_common_arg_clone(t.e(), &shared, 0), nullptr);
}

// A ruleset loader over a testing heap, for the arg_shm_alloc operations.
struct LoaderEnv {
    LoggedEnv env;
    quiven_ts_load_params params{};
    quiven_ts_loader loader{};
    LoaderEnv()
    {
        params.menv.env = env.env;
        params.menv.heap = quiven_heap_create(QUIVEN_HEAP_F_TESTING, env.env.log);
        // The loader points at its sibling member, so an object of this type must stay where it
        // was built; a copy would still point at the original's parameters.
        loader.params = &params;
    }
    // The body of the destructor runs before the members go, so the logger is still there when the
    // heap is released.
    ~LoaderEnv() { quiven_heap_unref(params.menv.heap, env.env.log); }
    template <typename T>
    T at(int64_t off) const
    {
        T v;
        // The record is copied out byte by byte, so this works for any trivially copyable type and
        // whatever the alignment of the offset.
        std::memcpy(&v, params.menv.heap->base + off, sizeof(T));
        return v;
    }
};

TEST(LevelArgs, ReadFromTheRulesetKeyMap)
{
    // Nine bytes hold the longest MessagePack unsigned integer, one type byte and eight of data.
    // The values 2 and 5 take one byte each and the string "x" takes two.
    char two[9], five[9], text[9];
    mp_encode_uint(two, 2);
    mp_encode_uint(five, 5);
    mp_encode_str(text, "x", 1);
    struct row {
        const char *what;
        const char *decode;  // MessagePack values, or null: key absent
        const char *plus;
        const char *message;  // null: accepted
    };
    const row rows[] = {
        {"both unsigned", two, five, nullptr},
        {"decode level missing", nullptr, five, "all parameters must be set"},
        {"plus level missing", two, nullptr, "all parameters must be set"},
        {"a string", text, five, "parameters must be unsigned integer"},
    };
    // Both parsers read the same two levels but from differently named keys, so every row runs
    // once for each of them.
    for (const quiven_parser_ops *ops : {&quiven_parser_urlenc_ops, &quiven_parser_percent_ops}) {
        const bool urlenc = ops == &quiven_parser_urlenc_ops;
        const char *dk = urlenc ? "URLENC_PARSE_MAX_LEVEL" : "PERCENT_PARSE_MAX_LEVEL";
        const char *pk = urlenc ? "URLENC_PLUS_PARSE_MAX_LEVEL" : "PERCENT_PLUS_PARSE_MAX_LEVEL";
        for (const row &r : rows) {
            SCOPED_TRACE(std::string(ops->name) + ": " + r.what);
            // A new environment for each row gives an untouched heap and an empty log, so the
            // offset and the messages belong to this row alone.
            LoaderEnv l;
            quiven_hashmap *map = quiven_hashmap_alloc(&l.env.env, 4);
            ASSERT_NE(map, nullptr);
            // An absent key is left out of the map altogether, not stored with a null value. The
            // map refers to the encoded buffers above, which outlive it.
            if (r.decode != nullptr)
                quiven_hashmap_put(&l.env.env, map, dk, std::strlen(dk), const_cast<char *>(r.decode), 0);
            if (r.plus != nullptr)
                quiven_hashmap_put(&l.env.env, map, pk, std::strlen(pk), const_cast<char *>(r.plus), 0);
            l.params.menv.heap->used = 3;  // the record goes to the next 8-aligned offset
            int64_t off = ops->arg_shm_alloc(&l.loader, map);
            if (r.message == nullptr) {
                // This is an assertion because the record is read at that offset next, which would
                // make no sense for the failure value -1.
                ASSERT_EQ(off, 8);
                auto a = l.at<quiven_parser_level_args>(off);
                EXPECT_EQ(a.common.flags, 0u);
                EXPECT_EQ(a.common.max_depth, 0);
                EXPECT_EQ(a.decode_level, 2u);
                EXPECT_EQ(a.plus_level, 5u);
                // The record in the heap is not marked as owned, so an argument destroy leaves it
                // to the heap.
                EXPECT_EQ(a.own_flags, 0u);
            } else {
                EXPECT_EQ(off, -1);
                auto lines = l.env.take();
                // The logged line starts with the parser's own name, such as "parser.percent: ",
                // although both parsers take the same checks.
                EXPECT_NE(std::find(lines.begin(), lines.end(),
                                    std::string("parser.") + ops->name + ": " + r.message),
                          lines.end());
            }
            quiven_hashmap_free(l.env.env.mem, map);
        }
    }
}

TEST(LevelArgs, CloneOwnsAndApplyCopiesIntoOwnedArguments)
{
    TestEnv t;
    // The plus level comes before the decode level in this record, so the 3 is the decode level
    // and the 0 in front of it the plus level.
    quiven_parser_level_args shared{{QUIVEN_PARSER_ARGS_SHARED, 4}, 0, 3, 0};
    auto *clone = static_cast<quiven_parser_level_args *>(
        quiven_parser_urlenc_arg_clone(t.e(), &shared, QUIVEN_PT_URLENC));
    ASSERT_NE(clone, nullptr);
    EXPECT_EQ(clone->common.flags, 0u);
    // The clone drops the shared flag and gains the ownership bit, and that bit is what lets the
    // destroy operation free it later.
    EXPECT_EQ(clone->own_flags, QUIVEN_LEVEL_ARGS_OWNED);
    EXPECT_EQ(clone->decode_level, 3u);

    // Owned arguments take the ruleset's values; the pointer stays.
    quiven_parser_level_ctx *ctx = static_cast<quiven_parser_level_ctx *>(quiven_level_ctx_alloc(t.e()));
    auto *own = static_cast<quiven_parser_level_args *>(quiven_parser_urlenc_arg_alloc(t.e()));
    // Apply takes the address of the argument pointer and may move it, so the original pointer is
    // kept aside for the comparison.
    void *args = own;
    // By the order of the fields this is plus level 2 and decode level 4, with a nesting depth of
    // 7.
    quiven_parser_level_args rs{{QUIVEN_PARSER_ARGS_SHARED, 7}, 2, 4, 0};
    EXPECT_EQ(quiven_parser_urlenc_arg_apply(t.e(), nullptr, ctx, &args, &rs), QUIVEN_RC_OK);
    EXPECT_EQ(args, own);
    EXPECT_EQ(own->decode_level, 4u);
    EXPECT_EQ(own->plus_level, 2u);
    EXPECT_EQ(own->common.max_depth, 7);
    // The context's limit is one above the decode level: 4 gives 5.
    EXPECT_EQ(ctx->limits.level_limit, 5u);
    // Without owned arguments the pointer moves to the ruleset's record.
    void *none = nullptr;
    EXPECT_EQ(quiven_parser_urlenc_arg_apply(t.e(), nullptr, ctx, &none, &rs), QUIVEN_RC_OK);
    EXPECT_EQ(none, &rs);

    // An instance that already hit its level limit refuses new levels for
    // good; later applies only move the argument pointer.
    auto *ctx2 = static_cast<quiven_parser_level_ctx *>(quiven_level_ctx_alloc(t.e()));
    void *inst = quiven_parser_percent_create(t.e(), nullptr, ctx2);
    ASSERT_NE(inst, nullptr);
    char out[16];
    // On input these are the source length, 5 for "%2541", and the room in the output; after the
    // call the second one holds the number of bytes written, here 3.
    size_t src = 5, dst = sizeof(out);
    quiven_percent_decode(&static_cast<quiven_parser_percent *>(inst)->decoder, "%2541", &src, out,
                          &dst);
    // One level has been decoded and another escape, "%41", is left over. This puts the decoder at
    // its limit, the state the next apply has to detect.
    ASSERT_EQ(std::string(out, dst), "%41");
    void *a2 = nullptr;
    // The first apply that finds the decoder at its limit reports absent, records the refusal in
    // the context and leaves the argument pointer alone.
    EXPECT_EQ(quiven_parser_percent_arg_apply(t.e(), inst, ctx2, &a2, &rs), QUIVEN_RC_ABSENT);
    EXPECT_TRUE(ctx2->flags & QUIVEN_LEVEL_CTX_REFUSED);
    EXPECT_EQ(a2, nullptr);
    EXPECT_EQ(quiven_parser_percent_arg_apply(t.e(), inst, ctx2, &a2, &rs), QUIVEN_RC_OK);
    EXPECT_EQ(a2, &rs);
    // With the ruleset's decode level of 4 the limit would have become 5. It stays at 2 because
    // the refusal in the context outlasts the second apply.
    EXPECT_EQ(ctx2->limits.level_limit, 2u);  // the decoder kept its levels
    // The instance works with this context, so it is destroyed first.
    quiven_parser_percent_destroy(t.e(), inst);
    quiven_level_ctx_free(t.e(), ctx2);

    quiven_parser_urlenc_arg_destroy(t.e(), own);
    quiven_parser_urlenc_arg_destroy(t.e(), clone);
    quiven_parser_urlenc_arg_destroy(t.e(), &shared);  // not owned: left alone
    quiven_parser_urlenc_arg_destroy(t.e(), nullptr);
    quiven_level_ctx_free(t.e(), ctx);
}

// ---- finishing ------------------------------------------------------------------

class FinishTest : public RegistryTest {
protected:
    void SetUp() override
    {
        // The base part comes first, because the registrations below need its handle and log.
        RegistryTest::SetUp();
        for (probe_state &s : g_probe)
            s = probe_state{};
        // The record is filled once and lives as long as the program, so each test's new handle
        // can keep a pointer to it. The finish operation is the one difference from the plain
        // probe record.
        static quiven_parser_ops with_finish = [] {
            quiven_parser_ops o = probe_ops("with_finish");
            o.finish = probe_finish;
            return o;
        }();
        static const quiven_parser_ops without = probe_ops("without_finish");
        ASSERT_EQ(quiven_handle_parser_add(handle_, QUIVEN_PT_FILE, &with_finish, log_), QUIVEN_RC_OK);
        ASSERT_EQ(quiven_handle_parser_add(handle_, QUIVEN_PT_JWT, &without, log_), QUIVEN_RC_OK);
        // The parser without a finish operation sits between two that share a record with one, so
        // the tests can see both ways of finishing in a single pass.
        ASSERT_EQ(quiven_handle_parser_add(handle_, QUIVEN_PT_GQL, &with_finish, log_), QUIVEN_RC_OK);
        flow_ = quiven_flow_alloc(handle_, 0, log_);
        ASSERT_NE(flow_, nullptr);
        entry_ = quiven_entry_alloc(flow_);
        ASSERT_NE(entry_, nullptr);
    }
    void TearDown() override
    {
        // Release runs opposite to the setup: the entry needs the flow, and the flow needs the
        // handle that the base class drops last.
        quiven_entry_free(flow_, entry_);
        quiven_flow_free(flow_);
        RegistryTest::TearDown();
    }

    quiven_subentry *attach(uint32_t type)
    {
        quiven_subentry *s = quiven_parser_subentry_alloc(flow_, type, QUIVEN_SUB_OPEN);
        EXPECT_NE(s, nullptr);
        // The probe parsers work without a context or arguments, so both are null.
        s->slot->instance = quiven_parser_create(flow_, type, nullptr, nullptr, nullptr);
        EXPECT_EQ(quiven_entry_subentry_add(flow_, entry_, s), QUIVEN_RC_OK);
        return s;
    }
    // An unfinished value under a new hash-map store of sub.
    quiven_entry *open_child(quiven_subentry *sub, const char *key)
    {
        // The store is made for the first child only, so later children of the same parser join it
        // under their own keys.
        if (sub->children == nullptr)
            quiven_subentry_store_get(&flow_->env, sub, QUIVEN_STORE_HASHMAP, 4);
        quiven_store_key k;
        quiven_store_key_set_str(&k, key, std::strlen(key));
        quiven_entry_store *store = nullptr;
        EXPECT_EQ(quiven_subentry_entry_store_get(sub, &k, flow_, &store, QUIVEN_ESG_NO_QUEUE),
                  QUIVEN_RC_OK);
        quiven_entry *e = quiven_entry_alloc(flow_);
        EXPECT_EQ(quiven_entry_store_add(&flow_->env, store, QUIVEN_KIND_VALUE, e), QUIVEN_RC_OK);
        // The value gets data but no last flag, so it stays unfinished until something finalises
        // it.
        EXPECT_EQ(quiven_entry_buf_add(flow_, e, "v", 1, 0), QUIVEN_RC_OK);
        return e;
    }

    quiven_flow *flow_ = nullptr;
    quiven_entry *entry_ = nullptr;
};

TEST_F(FinishTest, AfterTheFinalChunkOnlyDestroys)
{
    quiven_subentry *a = attach(QUIVEN_PT_FILE);
    quiven_entry *child = open_child(attach(QUIVEN_PT_JWT), "k");
    // The last flag means the parsers have been given the end of the data, so the callback has
    // nothing to finish and just destroys the instances.
    ASSERT_EQ(quiven_entry_buf_add(flow_, entry_, "abc", 3, QUIVEN_ENTRY_BUF_LAST), QUIVEN_RC_OK);
    EXPECT_EQ(quiven_handle_callback(entry_, flow_), QUIVEN_RC_OK);
    EXPECT_EQ(g_probe[QUIVEN_PT_FILE].finishes, 0);
    EXPECT_EQ(a->slot->instance, nullptr);
    EXPECT_FALSE(quiven_entry_finished(child));  // the parser saw its end itself
}

TEST_F(FinishTest, BeforeTheFinalChunkFinishRunsAndAbsentCloses)
{
    quiven_subentry *file = attach(QUIVEN_PT_FILE);
    quiven_subentry *jwt = attach(QUIVEN_PT_JWT);
    quiven_subentry *gql = attach(QUIVEN_PT_GQL);
    quiven_entry *child = open_child(jwt, "k");
    // Below the default-finalised parser, a nested parser's own value.
    quiven_subentry *nested = quiven_parser_subentry_alloc(flow_, QUIVEN_PT_FILE, QUIVEN_SUB_OPEN);
    ASSERT_EQ(quiven_entry_subentry_add(flow_, child, nested), QUIVEN_RC_OK);
    quiven_entry *grandchild = open_child(nested, "g");
    open_child(file, "f");
    // Set through the type's slot, this answer applies to the first parser alone; the one of type
    // QUIVEN_PT_GQL keeps the OK it was reset to.
    g_probe[QUIVEN_PT_FILE].finish_rc = QUIVEN_RC_ABSENT;
    // The known type names the parser that is about to close, so the check below can see the
    // callback clear it.
    entry_->type = quiven_entry_type_with(entry_->type, QUIVEN_ET_KNOWN_SHIFT, QUIVEN_PT_FILE);
    ASSERT_EQ(quiven_entry_buf_add(flow_, entry_, "abc", 3, 0), QUIVEN_RC_OK);
    // Finalising ends the entry without a final chunk, so the parsers did not see an end of data
    // and have to be finished by the callback.
    ASSERT_EQ(quiven_entry_finalize(flow_, entry_), QUIVEN_RC_OK);

    // The absent answer of one parser becomes the result of the whole call, although the parser
    // finished after it answered OK.
    EXPECT_EQ(quiven_handle_callback(entry_, flow_), QUIVEN_RC_ABSENT);
    // The nested parser has the same type and shares this counter, so the count of one also shows
    // that the callback did not finish it.
    EXPECT_EQ(g_probe[QUIVEN_PT_FILE].finishes, 1);
    EXPECT_EQ(g_probe[QUIVEN_PT_GQL].finishes, 1);  // the later parser was still finished
    EXPECT_EQ(quiven_subentry_state(file), QUIVEN_SUB_CLOSED);
    // Closing a parser drops what it had made, here the child stored under "f".
    EXPECT_EQ(file->children, nullptr);
    EXPECT_EQ(quiven_subentry_state(gql), QUIVEN_SUB_OPEN);
    EXPECT_EQ(quiven_entry_type_field(entry_->type, QUIVEN_ET_KNOWN_SHIFT), 0u);
    for (quiven_subentry *s : {file, jwt, gql})
        EXPECT_EQ(s->slot->instance, nullptr);
    // The default child finaliser: its own value finished and queued, the
    // nested parser's value left to that parser.
    EXPECT_TRUE(quiven_entry_finished(child));
    EXPECT_TRUE(child->marks & QUIVEN_EM_PENDING);
    EXPECT_FALSE(quiven_entry_finished(grandchild));
    // Three parsers were attached and one has closed, which leaves two.
    EXPECT_EQ(entry_->open_parsers, 2);
}

TEST_F(FinishTest, AFailingFinishStopsAtOnce)
{
    // The order of attachment matters: the failing parser comes first, so there is a later one
    // that the callback must not reach.
    attach(QUIVEN_PT_FILE);
    quiven_subentry *gql = attach(QUIVEN_PT_GQL);
    g_probe[QUIVEN_PT_FILE].finish_rc = QUIVEN_RC_FAIL;
    ASSERT_EQ(quiven_entry_finalize(flow_, entry_), QUIVEN_RC_OK);
    // A failure ends the pass at once, unlike the absent answer in the test before, after which
    // the remaining parsers were still finished.
    EXPECT_EQ(quiven_handle_callback(entry_, flow_), QUIVEN_RC_FAIL);
    EXPECT_EQ(g_probe[QUIVEN_PT_GQL].finishes, 0);
    EXPECT_NE(gql->slot->instance, nullptr);  // freed with the flow
}

}  // namespace

/*
 * Running out of memory.  The test binary is linked with malloc, calloc and
 * realloc wrapped, so that the n-th allocation made by the library (and the
 * toy detector on it) fails; for every n a whole run must end without a
 * crash, a leak or a read past the input, with ENOMEM or NULL where an
 * answer is given, and the context must still stop and be destroyed.
 */
#include <errno.h>
#include <stddef.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "toy.h"
#include "vexa.h"
#include "vexa_detect.h"
#include "vexa_test_util.h"

extern "C" {
void *__real_malloc(size_t n);
void *__real_calloc(size_t n, size_t size);
void *__real_realloc(void *p, size_t n);
}

namespace {

long fail_after = -1; /* allocations left before one fails; -1: never */
bool failed;

bool should_fail()
{
    if (fail_after < 0)
        return false;
    if (fail_after-- > 0)
        return false;
    failed = true;
    errno = ENOMEM;
    return true;
}

} // namespace

extern "C" {
void *__wrap_malloc(size_t n) { return should_fail() ? nullptr : __real_malloc(n); }
void *__wrap_calloc(size_t n, size_t size) { return should_fail() ? nullptr : __real_calloc(n, size); }
void *__wrap_realloc(void *p, size_t n) { return should_fail() ? nullptr : __real_realloc(p, n); }
}

namespace {

/* Runs the chunks through a fresh context of `detector` once for every
 * allocation it makes, failing that allocation. */
void fail_each_allocation(const char *detector, const std::vector<vexa_test::Chunk> &chunks)
{
    for (long n = 0;; n++) {
        failed = false;
        fail_after = n;
        detect_ctx *ctx = detect_create(detector);
        if (ctx) {
            int rc = detect_start(ctx);
            if (rc == 0) {
                for (const auto &c : chunks) {
                    rc = detect_add_data(ctx, c.bytes.data(), c.bytes.size(), c.final);
                    EXPECT_TRUE(rc == 0 || rc == ENOMEM) << detector << " " << n << ": " << rc;
                }
                for (uint32_t i = 0; i < detect_ctx_count(ctx); i++)
                    detect_has_attack(ctx, i);
                EXPECT_EQ(0, detect_stop(ctx)) << detector << " " << n;
            } else {
                EXPECT_EQ(ENOMEM, rc) << detector << " " << n;
            }
            detect_destroy(ctx);
        }
        fail_after = -1;
        if (!failed) {
            EXPECT_NE(nullptr, ctx);
            EXPECT_GT(n, 20) << detector << ": the run allocates";
            break;
        }
    }
}

TEST(OutOfMemory, EveryAllocationMayFail)
{
    ASSERT_EQ(0, detect_init());
    ASSERT_EQ(0, detect_parser_register(&toy_parser));
    /* Chunks that end inside tokens, so that every fill path allocates. */
    const std::string in = "function_name_x  ('it''s', 1.5) or select_all union select 1; waitfor delay '1'";
    fail_each_allocation("toy", vexa_test::cut(in, {3, 20, 21, 50}));
    detect_deinit();
}

TEST(OutOfMemory, SqlDetector)
{
    ASSERT_EQ(0, detect_init());
    /* Texts of every kind, joined strings, recorded keys and list items,
     * error recovery, and chunks that end inside tokens. */
    const std::string in = "1 or (select 'it''s' 'x', 0x1f, a.b, [c] from t where c<=2 /* c */ "
                           "-- d\n) union select @@v order by ( ; ,1); waitfor delay '0:0:5'";
    fail_each_allocation("sqli", vexa_test::cut(in, {3, 19, 20, 45, 70, 90}));
    detect_deinit();
}

/* The shell detector's word, name and variable memory, and the path
 * detector's names and results, with chunks that end inside words and
 * inside tokens whose bytes the input buffer keeps (a variable name, the
 * arithmetic scans). */
TEST(OutOfMemory, ShellAndPathDetectors)
{
    ASSERT_EQ(0, detect_init());
    const std::string sh = "a=" + std::string(40, 'v') + "; x';ls${IFS}-la ${a}${a}$a /usr/b?n/wget "
                           "{cat,x} ((y) ); for ((i=0;i<3;i++)) do time -p id; done";
    /* The arithmetic scan at the end is kept whole by the input buffer,
     * which grows under it across the chunk ends. */
    const std::string arith = "; ((" + std::string(150, 'z') + ")) y";
    fail_each_allocation("bash", vexa_test::cut(sh + arith, {5, 30, 31, 52, 70, 90, 111, 150, 180, 181, 250}));
    const std::string path = std::string(70, 'n') + "/a/b/../" + std::string(40, 'm') + "/c/../../etc/passwd";
    fail_each_allocation("pt", vexa_test::cut(path, {10, 75, 76, 120}));
    detect_deinit();
}

TEST(OutOfMemory, RegistrationFailsCleanly)
{
    for (long n = 0;; n++) {
        failed = false;
        fail_after = n;
        int rc = detect_init();
        fail_after = -1;
        if (!failed) {
            EXPECT_EQ(0, rc);
            break;
        }
        EXPECT_EQ(ENOMEM, rc);
        EXPECT_EQ(nullptr, detect_create("sqli")) << "nothing is left registered";
    }
    EXPECT_NE(nullptr, detect_parser_find("bash", 4));
    detect_deinit();
}

} // namespace

// The distance module through the library: a handle over a quiven.db with
// the byte records of each row; the metric of a request body, given in
// one piece and at every piece size, and the refused records.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "body_pieces.h"
#include "log_capture.h"
#include "main/quiven_flow_int.h"
#include "main/quiven_handle.h"
#include "metrics/quiven_distance.h"
#include "ts_fixture.h"
#include "ts_writer.h"

using namespace tsw;

namespace {

// SetUp calls the library's start function through this pointer, so a null result stops a test
// before any handle is allocated.
auto *const g_lib_start = &quiven_lib_default_mem;

class Distance : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NE(g_lib_start(), nullptr); }

    quiven_handle *load(const std::string &records)
    {
        const std::string db = dir_.write("q.db", with_header(1, 2, 31, records));
        ConfPtr c = conf_of("modules_mask = [\"__db__\", \"distance\"];\nfiles = { db = \"" + db + "\"; };");
        // The new handle is allocated before reset() frees the previous one, so both exist during
        // a reload; a failed load leaves handle_ null.
        handle_.reset(quiven_handle_alloc(c.get(), 0, le_.env.log));
        return handle_.get();
    }

    // The body's metric, the body given in pieces of `piece` bytes.
    double metric(const std::string &body, size_t piece)
    {
        // A new flow per call keeps one piece size from adding to the metric of another.
        quiven_flow *flow = quiven_flow_alloc(handle_.get(), 0, le_.env.log);
        EXPECT_NE(flow, nullptr);
        quiven_http_req *req = quiven_http_req_alloc(flow);
        quiven_entry *b = body_in_pieces(flow, req, body, piece);
        // The value is copied out while the flow, which holds the entry, is still there.
        const double d = b->metrics.distance;
        EXPECT_EQ(b->metrics.dist_state, nullptr) << "freed at finalization";
        quiven_flow_free(flow);
        return d;
    }

    ScratchDir dir_{"distance_test"};
    LoggedEnv le_;
    // Declared after le_, whose log the deleter uses, so the handle is destroyed first.
    HandlePtr handle_{nullptr, HandleFree{le_.env.log}};
};

TEST_F(Distance, MetricIsTenOverTheCountedGapOfEveryBadPairInEverySplit)
{
    struct Case {
        const char *records;
        std::string body;
        double want;
    };
    // In 'xx'yyyy' the quotes stand at 0, 3 and 8, which gives 10/3 + 10/5. In ' ' the gap is 2,
    // or 1 once the space is ignored, hence 5 and 10. A single bad byte makes no pair and gives 0.
    // 0x141 keeps 0x41, the letter A.
    const Case cases[] = {
        {"BAD_PLAIN '\n", "a'b'c", 5.0},
        {"BAD_PLAIN '\n", "a''c", 10.0},
        {"BAD_PLAIN '\n", "a'c", 0.0},
        {"BAD_PLAIN '\nIGNORE_HEX 0x20\n", "' '", 10.0},
        {"BAD_PLAIN '\n", "' '", 5.0},
        {"BAD_PLAIN '\n", "'xx'yyyy'", 10.0 / 3 + 10.0 / 5},
        {"BAD_HEX 0x27\nIGNORE_HEX 0x27\n", "a'b'c", 5.0},   // both: bad
        {"BAD_HEX 0x141\n", "xAyA", 5.0},                     // the low 8 bits
        {"IGNORE_PLAIN '\n", "a''c", 0.0},                    // no bad byte: inactive
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.records) + " | " + c.body);
        ASSERT_NE(load(c.records), nullptr) << quiven_get_last_error_message();
        // The last size passes the whole body in one piece.
        for (size_t piece = 1; piece <= c.body.size(); piece++)
            EXPECT_DOUBLE_EQ(metric(c.body, piece), c.want) << "piece " << piece;
    }
    // With ignored bytes alone the module leaves its data pointer in the handle null.
    load("IGNORE_PLAIN '\n");
    EXPECT_EQ(quiven_handle_module_data_get(handle_.get(), quiven_module_distance.index), nullptr);
}

TEST_F(Distance, AHexValueWithoutItsPrefixFailsTheLoad)
{
    // The valid first row does not save the load: one malformed record refuses the whole handle.
    EXPECT_EQ(load("BAD_PLAIN '\nBAD_HEX 27\n"), nullptr);
    EXPECT_EQ(quiven_get_last_error(), QUIVEN_ERR_DISTANCE_INVALID);
    const std::vector<std::string> lines = le_.take();
    // std::find compares whole lines, so the message must match exactly, though other lines may
    // surround it.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "metric.dist: incorrect format of distance record"),
              lines.end());
}

}  // namespace

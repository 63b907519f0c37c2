// The validation answer reader: the schema-id line, answers as one table
// of cases (verdicts, limits, modes, malformed fields), hostile texts
// (malformed, truncated at every byte, deeply nested, under memory limits)
// and the policies read from the rule heap.  The ruleset's policies come
// from the fixture's fakes.

#include "specx_fixture.h"

namespace {

using namespace std::string_literals;

// ---- the schema-id line -------------------------------------------------------------

TEST_F(SpecxTest, SchemaIdLine)
{
    // Starts at a nonzero value so that the 0 expected below must have been written by the call,
    // not left over from the declaration.
    uint64_t size = 99;
    char buf[128];
    EXPECT_EQ(quiven_specx_specs_idline_get(flow_, &size, buf), QUIVEN_RC_OK);
    EXPECT_EQ(size, 0u) << "no validation applies";
    EXPECT_EQ(feed(R"({"summary":[]})"), QUIVEN_RC_FAIL) << "no policies";

    // The capacity asked for is an upper bound, not the length of the text: 20 digits and a
    // two-byte separator for each id, plus one NUL, so three ids need 3 * 22 + 1 = 67 bytes. The
    // text "1, 22, 333" takes only 10 bytes and its NUL, which gives the 11 reported on success.
    g_policies = {policy(1), policy(22), policy(333)};
    size = 0;
    EXPECT_EQ(quiven_specx_specs_idline_get(flow_, &size, nullptr), QUIVEN_RC_TOO_SMALL);
    EXPECT_EQ(size, 67u);
    // One byte under the bound is refused although the 11 bytes really written would fit. The
    // refusal also puts 67 back into size, and the next call relies on that as its capacity.
    size = 66;
    EXPECT_EQ(quiven_specx_specs_idline_get(flow_, &size, buf), QUIVEN_RC_TOO_SMALL);
    EXPECT_EQ(size, 67u);
    EXPECT_EQ(quiven_specx_specs_idline_get(flow_, &size, buf), QUIVEN_RC_OK);
    EXPECT_EQ(size, 11u);
    EXPECT_EQ(std::string(buf, size), "1, 22, 333\0"s);

    // The widest ids show that the bound holds: two of them need at most 2 * 22 + 1 = 45 bytes,
    // and the text takes 20 + 2 + 20 and a NUL, 43. Equal ids are both listed, without merging
    // duplicates.
    g_policies = {policy(UINT64_MAX), policy(UINT64_MAX)};
    size = sizeof(buf);
    EXPECT_EQ(quiven_specx_specs_idline_get(flow_, &size, buf), QUIVEN_RC_OK);
    EXPECT_EQ(std::string(buf), "18446744073709551615, 18446744073709551615");
    EXPECT_LE(size, 45u);
}

// ---- answers ---------------------------------------------------------------------------

struct AnswerCase {
    const char *what;
    std::vector<quiven_specx_policy> policies;
    std::string answer;
    // Passed on to the call as they are. The time is compared with a policy's timeout, the size
    // with its max_req_size.
    uint64_t time, size;
    int result;
    std::vector<std::string> records;  // "code:mode:type"
    uint64_t attacks;                  // the request's unit mask afterwards
    // Null means that the case expects nothing about the log, not that the log must be empty.
    const char *log;                   // a line that must be logged, or null
};

// Builds one element of "errors". The extra text goes in just before the closing brace, so it has
// to begin with a comma when it is not empty.
std::string err(uint64_t id, const std::string &code, const std::string &extra = "")
{
    return R"({"schema_id":)" + std::to_string(id) + R"(,"code":")" + code +
           R"(","message":"m")" + extra + "}";
}

// Wraps ready-made elements into an answer. With no errors the "errors" key is left out
// altogether, so those cases also cover an answer that lacks the key.
std::string answer(const std::string &summary, const std::vector<std::string> &errors = {})
{
    std::string s = R"({"summary":[)" + summary + "]";
    if (!errors.empty()) {
        s += R"(,"errors":[)";
        for (size_t i = 0; i < errors.size(); i++)
            s += (i ? "," : "") + errors[i];
        s += "]";
    }
    return s + "}";
}

std::string sum(uint64_t id, int status)
{
    return R"({"schema_id":)" + std::to_string(id) + R"(,"status_code":)" +
           std::to_string(status) + "}";
}

// Takes the policy by value and returns the changed copy, so a shared base such as size1 stays as
// it was and calls can be nested to set several modes.
quiven_specx_policy with(quiven_specx_policy p, int32_t quiven_specx_policy::*field, int32_t mode)
{
    p.*field = mode;
    return p;
}

TEST_F(SpecxTest, Answers)
{
    using P = quiven_specx_policy;
    // Every other mode is 0, so only the size check can leave a record. The limit counts units of
    // 1,024 bytes: with a maximum of 1, a size of 1024 passes and 1025 is recorded.
    quiven_specx_policy size1 = policy(5, 0);
    size1.max_req_size = 1;
    size1.max_req_size_mode = 1;
    // The time limit is inclusive, unlike the size limit: with a timeout of 10, a time of 10 is
    // recorded and 9 is not. Mode 2 makes that record blocking, so even an answer with status 200
    // ends as an attack.
    quiven_specx_policy time10 = policy(5, 0);
    time10.timeout = 10;
    time10.timeout_mode = 2;

    // The mask follows from the records' modes. If a record has mode 2, only the types of such
    // records enter it: 33 in mode 1 beside 32 in mode 2 gives bit 32 alone. With mode 1 only,
    // each record's type enters and the result stays OK. A call that fails halfway keeps the
    // records made so far but leaves the mask 0, as the case with the broken second summary
    // element shows.
    const AnswerCase cases[] = {
        {"403, capitalised code, param_mode 2",
         {with(policy(5, 0), &P::param_mode, 2)},
         answer(sum(5, 403), {err(5, "UNKNOWN_PARAMETER_FOUND")}), 0, 0, QUIVEN_RC_ATTACK,
         {"UNKNOWN_PARAMETER_FOUND:2:33"}, bit(33), nullptr},
        {"a 200 clears the records an earlier element added",
         {policy(4, 2), policy(5, 2)},
         answer(sum(4, 403) + "," + sum(5, 200), {err(4, "method_and_path_not_found")}), 0, 0,
         QUIVEN_RC_OK, {}, 0, nullptr},
        {"a 200 with a size record does not clear",
         {policy(4, 2), size1},
         answer(sum(4, 403) + "," + sum(5, 200), {err(4, "method_and_path_not_found")}), 0, 1025,
         QUIVEN_RC_ATTACK, {"method_and_path_not_found:2:32", "request_size_exceeded:1:38"},
         bit(32), nullptr},
        {"1,025 bytes with max 1: size record",
         {size1}, answer(sum(5, 403)), 0, 1025, QUIVEN_RC_OK, {"request_size_exceeded:1:38"},
         bit(38), nullptr},
        {"1,024 bytes with max 1: none", {size1}, answer(sum(5, 403)), 0, 1024, QUIVEN_RC_OK, {}, 0,
         nullptr},
        {"size limit in ignore mode", {with(size1, &P::max_req_size_mode, 0)}, answer(sum(5, 403)),
         0, 5000, QUIVEN_RC_OK, {}, 0, nullptr},
        {"time at the limit, block mode", {time10}, answer(sum(5, 200)), 10, 0, QUIVEN_RC_ATTACK,
         {"request_time_exceeded:2:38"}, bit(38), nullptr},
        {"time below the limit", {time10}, answer(sum(5, 200)), 9, 0, QUIVEN_RC_OK, {}, 0, nullptr},
        {"block-mode-only units",
         {with(with(policy(5, 0), &P::param_mode, 1), &P::endpoint_mode, 2)},
         answer(sum(5, 403), {err(5, "unknown_parameter_found"), err(5, "method_and_path_not_found")}),
         0, 0, QUIVEN_RC_ATTACK,
         {"unknown_parameter_found:1:33", "method_and_path_not_found:2:32"}, bit(32), nullptr},
        {"monitor mode only: every record is an attack",
         {policy(5, 1)},
         answer(sum(5, 403), {err(5, "unknown_parameter_found"), err(5, "required_header_missed"),
                              err(5, "required_security_requirements_failed"),
                              err(5, "Required_Body_Parse_Error"),
                              err(5, "required_query_parameter_invalid_value")}),
         0, 0, QUIVEN_RC_OK,
         {"unknown_parameter_found:1:33", "required_header_missed:1:35",
          "required_security_requirements_failed:1:34", "Required_Body_Parse_Error:1:37",
          "required_query_parameter_invalid_value:1:36"},
         bit(33) | bit(34) | bit(35) | bit(36) | bit(37), nullptr},
        {"ignore mode keeps nothing", {policy(5, 0)},
         answer(sum(5, 403), {err(5, "unknown_parameter_found")}), 0, 0, QUIVEN_RC_OK, {}, 0,
         nullptr},
        {"an error of another schema", {policy(5, 2)},
         answer(sum(5, 403), {err(6, "unknown_parameter_found")}), 0, 0, QUIVEN_RC_OK, {}, 0,
         nullptr},
        {"unknown code is logged and ignored", {policy(5, 2)},
         answer(sum(5, 403), {err(5, "bogus_code")}), 0, 0, QUIVEN_RC_OK, {}, 0,
         "unexpected Specx error code: bogus_code"},
        {"errors under another status", {policy(5, 2)},
         answer(sum(5, 500), {err(5, "unknown_parameter_found")}), 0, 0, QUIVEN_RC_OK, {}, 0,
         "unexpected status for 5 Schema ID: 500"},
        {"summary of a schema without policy", {policy(5, 2)},
         answer(sum(9, 403) + "," + sum(5, 403), {err(9, "unknown_parameter_found")}), 0, 0,
         QUIVEN_RC_OK, {}, 0, "can't find policy for 9 schema_id"},
        {"error without message", {policy(5, 2)},
         answer(sum(5, 403), {R"({"schema_id":5,"code":"unknown_parameter_found"})"}), 0, 0,
         QUIVEN_RC_OK, {}, 0, "'schema_id', 'code' & 'message' fields expected within Specx error"},
        {"error with a string schema id", {policy(5, 2)},
         answer(sum(5, 403), {R"({"schema_id":"5","code":"unknown_parameter_found","message":"m"})"}),
         0, 0, QUIVEN_RC_OK, {}, 0, "'schema_id', 'code' & 'message' fields expected"},
        {"error that is no object", {policy(5, 2)}, answer(sum(5, 403), {"[]", "7"}), 0, 0,
         QUIVEN_RC_OK, {}, 0, "'schema_id', 'code' & 'message' fields expected"},
        {"\"errors\" that is no array", {policy(5, 2)},
         R"({"summary":[{"schema_id":5,"status_code":403}],"errors":{}})", 0, 0, QUIVEN_RC_OK, {}, 0,
         nullptr},
        {"no summary", {policy(5, 2)}, R"({"errors":[]})", 0, 0, QUIVEN_RC_FAIL, {}, 0,
         "'summary' sections expected within Specx message"},
        {"summary that is no array", {policy(5, 2)}, R"({"summary":{}})", 0, 0, QUIVEN_RC_FAIL, {},
         0, "'summary' sections expected"},
        {"answer that is an array", {policy(5, 2)}, R"([{"summary":[]}])", 0, 0, QUIVEN_RC_FAIL, {},
         0, "'summary' sections expected"},
        {"summary element without status", {policy(5, 2)},
         answer(R"({"schema_id":5})"), 0, 0, QUIVEN_RC_FAIL, {}, 0,
         "'schema_id' & 'status_code' fields expected within Specx summary"},
        {"summary element with a fractional status", {policy(5, 2)},
         answer(R"({"schema_id":5,"status_code":403.5})"), 0, 0, QUIVEN_RC_FAIL, {}, 0,
         "'schema_id' & 'status_code' fields expected"},
        {"schema id beyond 64 bits", {policy(5, 2)},
         answer(R"({"schema_id":99999999999999999999,"status_code":403})"), 0, 0, QUIVEN_RC_FAIL,
         {}, 0, "'schema_id' & 'status_code' fields expected"},
        {"records before a broken summary element stay", {policy(5, 2)},
         answer(sum(5, 403) + R"(,{"schema_id":5})", {err(5, "required_body_missed")}), 0, 0,
         QUIVEN_RC_FAIL, {"required_body_missed:2:37"}, 0, "'schema_id' & 'status_code'"},
        {"duplicate keys: the first counts", {policy(5, 2)},
         R"({"summary":[{"schema_id":5,"status_code":403,"status_code":200}],)"
         R"("errors":[{"schema_id":5,"code":"required_body_missed","message":"m"}]})",
         0, 0, QUIVEN_RC_ATTACK, {"required_body_missed:2:37"}, bit(37), nullptr},
        {"comments are allowed", {policy(5, 2)},
         "/* verdict */ " + answer(sum(5, 200)), 0, 0, QUIVEN_RC_OK, {}, 0, nullptr},
    };
    for (const AnswerCase &c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share one request, so records, attack units and log lines of the case before
        // have to go first, or they would count towards this one.
        reset_request();
        g_policies = c.policies;
        EXPECT_EQ(feed(c.answer, c.time, c.size), c.result);
        EXPECT_EQ(records(), c.records);
        EXPECT_EQ(quiven_http_req_aggr_attacks_get(req_), c.attacks);
        if (c.log != nullptr) {
            EXPECT_TRUE(logged(c.log)) << c.log;
        }
        // The request keeps running totals beside its records. Recounting them from the list
        // catches a path that drops records, such as a 200, but leaves the totals behind. Each
        // comparison adds 0 or 1.
        uint32_t blocking = 0, monitoring = 0;
        for (uint32_t i = 0; i < req_->violations.count; i++) {
            blocking += req_->violations.records[i].mode == 2;
            monitoring += req_->violations.records[i].mode == 1;
        }
        EXPECT_EQ(req_->violations.blocking, blocking);
        EXPECT_EQ(req_->violations.monitoring, monitoring);
    }
}

TEST_F(SpecxTest, RecordsCopyTheRelatedFields)
{
    g_policies = {policy(5, 2)};
    const std::string a = answer(
        sum(5, 403),
        {err(5, "required_query_parameter_invalid_value",
             R"(,"schema_version":"1.2","related_fields":["q","r"],)"
             R"("related_fields_details":[{"Name":"q","expected_type":"integer",)"
             R"("PATTERN":"^\\d+$","current_value":"x\u00e9","other":"?","n":1},{}])")});
    ASSERT_EQ(feed(a), QUIVEN_RC_ATTACK);
    // Has to stop the test when it fails, because the next line takes the first record by
    // reference.
    ASSERT_EQ(req_->violations.count, 1u);
    const quiven_specx_violation &r = req_->violations.records[0];
    EXPECT_EQ(r.error_type, 0u);
    EXPECT_EQ(r.schema_id, 5u);
    EXPECT_STREQ(r.message, "m");
    EXPECT_STREQ(r.schema_version, "1.2");
    // The field comes from "related_fields", while the field_ members below come from the first
    // object of "related_fields_details".
    EXPECT_STREQ(r.field, "q");
    EXPECT_STREQ(r.field_name, "q");
    EXPECT_STREQ(r.field_expected_type, "integer");
    EXPECT_STREQ(r.field_pattern, "^\\d+$");
    EXPECT_STREQ(r.field_current_value, "x\xc3\xa9");
    EXPECT_TRUE(logged("issue with 'related_fields' (expect an array with one string)"));
    EXPECT_TRUE(logged("issue with 'related_fields_details' (expect an array with one object)"));
    EXPECT_TRUE(logged("issue with 'related_fields_details' (unexpected field 'other')"));
    EXPECT_FALSE(logged("unexpected field 'n'")) << "only string members are looked at";
}

// ---- hostile answers ---------------------------------------------------------------------

TEST_F(SpecxTest, MalformedAnswersFailWithTheParsersReason)
{
    g_policies = {policy(5, 2)};
    const std::string deep(200, '[');
    // The raw literals keep their backslashes, so "\xc3" there reaches the parser as an escape
    // that JSON does not have, while "\xff\xfe" is an ordinary literal and arrives as two bytes
    // that are no valid UTF-8. The texts with something after a complete object show that the
    // whole input has to be one value.
    const std::string cases[] = {
        "",
        "   ",
        "{",
        R"({"summary":[)",
        R"({"summary":[{"schema_id":5,"status_code":403}]} trailing)",
        R"({"summary":[{"schema_id":5,"status_code":403}]}{})",
        "nul",
        "\xff\xfe",
        R"({"summary":["\xc3"]})",
        R"({summary:[]})",
        R"({"summary":[1,]})",
        deep,
        deep + std::string(200, ']'),
        "[" + std::string(63, '[') + std::string(64, ']') + "]",
    };
    for (const std::string &c : cases) {
        // Without this a line logged for an earlier text would satisfy the check for this one.
        lines_.clear();
        EXPECT_EQ(feed(c), QUIVEN_RC_FAIL) << c;
        std::string line;
        EXPECT_TRUE(logged("unexpected Specx message: ", &line)) << c;
        // The parser's reason follows the quoted text in parentheses, so a line without " (" would
        // mean that the reason was lost.
        EXPECT_NE(line.find(" ("), std::string::npos) << line;
        EXPECT_EQ(req_->violations.count, 0u);
    }
    // Nesting just within the bound parses (and then lacks a summary).
    lines_.clear();
    EXPECT_EQ(feed(std::string(63, '[') + std::string(63, ']')), QUIVEN_RC_FAIL);
    EXPECT_TRUE(logged("'summary' sections expected"));
    // The result is QUIVEN_RC_FAIL for a parse error and for a missing summary alike. Only the
    // absence of the parser's line proves that 63 levels were parsed.
    EXPECT_TRUE(logged("unexpected Specx message") == false);
}

TEST_F(SpecxTest, EveryTruncationFailsCleanly)
{
    // Schema 6 is there so that its 200 clears the record of schema 5. The complete text then
    // returns OK, which can't be mistaken for the failure that each shorter text must give.
    g_policies = {policy(5, 2), policy(6, 2)};
    const std::string a = answer(
        sum(5, 403) + "," + sum(6, 200),
        {err(5, "unknown_parameter_found",
             R"(,"related_fields":["a\"b"],"related_fields_details":[{"name":"a\u0041"}])")});
    ASSERT_EQ(feed(a), QUIVEN_RC_OK);
    for (size_t n = 0; n < a.size(); n++) {
        quiven_specx_violations_clear(flow_->env.mem, &req_->violations);
        EXPECT_EQ(feed(a.substr(0, n)), QUIVEN_RC_FAIL) << n;
    }
    // A NUL ends the text.
    EXPECT_EQ(feed(a + "\0garbage"s), QUIVEN_RC_OK);
}

TEST_F(SpecxTest, LogLinesShowAtMostTheFirst256Bytes)
{
    g_policies = {policy(5, 2)};
    // The marker begins after 300 filler bytes, well past the 256 that a log line may quote. The
    // first text lacks its closing brace and fails in the parser; the second parses but has a
    // string as its summary. Both ways of logging the answer are covered.
    const std::string secret = std::string(300, 'a') + "SECRET";
    for (const std::string &a : {R"({"summary":"x", "v":")" + secret + "\"",
                                 R"({"summary":"x", "v":")" + secret + "\"}"}) {
        lines_.clear();
        EXPECT_EQ(feed(a), QUIVEN_RC_FAIL);
        // An empty log would let the loop below pass without checking anything.
        ASSERT_FALSE(lines_.empty());
        for (const LoggedLine &l : lines_)
            EXPECT_EQ(l.text.find("SECRET"), std::string::npos) << l.text;
    }
}

TEST_F(SpecxTest, MemoryLimitsFailCleanly)
{
    // Mode 1 makes a complete read return OK instead of an attack, so the loop has just two
    // results to tell apart.
    g_policies = {policy(5, 1)};
    // 300 escapes of six bytes each, 1,800 bytes of text that decode to 300 letters, so that
    // unescaping a long string also needs memory that can be refused.
    std::string escaped;
    for (int i = 0; i < 300; i++)
        escaped += "\\u0041";
    const std::string a = answer(
        sum(5, 403), {err(5, "unknown_parameter_found", R"(,"schema_version":")" + escaped + "\""),
                      err(5, "required_header_missed")});
    // Every headroom from nothing to enough: either the whole answer is read
    // or the call fails; no crash, and nothing stays charged but records.
    // The records array stays with the request once grown.
    ASSERT_EQ(feed(a), QUIVEN_RC_OK);
    quiven_vuln_free(flow_->env.mem, &req_->units);
    quiven_vuln_init(flow_->env.mem, &req_->units);
    bool read = false;
    for (uint64_t headroom = 0; headroom < 40000 && !read; headroom += 97) {
        quiven_specx_violations_clear(flow_->env.mem, &req_->violations);
        // Taken after the records are cleared and with the array already grown by the first feed,
        // so that it is the same baseline in each round.
        const uint64_t before = flow_->checker.allocated;
        flow_->checker.limit = before + headroom;
        int r = feed(a);
        // Lifted before anything else runs, so that only the feed itself works under the limit.
        flow_->checker.limit = QUIVEN_MEM_NO_LIMIT;
        if (r == QUIVEN_RC_OK) {
            read = true;
            EXPECT_EQ(req_->violations.count, 2u);
        } else {
            EXPECT_EQ(r, QUIVEN_RC_FAIL) << headroom;
        }
        quiven_specx_violations_clear(flow_->env.mem, &req_->violations);
        quiven_vuln_free(flow_->env.mem, &req_->units);
        quiven_vuln_init(flow_->env.mem, &req_->units);
        // Compared after records and units are released. A difference means that a failed or
        // finished read left a temporary allocation behind.
        EXPECT_EQ(flow_->checker.allocated, before) << headroom;
    }
    // Guards against a loop that ran out of headroom steps and saw nothing but failures.
    EXPECT_TRUE(read);
}

// ---- policies from the rule heap ----------------------------------------------------------------

TEST_F(SpecxTest, PoliciesOfTheSelectedRule)
{
    // The complement is an int, so it is cast back to the width of mode. With the bit cleared and
    // the reader replaced, the policies come from the heap record at g_policies_ref and no longer
    // from g_policies.
    flow_->mode &= static_cast<uint8_t>(~QUIVEN_FM_ACTIVE_SET);
    flow_->rule_reader = &g_first_policy_rules;
    quiven_heap *heap = quiven_heap_create(QUIVEN_HEAP_F_TESTING, log_);
    ASSERT_NE(heap, nullptr);
    const quiven_specx_policy two[] = {policy(7, 2), policy(8, 1)};
    // The record is a 4-byte count, 4 bytes of gap and then the policies, which is why the array
    // is copied to ref + 8.
    const int64_t ref = quiven_heap_reserve(heap, 8 + sizeof(two), log_);
    ASSERT_GE(ref, 0);
    const uint32_t count = 2;
    std::memcpy(heap->base + ref, &count, 4);
    std::memcpy(heap->base + ref + 8, two, sizeof(two));
    // A record with room for its count only. It claims 1,000 policies, so following it would run
    // past the end of the heap.
    const int64_t bad = quiven_heap_reserve(heap, 8, log_);
    const uint32_t many = 1000;
    std::memcpy(heap->base + bad, &many, 4);

    quiven_heap *saved = flow_->ts_heap;
    flow_->ts_heap = heap;
    // The fixture's reader only compares the node with null, so the address of an int is enough to
    // stand for a selected one.
    int fake;
    flow_->selected_node = reinterpret_cast<const quiven_ts_node *>(&fake);
    char buf[64];
    uint64_t size = sizeof(buf);
    g_policies_ref = ref;
    EXPECT_EQ(quiven_specx_specs_idline_get(flow_, &size, buf), QUIVEN_RC_OK);
    EXPECT_EQ(size, 0u) << "no rule selected";

    // Heap, node and reference were already in place for the call above, which found no policies.
    // This state bit alone makes the rule count as selected.
    flow_->state |= QUIVEN_FS_TS_SELECTED;
    size = sizeof(buf);
    EXPECT_EQ(quiven_specx_specs_idline_get(flow_, &size, buf), QUIVEN_RC_OK);
    EXPECT_STREQ(buf, "7, 8");
    EXPECT_EQ(feed(answer(sum(7, 403), {err(7, "required_body_missed")})), QUIVEN_RC_ATTACK);

    // Three ways for a reference to be wrong: a count larger than the heap, an offset four bytes
    // into the good record, and an offset far beyond the end. The size is set again each time
    // because a failure has to bring it to 0.
    for (int64_t broken : {bad, ref + 4, INT64_C(1) << 40}) {
        g_policies_ref = broken;
        size = sizeof(buf);
        EXPECT_EQ(quiven_specx_specs_idline_get(flow_, &size, buf), QUIVEN_RC_FAIL) << broken;
        EXPECT_EQ(size, 0u);
        EXPECT_EQ(feed(answer(sum(7, 403))), QUIVEN_RC_FAIL);
    }
    // The flow gets its own heap back before this one is released, so that it does not keep a
    // pointer into released memory for the fixture's teardown.
    flow_->selected_node = nullptr;
    flow_->ts_heap = saved;
    quiven_heap_unref(heap, log_);
}

}  // namespace

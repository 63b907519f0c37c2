// The masking state and passes: the test and the mask of a value, masking
// a request (every section, nested JSON, the failures), MaskURIEntry, the
// recogniser reply, the job's settings, its refresh against the fake
// cloud, and masking passes racing list swaps.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <thread>

#include "export_road.h"
#include "jobs/pii/pii.h"
#include "jobs/pii/pii_job.h"
#include "stream_builder.h"

namespace jorvane::jcli::pii {
namespace {

using namespace std::chrono_literals;
using sreq_test::W;
using sreq_test::enc;
using sreq_test::entry;
using svc::testing::FakeReply;

const std::string kCard = "4111111111111111";
const std::string kCardMask = "3ac";  // HMAC-SHA-256, empty key, first 3 digits

const JobInfo& row() { return *queue::registry_row(kJobName); }
CmdLine cmd(Args args) { return CmdLine{"jcli", {{kJobName, std::move(args)}}}; }

// The patterns and the ready flag belong to the process, so the tests here that load patterns
// reset them at both ends and do not depend on the order they run in.
TEST(PiiValue, TestAndMask) {
  ResetForTest();
  ASSERT_TRUE(SetPatterns({"\\d{16}", "^secret$", "CAPS"}).ok());
  struct Row {
    std::string value;
    bool sensitive;
  } rows[] = {
      {kCard, true},
      {"card " + kCard + " here", true},  // unanchored
      {"SECRET", true},                   // tested in lower case
      {"my secret", false},               // anchors still apply
      {"caps", false},                    // a capital pattern sees lower case only
      {"\xff" + kCard, true},             // a stray byte is read as U+FFFD
      {"\xc3\x28" + kCard.substr(0, 8), false},
      {"", false},
  };
  for (const Row& r : rows) EXPECT_EQ(IncludePIIDataForTest(r.value), r.sensitive) << r.value;
  // The literal is split before "A" because a hex escape takes in all the hex digits that follow
  // it. The stray byte becomes the three bytes of U+FFFD, and the letters around it are still
  // lowered.
  EXPECT_EQ(LowerForMatch("ÀÉ\xff" "A"), "àé\xef\xbf\xbd" "a");
  // Each of the three bytes is replaced separately, so three replacement characters come out
  // rather than one.
  EXPECT_EQ(LowerForMatch("\xed\xa0\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");  // a surrogate is no code point
  EXPECT_EQ(MaskValue(kCard), kCardMask);
  EXPECT_EQ(MaskValue("Secret"), "8be");  // from the bytes as received
  EXPECT_EQ(MaskValue(""), "b61");
  EXPECT_EQ(MaskValue("\xff" + kCard), "df2");
  ResetForTest();
}

TEST(PiiValue, PatternsThatDoNotCompileAreSkipped) {
  ResetForTest();
  EXPECT_FALSE(IsReady());
  // The first pattern has an unclosed group and is skipped, so two patterns give a count of 1, and
  // the flag is set all the same.
  EXPECT_EQ(*SetPatterns({"(\\d", "\\d{16}"}), 1u);
  EXPECT_TRUE(IsReady());
  EXPECT_TRUE(IncludePIIDataForTest(kCard));
  EXPECT_EQ(*SetPatterns({}), 0u);  // an empty list loads and stays ready
  EXPECT_TRUE(IsReady());
  EXPECT_FALSE(IncludePIIDataForTest(kCard));
  ResetForTest();
}

// A request with the card number in the path, a query argument, a header
// and a JSON body member, and "ok" elsewhere.
std::string card_request() {
  // Maps a section number to its encoded bytes. The card is placed five times: once each in the
  // path, header and query, and twice in the body. `MaskingRows` relies on that count.
  std::map<size_t, std::string> f;
  f[19] = enc([](W& w) {
    w.arr(2);
    entry(w, nullptr, "api");
    entry(w, nullptr, kCard.c_str());
  });
  // The map key is the upper-case name and the entry keeps the spelling as sent; the test later
  // looks the header up by "X-CARD".
  f[22] = enc([](W& w) {
    w.map(2).s("HOST");
    entry(w, "Host", "example.com");
    w.s("X-CARD");
    entry(w, "X-Card", kCard.c_str());
  });
  f[23] = enc([](W& w) {
    w.map(2).s("card");
    entry(w, "card", kCard.c_str());
    w.s("n");
    entry(w, "n", "ok");
  });
  f[24] = enc([](W& w) {
    w.map(1).s("0");
    // The body holds the card both in its raw text and in the parsed member below, and masking has
    // to change both. The concatenated string is a temporary that lives until this whole `entry`
    // call ends, so the `c_str()` pointer holds for the call.
    entry(w, nullptr, ("{\"pan\":\"" + kCard + "\"}").c_str(), 0, [](W& w) {
      w.map(1).u(22);
      entry(w, nullptr, nullptr, 0, [](W& w) {
        w.map(1).u(23).map(1).s("pan");
        entry(w, "pan", kCard.c_str());
      });
    });
  });
  return sreq_test::request_bytes(17, 39, f);
}

// Runs of 16 or more decimal digits.
size_t card_runs(const std::string& bytes) {
  size_t runs = 0, digits = 0;
  // The added space closes a run that reaches the end of the input: a string ending in the 16
  // digits counts 1, which would otherwise be missed. A longer run, say 32 digits, still counts
  // once.
  for (char c : bytes + " ") {
    if (c >= '0' && c <= '9') {
      ++digits;
      continue;
    }
    if (digits >= 16) ++runs;
    digits = 0;
  }
  return runs;
}

// The last row puts a plain number where a header entry belongs, so the walk fails. The rows that
// fail, like those where nothing matches, must also leave the serialized request unchanged.
TEST(PiiRequest, MaskingRows) {
  struct Row {
    const char* name;
    bool ready;
    std::vector<std::string> patterns;
    std::string bytes;
    std::string error;  // empty: success
    bool changed;
  } rows[] = {
      {"not loaded", false, {}, card_request(), kRulesNotLoaded, false},
      {"empty list", true, {}, card_request(), "", false},
      {"no match", true, {"^nomatch$"}, card_request(), "", false},
      {"every value, every section", true, {"\\d{16}"}, card_request(), "", true},
      {"a walk that fails", true, {"\\d{16}"},
       sreq_test::request_bytes(17, 39, {{22, enc([](W& w) { w.map(1).s("X").u(5); })}}),
       "entries iterator failed: ", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ResetForTest();
    // A row that is not ready skips `SetPatterns` altogether, because even an empty list would set
    // the flag and masking would then succeed.
    if (r.ready) {
      ASSERT_TRUE(SetPatterns(r.patterns).ok());
    }
    auto req = sreq::NewRequest(r.bytes);
    ASSERT_FALSE(req.err);
    Status st = MaskPIIData(req.value);
    if (r.error.empty()) {
      EXPECT_TRUE(st.ok()) << st.error().text();
    } else {
      ASSERT_FALSE(st.ok());
      // `rfind` with position 0 can match only at the start, so this is a prefix test; the detail
      // after the prefix is left open.
      EXPECT_EQ(st.error().text().rfind(r.error, 0), 0u) << st.error().text();
    }
    std::string out = req.value.Serialize().value;
    // The comparison is with a fresh parse and serialization of the same input, not with the input
    // bytes, so a difference made by re-encoding alone does not count as masking.
    EXPECT_EQ(out != sreq::NewRequest(r.bytes).value.Serialize().value, r.changed);
    if (r.changed) {
      // Checking the input count first shows that `card_runs` finds the cards in encoded bytes;
      // without it, the zero on the next line could pass for the wrong reason.
      EXPECT_EQ(card_runs(r.bytes), 5u);  // path, header, query, body text, JSON member
      EXPECT_EQ(card_runs(out), 0u);
      // Parsing the output again shows that it is still a readable request after the edits, with
      // the mask under its key and the unmatched "n" untouched.
      auto again = sreq::NewRequest(out);
      auto h = again.value.HeaderWithKey("X-CARD");
      EXPECT_EQ(h.value.String(), kCardMask);
      EXPECT_EQ(again.value.GetWithKey("n").value.String(), "ok");
    }
  }
  ResetForTest();
}

// A rebuilt query is ordered by name, so `b=1&a=<card>` becomes `a=3ac&b=1`, while repeated values
// of one name keep their order and empty pairs vanish. In `a=%zz<card>&b=2` the raw value matches
// and forces a rebuild, but the pair cannot be decoded, so only `b=2` is left. With `a=%zz&b=2`
// nothing matches and the input comes back as it was.
TEST(PiiUri, MaskURIEntryRows) {
  struct Row {
    const char* uri;
    std::string want;  // "!" + text: an error beginning so
  } rows[] = {
      {"/p?b=1&a=4111111111111111", "/p?a=3ac&b=1"},
      {"/p?b=1&a=2", "/p?b=1&a=2"},  // nothing masked: unchanged, unsorted
      {"/p", "/p"},
      {"/p?a=4111111111111111#frag", "/p?a=3ac#frag"},
      {"https://h:8443/x%20y?a+b=4111111111111111&a+b=2&c=%26", "https://h:8443/x%20y?a+b=3ac&a+b=2&c=%26"},
      {"/p?&&a=4111111111111111&", "/p?a=3ac"},
      // A pair that does not decode is dropped from a rebuilt query; its raw
      // value still counts.
      {"/p?a=4111111111111111;x&b=2", "/p?b=2"},
      {"/p?a=%zz4111111111111111&b=2", "/p?b=2"},
      {"/p?a=%zz&b=2", "/p?a=%zz&b=2"},
      {"/p?a=%zz&b=4111111111111111", "/p?b=3ac"},
      {"/p\x01?a=1", "!parse \"/p\\x01?a=1\": net/url: invalid control character in URL"},
      {"/p%zz?a=1", "!parse \"/p%zz?a=1\": invalid URL escape \"%zz\""},
  };
  ResetForTest();
  // Run before any list is loaded: even a URI with nothing to mask is refused until the flag is
  // set.
  EXPECT_EQ(MaskURIEntry("/p?a=1").error().text(), kRulesNotLoaded);
  ASSERT_TRUE(SetPatterns({"\\d{16}"}).ok());
  for (const Row& r : rows) {
    auto got = MaskURIEntry(r.uri);
    // The mark is cut off and the rest must equal the whole error text, not just its beginning.
    if (r.want[0] == '!') {
      ASSERT_FALSE(got.ok()) << r.uri;
      EXPECT_EQ(got.error().text(), r.want.substr(1));
    } else {
      ASSERT_TRUE(got.ok()) << r.uri << ": " << got.error().text();
      EXPECT_EQ(*got, r.want) << r.uri;
    }
  }
  ResetForTest();
}

// The error rows leave out `status`, which the parser accepts, so the error they meet comes from
// the key under test. `want` is not looked at when `error` is set.
TEST(PiiRecognizers, ReplyRows) {
  struct Row {
    std::string body;
    std::vector<std::string> want;
    std::string error;
  } rows[] = {
      {R"({"status":200,"body":{"objects":[
          {"enabled":true,"recognizer_configuration":{"patterns":[{"name":"card","regex":"\\d{16}","score":0.5},{"regex":"x"}]}},
          {"enabled":false,"recognizer_configuration":{"patterns":[{"regex":"off"}]}},
          {"enabled":true,"recognizer_configuration":{"patterns":[{"regex":"x"}]}}]}})",
       {"\\d{16}", "x", "x"}, ""},  // duplicates kept, disabled objects skipped
      {R"({"status":200,"body":{"objects":[{"enabled":false}]}})", {}, ""},
      {R"({"status":200,"body":{}})", {}, ""},
      {"{", {}, "pii: decoding recognizers: invalid JSON"},
      {R"({"body":{"objects":[{"enabled":"yes"}]}})", {}, "pii: decoding enabled: expected boolean, got string"},
      {R"({"body":{"objects":[{"enabled":true,"recognizer_configuration":{"patterns":[{"regex":5}]}}]}})", {},
       "pii: decoding regex: expected string, got number"},
  };
  for (const Row& r : rows) {
    auto got = ParseRecognizers(r.body);
    if (r.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(*got, r.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text(), r.error);
    }
  }
}

// Sets environment variables for one scope. The environment is shared by the process, so a guard
// has to be in place before the job is created and stay until its configuration has been read.
class EnvGuard {
 public:
  explicit EnvGuard(std::vector<std::pair<std::string, std::string>> vars) : vars_(std::move(vars)) {
    // Both variables are cleared first, so a value inherited from the shell cannot change a row
    // that expects the defaults.
    for (const char* n : {"JORVANE_JCLI__PII__IMPORT_PERIOD", "JORVANE_JCLI__PII__ENABLED"}) unsetenv(n);
    for (auto& [k, v] : vars_) setenv(k.c_str(), v.c_str(), 1);
  }
  ~EnvGuard() {
    // Removes the variables this guard set; values they had before the guard are not put back.
    for (auto& [k, v] : vars_) unsetenv(k.c_str());
  }

 private:
  std::vector<std::pair<std::string, std::string>> vars_;
};

// The rows expect a period of at least 60 s, so "30" gives 60s and "90s" stays. An enabled job
// retries after 600 s whatever its period. For a disabled one the expected wait is its period but
// no less than an hour: 60s gives 1h, 2h gives 2h. An environment period that does not parse is
// ignored and does not enable the job.
TEST(PiiJob, SettingsAndRetryPeriod) {
  testing::TempDir dir;
  testing::write_file(dir / "node.yaml", "");
  const std::string cfg = (dir / "node.yaml").string();
  using Env = std::vector<std::pair<std::string, std::string>>;
  struct Row {
    Env env;
    Args args;
    bool enabled;
    std::chrono::nanoseconds period, retry;
  } rows[] = {
      {{}, {}, false, 1h, 1h},
      {{}, {"-import-period=2h"}, false, 2h, 2h},
      {{{"JORVANE_JCLI__PII__IMPORT_PERIOD", "30"}}, {}, true, 60s, 600s},
      {{{"JORVANE_JCLI__PII__IMPORT_PERIOD", "90s"}}, {}, true, 90s, 600s},
      {{{"JORVANE_JCLI__PII__IMPORT_PERIOD", "30"}, {"JORVANE_JCLI__PII__ENABLED", "no"}}, {}, false, 60s, 1h},
      {{{"JORVANE_JCLI__PII__ENABLED", "no"}}, {"-enabled=true"}, true, 1h, 600s},
      {{{"JORVANE_JCLI__PII__IMPORT_PERIOD", "x"}}, {}, false, 1h, 1h},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::PrintToString(r.args) + (r.env.empty() ? "" : " " + r.env[0].second));
    EnvGuard env(r.env);
    Args args = r.args;
    // The configuration path goes in front of the row's own flags. It names an empty file, so the
    // values come from the defaults, the environment and the flags alone.
    args.insert(args.begin(), {"-cfg", cfg});
    auto j = Job::create(row(), cmd(args), true);
    ASSERT_TRUE(j.ok()) << j.error().text();
    // Before the configuration is read, the 600 s given to the constructor applies, even for rows
    // that end up disabled.
    EXPECT_EQ((*j)->retry_period(), 600s);  // nothing read yet
    ASSERT_TRUE((*j)->init_node_config().ok());
    EXPECT_EQ((*j)->node_config()->pii.enabled, r.enabled);
    EXPECT_EQ((*j)->node_config()->pii.import_period, r.period);
    EXPECT_EQ((*j)->retry_period(), r.retry);
  }
  // Unlike a bad environment value, a bad flag value makes `create` fail, and the message carries
  // the job's name.
  auto bad = Job::create(row(), cmd({"-import-period=x"}), true);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text().rfind("pii: jorvane error in pii #6: invalid value \"x\" for flag -import-period", 0),
            0u)
      << bad.error().text();
}

const char kRecognizerPath[] = "/v3/appstructure/pii_recognizer";
const char kUser[] = R"({"status":200,"body":{"clientid":7,"uuid":"c","id":1}})";

TEST(PiiJob, RefreshAgainstTheCloud) {
  ResetForTest();
  testing::ExportRoad road;
  road.cloud().standing("/v1/user", FakeReply::json(200, kUser));
  // The replies are used up in order, one per refresh: a list with one good and one broken
  // pattern, a body that is not JSON, and an empty list. An extra refresh anywhere below would
  // shift them.
  road.cloud().script(kRecognizerPath,
                      {FakeReply::json(200, R"({"status":200,"body":{"objects":[{"enabled":true,
                         "recognizer_configuration":{"patterns":[{"regex":"\\d{16}"},{"regex":"(["}]}}]}})"),
                       FakeReply::json(200, "{"), FakeReply::json(200, R"({"body":{"objects":[]}})")});
  road.write_node_yaml({}, 1);
  auto j = Job::create(row(), cmd({"-cfg", road.node_yaml(), "-enabled=true"}), true);
  ASSERT_TRUE(j.ok());
  ASSERT_TRUE((*j)->init_node_config().ok());
  // Without a client `refresh` returns before it sends anything, so the first scripted reply is
  // still there for `start`.
  EXPECT_FALSE((*j)->refresh(svc::Context()).ok());  // no client yet
  // The first refresh loads one of two patterns.
  svc::Context ctx;
  // `start` gets its own thread because it keeps running until the context is cancelled. The
  // lambda holds `j` and `ctx` by reference, so both must outlive the join.
  std::thread t([&] { (void)(*j)->start(ctx); });
  // In this job the flag is set by the same `SetPatterns` call that swaps the list in, so once it
  // reads true the card pattern can be tested at once.
  ASSERT_TRUE(testing::ExportRoad::eventually([] { return IsReady(); }));
  EXPECT_TRUE(IncludePIIDataForTest(kCard));
  auto asks = road.cloud().requests_to(kRecognizerPath);
  // One request shows that the refresh made without a client did not reach the cloud. The client
  // id 7 in the query comes from the `/v1/user` reply.
  ASSERT_EQ(asks.size(), 1u);
  EXPECT_EQ(asks[0].query, "clientid=7&enabled=true&masking=true");
  // A reply that does not decode keeps the list; an empty one empties it.
  ASSERT_FALSE((*j)->refresh(ctx).ok());
  EXPECT_TRUE(IncludePIIDataForTest(kCard));
  // An empty list is a valid reply and replaces the old one, so the card is no longer sensitive,
  // but the ready flag remains set.
  ASSERT_TRUE((*j)->refresh(ctx).ok());
  EXPECT_FALSE(IncludePIIDataForTest(kCard));
  EXPECT_TRUE(IsReady());
  // The cancel has to come before the join, which would otherwise wait on a job that goes on
  // running.
  ctx.cancel();
  t.join();
  ResetForTest();
}

// Passes never see two lists: each list masks exactly one of the two
// values, and swaps keep coming through while eight threads mask.
TEST(PiiRequest, PassesSeeOneListWhileSwapsComeThrough) {
  ResetForTest();
  ASSERT_TRUE(SetPatterns({"alpha"}).ok());
  std::string bytes = sreq_test::request_bytes(17, 39, {{23, enc([](W& w) {
                                                           w.map(2).s("a");
                                                           entry(w, "a", "alpha");
                                                           w.s("b");
                                                           entry(w, "b", "beta");
                                                         })}});
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> passes{0}, mixed{0};
  std::vector<std::thread> maskers;
  for (int i = 0; i < 8; ++i) {
    maskers.emplace_back([&] {
      while (!stop) {
        // Masking edits the request in place, so each pass parses its own copy; a reused one would
        // already carry a mask.
        auto r = sreq::NewRequest(bytes);
        if (!MaskPIIData(r.value).ok()) ++mixed;
        bool a = r.value.GetWithKey("a").value.String() != "alpha";
        bool b = r.value.GetWithKey("b").value.String() != "beta";
        // `a` and `b` say whether each value was masked. Under one list exactly one of them is
        // true; equal values mean that the pass saw both lists or neither.
        if (a == b) ++mixed;
        ++passes;
      }
    });
  }
  for (int swap = 0; swap < 200; ++swap) {
    // Waits until at least four more passes have finished before each swap, so the 200 swaps are
    // spread over at least 800 passes instead of running ahead of the threads.
    for (uint64_t seen = passes.load(); passes.load() < seen + 4;) std::this_thread::yield();
    // The list starts as "alpha" and swap 0 loads "beta", so each swap really changes which value
    // is masked. The call returns only after the swap, so the loop could not finish if steady
    // masking kept the writer out.
    ASSERT_TRUE(SetPatterns({swap % 2 ? "alpha" : "beta"}).ok());
  }
  stop = true;
  // The counter is read after the joins, so the last pass of each thread is included.
  for (std::thread& t : maskers) t.join();
  EXPECT_EQ(mixed.load(), 0u);
  ResetForTest();
}

}  // namespace
}  // namespace jorvane::jcli::pii

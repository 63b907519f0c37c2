// Queue filters, registration options and throttling.
#include <gtest/gtest.h>

#include <functional>

#include "model/options.h"
#include "mp_encode.h"
#include "queue/throttler.h"

namespace jorvane::jstore::model {
namespace {

using testing::Mp;

// A decode failure is recorded without stopping the test. The empty list returned in that case
// passes requests, as the "empty list" row shows, so the recorded failure is what explains any
// mismatch that follows.
std::vector<FilterOptions> filter_of(const std::string& encoded) {
  auto f = UnwrapFilterOptions(encoded);
  EXPECT_TRUE(f.ok()) << f.error().text();
  return f.ok() ? *f : std::vector<FilterOptions>{};
}

// Starts from a default RequestMeta and applies the edit, so a row names just the fields that
// matter to it. A changed default in RequestMeta would therefore shift the meaning of many rows at
// once.
RequestMeta meta(std::function<void(RequestMeta&)> edit) {
  RequestMeta m;
  edit(m);
  return m;
}

// Filters are written as the register call sends them, so decoding and
// matching are checked together.
TEST(QueueFilter, FilterPassTable) {
  // One list element with two conditions, and both must hold. An attack tagged "grey" passes, an
  // attack tagged "allow" fails on the second condition, and "grey" without an attack fails on the
  // first.
  const std::string acl_attack =
      Mp().arr(1).map(2).s("attack").b(true).s("acl_list").arr(3).s("none").s("block").s("grey");
  // A bare map instead of a list of maps, which the decoder also takes as a single filter. In the
  // rows below app 9 passes when ApiSessionMode is "enabled", while ApiAbuseMode "monitoring"
  // passes for app 7 and fails for app 8, so app_ids limits the second way in and not the first.
  const std::string session =
      Mp().map(3).s("request_type").s("session_api").s("kessrin_active").b(true).s("app_ids").arr(1).u(7);
  struct Case {
    const char* name;
    std::string filter;
    RequestMeta request;
    bool pass;
  } cases[] = {
      {"empty list", Mp().nil(), meta([](RequestMeta&) {}), true},
      {"acl: attack without tag", acl_attack, meta([](RequestMeta& m) { m.Attack = true; }), false},
      {"acl: attack grey", acl_attack, meta([](RequestMeta& m) { m.Attack = true; m.AclList = "grey"; }), true},
      {"acl: attack allow", acl_attack, meta([](RequestMeta& m) { m.Attack = true; m.AclList = "allow"; }), false},
      {"acl: grey without attack", acl_attack, meta([](RequestMeta& m) { m.AclList = "grey"; }), false},
      {"jwt false: no condition", Mp().map(1).s("jwt").b(false), meta([](RequestMeta&) {}), true},
      {"jwt true without jwt", Mp().map(1).s("jwt").b(true), meta([](RequestMeta&) {}), false},
      {"jwt true with jwt", Mp().map(1).s("jwt").b(true), meta([](RequestMeta& m) { m.IsJwt = true; }), true},
      {"attack false: clean passes", Mp().map(1).s("attack").b(false), meta([](RequestMeta&) {}), true},
      {"attack false: attack fails", Mp().map(1).s("attack").b(false),
       meta([](RequestMeta& m) { m.Attack = true; }), false},
      {"OR: second element", Mp().arr(2).map(1).s("attack").b(true).map(1).s("cred_stuff").b(true),
       meta([](RequestMeta& m) { m.IsCredStuff = true; }), true},
      {"OR: neither", Mp().arr(2).map(1).s("attack").b(true).map(1).s("cred_stuff").b(true),
       meta([](RequestMeta&) {}), false},
      {"app ids match", Mp().map(1).s("app_ids").arr(2).u(3).u(9), meta([](RequestMeta& m) { m.Applications = 9; }),
       true},
      {"app ids miss", Mp().map(1).s("app_ids").arr(2).u(3).u(9), meta([](RequestMeta& m) { m.Applications = -1; }),
       false},
      {"negative app id", Mp().map(1).s("app_ids").arr(1).i8(-1), meta([](RequestMeta& m) { m.Applications = -1; }),
       true},
      {"partner without tag", Mp().map(1).s("partner_client_uuid").s("abc"), meta([](RequestMeta&) {}), false},
      {"partner equal", Mp().map(1).s("partner_client_uuid").s("abc"),
       meta([](RequestMeta& m) { m.PartnerClientUUID = "abc"; }), true},
      {"session: enabled, app 9", session,
       meta([](RequestMeta& m) { m.ApiSessionMode = "enabled"; m.Applications = 9; }), true},
      {"session: monitoring, app 7", session,
       meta([](RequestMeta& m) { m.ApiAbuseMode = "monitoring"; m.Applications = 7; }), true},
      {"session: monitoring, app 8", session,
       meta([](RequestMeta& m) { m.ApiAbuseMode = "monitoring"; m.Applications = 8; }), false},
      {"session: abuse disabled", session,
       meta([](RequestMeta& m) { m.ApiAbuseMode = "disabled"; m.Applications = 7; }), false},
      {"session: neither mode", session, meta([](RequestMeta& m) { m.Applications = 7; }), false},
      {"session: kessrin inactive",
       Mp().map(2).s("request_type").s("session_api").s("kessrin_active").b(false),
       meta([](RequestMeta& m) { m.ApiAbuseMode = "monitoring"; }), false},
      {"session: partner test still applies",
       Mp().map(2).s("request_type").s("session_api").s("partner_client_uuid").s("p"),
       meta([](RequestMeta& m) { m.ApiSessionMode = "enabled"; }), false},
      {"other request type has no effect", Mp().map(2).s("request_type").s("other").s("attack").b(true),
       meta([](RequestMeta& m) { m.Attack = true; }), true},
  };
  // Both entry points must agree on each row: FilterPass works on the list directly, and
  // FilterFromFilterOptions wraps the same list in a callable for later use.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<FilterOptions> list = filter_of(c.filter);
    EXPECT_EQ(FilterPass(list, &c.request), c.pass);
    EXPECT_EQ(FilterFromFilterOptions(list)(c.request), c.pass);
  }
  // FilterPass takes a pointer, so null is a possible input; with this filter a missing request
  // must not pass.
  EXPECT_FALSE(FilterPass(filter_of(acl_attack), nullptr));
}

// The built-in filter needs both halves: the attack flag and an acl_list tag with an accepted
// value. An attack with no tag fails, and so does the tag "block" without an attack.
TEST(QueueFilter, ReqexpFilter) {
  RequestFilter f = NewReqexpFilter();
  EXPECT_TRUE(f(meta([](RequestMeta& m) { m.Attack = true; m.AclList = "none"; })));
  EXPECT_FALSE(f(meta([](RequestMeta& m) { m.Attack = true; })));
  EXPECT_FALSE(f(meta([](RequestMeta& m) { m.AclList = "block"; })));
}

// The texts are compared whole, because they name the offending key and the type found. The last
// row announces a map of one entry and then ends, which must be reported as cut-off data and not
// read as an empty filter.
TEST(QueueFilter, DecodeErrors) {
  struct {
    std::string value;
    std::string error;
  } cases[] = {
      {Mp().map(1).s("attack").s("yes"), "could not decode filter: 'attack' expected a bool, got string"},
      {Mp().arr(1).s("x"), "could not decode filter: expected a map, got string"},
      {Mp().map(1).s("acl_list").s("grey"), "could not decode filter: 'acl_list' expected a list, got string"},
      {Mp().map(1).s("app_ids").arr(1).u(UINT64_MAX),
       "could not decode filter: 'app_ids' value 18446744073709551615 overflows int64"},
      {Mp().arr(1).map(1), "could not decode filter: msgpack: unexpected end of data"},
  };
  // The fatal assertion comes first because the next line reads the error, which exists only when
  // decoding has failed.
  for (const auto& c : cases) {
    auto f = UnwrapFilterOptions(c.value);
    ASSERT_FALSE(f.ok()) << c.error;
    EXPECT_EQ(f.error().text(), c.error);
  }
  // Unknown keys, non-string keys and nil values are passed over.
  auto f = UnwrapFilterOptions(Mp().map(3).s("future").arr(1).u(1).u(5).s("x").s("attack").nil().str());
  // The map holds an unknown key with a list value, the integer key 5, and "attack" with nil. The
  // decoder has to step over whole values, nested ones included, to stay aligned on the next key.
  ASSERT_TRUE(f.ok()) << f.error().text();
  ASSERT_EQ(f->size(), 1u);
  // Unset differs from false here: "attack" false rejects attacks, as the pass table shows,
  // whereas an unset field sets no condition.
  EXPECT_FALSE((*f)[0].Attack.has_value());
}

// The 25000 expected in the default rows is the fallback handed to the decoder below, while both
// values of 300 come from the decoder itself. A capacity of 0 means "use the fallback", not an
// empty queue, and 1000001 is refused for being one above the limit.
TEST(QueueOptionsDecode, Table) {
  struct Case {
    const char* name;
    std::string value;
    uint64_t capacity, inactive, ttr;
    std::string mode;
    // The default lets successful rows leave the error out; an empty string is what marks a row as
    // expected to decode.
    std::string error = "";
  } cases[] = {
      {"nil", Mp().nil(), 25000, 300, 300, ""},
      {"empty map", Mp().map(0), 25000, 300, 300, ""},
      {"all keys",
       Mp().map(3).s("capacity").u(10).s("inactive_ttl").u(60).s("tube_options").map(2).s("ttr").u(5).s("mode").s(
           "no_ack"),
       10, 60, 5, "no_ack"},
      {"capacity 0 takes the default", Mp().map(1).s("capacity").u(0), 25000, 300, 300, ""},
      {"capacity above the limit", Mp().map(1).s("capacity").u(kMaxQueueCapacity + 1), 0, 0, 0, "",
       "could not decode queue options: capacity 1000001 is above the limit of 1000000"},
      {"negative capacity", Mp().map(1).s("capacity").i8(-1), 0, 0, 0, "",
       "could not decode queue options: 'capacity' expected an unsigned integer, got -1"},
      {"not a map", Mp().s("x"), 0, 0, 0, "", "could not decode queue options: expected a map, got string"},
      {"tube options not a map", Mp().map(1).s("tube_options").u(1), 0, 0, 0, "",
       "could not decode queue options: 'tube_options' expected a map, got uint64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = UnwrapQueueOptions(25000, c.value);
    // Rows with an error stop here, so the zeros they carry for capacity and the two times are
    // placeholders that are not compared.
    if (!c.error.empty()) {
      ASSERT_FALSE(o.ok());
      EXPECT_EQ(o.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(o.ok()) << o.error().text();
    EXPECT_EQ(o->Capacity, c.capacity);
    EXPECT_EQ(o->InactiveTTL, c.inactive);
    EXPECT_EQ(o->Tube.TTR, c.ttr);
    EXPECT_EQ(o->Tube.Mode, c.mode);
  }
}

// A threshold is a pair of period and value. Integers and floats are both taken, and the value
// loses its fraction, so 9.9 becomes 9. A threshold that is not a list, or whose elements have
// other types, is passed over, but a list of one element is an error. Unlike the queue options,
// nil is refused here and does not stand for the defaults.
TEST(ThrottleOptionsDecode, Table) {
  struct Case {
    const char* name;
    std::string value;
    uint64_t percents;
    float period;
    uint64_t threshold;
    std::string error = "";
  } cases[] = {
      {"percents", Mp().map(1).s("percents").u(30), 30, 0, 0},
      {"percents signed form ignored", Mp().map(1).s("percents").i8(30), 0, 0, 0},
      {"threshold uint, uint", Mp().map(1).s("threshold").arr(2).u(60).u(100), 0, 60, 100},
      {"threshold float, float", Mp().map(1).s("threshold").arr(2).f64(1.5).f32(9.9f), 0, 1.5f, 9},
      {"threshold not a list", Mp().map(1).s("threshold").u(5), 0, 0, 0},
      {"threshold of other types", Mp().map(1).s("threshold").arr(2).s("a").s("b"), 0, 0, 0},
      {"short threshold", Mp().map(1).s("threshold").arr(1).u(60), 0, 0, 0,
       "threshold must be a list of a period and a value, got 1 elements"},
      {"period under a second", Mp().map(2).s("percents").u(0).s("threshold").arr(2).f64(0.5).u(10), 0, 0, 0,
       "threshold period 0.500000 s is under one second: the rate limit would never let a request through"},
      {"not a map", Mp().arr(0), 0, 0, 0, "argument is not a map: []interface {}"},
      {"nil", Mp().nil(), 0, 0, 0, "argument is not a map: <nil>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = UnwrapThrottleOptions(c.value);
    // An error must match in full, after which the row ends; its numbers play no part.
    if (!c.error.empty()) {
      ASSERT_FALSE(o.ok());
      EXPECT_EQ(o.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(o.ok()) << o.error().text();
    EXPECT_EQ(o->Percents, c.percents);
    // Exact comparison of floats works because the periods used, 0, 1.5 and 60, have exact float
    // forms. A period such as 0.1 would need care with the type of the literal.
    EXPECT_EQ(o->ThresholdPeriodInSeconds, c.period);
    EXPECT_EQ(o->ThresholdValue, c.threshold);
  }
}

// Nil and an empty map both give the iterator "GT" and a limit of 100, so a caller may leave the
// options out. An empty list is still refused, since only a map or nil is accepted.
TEST(SelectOptionsDecode, Table) {
  struct {
    std::string value;
    std::string iterator;
    uint64_t limit;
    std::string error;
  } cases[] = {
      {Mp().nil(), "GT", 100, ""},
      {Mp().map(0), "GT", 100, ""},
      {Mp().map(2).s("iterator").s("GE").s("limit").u(7), "GE", 7, ""},
      {Mp().map(1).s("limit").s("x"), "", 0,
       "could not decode requests select options: 'limit' expected an unsigned integer, got string"},
      {Mp().arr(0), "", 0, "could not decode requests select options: expected a map, got []interface {}"},
  };
  for (const auto& c : cases) {
    auto o = UnwrapRequestsSelectOptions(c.value);
    // The blank iterator and zero limit of the error rows are skipped by the continue below.
    if (!c.error.empty()) {
      ASSERT_FALSE(o.ok());
      EXPECT_EQ(o.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(o.ok()) << o.error().text();
    EXPECT_EQ(o->Iterator, c.iterator);
    EXPECT_EQ(o->Limit, c.limit);
  }
}

}  // namespace
}  // namespace jorvane::jstore::model

namespace jorvane::jstore::queue {
namespace {

// The callable from clock() keeps a pointer to this object and reads now at each call, so a test
// moves time by changing the field. The FakeClock must outlive the throttler and stay where it is,
// which is why the tests declare it first.
struct FakeClock {
  std::chrono::system_clock::time_point now{std::chrono::seconds(1'700'000'000)};
  Clock clock() {
    return [this] { return now; };
  }
};

// Options that are all zero give no throttler at all, while a value without a period still gives
// one, with no limiter and 0 percent. Percentages above 100 are capped, so 250 is stored as 100.
TEST(Throttler, Construction) {
  struct {
    model::ThrottleOptions o;
    bool exists;
    bool limiter;
    int64_t percents;
  } cases[] = {
      {{0, 0, 0}, false, false, 0},
      {{100, 0, 0}, true, false, 100},  // 100 lets everything through
      {{250, 0, 0}, true, false, 100},
      {{40, 0, 0}, true, false, 40},
      {{0, 60, 100}, true, true, 0},
      {{0, 0, 100}, true, false, 0},  // no period: no limiter
  };
  for (const auto& c : cases) {
    auto t = NewThrottler(c.o);
    ASSERT_EQ(t != nullptr, c.exists);
    // Where no throttler is expected the pointer is null, and the checks below would dereference
    // it.
    if (!t) continue;
    EXPECT_EQ(t->hasLimiterForTest(), c.limiter);
    EXPECT_EQ(t->percentsForTest(), c.percents);
  }
}

// The ends of the range are exact, so 100 and 0 percent are checked on each call. The middle is
// random: 2000 independent draws at 50 percent average 1000 with a standard deviation of about 22,
// so bounds 200 away leave chance failures out of practical reach.
TEST(Throttler, PassByPercent) {
  auto all = NewThrottler({100, 0, 0});
  auto none = NewThrottler({0, 0, 100});  // a value without a period: nothing passes
  int some = 0;
  auto half = NewThrottler({50, 0, 0});
  for (int i = 0; i < 2000; ++i) {
    EXPECT_TRUE(all->Pass());
    EXPECT_FALSE(none->Pass());
    some += half->Pass();
  }
  EXPECT_GT(some, 800);
  EXPECT_LT(some, 1200);
}

// The clock stands still between the explicit steps, so the counts are exact. The start time is a
// multiple of 60, which puts the first burst at the very beginning of a window.
TEST(Throttler, SlidingWindow) {
  FakeClock fc;
  // Window of 60 s starting at an aligned minute.
  fc.now = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'040));
  // With percents at 0, a call refused by the limiter has no second chance, so the number passed
  // is the limiter's count alone.
  auto t = NewThrottler({0, 60, 100}, fc.clock());
  int passed = 0;
  for (int i = 0; i < 150; ++i) passed += t->Pass();
  EXPECT_EQ(passed, 100);
  // Half-way through the next window the previous count weighs half: 50.
  fc.now += std::chrono::seconds(90);
  // The time is now 1700000130, 30 s into the window that began at 1700000100. The earlier 100
  // passes count for 100 * 30 / 60 = 50, which leaves room for 50 more.
  passed = 0;
  for (int i = 0; i < 100; ++i) passed += t->Pass();
  EXPECT_EQ(passed, 50);
  // Two windows later everything is forgotten.
  fc.now += std::chrono::seconds(120);
  // The time is now 1700000250, in the window from 1700000220. The window just before it, from
  // 1700000160, saw no calls, so nothing is carried over and the full 100 are free again.
  passed = 0;
  for (int i = 0; i < 150; ++i) passed += t->Pass();
  EXPECT_EQ(passed, 100);
}

TEST(Throttler, LimitThenPercent) {
  FakeClock fc;
  // The clock does not move, so the limiter lets through 2 of the 10 calls. The other 8 pass only
  // because a refusal by the limiter falls through to the percentage; at 0 percent they would be
  // refused.
  auto t = NewThrottler({100, 60, 2}, fc.clock());
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(t->Pass());  // 2 by the limit, the rest by 100 percent
}

}  // namespace
}  // namespace jorvane::jstore::queue

// Error texts along cause chains, codes through wrapping, joined errors.
#include <gtest/gtest.h>

#include "svc_error.h"

namespace jorvane::svc {
namespace {

// A %w in the message is replaced by the text of the cause; without one, the cause follows after a
// colon and a space. Wrapping does not process other verbs, so the doubled percent sign in the
// last row stays doubled.
TEST(Error, TextAlongTheChain) {
  Error io("connection reset by peer");
  struct Case {
    Error e;
    std::string text;
  } cases[] = {
      {io, "connection reset by peer"},
      {Error::wrap("Error sending response: %w", io), "Error sending response: connection reset by peer"},
      {Error::wrap("failed to create queue", io), "failed to create queue: connection reset by peer"},
      {Error::wrap("outer %w (end)", Error::wrap("middle: %w", io)),
       "outer middle: connection reset by peer (end)"},
      {Error::wrap("no verb here, 100%% sure", io), "no verb here, 100%% sure: connection reset by peer"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.e.text(), c.text);
}

// code() answers for this error alone, while find_code() walks down the causes until it meets a
// code other than zero. Here the two wrappers carry 0, so 115 is found two levels down.
TEST(Error, CodeSurvivesWrappingAndCauseIsReachable) {
  Error skip("Request size 5 exceeds 4 maximum allowed size", 115);
  Error wrapped = Error::wrap("call failed: %w", Error::wrap("inner: %w", skip));
  EXPECT_EQ(wrapped.code(), 0);
  EXPECT_EQ(wrapped.find_code(), 115);
  // Each level is checked before it is followed, because cause() returns a pointer that may be
  // null.
  ASSERT_NE(wrapped.cause(), nullptr);
  ASSERT_NE(wrapped.cause()->cause(), nullptr);
  EXPECT_EQ(wrapped.cause()->cause()->message(), skip.message());
  // The outermost non-zero code wins.
  EXPECT_EQ(Error::wrap("x", skip, 48).find_code(), 48);
  EXPECT_EQ(Error("plain").find_code(), 0);
}

// Members are separated by line breaks, and an empty join has an empty text. The code search looks
// past the first member, which has none, and finds 7 in the second.
TEST(Error, JoinKeepsEveryTextInOrder) {
  EXPECT_EQ(Error::join({}).text(), "");
  Error j = Error::join({Error("queue manager: busy"), Error("close db: locked", 7)});
  EXPECT_EQ(j.text(), "queue manager: busy\nclose db: locked");
  EXPECT_EQ(j.find_code(), 7);
}

TEST(Error, ResultAndStatus) {
  Result<int> good = 5;
  Result<int> bad = Error("nope");
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 5);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "nope");
  // A default-constructed Status means success; an Error converts into a failed one.
  Status s;
  EXPECT_TRUE(s.ok());
  Status f = Error("failed");
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().text(), "failed");
}

// The arguments are plain texts even for %d, which inserts them unchanged; %q adds the quotes and
// escapes. A verb without an argument shows up in the output, and a lone percent sign at the end
// is kept.
TEST(FormatText, Verbs) {
  struct Case {
    std::string_view format;
    std::initializer_list<std::string_view> args;
    std::string out;
  } cases[] = {
      {"Ignoring unknown IPROTO_CODE: %d", {"2"}, "Ignoring unknown IPROTO_CODE: 2"},
      {"Request size %d exceeds %d maximum allowed size", {"5", "4"}, "Request size 5 exceeds 4 maximum allowed size"},
      {"Queue with ID %q", {"a\"b"}, "Queue with ID \"a\\\"b\""},
      {"100%% of %s", {"x"}, "100% of x"},
      {"missing %s", {}, "missing %!s(MISSING)"},
      {"trailing %", {}, "trailing %"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_text(c.format, c.args), c.out) << c.format;
}

}  // namespace
}  // namespace jorvane::svc

namespace {
// Marks identify a kind of error independently of its text, so that callers need not compare
// messages.
const jorvane::svc::ErrorMark kNotFoundMark{"not found"};
const jorvane::svc::ErrorMark kOtherMark{"other"};
}  // namespace

// The inner and middle errors carry the same mark with different subjects, which shows which one
// find() returns: the search starts at the outside, so it stops at "middle". The outermost error
// has no mark of its own.
TEST(Error, MarkIsSeenThroughWrappingAndTheOutermostIsFound) {
  using jorvane::svc::Error;
  Error inner("not found");
  inner.set_mark(kNotFoundMark, "inner");
  Error middle = Error::wrap("japi: GetEx: %w", inner);
  middle.set_mark(kNotFoundMark, "middle");
  Error outer = Error::wrap("job failed", middle);
  EXPECT_TRUE(outer.is(kNotFoundMark));
  EXPECT_FALSE(outer.is(kOtherMark));
  ASSERT_NE(outer.find(kNotFoundMark), nullptr);
  EXPECT_EQ(outer.find(kNotFoundMark)->subject(), "middle");
  EXPECT_EQ(outer.text(), "job failed: japi: GetEx: not found");
  EXPECT_FALSE(Error("not found").is(kNotFoundMark));  // same text, no identity
}

// The mark sits on the cause of the second member, so the search has to pass through the outer
// wrapper, try each member of the join and then follow that member's own cause.
TEST(Error, MarkIsSeenInsideAJoin) {
  using jorvane::svc::Error;
  Error shutting("shutting down");
  shutting.set_mark(kOtherMark);
  Error joined = Error::join({Error("job: store: gone"),
                              Error::wrap("signal handler: received signal: terminated: %w", shutting)});
  Error outer = Error::wrap("jcli: %w", joined);
  EXPECT_TRUE(outer.is(kOtherMark));
  EXPECT_FALSE(outer.is(kNotFoundMark));
  EXPECT_EQ(outer.text(), "jcli: job: store: gone\nsignal handler: received signal: terminated: shutting down");
}

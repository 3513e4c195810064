/*
 * Tests error identity, wrapping, joining and formatting through what they produce: message text,
 * Is across several layers, and the exact output of Sprintf and Quote. Also covers how Result
 * handles values, errors and empty errors, including the abort when a failed result is read.
 */
#include "base/errors/errors.h"

#include <gtest/gtest.h>

namespace tav {
namespace {

TEST(ErrorTest, NilAndSentinelIdentity) {
  Error nil;
  EXPECT_FALSE(nil);
  EXPECT_TRUE(nil.Ok());
  EXPECT_EQ(nil.Message(), "");
  Error a = Error::New("boom");
  Error b = Error::New("boom");
  EXPECT_TRUE(a.Is(a));
  EXPECT_FALSE(a.Is(b)) << "same text is not the same kind";
  EXPECT_FALSE(nil.Is(a));
  // A nil target matches only nil, so a nil error Is a default-constructed Error.
  EXPECT_TRUE(nil.Is(Error()));
}

TEST(ErrorTest, KindSeenThroughEveryWrapAndJoin) {
  Error sentinel = Error::New("portal refused requests (HTTP 403, 429 or 503)");
  Error e1 = Errorf("%w: HTTP %s", sentinel, "429");
  EXPECT_EQ(e1.Message(), "portal refused requests (HTTP 403, 429 or 503): HTTP 429");
  Error e2 = Errorf("load course page: %w", e1);
  Error e3 = Wrap(e2, "attempt 3: " + e2.Message());
  // The nil entry is dropped, so the join holds exactly two causes, as checked below.
  Error joined = Join({Error::New("other"), Error(), e3});
  Error e4 = Errorf("run: %w", joined);
  for (const Error& e : {e1, e2, e3, joined, e4}) {
    EXPECT_TRUE(e.Is(sentinel)) << e.Message();
  }
  // A fresh error with the sentinel's exact text must not match, which shows the check goes by
  // identity and not by message.
  EXPECT_FALSE(e4.Is(Error::New("portal refused requests (HTTP 403, 429 or 503)")));
  // Errorf with one %w wraps that error directly, so Unwrap returns the very same node.
  EXPECT_TRUE(e2.Unwrap().SameAs(e1));
  EXPECT_EQ(joined.Message(),
            "other\nattempt 3: load course page: portal refused requests (HTTP 403, 429 or 503): HTTP 429");
  EXPECT_EQ(joined.Joined().size(), 2u);
  EXPECT_FALSE(Join({Error(), Error()}));
}

TEST(ErrorTest, ErrorfWithoutWrapIsNewKind) {
  Error cause = Error::New("x");
  Error e = Errorf("failed: %v", cause);
  EXPECT_EQ(e.Message(), "failed: x");
  EXPECT_FALSE(e.Is(cause)) << "%v formats but does not wrap";
}

TEST(FormatTest, Verbs) {
  struct Case {
    std::string got, want;
  };
  // Each case pairs the produced text with the expected text; the MISSING, EXTRA and %!d markers
  // show how mismatched arguments are rendered without failing.
  const Case cases[] = {
      {Sprintf("unknown Tavolenda environment %q", "prod"), "unknown Tavolenda environment \"prod\""},
      {Sprintf("%d seats, %s left, %v", 12, "none", true), "12 seats, none left, true"},
      {Sprintf("100%% %d", -7), "100% -7"},
      {Sprintf("%d", std::uint64_t{18446744073709551615u}), "18446744073709551615"},
      {Sprintf("%s and %s", "one"), "one and %!s(MISSING)"},
      {Sprintf("x", 1), "x%!(EXTRA)"},
      {Sprintf("%d", "text"), "%!d(text)"},
      {Sprintf("%v", Error()), "<nil>"},
      {Sprintf("trailing %"), "trailing %"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(FormatTest, QuoteLikeGo) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"say \"hi\"\\", "\"say \\\"hi\\\"\\\\\""},
      {"a\nb\tc\rd", "\"a\\nb\\tc\\rd\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"\x7f", "\"\\x7f\""},
      {"Wien \xc3\xa4\xc3\xb6\xc3\xbc \xe2\x82\xac", "\"Wien \xc3\xa4\xc3\xb6\xc3\xbc \xe2\x82\xac\""},
      {"bad \xff byte", "\"bad \\xff byte\""},
      {"\xc2\x85", "\"\\u0085\""},
      {"\xef\xbb\xbf", "\"\\ufeff\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},  // surrogate halves are invalid UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(ResultTest, ValueOrError) {
  Result<int> ok = 5;
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 5);
  Error e = Error::New("nope");
  Result<int> bad = e;
  EXPECT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().Is(e));
  // An empty Error given as a failure is replaced by an internal error inside Result, so the
  // result reports not ok.
  Result<int> empty = Error();
  EXPECT_FALSE(empty.ok()) << "a result without value must not look successful";
}

}  // namespace
}  // namespace tav

namespace tav {
namespace {
Result<std::vector<std::string>> Words() { return std::vector<std::string>{"a", "b"}; }
TEST(ResultTest, DereferencedTemporaryIsSafeInRangeFor) {
  std::string joined;
  for (const auto& w : *Words()) joined += w;  // would read a destroyed result without the && overload
  EXPECT_EQ(joined, "ab");
}

TEST(ResultDeathTest, ValueOfAnErrorAbortsWithItsMessage) {
  // The threadsafe style re-runs the test binary for each death check, which keeps the check
  // reliable when other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Result<std::string> failed = Error::New("boom");
  // The regex escapes the parentheses of value() so they match literally.
  EXPECT_DEATH((void)failed.value(), "Result::value\\(\\) on an error: boom");
  EXPECT_DEATH((void)*failed, "on an error: boom");
}
}  // namespace
}  // namespace tav

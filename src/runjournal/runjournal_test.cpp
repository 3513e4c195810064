// The record format: file names, waiting-list cleaning, stripe hash, encoding and decoding.
#include "runjournal/runjournal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/timeutil/timeutil.h"

namespace tav::runjournal {
namespace {

// A failed parse records a test failure and returns the epoch (WallTime{}), so the calling test
// keeps running on a defined value instead of reading an empty result.
WallTime At(std::string_view text) {
  auto t = timeutil::ParseRFC3339(text);
  EXPECT_TRUE(t.ok()) << t.error().Message();
  return t.ok() ? *t : WallTime{};
}

// Each case pairs an owner and a plan with the expected name. Every character outside
// [a-zA-Z0-9_-] becomes one "_", so "../.." (five characters) gives "_____". Empty identifiers
// still give the fixed prefix and suffix, with nothing between the dashes.
TEST(FileName, SanitisesEveryCharacterOutsideTheSafeSet) {
  struct Case {
    std::string user, plan, want;
  };
  const std::vector<Case> cases = {
      {"a/b", "x y", "run-a_b-x_y.json"},
      {"u", "p", "run-u-p.json"},
      {"User_1-x", "0f8fad5b-d9cb-469f-a165-70867728950e", "run-User_1-x-0f8fad5b-d9cb-469f-a165-70867728950e.json"},
      {"a.b", "../..", "run-a_b-_____.json"},
      {"\xc3\xa4x", "p", "run-_x-p.json"},                     // one "_" per UTF-8 character (ä)
      {"\xe2\x82\xac\xf0\x9f\x98\x80", "p", "run-__-p.json"},  // € and an emoji
      {"\xff\xfe", "p", "run-__-p.json"},                      // bytes that are not UTF-8 count one each
      {"\xc3", "p", "run-_-p.json"},                           // a cut sequence
      {"", "", "run--.json"},
  };
  // The message prints both inputs, so a failing row of the table can be told apart from the
  // others.
  for (const auto& c : cases) EXPECT_EQ(FileName(c.user, c.plan), c.want) << c.user << " / " << c.plan;
}

// Only exact four-ASCII-digit strings are kept, a repeat of the first kept value is dropped, and
// cleaning stops at two. For {"12a4","1234","1234","5678","9999"}: "12a4" fails the digit test,
// the second "1234" repeats, "5678" is kept and "9999" comes after the limit.
TEST(CleanWaitlistedLVs, KeepsAtMostTwoDistinctFourDigitNumbersInOrder) {
  struct Case {
    std::vector<std::string> in, want;
  };
  const std::vector<Case> cases = {
      {{"12a4", "1234", "1234", "5678", "9999"}, {"1234", "5678"}},
      {{}, {}},
      {{"1234"}, {"1234"}},
      {{"1234", "1234", "1234"}, {"1234"}},
      {{"5678", "1234", "9999"}, {"5678", "1234"}},
      {{"123", "12345", " 123", "123 ", "\xef\xbc\x91\xef\xbc\x92\xef\xbc\x93\xef\xbc\x94", "-123", ""}, {}},
      {{"0000", "0000", "0001"}, {"0000", "0001"}},
  };
  // Order is first seen, so {"5678","1234","9999"} keeps 5678 before 1234. "0000" is a valid
  // number. Wrong lengths, spaces, a sign and non-ASCII characters all leave nothing.
  for (const auto& c : cases) EXPECT_EQ(CleanWaitlistedLVs(c.in), c.want);
}

// The expected values pin the exact hash, so the stripe chosen for a given folder, owner and plan
// stays stable; a zero byte separates the three parts before hashing.
TEST(LockStripe, IsFnv1aOverFolderOwnerAndPlan) {
  EXPECT_EQ(LockStripe("", "", ""), 0x117697cdu);  // FNV-1a of two zero bytes
  // Only the plan differs from the next line, and the stripe changes with it.
  EXPECT_EQ(LockStripe("/d/runs", "u", "p"), 0x2ee844feu);
  EXPECT_EQ(LockStripe("/d/runs", "u", ""), 0xb9bd3dbau);
  // The separators keep (folder, owner, plan) apart.
  EXPECT_NE(LockStripe("/d/runs", "ab", "c"), LockStripe("/d/runs", "a", "bc"));
}

// The bare entry shows the omit rules. Empty strings and false leave their keys out, submit_from
// is absent when unset, and the four other time keys are always written, as kZeroTime when unset.
TEST(Encode, WritesKeysInOrderWithOmitRulesAndZeroTimes) {
  Entry e;
  e.schema_version = 2;
  e.user_id = "u";
  e.idempotency_key = "p";
  e.state = "starting";
  EXPECT_EQ(*Encode(e),
            "{\n"
            "  \"schema_version\": 2,\n"
            "  \"user_id\": \"u\",\n"
            "  \"idempotency_key\": \"p\",\n"
            "  \"state\": \"starting\",\n"
            "  \"started_at\": \"0001-01-01T00:00:00Z\",\n"
            "  \"completed_at\": \"0001-01-01T00:00:00Z\",\n"
            "  \"settled_at\": \"0001-01-01T00:00:00Z\",\n"
            "  \"updated_at\": \"0001-01-01T00:00:00Z\"\n"
            "}");

  // Every optional field is filled here. updated_at is given as 10:00 at +01:00 and comes out in
  // UTC as 09:00:00Z. Fractions keep only their significant digits (".5", ".123456789") and a
  // whole second has none.
  e.state = "finished";
  e.target_lv = "1234";
  e.waitlisted_lvs = {"1234", "5678"};
  e.failure_code = "other";
  e.is_fallback = true;
  e.started_at = At("2025-02-03T08:00:00Z");
  e.completed_at = At("2025-02-03T09:00:00.123456789Z");
  e.outcome = "failed";
  e.settled_at = At("2025-02-03T09:00:00.5Z");
  e.updated_at = At("2025-02-03T10:00:00+01:00");
  EXPECT_EQ(*Encode(e),
            "{\n"
            "  \"schema_version\": 2,\n"
            "  \"user_id\": \"u\",\n"
            "  \"idempotency_key\": \"p\",\n"
            "  \"state\": \"finished\",\n"
            "  \"target_lv\": \"1234\",\n"
            "  \"waitlisted_lvs\": [\n"
            "    \"1234\",\n"
            "    \"5678\"\n"
            "  ],\n"
            "  \"failure_code\": \"other\",\n"
            "  \"is_fallback\": true,\n"
            "  \"started_at\": \"2025-02-03T08:00:00Z\",\n"
            "  \"completed_at\": \"2025-02-03T09:00:00.123456789Z\",\n"
            "  \"outcome\": \"failed\",\n"
            "  \"settled_at\": \"2025-02-03T09:00:00.5Z\",\n"
            "  \"updated_at\": \"2025-02-03T09:00:00Z\"\n"
            "}");
  // Round trip: Entry equality compares time instants, so the +01:00 input equals its decoded UTC
  // form and the nanosecond fraction survives.
  auto back = Decode(*Encode(e));
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(*back, e);
}

// One byte that is not valid UTF-8 in any text field makes Encode fail; no replacement character
// is written.
TEST(Encode, RefusesTextThatIsNotUtf8) {
  Entry e;
  e.user_id = "u";
  e.idempotency_key = "p";
  e.failure_code = "bad\xff";
  auto r = Encode(e);
  ASSERT_FALSE(r.ok());
  // rfind(prefix, 0) == 0 is the prefix test used throughout these tests.
  EXPECT_EQ(r.error().Message().rfind("encode journal entry: ", 0), 0u) << r.error().Message();
}

// null for target_lv, waitlisted_lvs, is_fallback and settled_at gives each field its default. The
// unknown nested "extra" value is skipped without error.
TEST(Decode, IgnoresUnknownKeysAndTreatsNullAsAbsent) {
  auto e = Decode(R"({"schema_version":1,"user_id":"u","idempotency_key":"p","state":"armed",
    "extra":{"nested":[1,2]},"target_lv":null,"waitlisted_lvs":null,"is_fallback":null,
    "started_at":"2025-01-01T10:00:00+01:00","completed_at":"0001-01-01T00:00:00Z","settled_at":null})");
  ASSERT_TRUE(e.ok()) << e.error().Message();
  EXPECT_EQ(e->schema_version, 1);
  EXPECT_EQ(e->state, "armed");
  EXPECT_TRUE(e->target_lv.empty());
  EXPECT_TRUE(e->waitlisted_lvs.empty());
  EXPECT_FALSE(e->is_fallback);
  // The stored offset is applied on decoding: 10:00 at +01:00 equals 09:00Z.
  EXPECT_EQ(e->started_at, At("2025-01-01T09:00:00Z"));
  EXPECT_FALSE(e->completed_at.has_value());
  EXPECT_FALSE(e->Settled());
  EXPECT_FALSE(e->updated_at.has_value());  // absent
  // The waiting list is returned as stored; the store cleans it.
  auto raw = Decode(R"({"waitlisted_lvs":["x","1234","1234"]})");
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(raw->waitlisted_lvs, (std::vector<std::string>{"x", "1234", "1234"}));
}

// Each text must be refused. Cases: not exactly one JSON object, or trailing text; a schema
// version given as a string, in float or exponent form, or beyond the int64 range; wrong types for
// strings, booleans and lists; times that are not RFC 3339; text that is not UTF-8.
TEST(Decode, RefusesMalformedText) {
  const std::vector<std::string> bad = {
      "",
      "{",
      "[]",
      "null",
      "\"run\"",
      R"({"user_id":"u"} trailing)",
      R"({"schema_version":"2"})",
      R"({"schema_version":2.0})",
      R"({"schema_version":1e0})",
      R"({"schema_version":18446744073709551615})",
      R"({"user_id":7})",
      R"({"is_fallback":"true"})",
      R"({"waitlisted_lvs":"1234"})",
      R"({"waitlisted_lvs":[1234]})",
      R"({"started_at":"yesterday"})",
      R"({"started_at":"2025-01-01 10:00:00Z"})",
      R"({"started_at":12})",
      "{\"state\":\"\xff\"}",
  };
  for (const auto& text : bad) EXPECT_FALSE(Decode(text).ok()) << text;
}

// kZeroTime and "no value" map to each other both ways, which keeps "never set" distinct from
// WallTime{}.
TEST(Time, ZeroTimeIsNoValue) {
  EXPECT_EQ(FormatTime(std::nullopt), "0001-01-01T00:00:00Z");
  auto z = ParseTime("0001-01-01T00:00:00Z");
  ASSERT_TRUE(z.ok());
  EXPECT_FALSE(z->has_value());
  // The Unix epoch is a time like any other, not the zero time.
  EXPECT_EQ(FormatTime(WallTime{}), "1970-01-01T00:00:00Z");
  EXPECT_EQ(*ParseTime("1970-01-01T00:00:00Z"), Time{WallTime{}});
}

}  // namespace
}  // namespace tav::runjournal

/*
 * Checks the text helpers on German words, ASCII markup, an invalid byte, and inputs that mix
 * ASCII and non-ASCII white space.
 */
#include "base/text/text.h"

#include <gtest/gtest.h>

namespace tav::text {
namespace {

TEST(TextTest, LowerIsUnicodeAware) {
  EXPECT_EQ(Lower("COOKIE UNGÜLTIG"), "cookie ungültig");
  EXPECT_EQ(Lower("PRÜFUNGSANMELDUNG Ä Ö"), "prüfungsanmeldung ä ö");
  EXPECT_EQ(Lower("<DIV ID=B3K_PAGESTATUS_LOGIN>"), "<div id=b3k_pagestatus_login>");
  // A lone invalid byte becomes the UTF-8 form of U+FFFD, so mostly ASCII input with one bad byte
  // still takes the GLib path.
  EXPECT_EQ(Lower("ok\xff"), "ok\xef\xbf\xbd");
}

TEST(TextTest, CollapseAndFields) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"  LV \t anmelden\n", "LV anmelden"},
      {"a\xc2\xa0\xc2\xa0"
       "b",
       "a b"},                                   // no-break spaces
      {"x\xe2\x80\x83y\xe3\x80\x80z", "x y z"},  // em space, ideographic space
      {"\r\n\f\v", ""},
      {"ünchanged", "ünchanged"},
      {"\xc2\xa9 kept", "\xc2\xa9 kept"},  // © is no space
  };
  for (const auto& c : cases) EXPECT_EQ(Collapse(c.in), c.want) << c.in;
  EXPECT_EQ(Fields(" a  b ").size(), 2u);
  EXPECT_EQ(TrimSpace("\xc2\xa0 x y \xc2\xa0"), "x y");
  // Text made only of space trims to empty: b reaches the end, so the backward loop never runs.
  EXPECT_EQ(TrimSpace("\xc2\xa0"), "");
  EXPECT_EQ(CollapseLower("  Log\nOUT "), "log out");
}

}  // namespace
}  // namespace tav::text

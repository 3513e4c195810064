#include "base/html/html.h"

#include <gtest/gtest.h>
TEST(Html, Smoke) {
  auto d = tav::html::Document::Parse("<p class=a>x</p>");
  EXPECT_EQ(d.Select("p.a")->size(), 1u);
}

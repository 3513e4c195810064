/*
 * Captures lines through the test sink and checks their exact text for a plain line, for a
 * successful task (which prints nothing), and for failures thrown as a standard exception and as a
 * non-exception value.
 */
#include "base/diag/diag.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace tav::diag {
namespace {

TEST(DiagTest, LinesAndRecoveredFailures) {
  std::vector<std::string> lines;
  SetSinkForTesting([&](const std::string& l) { lines.push_back(l); });
  Line("PLAN", "armed");
  EXPECT_TRUE(RunRecovered("noop", [] {}));
  EXPECT_FALSE(RunRecovered("enroll.Run", [] { throw std::runtime_error("index out of range"); }));
  EXPECT_FALSE(RunRecovered("odd", [] { throw 42; }));
  SetSinkForTesting(nullptr);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "---> [PLAN] armed\n");
  EXPECT_EQ(lines[1], "---> [PANIC RECOVERED] enroll.Run: index out of range\n");
  EXPECT_EQ(lines[2], "---> [PANIC RECOVERED] odd: unknown failure\n");
}

}  // namespace
}  // namespace tav::diag

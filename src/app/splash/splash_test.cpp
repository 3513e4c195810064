/*
 * Table tests for the splash pixel filter and the side rule, plus fixture tests that drive Reveal
 * on a fake clock and record each reveal's offset from the fixture's start.
 */
#include "app/splash/splash.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace tav::splash {
namespace {

using namespace std::chrono_literals;

// Builds an image from its width, height and RGBA bytes in row order.
platform::RGBAImage Picture(int w, int h, const std::vector<std::uint8_t>& rgba) { return {w, h, rgba}; }

TEST(SplashPixels, Table) {
  struct Case {
    const char* what;
    platform::RGBAImage image;
    int size;
    std::vector<std::uint8_t> want;  // B, G, R, A
  };
  const Case cases[] = {
      // Opaque: c16 = c8·257, >> 8 gives c8 back (257·c >> 8 = c for c < 256).
      {"opaque pixel kept", Picture(1, 1, {10, 20, 30, 255}), 1, {30, 20, 10, 255}},
      // Half alpha premultiplies: 200·257·128/255 = 25807 -> 100; alpha 128·257 >> 8 = 128.
      {"premultiplied", Picture(1, 1, {200, 0, 0, 128}), 1, {0, 0, 100, 128}},
      {"transparent is zero", Picture(1, 1, {255, 255, 255, 0}), 1, {0, 0, 0, 0}},
      // 2×2 to 1: the mean of four premultiplied pixels (opaque white twice, transparent twice).
      {"box mean",
       Picture(2, 2, {255, 255, 255, 255, 0, 0, 0, 0, 0, 0, 0, 0, 255, 255, 255, 255}),
       1,
       {127, 127, 127, 127}},
      // 2×1 to 2: one source pixel per target pixel.
      {"no scaling",
       Picture(2, 1, {255, 0, 0, 255, 0, 0, 255, 255}),
       2,
       {0, 0, 255, 255, 255, 0, 0, 255, 0, 0, 255, 255, 255, 0, 0, 255}},
      // 1×1 to 2: the ranges would be empty; each takes its first row and column.
      {"enlarged",
       Picture(1, 1, {0, 255, 0, 255}),
       2,
       {0, 255, 0, 255, 0, 255, 0, 255, 0, 255, 0, 255, 0, 255, 0, 255}},
      // 3 to 2: rows [0,1) and [1,3): the second target averages two sources.
      {"uneven ranges",
       Picture(3, 1, {0, 0, 0, 255, 255, 255, 255, 255, 0, 0, 0, 255}),
       2,
       {0, 0, 0, 255, 127, 127, 127, 255, 0, 0, 0, 255, 127, 127, 127, 255}},
      {"size zero", Picture(1, 1, {1, 2, 3, 4}), 0, {}},
      {"no pixels", Picture(0, 0, {}), 4, {}},
      {"short buffer", Picture(2, 2, {1, 2, 3, 4}), 1, {}},
  };
  // SCOPED_TRACE names the failing case, since every case shares one EXPECT_EQ.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(SplashPixels(c.image, c.size), c.want);
  }
}

TEST(SplashSide, Table) {
  struct Case {
    int width, dpi, want;
  };
  // At 192 DPI the limit is 224·192/96 = 448, below the width 560; at 240 DPI it reaches 560
  // exactly, and at 480 DPI the width caps it.
  const Case cases[] = {
      {560, 96, 224},  {560, 240, 560}, {560, 192, 448}, {560, 144, 336},
      {560, 480, 560}, {100, 96, 100},  {560, 97, 226},  // 224·97/96 = 226.33, whole pixels
  };
  for (const Case& c : cases) EXPECT_EQ(SplashSide(c.width, c.dpi), c.want) << c.width << " at " << c.dpi;
}

// clock_ and reveals_ are declared before reveal_, so they are built before it and destroyed after
// it; Reveal needs its clock to outlive it, and its callback writes into reveals_.
class RevealTest : public ::testing::Test {
 protected:
  FakeClock clock_{WallTime(std::chrono::seconds(1'800'000'000))};
  MonoTime start_ = clock_.Now().mono;
  std::vector<Duration> reveals_;
  Reveal reveal_{clock_, [this] { reveals_.push_back(clock_.Now().mono - start_); }};
};

// Ready at 100 ms triggers at 600 ms, before the 700 ms minimum, so the reveal waits until 700 ms;
// the 15 s fallback then finds it already triggered.
TEST_F(RevealTest, ReadyEarlyStillShowsTheSplashForItsMinimum) {
  reveal_.Armed();
  clock_.Advance(100ms);
  reveal_.Ready();
  clock_.Advance(20s);
  EXPECT_EQ(reveals_, std::vector<Duration>{700ms});
}

// The grace ends at 1500 ms, past the minimum, so Trigger runs the reveal at once; at 1499 ms
// nothing has happened yet.
TEST_F(RevealTest, ReadyLateRevealsAfterTheGrace) {
  reveal_.Armed();
  clock_.Advance(1s);
  reveal_.Ready();
  clock_.Advance(499ms);
  EXPECT_TRUE(reveals_.empty());
  clock_.Advance(20s);
  EXPECT_EQ(reveals_, std::vector<Duration>{1500ms});
  EXPECT_TRUE(reveal_.Revealed());
}

// The fallback fires at 15 s with the minimum long past; the later Ready calls schedule Triggers
// that return because one has already fired.
TEST_F(RevealTest, NoReadySignalRevealsAtTheFallbackAndOnlyOnce) {
  reveal_.Armed();
  clock_.Advance(14999ms);
  EXPECT_TRUE(reveals_.empty());
  clock_.Advance(1ms);
  EXPECT_EQ(reveals_, std::vector<Duration>{15s});
  reveal_.Ready();
  reveal_.Ready();
  clock_.Advance(5s);
  EXPECT_EQ(reveals_.size(), 1u);
}

// Destroying the Reveal sets `stopped` and stops its timers, so advancing past every deadline
// calls nothing.
TEST_F(RevealTest, EndedBeforeItsTimersNothingRuns) {
  std::atomic<int> runs{0};
  {
    Reveal r(clock_, [&] { ++runs; });
    r.Armed();
    r.Ready();
  }
  clock_.Advance(30s);
  EXPECT_EQ(runs.load(), 0);
}

}  // namespace
}  // namespace tav::splash

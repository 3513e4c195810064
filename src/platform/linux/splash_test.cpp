// The splash window on an X server of the test's own: what the screen shows where the window
// stands, without and then with a compositing manager.
#include <gdk/gdk.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "platform/linux/linux.h"
#include "testbed/desktop/desktop.h"

namespace tav::platform::gtk {
namespace {

using namespace std::chrono_literals;

constexpr int kScreenWidth = 800, kScreenHeight = 600;
constexpr int kSide = 120, kBorder = 20;

// A kSide square: an opaque red middle and a blue border of alpha 100 (premultiplied B, G, R, A).
std::vector<std::uint8_t> Picture() {
  std::vector<std::uint8_t> bgra(static_cast<std::size_t>(kSide) * kSide * 4);
  for (int y = 0; y < kSide; ++y) {
    for (int x = 0; x < kSide; ++x) {
      std::uint8_t* p = &bgra[(static_cast<std::size_t>(y) * kSide + x) * 4];
      const bool border = x < kBorder || y < kBorder || x >= kSide - kBorder || y >= kSide - kBorder;
      if (border) {
        p[0] = 100, p[1] = 0, p[2] = 0, p[3] = 100;
      } else {
        p[0] = 0, p[1] = 0, p[2] = 255, p[3] = 255;
      }
    }
  }
  return bgra;
}

struct Rgb {
  int r = -1, g = -1, b = -1;
  bool operator==(const Rgb&) const = default;
};

Rgb ScreenAt(int x, int y) {
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, 1, 1);
  if (shot == nullptr) return {};
  const guchar* p = gdk_pixbuf_read_pixels(shot);
  Rgb rgb{p[0], p[1], p[2]};
  g_object_unref(shot);
  return rgb;
}

bool SpinUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

class SplashWindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto display = testbed::PrivateDisplay::Start(kScreenWidth, kScreenHeight);
    ASSERT_TRUE(display.ok()) << display.error().Message();
    server = display->release();
    ::setenv("DISPLAY", server->Name().c_str(), 1);
    ASSERT_FALSE(Init()) << "no display";
  }
  static void TearDownTestSuite() {
    // The connection goes first: GDK ends the process when its server disappears under it.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (GdkDisplay* display = gdk_display_get_default()) gdk_display_close(display);
    delete server;
    server = nullptr;
  }

  inline static testbed::PrivateDisplay* server = nullptr;
};

constexpr int kLeft = (kScreenWidth - kSide) / 2, kTop = (kScreenHeight - kSide) / 2;
const Rgb kBlack{0, 0, 0}, kRed{255, 0, 0};

TEST_F(SplashWindowTest, CentredShapedWithoutCompositorBlendedWithOne) {
  ASSERT_EQ(ScreenAt(kScreenWidth / 2, kScreenHeight / 2), kBlack);

  // Without a compositor the window is cut to the pixels of alpha >= 128: the border is not drawn.
  auto splash = ShowSplashWindow(kSide, Picture(), "Tavolenda");
  ASSERT_NE(splash, nullptr);
  ASSERT_TRUE(SpinUntil([] { return ScreenAt(kScreenWidth / 2, kScreenHeight / 2) == kRed; }));
  EXPECT_EQ(ScreenAt(kLeft + kBorder, kTop + kBorder), kRed);                          // first opaque pixel
  EXPECT_EQ(ScreenAt(kLeft + kSide - kBorder - 1, kTop + kSide - kBorder - 1), kRed);  // last one
  EXPECT_EQ(ScreenAt(kLeft + kBorder - 1, kTop + kSide / 2), kBlack);                  // border: cut away
  EXPECT_EQ(ScreenAt(kLeft + 2, kTop + 2), kBlack);                                    // the window's corner
  EXPECT_EQ(ScreenAt(5, 5), kBlack);
  splash->Close();
  splash->Close();  // idempotent
  ASSERT_TRUE(SpinUntil([] { return ScreenAt(kScreenWidth / 2, kScreenHeight / 2) == kBlack; }));

  // With a compositor the border blends with the screen below (the compositor paints its own
  // background): blue of alpha 100 over it.
  ASSERT_FALSE(server->StartCompositor());
  ASSERT_TRUE(SpinUntil([] { return gdk_screen_is_composited(gdk_screen_get_default()) != 0; }))
      << "the compositor did not start";
  auto blended = ShowSplashWindow(kSide, Picture(), "Tavolenda");
  ASSERT_NE(blended, nullptr);
  ASSERT_TRUE(SpinUntil([] { return ScreenAt(kScreenWidth / 2, kScreenHeight / 2) == kRed; }));
  const Rgb below = ScreenAt(5, 5);
  const Rgb want{below.r * 155 / 255, below.g * 155 / 255, 100 + below.b * 155 / 255};
  ASSERT_TRUE(SpinUntil([&] { return ScreenAt(kLeft + kBorder / 2, kTop + kSide / 2) != below; }));
  const Rgb border = ScreenAt(kLeft + kBorder / 2, kTop + kSide / 2);
  EXPECT_NEAR(border.r, want.r, 2);
  EXPECT_NEAR(border.g, want.g, 2);
  EXPECT_NEAR(border.b, want.b, 2);
  EXPECT_EQ(ScreenAt(kLeft - 1, kTop + kSide / 2), below);  // just outside the window
  // Closed from another thread this time.
  std::thread([&] { blended->Close(); }).join();
  EXPECT_TRUE(SpinUntil([&] { return ScreenAt(kScreenWidth / 2, kScreenHeight / 2) == below; }));
}

TEST(DecodeImage, ReadsAPictureAndRefusesBytesThatAreNone) {
  // A 1×1 PNG of one pixel (R 255, G 0, B 0, A 128).
  static const unsigned char kPng[] = {
      0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
      0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00, 0x00, 0x00,
      0x0d, 0x49, 0x44, 0x41, 0x54, 0x78, 0xda, 0x63, 0xf8, 0xcf, 0xc0, 0xd0, 0x00, 0x00, 0x04, 0x81, 0x01, 0x80,
      0xf3, 0x0b, 0xdc, 0xa0, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
  auto image = DecodeImage(std::string_view(reinterpret_cast<const char*>(kPng), sizeof kPng));
  ASSERT_TRUE(image.ok()) << image.error().Message();
  EXPECT_EQ(image->width, 1);
  EXPECT_EQ(image->height, 1);
  EXPECT_EQ(image->rgba, (std::vector<std::uint8_t>{255, 0, 0, 128}));

  for (std::string_view bad : {std::string_view(""), std::string_view("not a picture"),
                               std::string_view(reinterpret_cast<const char*>(kPng), 30)}) {
    auto refused = DecodeImage(bad);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().Message().rfind("decode image: ", 0), 0u) << refused.error().Message();
  }
}

}  // namespace
}  // namespace tav::platform::gtk

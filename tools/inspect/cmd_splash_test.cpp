/*
 * Runs the splash-pixels subcommand through the same command table the tool uses. One run on the
 * application's picture checks the reported sizes, and checks that the hash equals one taken over
 * splash::SplashPixels called directly. A table of bad invocations checks that each one ends with
 * status 2 and prints the usage line.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "app/splash/splash.h"
#include "base/crypto/crypto.h"
#include "base/testsupport/testsupport.h"
#include "inspect.h"
#include "platform/linux/linux.h"

namespace tav::inspect {
// Declared here so RunCaptured can register only this file's command.
void AddCommands_splash(Commands& commands);
namespace {

Captured RunArgs(const Args& args) { return RunCaptured(AddCommands_splash, args); }

TEST(InspectSplashTest, PixelsOfTheApplicationsPicture) {
  auto r = RunArgs({"splash-pixels", "--size", "224", TAV_SPLASH_PNG});
  ASSERT_EQ(r.status, 0) << r.err;
  auto j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["width"], 560);
  EXPECT_EQ(j["height"], 560);
  EXPECT_EQ(j["size"], 224);
  // The same pixels as the splash computes them.
  auto png = ReadInputFile(TAV_SPLASH_PNG);
  ASSERT_TRUE(png.ok());
  auto image = platform::gtk::DecodeImage(*png);
  ASSERT_TRUE(image.ok());
  auto pixels = splash::SplashPixels(*image, 224);
  EXPECT_EQ(j["bgra_sha256"],
            crypto::Sha256Hex(std::string_view(reinterpret_cast<const char*>(pixels.data()), pixels.size())));
  // The corners are transparent, the middle opaque.
  EXPECT_EQ(pixels[3], 0);
  // Alpha of the centre pixel: row 112, column 112 of a 224-wide image at 4 bytes per pixel, plus
  // 3 for alpha, gives (112 × 224 + 112) × 4 + 3 = 100803.
  EXPECT_EQ(pixels[(112 * 224 + 112) * 4 + 3], 255);
}

TEST(InspectSplashTest, UsageErrors) {
  testsupport::TempDir dir("tav-inspect-splash");
  std::ofstream(dir.File("not.png")) << "not a picture";
  // Each case trips a different check: no arguments, no size, size 0 out of range, a partial
  // number, a second file, a missing file, a directory, and bytes that do not decode as a picture.
  const Args cases[] = {
      {"splash-pixels"},
      {"splash-pixels", TAV_SPLASH_PNG},
      {"splash-pixels", "--size", "0", TAV_SPLASH_PNG},
      {"splash-pixels", "--size", "12x", TAV_SPLASH_PNG},
      {"splash-pixels", "--size", "12", TAV_SPLASH_PNG, "extra"},
      {"splash-pixels", "--size", "12", dir.File("missing.png")},
      {"splash-pixels", "--size", "12", dir.Path()},
      {"splash-pixels", "--size", "12", dir.File("not.png")},
  };
  for (const Args& args : cases) {
    auto r = RunArgs(args);
    EXPECT_EQ(r.status, 2) << args.back();
    EXPECT_NE(r.err.find("usage: tavolenda-inspect splash-pixels --size N FILE"), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace tav::inspect

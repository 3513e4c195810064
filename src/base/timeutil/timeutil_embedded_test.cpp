// Runs as its own process so that no zone is loaded before TZDIR is redirected.
#include <cctz/time_zone.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "base/timeutil/timeutil.h"

namespace tav::timeutil {
namespace {

TEST(ViennaEmbeddedTest, LoadsWithoutAnyZoneFiles) {
  // cctz looks for zone files in $TZDIR: point it at an empty folder.
  std::string dir = (std::filesystem::temp_directory_path() / "tav-timeutil-empty-XXXXXX").string();
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  ASSERT_EQ(setenv("TZDIR", dir.c_str(), 1), 0);

  // A zone that is not embedded is now out of reach, so the lookup really uses the empty folder.
  cctz::time_zone berlin;
  EXPECT_FALSE(cctz::load_time_zone("Europe/Berlin", &berlin));

  Result<Zone> vienna = LoadVienna();
  ASSERT_TRUE(vienna.ok()) << vienna.error().Message();
  EXPECT_TRUE(vienna->Version().ends_with("+embedded")) << vienna->Version();
  Result<CivilLookup> r = vienna->FromCivil({2025, 10, 26, 2, 30, 0});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->kind, CivilKind::kRepeated);

  unsetenv("TZDIR");
  std::filesystem::remove(dir);
}

}  // namespace
}  // namespace tav::timeutil

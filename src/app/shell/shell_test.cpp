#include "app/shell/shell.h"

#include <gtest/gtest.h>

#include <array>

namespace tav::shell {
namespace {

TEST(ServeAsset, ServesEmbeddedFilesWithTheirTypeAndNothingElse) {
  static const std::array<embed::File, 4> files{{
      {"index.html", "<!doctype html>"},
      {"assets/index-1a2b.js", "console.log(1)"},
      {"environment.json", "{}"},
      {"sounds/planning-start.wav", "RIFF"},
  }};
  struct Case {
    const char* path;
    int status;
    const char* mime;
    const char* body;
  } cases[] = {
      {"/", 200, "text/html; charset=utf-8", "<!doctype html>"},
      {"/index.html", 200, "text/html; charset=utf-8", "<!doctype html>"},
      {"/assets/index-1a2b.js", 200, "text/javascript; charset=utf-8", "console.log(1)"},
      {"/environment.json", 200, "application/json", "{}"},
      {"/sounds/planning-start.wav", 200, "audio/wav", "RIFF"},
      {"/missing.js", 404, "text/plain; charset=utf-8", "not found"},
      {"/../index.html", 404, "text/plain; charset=utf-8", "not found"},
      {"/assets/../index.html", 404, "text/plain; charset=utf-8", "not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = ServeAsset(files, c.path);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.mimeType, c.mime);
    EXPECT_EQ(r.body, c.body);
  }
}

}  // namespace
}  // namespace tav::shell

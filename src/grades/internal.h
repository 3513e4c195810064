// Pieces shared by the grade and exam imports inside this module.
#pragma once

#include <re2/re2.h>

#include <string>
#include <string_view>

#include "base/html/html.h"
#include "webfetch/webfetch.h"

namespace tav::grades::internal {

const RE2& DateRe();         // the date pattern
const RE2& NumberGroupRe();  // the number pattern as one capturing group
const RE2& TimeRangeRe();    // the time range pattern

bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b);

// A loaded page, parsed, with the verdict of the session checks.
struct PageDoc {
  html::Document doc;
  std::string url;
  // The final URL is a sign-on or login URL, the document a login page, or the page still the
  // portal's expired-session status page.
  bool session_ended = false;
};

// Parses a loaded page and applies the session checks. Parsing never fails: the HTML5 parser
// repairs any input the way browsers do.
PageDoc CheckedPage(webfetch::Page page);

}  // namespace tav::grades::internal

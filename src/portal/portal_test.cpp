/*
 * Checks that the button label follows the trimmed, case-insensitive "en" rule with German as the
 * fallback, and that the built script carries its values as JSON string literals, together with
 * the session recognition's expired markers, the application's scheme and the login-success
 * parameter.
 */
#include "portal/portal.h"

#include <gtest/gtest.h>

#include "lpissession/lpissession.h"

namespace tav::portal {
namespace {

TEST(PortalTest, Labels) {
  struct Case {
    const char* language;
    bool sign_in;
    const char* want;
  };
  // The last two cases show the fallback: an empty language and "english" are not "en" after
  // trimming, so both get the German label.
  const Case cases[] = {
      {"en", false, "Back to app"},    {" EN ", true, "Back to sign in"},
      {"de", false, "Zurück zur App"}, {"de", true, "Zurück zur Anmeldung"},
      {"", false, "Zurück zur App"},   {"english", true, "Zurück zur Anmeldung"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language);
    EXPECT_EQ(NavButtonLabel(c.language, c.sign_in), c.want);
  }
}

TEST(PortalTest, ValuesAreInsertedAsJSONLiterals) {
  const std::string js = BuildInjectedNavButtonsJS("tavolenda://app/index.html?a=\"b\"</script>", "Zurück zur App",
                                                   "https://lpis.example.org");
  // The escaped quotes show the return URL went in as a JSON string rather than as raw text.
  EXPECT_NE(
      js.find(R"(("tavolenda://app/index.html?a=\"b\"</script>", "Zurück zur App", "https://lpis.example.org", [)"),
      std::string::npos);
  // The markers are the session recognition's own.
  for (const std::string& m : lpissession::ExpiredMarkers()) EXPECT_NE(js.find('"' + m + '"'), std::string::npos) << m;
  EXPECT_NE(js.find("'" + std::string(kAppScheme) + ":'"), std::string::npos);
  EXPECT_NE(js.find(std::string(kLoginSuccessParam)), std::string::npos);
}

}  // namespace
}  // namespace tav::portal

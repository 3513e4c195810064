/*
 * Reads the shared case table from the file named by TAV_PAGESCRIPTS_CASES and turns it into the
 * scripts both browser tests run, using the production builders of pagescripts so the tests
 * exercise the shipped script text. LoadCases supplies the parsed table that BuildScripts takes,
 * together with a base URL for the fetch requests. EchoBody gives the bytes the fetch case's echo
 * endpoint answers with.
 */
#include "pagescripts/browsertest/cases.h"

#include <chrono>
#include <fstream>
#include <sstream>

#include "pagescripts/pagescripts.h"

namespace tav::pagescripts::browsertest {

using nlohmann::json;

Result<json> LoadCases() {
  std::ifstream in(TAV_PAGESCRIPTS_CASES);
  if (!in) return Errorf("cannot read %s", TAV_PAGESCRIPTS_CASES);
  std::stringstream text;
  text << in.rdbuf();
  // Parsing without exceptions yields a discarded value on malformed text, which becomes the error
  // below.
  json cases = json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
  if (cases.is_discarded()) return Errorf("%s is not JSON", TAV_PAGESCRIPTS_CASES);
  return cases;
}

Result<json> BuildScripts(const json& cases, const std::string& fetch_base_url) {
  // Read once, so every case's deadline is measured from the same instant.
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  json out;
  // The fourth entry asks for a report under kEarlyNavigationID while the document is still
  // loading; the readiness script drops that request, which the WebKit test checks.
  out["documentStart"] = json::array({NativeBindingPrelude(), ReadinessScript(), PageStartScript(),
                                      "if (window.__tavolendaNavigationReady) window.__tavolendaNavigationReady(\"" +
                                          std::to_string(kEarlyNavigationID) + "\");"});
  out["documentReady"] = DocumentReadyRequest(kNavigationID);
  out["wrappers"] = json::array();
  for (const json& c : cases.at("cases")) {
    const json& h = c.at("hint");
    webfetch::FormHint hint{.action_url = h.at("action").get<std::string>(),
                            .index = h.at("index").get<int>(),
                            .course_number = h.at("course").get<std::string>(),
                            .waitlist_only = h.at("waitlist").get<bool>()};
    Result<std::string> submit = SubmitScript(hint);
    if (!submit.ok()) return Errorf("case %q: %w", c.at("name").get<std::string>(), submit.error());
    std::optional<std::int64_t> deadline;
    // "past" is now minus 1 ms and "future" is now plus 600000 ms; any other value, or no key,
    // leaves the deadline empty and the wrapper unguarded.
    std::string when = c.value("deadline", "none");
    if (when == "past") deadline = now - 1;
    if (when == "future") deadline = now + 600000;
    // A "stale" case targets kStaleDocumentID (40) while the document reports kNavigationID (41),
    // so the wrapper's id check returns before submitting.
    std::uint64_t doc = c.value("document", "current") == "stale" ? kStaleDocumentID : kNavigationID;
    out["wrappers"].push_back(SubmissionWrapper(doc, kEvaluation, deadline, *submit));
  }
  out["fetch"] = json::array();
  for (const json& r : cases.at("fetch").at("requests")) {
    Result<std::string> script = FetchScript(
        r.at("id").get<std::string>(), r.at("method").get<std::string>(),
        fetch_base_url + r.at("path").get<std::string>(), r.at("headers").get<std::map<std::string, std::string>>(),
        r.at("body").is_null() ? std::nullopt : std::optional<std::string>(r.at("body").get<std::string>()));
    if (!script.ok()) return script.error();
    out["fetch"].push_back(*script);
  }
  return out;
}

std::string EchoBody(std::size_t length) {
  std::string body(length, '\0');
  // For example, byte 0 is 3, byte 1 is 10 and byte 37 is 262 & 255 = 6.
  for (std::size_t i = 0; i < length; i++) body[i] = static_cast<char>((i * 7 + 3) & 0xFF);
  return body;
}

}  // namespace tav::pagescripts::browsertest

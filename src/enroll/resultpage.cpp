// The result page shown after a registration, and small text helpers of the run.
#include <cstdio>
#include <nlohmann/json.hpp>

#include "base/timeutil/timeutil.h"
#include "enroll/enroll.h"

namespace tav::enroll {

namespace {

// hh:mm:ss.mmm on the Vienna wall clock (UTC if the zone is unavailable).
std::string ViennaClock(WallTime t) {
  // Fields start at zero and are filled either from the Vienna zone or from the UTC fallback
  // below.
  int hour = 0, minute = 0, second = 0;
  long long millis = 0;
  if (auto zone = timeutil::LoadVienna(); zone.ok()) {
    timeutil::ZonedTime z = zone->At(t);
    hour = z.civil.hour;
    minute = z.civil.minute;
    second = z.civil.second;
    // Only the milliseconds of the sub-second part are shown. A remainder below one millisecond is
    // dropped.
    millis = std::chrono::duration_cast<std::chrono::milliseconds>(z.subsecond).count();
  } else {
    // The fallback has no zone data, so it takes the UTC time of day straight from the epoch
    // offset.
    const auto since = t.time_since_epoch();
    // Flooring rather than truncating keeps instants before the epoch in the right millisecond.
    const long long ms = std::chrono::floor<std::chrono::milliseconds>(since).count();
    // The double modulo keeps the time of day non-negative for instants before the epoch. For
    // example ms = -1 gives (-1 + 86400000) % 86400000 = 86399999, which prints as 23:59:59.999.
    const long long day_ms = ((ms % 86'400'000) + 86'400'000) % 86'400'000;
    hour = static_cast<int>(day_ms / 3'600'000);
    minute = static_cast<int>(day_ms / 60'000 % 60);
    second = static_cast<int>(day_ms / 1000 % 60);
    millis = day_ms % 1000;
  }
  char out[32];
  // `%03lld` pads milliseconds to three digits, so 12 ms prints as ".012".
  std::snprintf(out, sizeof out, "%02d:%02d:%02d.%03lld", hour, minute, second, millis);
  return out;
}

// Joins the courses with ", " and shows every empty entry as "Wunsch-LV". For example {"1234", ""}
// gives "1234, Wunsch-LV", and an empty list also gives "Wunsch-LV".
std::string CourseText(const std::vector<std::string>& courses) {
  std::string joined;
  for (const auto& lv : courses) {
    if (!joined.empty()) joined += ", ";
    joined += lv.empty() ? "Wunsch-LV" : lv;
  }
  return joined.empty() ? "Wunsch-LV" : joined;
}

constexpr const char* kStyle =
    "*{box-sizing:border-box}"
    "body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;"
    "background:#f3f5f7;font-family:system-ui,-apple-system,'Segoe UI',Roboto,sans-serif;color:#1c2430}"
    ".card{width:min(560px,92vw);background:#fff;border-radius:16px;padding:36px 32px;"
    "box-shadow:0 10px 30px rgba(20,30,50,.12);text-align:center}"
    ".icon{width:72px;height:72px;margin:0 auto 18px;border-radius:50%;background:#1f9d55;"
    "display:flex;align-items:center;justify-content:center}"
    "h1{margin:0 0 8px;font-size:24px}"
    ".sub{margin:0 0 24px;color:#516070;line-height:1.45}"
    ".panel{border:1px solid #e1e6eb;border-radius:12px;text-align:left}"
    ".row{display:flex;justify-content:space-between;gap:16px;padding:12px 16px;border-top:1px solid #e1e6eb}"
    ".row:first-child{border-top:0}"
    ".label{color:#516070}"
    ".value{font-weight:600;word-break:break-all;text-align:right}";

}  // namespace

// Replaces the five characters that are special in HTML text and in single- or double-quoted
// attribute values. All other bytes are copied one by one, so multi-byte UTF-8 passes through
// unchanged.
std::string EscapeHTML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Prints a whole number of seconds the way Go prints a duration. A unit is shown once any larger
// unit is non-zero, and seconds are always shown. For example 3605 gives 1h, 0m and 5s, so
// "1h0m5s", and -61 gives "-" and then "1m1s".
std::string GoDurationText(std::int64_t seconds) {
  if (seconds == 0) return "0s";
  std::string out = seconds < 0 ? "-" : "";
  // The magnitude is negated in unsigned arithmetic, so even the most negative int64 yields its
  // magnitude without signed overflow.
  const std::uint64_t total =
      seconds < 0 ? 0 - static_cast<std::uint64_t>(seconds) : static_cast<std::uint64_t>(seconds);
  const std::uint64_t hours = total / 3600;
  const std::uint64_t minutes = total / 60 % 60;
  const std::uint64_t rest = total % 60;
  if (hours > 0) out += std::to_string(hours) + "h";
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  out += std::to_string(rest) + "s";
  return out;
}

// Returns the heading and the sentence below it. An enrolled outcome ignores the summary flag. The
// plural waiting-list text needs both the summary flag and at least two courses, and every other
// waitlisted case gets the singular text.
std::pair<std::string, std::string> ResultTitles(const ResultPage& page) {
  if (page.outcome == ResultPage::Outcome::kEnrolled) {
    return {"Erfolgreich angemeldet", "Das Universitätsportal hat die Anmeldung bestätigt."};
  }
  if (page.waitlist_summary && page.courses.size() >= 2) {
    return {"Auf beiden Wartelisten eingetragen",
            "Das Universitätsportal hat beide Wartelisteneinträge bestätigt. Ein fixer LV-Platz ist noch nicht "
            "zugeteilt."};
  }
  return {"Auf der Warteliste eingetragen",
          "Das Universitätsportal hat den Wartelisteneintrag bestätigt. Ein fixer LV-Platz ist noch nicht zugeteilt."};
}

// Builds one self-contained page: inline style, a static check mark, and a panel with course,
// start time, confirmation time and URL. Every value from `page` goes through EscapeHTML, and row
// labels are fixed literals. The body carries the outcome and, with the summary flag, the
// waitlisted courses as machine-readable attributes.
std::string RenderResultPage(const ResultPage& page) {
  const auto [title, subtitle] = ResultTitles(page);
  const bool waitlisted = page.outcome == ResultPage::Outcome::kWaitlisted;
  std::string body_attrs = std::string(" data-enrollment-outcome=\"") + (waitlisted ? "waitlisted" : "enrolled") + "\"";
  if (page.waitlist_summary) {
    // The courses become a compact JSON array. The `replace` error handler substitutes invalid
    // UTF-8 instead of throwing, and the JSON is then escaped again because it sits inside a
    // double-quoted attribute.
    const std::string lvs = nlohmann::json(page.courses).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    body_attrs += " data-waitlisted-lvs=\"" + EscapeHTML(lvs) + "\"";
  }
  auto row = [](const char* label, const std::string& value) {
    return std::string("<div class=\"row\"><span class=\"label\">") + label + "</span><span class=\"value\">" +
           EscapeHTML(value) + "</span></div>\n";
  };
  std::string html;
  html += "<!DOCTYPE html>\n<html lang=\"de\">\n<head>\n<meta charset=\"utf-8\">\n";
  html += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  // The base element makes relative links inside the page resolve against the portal host. The
  // host is escaped because it lands inside an attribute.
  html += "<base href=\"https://" + EscapeHTML(page.host) + "/\">\n";
  html += "<title>" + EscapeHTML(title) + "</title>\n";
  html += std::string("<style>") + kStyle + "</style>\n</head>\n";
  html += "<body" + body_attrs + ">\n<main class=\"card\">\n";
  html +=
      "<div class=\"icon\"><svg width=\"40\" height=\"40\" viewBox=\"0 0 24 24\" aria-hidden=\"true\">"
      "<path d=\"M5 12.5l4.2 4.2L19 7\" fill=\"none\" stroke=\"#fff\" stroke-width=\"2.6\" "
      "stroke-linecap=\"round\" stroke-linejoin=\"round\"/></svg></div>\n";
  html += "<h1>" + EscapeHTML(title) + "</h1>\n";
  html += "<p class=\"sub\">" + EscapeHTML(subtitle) + "</p>\n";
  html += "<div class=\"panel\">\n";
  // Times are shown on the Vienna wall clock, so the rows read the same whatever the local zone of
  // the machine.
  html += row("Kurs", CourseText(page.courses));
  html += row("Anmeldung gestartet", ViennaClock(page.submitted));
  html += row("Bestätigung erhalten", ViennaClock(page.confirmed));
  html += row("URL", page.url);
  html += "</div>\n</main>\n</body>\n</html>\n";
  return html;
}

}  // namespace tav::enroll

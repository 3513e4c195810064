// The course catalog: reading course records from portal listing pages (a pure function of the
// page's HTML, its URL and the current time).
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock/clock.h"
#include "base/errors/errors.h"
#include "base/html/html.h"

namespace tav::lvcatalog {

// One catalog entry.
struct Course {
  std::string StudyPlan;       // study-plan id ("12_3") the course was found under; not serialised
  std::string Number;          // "number": four-digit course number
  std::string Type;            // "type": course type from the page heading (VUE, PI, ...), upper case
  std::string Title;           // "title"
  std::string Semester;        // "semester": "WiSe 2025", "SoSe 2026", "SU" or empty
  std::string Status;          // "status": upcoming, open, unknown, full, closed
  std::string OpensAt;         // "opens_at": RFC 3339 in Vienna time with offset, or empty
  std::string ClosesAt;        // "closes_at"
  long long FreeSeats = -1;    // "free_seats": -1 when unknown
  long long TotalSeats = -1;   // "total_seats"
  std::string TargetURL;       // "target_url": the listing page it was read from
  std::optional<double> ECTS;  // "ects", left out when absent

  friend bool operator==(const Course&, const Course&) = default;
};

// The JSON object of a course, keys in the order above.
nlohmann::ordered_json ToJSON(const Course& c);

// Every course of a listing page, in row order.
Result<std::vector<Course>> ParsePage(std::string_view html, std::string_view page_url, WallTime now);

// (course number, term marker) of a row's first cell; both empty when the cell does not start
// with four digits.
std::pair<std::string, std::string> CourseCell(const html::Node& cell);

// No-break spaces as blanks, runs of white space collapsed to one blank, trimmed.
std::string normalizedText(std::string_view text);

// The element's text with line break tags read as blanks, normalised.
std::string selectionText(const html::Node& element);

// A window bound "ab|bis D.M.YYYY H:MM" as a Vienna time; nullopt when the reading does not
// exist as written (31.02., 24:00, the spring gap).
std::optional<WallTime> parsePortalDate(int day, int month, int year, int hour, int minute);

// "upcoming", "closed", "open", "full" or "unknown" (see the catalog's status rules).
std::string deriveStatus(std::string_view row_text, WallTime now, std::optional<WallTime> opening, long long free_seats,
                         std::optional<WallTime> closing);

// The ECTS credits a row states, when its cells agree on exactly one value.
std::optional<double> rowECTS(const html::Node& row);

}  // namespace tav::lvcatalog

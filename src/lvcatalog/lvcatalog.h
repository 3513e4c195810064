// The course catalog: reading course records from portal listing pages (a pure function of the
// page's HTML, its URL and the current time); finding the listing pages of the student's study
// plans by crawling the portal through the page navigator; session-independent routes to
// listing pages and their resolution in the current session; and the per-student, per-term
// disk cache of the catalog.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock/clock.h"
#include "base/errors/errors.h"
#include "base/html/html.h"
#include "base/token/token.h"
#include "webfetch/webfetch.h"

namespace tav::lvcatalog {

// One catalog entry.
struct Course {
  std::string study_plan;      // study-plan id ("12_3") the course was found under; not serialised
  std::string number;          // "number": four-digit course number
  std::string type;            // "type": course type from the page heading (VUE, PI, ...), upper case
  std::string title;           // "title"
  std::string semester;        // "semester": "WiSe 2025", "SoSe 2026", "SU" or empty
  std::string status;          // "status": upcoming, open, unknown, full, closed
  std::string opens_at;        // "opens_at": RFC 3339 in Vienna time with offset, or empty
  std::string closes_at;       // "closes_at"
  long long free_seats = -1;   // "free_seats": -1 when unknown
  long long total_seats = -1;  // "total_seats"
  std::string target_url;      // "target_url": the listing page it was read from
  std::optional<double> ects;  // "ects", left out when absent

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
std::string NormalizedText(std::string_view text);

// The element's text with line break tags read as blanks, normalised.
std::string SelectionText(const html::Node& element);

// A window bound "ab|bis D.M.YYYY H:MM" as a Vienna time; nullopt when the reading does not
// exist as written (31.02., 24:00, the spring gap).
std::optional<WallTime> ParsePortalDate(int day, int month, int year, int hour, int minute);

// "upcoming", "closed", "open", "full" or "unknown" (see the catalog's status rules).
std::string DeriveStatus(std::string_view row_text, WallTime now, std::optional<WallTime> opening, long long free_seats,
                         std::optional<WallTime> closing);

// The ECTS credits a row states, when its cells agree on exactly one value.
std::optional<double> RowECTS(const html::Node& row);

// ---- Routes ---------------------------------------------------------------------------------
//
// Portal URL vocabulary: the session prefix is the leading "/kdcs/<segment>/<number>/" of a path
// (shared by every page of one portal session); the endpoint is the last path segment ("SP" and
// "DSP" are study-plan pages, "DLVO" a course listing); a study-plan id is a query value of two
// digit groups joined by "_" ("12_3"); in a portal query ";" separates parameters like "&".

// A session-independent description of a listing page.
struct Route {
  std::string plan;      // "plan": study-plan id, or empty
  std::string endpoint;  // "endpoint": "DLVO" for listings
  std::string params;    // "params": the relevant query parameters, form-encoded, keys sorted

  friend bool operator==(const Route&, const Route&) = default;
};

// {"plan", "endpoint", "params"} in this order.
nlohmann::ordered_json ToJSON(const Route& r);

// The route of a URL: the study-plan id among its query values (not kept as a parameter), its
// endpoint, and the parameters A, F, SH, SPP, PAGE, page, offset and semester. All three empty
// when the URL does not parse.
Route RouteFor(std::string_view url);

// The URL without fragment and with its query replaced by the route's params, plus "&plan=" and
// the plan id when there is one. Two URLs of one listing have the same canonical URL however
// their queries are ordered. A URL that does not parse is returned as it is.
std::string CanonicalURL(std::string_view url);

// The URL has a session prefix and the endpoint "DLVO".
bool IsListingURL(std::string_view url);

// a and b are of the same origin, a is a listing URL and both have equal routes.
bool SameListing(std::string_view a, std::string_view b);

// The session prefix of the page URL, else of the first link (document order) that has one;
// empty when none.
std::string DiscoverSessionPrefix(std::string_view html, std::string_view page_url);

// The URL parses, is of the page's origin, lies under the (non-empty) session prefix and has the
// endpoint "SP", "DSP" or "DLVO".
bool SafeListing(std::string_view url, std::string_view page_url, std::string_view prefix);

// The study plans a page offers through its GET form(s) for "DSP".
struct StudyPlans {
  std::map<std::string, std::string> urls;  // study-plan id -> URL of that plan's page
  std::string selected;                     // URL of the plan selected on the page, or empty
};
StudyPlans FindStudyPlans(std::string_view html, std::string_view page_url, std::string_view prefix);

// How promising a link is for finding listing pages (0: never follow). `page_host` is the host
// name (without port) of the page the link is on.
int CrawlLinkScore(const html::Node& link, std::string_view link_url, std::string_view page_host,
                   std::string_view prefix);

// The page's links worth following (safe listings with a positive score), resolved, best first,
// links of equal score in document order; duplicates are kept.
std::vector<std::string> CrawlLinks(std::string_view html, std::string_view page_url, std::string_view prefix);

// ---- Discovery and cache --------------------------------------------------------------------

// "university login required": the portal shows no logged-in session, or another student's.
const Error& ErrUniversityLoginRequired();
// "saved course route changed; refresh the course list"
const Error& ErrSavedCourseRouteChanged();

// Pages one crawl visits at most, and the link depth beyond which it does not follow links.
inline constexpr int kPageLimit = 256;
inline constexpr int kMaxDepth = 12;
// Cache files larger than this, or saved longer ago than this, are not used.
inline constexpr std::size_t kCacheMaxBytes = 8u << 20;
inline constexpr std::chrono::hours kCacheMaxAge{24};

// The catalog as returned to callers. (Named CatalogResult so that it does not hide the
// foundation's Result<T> inside this namespace.)
struct CatalogResult {
  std::vector<Course> courses;          // "courses": by number, status rank, title
  std::string refreshed_at;             // "refreshed_at": RFC 3339, Vienna time
  long long pages_scanned = 0;          // "pages_scanned": 0 for a cached result
  bool partial = false;                 // "partial": not everything was seen, or the cache write failed
  bool cached = false;                  // "cached": read from the disk cache
  std::map<std::string, Route> routes;  // course target_url -> route of that listing; not serialised
  std::string scope;                    // cache scope of the crawl; not serialised
};

// {"courses", "refreshed_at", "pages_scanned", "partial", "cached"}.
nlohmann::ordered_json ToJSON(const CatalogResult& r);

// The cache scope: lower-case hexadecimal SHA-256 naming one student (the eight-digit
// matriculation number shown on the page) in one term (from `now` in Vienna) at one portal.
// Empty when the page shows no matriculation number.
std::string CacheScope(std::string_view html, std::string_view portal_url, WallTime now);

// Crawls the portal from an authenticated start page: breadth first over study-plan pages and
// promising links, at most `page_limit` pages (kPageLimit when below 1) and kMaxDepth link hops,
// collecting the courses of every page; then returns the session to the study plan the student
// had selected. Fails with ErrUniversityLoginRequired when the session ends or changes student,
// with the refusal error when the portal refuses, with the token's error when it ends.
Result<CatalogResult> DiscoverFromPage(const Token& token, webfetch::Navigator& navigator,
                                       const std::string& portal_url, const std::string& start_html,
                                       const std::string& start_url, int page_limit, WallTime now);

// The catalog of the logged-in student: from the disk cache in `cache_dir` when fresh and
// `refresh` is off, else by a full crawl from `start_url` (the result is cached unless partial).
// An empty `cache_dir` runs without a cache.
Result<CatalogResult> Load(const Token& token, webfetch::Navigator& navigator, const std::string& start_url,
                           const std::string& cache_dir, bool refresh, WallTime now);

// The cached catalog of `scope`, or nullopt when there is no usable cache file (missing, larger
// than kCacheMaxBytes, unreadable, of another version or scope, empty, older than kCacheMaxAge,
// dated in the future, or holding an entry that is not a listing course). Cached courses carry
// synthetic target URLs "<portal origin>/?tavolenda_catalog=<hash of the route>" mapped to their
// routes in Routes.
std::optional<CatalogResult> ReadCache(const std::string& dir, const std::string& scope, const std::string& portal_url,
                                       WallTime now);

// Saves the listing courses of a complete result as the cache file of `scope` (atomically, in a
// folder created with mode 0700). Writes nothing when the directory or scope is empty, the result
// is partial, or no course has a listing route.
Error WriteCache(const std::string& dir, const std::string& scope, WallTime now, const CatalogResult& result);

// The live URL, in the current session, of the listing a route describes (reached from the
// portal start page, through the route's study plan when it has one). ErrSavedCourseRouteChanged
// when no such listing is offered.
Result<std::string> NavigationURL(const Token& token, webfetch::Navigator& navigator, const std::string& portal_url,
                                  const std::string& plan, const std::string& endpoint, const std::string& params);

// The live URL of a listing URL remembered from an earlier session; `fallback_plan` stands in
// when the URL names no study plan.
Result<std::string> ResolveListingURL(const Token& token, webfetch::Navigator& navigator, const std::string& portal_url,
                                      const std::string& listing_url, const std::string& fallback_plan);

// Re-reads one course (number and term marker) on the live listing of a route.
Result<Course> ResolveRoute(const Token& token, webfetch::Navigator& navigator, const std::string& portal_url,
                            const std::string& number, const std::string& plan, const std::string& endpoint,
                            const std::string& params, const std::string& term, WallTime now);

// ResolveRoute, and when the route no longer leads to the course, a full new crawl (which also
// rewrites the cache) searched for the course.
Result<Course> ResolveWithCache(const Token& token, webfetch::Navigator& navigator, const std::string& portal_url,
                                const std::string& cache_dir, const Route& route, const std::string& number,
                                const std::string& term, WallTime now);

}  // namespace tav::lvcatalog

// Catalog discovery: the breadth-first crawl of the student's study plans and listing pages
// through the page navigator, the cache scope of a student and term, and the catalog load with
// its disk cache.
#include <re2/re2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <set>

#include "base/crypto/crypto.h"
#include "lpissession/lpissession.h"
#include "lvcatalog/internal.h"
#include "lvcatalog/lvcatalog.h"

namespace tav::lvcatalog {

// Returned when a page shows no usable session: the start page fails lpissession::Authenticated, a
// crawled page leaves the portal's origin or is expired, or a page's cache scope names a different
// student. The function-local static hands every caller the same Error, which callers match with
// Is.
const Error& ErrUniversityLoginRequired() {
  static const Error kErr = Error::New("university login required");
  return kErr;
}

// ResolveWithCache returns this when a fresh crawl finds no matching course. It is also the only
// error from ResolveRoute that makes ResolveWithCache crawl again.
const Error& ErrSavedCourseRouteChanged() {
  static const Error kErr = Error::New("saved course route changed; refresh the course list");
  return kErr;
}

// Writes the keys in a fixed order; routes and scope are left out of the JSON.
nlohmann::ordered_json ToJSON(const CatalogResult& r) {
  nlohmann::ordered_json j;
  j["courses"] = nlohmann::ordered_json::array();
  for (const auto& c : r.courses) j["courses"].push_back(ToJSON(c));
  j["refreshed_at"] = r.refreshed_at;
  j["pages_scanned"] = r.pages_scanned;
  j["partial"] = r.partial;
  j["cached"] = r.cached;
  return j;
}

namespace internal {

// Finds the first table cell whose normalized text starts with eight digits, then whitespace and a
// non-space character. It hashes the portal origin, that number and the current term into a
// 64-character SHA-256 hex string. It returns an empty string when portal_url does not parse or no
// cell matches, and callers then skip their scope comparisons.
std::string DocCacheScope(const html::Node& doc, std::string_view portal_url, WallTime now) {
  static const RE2 kMatriculation(R"(^\s*(\d{8})\s+\S)");
  static const html::Selector kCells = [] {
    auto s = html::Selector::Parse("td");
    if (!s.ok()) std::abort();
    return *s;
  }();
  auto portal = url::Parse(portal_url);
  if (!portal.ok()) return "";
  std::string number;
  for (const auto& td : doc.Select(kCells)) {
    if (RE2::PartialMatch(NormalizedText(td.Text()), kMatriculation, &number)) break;
  }
  if (number.empty()) return "";
  // Terms follow the Vienna calendar. January and February belong to the previous year's winter
  // term, March to August to the summer term, and September to December to this year's winter
  // term. For example, 2025-09-05 gives "2025W", 2026-01-10 gives "2025W" and 2025-05-01 gives
  // "2025S".
  timeutil::CivilTime civil = timeutil::Vienna().At(now).civil;
  int year = civil.year;
  char term = 'W';
  if (civil.month <= 2) {
    year -= 1;
  } else if (civil.month <= 8) {
    term = 'S';
  }
  // Only the scheme and host:port enter the hash, so the session path inside the portal URL does
  // not change the scope. The NUL bytes keep neighbouring fields from merging into the same input.
  std::string input = portal->scheme + "://" + portal->HostPort();
  input += '\0';
  input += number;
  input += '\0';
  input += std::to_string(year);
  input += term;
  return crypto::Sha256Hex(input);
}

}  // namespace internal

std::string CacheScope(std::string_view html_text, std::string_view portal_url, WallTime now) {
  return internal::DocCacheScope(html::Document::Parse(html_text), portal_url, now);
}

namespace {

// One queued page. plan is the study plan id it was reached under, empty for the start page and
// its links. html is set only for the start page, so that page is never fetched again. depth
// counts link hops from the start page.
struct CrawlItem {
  std::string url;
  std::string plan;
  std::optional<std::string> html;
  int depth = 0;
};

// Sort key among courses with the same number: rank 0 ("upcoming" and any other value) comes
// first, then open, unknown, full and closed.
int StatusRank(const std::string& status) {
  if (status == "open") return 1;
  if (status == "unknown") return 2;
  if (status == "full") return 3;
  if (status == "closed") return 4;
  return 0;  // "upcoming" and anything unexpected
}

// The error of a failed page load that ends the crawl, or no error when the crawl goes on
// without the page.
Error FatalLoadError(const Token& token, const Error& err) {
  // A refused portal keeps its own error, and a done token yields the token's error. Any other
  // load failure only skips the page.
  if (err.Is(webfetch::ErrPortalRefused())) return err;
  if (token.Done()) return token.Err();
  return Error();
}

}  // namespace

// Crawls breadth-first from a start page whose HTML is already in hand. It scans at most
// page_limit pages, the start page included, through navigator; values below 1 mean kPageLimit.
// Each page is checked for origin, expiry and student before its courses are merged into one map.
// Study plan pages and crawl links are appended to the queue. Skipped, unauthenticated or too deep
// pages, and a queue left unfinished, set partial instead of failing. Afterwards it sorts the
// courses and reloads the plan that was selected on the start page.
Result<CatalogResult> DiscoverFromPage(const Token& token, webfetch::Navigator& navigator,
                                       const std::string& portal_url, const std::string& start_html,
                                       const std::string& start_url, int page_limit, WallTime now) {
  if (!lpissession::Authenticated(start_html, start_url, portal_url)) return ErrUniversityLoginRequired();
  CatalogResult result;
  std::string prefix;
  StudyPlans start_plans;
  {
    html::Document start = html::Document::Parse(start_html);
    prefix = internal::DocSessionPrefix(start, start_url);
    start_plans = internal::DocStudyPlans(start, start_url, prefix);
    result.scope = internal::DocCacheScope(start, portal_url, now);
  }
  result.refreshed_at = timeutil::ViennaRFC3339(now);
  const int limit = page_limit < 1 ? kPageLimit : page_limit;

  std::deque<CrawlItem> queue;
  // The start page has no plan, so listings linked straight from it keep an empty plan unless
  // their own URL names one.
  queue.push_back(CrawlItem{start_url, "", start_html, 0});
  std::set<std::string> visited;
  // Keying by number and listing keeps the same course on two listings as two entries. One listing
  // reached under two spellings, such as with and without a fragment, is merged, and the later
  // parse replaces the earlier one.
  std::map<std::string, Course> courses;  // number, '\0', canonical target URL

  while (!queue.empty() && result.pages_scanned < limit) {
    if (token.Done()) return token.Err();
    CrawlItem item = std::move(queue.front());
    queue.pop_front();
    // A URL can be queued several times before its first visit, so duplicates are dropped here. A
    // URL whose load failed is marked visited as well and is not retried.
    if (!visited.insert(CanonicalURL(item.url)).second) continue;

    webfetch::Page page;
    if (item.html) {
      page = webfetch::Page{std::move(*item.html), item.url};
    } else {
      auto loaded = navigator.LoadPage(token, item.url);
      if (!loaded.ok()) {
        if (Error fatal = FatalLoadError(token, loaded.error())) return fatal;
        result.partial = true;
        continue;
      }
      page = std::move(*loaded);
    }
    ++result.pages_scanned;

    if (!lpissession::SameOrigin(page.url, portal_url) || lpissession::IsExpired(page.html)) {
      return ErrUniversityLoginRequired();
    }
    html::Document doc = html::Document::Parse(page.html);
    std::string page_scope = internal::DocCacheScope(doc, portal_url, now);
    // The check runs only when both scopes are known, so pages without a matriculation number
    // never end the crawl.
    if (!page_scope.empty() && !result.scope.empty() && page_scope != result.scope) {
      return ErrUniversityLoginRequired();  // another student is logged in now
    }

    // A same-origin page without the session's navigation is still parsed, but the result is
    // marked partial.
    if (!lpissession::Authenticated(page.html, page.url, portal_url)) result.partial = true;
    // A listing request that landed on another endpoint, such as the study plan page, was
    // redirected, so that listing's courses are missing.
    if (RouteFor(item.url).endpoint == "DLVO" && RouteFor(page.url).endpoint != "DLVO") result.partial = true;
    auto parsed = ParsePage(page.html, page.url, now);
    if (!parsed.ok()) {
      result.partial = true;
    } else {
      for (auto& c : *parsed) {
        Route r = RouteFor(c.target_url);
        // A course whose URL names no plan takes the plan its page was reached under. routes is
        // keyed by the raw target URL.
        if (r.plan.empty()) r.plan = item.plan;
        c.study_plan = r.plan;
        result.routes[c.target_url] = r;
        std::string key = c.number + '\0' + CanonicalURL(c.target_url);
        courses.insert_or_assign(std::move(key), std::move(c));
      }
    }

    // A page at kMaxDepth is still parsed, but its links are dropped and the result is partial
    // even when the page had none.
    if (item.depth < kMaxDepth) {
      StudyPlans plans = internal::DocStudyPlans(doc, page.url, prefix);
      // Plan pages are queued before the other links, so when the same URL appears in both, the
      // queued entry carrying the plan id is the one visited first.
      for (const auto& [id, plan_url] : plans.urls) {  // ascending plan id
        if (visited.count(CanonicalURL(plan_url)) == 0) queue.push_back(CrawlItem{plan_url, id, {}, item.depth + 1});
      }
      for (auto& link : internal::DocCrawlLinks(doc, page.url, prefix)) {
        if (visited.count(CanonicalURL(link)) == 0) {
          queue.push_back(CrawlItem{std::move(link), item.plan, {}, item.depth + 1});
        }
      }
    } else {
      result.partial = true;
    }
  }
  // Reaching the limit makes the result partial only if an unvisited URL is still queued. With a
  // limit of 8 and exactly 8 reachable pages, nothing new remains and the result stays complete.
  if (result.pages_scanned >= limit) {
    for (const auto& item : queue) {
      if (visited.count(CanonicalURL(item.url)) == 0) {
        result.partial = true;
        break;
      }
    }
  }

  result.courses.reserve(courses.size());
  // The map yields courses ordered by number, then canonical URL. The stable sort keeps that order
  // among courses with equal number, status rank and title.
  for (auto& [key, c] : courses) result.courses.push_back(std::move(c));
  std::stable_sort(result.courses.begin(), result.courses.end(), [](const Course& a, const Course& b) {
    if (a.number != b.number) return a.number < b.number;
    int ra = StatusRank(a.status), rb = StatusRank(b.status);
    if (ra != rb) return ra < rb;
    return a.title < b.title;
  });

  // Leave the session on the study plan the student had selected before the crawl switched plans.
  if (!start_plans.selected.empty() && !token.Done()) {
    // The selected URL's plan id picks the matching entry from the start page's plan list. Without
    // a match, the selected URL itself is reloaded.
    std::string plan = RouteFor(start_plans.selected).plan;
    auto found = start_plans.urls.find(plan);
    std::string back = found != start_plans.urls.end() ? found->second : start_plans.selected;
    auto loaded = navigator.LoadPage(token, back);
    if (!loaded.ok()) {
      if (Error fatal = FatalLoadError(token, loaded.error())) return fatal;
      result.partial = true;
    } else {
      // Unlike during the crawl, an unauthenticated return page is an error, not a partial result.
      if (!lpissession::Authenticated(loaded->html, loaded->url, portal_url)) return ErrUniversityLoginRequired();
      html::Document doc = html::Document::Parse(loaded->html);
      std::string page_scope = internal::DocCacheScope(doc, portal_url, now);
      if (!page_scope.empty() && !result.scope.empty() && page_scope != result.scope) {
        return ErrUniversityLoginRequired();
      }
      StudyPlans now_plans = internal::DocStudyPlans(doc, loaded->url, prefix);
      // If the portal still shows another plan, the session's plan was not restored and the result
      // is marked partial.
      if (internal::SelectedPlan(now_plans, loaded->url) != plan) result.partial = true;
    }
  }
  return result;
}

// Loads the start page and requires a session on it, using start_url as the portal URL for that
// check. It returns the cached catalog for the student's scope unless refresh is set or ReadCache
// finds nothing. Otherwise it crawls with kPageLimit and writes the result back. A failed cache
// write does not fail the load but marks the result partial.
Result<CatalogResult> Load(const Token& token, webfetch::Navigator& navigator, const std::string& start_url,
                           const std::string& cache_dir, bool refresh, WallTime now) {
  auto start = navigator.LoadPage(token, start_url);
  if (!start.ok()) return start.error();
  if (!lpissession::Authenticated(start->html, start->url, start_url)) return ErrUniversityLoginRequired();
  if (token.Done()) return token.Err();

  std::string scope = CacheScope(start->html, start_url, now);
  if (!refresh) {
    if (auto cached = ReadCache(cache_dir, scope, start_url, now)) return std::move(*cached);
  }
  auto result = DiscoverFromPage(token, navigator, start_url, start->html, start->url, kPageLimit, now);
  if (!result.ok()) return result.error();
  if (result->scope != scope) return ErrUniversityLoginRequired();
  if (WriteCache(cache_dir, scope, now, *result)) result->partial = true;
  return result;
}

// Resolves the saved route live. Only a failure with ErrSavedCourseRouteChanged leads to a refresh
// crawl, which also rewrites the cache. From that crawl it returns the first course with the same
// number and term on a listing URL; because the courses are sorted, the best status rank wins
// among several listings. Its study_plan comes from the crawl's route for that URL, or is empty
// when none was recorded.
Result<Course> ResolveWithCache(const Token& token, webfetch::Navigator& navigator, const std::string& portal_url,
                                const std::string& cache_dir, const Route& route, const std::string& number,
                                const std::string& term, WallTime now) {
  auto live = ResolveRoute(token, navigator, portal_url, number, route.plan, route.endpoint, route.params, term, now);
  if (live.ok() || !live.error().Is(ErrSavedCourseRouteChanged())) return live;
  auto fresh = Load(token, navigator, portal_url, cache_dir, /*refresh=*/true, now);
  if (!fresh.ok()) return fresh.error();
  for (auto& c : fresh->courses) {
    if (c.number != number || c.semester != term || !IsListingURL(c.target_url)) continue;
    auto r = fresh->routes.find(c.target_url);
    c.study_plan = r != fresh->routes.end() ? r->second.plan : "";
    return std::move(c);
  }
  return ErrSavedCourseRouteChanged();
}

}  // namespace tav::lvcatalog

// Routes to listing pages: reading the portal's per-session URLs (session prefix, endpoint,
// study-plan ids, portal queries), the study-plan forms and the links worth crawling, and
// finding a remembered route's live URL in the current session.
#include <re2/re2.h>

#include <algorithm>
#include <cstdlib>
#include <map>

#include "base/text/text.h"
#include "lpissession/lpissession.h"
#include "lvcatalog/internal.h"
#include "lvcatalog/lvcatalog.h"

namespace tav::lvcatalog {

namespace {

// Reads the portal's per-session URLs, study-plan forms and crawlable links, and maps a remembered
// route to a live URL in the current session. The internal Doc* readers work on a parsed document
// so that several readers can share one parse; the public FindStudyPlans, CrawlLinks and
// DiscoverSessionPrefix each parse the HTML and call them. RouteFor strips everything
// session-specific from a URL, leaving the plan, the endpoint and a sorted set of kept parameters,
// so two routes can be compared with ==. NavigationURL loads the portal start page, and then the
// plan page if a plan is given, and returns the first crawl link whose route matches;
// ResolveListingURL and ResolveRoute build on it.
const html::Selector& LinkSelector() {
  static const html::Selector kSelector = html::Selector::MustParse("a[href]");
  return kSelector;
}

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Changes bytes one at a time, so only ASCII letters change case.
std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string AsciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Keys are compared exactly and by case, which is why both "PAGE" and "page" are listed.
bool IsKeptParam(const std::string& key) {
  static const char* const kKept[] = {"A", "F", "SH", "SPP", "PAGE", "page", "offset", "semester"};
  for (const char* k : kKept) {
    if (key == k) return true;
  }
  return false;
}

// Standard form encoding: keys sorted, each key's values in their order, escaped, joined by "&".
std::string EncodeQuery(const std::map<std::string, std::vector<std::string>>& values) {
  std::string out;
  // The std::map iterates in byte order, so upper-case keys come before lower-case ones:
  // "A=1&F=x&PAGE=3&SH=y&offset=0&page=2&semester=b&semester=a".
  for (const auto& [key, list] : values) {
    for (const auto& v : list) {
      if (!out.empty()) out += '&';
      out += url::QueryEscape(key) + "=" + url::QueryEscape(v);
    }
  }
  return out;
}

// Query unescaping: '+' is a blank, %XX a byte.
Result<std::string> QueryUnescape(std::string_view s) {
  std::string plus(s);
  // '+' is replaced before decoding, so an escaped "%2B" still decodes to a plus sign; "a%20b+c"
  // becomes "a b c".
  std::replace(plus.begin(), plus.end(), '+', ' ');
  return url::Unescape(plus);
}

// CrawlLinkScore searches its lower-case haystack of label, path and raw query for these keys and
// keeps the highest weight that occurs, so the order of the list does not decide the result.
const std::vector<std::pair<std::string_view, int>>& LinkWeights() {
  static const std::vector<std::pair<std::string_view, int>> kWeights = {
      {"dlvo", 100},
      {"spp=", 95},
      {"/dsp", 85},
      {"/sp", 80},
      {"studienplan", 75},
      {"nummerneingabe", 70},
      {"lehrveranstaltung", 65},
      {"veranstaltung", 50},
  };
  return kWeights;
}

}  // namespace

namespace internal {

// Example: the path "/kdcs/bach-s/4711/DLVO/" gives "DLVO", "/" gives "/", and an empty path gives
// ".".
std::string Endpoint(const url::URL& u) {
  std::string path = u.Path();
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string SessionPrefix(const url::URL& u) {
  // The pattern is anchored and the captured prefix keeps its closing slash:
  // "/kdcs/bach-s/4711/DLVO" gives "/kdcs/bach-s/4711/", and a non-numeric session segment such as
  // "/kdcs/bach-s/x/" gives no match.
  static const RE2 kPattern("^(/kdcs/[^/]+/[0-9]+/)");
  std::string prefix;
  if (!RE2::PartialMatch(u.Path(), kPattern, &prefix)) return "";
  return prefix;
}

bool IsPlanId(std::string_view value) {
  // RE2's \d matches ASCII digits only; "12_3" and "1_1" pass, while "12x", "1_" and "" do not.
  static const RE2 kPattern(R"(^\d+_\d+$)");
  return RE2::PartialMatch(value, kPattern);
}

std::vector<std::pair<std::string, std::string>> PortalQuery(std::string_view raw_query) {
  std::string q(raw_query);
  std::replace(q.begin(), q.end(), ';', '&');
  std::vector<std::pair<std::string, std::string>> out;
  size_t start = 0;
  // The "<=" lets the text after the last separator be read as well. An empty query, doubled
  // separators and a trailing separator all give empty pieces, and these are skipped.
  while (start <= q.size()) {
    size_t end = q.find('&', start);
    if (end == std::string::npos) end = q.size();
    std::string_view pair(q.data() + start, end - start);
    start = end + 1;
    if (pair.empty()) continue;
    // A piece without '=' becomes the key with an empty value; "x" gives ("x", "").
    size_t eq = pair.find('=');
    auto key = QueryUnescape(pair.substr(0, eq));
    auto value = QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key.ok() || !value.ok()) continue;
    out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

// The page URL's own prefix wins. Otherwise each anchor is tried in document order: its trimmed
// href is resolved against the page, hrefs that do not parse are skipped, and the first prefix
// found is returned.
std::string DocSessionPrefix(const html::Node& doc, std::string_view page_url) {
  auto page = url::Parse(page_url);
  if (!page.ok()) return "";
  if (std::string prefix = SessionPrefix(*page); !prefix.empty()) return prefix;
  for (const auto& a : doc.Select(LinkSelector())) {
    auto ref = url::Parse(text::TrimSpace(a.AttrOr("href")));
    if (!ref.ok()) continue;
    if (std::string prefix = SessionPrefix(url::Resolve(*page, *ref)); !prefix.empty()) return prefix;
  }
  return "";
}

StudyPlans DocStudyPlans(const html::Node& doc, std::string_view page_url, std::string_view prefix) {
  static const html::Selector kForms = html::Selector::MustParse("form");
  static const html::Selector kSelects = html::Selector::MustParse("select[name]");
  static const html::Selector kOptions = html::Selector::MustParse("option[value]");
  static const html::Selector kInputs = html::Selector::MustParse("input[name]");
  StudyPlans out;
  std::string first_url;
  // Every qualifying form adds its plans into the same map, so a plan id offered by a later form
  // replaces the URL from an earlier one.
  for (const auto& form : doc.Select(kForms)) {
    std::optional<std::string> method = form.Attr("method");
    // A form with no method attribute is treated as GET; any other method makes the form be
    // skipped.
    if (method && AsciiLower(*method) != "get") continue;
    // The action is resolved against the page URL, and a fragment in it stays in every plan URL
    // ("DSP#f" gives "...&P=12_3&cmd=Anzeigen#f").
    auto action = url::ResolveText(page_url, text::TrimSpace(form.AttrOr("action")));
    if (!action.ok() || internal::Endpoint(*action) != "DSP") continue;
    std::string action_text = action->String();
    if (!SafeListing(action_text, page_url, prefix)) continue;

    std::map<std::string, std::string> base;
    // The shared parameters are the enabled hidden inputs plus a submit whose value is "anzeigen"
    // in any case. Text inputs and other submits are left out. An input whose name repeats
    // overwrites the earlier value, so LANG=de followed by LANG=en gives LANG=en.
    for (const auto& input : form.Select(kInputs)) {
      if (input.HasAttr("disabled")) continue;
      std::string type = AsciiLower(input.AttrOr("type"));
      std::string value = input.AttrOr("value");
      if (type == "hidden" || (type == "submit" && AsciiLower(value) == "anzeigen")) {
        base[input.AttrOr("name")] = value;
      }
    }
    for (const auto& select : form.Select(kSelects)) {
      std::string name = select.AttrOr("name");
      for (const auto& option : select.Select(kOptions)) {
        std::string id = option.AttrOr("value");
        if (!IsPlanId(id)) continue;
        // Each plan URL is the shared parameters plus the select's name set to the plan id, one
        // value per key, with the keys sorted by EncodeQuery.
        std::map<std::string, std::vector<std::string>> query;
        for (const auto& [k, v] : base) query[k] = {v};
        query[name] = {id};
        url::URL u = *action;
        u.has_query = true;
        u.raw_query = EncodeQuery(query);
        std::string plan_url = u.String();
        out.urls[id] = plan_url;
        if (first_url.empty()) first_url = plan_url;
        // When several options are marked selected, even in different forms, the last one in
        // document order wins.
        if (option.HasAttr("selected")) out.selected = plan_url;
      }
    }
  }
  // When no option is marked selected, the first plan URL found is used; the result stays empty
  // when the page offers no plan.
  if (out.selected.empty()) out.selected = first_url;
  return out;
}

std::vector<std::string> DocCrawlLinks(const html::Node& doc, std::string_view page_url, std::string_view prefix) {
  auto page = url::Parse(page_url);
  if (!page.ok()) return {};
  struct Scored {
    std::string url;
    int score = 0;
  };
  std::vector<Scored> kept;
  for (const auto& a : doc.Select(LinkSelector())) {
    const std::string raw_href = a.AttrOr("href");
    std::string_view href = text::TrimSpace(raw_href);
    // The javascript: test runs on the trimmed, lower-cased href, so " javascript:go()" is skipped
    // too.
    if (href.empty() || StartsWith(text::Lower(href), "javascript:")) continue;
    auto ref = url::Parse(href);
    if (!ref.ok()) continue;
    std::string link = url::Resolve(*page, *ref).String();
    if (!SafeListing(link, page_url, prefix)) continue;
    // page->host is the host without its port. Links on another port have already been rejected by
    // SafeListing's origin test.
    int score = CrawlLinkScore(a, link, page->host, prefix);
    if (score > 0) kept.push_back(Scored{std::move(link), score});
  }
  // stable_sort keeps links of equal score in document order, and repeated links are kept.
  std::stable_sort(kept.begin(), kept.end(), [](const Scored& x, const Scored& y) { return x.score > y.score; });
  std::vector<std::string> out;
  out.reserve(kept.size());
  for (auto& s : kept) out.push_back(std::move(s.url));
  return out;
}

std::string SelectedPlan(const StudyPlans& plans, std::string_view page_url) {
  return plans.selected.empty() ? RouteFor(page_url).plan : RouteFor(plans.selected).plan;
}

}  // namespace internal

nlohmann::ordered_json ToJSON(const Route& r) {
  nlohmann::ordered_json j;
  j["plan"] = r.plan;
  j["endpoint"] = r.endpoint;
  j["params"] = r.params;
  return j;
}

// Every query value that looks like a plan id is taken as the plan, whatever its key, and is never
// kept as a parameter; other keys are kept only if IsKeptParam allows them. Example:
// "DLVO?SPP=77;P=12_3&LANG=de#top" gives {"12_3", "DLVO", "SPP=77"}.
Route RouteFor(std::string_view url_text) {
  auto u = url::Parse(url_text);
  if (!u.ok()) return {};
  Route r;
  r.endpoint = internal::Endpoint(*u);
  std::map<std::string, std::vector<std::string>> kept;
  for (auto& [key, value] : internal::PortalQuery(u->raw_query)) {
    if (internal::IsPlanId(value)) {
      // Several study-plan values in one query are not expected; the first one counts.
      if (r.plan.empty()) r.plan = value;
      continue;
    }
    if (IsKeptParam(key)) kept[key].push_back(value);
  }
  r.params = EncodeQuery(kept);
  return r;
}

// Example: "DLVO?LANG=en;SPP=77;P=12_3;R=1#lv" gives "DLVO?SPP=77&plan=12_3", which is the same
// result as for "DLVO?P=12_3&SPP=77".
std::string CanonicalURL(std::string_view url_text) {
  auto u = url::Parse(url_text);
  if (!u.ok()) return std::string(url_text);
  Route r = RouteFor(url_text);
  std::string query = r.params;
  if (!r.plan.empty()) query += "&plan=" + r.plan;
  u->has_fragment = false;
  u->fragment.clear();
  u->has_query = !query.empty();
  u->raw_query = query;
  return u->String();
}

bool IsListingURL(std::string_view url_text) {
  auto u = url::Parse(url_text);
  // The endpoint must be exactly "DLVO"; a URL that does not parse is never a listing.
  return u.ok() && !internal::SessionPrefix(*u).empty() && internal::Endpoint(*u) == "DLVO";
}

bool SameListing(std::string_view a, std::string_view b) {
  // Routes hold no session number, so the same listing in an old session and in a new one compares
  // equal. Only a is checked to be a listing, because equal routes also give b the endpoint
  // "DLVO".
  return lpissession::SameOrigin(a, b) && IsListingURL(a) && RouteFor(a) == RouteFor(b);
}

std::string DiscoverSessionPrefix(std::string_view html_text, std::string_view page_url) {
  return internal::DocSessionPrefix(html::Document::Parse(html_text), page_url);
}

bool SafeListing(std::string_view url_text, std::string_view page_url, std::string_view prefix) {
  auto u = url::Parse(url_text);
  // An empty prefix rejects every URL. The prefix ends in a slash, so "/kdcs/bach-s/47110/" does
  // not count as lying under "/kdcs/bach-s/4711/".
  if (!u.ok() || prefix.empty() || !lpissession::SameOrigin(url_text, page_url)) return false;
  if (!StartsWith(u->Path(), prefix)) return false;
  std::string endpoint = internal::Endpoint(*u);
  return endpoint == "SP" || endpoint == "DSP" || endpoint == "DLVO";
}

StudyPlans FindStudyPlans(std::string_view html_text, std::string_view page_url, std::string_view prefix) {
  return internal::DocStudyPlans(html::Document::Parse(html_text), page_url, prefix);
}

int CrawlLinkScore(const html::Node& link, std::string_view link_url, std::string_view page_host,
                   std::string_view prefix) {
  auto u = url::Parse(link_url);
  // Host names are compared case-insensitively, and the ports are not part of the comparison.
  if (!u.ok() || prefix.empty() || AsciiLower(u->host) != AsciiLower(page_host)) return 0;
  std::string path = u->Path();
  if (!StartsWith(path, prefix)) return 0;
  std::string label = text::Lower(NormalizedText(link.Text()));
  // A bare "anmelden" link is never followed. "lv anmelden" and "prf anmelden" are followed only
  // when the link's path ends in /DLVO, compared in upper case.
  if (label == "anmelden") return 0;
  if ((label == "lv anmelden" || label == "prf anmelden") && !EndsWith(AsciiUpper(path), "/DLVO")) return 0;
  std::string haystack = label + " " + text::Lower(path + " " + u->raw_query);
  // Any of these words found in the label, path or query gives a score of 0. For example,
  // "storno=1" contains "storn".
  for (std::string_view word : {"logout", "logoff", "abmelden", "storn", "löschen", "delete"}) {
    if (haystack.find(word) != std::string::npos) return 0;
  }
  int score = 0;
  // Example: "DSP?P=1_1" with the label "Plan" matches only "/dsp" and scores 85; "SP" labelled
  // "Studienplan" matches both "/sp" (80) and "studienplan" (75) and scores 80.
  for (const auto& [key, weight] : LinkWeights()) {
    if (weight > score && haystack.find(key) != std::string::npos) score = weight;
  }
  return score;
}

std::vector<std::string> CrawlLinks(std::string_view html_text, std::string_view page_url, std::string_view prefix) {
  return internal::DocCrawlLinks(html::Document::Parse(html_text), page_url, prefix);
}

namespace {

// Loads a page that must show the logged-in session.
Result<webfetch::Page> LoadAuthenticated(const Token& token, webfetch::Navigator& navigator, const std::string& url,
                                         const std::string& portal_url) {
  // Errors from the navigator are passed on unchanged. A page that loads but shows no logged-in
  // session for portal_url becomes ErrUniversityLoginRequired.
  auto page = navigator.LoadPage(token, url);
  if (!page.ok()) return page.error();
  if (!lpissession::Authenticated(page->html, page->url, portal_url)) return ErrUniversityLoginRequired();
  return page;
}

}  // namespace

Result<std::string> NavigationURL(const Token& token, webfetch::Navigator& navigator, const std::string& portal_url,
                                  const std::string& plan, const std::string& endpoint, const std::string& params) {
  // The token is checked before any page is loaded.
  if (token.Done()) return token.Err();
  // Only listing routes can be resolved; any other endpoint is reported as a changed route.
  if (endpoint != "DLVO") return ErrSavedCourseRouteChanged();
  auto page = LoadAuthenticated(token, navigator, portal_url, portal_url);
  if (!page.ok()) return page.error();
  html::Document doc = html::Document::Parse(page->html);
  if (!plan.empty()) {
    // The plan's page URL comes from the study-plan forms of the start page, using the session
    // prefix read from that page.
    StudyPlans plans = internal::DocStudyPlans(doc, page->url, internal::DocSessionPrefix(doc, page->url));
    auto found = plans.urls.find(plan);
    if (found == plans.urls.end()) return ErrSavedCourseRouteChanged();
    page = LoadAuthenticated(token, navigator, found->second, portal_url);
    if (!page.ok()) return page.error();
    doc = html::Document::Parse(page->html);
  }
  // The prefix is read again from the page now held, which is the plan page when one was loaded.
  std::string prefix = internal::DocSessionPrefix(doc, page->url);
  std::optional<std::string> page_plan;  // computed on first need
  // The links come best first, so the match with the highest score wins, and among equal scores
  // the earliest one.
  for (const auto& link : internal::DocCrawlLinks(doc, page->url, prefix)) {
    Route r = RouteFor(link);
    // Endpoint and params must be equal as strings; both come from RouteFor, so the order of the
    // query does not matter.
    if (r.endpoint != endpoint || r.params != params) continue;
    if (!plan.empty()) {
      // A link that names a different plan is rejected. A link with no plan is accepted only when
      // the page's selected plan is the requested one. Without a requested plan, the plans are not
      // checked at all.
      if (!r.plan.empty() && r.plan != plan) continue;
      if (r.plan.empty()) {
        if (!page_plan) page_plan = internal::SelectedPlan(internal::DocStudyPlans(doc, page->url, prefix), page->url);
        if (*page_plan != plan) continue;
      }
    }
    return link;
  }
  return ErrSavedCourseRouteChanged();
}

Result<std::string> ResolveListingURL(const Token& token, webfetch::Navigator& navigator, const std::string& portal_url,
                                      const std::string& listing_url, const std::string& fallback_plan) {
  // A listing from another origin is refused before any page is loaded.
  if (!lpissession::SameOrigin(listing_url, portal_url)) return ErrSavedCourseRouteChanged();
  Route r = RouteFor(listing_url);
  if (r.plan.empty()) r.plan = fallback_plan;
  return NavigationURL(token, navigator, portal_url, r.plan, r.endpoint, r.params);
}

Result<Course> ResolveRoute(const Token& token, webfetch::Navigator& navigator, const std::string& portal_url,
                            const std::string& number, const std::string& plan, const std::string& endpoint,
                            const std::string& params, const std::string& term, WallTime now) {
  auto target = NavigationURL(token, navigator, portal_url, plan, endpoint, params);
  if (!target.ok()) return target.error();
  auto page = LoadAuthenticated(token, navigator, *target, portal_url);
  if (!page.ok()) return page.error();
  // page->url is where the load actually ended. SameListing checks that it still has the target's
  // origin and route.
  if (!SameListing(page->url, *target)) return ErrSavedCourseRouteChanged();
  auto courses = ParsePage(page->html, page->url, now);
  if (!courses.ok()) return courses.error();
  for (auto& c : *courses) {
    // The first row whose number and term marker both match is returned, with study_plan filled in
    // from the route's plan.
    if (c.number == number && c.semester == term) {
      c.study_plan = plan;
      return std::move(c);
    }
  }
  return ErrSavedCourseRouteChanged();
}

}  // namespace tav::lvcatalog

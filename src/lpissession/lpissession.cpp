/*
 * Works out the state of a portal session from HTML and URLs, using pure functions. The text
 * checks lower-case their input and search it for fixed markers or phrases. The link checks parse
 * the page, resolve each href against the page URL and keep only links on the portal's origin.
 * Authenticated gates SessionControlURL, which parses the page again and returns the first
 * resolved session-path link that ends in a requested page name.
 */
#include "lpissession/lpissession.h"

#include <re2/re2.h>

#include <array>
#include <cstdlib>

#include "base/html/html.h"
#include "base/text/text.h"
#include "base/url/url.h"

namespace tav::lpissession {

namespace {

// These are searched for in the collapsed, lower-cased visible body text, so they are stored in
// lower case with single blanks.
const std::array<std::string_view, 3> kRedirectPhrases = {
    "sie werden zu lpis weitergeleitet",
    "you are being redirected to lpis",
    "you will be redirected to lpis",
};

// Each is compared with a link's whole collapsed label, not as a substring.
const std::array<std::string_view, 4> kLogoutTexts = {"logout", "log out", "abmelden", "ausloggen"};

const std::array<std::string_view, 5> kNavigationTexts = {
    "lv anmelden", "studienplan", "prf anmelden", "meine anmeldungen", "prüfungsanmeldung",
};

// Exact equality only, so s must already be lower-cased and collapsed.
template <size_t N>
bool OneOf(const std::string& s, const std::array<std::string_view, N>& list) {
  for (auto v : list) {
    if (s == v) return true;
  }
  return false;
}

// Parses a URL for origin comparison: must parse, have a host and no user information.
bool OriginParts(std::string_view text, url::URL* out) {
  auto u = url::Parse(text);
  if (!u.ok() || u->host.empty() || u->has_user) return false;
  *out = std::move(*u);
  return true;
}

// Only b's scheme is checked for http(s); a must equal it, so both end up http(s).
bool SameOriginURL(const url::URL& a, const url::URL& b) {
  if (a.host.empty() || b.host.empty() || a.has_user || b.has_user) return false;
  if (b.scheme != "https" && b.scheme != "http") return false;
  if (a.scheme != b.scheme) return false;
  if (text::Lower(a.host) != text::Lower(b.host)) return false;
  auto port = [](const url::URL& u) { return u.port.empty() ? (u.scheme == "https" ? "443" : "80") : u.port; };
  return port(a) == port(b);
}

const html::Selector& LinkSelector() {
  // The static is built once, on first use, and shared by both link walks.
  static const html::Selector kSelector = html::Selector::MustParse("a[href]");
  return kSelector;
}

}  // namespace

// The markers are lower case because IsExpired searches lower-cased HTML.
const std::vector<std::string>& ExpiredMarkers() {
  static const std::vector<std::string> kMarkers = {
      "b3k_pagestatus_login",       "lpis session ist abgelaufen", "cookie ungültig",
      "bach-lpislg-prod",           "social-wu-microsoft",         "zweite sitzung aktiv",
      "eine zweite aktive sitzung", "2 sitzungen aktiv",
  };
  return kMarkers;
}

bool IsSessionPath(std::string_view path) {
  // The match is anchored at the start but open at the end, so "/kdcs/x/12/SP/more" matches and
  // "/help/SP" does not. The third segment must be digits.
  static const RE2 kPattern("^/kdcs/[^/]+/[0-9]+/[^/]+");
  return RE2::PartialMatch(path, kPattern);
}

bool IsExpired(std::string_view html) {
  // The whole markup is searched, attributes and scripts included, so a class name or a form
  // action can mark expiry.
  std::string lower = text::Lower(html);
  for (const auto& m : ExpiredMarkers()) {
    if (lower.find(m) != std::string::npos) return true;
  }
  return false;
}

bool AwaitingRedirect(std::string_view html) {
  static const html::Selector kFormOrPassword = html::Selector::MustParse("form, input[type='password']");
  static const html::Selector kScriptStyle = html::Selector::MustParse("script, style");
  html::Document doc = html::Document::Parse(html);
  // A form or a password field rules the page out before any text is read.
  if (doc.SelectFirst(kFormOrPassword)) return false;
  // Removing script and style keeps phrases inside code or CSS from counting.
  doc.RemoveAll(kScriptStyle);
  std::string collapsed = text::CollapseLower(doc.Body().Text());
  for (auto phrase : kRedirectPhrases) {
    if (collapsed.find(phrase) != std::string::npos) return true;
  }
  return false;
}

bool SameOrigin(std::string_view a, std::string_view b) {
  url::URL ua, ub;
  if (!OriginParts(a, &ua) || !OriginParts(b, &ub)) return false;
  return SameOriginURL(ua, ub);
}

bool Authenticated(std::string_view html_text, std::string_view page_url, std::string_view portal_url) {
  // The cheap string checks come first, so an off-origin page is rejected before any parsing.
  if (!SameOrigin(page_url, portal_url) || IsExpired(html_text)) return false;
  auto page = url::Parse(page_url);
  url::URL portal;
  if (!page.ok() || !OriginParts(portal_url, &portal)) return false;
  static const html::Selector kPassword = html::Selector::MustParse("input[type='password']");
  html::Document doc = html::Document::Parse(html_text);
  if (doc.SelectFirst(kPassword)) return false;
  for (auto& a : doc.Select(LinkSelector())) {
    std::string href = a.Attr("href").value_or("");
    // A missing href reads as empty. Empty and fragment-only hrefs are skipped.
    if (href.empty() || href[0] == '#') continue;
    auto ref = url::Parse(href);
    if (!ref.ok()) continue;
    url::URL resolved = url::Resolve(*page, *ref);
    if (!SameOriginURL(resolved, portal)) continue;
    std::string label = text::CollapseLower(a.Text());
    if (OneOf(label, kLogoutTexts)) return true;
    // A navigation label counts only on a session path, so "/help" labelled "Studienplan" fails.
    // On ".../204312/SP" the relative "DLVO" resolves to ".../204312/DLVO" and passes.
    if (IsSessionPath(resolved.Path()) && OneOf(label, kNavigationTexts)) return true;
  }
  return false;
}

std::string SessionControlURL(std::string_view html_text, std::string_view page_url, std::string_view portal_url,
                              const std::vector<std::string>& names) {
  if (!Authenticated(html_text, page_url, portal_url)) return "";
  auto page = url::Parse(page_url);
  url::URL portal;
  if (!page.ok() || !OriginParts(portal_url, &portal)) return "";
  html::Document doc = html::Document::Parse(html_text);
  for (auto& a : doc.Select(LinkSelector())) {
    std::string href = a.Attr("href").value_or("");
    auto ref = url::Parse(href);
    if (!ref.ok()) continue;
    // An href with neither a path nor a query, such as "#main", cannot lead to a control page.
    if (ref->raw_path.empty() && ref->raw_query.empty()) continue;
    url::URL resolved = url::Resolve(*page, *ref);
    // A fragment link that resolves to the page's own path and query is an in-page anchor. For
    // example, "SP#anchor" on ".../SP" is skipped.
    if (href.find('#') != std::string::npos && resolved.raw_path == page->raw_path &&
        resolved.raw_query == page->raw_query) {
      continue;
    }
    if (!SameOriginURL(resolved, portal)) continue;
    std::string path = resolved.Path();
    if (!IsSessionPath(path)) continue;
    // Links go in document order and, for each link, the names go in the given order. The leading
    // "/" keeps the name "SP" from matching a path ending in "DSP". The query is not part of the
    // path, so "DSP?x=1" matches "DSP" and is returned with its query.
    for (const auto& name : names) {
      std::string suffix = "/" + name;
      if (path.size() >= suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0) {
        return resolved.String();
      }
    }
  }
  return "";
}

}  // namespace tav::lpissession

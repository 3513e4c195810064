/*
 * Reads course pages for one course number. MatchingCourseRows finds rows whose first td names the
 * course, InspectCourseRow reads such a row for capacity, a registration form or link and full
 * markers, and BuildFormHint turns a chosen form into an action URL plus its index among forms
 * with that action. PreflightCheck loads the target page, retries once at the site root when the
 * page looks expired or left the origin, and asks LVFoundOnPage for exactly one row or an SPP
 * registration link. CapacityLog holds the only shared, mutex-guarded state.
 */
#include "coursepage/coursepage.h"

#include <re2/re2.h>

#include <cstdlib>

#include "base/text/text.h"
#include "base/url/url.h"
#include "lpissession/lpissession.h"

namespace tav::coursepage {

namespace {

const RE2& CapacityPattern() {
  // Captures "free / total"; e.g. "12 / 30" gives 12 and 30, and only the first pair in the text
  // is used.
  static const RE2 kRe(R"((\d+)\s*/\s*(\d+))");
  return kRe;
}
const RE2& SppPattern() {
  // SPP must follow ';', '&' or '?', so "XSPP=12" and the "ASPP=9" in "?SPP=123;ASPP=9" are not
  // read.
  static const RE2 kRe(R"([;&?]SPP=(\d+))");
  return kRe;
}
const RE2& FullWordPattern() {
  // "voll" counts only as a whole word: "kurs voll" and "(voll)" match, while "vollständig" and
  // "wundervoll" fail because a letter touches it.
  static const RE2 kRe(R"((^|[^[:alnum:]])voll([^[:alnum:]]|$))");
  return kRe;
}
const RE2& LineBreakPattern() {
  // Case-insensitive; covers <br>, <BR/> and <br />.
  static const RE2 kRe(R"((?i)<br\s*/?>)");
  return kRe;
}

// The form's action resolved against the page URL, or the page URL itself.
std::string ActionOf(const html::Node& form, const url::URL& page) {
  // A missing or empty action, or one that does not parse, falls back to the page URL, so such
  // forms all share that action in BuildFormHint.
  auto action = form.Attr("action");
  if (action && !action->empty()) {
    auto ref = url::Parse(*action);
    if (ref.ok()) return url::Resolve(page, *ref).String();
  }
  return page.String();
}

// Up to 18 digits stays below the long long maximum (about 9.2e18), so atoll cannot overflow;
// empty or longer input returns false.
bool ParseCount(const std::string& digits, long long* out) {
  if (digits.empty() || digits.size() > 18) return false;
  *out = std::atoll(digits.c_str());
  return true;
}

}  // namespace

bool MatchesCourseNumber(const html::Node& cell, std::string_view lv) {
  // Only the first td child of its tr qualifies; leading th cells are skipped, so in
  // "<th>Nr</th><td>1234</td>" the td matches.
  if (!cell.Is("td")) return false;
  html::Node row = cell.Parent();
  if (!row.Is("tr")) return false;
  html::Node first;
  for (const auto& child : row.ElementChildren()) {
    if (child.Is("td")) {
      first = child;
      break;
    }
  }
  if (!(first == cell)) return false;
  std::string cell_text = cell.Text();
  std::string_view trimmed = text::TrimSpace(cell_text);
  // Exact match after trimming, e.g. " 1234 ".
  if (trimmed == lv) return true;
  // Line breaks read as blanks only split words, so the number must begin the plain text.
  if (trimmed.substr(0, lv.size()) != lv) return false;
  // Breaks become spaces before reparsing, so "1234<br>VUE" reads as "1234 VUE" with first field
  // 1234, while "1234VUE" and "12345" keep a longer first field and fail.
  std::string inner = cell.InnerHtml();
  RE2::GlobalReplace(&inner, LineBreakPattern(), " ");
  auto fields = text::Fields(html::Document::Parse(inner).Text());
  return !fields.empty() && fields.front() == lv;
}

std::vector<html::Node> MatchingCourseRows(const html::Node& document, std::string_view lv) {
  static const html::Selector kRows = html::Selector::MustParse("tr");
  std::vector<html::Node> rows;
  // Only the first td of each tr is tested; the break stops at it whether or not it matches, so a
  // number in a later cell never selects the row.
  for (const auto& tr : document.Select(kRows)) {
    for (const auto& child : tr.ElementChildren()) {
      if (child.Is("td")) {
        if (MatchesCourseNumber(child, lv)) rows.push_back(tr);
        break;
      }
    }
  }
  return rows;
}

std::optional<Capacity> ParseRowCapacity(const html::Node& row) {
  static const html::Selector kCells = html::Selector::MustParse("td.capacity, [class*='capacity_entry']");
  // Cells are visited in document order and empty ones are skipped, but the first non-empty cell
  // decides: text without an "n / m" pair returns nullopt instead of trying later cells.
  for (const auto& cell : row.Select(kCells)) {
    std::string cell_text = cell.Text();
    std::string_view trimmed = text::TrimSpace(cell_text);
    if (trimmed.empty()) continue;
    std::string free_text, total_text;
    if (!RE2::PartialMatch(trimmed, CapacityPattern(), &free_text, &total_text)) return std::nullopt;
    Capacity c;
    // A count longer than 18 digits makes the whole capacity unknown.
    if (!ParseCount(free_text, &c.free) || !ParseCount(total_text, &c.total)) return std::nullopt;
    return c;
  }
  return std::nullopt;
}

bool IsRegisterButtonLabel(std::string_view lower) {
  // Substring test on lower-cased text, so "zur teilnehmen-seite" matches; "abmelden" contains
  // none of the stems.
  return ContainsAny(lower, {"anmeld", "registrier", "teilnehmen", "eintragen"});
}

bool FindEnabledRegisterButton(const html::Node& form) {
  static const html::Selector kSubmits = html::Selector::MustParse("input[type='submit']");
  static const html::Selector kButtons = html::Selector::MustParse("button");
  for (const auto& input : form.Select(kSubmits)) {
    // A disabled input is skipped, but a later enabled control in the same form can still qualify.
    if (input.HasAttr("disabled")) continue;
    if (IsRegisterButtonLabel(text::Lower(input.AttrOr("value")))) return true;
  }
  for (const auto& button : form.Select(kButtons)) {
    // A button without a type counts as a submit button; an explicit type is compared lower-cased,
    // so "SUBMIT" passes and "button" is skipped.
    if (auto type = button.Attr("type"); type && text::Lower(*type) != "submit") continue;
    if (button.HasAttr("disabled")) continue;
    if (IsRegisterButtonLabel(text::TrimSpace(text::Lower(button.Text())))) return true;
  }
  return false;
}

Result<FormTarget> BuildFormHint(const html::Node& document, const html::Node& form, std::string_view page_url) {
  static const html::Selector kForms = html::Selector::MustParse("form");
  auto page = url::Parse(page_url);
  if (!page.ok()) return page.error();
  FormTarget target;
  // The index counts only forms whose resolved action equals this one, in document order. E.g. the
  // second of two "LVA?x=1" forms gets 1, and a "/other" form before them is not counted.
  target.action_url = ActionOf(form, *page);
  int index = 0;
  for (const auto& f : document.Select(kForms)) {
    if (ActionOf(f, *page) != target.action_url) continue;
    if (f == form) {
      target.index = index;
      return target;
    }
    ++index;
  }
  // Reached when the node is not among this document's forms, e.g. a form from another parsed
  // document.
  return Errorf("couldn't locate the matched form among forms sharing action %s", target.action_url);
}

bool HrefHasSPP(std::string_view href, std::string_view spp) {
  if (spp.empty()) return false;
  // QuoteMeta makes the id literal, and the trailing (\D|$) keeps "12" from matching "SPP=123".
  // The pattern is compiled on each call.
  RE2 re("[;&?]SPP=" + RE2::QuoteMeta(spp) + R"((\D|$))");
  return re.ok() && RE2::PartialMatch(href, re);
}

std::string SppOf(std::string_view url) {
  std::string id;
  // Only the first SPP occurrence is returned, e.g. "123" from "DLVO?SPP=123;ASPP=9".
  if (RE2::PartialMatch(url, SppPattern(), &id)) return id;
  return "";
}

bool ContainsAny(std::string_view text, const std::vector<std::string_view>& phrases) {
  for (auto p : phrases) {
    if (text.find(p) != std::string_view::npos) return true;
  }
  return false;
}

bool HasFullMarker(std::string_view lower) {
  // "warteliste" alone counts as a full marker, so any row mentioning the waiting list is full
  // when it offers no form or link.
  return ContainsAny(lower, {"ausgebucht", "keine freien", "keine plätze", "keine plaetze", "warteliste"}) ||
         RE2::PartialMatch(lower, FullWordPattern());
}

void CapacityLog::Report(const std::string& label, std::string_view lv, const std::string& value) {
  {
    std::lock_guard<std::mutex> g(mu_);
    auto it = last_.find(label);
    // A repeated value for the same label is dropped, and a new value replaces the stored one;
    // 0/25, 0/25, 3/25 logs two lines.
    if (it != last_.end() && it->second == value) return;
    last_[label] = value;
  }
  // The log call runs after the lock is released, so mu_ is not held while it runs; with no log
  // function, values are only recorded.
  if (log_) log_("info", Sprintf("[%s] LV %s capacity: %s free.", label, std::string(lv), value));
}

RowInspection InspectCourseRow(const html::Node& row, const std::string& label, std::string_view lv, bool listing,
                               CapacityLog* capacity_log) {
  static const html::Selector kWaitlistBox = html::Selector::MustParse(".box.waitlist.possible");
  static const html::Selector kForms = html::Selector::MustParse("form");
  static const html::Selector kLinks = html::Selector::MustParse("a");
  RowInspection r;
  r.row_seen = true;
  std::string lower_text = text::Lower(row.Text());
  // The box needs all three classes box, waitlist and possible; otherwise the phrase must appear
  // in the lower-cased row text.
  r.waitlist_possible = static_cast<bool>(row.SelectFirst(kWaitlistBox)) ||
                        lower_text.find("wartelisteneintrag möglich") != std::string::npos;
  if (auto cap = ParseRowCapacity(row)) {
    r.capacity = cap;
    if (capacity_log) capacity_log->Report(label, lv, std::to_string(cap->free) + "/" + std::to_string(cap->total));
    // Zero free seats marks the row full even when a form exists; text markers below can also set
    // full.
    if (cap->free < 1) r.full = true;
  }
  for (const auto& form : row.Select(kForms)) {
    if (FindEnabledRegisterButton(form)) {
      r.form = form;
      // form_waitlist is only set when a form was found.
      r.form_waitlist = r.waitlist_possible;
      break;
    }
  }
  // Links are read only on non-listing pages and only when no form qualified; a link with an empty
  // href is skipped, so a later one can win.
  if (!r.form && !listing) {
    for (const auto& a : row.Select(kLinks)) {
      if (!IsRegisterButtonLabel(text::TrimSpace(text::Lower(a.Text())))) continue;
      std::string href = a.AttrOr("href");
      if (href.empty()) continue;
      r.register_link = href;
      break;
    }
  }
  // Text markers decide "full" only when nothing to register with was found; an unparsable
  // capacity alone never marks full.
  if (!r.form && r.register_link.empty() && HasFullMarker(lower_text)) r.full = true;
  return r;
}

std::optional<std::string> RootOf(std::string_view raw) {
  auto u = url::Parse(raw);
  if (!u.ok()) return std::nullopt;
  return u->scheme + "://" + u->HostPort() + "/";
}

Result<PreflightResult> PreflightCheck(const Token& token, webfetch::Navigator& navigator, const std::string& target,
                                       const std::string& lv) {
  auto loaded = navigator.LoadPage(token, target);
  // Load errors are returned unchanged.
  if (!loaded.ok()) return loaded.error();
  webfetch::Page page = std::move(*loaded);
  // An expired page or one from another origin, such as a login redirect, triggers one load of the
  // site root. If the root cannot be derived, fails to load or is not authenticated, the result is
  // session_expired with lv_found false. Otherwise the root page is searched instead.
  if (lpissession::IsExpired(page.html) || !lpissession::SameOrigin(page.url, target)) {
    auto root = RootOf(target);
    PreflightResult expired{false, true};
    if (!root) return expired;
    auto root_page = navigator.LoadPage(token, *root);
    if (!root_page.ok() || !lpissession::Authenticated(root_page->html, root_page->url, *root)) return expired;
    page = std::move(*root_page);
  }
  html::Document doc = html::Document::Parse(page.html);
  // The SPP comes from the requested target, not from the page finally loaded.
  return PreflightResult{LVFoundOnPage(doc, lv, SppOf(target)), false};
}

bool LVFoundOnPage(const html::Node& document, const std::string& lv, const std::string& spp) {
  static const html::Selector kLinks = html::Selector::MustParse("a");
  if (lv.empty()) return true;
  auto rows = MatchingCourseRows(document, lv);
  // When rows exist, exactly one must match; two rows mean not found, and links are not consulted.
  if (!rows.empty()) return rows.size() == 1;
  if (spp.empty()) return false;
  for (const auto& a : document.Select(kLinks)) {
    if (!IsRegisterButtonLabel(text::TrimSpace(text::Lower(a.Text())))) continue;
    // Only links labelled as registration count, and their SPP must equal the target's exactly, so
    // "SPP=1234" fails for spp 123.
    if (HrefHasSPP(a.AttrOr("href"), spp)) return true;
  }
  return false;
}

}  // namespace tav::coursepage

// One registration attempt (reach the course page, find the form, submit it at the right
// moment, classify the answer) and the waiting-list phase.
#include <algorithm>
#include <cstdlib>

#include "base/html/html.h"
#include "base/text/text.h"
#include "base/url/url.h"
#include "coursepage/coursepage.h"
#include "enroll/enroll.h"
#include "enroll/internal.h"
#include "lpissession/lpissession.h"
#include "lvcatalog/lvcatalog.h"

namespace tav::enroll::detail {

namespace {

// Reason string of a success that put the course on a waiting list. Report compares the
// classifier's reason to it and returns it as the kDone reason, and WaitlistPhase compares that
// reason to decide whether to go on to the next candidate.
constexpr std::string_view kWaitlistedReason = "waitlisted";

// An attempt that may be repeated. The reason is empty by default; it names why, such as
// course_ambiguous or registration_not_open, or carries the classifier's reason for a not-open
// answer.
AttemptResult Retry(std::string reason = "") { return AttemptResult{AttemptKind::kRetry, std::move(reason)}; }

// The first `td` child of a row (the null node when none).
html::Node FirstCell(const html::Node& row) {
  // FindForm uses this to read the course cell for the semester check; other element children,
  // such as `th`, are skipped.
  for (const auto& child : row.ElementChildren()) {
    if (child.Is("td")) return child;
  }
  return html::Node();
}

// The text is lowercased and trimmed before the label check, so a link's casing and surrounding
// whitespace do not affect whether it counts as a registration link.
bool RegisterLabel(const html::Node& element) {
  return coursepage::IsRegisterButtonLabel(std::string(text::TrimSpace(text::Lower(element.Text()))));
}

// host[:port] of a URL; empty when it does not parse.
std::string HostOf(const std::string& raw) {
  // Report uses this for the result page's host, trying the answer URL first and then the form
  // page's URL.
  auto u = url::Parse(raw);
  return u.ok() ? u->HostPort() : std::string();
}

}  // namespace

void Runner::NoteError(const Error& err) {
  // Only the first portal refusal is kept; later errors, refusals included, leave refused_
  // unchanged. ReachPage and WaitlistPhase read refused_ to stop refreshing and retrying.
  if (!refused_ && err.Is(webfetch::ErrPortalRefused())) refused_ = err;
}

void Runner::Dump(std::string_view name, std::string_view bytes) {
  // Uses the parameters' environment reader when one is set and the process environment otherwise.
  // WriteDebugDump decides whether a dump is written, and only a written dump is logged with its
  // path.
  const environment::EnvReader env = p_.env ? p_.env : environment::ProcessEnv();
  auto [path, written] = WriteDebugDump(environment::BuildProfile(), name, bytes, env);
  if (written) Debug("debug dump written: " + path.string());
}

// The page the portal browser already shows, when it is this course's page with exactly one
// usable registration form.
bool Runner::CurrentPageUsable(const std::string& plan_url, bool listing, const std::string& lv, webfetch::Page* out) {
  static const html::Selector kForms = html::Selector::MustParse("form");
  // Only a navigator that can report its current page is asked; with any other navigator,
  // ReachPage loads the page instead.
  auto* session = webfetch::As<webfetch::SessionChecker>(nav_);
  if (session == nullptr) return false;
  auto current = session->CurrentPage();
  if (!current) return false;
  // The shown page must be logged in for the plan's portal.
  if (!lpissession::Authenticated(current->html, current->url, plan_url)) return false;
  // For a listing plan, the page must be the plan URL itself, not just another page of the same
  // portal.
  if (listing && current->url != plan_url) return false;
  html::Document doc = html::Document::Parse(current->html);
  auto rows = coursepage::MatchingCourseRows(doc, lv);
  // Zero matching rows rule the page out, and so do two rows of the same course.
  if (rows.size() != 1) return false;
  std::vector<html::Node> forms;
  // Only forms with an enabled register button count, and exactly one must remain so the form to
  // submit is unambiguous.
  for (const auto& form : rows.front().Select(kForms)) {
    if (coursepage::FindEnabledRegisterButton(form)) forms.push_back(form);
  }
  if (forms.size() != 1) return false;
  auto target = coursepage::BuildFormHint(doc, forms.front(), current->url);
  // The form's action must be on the plan's origin; a hint that fails to build, or points
  // elsewhere, makes the page unusable.
  if (!target.ok() || !lpissession::SameOrigin(target->action_url, plan_url)) return false;
  *out = std::move(*current);
  return true;
}

// Runs four stages in order. Each stage returns either its product for the next stage or an
// AttemptResult that ends the attempt at once. `url_var` is the caller's stored URL for this
// course, and ReachPage may switch it to the portal root.
AttemptResult Runner::Attempt(std::string& url_var, const std::string& lv, const std::string& spp, bool is_backup,
                              bool waitlist_mode) {
  AttemptPlan plan;
  plan.label = is_backup ? "Fallback-LV" : "Course Planner";
  plan.plan_url = is_backup ? p_.fallback_url : p_.target_url;
  // The catalog decides whether the plan URL is a listing; a listing's live course page is
  // resolved on each attempt rather than loaded directly.
  plan.listing = catalog_->IsListingURL(plan.plan_url);
  // Every wait and load of the attempt runs under the current poll token, which WaitlistPhase may
  // have narrowed to an earlier deadline.
  plan.token = poll_;
  plan.lv = lv;
  plan.spp = spp;
  plan.is_backup = is_backup;
  plan.waitlist_mode = waitlist_mode;

  Step<webfetch::Page> reached = ReachPage(plan, url_var);
  if (auto* r = std::get_if<AttemptResult>(&reached)) return *r;
  Step<FoundForm> found = FindForm(plan, std::move(std::get<webfetch::Page>(reached)));
  if (auto* r = std::get_if<AttemptResult>(&found)) return *r;
  const FoundForm& form = std::get<FoundForm>(found);
  Step<Submitted> submitted = Submit(plan, form);
  if (auto* r = std::get_if<AttemptResult>(&submitted)) return *r;
  return Report(plan, form, std::get<Submitted>(submitted));
}

// Reaching the page: the wished course's page of this round, the page on screen, or a load; an
// expired session is refreshed through the portal root (`url_var` then becomes the root, also
// when the attempt ends here).
Runner::Step<webfetch::Page> Runner::ReachPage(const AttemptPlan& plan, std::string& url_var) {
  const std::string& label = plan.label;
  const std::string& plan_url = plan.plan_url;
  const bool listing = plan.listing;
  const Token& token = plan.token;
  const std::string& lv = plan.lv;
  const bool is_backup = plan.is_backup;
  const bool waitlist_mode = plan.waitlist_mode;

  std::optional<webfetch::Page> page;
  // A cached page only passes from a wished-course attempt to the backup attempt that follows it.
  // Each wished-course attempt drops any leftover, and the backup takes the page and clears the
  // cache, so the page is used at most once.
  if (!is_backup) {
    backup_cache_.reset();
  } else if (backup_cache_) {
    page = std::move(*backup_cache_);
    backup_cache_.reset();
    Debug("[" + label + "] using the page loaded for the wished course");
  }
  // The page already on screen is considered once per run (current_page_tried_). This happens only
  // for an immediate run of the wished course with a course number, outside waitlist mode. When
  // that page is unusable, the attempt loads the page as usual.
  if (!page && !is_backup && immediate_ && !waitlist_mode && !lv.empty() && !current_page_tried_) {
    current_page_tried_ = true;
    webfetch::Page current;
    if (CurrentPageUsable(plan_url, listing, lv, &current)) {
      Debug("[" + label + "] using the page already shown");
      page = std::move(current);
    }
  }
  bool no_page = false;
  if (!page) {
    // Placeholder error. Every branch below overwrites it except the login-required one, which
    // sets no_page so the placeholder is never read.
    Result<webfetch::Page> loaded = Error::New("no page");
    if (listing) {
      // Records when this listing resolution started.
      last_listing_ = Now();
      auto root = coursepage::RootOf(plan_url);
      // A listing URL without a portal root cannot be resolved, and it ends up as a load error
      // below.
      Result<std::string> live = root ? catalog_->ResolveListingURL(token, nav_, *root, plan_url, p_.catalog_study_plan)
                                      : Result<std::string>(Errorf("listing URL %q has no portal root", plan_url));
      // A resolution that needs a login yields no page; it goes to the session refresh below
      // instead of counting as a connection error.
      if (!live.ok() && catalog_->IsLoginRequired(live.error())) {
        no_page = true;
      } else if (!live.ok()) {
        loaded = live.error();
      } else {
        // The send time is stamped for the wished course only, right before its load.
        if (!is_backup) page_sent_ = Now().mono;
        loaded = TimedLoad(token, *live);
      }
    } else {
      if (!is_backup) page_sent_ = Now().mono;
      loaded = TimedLoad(token, url_var);
    }
    // A failed load, including a failed resolution, is logged and retried; NoteError keeps a
    // portal refusal so later steps stop.
    if (!no_page) {
      if (!loaded.ok()) {
        NoteError(loaded.error());
        Log("error", Sprintf("[%s] Connection error: %s", label, loaded.error().Message()));
        return Retry();
      }
      page = std::move(*loaded);
    }
  }

  // An expired session: refresh through the portal root.
  if (no_page || lpissession::IsExpired(page->html) || !lpissession::SameOrigin(page->url, url_var)) {
    // There is no refresh after a portal refusal or once the poll token is done; the attempt just
    // retries and the run's own checks end it.
    if (refused_ || token.Done()) return Retry();
    auto root = coursepage::RootOf(url_var);
    if (!root) return Retry();
    // The session is refreshed by loading the portal root under the same token.
    auto refreshed = TimedLoad(token, *root);
    if (!refreshed.ok()) {
      NoteError(refreshed.error());
      // A refusal is no login problem: the run's stop check reports it.
      if (refused_) return Retry();
      Log("warning", Sprintf("[%s] Connection to the university page failed while refreshing.", label));
      // The user is asked to log in; while login_pending_ stays set, it turns this attempt and
      // later ones into retries below.
      webfetch::PromptLogin(nav_);
      login_pending_ = true;
    } else if (lpissession::Authenticated(refreshed->html, refreshed->url, *root)) {
      url_var = *root;
      page = std::move(*refreshed);
    } else if (!webfetch::InteractiveLoginAllowed(nav_)) {
      Log("error", "Your university session has expired - please log in again.");
      login_required_ = true;
      return Retry();
    } else {
      Log("warning", Sprintf("[%s] Your university session has expired - please log in again.", label));
      webfetch::PromptLogin(nav_);
      login_pending_ = true;
    }
  }
  // While a login is pending, every attempt ends here as a retry. Once interactive login is not
  // allowed, the pending login also becomes a required one.
  if (login_pending_) {
    if (!webfetch::InteractiveLoginAllowed(nav_)) login_required_ = true;
    return Retry();
  }
  // For a listing plan, the page must be the plan's own listing and logged in. A root page reached
  // through the refresh fails this check, so the next attempt resolves the listing again.
  if (listing &&
      (!catalog_->SameListing(page->url, plan_url) || !lpissession::Authenticated(page->html, page->url, plan_url))) {
    Debug("[" + label + "] the listing page shown is not the plan's listing: " + page->url);
    return Retry();
  }
  return std::move(*page);
}

// Finding the form, following up to two registration links.
Runner::Step<Runner::FoundForm> Runner::FindForm(const AttemptPlan& plan, webfetch::Page first) {
  static const html::Selector kLinks = html::Selector::MustParse("a");
  static const html::Selector kForms = html::Selector::MustParse("form");
  const std::string& label = plan.label;
  const bool listing = plan.listing;
  const Token& token = plan.token;
  const std::string& lv = plan.lv;
  const std::string& spp = plan.spp;
  const bool is_backup = plan.is_backup;
  const bool waitlist_mode = plan.waitlist_mode;
  std::optional<webfetch::Page> page = std::move(first);
  html::Document doc = html::Document::Parse(page->html);
  html::Node form;
  bool form_waitlist = false;
  // Each pass examines one page. `hop` counts the links followed, and the break below stops after
  // two, so at most three pages are examined.
  for (int hop = 0;; ++hop) {
    std::string link;
    bool row_seen = false;
    if (!lv.empty()) {
      auto rows = coursepage::MatchingCourseRows(doc, lv);
      // Two or more rows of the course leave no unique form to submit.
      if (rows.size() > 1) return Retry("course_ambiguous");
      auto semester = p_.catalog_semesters.find(lv);
      // The semester check applies only when the catalog has a non-empty semester for this course
      // and there is exactly one row. The semester in the row's first cell must equal it;
      // otherwise nothing is submitted and the attempt retries.
      if (semester != p_.catalog_semesters.end() && !semester->second.empty() && rows.size() == 1) {
        const std::string found = lvcatalog::CourseCell(FirstCell(rows.front())).second;
        if (found != semester->second) {
          Debug("[" + label + "] semester " + found + " on the page, " + semester->second + " in the catalog");
          return Retry();
        }
      }
      bool full = false;
      // At most one row is left after the ambiguity check, so these assignments take that single
      // row's inspection.
      for (const auto& row : rows) {
        coursepage::RowInspection seen = coursepage::InspectCourseRow(row, label, lv, listing, &capacity_log_);
        row_seen = row_seen || seen.row_seen;
        full = seen.full;
        form = seen.form;
        // A waiting-list form only counts when the row actually has a form.
        form_waitlist = seen.form && seen.form_waitlist;
        link = seen.register_link;
      }
      if (row_seen) {
        // The attempt goes on for a row that is neither full nor waiting-list-only, or, in
        // waitlist mode, for a waiting-list form. Example: a full row offering a waiting-list form
        // gives course_full outside waitlist mode, while in waitlist mode it goes on with that
        // form.
        const bool goes_on = (!full && !form_waitlist) || (waitlist_mode && form_waitlist);
        if (!goes_on) {
          // When the backup course shares this URL, the page just read is kept for the backup
          // attempt, which then needs no second load.
          if (!is_backup && p_.fallback_url == p_.target_url) backup_cache_ = *page;
          return AttemptResult{AttemptKind::kFull, "course_full"};
        }
        // A visible row with neither a form nor a registration link means registration is not open
        // yet.
        if (!form && link.empty()) return Retry("registration_not_open");
      }
    }
    // With no matching row on a non-listing page, such as the portal root after a refresh, a
    // registration link is searched directly. The first choice is a link whose href carries the
    // plan's SPP. When no course number is set, the fallback is the first registration link with a
    // non-empty href.
    if (!row_seen && !listing && !form && link.empty()) {
      if (!spp.empty()) {
        for (const auto& a : doc.Select(kLinks)) {
          if (RegisterLabel(a) && coursepage::HrefHasSPP(a.AttrOr("href"), spp)) {
            link = a.AttrOr("href");
            break;
          }
        }
      }
      if (lv.empty() && link.empty()) {
        for (const auto& a : doc.Select(kLinks)) {
          if (RegisterLabel(a) && !a.AttrOr("href").empty()) {
            link = a.AttrOr("href");
            Log("info",
                Sprintf("[%s] No specific LV requested - following the first available registration link.", label));
            break;
          }
        }
      }
    }
    // The loop stops once a form is found, when there is no link to follow, or after the second
    // followed link.
    if (form || link.empty() || hop == 2) break;

    // The link is resolved against the URL of the page it was found on, so relative hrefs work.
    auto base = url::Parse(page->url);
    if (!base.ok()) {
      Log("error", Sprintf("[%s] Failed to parse base URL for register link: %s", label, base.error().Message()));
      return Retry();
    }
    auto ref = url::Parse(link);
    if (!ref.ok()) {
      Log("error", Sprintf("[%s] Failed to parse register link: %s", label, ref.error().Message()));
      return Retry();
    }
    auto next = TimedLoad(token, url::Resolve(*base, *ref).String());
    if (!next.ok()) {
      NoteError(next.error());
      Log("error", Sprintf("[%s] Following the register link failed: %s", label, next.error().Message()));
      return Retry();
    }
    page = std::move(*next);
    doc = html::Document::Parse(page->html);
  }
  // Without a course number there is no row to take the form from, so the first form on the last
  // page with an enabled register button is used.
  if (!form && lv.empty()) {
    for (const auto& candidate : doc.Select(kForms)) {
      if (coursepage::FindEnabledRegisterButton(candidate)) {
        form = candidate;
        break;
      }
    }
  }
  // When the last page examined has no form, it is dumped and the attempt retries.
  if (!form) {
    Dump(kDumpPage, page->html);
    return Retry();
  }
  return FoundForm{std::move(*page), std::move(doc), form, form_waitlist};
}

// Submitting: the form hint, the earliest moment, the authorization and the request itself.
Runner::Step<Runner::Submitted> Runner::Submit(const AttemptPlan& plan, const FoundForm& found) {
  const std::string& label = plan.label;
  const Token& token = plan.token;
  const std::string& lv = plan.lv;
  const bool is_backup = plan.is_backup;
  const bool waitlist_mode = plan.waitlist_mode;
  const webfetch::Page* page = &found.page;
  const html::Document& doc = found.doc;
  const html::Node& form = found.form;
  const bool form_waitlist = found.waitlist;
  // The hint records the form's action URL and its index in the document. Together with the course
  // number and the waiting-list flag, it lets the navigator find the same form when it submits.
  auto target = coursepage::BuildFormHint(doc, form, page->url);
  if (!target.ok()) {
    Log("error", Sprintf("[%s] Internal error building form hint: %s", label, target.error().Message()));
    return Retry();
  }
  webfetch::FormHint hint;
  hint.action_url = target->action_url;
  hint.index = target->index;
  hint.course_number = lv;
  hint.waitlist_only = form_waitlist;
  // Once a waiting-list entry is confirmed, the waitlist phase only submits waiting-list forms; a
  // regular form is left alone here and the attempt retries.
  if (waitlist_mode && !confirmed_.empty() && !hint.waitlist_only) return Retry();

  // Submissions are held until kSubmitNotBefore before the opening. When SleepUntil returns true,
  // the attempt retries instead of submitting.
  const MonoTime not_before = opening_.mono - kSubmitNotBefore;
  if (Now().mono < not_before && SleepUntil(token, not_before)) return Retry();

  Log("info", Sprintf("[%s] Registration form found. Submitting...", label));
  if (hint.waitlist_only) Log("info", Sprintf("[%s] Joining the waitlist for LV %s...", label, lv));
  // This is the last check before authorization; a done token sends nothing.
  if (token.Done()) return Retry();
  // A waiting-list form is authorized through the waiting-list extension when one is set, and
  // anything else through Submitting. A non-empty error refuses: the run fails with
  // kFailNotAuthorized and no request is sent.
  Error authorized = hint.waitlist_only && waitlist_events_ != nullptr
                         ? waitlist_events_->SubmittingWaitlist(lv, is_backup)
                         : events_.Submitting(lv, is_backup);
  if (authorized) {
    Debug("submission not authorized: " + authorized.Message());
    Log("error", "Could not safely authorize registration. No request was sent.");
    Fail(kFailNotAuthorized);
    return AttemptResult{AttemptKind::kRefused, ""};
  }

  // The submission has a bound of its own, independent of the retry deadline, so a submission
  // started shortly before that deadline is not cut off.
  auto [submit_ctx, release] = WithTimeout(outer_, kSubmissionTimeout);
  // The wall-clock times around the request become the submitted and confirmed times of the result
  // page.
  const WallTime submitted = Now().wall;
  Result<webfetch::Page> answer = nav_.SubmitFormByHint(submit_ctx, hint);
  const WallTime answered = Now().wall;
  release();

  if (!answer.ok()) {
    // A changed form is reported before anything is sent. It counts as a rejection, and the
    // attempt retries with a fresh look at the page.
    if (answer.error().Is(webfetch::ErrFormChanged())) {
      Debug("[" + label + "] " + answer.error().Message());
      events_.SubmissionRejected();
      return Retry();
    }
    // Any other error leaves open whether the portal registered the request, so the run ends as
    // uncertain rather than risk a second registration. The form page is dumped.
    NoteError(answer.error());
    Debug("[" + label + "] submit error: " + answer.error().Message());
    Log("warning",
        Sprintf("[%s] The portal did not return a verifiable result after submit. Stopping to avoid a duplicate "
                "registration.",
                label));
    Dump(kDumpSubmitSource, page->html);
    return AttemptResult{AttemptKind::kUncertain, std::string(kReasonDispatchError)};
  }
  return Submitted{std::move(hint), std::move(*answer), submitted, answered};
}

// Reporting: the portal's answer classified and, on success, the result page.
AttemptResult Runner::Report(const AttemptPlan& plan, const FoundForm& found, const Submitted& sent) {
  const std::string& label = plan.label;
  const std::string& lv = plan.lv;
  const bool is_backup = plan.is_backup;
  const bool waitlist_mode = plan.waitlist_mode;
  const webfetch::Page* page = &found.page;
  const webfetch::Page* answer = &sent.answer;
  const webfetch::FormHint& hint = sent.hint;
  const WallTime submitted = sent.submitted;
  const WallTime answered = sent.answered;
  // The answer is dumped whatever its classification.
  Dump(kDumpSubmitResult, answer->html);
  // Classification uses the answer's URL and the URL of the page the form came from, together with
  // this single course number.
  coursepage::Classification verdict =
      coursepage::ClassifySubmissionResult(answer->html, answer->url, page->url, std::vector<std::string>{lv});
  // A waiting-list submission is only trusted when the portal confirms a waiting-list entry. Any
  // other verdict except uncertain, a plain registration success included, becomes uncertain with
  // result_unrecognized.
  if (hint.waitlist_only && verdict.reason != kWaitlistedReason && verdict.kind != coursepage::ResultKind::kUncertain) {
    verdict = coursepage::Classification{coursepage::ResultKind::kUncertain, "result_unrecognized"};
  }
  Debug("[" + label + "] answer: " + std::string(coursepage::KindName(verdict.kind)) + " " + verdict.reason);

  switch (verdict.kind) {
    case coursepage::ResultKind::kFull:
      events_.SubmissionRejected();
      // The fallback warning is logged only for the wished course when a fallback URL is set.
      if (!is_backup && !fallback_load_.empty()) {
        Log("warning", Sprintf("[%s] Course appears FULL or WAITLISTED. Checking Prio-2 fallback...", label));
      }
      return AttemptResult{AttemptKind::kFull, "course_full"};
    case coursepage::ResultKind::kNotOpen:
      // A not-open answer counts as a rejection and is retried with the classifier's reason.
      events_.SubmissionRejected();
      return Retry(verdict.reason);
    case coursepage::ResultKind::kUncertain:
      // An unrecognized answer may still be a registration, so the attempt ends without retry.
      Log("warning", Sprintf("[%s] Registration was sent, but LPIS did not return a recognizable confirmation. No "
                             "retry will be sent.",
                             label));
      return AttemptResult{AttemptKind::kUncertain, verdict.reason};
    case coursepage::ResultKind::kSuccess:
      break;
  }

  Log("success", Sprintf("[%s] Registration confirmed by the university portal.", label));
  const bool waitlisted = verdict.reason == kWaitlistedReason;
  ResultPage result;
  result.outcome = waitlisted ? ResultPage::Outcome::kWaitlisted : ResultPage::Outcome::kEnrolled;
  // The host comes from the answer URL, or from the form page's URL when the answer URL does not
  // parse.
  result.host = HostOf(answer->url);
  if (result.host.empty()) result.host = HostOf(page->url);
  result.courses = {lv};
  result.submitted = submitted;
  result.confirmed = answered;
  result.url = page->url;
  // In the waitlist phase, a confirmed waiting-list entry is collected instead of reported. The
  // first result page is kept as the template for FinishWaitlist, and the course is added to
  // confirmed_. The kDone result with the waitlisted reason tells WaitlistPhase to go on to the
  // next course.
  const bool collecting = waitlist_mode && hint.waitlist_only && waitlisted;
  if (collecting) {
    if (!first_waitlist_page_) first_waitlist_page_ = result;
    confirmed_.push_back(lv);
    last_confirmation_ = answered;
    if (waitlist_progress_ != nullptr) waitlist_progress_->WaitlistConfirmed(lv, is_backup);
    return AttemptResult{AttemptKind::kDone, std::string(kWaitlistedReason)};
  }
  // The result page's title starts the notification, and a missing course number shows as
  // Wunsch-LV, e.g. "Erfolgreich angemeldet für LV 1234!".
  events_.Notify("Tavolenda", Sprintf("%s für LV %s!", ResultTitles(result).first, lv.empty() ? "Wunsch-LV" : lv));
  ReportResult(RenderResultPage(result), waitlisted);
  return AttemptResult{AttemptKind::kDone, ""};
}

// Tries to join the waiting list of the wished course and then the backup. Returns true when the
// run has ended: reported, failed, or finished with collected entries. Returns false only when no
// entry was confirmed and nothing ended the run.
bool Runner::WaitlistPhase(int attempts_made) {
  struct Candidate {
    std::string* url;
    const std::string* lv;
    const std::string* spp;
    bool is_backup;
  };
  // Pointers to the stored URLs let Attempt switch them to the portal root for later attempts.
  const Candidate candidates[] = {
      {&target_load_, &p_.target_lv, &target_spp_, false},
      {&fallback_load_, &p_.fallback_lv, &fallback_spp_, true},
  };
  std::vector<std::string> tried;
  bool narrowed = false;
  for (const auto& c : candidates) {
    // A course without a URL is skipped. So is a backup with the same course number as one already
    // tried, so one course is never joined twice.
    if (c.url->empty() || std::find(tried.begin(), tried.end(), *c.lv) != tried.end()) continue;
    tried.push_back(*c.lv);
    AttemptResult r = Attempt(*c.url, *c.lv, *c.spp, c.is_backup, true);
    // An uncertain answer ends the run at once, even when entries are already confirmed.
    if (r.kind == AttemptKind::kUncertain) {
      ReportUncertain(r.reason, *c.lv, c.is_backup);
      return true;
    }
    if (r.kind == AttemptKind::kDone && r.reason == kWaitlistedReason) {
      // The first confirmed entry bounds the rest of the phase: poll_ is replaced by a token
      // ending kWaitlistNarrowing from now, and its release is kept in releases_.
      if (!narrowed) {
        // The second waiting list gets a bounded chance.
        narrowed = true;
        auto [bounded, release] = WithDeadline(poll_, Now().mono + kWaitlistNarrowing);
        poll_ = bounded;
        releases_.push_back(release);
      }
      continue;
    }
    // A regular success or a refused authorization has already reported its end.
    if (r.kind == AttemptKind::kDone || r.kind == AttemptKind::kRefused) return true;
    // Retry or full. A confirmed entry is never given up for a later failure.
    if (!confirmed_.empty() && (login_required_ || refused_ || poll_.Done())) break;
    // When the deadline passes with no entry, StopCheck reports the end.
    if (poll_.Done()) {
      StopCheck(attempts_made);
      return true;
    }
    if (login_required_) {
      Fail(kFailLoginRequired);
      return true;
    }
    if (StopCheck(attempts_made)) return true;
  }
  // Without any confirmed entry, the phase has nothing to report; otherwise the collected entries
  // are reported together.
  if (confirmed_.empty()) return false;
  FinishWaitlist();
  return true;
}

void Runner::FinishWaitlist() {
  // This is reached only with at least one confirmed entry, and Report sets first_waitlist_page_
  // together with the first one. The first page supplies host, URL and submission time; the course
  // list and confirmation time below cover every entry.
  ResultPage page = *first_waitlist_page_;
  page.outcome = ResultPage::Outcome::kWaitlisted;
  page.courses = confirmed_;
  page.waitlist_summary = true;
  page.confirmed = last_confirmation_;
  std::string joined;
  // Course numbers are joined with ", ", e.g. "1234, 5678", and an empty number shows as
  // Wunsch-LV.
  for (const auto& lv : confirmed_) {
    if (!joined.empty()) joined += ", ";
    joined += lv.empty() ? "Wunsch-LV" : lv;
  }
  // A single entry gets the singular text; any other count gets the text for both.
  events_.Notify("Tavolenda", confirmed_.size() == 1 ? Sprintf("Wartelisteneintrag bestätigt für LV %s!", joined)
                                                     : Sprintf("Beide Wartelisteneinträge bestätigt: LV %s!", joined));
  ReportResult(RenderResultPage(page), true);
}

}  // namespace tav::enroll::detail

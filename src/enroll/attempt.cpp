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

constexpr std::string_view kWaitlistedReason = "waitlisted";

html::Selector Sel(std::string_view text) {
  auto s = html::Selector::Parse(text);
  if (!s.ok()) std::abort();
  return *s;
}

AttemptResult Retry(std::string reason = "") { return AttemptResult{AttemptKind::kRetry, std::move(reason)}; }

// The first `td` child of a row (the null node when none).
html::Node FirstCell(const html::Node& row) {
  for (const auto& child : row.ElementChildren()) {
    if (child.Is("td")) return child;
  }
  return html::Node();
}

bool RegisterLabel(const html::Node& element) {
  return coursepage::isRegisterButtonLabel(std::string(text::TrimSpace(text::Lower(element.Text()))));
}

// host[:port] of a URL; empty when it does not parse.
std::string HostOf(const std::string& raw) {
  auto u = url::Parse(raw);
  return u.ok() ? u->HostPort() : std::string();
}

}  // namespace

void Runner::noteError(const Error& err) {
  if (!refused_ && err.Is(webfetch::ErrPortalRefused())) refused_ = err;
}

bool Runner::interactiveLoginAllowed() {
  auto* policy = webfetch::As<webfetch::LoginPolicy>(nav_);
  return policy == nullptr || policy->InteractiveLoginAllowed();
}

void Runner::promptLogin() {
  if (auto* prompter = webfetch::As<webfetch::LoginPrompter>(nav_)) prompter->PromptLogin();
}

void Runner::dump(std::string_view name, std::string_view bytes) {
  const environment::EnvReader env = p_.Env ? p_.Env : environment::ProcessEnv();
  auto [path, written] = writeDebugDump(environment::BuildProfile(), name, bytes, env);
  if (written) debug("debug dump written: " + path.string());
}

// The page the portal browser already shows, when it is this course's page with exactly one
// usable registration form.
bool Runner::currentPageUsable(const std::string& plan_url, bool listing, const std::string& lv, webfetch::Page* out) {
  static const html::Selector kForms = Sel("form");
  auto* session = webfetch::As<webfetch::SessionChecker>(nav_);
  if (session == nullptr) return false;
  auto current = session->CurrentPage();
  if (!current) return false;
  if (!lpissession::Authenticated(current->html, current->url, plan_url)) return false;
  if (listing && current->url != plan_url) return false;
  html::Document doc = html::Document::Parse(current->html);
  auto rows = coursepage::matchingCourseRows(doc, lv);
  if (rows.size() != 1) return false;
  std::vector<html::Node> forms;
  for (const auto& form : rows.front().Select(kForms)) {
    if (coursepage::findEnabledRegisterButton(form)) forms.push_back(form);
  }
  if (forms.size() != 1) return false;
  auto target = coursepage::buildFormHint(doc, forms.front(), current->url);
  if (!target.ok() || !lpissession::SameOrigin(target->action_url, plan_url)) return false;
  *out = std::move(*current);
  return true;
}

AttemptResult Runner::attempt(std::string& url_var, const std::string& lv, const std::string& spp, bool is_backup,
                              bool waitlist_mode) {
  static const html::Selector kLinks = Sel("a");
  static const html::Selector kForms = Sel("form");
  const std::string label = is_backup ? "Fallback-LV" : "Course Planner";
  const std::string& plan_url = is_backup ? p_.FallbackURL : p_.TargetURL;
  const bool listing = catalog_->IsListingURL(plan_url);
  const Token ctx = poll_;

  // Reaching the page: the wished course's page of this round, the page on screen, or a load.
  std::optional<webfetch::Page> page;
  if (!is_backup) {
    backup_cache_.reset();
  } else if (backup_cache_) {
    page = std::move(*backup_cache_);
    backup_cache_.reset();
    debug("[" + label + "] using the page loaded for the wished course");
  }
  if (!page && !is_backup && immediate_ && !waitlist_mode && !lv.empty() && !current_page_tried_) {
    current_page_tried_ = true;
    webfetch::Page current;
    if (currentPageUsable(plan_url, listing, lv, &current)) {
      debug("[" + label + "] using the page already shown");
      page = std::move(current);
    }
  }
  bool no_page = false;
  if (!page) {
    Result<webfetch::Page> loaded = Error::New("no page");
    if (listing) {
      last_listing_ = now();
      auto root = coursepage::rootOf(plan_url);
      Result<std::string> live = root ? catalog_->ResolveListingURL(ctx, nav_, *root, plan_url, p_.CatalogStudyPlan)
                                      : Result<std::string>(Errorf("listing URL %q has no portal root", plan_url));
      if (!live.ok() && catalog_->IsLoginRequired(live.error())) {
        no_page = true;
      } else if (!live.ok()) {
        loaded = live.error();
      } else {
        loaded = nav_.LoadPage(ctx, *live);
      }
    } else {
      loaded = nav_.LoadPage(ctx, url_var);
    }
    if (!no_page) {
      if (!loaded.ok()) {
        noteError(loaded.error());
        log("error", Sprintf("[%s] Connection error: %s", label, loaded.error().Message()));
        return Retry();
      }
      page = std::move(*loaded);
    }
  }

  // An expired session: refresh through the portal root.
  if (no_page || lpissession::IsExpired(page->html) || !lpissession::SameOrigin(page->url, url_var)) {
    if (refused_ || ctx.Done()) return Retry();
    auto root = coursepage::rootOf(url_var);
    if (!root) return Retry();
    auto refreshed = nav_.LoadPage(ctx, *root);
    if (!refreshed.ok()) {
      noteError(refreshed.error());
      // A refusal is no login problem: the run's stop check reports it.
      if (refused_) return Retry();
      log("warning", Sprintf("[%s] Connection to the university page failed while refreshing.", label));
      promptLogin();
      login_pending_ = true;
    } else if (lpissession::Authenticated(refreshed->html, refreshed->url, *root)) {
      url_var = *root;
      page = std::move(*refreshed);
    } else if (!interactiveLoginAllowed()) {
      log("error", "Your university session has expired - please log in again.");
      login_required_ = true;
      return Retry();
    } else {
      log("warning", Sprintf("[%s] Your university session has expired - please log in again.", label));
      promptLogin();
      login_pending_ = true;
    }
  }
  if (login_pending_) {
    if (!interactiveLoginAllowed()) login_required_ = true;
    return Retry();
  }
  if (listing &&
      (!catalog_->SameListing(page->url, plan_url) || !lpissession::Authenticated(page->html, page->url, plan_url))) {
    debug("[" + label + "] the listing page shown is not the plan's listing: " + page->url);
    return Retry();
  }

  // Finding the form, following up to two registration links.
  html::Document doc = html::Document::Parse(page->html);
  html::Node form;
  bool form_waitlist = false;
  for (int hop = 0;; ++hop) {
    std::string link;
    bool row_seen = false;
    if (!lv.empty()) {
      auto rows = coursepage::matchingCourseRows(doc, lv);
      if (rows.size() > 1) return Retry("course_ambiguous");
      auto semester = p_.CatalogSemesters.find(lv);
      if (semester != p_.CatalogSemesters.end() && !semester->second.empty() && rows.size() == 1) {
        const std::string found = lvcatalog::CourseCell(FirstCell(rows.front())).second;
        if (found != semester->second) {
          debug("[" + label + "] semester " + found + " on the page, " + semester->second + " in the catalog");
          return Retry();
        }
      }
      bool full = false;
      for (const auto& row : rows) {
        coursepage::RowInspection seen = coursepage::inspectCourseRow(row, label, lv, listing, &capacity_log_);
        row_seen = row_seen || seen.row_seen;
        full = seen.full;
        form = seen.form;
        form_waitlist = seen.form && seen.form_waitlist;
        link = seen.register_link;
      }
      if (row_seen) {
        const bool goes_on = (!full && !form_waitlist) || (waitlist_mode && form_waitlist);
        if (!goes_on) {
          if (!is_backup && p_.FallbackURL == p_.TargetURL) backup_cache_ = *page;
          return AttemptResult{AttemptKind::kFull, "course_full"};
        }
        if (!form && link.empty()) return Retry("registration_not_open");
      }
    }
    if (!row_seen && !listing && !form && link.empty()) {
      if (!spp.empty()) {
        for (const auto& a : doc.Select(kLinks)) {
          if (RegisterLabel(a) && coursepage::hrefHasSPP(a.AttrOr("href"), spp)) {
            link = a.AttrOr("href");
            break;
          }
        }
      }
      if (lv.empty() && link.empty()) {
        for (const auto& a : doc.Select(kLinks)) {
          if (RegisterLabel(a) && !a.AttrOr("href").empty()) {
            link = a.AttrOr("href");
            log("info",
                Sprintf("[%s] No specific LV requested - following the first available registration link.", label));
            break;
          }
        }
      }
    }
    if (form || link.empty() || hop == 2) break;

    auto base = url::Parse(page->url);
    if (!base.ok()) {
      log("error", Sprintf("[%s] Failed to parse base URL for register link: %s", label, base.error().Message()));
      return Retry();
    }
    auto ref = url::Parse(link);
    if (!ref.ok()) {
      log("error", Sprintf("[%s] Failed to parse register link: %s", label, ref.error().Message()));
      return Retry();
    }
    auto next = nav_.LoadPage(ctx, url::Resolve(*base, *ref).String());
    if (!next.ok()) {
      noteError(next.error());
      log("error", Sprintf("[%s] Following the register link failed: %s", label, next.error().Message()));
      return Retry();
    }
    page = std::move(*next);
    doc = html::Document::Parse(page->html);
  }
  if (!form && lv.empty()) {
    for (const auto& candidate : doc.Select(kForms)) {
      if (coursepage::findEnabledRegisterButton(candidate)) {
        form = candidate;
        break;
      }
    }
  }
  if (!form) {
    dump(kDumpPage, page->html);
    return Retry();
  }

  // Submitting.
  auto target = coursepage::buildFormHint(doc, form, page->url);
  if (!target.ok()) {
    log("error", Sprintf("[%s] Internal error building form hint: %s", label, target.error().Message()));
    return Retry();
  }
  webfetch::FormHint hint;
  hint.ActionURL = target->action_url;
  hint.Index = target->index;
  hint.CourseNumber = lv;
  hint.WaitlistOnly = form_waitlist;
  if (waitlist_mode && !confirmed_.empty() && !hint.WaitlistOnly) return Retry();

  const MonoTime not_before = opening_.mono - kSubmitNotBefore;
  if (now().mono < not_before && SleepUntil(ctx, not_before)) return Retry();

  log("info", Sprintf("[%s] Registration form found. Submitting...", label));
  if (hint.WaitlistOnly) log("info", Sprintf("[%s] Joining the waitlist for LV %s...", label, lv));
  if (ctx.Done()) return Retry();
  Error authorized = hint.WaitlistOnly && waitlist_events_ != nullptr
                         ? waitlist_events_->SubmittingWaitlist(lv, is_backup)
                         : events_.Submitting(lv, is_backup);
  if (authorized) {
    debug("submission not authorized: " + authorized.Message());
    log("error", "Could not safely authorize registration. No request was sent.");
    fail(kFailNotAuthorized);
    return AttemptResult{AttemptKind::kRefused, ""};
  }

  // The submission has a bound of its own, independent of the retry deadline, so a submission
  // started shortly before that deadline is not cut off.
  auto [submit_ctx, release] = WithTimeout(outer_, kSubmissionTimeout);
  const WallTime submitted = now().wall;
  Result<webfetch::Page> answer = nav_.SubmitFormByHint(submit_ctx, hint);
  const WallTime answered = now().wall;
  release();

  if (!answer.ok()) {
    if (answer.error().Is(webfetch::ErrFormChanged())) {
      debug("[" + label + "] " + answer.error().Message());
      events_.SubmissionRejected();
      return Retry();
    }
    noteError(answer.error());
    debug("[" + label + "] submit error: " + answer.error().Message());
    log("warning",
        Sprintf("[%s] The portal did not return a verifiable result after submit. Stopping to avoid a duplicate "
                "registration.",
                label));
    dump(kDumpSubmitSource, page->html);
    return AttemptResult{AttemptKind::kUncertain, std::string(kReasonDispatchError)};
  }

  dump(kDumpSubmitResult, answer->html);
  coursepage::Classification verdict =
      coursepage::classifySubmissionResult(answer->html, answer->url, page->url, std::vector<std::string>{lv});
  if (hint.WaitlistOnly && verdict.reason != kWaitlistedReason && verdict.kind != coursepage::ResultKind::kUncertain) {
    verdict = coursepage::Classification{coursepage::ResultKind::kUncertain, "result_unrecognized"};
  }
  debug("[" + label + "] answer: " + std::string(coursepage::KindName(verdict.kind)) + " " + verdict.reason);

  switch (verdict.kind) {
    case coursepage::ResultKind::kFull:
      events_.SubmissionRejected();
      if (!is_backup && !fallback_load_.empty()) {
        log("warning", Sprintf("[%s] Course appears FULL or WAITLISTED. Checking Prio-2 fallback...", label));
      }
      return AttemptResult{AttemptKind::kFull, "course_full"};
    case coursepage::ResultKind::kNotOpen:
      events_.SubmissionRejected();
      return Retry(verdict.reason);
    case coursepage::ResultKind::kUncertain:
      log("warning", Sprintf("[%s] Registration was sent, but LPIS did not return a recognizable confirmation. No "
                             "retry will be sent.",
                             label));
      return AttemptResult{AttemptKind::kUncertain, verdict.reason};
    case coursepage::ResultKind::kSuccess:
      break;
  }

  log("success", Sprintf("[%s] Registration confirmed by the university portal.", label));
  const bool waitlisted = verdict.reason == kWaitlistedReason;
  ResultPage result;
  result.outcome = waitlisted ? ResultPage::Outcome::kWaitlisted : ResultPage::Outcome::kEnrolled;
  result.host = HostOf(answer->url);
  if (result.host.empty()) result.host = HostOf(page->url);
  result.courses = {lv};
  result.submitted = submitted;
  result.confirmed = answered;
  result.url = page->url;
  const bool collecting = waitlist_mode && hint.WaitlistOnly && waitlisted;
  if (collecting) {
    if (!first_waitlist_page_) first_waitlist_page_ = result;
    confirmed_.push_back(lv);
    last_confirmation_ = answered;
    if (waitlist_progress_ != nullptr) waitlist_progress_->WaitlistConfirmed(lv, is_backup);
    return AttemptResult{AttemptKind::kDone, std::string(kWaitlistedReason)};
  }
  events_.Notify("Tavolenda", Sprintf("%s für LV %s!", resultTitles(result).first, lv.empty() ? "Wunsch-LV" : lv));
  reportResult(renderResultPage(result), waitlisted);
  return AttemptResult{AttemptKind::kDone, ""};
}

bool Runner::waitlistPhase(int attempts_made) {
  struct Candidate {
    std::string* url;
    const std::string* lv;
    const std::string* spp;
    bool is_backup;
  };
  const Candidate candidates[] = {
      {&target_load_, &p_.TargetLV, &target_spp_, false},
      {&fallback_load_, &p_.FallbackLV, &fallback_spp_, true},
  };
  std::vector<std::string> tried;
  bool narrowed = false;
  for (const auto& c : candidates) {
    if (c.url->empty() || std::find(tried.begin(), tried.end(), *c.lv) != tried.end()) continue;
    tried.push_back(*c.lv);
    AttemptResult r = attempt(*c.url, *c.lv, *c.spp, c.is_backup, true);
    if (r.kind == AttemptKind::kUncertain) {
      reportUncertain(r.reason, *c.lv, c.is_backup);
      return true;
    }
    if (r.kind == AttemptKind::kDone && r.reason == kWaitlistedReason) {
      if (!narrowed) {
        // The second waiting list gets a bounded chance.
        narrowed = true;
        auto [bounded, release] = WithDeadline(poll_, now().mono + kWaitlistNarrowing);
        poll_ = bounded;
        releases_.push_back(release);
      }
      continue;
    }
    if (r.kind == AttemptKind::kDone || r.kind == AttemptKind::kRefused) return true;
    // Retry or full. A confirmed entry is never given up for a later failure.
    if (!confirmed_.empty() && (login_required_ || refused_ || poll_.Done())) break;
    if (poll_.Done()) {
      stopCheck(attempts_made);
      return true;
    }
    if (login_required_) {
      fail(kFailLoginRequired);
      return true;
    }
    if (stopCheck(attempts_made)) return true;
  }
  if (confirmed_.empty()) return false;
  finishWaitlist();
  return true;
}

void Runner::finishWaitlist() {
  ResultPage page = *first_waitlist_page_;
  page.outcome = ResultPage::Outcome::kWaitlisted;
  page.courses = confirmed_;
  page.waitlist_summary = true;
  page.confirmed = last_confirmation_;
  std::string joined;
  for (const auto& lv : confirmed_) {
    if (!joined.empty()) joined += ", ";
    joined += lv.empty() ? "Wunsch-LV" : lv;
  }
  events_.Notify("Tavolenda", confirmed_.size() == 1 ? Sprintf("Wartelisteneintrag bestätigt für LV %s!", joined)
                                                     : Sprintf("Beide Wartelisteneinträge bestätigt: LV %s!", joined));
  reportResult(renderResultPage(page), true);
}

}  // namespace tav::enroll::detail

/*
 * Simulates a student registration portal and its sign-on service in memory: course seats, waiting
 * lists, sessions, tickets and sign-on sessions live here, seeded from a Scenario, and one mutex
 * guards them for every request and control call. Route classifies a request by path without the
 * lock, and Handle dispatches it under the lock. Sign-on issues a short-lived ticket through an
 * interstitial page, /einstieg trades it for a session cookie and a numbered session path, and
 * pages under that path fill view records that the pages.h functions turn into HTML. Registration
 * POSTs go through Register to Act, which changes seats and lists, and the answer is drawn in the
 * style the course or scenario asks for. The control methods let a test read course state and move
 * windows, seats and waiting lists.
 */
#include "testbed/portal/portal.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <utility>

namespace tav::testbed::portal {
namespace {

using core::Field;
using core::Html;

// Name of the portal session cookie; its value is the key into sessions_.
constexpr std::string_view kSessionCookie = "LPIS_SID";
// Sign-on cookie, set only on /idp; its value keys idp_sessions_, so a returning browser skips the
// login form.
constexpr std::string_view kSignOnCookie = "wu_idp";
// Tickets expire this long after issue, measured on the steady clock rather than on request times.
constexpr auto kTicketLifetime = std::chrono::minutes(2);

// "4", "4,5", "2,25": the portal writes decimal commas.
std::string Decimal(double v) {
  // Whole numbers print without a fraction ("4"); otherwise two places are printed and trailing
  // zeros dropped, so 4.5 becomes "4.50", then "4.5", then "4,5", and 2.25 becomes "2,25".
  if (std::abs(v - std::round(v)) < 1e-9) return std::to_string(static_cast<long long>(std::llround(v)));
  std::array<char, 32> b{};
  std::snprintf(b.data(), b.size(), "%.2f", v);
  std::string s = b.data();
  while (!s.empty() && s.back() == '0') s.pop_back();
  for (char& c : s) {
    if (c == '.') c = ',';
  }
  return s;
}

// Always keeps exactly one place, so an exam worth 6 ECTS shows "6,0" and 7.5 shows "7,5".
std::string OneDecimal(double v) {
  std::array<char, 32> b{};
  std::snprintf(b.data(), b.size(), "%.1f", v);
  std::string s = b.data();
  for (char& c : s) {
    if (c == '.') c = ',';
  }
  return s;
}

// Grades 1 to 5 map to the German grade words; any other number gives an empty cell.
std::string GradeWords(int grade) {
  switch (grade) {
    case 1:
      return "sehr gut (1)";
    case 2:
      return "gut (2)";
    case 3:
      return "befriedigend (3)";
    case 4:
      return "genügend (4)";
    case 5:
      return "nicht genügend (5)";
    default:
      return "";
  }
}

// Goes through sys_days so month and year boundaries come out right; the exam page passes -7, so
// an exam on day 3 of a month gets a deadline in the previous month.
core::Day AddDays(const core::Day& d, int days) {
  std::chrono::year_month_day ymd{std::chrono::year(d.year), std::chrono::month(static_cast<unsigned>(d.month)),
                                  std::chrono::day(static_cast<unsigned>(d.day))};
  std::chrono::year_month_day out{std::chrono::sys_days(ymd) + std::chrono::days(days)};
  return core::Day{static_cast<int>(out.year()), static_cast<int>(static_cast<unsigned>(out.month())),
                   static_cast<int>(static_cast<unsigned>(out.day()))};
}

// Calendar order by comparing (year, month, day) as tuples.
bool DayBefore(const core::Day& a, const core::Day& b) {
  return std::tie(a.year, a.month, a.day) < std::tie(b.year, b.month, b.day);
}

// Only ASCII letters are lowered, which is enough for the button names compared in Act ("Anmelden"
// becomes "anmelden").
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

// Session numbers start at a random seven-digit value from 1000000 to 8999999 and only grow from
// there (see Entry).
Portal::Portal(core::Scenario scenario, core::ViennaText vienna)
    : scenario_(std::move(scenario)), vienna_(std::move(vienna)), rng_(std::random_device{}()) {
  next_number_ = 1000000 + rng_() % 8000000;
  // Each course gets mutable runtime state copied from its spec; the spec pointer points into
  // scenario_, which the portal owns.
  for (const auto& c : scenario_.courses) {
    CourseRt rt;
    rt.spec = &c;
    rt.free = c.free;
    rt.total = c.seats;
    rt.wl_capacity = c.waitlist;
    rt.wl_taken = c.waitlist_taken;
    rt.opens = c.opens;
    rt.closes = c.closes;
    courses_.emplace(c.number, std::move(rt));
  }
  // Flattens every study point of every plan into points_ in scenario order; FindPoint, Entries
  // and PointsOfCourse scan this list.
  for (const auto& study : scenario_.studies) {
    for (const auto& plan : study.plans) {
      for (const auto& section : plan.sections) {
        for (const auto& point : section.points) points_.push_back(PointRef{&study, &plan, &point});
      }
    }
  }
  // Seeds the named registrations and waiting-list entries; each listed number must be a course of
  // the scenario for courses_.at to find it.
  for (const auto& st : scenario_.students) {
    students_.emplace(st.info.login, StudentRt{&st, st.plan});
    for (const auto& n : st.registered) courses_.at(n).registered.push_back(st.info.login);
    for (const auto& n : st.waitlisted) courses_.at(n).waitlisted.push_back(st.info.login);
  }
  // The stranger is shown when an effect asks for another student who does not exist; with an
  // empty login it matches no registration, and it gets the first study and its first plan so the
  // frame and study plan have content.
  stranger_.info = StudentInfo{"", "", "11833004", "Maximilian Muster"};
  if (!scenario_.studies.empty()) {
    stranger_.studies.push_back(scenario_.studies.front().id);
    if (!scenario_.studies.front().plans.empty()) stranger_.plan = scenario_.studies.front().plans.front().id;
  }
  stranger_rt_ = StudentRt{&stranger_, stranger_.plan};
}

void Portal::SetOrigins(std::string portal_origin, std::string signon_origin) {
  std::lock_guard<std::mutex> g(mu_);
  portal_origin_ = std::move(portal_origin);
  signon_origin_ = std::move(signon_origin);
  // Over https the session and sign-on cookies also get Secure, HttpOnly and SameSite=Lax; over
  // http they carry only the path and the optional Max-Age.
  if (portal_origin_.rfind("https://", 0) == 0) cookie_attrs_ = "; Secure; HttpOnly; SameSite=Lax";
}

std::string Portal::SignOnLoginURL() const {
  std::lock_guard<std::mutex> g(mu_);
  return LoginURL();
}

std::string Portal::MaxAge() const {
  // Without a configured max age the cookies are session cookies, which a browser drops when it
  // closes.
  if (!scenario_.cookie_max_age) return "";
  return "; Max-Age=" + std::to_string(scenario_.cookie_max_age->count());
}

// Takes no lock: callers either hold mu_ already or, like SignOnLoginURL, take it first.
std::string Portal::LoginURL() const { return signon_origin_ + "/idp/login?service=lpis"; }

// ---- routing ------------------------------------------------------------------------------

Portal::Endpoint Portal::EndpointOf(std::string_view page) {
  // Page names match exactly and case-sensitively; anything else is kNone, which makes
  // SplitSessionPath reject the path.
  if (page == "SP") return Endpoint::kSP;
  if (page == "DSP") return Endpoint::kDSP;
  if (page == "DLVO") return Endpoint::kDLVO;
  if (page == "LV") return Endpoint::kLV;
  if (page == "AL") return Endpoint::kAL;
  if (page == "NT") return Endpoint::kNT;
  if (page == "GP") return Endpoint::kGP;
  if (page == "LOGOUT") return Endpoint::kLogout;
  return Endpoint::kNone;
}

// Accepts only "/kdcs/<segment>/<digits>/<PAGE>" with the scenario's segment; for example
// "/kdcs/seg/4711/DLVO" yields 4711 and kDLVO. The outputs are written once the shape matches,
// even when the page name turns out unknown.
bool Portal::SplitSessionPath(std::string_view path, std::uint64_t& number, Endpoint& ep) const {
  constexpr std::string_view kPrefix = "/kdcs/";
  if (path.substr(0, kPrefix.size()) != kPrefix) return false;
  std::string_view rest = path.substr(kPrefix.size());
  size_t a = rest.find('/');
  if (a == std::string_view::npos || rest.substr(0, a) != scenario_.segment) return false;
  rest = rest.substr(a + 1);
  size_t b = rest.find('/');
  // An empty number (b == 0) is rejected, and at most 18 digits keeps n below 10^18, so the
  // decimal accumulation cannot overflow 64 bits.
  if (b == 0 || b == std::string_view::npos || b > 18) return false;
  std::uint64_t n = 0;
  for (char c : rest.substr(0, b)) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  std::string_view page = rest.substr(b + 1);
  // A further slash fails here; a trailing slash leaves an empty page name, which EndpointOf turns
  // into kNone.
  if (page.find('/') != std::string_view::npos) return false;
  number = n;
  ep = EndpointOf(page);
  return ep != Endpoint::kNone;
}

// Reads only scenario_.segment, so it runs without the lock. An empty result means the path is no
// portal page, and Handle answers 404.
std::string Portal::Route(const Incoming& in) const {
  if (in.service == "signon") return in.method == "POST" && in.path == "/idp/login" ? "signon_submit" : "signon";
  if (in.path == "/") return "root";
  if (in.path == "/einstieg") return "entry";
  std::uint64_t number = 0;
  Endpoint ep = Endpoint::kNone;
  if (!SplitSessionPath(in.path, number, ep)) return "";
  // DLVO, LV and AL show their page on GET and take a registration action on POST; SP, DSP, NT, GP
  // and LOGOUT ignore the method.
  bool post = in.method == "POST";
  switch (ep) {
    case Endpoint::kSP:
      return "start";
    case Endpoint::kDSP:
      return "plan";
    case Endpoint::kDLVO:
      return post ? "register" : "listing";
    case Endpoint::kLV:
      return post ? "register" : "course";
    case Endpoint::kAL:
      return post ? "register" : "registrations";
    case Endpoint::kNT:
      return "grades";
    case Endpoint::kGP:
      return "exams";
    case Endpoint::kLogout:
      return "logout";
    case Endpoint::kNone:
      break;
  }
  return "";
}

Answer Portal::Handle(const Incoming& in, const std::string& route, const Effects& fx) {
  // One mutex covers sessions, tickets and course state for the whole request, so registrations
  // from parallel requests are applied one at a time.
  std::lock_guard<std::mutex> g(mu_);
  // Sign-on requests are told apart by in.service, not by path, and never reach the session
  // routes.
  if (in.service == "signon") return SignOn(in, route);
  if (route == "root") return Root(in);
  if (route == "entry") return Entry(in);
  if (route.empty()) {
    Answer a;
    a.status = 404;
    a.body = NotFoundPage();
    return a;
  }
  return SessionPage(in, route, fx);
}

// ---- sessions -----------------------------------------------------------------------------

std::string Portal::Token() {
  // Two random draws, each written as 16 hex digits from its low nibble upward, give a
  // 32-character token for session ids, sign-on sessions and tickets.
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 2; ++i) {
    std::uint64_t v = rng_();
    for (int k = 0; k < 16; ++k) {
      out.push_back(kHex[v & 15]);
      v >>= 4;
    }
  }
  return out;
}

// A session idle longer than scenario_.session_idle is ended here with kIdle recorded and treated
// as absent. last_seen is not refreshed here; SessionPage does that.
Portal::Session* Portal::AliveSession(std::string_view cookie_header, WallTime at) {
  auto sid = core::CookieValue(cookie_header, kSessionCookie);
  if (!sid || sid->empty()) return nullptr;
  auto it = sessions_.find(*sid);
  if (it == sessions_.end()) return nullptr;
  if (at - it->second.last_seen > scenario_.session_idle) {
    EndSession(it->first, ExpiredReason::kIdle);
    return nullptr;
  }
  return &it->second;
}

// The reason is kept by session number in ended_, so a later request to the old session URL gets
// the matching expired page. current_ is cleared only if it still names this sid, which leaves a
// newer session of the same login in place.
void Portal::EndSession(const std::string& sid, ExpiredReason reason) {
  auto it = sessions_.find(sid);
  if (it == sessions_.end()) return;
  ended_[it->second.number] = reason;
  auto cur = current_.find(it->second.login);
  if (cur != current_.end() && cur->second == sid) current_.erase(cur);
  sessions_.erase(it);
}

std::string Portal::SessionBase(const Session& s) const {
  // The trailing slash lets page names such as "SP" or "DLVO?SPP=..." be appended directly and
  // makes relative links on the pages resolve inside the session.
  return "/kdcs/" + scenario_.segment + "/" + std::to_string(s.number) + "/";
}

Answer Portal::Redirect(std::string location) const {
  Answer a;
  a.status = 302;
  a.headers.emplace_back("Location", location);
  // The target is escaped only for the HTML body; the Location header carries it as given.
  a.body = "<!DOCTYPE html><html><head><title>302 Found</title></head><body><p>Weiter: <a href=\"" + Html(location) +
           "\">" + Html(location) + "</a></p></body></html>\n";
  return a;
}

Answer Portal::SignOn(const Incoming& in, const std::string& route) {
  // The social-login page only offers a way back to the login form.
  if (in.path == "/idp/social/microsoft") {
    Answer a;
    a.body = SignOnSocialPage("/idp/login?service=lpis");
    return a;
  }
  // Any other sign-on path is sent back to the login form URL.
  if (in.path != "/idp/login") return Redirect(signon_origin_ + "/idp/login?service=lpis");
  // A ticket is a one-time "ST-" token valid for kTicketLifetime, handed to the browser through
  // the interstitial page, which continues to the portal's /einstieg.
  auto issue = [&](const std::string& login) {
    std::string ticket = "ST-" + Token();
    tickets_[ticket] = Ticket{login, std::chrono::steady_clock::now() + kTicketLifetime};
    Answer a;
    a.body = SignOnInterstitialPage(portal_origin_ + "/einstieg?ticket=" + ticket);
    a.student = login;
    return a;
  };
  if (route == "signon_submit") {
    std::string user = Field(in.form, "username").value_or("");
    std::string pass = Field(in.form, "password").value_or("");
    const StudentRt* st = FindStudent(user);
    // An unknown user, a wrong password and an empty password all give the same login page with
    // the error notice and the typed username kept; the empty check also stops a student whose
    // password is empty from signing in with none.
    if (st == nullptr || st->spec->info.password != pass || pass.empty()) {
      Answer a;
      a.body = SignOnLoginPage("/idp/login", user, true);
      return a;
    }
    // A successful login opens a sign-on session, so later GETs of the login page that carry this
    // cookie issue tickets without asking again.
    std::string idp = Token();
    idp_sessions_[idp] = user;
    Answer a = issue(user);
    a.headers.emplace_back("Set-Cookie",
                           std::string(kSignOnCookie) + "=" + idp + "; Path=/idp" + cookie_attrs_ + MaxAge());
    return a;
  }
  // GET of the login form: a known sign-on cookie signs in at once, anything else gets a fresh
  // form.
  auto idp = core::CookieValue(in.cookie, kSignOnCookie);
  if (idp) {
    auto it = idp_sessions_.find(*idp);
    if (it != idp_sessions_.end()) return issue(it->second);
  }
  Answer a;
  a.body = SignOnLoginPage("/idp/login", "", false);
  return a;
}

Answer Portal::Root(const Incoming& in) {
  // A live session goes to its study plan, everyone else to sign-on; AliveSession may end an idle
  // session on the way.
  Session* s = AliveSession(in.cookie, in.at);
  if (s == nullptr) return Redirect(LoginURL());
  Answer a = Redirect(portal_origin_ + SessionBase(*s) + "SP");
  a.student = s->login;
  return a;
}

Answer Portal::Entry(const Incoming& in) {
  // Tickets are single use: an expired one is erased here and a valid one right after its login is
  // read, so a replayed entry URL leads back to login.
  std::string ticket = Field(in.query_fields, "ticket").value_or("");
  auto it = tickets_.find(ticket);
  if (it == tickets_.end() || it->second.expires < std::chrono::steady_clock::now()) {
    if (it != tickets_.end()) tickets_.erase(it);
    return Redirect(LoginURL());
  }
  std::string login = it->second.login;
  tickets_.erase(it);
  auto cur = current_.find(login);
  // A student holds at most one session; entering again ends the old one with kSecondSession, so
  // its pages show the second-session notice.
  if (cur != current_.end()) EndSession(std::string(cur->second), ExpiredReason::kSecondSession);
  Session s;
  s.sid = Token();
  s.login = login;
  // Numbers grow by a random step of 1 to 97, so each new session URL differs from every earlier
  // one.
  next_number_ += 1 + rng_() % 97;
  s.number = next_number_;
  s.last_seen = in.at;
  std::string base = SessionBase(s);
  current_[login] = s.sid;
  std::string sid = s.sid;
  sessions_.emplace(sid, std::move(s));
  Answer a = Redirect(portal_origin_ + base + "SP");
  // The session cookie covers the whole portal (Path=/), unlike the sign-on cookie; the language
  // cookie is set to "de".
  a.headers.emplace_back("Set-Cookie", std::string(kSessionCookie) + "=" + sid + "; Path=/" + cookie_attrs_ + MaxAge());
  a.headers.emplace_back("Set-Cookie", "lpis_lang=de; Path=/; SameSite=Lax");
  a.student = login;
  return a;
}

// ---- lookups --------------------------------------------------------------------------------

const Portal::StudentRt* Portal::FindStudent(std::string_view login) const {
  // nullptr when no scenario student has this login.
  auto it = students_.find(login);
  return it == students_.end() ? nullptr : &it->second;
}

// Prefers the point with this SPP in the requested plan; failing that, the first point with this
// SPP in any plan, in points_ order. nullptr only when no plan has the SPP.
const Portal::PointRef* Portal::FindPoint(std::string_view spp, std::string_view plan) const {
  const PointRef* any = nullptr;
  for (const auto& p : points_) {
    if (p.point->spp != spp) continue;
    if (p.plan->id == plan) return &p;
    if (any == nullptr) any = &p;
  }
  return any;
}

// First study holding a plan with this id; for an unknown plan the result is nullptr and the
// frame's study line stays empty.
const core::StudySpec* Portal::StudyOfPlan(std::string_view plan) const {
  for (const auto& s : scenario_.studies) {
    for (const auto& p : s.plans) {
      if (p.id == plan) return &s;
    }
  }
  return nullptr;
}

core::AnswerStyle Portal::StyleOf(const CourseRt* c) const {
  // A course's own answer style overrides the scenario's; without a course (unknown number) the
  // scenario style applies.
  if (c != nullptr && c->spec->answers) return *c->spec->answers;
  return scenario_.answers;
}

// Relative links with ';' between query fields; they resolve against the session base.
std::string Portal::ListingHref(const PointRef& p) const { return "DLVO?SPP=" + p.point->spp + ";P=" + p.plan->id; }

std::string Portal::CourseHref(const PointRef& p, std::string_view number) const {
  return "LV?SPP=" + p.point->spp + ";LV=" + std::string(number) + ";P=" + p.plan->id;
}

// ---- rendering ------------------------------------------------------------------------------

FrameView Portal::Frame(const Ctx& ctx, std::string title) const {
  // Uses the viewer, not the session owner, so with the other-student effect the header shows that
  // student. server_ms and the Vienna offset drive the page's ticking clock, and every effect flag
  // is false when no effects are passed.
  FrameView f;
  f.title = std::move(title);
  f.matriculation = ctx.viewer->spec->info.matriculation;
  f.name = ctx.viewer->spec->info.name;
  if (const auto* study = StudyOfPlan(ctx.viewer->plan)) f.study = study->short_name + " (" + study->code + ")";
  f.server_time = vienna_.DateTimeSec(ctx.at);
  f.server_ms = std::chrono::duration_cast<std::chrono::milliseconds>(ctx.at.time_since_epoch()).count();
  f.vienna_offset_ms = vienna_.OffsetMs(ctx.at);
  f.english = ctx.fx != nullptr && ctx.fx->english;
  f.no_grades_link = ctx.fx != nullptr && ctx.fx->no_grades_link;
  f.no_exam_link = ctx.fx != nullptr && ctx.fx->no_exam_link;
  return f;
}

// own_page switches between the course page (form posts to LV, capacity in a div, no link on the
// number) and a listing row (form posts to the listing, the number links to the course page).
RowView Portal::Row(const Ctx& ctx, const CourseRt& c, const PointRef& p, bool own_page) const {
  using S = RowView::State;
  const std::string& login = ctx.viewer->spec->info.login;
  RowView r;
  r.number = c.spec->number;
  r.term = c.spec->term;
  r.title = c.spec->title;
  r.lecturer = c.spec->lecturer;
  r.schedule = c.spec->schedule;
  r.ects = c.spec->ects ? Decimal(*c.spec->ects) : "";
  r.free = c.free;
  r.total = c.total;
  r.waitlist_capacity = c.wl_capacity;
  r.waitlist_taken = c.wl_taken;
  r.opens = vienna_.DateTime(c.opens);
  r.closes = vienna_.DateTime(c.closes);
  r.disabled_control_before = c.spec->closed_control == core::ClosedControl::kDisabled;
  r.spp = p.point->spp;
  r.form_version = ctx.session->form_version;
  r.capacity_entry = own_page;
  r.action = own_page ? CourseHref(p, c.spec->number) : ListingHref(p);
  r.course_href = own_page ? "" : CourseHref(p, c.spec->number);
  auto reg = std::find(c.registered.begin(), c.registered.end(), login);
  auto wl = std::find(c.waitlisted.begin(), c.waitlisted.end(), login);
  // Precedence: an existing registration or waiting-list entry wins over the time window, so a
  // registered student still sees "registered" after closing; then before opening, after closing,
  // free seats, open or full waiting list, and plain full.
  if (!login.empty() && reg != c.registered.end()) {
    r.state = S::kRegistered;
  } else if (!login.empty() && wl != c.waitlisted.end()) {
    r.state = S::kWaitlisted;
    // wl_taken counts anonymous entries plus named ones, and the named ones are taken to stand at
    // the end in list order: with wl_taken 5 and waitlisted {a, b}, a is at 5-2+0+1 = 4 and b at
    // 5.
    r.waitlist_position =
        c.wl_taken - static_cast<int>(c.waitlisted.size()) + static_cast<int>(wl - c.waitlisted.begin()) + 1;
  } else if (ctx.at < c.opens) {
    r.state = S::kBefore;
  } else if (ctx.at >= c.closes) {
    r.state = S::kClosed;
  } else if (c.free > 0) {
    r.state = S::kOpen;
  } else if (c.wl_capacity > 0) {
    r.state = c.wl_taken < c.wl_capacity ? S::kWaitlistOpen : S::kWaitlistFull;
  } else {
    r.state = S::kFull;
  }
  return r;
}

// Lists the viewer's courses, registrations first and waiting-list entries second, each in
// courses_ order; except drops the course just acted on, and forms adds the AL form fields used to
// deregister.
std::vector<EntryView> Portal::Entries(const Ctx& ctx, std::string_view except, bool forms) const {
  const std::string& login = ctx.viewer->spec->info.login;
  std::vector<EntryView> out;
  if (login.empty()) return out;
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& [number, c] : courses_) {
      if (number == except) continue;
      const auto& list = pass == 0 ? c.registered : c.waitlisted;
      auto it = std::find(list.begin(), list.end(), login);
      if (it == list.end()) continue;
      EntryView e;
      e.number = number;
      e.term = c.spec->term;
      e.type = c.spec->type;
      e.title = c.spec->title;
      e.waitlisted = pass == 1;
      e.waitlist_capacity = c.wl_capacity;
      if (e.waitlisted) {
        // Same position formula as Row, so the list and the course row agree.
        e.position = c.wl_taken - static_cast<int>(list.size()) + static_cast<int>(it - list.begin()) + 1;
      }
      if (forms) {
        e.action = "AL";
        // The SPP sent with the form is that of the first point listing the course; a course in no
        // point gets an empty SPP.
        for (const auto& p : points_) {
          if (std::find(p.point->courses.begin(), p.point->courses.end(), number) != p.point->courses.end()) {
            e.spp = p.point->spp;
            break;
          }
        }
        e.form_version = ctx.session->form_version;
      }
      out.push_back(std::move(e));
    }
  }
  return out;
}

// Listing and CourseDetail call this after Row has copied form_version into the rows, so the forms
// leave with the old version and the script moves them on. It changes the session through Ctx's
// pointer even though the method is const, and each rendering with this effect bumps the version
// again.
std::optional<FormChangeView> Portal::FormChange(const Ctx& ctx) const {
  if (ctx.fx == nullptr || !ctx.fx->form_change_after) return std::nullopt;
  // The page goes out with the current version; its script moves the forms to the next one,
  // which is the only one the portal accepts from now on.
  ++ctx.session->form_version;
  FormChangeView v;
  v.next_version = ctx.session->form_version;
  v.after_ms = std::chrono::duration_cast<std::chrono::milliseconds>(*ctx.fx->form_change_after).count();
  return v;
}

// The plan selector offers every plan of the viewer's studies, but sections are filled only for
// the selected plan (viewer->plan); detail marks the DSP variant.
std::string Portal::StudyPlan(const Ctx& ctx, bool detail) const {
  StudyPlanView v;
  v.detail = detail;
  const auto* viewer = ctx.viewer;
  for (const auto& sid : viewer->spec->studies) {
    for (const auto& s : scenario_.studies) {
      if (s.id != sid) continue;
      for (const auto& p : s.plans) {
        v.plans.push_back(PlanOption{p.id, p.name + " – " + s.short_name + " (" + s.code + ")", p.id == viewer->plan});
        if (p.id != viewer->plan) continue;
        v.plan_name = p.name;
        v.study_name = s.name;
        for (const auto& sec : p.sections) {
          SectionView sv;
          sv.title = sec.title;
          for (const auto& pt : sec.points) {
            PointView pv;
            pv.spp = pt.spp;
            pv.type = pt.type;
            pv.title = pt.title;
            pv.ects = pt.ects ? Decimal(*pt.ects) : "";
            pv.listing_href = "DLVO?SPP=" + pt.spp + ";P=" + p.id;
            pv.courses = static_cast<int>(pt.courses.size());
            // A point counts as having an exam when any scenario exam bears exactly the point's
            // title.
            pv.has_exam = std::any_of(scenario_.exams.begin(), scenario_.exams.end(),
                                      [&](const core::ExamSpec& e) { return e.title == pt.title; });
            sv.points.push_back(std::move(pv));
          }
          v.sections.push_back(std::move(sv));
        }
      }
    }
  }
  // Only this page's title follows the English effect; the other pages keep their German titles.
  bool en = ctx.fx != nullptr && ctx.fx->english;
  return StudyPlanPage(Frame(ctx, en ? "Study plan" : "Studienplan"), v);
}

std::string Portal::Listing(const Ctx& ctx, const PointRef& p, std::optional<MessageView> msg) const {
  ListingView v;
  v.type = p.point->type;
  v.title = p.point->title;
  v.spp = p.point->spp;
  v.plan = p.plan->name + " (" + p.study->code + ")";
  v.message = std::move(msg);
  v.back_href = "SP";
  // Rows follow the point's course order; each listed number must be a known course.
  for (const auto& n : p.point->courses) v.rows.push_back(Row(ctx, courses_.at(n), p, false));
  // Must run after the rows are built; see FormChange.
  v.form_change = FormChange(ctx);
  return ListingPage(Frame(ctx, "Lehrveranstaltungen"), v);
}

std::string Portal::CourseDetail(const Ctx& ctx, const PointRef& p, const CourseRt& c,
                                 std::optional<MessageView> msg) const {
  CourseView v;
  v.type = c.spec->type;
  v.title = c.spec->title;
  v.description = c.spec->description;
  v.spp = p.point->spp;
  v.message = std::move(msg);
  v.row = Row(ctx, c, p, true);
  v.listing_href = ListingHref(p);
  // Likewise after Row, so the row's form still carries the current version.
  v.form_change = FormChange(ctx);
  return CoursePage(Frame(ctx, "Lehrveranstaltung " + c.spec->number), v);
}

std::string Portal::Registrations(const Ctx& ctx, std::optional<MessageView> msg) const {
  RegistrationsView v;
  v.message = std::move(msg);
  v.entries = Entries(ctx, "", true);
  return RegistrationsPage(Frame(ctx, "Übersicht"), v);
}

std::string Portal::Grades(const Ctx& ctx) const {
  std::vector<GradeGroupView> groups;
  const auto* spec = ctx.viewer->spec;
  // One group per study of the student; odd-indexed studies (the second, fourth, ...) draw SSt and
  // ECTS in one column, and a study without grades gets no group.
  for (size_t i = 0; i < spec->studies.size(); ++i) {
    const std::string& sid = spec->studies[i];
    GradeGroupView g;
    g.combined_columns = i % 2 == 1;
    for (const auto& s : scenario_.studies) {
      if (s.id == sid) g.study = s.name + " (" + s.code + ")";
    }
    for (const auto& gr : spec->grades) {
      if (gr.study != sid) continue;
      GradeRowView r;
      r.type = gr.type;
      r.title = gr.title;
      r.lecturer = gr.lecturer;
      r.sst = Decimal(gr.sst);
      r.ects = Decimal(gr.ects);
      r.date = core::ViennaText::DateOf(gr.day);
      // A scenario grade text wins; otherwise the grade words, except that the plain layout shows
      // the number with ",0", so grade 2 becomes "2,0".
      r.grade = gr.grade_text.empty() ? GradeWords(gr.grade) : gr.grade_text;
      if (scenario_.grades_layout == core::GradesLayoutSpec::kPlain && gr.grade_text.empty() && gr.grade > 0) {
        r.grade = std::to_string(gr.grade) + ",0";
      }
      g.rows.push_back(std::move(r));
    }
    if (!g.rows.empty()) groups.push_back(std::move(g));
  }
  // kTh unless the scenario names another layout.
  GradesLayout layout = GradesLayout::kTh;
  if (scenario_.grades_layout == core::GradesLayoutSpec::kTdHeader) layout = GradesLayout::kTdHeader;
  if (scenario_.grades_layout == core::GradesLayoutSpec::kPlain) layout = GradesLayout::kPlain;
  return GradesPage(Frame(ctx, "Notenliste"), groups, layout);
}

std::string Portal::Exams(const Ctx& ctx, const Incoming& in) const {
  const auto* spec = ctx.viewer->spec;
  // SH picks the study only if it is one of the viewer's; otherwise the study of the current plan,
  // then the first study, then none.
  std::string shown = Field(in.query_fields, "SH").value_or("");
  if (std::find(spec->studies.begin(), spec->studies.end(), shown) == spec->studies.end()) {
    const auto* study = StudyOfPlan(ctx.viewer->plan);
    shown = study != nullptr ? study->id : (spec->studies.empty() ? "" : spec->studies.front());
  }
  ExamsView v;
  if (scenario_.exam_form == core::ExamFormSpec::kPost) v.form = ExamForm::kPost;
  if (scenario_.exam_form == core::ExamFormSpec::kOtherAction) v.form = ExamForm::kOtherAction;
  const core::StudySpec* shown_study = nullptr;
  for (const auto& sid : spec->studies) {
    for (const auto& s : scenario_.studies) {
      if (s.id != sid) continue;
      v.studies.push_back(PlanOption{s.id, s.name + " (" + s.code + ")", s.id == shown});
      if (s.id == shown) shown_study = &s;
    }
  }
  std::vector<const core::ExamSpec*> exams;
  for (const auto& e : scenario_.exams) {
    if (e.study == shown) exams.push_back(&e);
  }
  // Sorted by day, then by start time compared as text, which puts zero-padded "09:00" before
  // "10:00"; stable, so ties keep scenario order.
  std::stable_sort(exams.begin(), exams.end(), [](const core::ExamSpec* a, const core::ExamSpec* b) {
    if (DayBefore(a->day, b->day)) return true;
    if (DayBefore(b->day, a->day)) return false;
    return a->from < b->from;
  });
  for (const auto* e : exams) {
    std::string label = vienna_.Weekday(e->day) + ", " + core::ViennaText::DateOf(e->day);
    // A dated exam opens a new day group when its label differs from the last group's; since the
    // list is sorted, each day gets one group. Undated exams go to the rows above the first day.
    if (!e->undated && (v.days.empty() || v.days.back().label != label)) v.days.push_back(ExamDayView{label, {}});
    ExamRowView r;
    r.from = e->from;
    r.to = e->to;
    r.title = e->title;
    r.ects = OneDecimal(e->ects);
    r.room = e->room;
    r.study = shown_study != nullptr ? shown_study->short_name : "";
    // The registration deadline is seven days before the exam day.
    r.status = "Anmeldung bis " + core::ViennaText::DateOf(AddDays(e->day, -7));
    // Scenario cell overrides replace the computed cells; a cell time takes over the start cell
    // and empties the end.
    if (e->cell_time) {
      r.from = *e->cell_time;
      r.to.clear();
    }
    if (e->cell_title) r.title = *e->cell_title;
    if (e->cell_ects) r.ects = *e->cell_ects;
    if (e->cell_study) r.study = *e->cell_study;
    (e->undated ? v.undated : v.days.back().exams).push_back(std::move(r));
  }
  return ExamsPage(Frame(ctx, "Prüfungstermine"), v);
}

// ---- session pages --------------------------------------------------------------------------

Answer Portal::SessionPage(const Incoming& in, const std::string& route, const Effects& fx) {
  // Route has already checked the path, so the result is not tested again.
  std::uint64_t number = 0;
  Endpoint ep = Endpoint::kNone;
  SplitSessionPath(in.path, number, ep);
  Session* s = AliveSession(in.cookie, in.at);
  Answer a;
  // The cookie's session must exist and match the number in the URL; otherwise the expired page
  // shows the reason kept in ended_ for that number, else a missing cookie, else idle.
  if (s == nullptr || s->number != number) {
    ExpiredReason why = ExpiredReason::kIdle;
    auto it = ended_.find(number);
    if (it != ended_.end()) {
      why = it->second;
    } else if (!core::CookieValue(in.cookie, kSessionCookie)) {
      why = ExpiredReason::kNoCookie;
    }
    a.body = ExpiredPage(why, LoginURL());
    return a;
  }
  // max keeps last_seen from moving back when a request carries an older time.
  s->last_seen = std::max(s->last_seen, in.at);
  a.student = s->login;
  if (ep == Endpoint::kLogout) {
    // Copies the sid first because EndSession erases the session that holds it; the cookie is
    // cleared with Max-Age=0.
    EndSession(std::string(s->sid), ExpiredReason::kLogout);
    a.body = LoggedOutPage(LoginURL());
    a.headers.emplace_back("Set-Cookie", std::string(kSessionCookie) + "=; Path=/; Max-Age=0" + cookie_attrs_);
    return a;
  }
  Ctx ctx;
  ctx.session = s;
  ctx.at = in.at;
  ctx.fx = &fx;
  ctx.viewer = FindStudent(s->login);
  // The effect swaps only the viewer: pages show that student, or the stranger for an empty or
  // unknown login, while Register still acts for the session's own login.
  if (fx.other_student) {
    const StudentRt* other = fx.other_student->empty() ? nullptr : FindStudent(*fx.other_student);
    ctx.viewer = other != nullptr ? other : &stranger_rt_;
  }
  // Not-found answers are a 404 result page inside the session frame, pointing back to the study
  // plan.
  auto not_found = [&](std::string_view what) {
    Answer nf;
    nf.status = 404;
    nf.student = s->login;
    FrameView f = Frame(ctx, "Fehler");
    nf.body = ResultPage(
        f, ResultView{
               std::string(what), "err", {"Bitte w&auml;hlen Sie die Seite erneut aus dem Studienplan."}, {}, "SP"});
    return nf;
  };
  if (route == "register") {
    Answer r = Register(in, ctx, ep);
    r.student = s->login;
    return r;
  }
  if (route == "start") {
    a.body = StudyPlan(ctx, false);
  } else if (route == "plan") {
    // P changes the session owner's current plan, only to a plan of one of their studies; an
    // unknown plan leaves it as it was, and the choice stays for later pages.
    std::string plan = Field(in.query_fields, "P").value_or("");
    StudentRt* me = &students_.find(s->login)->second;
    for (const auto& sid : me->spec->studies) {
      for (const auto& st : scenario_.studies) {
        if (st.id != sid) continue;
        for (const auto& p : st.plans) {
          if (p.id == plan) me->plan = plan;
        }
      }
    }
    a.body = StudyPlan(ctx, true);
  } else if (route == "listing") {
    // P defaults to the viewer's current plan; FindPoint may fall back to the same SPP in another
    // plan.
    const PointRef* p =
        FindPoint(Field(in.query_fields, "SPP").value_or(""), Field(in.query_fields, "P").value_or(ctx.viewer->plan));
    if (p == nullptr) return not_found("Studienplanpunkt nicht gefunden");
    a.body = Listing(ctx, *p, std::nullopt);
  } else if (route == "course") {
    const PointRef* p =
        FindPoint(Field(in.query_fields, "SPP").value_or(""), Field(in.query_fields, "P").value_or(ctx.viewer->plan));
    auto c = courses_.find(Field(in.query_fields, "LV").value_or(""));
    // Both must exist; the course need not belong to the point for this page.
    if (p == nullptr || c == courses_.end()) return not_found("Lehrveranstaltung nicht gefunden");
    a.body = CourseDetail(ctx, *p, c->second, std::nullopt);
  } else if (route == "registrations") {
    a.body = Registrations(ctx, std::nullopt);
  } else if (route == "grades") {
    a.body = Grades(ctx);
  } else if (route == "exams") {
    a.body = Exams(ctx, in);
  }
  return a;
}

// ---- registration ---------------------------------------------------------------------------

std::string Portal::OutcomeName(Outcome o) {
  // Names reported in Answer::outcome.
  switch (o) {
    case Outcome::kRegistered:
      return "registered";
    case Outcome::kWaitlisted:
      return "waitlisted";
    case Outcome::kFull:
      return "full";
    case Outcome::kWaitlistFull:
      return "waitlist_full";
    case Outcome::kNotOpen:
      return "not_open";
    case Outcome::kClosed:
      return "closed";
    case Outcome::kAlreadyRegistered:
      return "already_registered";
    case Outcome::kAlreadyWaitlisted:
      return "already_waitlisted";
    case Outcome::kDeregistered:
      return "deregistered";
    case Outcome::kLeftWaitlist:
      return "left_waitlist";
    case Outcome::kNotRegistered:
      return "not_registered";
    case Outcome::kStaleForm:
      return "stale_form";
    case Outcome::kUnknownCourse:
      return "unknown_course";
  }
  return "";
}

// The control is matched case-insensitively: "abmelden" leaves the course, "austragen" leaves the
// waiting list, and any other button asks for a place.
Portal::Outcome Portal::Act(CourseRt& c, const std::string& login, std::string_view control, WallTime at) {
  auto reg = std::find(c.registered.begin(), c.registered.end(), login);
  auto wl = std::find(c.waitlisted.begin(), c.waitlisted.end(), login);
  std::string ctl = Lower(control);
  if (ctl == "abmelden") {
    if (reg == c.registered.end()) return Outcome::kNotRegistered;
    c.registered.erase(reg);
    // The seat comes back, capped at total; no one moves up from the waiting list.
    c.free = std::min(c.free + 1, c.total);
    return Outcome::kDeregistered;
  }
  if (ctl == "austragen") {
    if (wl == c.waitlisted.end()) return Outcome::kNotRegistered;
    c.waitlisted.erase(wl);
    c.wl_taken = std::max(c.wl_taken - 1, 0);
    return Outcome::kLeftWaitlist;
  }
  // Existing entries are reported before the time window, so a repeat press after closing still
  // says already registered.
  if (reg != c.registered.end()) return Outcome::kAlreadyRegistered;
  if (wl != c.waitlisted.end()) return Outcome::kAlreadyWaitlisted;
  if (at < c.opens) return Outcome::kNotOpen;
  if (at >= c.closes) return Outcome::kClosed;
  if (c.free > 0) {
    --c.free;
    c.registered.push_back(login);
    return Outcome::kRegistered;
  }
  // With no free seat, a full waiting list gives kWaitlistFull whatever the button; only
  // "eintragen" joins one with room, and "anmelden" there gives kFull. With capacity 10 and 9
  // taken, "eintragen" makes it 10 and queues the student.
  if (c.wl_capacity > 0 && c.wl_taken >= c.wl_capacity) return Outcome::kWaitlistFull;
  if (ctl == "eintragen" && c.wl_capacity > 0) {
    ++c.wl_taken;
    c.waitlisted.push_back(login);
    return Outcome::kWaitlisted;
  }
  return Outcome::kFull;
}

// Message box for the row answer style; the course number is escaped, and without a course the
// opening time reads "?".
std::optional<MessageView> Portal::RowMessage(Outcome o, const CourseRt* c, std::string_view number) const {
  std::string lv = "LV <b>" + Html(number) + "</b>";
  auto m = [](std::string css, std::string html) { return MessageView{std::move(css), std::move(html)}; };
  switch (o) {
    case Outcome::kRegistered:
      return m("ok", "Die Anmeldung zur " + lv + " wurde durchgef&uuml;hrt.");
    case Outcome::kWaitlisted:
      return m("ok", "Sie wurden auf die Warteliste der " + lv + " gesetzt.");
    case Outcome::kFull:
      return m("err", lv + ": Die Lehrveranstaltung ist ausgebucht.");
    case Outcome::kWaitlistFull:
      return m("err", lv + ": Die Lehrveranstaltung ist ausgebucht (Warteliste voll).");
    case Outcome::kNotOpen:
      return m("warn", lv + ": Anmeldung ist noch nicht m&ouml;glich. Die Anmeldung beginnt am " +
                           (c ? vienna_.Date(c->opens) + " um " + vienna_.Time(c->opens) : std::string("?")) + " Uhr.");
    case Outcome::kClosed:
      return m("warn", lv + ": Anmeldung geschlossen, die Anmeldefrist ist abgelaufen.");
    case Outcome::kAlreadyRegistered:
      return m("warn", "Sie sind zur " + lv + " bereits angemeldet.");
    case Outcome::kAlreadyWaitlisted:
      return m("warn", "Sie stehen bereits auf der Warteliste der " + lv + ".");
    case Outcome::kDeregistered:
      return m("ok", "Sie wurden von der " + lv + " abgemeldet.");
    case Outcome::kLeftWaitlist:
      return m("ok", "Ihr Wartelisteneintrag f&uuml;r die " + lv + " wurde gel&ouml;scht.");
    case Outcome::kNotRegistered:
      return m("warn", "F&uuml;r die " + lv + " besteht keine Anmeldung.");
    case Outcome::kStaleForm:
      return m("err",
               "Die Seite ist nicht mehr aktuell. Bitte laden Sie die Seite neu und wiederholen Sie den Vorgang.");
    case Outcome::kUnknownCourse:
      return m("err", "Die gew&auml;hlte Lehrveranstaltung wurde nicht gefunden.");
  }
  return std::nullopt;
}

// Content of the separate result page for the page answer style, plus the student's other entries
// without forms and without the course just acted on.
ResultView Portal::PageResult(Outcome o, const CourseRt* c, std::string_view number, const Ctx& ctx) const {
  ResultView v;
  std::string lv = "<b>" + Html(number) + "</b>";
  switch (o) {
    case Outcome::kRegistered:
      v = {"Anmeldung erfolgreich", "ok", {"Sie sind zur Lehrveranstaltung " + lv + " angemeldet."}, {}, {}};
      break;
    case Outcome::kWaitlisted:
      v = {"Wartelisteneintrag erfolgreich",
           "ok",
           {"Sie wurden f&uuml;r die Lehrveranstaltung " + lv + " in die Warteliste eingetragen."},
           {},
           {}};
      break;
    case Outcome::kFull:
      v = {"Lehrveranstaltung ausgebucht", "err", {"Die Lehrveranstaltung " + lv + " ist leider ausgebucht."}, {}, {}};
      break;
    case Outcome::kWaitlistFull:
      v = {"Lehrveranstaltung ausgebucht", "err", {"Alle Pl&auml;tze sind vergeben, Warteliste voll."}, {}, {}};
      break;
    case Outcome::kNotOpen:
      v = {"Anmeldung ist noch nicht m&ouml;glich",
           "warn",
           {"Die Anmeldung zur Lehrveranstaltung " + lv + " beginnt am " +
            (c ? vienna_.Date(c->opens) + " um " + vienna_.Time(c->opens) : std::string("?")) + " Uhr."},
           {},
           {}};
      break;
    case Outcome::kClosed:
      v = {"Anmeldung geschlossen",
           "warn",
           {"Die Anmeldefrist ist am " +
            (c ? vienna_.Date(c->closes) + " um " + vienna_.Time(c->closes) : std::string("?")) + " Uhr abgelaufen."},
           {},
           {}};
      break;
    case Outcome::kAlreadyRegistered:
      v = {
          "Hinweis", "warn", {"Sie sind bereits zu dieser Lehrveranstaltung angemeldet (Status: angemeldet)."}, {}, {}};
      break;
    case Outcome::kAlreadyWaitlisted:
      v = {"Hinweis", "warn", {"Sie sind bereits in die Warteliste dieser Lehrveranstaltung eingetragen."}, {}, {}};
      break;
    case Outcome::kDeregistered:
      v = {
          "Abmeldung durchgef&uuml;hrt", "ok", {"Sie wurden von der Lehrveranstaltung " + lv + " abgemeldet."}, {}, {}};
      break;
    case Outcome::kLeftWaitlist:
      v = {"Wartelisteneintrag gel&ouml;scht",
           "ok",
           {"Sie stehen nicht mehr auf der Warteliste der LV " + lv + "."},
           {},
           {}};
      break;
    case Outcome::kNotRegistered:
      v = {"Hinweis", "warn", {"F&uuml;r diese Lehrveranstaltung besteht keine Anmeldung."}, {}, {}};
      break;
    case Outcome::kStaleForm:
      v = {"Seite nicht mehr aktuell",
           "err",
           {"Bitte laden Sie die Seite neu und wiederholen Sie den Vorgang."},
           {},
           {}};
      break;
    case Outcome::kUnknownCourse:
      v = {"Lehrveranstaltung nicht gefunden", "err", {"Die gew&auml;hlte Lehrveranstaltung existiert nicht."}, {}, {}};
      break;
  }
  v.others = Entries(ctx, number, false);
  return v;
}

Answer Portal::Register(const Incoming& in, Ctx& ctx, Endpoint ep) {
  Session& s = *ctx.session;
  // The course number comes from the form, then the query; the button defaults to "anmelden", and
  // SPP is read from the query first, then the form.
  std::string number = Field(in.form, "LV").value_or(Field(in.query_fields, "LV").value_or(""));
  std::string control = Field(in.form, "bt").value_or("anmelden");
  std::string spp = Field(in.query_fields, "SPP").value_or(Field(in.form, "SPP").value_or(""));
  std::string plan = Field(in.query_fields, "P").value_or(ctx.viewer->plan);
  // On AL the course is found by number alone; elsewhere it must belong to the point named by SPP
  // and P.
  const PointRef* point = ep == Endpoint::kAL ? nullptr : FindPoint(spp, plan);
  auto cit = courses_.find(number);
  CourseRt* course = cit == courses_.end() ? nullptr : &cit->second;

  Outcome outcome;
  // An empty or missing FV skips the version check; any other value must equal the session's
  // current form_version, which FormChange may have moved on.
  std::string fv = Field(in.form, "FV").value_or("");
  if (course == nullptr || (ep != Endpoint::kAL && point == nullptr) ||
      (point != nullptr &&
       std::find(point->point->courses.begin(), point->point->courses.end(), number) == point->point->courses.end())) {
    outcome = Outcome::kUnknownCourse;
  } else if (!fv.empty() && fv != std::to_string(s.form_version)) {
    outcome = Outcome::kStaleForm;
  } else {
    outcome = Act(*course, s.login, control, in.at);
  }

  Answer a;
  a.outcome = OutcomeName(outcome);
  // Where the answer links back: the registrations list, the point's listing, or the study plan.
  std::string back = ep == Endpoint::kAL ? "AL" : (point != nullptr ? ListingHref(*point) : "SP");
  switch (StyleOf(course)) {
    case core::AnswerStyle::kUnrecognized:
      a.body = UnrecognizedAnswerPage(Frame(ctx, "Lehrveranstaltungen"), back);
      break;
    case core::AnswerStyle::kPage:
      a.body = ResultPage(Frame(ctx, "Lehrveranstaltungen"), PageResult(outcome, course, number, ctx));
      break;
    case core::AnswerStyle::kRow: {
      auto msg = RowMessage(outcome, course, number);
      // The row style redraws the page the form came from with the message on top: AL (or no
      // point) the registrations, LV the course page when the course exists, otherwise the
      // listing.
      if (ep == Endpoint::kAL || point == nullptr) {
        a.body = Registrations(ctx, msg);
      } else if (ep == Endpoint::kLV && course != nullptr) {
        a.body = CourseDetail(ctx, *point, *course, msg);
      } else {
        a.body = Listing(ctx, *point, msg);
      }
      break;
    }
  }
  return a;
}

// ---- control --------------------------------------------------------------------------------

std::vector<StudentInfo> Portal::Students() const {
  // Infos of all scenario students, in scenario order.
  std::vector<StudentInfo> out;
  for (const auto& s : scenario_.students) out.push_back(s.info);
  return out;
}

// SPP codes of every point offering the course, each once even when several plans share it.
std::vector<std::string> Portal::PointsOfCourse(std::string_view number) const {
  std::vector<std::string> out;
  for (const auto& p : points_) {
    if (std::find(p.point->courses.begin(), p.point->courses.end(), number) == p.point->courses.end()) continue;
    if (std::find(out.begin(), out.end(), p.point->spp) == out.end()) out.push_back(p.point->spp);
  }
  return out;
}

// URL of the student's current session page, or "" without one; idle expiry is not checked here.
std::string Portal::SessionURL(std::string_view login, std::string_view page) const {
  std::lock_guard<std::mutex> g(mu_);
  auto cur = current_.find(login);
  if (cur == current_.end()) return "";
  auto it = sessions_.find(cur->second);
  if (it == sessions_.end()) return "";
  return portal_origin_ + SessionBase(it->second) + std::string(page);
}

// Copies the runtime state under the lock, so the caller gets a snapshot.
Result<CourseState> Portal::Course(std::string_view number) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = courses_.find(number);
  if (it == courses_.end()) return Errorf("unknown course %q", number);
  const CourseRt& c = it->second;
  CourseState s;
  s.number = c.spec->number;
  s.free = c.free;
  s.total = c.total;
  s.waitlist_capacity = c.wl_capacity;
  s.waitlist_taken = c.wl_taken;
  s.opens = c.opens;
  s.closes = c.closes;
  s.registered = c.registered;
  s.waitlisted = c.waitlisted;
  return s;
}

// Opens now; a window that has already closed is stretched to close a week later, so the course is
// open after the call.
Error Portal::OpenNow(std::string_view number, WallTime now) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = courses_.find(number);
  if (it == courses_.end()) return Errorf("unknown course %q", number);
  it->second.opens = now;
  if (it->second.closes <= now) it->second.closes = now + std::chrono::hours(24 * 7);
  return Error();
}

// Closes now; a course not yet open gets an opening a minute earlier, so closes stays after opens.
Error Portal::CloseNow(std::string_view number, WallTime now) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = courses_.find(number);
  if (it == courses_.end()) return Errorf("unknown course %q", number);
  it->second.closes = now;
  if (it->second.opens >= now) it->second.opens = now - std::chrono::minutes(1);
  return Error();
}

Error Portal::SetWindow(std::string_view number, WallTime opens, WallTime closes) {
  // Checked before locking, since it needs no state.
  if (closes <= opens) return Errorf("course %q: the closing must lie after the opening", number);
  std::lock_guard<std::mutex> g(mu_);
  auto it = courses_.find(number);
  if (it == courses_.end()) return Errorf("unknown course %q", number);
  it->second.opens = opens;
  it->second.closes = closes;
  return Error();
}

Error Portal::SetSeats(std::string_view number, int free, int total) {
  if (free < 0 || total < 0 || free > total) return Errorf("course %q: need 0 <= free <= total", number);
  std::lock_guard<std::mutex> g(mu_);
  auto it = courses_.find(number);
  if (it == courses_.end()) return Errorf("unknown course %q", number);
  // Changes the counts only; the registered list is left as it is.
  it->second.free = free;
  it->second.total = total;
  return Error();
}

Error Portal::SetWaitlist(std::string_view number, int capacity, int taken) {
  if (capacity < 0 || taken < 0 || taken > capacity) {
    return Errorf("course %q: need 0 <= taken <= capacity", number);
  }
  std::lock_guard<std::mutex> g(mu_);
  auto it = courses_.find(number);
  if (it == courses_.end()) return Errorf("unknown course %q", number);
  // taken may not drop below the named entries, because waiting positions are computed as taken
  // minus list length plus index.
  if (taken < static_cast<int>(it->second.waitlisted.size())) {
    return Errorf("course %q: %d students are on the waiting list", number, it->second.waitlisted.size());
  }
  it->second.wl_capacity = capacity;
  it->second.wl_taken = taken;
  return Error();
}

}  // namespace tav::testbed::portal

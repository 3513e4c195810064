/*
 * Turns the view structs from pages.h into complete HTML pages for the simulated portal and its
 * sign-on service, each returned as one string. Every public page passes through Document, which
 * embeds the shared style sheet; logged-in pages also pass through SessionDocument, which adds the
 * header with student data and server clock, the navigation and the footer. Login-status, error
 * and sign-on pages build their own body and call Document directly. The helpers in the anonymous
 * namespace (course rows, registration forms, entry tables, option lists) are reused across pages,
 * so a change to one shows up on every page that uses it.
 */
#include "testbed/portal/pages.h"

#include "testbed/core/http_util.h"

namespace tav::testbed::portal {
namespace {

using core::Html;

// The single style sheet Document puts into every page's head; the class names here (box states,
// meldung levels, idp-box) are the ones the generators below emit, so renaming a class in one
// place needs the other.
constexpr std::string_view kStyle = R"(<style>
body{font-family:Verdana,Arial,sans-serif;font-size:12px;margin:0;background:#e8ecf0;color:#111}
#kopf{background:#0a3a66;color:#fff;padding:6px 10px;border-bottom:3px solid #d8a300}
#kopf .logo{font-weight:bold;font-size:18px;margin-right:12px;letter-spacing:1px}
#kopf .sys{font-size:11px}
table.kopf{width:100%;border-collapse:collapse;background:#dfe6ee;border-bottom:1px solid #9aa9b8}
table.kopf td{padding:3px 10px;font-size:11px}
table.kopf td.zeit{text-align:right;white-space:nowrap}
#navi{background:#f4f4f4;border-bottom:1px solid #bbb;padding:4px 10px}
#navi a{color:#0a3a66;margin-right:14px;text-decoration:none}
#navi a:hover{text-decoration:underline}
#inhalt{background:#fff;margin:10px;padding:10px 14px;border:1px solid #bbb;min-height:300px}
.seitentitel{font-size:15px;font-weight:bold;color:#0a3a66;border-bottom:1px solid #0a3a66;margin-bottom:8px}
h2,h3{color:#0a3a66;font-size:14px;margin:10px 0 6px}
h4{font-size:12px;margin:12px 0 4px}
table.b3k-data{border-collapse:collapse;width:100%;margin:6px 0}
table.b3k-data th{background:#dfe6ee;border:1px solid #9aa9b8;padding:3px 5px;text-align:left;font-size:11px}
table.b3k-data td{border:1px solid #c4ccd4;padding:3px 5px;vertical-align:top}
td.ver_id a{font-weight:bold}
.ver_sem,.ver_lektor,.erg_lektor,.anz{color:#555;font-size:11px}
.timestamp{font-size:11px;color:#333;margin-bottom:3px}
.box{display:inline-block;padding:1px 5px;margin:2px 0;border:1px solid #999;background:#eee;font-size:11px}
.box.possible{background:#dff0d8;border-color:#5a9a4a}
.box.enrolled{background:#cfe3f7;border-color:#3a73b0;font-weight:bold}
.box.waitlist{background:#fcf3cf;border-color:#c9a21a}
.box.full,.box.closed{background:#f6d6d6;border-color:#b04040}
.wl-info{font-size:11px;color:#555}
input.button,button{font-size:11px;padding:1px 8px}
.meldung{padding:6px 8px;margin:8px 0;border:1px solid}
.meldung.ok{background:#dff0d8;border-color:#5a9a4a}
.meldung.warn{background:#fcf3cf;border-color:#c9a21a}
.meldung.err{background:#f6d6d6;border-color:#b04040}
.hinweis{color:#444;font-size:11px}
tr.abschnitt td{background:#eef2f6}
td.thd{background:#eef2f6;font-weight:bold}
#fuss{font-size:10px;color:#666;margin:0 10px 10px}
body.idp{background:#f0f2f5}
.idp-box{width:360px;margin:60px auto;background:#fff;border:1px solid #ccd;padding:20px 24px;box-shadow:0 1px 3px #bbb}
.idp-box h1{font-size:18px;color:#0a3a66;margin:0 0 10px}
.idp-box label{display:block;margin:10px 0 2px}
.idp-box input[type=text],.idp-box input[type=password]{width:100%;box-sizing:border-box;padding:4px}
.idp-box button{margin-top:12px;padding:4px 16px;font-size:12px}
.idp-fehler{color:#a00;font-weight:bold}
.idp-alt{margin-top:14px;font-size:11px;color:#555}
</style>)";

// Shows the portal's time ticking on from the moment the page was sent.
constexpr std::string_view kClockScript =
    R"(<script>(function(){var e=document.getElementById('serverzeit');if(!e)return;var b=+e.getAttribute('data-ms'),o=+e.getAttribute('data-off'),t0=Date.now();function p(n){return(n<10?'0':'')+n}setInterval(function(){var d=new Date(b+(Date.now()-t0)+o);e.textContent=p(d.getUTCDate())+'.'+p(d.getUTCMonth()+1)+'.'+d.getUTCFullYear()+' '+p(d.getUTCHours())+':'+p(d.getUTCMinutes())+':'+p(d.getUTCSeconds())},250)})();</script>)";

// A JavaScript string literal that is also safe inside a script element.
std::string JsString(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out.push_back(c);
    }
  }
  return out + "\"";
}

// Builds the page frame: only the title is escaped here, while body_attrs, body and head_extra are
// inserted verbatim as markup. body_attrs is appended directly after "<body", so callers pass it
// with a leading space (" class=\"idp\"") or empty. head_extra comes before the style sheet; lang
// defaults to "de".
std::string Document(std::string_view title, std::string_view body_attrs, std::string_view body,
                     std::string_view head_extra = {}, std::string_view lang = "de") {
  std::string out = "<!DOCTYPE html>\n<html lang=\"";
  out += lang;
  out += "\"><head><meta charset=\"utf-8\"><title>";
  out += Html(title);
  out += "</title>";
  out += head_extra;
  out += kStyle;
  out += "</head>\n<body";
  out += body_attrs;
  out += ">\n";
  out += body;
  out += "\n</body></html>\n";
  return out;
}

// Fixed page header shared by session, login-status and error pages.
std::string Banner() {
  return "<div id=\"kopf\"><span class=\"logo\">WU</span><span class=\"sys\">LPIS &middot; "
         "Lehrveranstaltungs- und Pr&uuml;fungsinformationssystem</span></div>\n";
}

// Fixed footer, placed after the content div on every page that has the banner.
std::string Footer() {
  return "<div id=\"fuss\">Wirtschaftsuniversit&auml;t Wien &middot; IT-Services &middot; LPIS 3.9.2</div>\n";
}

// Wraps page content in the logged-in frame: student line, server clock, navigation, content div,
// footer and clock script. The span with id serverzeit carries server_ms and vienna_offset_ms in
// data attributes, which kClockScript reads, so the script is appended last, after the span
// exists.
std::string SessionDocument(const FrameView& f, std::string_view content) {
  std::string body = Banner();
  body += "<table class=\"kopf\" id=\"kopfdaten\"><tr><td class=\"stud\">" + Html(f.matriculation) + " " +
          Html(f.name) + "</td><td class=\"studium\">" + Html(f.study) + "</td><td class=\"zeit\">" +
          (f.english ? "Server time: " : "Serverzeit: ") + "<span id=\"serverzeit\" data-ms=\"" +
          std::to_string(f.server_ms) + "\" data-off=\"" + std::to_string(f.vienna_offset_ms) + "\">" +
          Html(f.server_time) + "</span></td></tr></table>\n";
  // English only switches the navigation labels and the lang attribute; the content passed in
  // stays as the caller built it. The links are relative (SP, GP, AL, NT, LOGOUT) and resolve
  // against the current page's path.
  if (f.english) {
    body += "<div id=\"navi\"><a href=\"SP\">Study plan</a><a href=\"SP#lv\">Course registration</a>";
    // no_exam_link and no_grades_link each drop one link, in both languages.
    if (!f.no_exam_link) body += "<a href=\"GP\" title=\"Exam registration\">Exam registration</a>";
    body += "<a href=\"AL\">My registrations</a>";
    if (!f.no_grades_link) body += "<a href=\"NT\" title=\"Grade lists\">Grades</a>";
    body += "<a href=\"LOGOUT\" class=\"logout\">Logout</a></div>\n";
  } else {
    body += "<div id=\"navi\"><a href=\"SP\">Studienplan</a><a href=\"SP#lv\">LV anmelden</a>";
    if (!f.no_exam_link) {
      body += "<a href=\"GP\" title=\"Gro&szlig;pr&uuml;fungsanmeldung\">Pr&uuml;fungsanmeldung</a>";
    }
    body += "<a href=\"AL\">Meine Anmeldungen</a>";
    if (!f.no_grades_link) body += "<a href=\"NT\" title=\"Notenlisten\">Noten</a>";
    body += "<a href=\"LOGOUT\" class=\"logout\">Logout</a></div>\n";
  }
  body += "<div id=\"inhalt\">\n";
  body += content;
  body += "\n</div>\n";
  body += Footer();
  body += kClockScript;
  // The title is escaped inside Document, so f.title is passed as plain text.
  return Document("LPIS – " + f.title, "", body, {}, f.english ? "en" : "de");
}

// An empty optional yields no markup; otherwise css becomes the second class next to meldung and
// html is inserted verbatim, unlike the escaped fields elsewhere.
std::string Message(const std::optional<MessageView>& m) {
  if (!m) return "";
  return "<div class=\"meldung " + m->css + "\">" + m->html + "</div>\n";
}

// Both name and value are escaped, since they end up inside double-quoted attributes.
std::string Hidden(std::string_view name, std::string_view value) {
  return "<input type=\"hidden\" name=\"" + Html(name) + "\" value=\"" + Html(value) + "\">";
}

// Every registration form posts SPP, LV and FV (the row's form version) plus a submit button named
// bt whose value is the action word; FormChangeScript later rewrites both the action and the FV
// field of forms with class lv-anmeldung. The control word is inserted unescaped.
std::string RowForm(const RowView& r, std::string_view control, bool disabled) {
  std::string out = "<form class=\"lv-anmeldung\" method=\"post\" action=\"" + Html(r.action) + "\">";
  out += Hidden("SPP", r.spp) + Hidden("LV", r.number) + Hidden("FV", std::to_string(r.form_version));
  out += "<input type=\"submit\" class=\"button\" name=\"bt\" value=\"";
  out += control;
  // disabled renders the button greyed out; the form and its hidden fields are still present in
  // the page.
  out += disabled ? "\" disabled></form>" : "\"></form>";
  return out;
}

// Renders one course as six cells, matching the six columns of kCourseHeader; the last cell holds
// the registration window and a status box chosen by r.state, with a form only where the state
// allows an action.
std::string CourseRow(const RowView& r) {
  using S = RowView::State;
  std::string out = "<tr class=\"lv-row\">";
  out += "<td class=\"ver_id\">";
  // Without a course_href the number is shown in bold with no link to a course page.
  if (r.course_href.empty()) {
    out += "<b>" + Html(r.number) + "</b>";
  } else {
    out += "<a href=\"" + Html(r.course_href) + "\">" + Html(r.number) + "</a>";
  }
  out += "<br><span class=\"ver_sem\">" + Html(r.term) + "</span></td>";
  out += "<td class=\"ver_title\">" + Html(r.title);
  if (!r.lecturer.empty()) out += "<br><span class=\"ver_lektor\">" + Html(r.lecturer) + "</span>";
  out += "</td><td class=\"ver_termine\">" + Html(r.schedule) + "</td>";
  out += "<td class=\"ver_ects\">" + Html(r.ects) + "</td>";
  // Seats read "free / total", e.g. 3 free of 25 gives "3 / 25".
  std::string seats = std::to_string(r.free) + " / " + std::to_string(r.total);
  // capacity_entry selects one of two markups for the same seat count: a div.capacity_entry inside
  // td.ver_plaetze, or the count directly in td.capacity.
  if (r.capacity_entry) {
    out += "<td class=\"ver_plaetze\"><div class=\"capacity_entry\">" + seats + "</div></td>";
  } else {
    out += "<td class=\"capacity\">" + seats + "</td>";
  }
  out += "<td class=\"ver_anmeldung\"><div class=\"timestamp\"><span>ab " + Html(r.opens) + "</span><br><span>bis " +
         Html(r.closes) + "</span></div>";
  switch (r.state) {
    // Before the window opens there is no usable form; with disabled_control_before a disabled
    // "anmelden" button is shown anyway.
    case S::kBefore:
      out += "<div class=\"box\">Anmeldung nicht m&ouml;glich</div>";
      if (r.disabled_control_before) out += RowForm(r, "anmelden", true);
      break;
    case S::kOpen:
      out += "<div class=\"box possible\">Anmeldung m&ouml;glich</div>" + RowForm(r, "anmelden", false);
      break;
    // An open waitlist shows how many of its places are taken, e.g. "Warteliste: 4 von 10", and
    // offers "eintragen".
    case S::kWaitlistOpen:
      out +=
          "<div class=\"box waitlist possible\">Wartelisteneintrag m&ouml;glich</div><div "
          "class=\"wl-info\">Warteliste: " +
          std::to_string(r.waitlist_taken) + " von " + std::to_string(r.waitlist_capacity) +
          " Pl&auml;tzen belegt</div>" + RowForm(r, "eintragen", false);
      break;
    // Both full states show only the status box, with no form at all.
    case S::kFull:
      out += "<div class=\"box full\">ausgebucht</div>";
      break;
    case S::kWaitlistFull:
      out += "<div class=\"box full\">ausgebucht &ndash; Warteliste voll</div>";
      break;
    // After the deadline the same disabled_control_before flag as kBefore decides whether a
    // disabled button appears.
    case S::kClosed:
      out += "<div class=\"box closed\">Frist abgelaufen</div>";
      if (r.disabled_control_before) out += RowForm(r, "anmelden", true);
      break;
    case S::kRegistered:
      out += "<div class=\"box enrolled\">angemeldet</div>" + RowForm(r, "abmelden", false);
      break;
    // A waitlisted student sees their position, e.g. "Platz 2 von 10", and can leave with
    // "austragen".
    case S::kWaitlisted:
      out += "<div class=\"box waitlist\">Auf der Warteliste</div><div class=\"wl-info\">Platz " +
             std::to_string(r.waitlist_position) + " von " + std::to_string(r.waitlist_capacity) + "</div>" +
             RowForm(r, "austragen", false);
      break;
  }
  out += "</td></tr>\n";
  return out;
}

// Shared by the listing and course pages so both tables have the same six headings as CourseRow's
// cells.
constexpr std::string_view kCourseHeader =
    "<thead><tr><th>LV</th><th>Lehrveranstaltung</th><th>Termine</th><th>ECTS</th><th>Pl&auml;tze</th>"
    "<th>Anmeldung</th></tr></thead>\n";

// Changes every registration form after the page has loaded: another action and a newer form
// version, as a portal does that rebuilds its forms by script.
std::string FormChangeScript(const FormChangeView& fc) {
  // The script runs c once, after_ms milliseconds after the DOM is ready (immediately scheduling
  // if it already is). With next_version 7 an action "X" becomes "X;FV=7" and each hidden FV input
  // gets the value 7.
  std::string v = std::to_string(fc.next_version);
  return "<script>(function(){function c(){var f=document.querySelectorAll('form.lv-anmeldung');for(var i=0;i<f.length;"
         "i++){f[i].setAttribute('action',f[i].getAttribute('action')+';FV=" +
         v + "');var h=f[i].querySelector('input[name=FV]');if(h)h.value='" + v + "';}}function s(){setTimeout(c," +
         std::to_string(fc.after_ms) +
         ")}if(document.readyState==='loading')document.addEventListener('DOMContentLoaded',s);else s();})();"
         "</script>\n";
}

// with_forms adds a fourth, empty-headed column; a row whose action is empty gets an empty cell
// there. The button posts SPP, LV and FV like RowForm and says "austragen" for waitlisted entries,
// "abmelden" otherwise.
std::string EntryTable(const std::vector<EntryView>& entries, bool with_forms) {
  std::string out = "<table class=\"b3k-data al\"><thead><tr><th>LV</th><th>Lehrveranstaltung</th><th>Status</th>";
  out += with_forms ? "<th></th></tr></thead><tbody>\n" : "</tr></thead><tbody>\n";
  for (const auto& e : entries) {
    out += "<tr><td class=\"ver_id\">" + Html(e.number) + "<br><span class=\"ver_sem\">" + Html(e.term) +
           "</span></td><td>" + Html(e.type) + " " + Html(e.title) + "</td><td>";
    // Waitlisted entries show their place, e.g. "Platz 3 von 8"; all others show the enrolled box.
    if (e.waitlisted) {
      out += "<div class=\"box waitlist\">Auf der Warteliste</div><div class=\"wl-info\">Platz " +
             std::to_string(e.position) + " von " + std::to_string(e.waitlist_capacity) + "</div>";
    } else {
      out += "<span class=\"box enrolled\">angemeldet</span>";
    }
    out += "</td>";
    if (with_forms) {
      out += "<td>";
      if (!e.action.empty()) {
        out += "<form method=\"post\" action=\"" + Html(e.action) + "\">" + Hidden("SPP", e.spp) +
               Hidden("LV", e.number) + Hidden("FV", std::to_string(e.form_version)) +
               "<input type=\"submit\" class=\"button\" name=\"bt\" value=\"" +
               (e.waitlisted ? "austragen" : "abmelden") + "\"></form>";
      }
      out += "</td>";
    }
    out += "</tr>\n";
  }
  return out + "</tbody></table>\n";
}

// Emits option elements only; the caller supplies the surrounding select. Any number of options
// may carry selected.
std::string Options(const std::vector<PlanOption>& options) {
  std::string out;
  for (const auto& o : options) {
    out += "<option value=\"" + Html(o.id) + "\"" + (o.selected ? " selected" : "") + ">" + Html(o.label) + "</option>";
  }
  return out;
}

// The status text and link text are inserted as markup (they contain entities), only the URL is
// escaped. The body class and the message div id both carry b3k_pagestatus_login.
std::string LoginStatusDocument(std::string_view text, std::string_view signon_url, std::string_view link_text) {
  std::string body = Banner();
  body +=
      "<div id=\"inhalt\"><div class=\"seitentitel\">LPIS</div>\n<div class=\"meldung err\" "
      "id=\"b3k_pagestatus_login\"><p>";
  body += text;
  body += "</p><p><a href=\"" + Html(signon_url) + "\">";
  body += link_text;
  body += "</a></p></div></div>\n" + Footer();
  return Document("LPIS", " class=\"b3k_pagestatus_login\"", body);
}

}  // namespace

// The plan chooser submits by GET to DSP with MODE=D, LANG and the chosen plan as P; the table
// then lists each section as a full-width row followed by its points.
std::string StudyPlanPage(const FrameView& f, const StudyPlanView& v) {
  const bool en = f.english;
  std::string c = std::string("<div class=\"seitentitel\">") + (en ? "Study plan" : "Studienplan") + "</div>\n";
  c += "<form method=\"get\" action=\"DSP\" id=\"stpl-wahl\">" + Hidden("MODE", "D") + Hidden("LANG", en ? "en" : "de");
  c += en ? "Study plan: " : "Studienplan: ";
  c += "<select name=\"P\">" + Options(v.plans) +
       "</select> <input type=\"submit\" class=\"button\" name=\"cmd\" value=\"";
  c += en ? "show" : "anzeigen";
  c += "\"></form>\n";
  c += "<h4 class=\"stpl-name\">" + Html(v.plan_name) + " &ndash; " + Html(v.study_name) + "</h4>\n";
  c += "<a name=\"lv\"></a><table class=\"b3k-data stpl\"><thead><tr>";
  c += en ? "<th>Curriculum item</th><th>Type</th><th>ECTS</th><th>Courses</th><th>Exam</th>"
          : "<th>Studienplanpunkt</th><th>Typ</th><th>ECTS</th><th>Lehrveranstaltungen</th><th>Pr&uuml;fung</th>";
  c += "</tr></thead><tbody>\n";
  for (const auto& s : v.sections) {
    c += "<tr class=\"abschnitt\"><td colspan=\"5\"><b>" + Html(s.title) + "</b></td></tr>\n";
    for (const auto& p : s.points) {
      // The course count uses the singular for exactly one: 1 gives "(1 LV)", 3 gives "(3 LVs)".
      c += "<tr><td class=\"stpl-titel\">" + Html(p.title) + "</td><td>" + Html(p.type) + "</td><td>" + Html(p.ects) +
           "</td><td><a href=\"" + Html(p.listing_href) + "\">" + (en ? "Course registration" : "LV anmelden") +
           "</a> <span class=\"anz\">(" + std::to_string(p.courses) + (p.courses == 1 ? " LV" : " LVs") +
           ")</span></td><td>";
      // Points without an exam show a dash instead of the GP link.
      c += p.has_exam ? std::string("<a href=\"GP\">") + (en ? "Exam registration" : "PRF anmelden") + "</a>"
                      : "&ndash;";
      c += "</td></tr>\n";
    }
  }
  c += "</tbody></table>\n";
  return SessionDocument(f, c);
}

// The listing content is German whatever f.english says; only the surrounding frame follows the
// language flag.
std::string ListingPage(const FrameView& f, const ListingView& v) {
  std::string c = "<div class=\"seitentitel\">Lehrveranstaltungsanmeldung</div>\n";
  c += "<h3 class=\"lv-titel\">" + Html(v.type) + " " + Html(v.title) + "</h3>\n";
  c += Message(v.message);
  c += "<p class=\"hinweis\">Studienplanpunkt " + Html(v.spp) + " &middot; " + Html(v.plan) + "</p>\n";
  c += "<table class=\"b3k-data lv-liste\">";
  c += kCourseHeader;
  c += "<tbody>\n";
  for (const auto& r : v.rows) c += CourseRow(r);
  c += "</tbody></table>\n<p><a href=\"" + Html(v.back_href) + "\">Zur&uuml;ck zum Studienplan</a></p>\n";
  // The form-change script is added only when the view asks for it, after the table it rewrites.
  if (v.form_change) c += FormChangeScript(*v.form_change);
  return SessionDocument(f, c);
}

// Shows one course in the same row markup as the listing, so its registration form behaves
// identically.
std::string CoursePage(const FrameView& f, const CourseView& v) {
  std::string c = "<div class=\"seitentitel\">Lehrveranstaltung</div>\n";
  c += "<h2 class=\"lv-titel\">" + Html(v.type) + " " + Html(v.title) + "</h2>\n";
  c += Message(v.message);
  c += "<table class=\"b3k-data lv-detail\">";
  c += kCourseHeader;
  c += "<tbody>\n" + CourseRow(v.row) + "</tbody></table>\n";
  // The content section appears only when a description is given.
  if (!v.description.empty()) c += "<div class=\"lv-info\"><h4>Inhalte</h4><p>" + Html(v.description) + "</p></div>\n";
  c += "<p><a href=\"" + Html(v.listing_href) + "\">Alle Lehrveranstaltungen dieses Studienplanpunkts</a></p>\n";
  if (v.form_change) c += FormChangeScript(*v.form_change);
  return SessionDocument(f, c);
}

// Without entries a sentence replaces the table; otherwise each entry gets its cancel or leave
// form.
std::string RegistrationsPage(const FrameView& f, const RegistrationsView& v) {
  std::string c = "<div class=\"seitentitel\">Meine Anmeldungen</div>\n";
  c += Message(v.message);
  if (v.entries.empty()) {
    c += "<p>In diesem Semester sind keine Lehrveranstaltungen eingetragen.</p>\n";
  } else {
    c += EntryTable(v.entries, true);
  }
  return SessionDocument(f, c);
}

// css, heading and each line are inserted verbatim as markup. The other registrations are listed
// without forms, so no action can be taken from this page.
std::string ResultPage(const FrameView& f, const ResultView& v) {
  std::string c = "<div class=\"seitentitel\">Lehrveranstaltungsanmeldung</div>\n";
  c += "<div class=\"meldung " + v.css + "\"><h3>" + v.heading + "</h3>";
  for (const auto& line : v.lines) c += "<p>" + line + "</p>";
  c += "</div>\n";
  if (!v.others.empty()) {
    c += "<h4>Ihre weiteren Anmeldungen in diesem Semester</h4>\n" + EntryTable(v.others, false);
  }
  c += "<p><a href=\"" + Html(v.back_href) + "\">Zur&uuml;ck zur Lehrveranstaltungsliste</a></p>\n";
  return SessionDocument(f, c);
}

// A neutral acknowledgement with only a back link, carrying no success or failure status.
std::string UnrecognizedAnswerPage(const FrameView& f, std::string_view back_href) {
  std::string c = "<div class=\"seitentitel\">Lehrveranstaltungsanmeldung</div>\n";
  c += "<p>Ihre Anfrage wurde entgegengenommen und wird bearbeitet.</p>\n";
  c += "<p><a href=\"" + Html(back_href) + "\">Zur&uuml;ck</a></p>\n";
  return SessionDocument(f, c);
}

// Three layouts: kPlain drops all cell classes, uses the headings Titel and Note and writes type
// and title as one text; kTdHeader puts the header row in td cells instead of th; the default uses
// th with the longer headings.
std::string GradesPage(const FrameView& f, const std::vector<GradeGroupView>& groups, GradesLayout layout) {
  std::string c = "<div class=\"seitentitel\">Notenliste</div>\n";
  c += "<p class=\"hinweis\">Beurteilte Lehrveranstaltungen und Pr&uuml;fungen, nach Studium geordnet.</p>\n";
  const bool plain = layout == GradesLayout::kPlain;
  const std::string h = layout == GradesLayout::kTdHeader ? "td" : "th";
  auto head = [&h](const std::string& text) { return "<" + h + ">" + text + "</" + h + ">"; };
  const std::string title_head = plain ? "Titel" : "Lehrveranstaltung";
  const std::string grade_head = plain ? "Note" : "Beurteilung";
  for (const auto& g : groups) {
    c += "<h4>" + Html(g.study) + "</h4>\n<table class=\"b3k-data erg\">";
    // combined_columns gives one "SSt / ECTS" column instead of two, and the data rows below
    // follow the same choice.
    c += "<tr>" + head(title_head) + (g.combined_columns ? head("SSt / ECTS") : head("SSt") + head("ECTS")) +
         head("Datum") + head(grade_head) + "</tr>\n";
    for (const auto& r : g.rows) {
      if (plain) {
        // In the plain layout an empty type leaves just the title; otherwise "type title".
        c += "<tr><td>" + Html(r.type.empty() ? r.title : r.type + " " + r.title);
      } else {
        c += "<tr><td class=\"erg_title\">";
        if (!r.type.empty()) c += "<span title=\"" + Html(r.type) + "\">" + Html(r.type) + "</span> ";
        c += Html(r.title);
      }
      if (!r.lecturer.empty()) c += "<br><span class=\"erg_lektor\">" + Html(r.lecturer) + "</span>";
      c += "</td>";
      auto cell = [plain](const char* css) {
        return plain ? std::string("<td>") : "<td class=\"" + std::string(css) + "\">";
      };
      if (g.combined_columns) {
        c += cell("erg_sst_ects") + Html(r.sst) + " / " + Html(r.ects) + "</td>";
      } else {
        c += cell("erg_sst") + Html(r.sst) + "</td>" + cell("erg_ects") + Html(r.ects) + "</td>";
      }
      c += "<td>" + Html(r.date) + "</td><td>" + Html(r.grade) + "</td></tr>\n";
    }
    c += "</table>\n";
  }
  // With no groups the page shows only the notice that there are no grades yet.
  if (groups.empty()) c += "<p>Es liegen noch keine Beurteilungen vor.</p>\n";
  return SessionDocument(f, c);
}

std::string ExamsPage(const FrameView& f, const ExamsView& v) {
  std::string c = "<div class=\"seitentitel\">Gro&szlig;pr&uuml;fungsanmeldung</div>\n";
  // The chooser form's method and action follow v.form: kPost posts to GP, kOtherAction sends GET
  // to SP, any other value sends GET to GP.
  c += std::string("<form id=\"gp_an_ab\" ") +
       (v.form == ExamForm::kPost          ? "method=\"post\" action=\"GP\">"
        : v.form == ExamForm::kOtherAction ? "method=\"get\" action=\"SP\">"
                                           : "method=\"get\" action=\"GP\">") +
       Hidden("MODE", "GP") + Hidden("LANG", "de");
  c += "Studium: <select name=\"SH\">" + Options(v.studies) +
       "</select> <input type=\"submit\" class=\"button\" name=\"cmd\" value=\"anzeigen\"></form>\n";
  c += "<table class=\"b3k-data gp\"><thead><tr><th>Zeit</th><th>Pr&uuml;fung</th><th>ECTS</th><th>Ort</th>"
       "<th>Studium</th><th>Status</th></tr></thead><tbody>\n";
  auto row = [](const ExamRowView& e) {
    // `from` holds the whole time text when `to` is empty (a replaced time cell).
    return "<tr><td>" + Html(e.to.empty() ? e.from : e.from + " - " + e.to) + "</td><td class=\"ver_title\">" +
           Html(e.title) + "</td><td>" + Html(e.ects) + "</td><td>" + Html(e.room) + "</td><td>" + Html(e.study) +
           "</td><td>" + Html(e.status) + "</td></tr>\n";
  };
  // Undated exams come first, before any day heading; each day then gets a full-width label row
  // followed by its exams.
  for (const auto& e : v.undated) c += row(e);
  for (const auto& d : v.days) {
    c += "<tr><td class=\"thd\" colspan=\"6\">" + Html(d.label) + "</td></tr>\n";
    for (const auto& e : d.exams) c += row(e);
  }
  // The placeholder row appears only when both lists are empty.
  if (v.days.empty() && v.undated.empty()) {
    c += "<tr><td colspan=\"6\">F&uuml;r dieses Studium sind derzeit keine Pr&uuml;fungstermine "
         "ver&ouml;ffentlicht.</td></tr>\n";
  }
  c += "</tbody></table>\n";
  return SessionDocument(f, c);
}

// kSecondSession and kNoCookie get their own wording; kIdle, kLogout and any other value fall
// through to the generic expired message.
std::string ExpiredPage(ExpiredReason reason, std::string_view signon_url) {
  switch (reason) {
    case ExpiredReason::kSecondSession:
      return LoginStatusDocument(
          "Achtung: F&uuml;r Ihren Zugang wurde eine zweite aktive Sitzung gestartet. Diese Sitzung ist daher nicht "
          "mehr g&uuml;ltig.",
          signon_url, "Erneut anmelden");
    case ExpiredReason::kNoCookie:
      return LoginStatusDocument("Cookie ung&uuml;ltig &ndash; bitte melden Sie sich erneut an.", signon_url,
                                 "Zur Anmeldung");
    case ExpiredReason::kIdle:
    case ExpiredReason::kLogout:
      break;
  }
  return LoginStatusDocument("Ihre LPIS Session ist abgelaufen. Bitte melden Sie sich erneut an.", signon_url,
                             "Zur Anmeldung");
}

// Shown after a logout, with a link back to sign-on.
std::string LoggedOutPage(std::string_view signon_url) {
  return LoginStatusDocument("Sie wurden von LPIS abgemeldet. Vielen Dank f&uuml;r Ihren Besuch.", signon_url,
                             "Erneut anmelden");
}

// 403, 429 and 503 have their own text; any other status gets the generic one. The status number
// appears in the title and the heading.
std::string ErrorPage(int status) {
  std::string text;
  switch (status) {
    case 403:
      text = "Zugriff verweigert. Ihre Anfrage wurde vom Server abgelehnt.";
      break;
    case 429:
      text = "Zu viele Anfragen. Bitte warten Sie einen Moment und versuchen Sie es erneut.";
      break;
    case 503:
      text = "Das System ist zur Zeit &uuml;berlastet oder wird gewartet. Bitte versuchen Sie es sp&auml;ter erneut.";
      break;
    default:
      text = "Bei der Bearbeitung Ihrer Anfrage ist ein Fehler aufgetreten.";
  }
  std::string body = Banner() + "<div id=\"inhalt\"><div class=\"seitentitel\">Fehler " + std::to_string(status) +
                     "</div><p>" + text + "</p></div>\n" + Footer();
  return Document("LPIS – Fehler " + std::to_string(status), "", body);
}

// Uses the banner and footer but not the session frame, so no student data is needed.
std::string NotFoundPage() {
  std::string body = Banner() +
                     "<div id=\"inhalt\"><div class=\"seitentitel\">Seite nicht gefunden</div><p>Die angeforderte "
                     "Seite existiert nicht.</p></div>\n" +
                     Footer();
  return Document("LPIS – Seite nicht gefunden", "", body);
}

// The username is echoed back escaped so a failed attempt keeps it filled in; error adds the
// wrong-credentials line. The form carries a fixed client_id and a submit named login with value
// 1.
std::string SignOnLoginPage(std::string_view action, std::string_view username, bool error) {
  std::string b = "<div class=\"idp-box\"><h1>WU Login</h1>";
  b += "<p>Bitte melden Sie sich mit Ihrem WU-Account an, um zu <b>LPIS</b> zu gelangen.</p>";
  if (error) b += "<p class=\"idp-fehler\">Benutzername oder Passwort ist falsch.</p>";
  b += "<form method=\"post\" action=\"" + Html(action) + "\" id=\"login\">" + Hidden("client_id", "bach-lpislg-prod");
  b += "<label for=\"username\">Benutzername</label><input type=\"text\" id=\"username\" name=\"username\" value=\"" +
       Html(username) + "\" autocomplete=\"username\" autofocus>";
  b += "<label for=\"password\">Passwort</label><input type=\"password\" id=\"password\" name=\"password\" "
       "autocomplete=\"current-password\">";
  b += "<button type=\"submit\" name=\"login\" value=\"1\">Anmelden</button></form>";
  b += "<div class=\"idp-alt\">oder <a id=\"social-wu-microsoft\" href=\"/idp/social/microsoft\">mit einem "
       "Microsoft-Konto anmelden</a></div></div>";
  return Document("WU Login – Anmeldung", " class=\"idp\"", b);
}

// Two redirects to the same target: the meta refresh after 2 seconds and the script after 300 ms,
// with the link as a fallback. The target is escaped for attributes with Html and for the script
// with JsString; location.replace keeps the interstitial out of the browser history.
std::string SignOnInterstitialPage(std::string_view target) {
  std::string head = "<meta http-equiv=\"refresh\" content=\"2;url=" + Html(target) + "\">";
  std::string b = "<div class=\"idp-box\"><h1>WU Login</h1><p>Sie werden zu LPIS weitergeleitet &hellip;</p>";
  b += "<p class=\"idp-alt\"><a href=\"" + Html(target) + "\">Weiter zu LPIS</a></p></div>";
  b += "<script>setTimeout(function(){window.location.replace(" + JsString(target) + ")},300);</script>";
  return Document("WU Login – Weiterleitung", " class=\"idp\"", b, head);
}

// The alternative sign-in is not offered here; the page only links back to back.
std::string SignOnSocialPage(std::string_view back) {
  std::string b =
      "<div class=\"idp-box\"><h1>WU Login</h1><p>Die Anmeldung mit einem Microsoft-Konto steht in dieser "
      "Umgebung nicht zur Verf&uuml;gung.</p><p><a href=\"" +
      Html(back) + "\">Zur&uuml;ck</a></p></div>";
  return Document("WU Login", " class=\"idp\"", b);
}

}  // namespace tav::testbed::portal

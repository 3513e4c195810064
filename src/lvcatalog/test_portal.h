// A small portal for the catalog's tests: study-plan pages with the GET form of study-plan
// options, listing pages with course rows, per-session paths /kdcs/<segment>/<number>/<page>,
// and a selected study plan that changes when a plan page is shown. Served through the scripted
// navigator; `fault` lets a test answer any URL differently.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/url/url.h"
#include "webfetch/testing/fake_navigator.h"

namespace tav::lvcatalog::testportal {

// One study plan: the id offered in the form, and the study-plan points whose listing links its
// plan page shows.
struct Plan {
  std::string id;                 // "12_3"
  std::vector<std::string> spps;  // study-plan points whose listings the plan page links
};

struct Listing {
  // Inserted before the course table as given. An empty heading adds nothing.
  std::string heading;  // "<h3>VUE ...</h3>" or empty
  std::string rows;     // course rows
  std::string extra;    // more markup (links) after the table
};

// A course row in the portal's shape.
inline std::string Row(const std::string& number, const std::string& term, const std::string& title, int free,
                       int total, const std::string& state = "Anmeldung m&ouml;glich",
                       const std::string& window = "ab 01.09.2025 10:00<br>bis 15.09.2025 23:59") {
  // Builds one table row: the number in bold with the term below it, the title, a fixed 4 in the
  // ECTS column, "free / total" places, and the registration window and state. For example, free 3
  // and total 20 give the capacity cell "3 / 20".
  return "<tr><td class=\"ver_id\"><b>" + number + "</b><br><span>" + term + "</span></td><td>" + title +
         "</td><td>4</td><td class=\"capacity\">" + std::to_string(free) + " / " + std::to_string(total) +
         "</td><td><div class=\"timestamp\">" + window + "</div><div class=\"box\">" + state + "</div></td></tr>\n";
}

class Portal {
 public:
  std::string origin = "https://lpis.test";
  std::string start = "https://lpis.test/lpis";
  std::string segment = "bach-s";
  // Part of every path Serve accepts. A path under another session number or segment is answered
  // with the expired-session page.
  int session = 4711;
  std::string matriculation = "12345678";
  std::vector<Plan> plans;
  // Changed by Serve on a DSP request whose P names a known plan. An id that matches no plan
  // leaves every option unselected and the point table empty.
  std::string selected;                     // id of the selected plan
  bool plan_in_links = true;                // plan pages link listings with ";P=<plan>"
  std::map<std::string, Listing> listings;  // by SPP
  // Consulted first; nullopt: serve normally.
  std::function<std::optional<Result<webfetch::Page>>(const std::string& url)> fault;

  std::string Base() const { return origin + "/kdcs/" + segment + "/" + std::to_string(session) + "/"; }
  std::string ListingURL(const std::string& spp, const std::string& plan) const {
    // Uses ';' before P like the plan page's links, which Serve reads the same as '&'.
    return Base() + "DLVO?SPP=" + spp + ";P=" + plan;
  }
  // The URL the study-plan form gives for a plan.
  std::string PlanURL(const std::string& plan) const {
    // The parameters the GET form submits (LANG, MODE, P and cmd), so the URL reaches Serve's DSP
    // branch.
    return Base() + "DSP?LANG=de&MODE=D&P=" + plan + "&cmd=anzeigen";
  }

  void Attach(webfetch::testing::ScriptedNavigator& nav) {
    // The handler keeps `this`, so the Portal must stay alive as long as the navigator may load
    // pages.
    nav.OnLoad([this](const Token&, const std::string& url) { return Serve(url); });
  }

  std::string Frame(const std::string& content) const {
    // Wraps content in the header table with the matriculation number and the navigation links.
    return "<html><head><title>LPIS</title></head><body><table id=\"kopfdaten\"><tr><td class=\"stud\">" +
           matriculation +
           " Muster Max</td><td class=\"zeit\">Serverzeit</td></tr></table>\n<div id=\"navi\"><a "
           "href=\"SP\">Studienplan</a><a href=\"SP#lv\">LV anmelden</a><a href=\"AL\">Meine Anmeldungen</a><a "
           "href=\"LOGOUT\">Logout</a></div>\n" +
           content + "</body></html>";
  }

  std::string StudyPlanPage() const {
    std::string c =
        "<form method=\"get\" action=\"DSP\"><input type=\"hidden\" name=\"MODE\" value=\"D\">"
        "<input type=\"hidden\" name=\"LANG\" value=\"de\"><select name=\"P\">";
    for (const auto& p : plans) {
      // Every plan gets an option. Only the one whose id equals `selected` is marked selected.
      c += "<option value=\"" + p.id + "\"" + (p.id == selected ? " selected" : "") + ">Plan " + p.id + "</option>";
    }
    c += "</select> <input type=\"submit\" name=\"cmd\" value=\"anzeigen\"></form>\n<table>";
    for (const auto& p : plans) {
      // Only the selected plan's points are listed. With no match the table stays empty.
      if (p.id != selected) continue;
      for (const auto& spp : p.spps) {
        // Without plan_in_links the link is only "DLVO?SPP=<spp>", so Serve finds the listing by
        // SPP alone.
        c += "<tr><td>Punkt " + spp + "</td><td><a href=\"DLVO?SPP=" + spp + (plan_in_links ? ";P=" + p.id : "") +
             "\">LV anmelden</a></td><td><a href=\"GP\">PRF anmelden</a></td></tr>\n";
      }
    }
    return Frame(c + "</table>");
  }

  std::string ListingPage(const Listing& l) const {
    return Frame("<div>Lehrveranstaltungsanmeldung</div>" + l.heading +
                 "<table><thead><tr><th>LV</th><th>Lehrveranstaltung</th><th>ECTS</th><th>Pl&auml;tze</th>"
                 "<th>Anmeldung</th></tr></thead><tbody>\n" +
                 l.rows + "</tbody></table><p><a href=\"SP\">Zur&uuml;ck zum Studienplan</a></p>" + l.extra);
  }

  std::string ExpiredPage() const {
    // The page sent for paths outside the current session, with the origin root as its URL.
    return "<html><body><div id=\"b3k_pagestatus_login\">LPIS Session ist abgelaufen</div></body></html>";
  }

  Result<webfetch::Page> Serve(const std::string& url_text) {
    if (fault) {
      // A fault answer takes precedence over everything, including the start URL and unparsable
      // URLs.
      if (auto answer = fault(url_text)) return *answer;
    }
    // The start URL gives the study-plan page but reports Base() + "SP" as the page's URL instead
    // of the requested one.
    if (url_text == start) return webfetch::Page{StudyPlanPage(), Base() + "SP"};
    auto u = url::Parse(url_text);
    std::string base_path = "/kdcs/" + segment + "/" + std::to_string(session) + "/";
    if (!u.ok()) return Errorf("bad url %q", url_text);
    // A path that does not begin with this session's base counts as an expired session, not as an
    // error.
    if (u->Path().rfind(base_path, 0) != 0) return webfetch::Page{ExpiredPage(), origin + "/"};
    std::string page = u->Path().substr(base_path.size());
    std::map<std::string, std::string> q;
    std::string raw = u->raw_query;
    // ';' and '&' both separate pairs, so "SPP=12;P=12_3" yields SPP "12" and P "12_3".
    for (char& ch : raw) {
      if (ch == ';') ch = '&';
    }
    size_t pos = 0;
    // The `<=` also runs the loop once for an empty query. Pairs without '=' are skipped, and a
    // repeated key keeps its last value.
    while (pos <= raw.size()) {
      size_t end = raw.find('&', pos);
      if (end == std::string::npos) end = raw.size();
      std::string pair = raw.substr(pos, end - pos);
      size_t eq = pair.find('=');
      if (eq != std::string::npos) q[pair.substr(0, eq)] = pair.substr(eq + 1);
      pos = end + 1;
    }
    if (page == "SP") return webfetch::Page{StudyPlanPage(), url_text};
    if (page == "DSP") {
      for (const auto& p : plans) {
        // A P naming no plan leaves the previous selection unchanged, and the page is still
        // served.
        if (p.id == q["P"]) selected = p.id;
      }
      return webfetch::Page{StudyPlanPage(), url_text};
    }
    if (page == "DLVO") {
      auto l = listings.find(q["SPP"]);
      // A listing is found by SPP alone, whatever P says. An unknown SPP falls through to the 404
      // error.
      if (l != listings.end()) return webfetch::Page{ListingPage(l->second), url_text};
    }
    return Errorf("browser navigation failed: %s", "HTTP 404 for " + url_text);
  }
};

}  // namespace tav::lvcatalog::testportal

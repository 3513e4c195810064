// A realistic course listing page for benchmarks: a university course table with one row per
// course (number and term, German title with umlauts, lecturer, capacity, registration
// window, a small registration form with hidden inputs and a submit control), wrapped in the
// navigation, scripts and footer such portal pages carry. Deterministic for a given row count.
#pragma once

#include <cstddef>
#include <string>

namespace tav::bench {

// Builds the page into one string with no randomness: every value derives from the row index i, so
// equal row counts give identical bytes. A count of zero or less leaves the table body empty.
inline std::string MakeListingPage(int rows) {
  // Titles cycle with i % 8, lecturers and course types both with i % 6, so each course type
  // always pairs with the same lecturer.
  static const char* const kTitles[] = {
      "Grundzüge der Betriebswirtschaftslehre für Fortgeschrittene",
      "Öffentliches Wirtschaftsrecht: Übungen zur Prüfungsvorbereitung",
      "Einführung in die Volkswirtschaftslehre und Wirtschaftspolitik",
      "Mathematik für Wirtschaftswissenschaften – Übung mit Klausur",
      "Buchhaltung und Bilanzierung nach UGB (Größenklassen, Prüfpflicht)",
      "Statistik für Sozial- und Wirtschaftswissenschaften – Vertiefungskurs",
      "Wirtschaftsprivatrecht: Verträge, Schadenersatz und Gewährleistung",
      "Grundlagen der Kosten- und Leistungsrechnung für Führungskräfte",
  };
  static const char* const kLecturers[] = {
      "Univ.Prof. Dr. Jürgen Müller", "Ass.Prof. Dr. Änne Schäfer", "Dr. Björn Größ, MSc",
      "Mag. Dr. Sören Käßmann",       "Prof. Dr. Zoë Weißenböck",   "Dr. Ötzi Übelhör",
  };
  static const char* const kTypes[] = {"PI", "VUE", "VO", "UE", "SE", "KS"};

  std::string s;
  // Only a capacity hint, roughly 1400 bytes per row plus 8 KiB for the frame; the string grows
  // past it if needed.
  s.reserve(static_cast<std::size_t>(rows) * 1400 + 8192);
  s += "<!DOCTYPE html PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">\n<html lang=\"de\">\n<head>\n"
       "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\">\n"
       "<title>LPIS - Lehrveranstaltungsübersicht: Bachelorstudium Wirtschafts- und Sozialwissenschaften</title>\n"
       "<link rel=\"stylesheet\" type=\"text/css\" href=\"/css/lpis.css\">\n"
       "<style type=\"text/css\">\n td.capacity { text-align: right; }\n .box.waitlist { color: #a50; }\n"
       " table.b3k-data tr:nth-child(odd) td { background: #f4f4f4; }\n</style>\n"
       "<script type=\"text/javascript\">\nfunction confirmAnmeldung(f) { if (f.elements['lv'].value < 1000) "
       "{ return false; } return window.confirm('Wollen Sie sich wirklich anmelden?'); }\n"
       "var b3kPageStatus = \"b3k_pagestatus_ok\"; // Sitzung & Zustand\n</script>\n</head>\n"
       "<body class=\"b3k\">\n<div id=\"header\"><a href=\"/kdcs/bach-s##/1234567/SP\">Studienplan</a> | "
       "<a href=\"/kdcs/bach-s##/1234567/DSP\">LV anmelden</a> | <a href=\"/kdcs/bach-s##/1234567/PRF\">"
       "PRF anmelden</a> | <a href=\"/kdcs/bach-s##/1234567/AL\">Meine Anmeldungen</a> | "
       "<a href=\"/kdcs/bach-s##/1234567/LO\" class=\"logout\">Abmelden</a></div>\n"
       "<div id=\"content\">\n<h2>Lehrveranstaltungen des Studienplanpunkts &bdquo;Betriebswirtschaft"
       "&ldquo;</h2>\n<p class=\"info\">Die Anmeldung ist nur innerhalb des angegebenen Zeitraums "
       "m&ouml;glich. Bitte beachten Sie die Hinweise zur Warteliste&nbsp;&amp;&nbsp;Platzvergabe.</p>\n"
       "<table class=\"b3k-data\" id=\"lvs\" summary=\"Lehrveranstaltungen\">\n<thead>\n<tr class=\"header\">"
       "<th>LV</th><th>Titel</th><th>Vortragende</th><th>Plätze</th><th>Anmeldung</th><th>Hinweise</th><th>ECTS</th>"
       "<th>Aktion</th></tr>\n</thead>\n<tbody>\n";
  for (int i = 0; i < rows; ++i) {
    // Parses as 4000 + ((i * 7) % 6000); below about 857 rows this gives distinct numbers 4000,
    // 4007, 4014, and so on.
    const int lv = 4000 + i * 7 % 6000;
    // Totals step through 20, 30, 40, 50, 60 with i % 5.
    const int total = 20 + i % 5 * 10;
    // Free places lie in 0..total. For example, i = 1 gives total 30 and free 13, while i = 0
    // gives 0 free and a waiting-list row.
    const int free = (i * 13) % (total + 1);
    const bool wait = free == 0;
    const char* title = kTitles[i % 8];
    const std::string num = std::to_string(lv);
    s += "<tr class=\"";
    s += (i % 2 == 0 ? "td0" : "td1");
    s += "\">\n <td class=\"ver_id\"><a href=\"/kdcs/bach-s##/1234567/VV?SPP=";
    // The same SPP value, 900 + i % 40, appears in the link here and in the hidden input below.
    s += std::to_string(900 + i % 40);
    s += "&amp;LV=" + num + "\">" + num + "</a><br>";
    s += (i % 3 == 0 ? "SoSe&nbsp;2026" : "WiSe 2025");
    s += "</td>\n <td class=\"ver_title\"><span class=\"type\" title=\"Kurstyp\">";
    s += kTypes[i % 6];
    s += "</span> <a href=\"/kdcs/bach-s##/1234567/VD?LV=" + num + "\">" + title +
         "</a><br><span class=\"sub\">Unterrichtssprache: Deutsch &middot; Gruppe " + std::to_string(i % 12 + 1) +
         "</span></td>\n";
    s += " <td class=\"ver_lecturer\">";
    s += kLecturers[i % 6];
    // This cell is what the benchmark's "td.capacity, [class*='capacity_entry']" selector matches,
    // as "free / total".
    s += "</td>\n <td class=\"capacity\"><span class=\"capacity_entry\">" + std::to_string(free) + " / " +
         std::to_string(total) + "</span></td>\n";
    s += " <td class=\"timestamp\">ab " + std::to_string(1 + i % 28) + ".09.2025 10:00<br>bis " +
         std::to_string(1 + i % 28) + ".10.2025 23:59</td>\n";
    s += " <td class=\"remark\"><div class=\"note\">Geblockte Lehrveranstaltung; Anwesenheitspflicht in der ersten "
         "Einheit. Prüfungsimmanent &ndash; Beurteilung: Mitarbeit 30&nbsp;%, Zwischentest 30&nbsp;%, "
         "Abschlussprüfung 40&nbsp;%. Räume laut Übersicht (Gebäude D4, Ebene 0).</div></td>\n";
    // For example, i = 0 gives "2,5" and i = 1 gives "3".
    s += " <td class=\"ects\">" + std::to_string(2 + i % 7) + (i % 4 == 0 ? ",5" : "") + "</td>\n";
    s += " <td class=\"action\">\n  <form action=\"/kdcs/bach-s##/1234567/DSP\" method=\"post\" name=\"ea_" + num +
         "\" id=\"gp_an_ab_" + num + "\" onsubmit=\"return confirmAnmeldung(this);\">\n";
    s += "   <input type=\"hidden\" name=\"lv\" value=\"" + num + "\">\n";
    s += "   <input type=\"hidden\" name=\"SPP\" value=\"" + std::to_string(900 + i % 40) + "\">\n";
    s += "   <input type=\"hidden\" name=\"token\" value=\"a8f3c9" + std::to_string(i * 7919 % 100000) + "e2d41b7\">\n";
    // Full rows get a "wl" waiting-list submit instead of the "an" registration submit.
    if (wait) {
      s += "   <div class=\"box waitlist possible\">Wartelisteneintrag möglich &ndash; Plätze "
           "werden nach Reihung vergeben</div>\n";
      s += "   <input type=\"submit\" class=\"button\" name=\"wl\" value=\"Eintragen (Warteliste)\">\n";
    } else {
      // Rows with i % 11 == 5 that still have places get a disabled submit. For example, i = 5 has
      // total 20 and free 65 % 21 = 2, so it is disabled.
      s += "   <input type=\"submit\" class=\"button\" name=\"an\" value=\"Anmelden\"" +
           std::string(i % 11 == 5 ? " disabled" : "") + ">\n";
    }
    s += "  </form>\n </td>\n</tr>\n";
  }
  // The footer script follows the table, so a parser must also skip trailing script content after
  // the data.
  s += "</tbody>\n</table>\n<p class=\"legend\">Legende: LV = Lehrveranstaltung; Plätze = freie / "
       "gesamte Plätze; ECTS&#8209;Punkte laut Studienplan.</p>\n</div>\n"
       "<div id=\"footer\">&copy; Wirtschaftsuniversität Wien &middot; Welthandelsplatz 1 &middot; "
       "1020 Wien &middot; <a href=\"/impressum\">Impressum</a></div>\n"
       "<script type=\"text/javascript\">document.querySelectorAll('form').forEach(function(f){ "
       "f.addEventListener('submit', function(){ f.querySelector('input[type=submit]').disabled = true; }); "
       "});</script>\n</body>\n</html>\n";
  return s;
}

}  // namespace tav::bench

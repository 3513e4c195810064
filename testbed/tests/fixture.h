// A small world for the testbed's own tests: two studies, a handful of courses in every state,
// twelve students; plus helpers to log in and read pages.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "testbed/testbed.h"
#include "testbed/tests/curl_client.h"

namespace tav::testbed::testing {

// Courses: 1001 opens in an hour (2 seats); 1002 full with a waiting list of 2; 1003 full
// without waiting list; 1006 closed; 1010 open with 5 seats; 1004 and 1005 answer with a
// separate page and with an unrecognisable page; 2001 in the master's plan.
inline std::string TestScenario(int students = 12) {
  std::string s = R"({
  "name": "tests", "term": "WiSe 2025",
  "portal": {"session_idle": "10m", "segment": "bach-test"},
  "studies": [
    {"id": "J033561", "code": "J 033 561", "name": "Bachelor Wirtschafts- und Sozialwissenschaften",
     "short_name": "BaWiSo",
     "plans": [{"id": "1_1", "name": "Studienplan 2023", "sections": [{"title": "Pflichtfächer", "points": [
        {"spp": "100", "courses": ["1001", "1002", "1003", "1006"]},
        {"spp": "101", "courses": ["1010"]},
        {"spp": "102", "type": "SE", "title": "Seminar", "courses": ["1004", "1005"]}]}]}]},
    {"id": "J066926", "code": "J 066 926", "name": "Master Wirtschaftsinformatik", "short_name": "MaWINF",
     "plans": [{"id": "2_1", "name": "Studienplan 2022", "sections": [{"title": "Pflicht", "points": [
        {"spp": "200", "courses": ["2001"]}]}]}]}
  ],
  "courses": [
    {"number": "1001", "type": "PI", "title": "Marketing", "ects": 4, "seats": 2, "opens": "+1h", "closes": "+2h"},
    {"number": "1002", "type": "PI", "title": "Marketing", "ects": 4, "seats": 10, "free": 0, "waitlist": 2},
    {"number": "1003", "type": "PI", "title": "Marketing", "ects": 4.5, "seats": 10, "free": 0},
    {"number": "1006", "type": "PI", "title": "Marketing", "ects": 4, "seats": 10, "opens": "-2d", "closes": "-1d",
     "closed_control": "absent"},
    {"number": "1010", "type": "VUE", "title": "Statistik", "seats": 5},
    {"number": "1004", "type": "SE", "title": "Seminar", "seats": 5, "answers": "page"},
    {"number": "1005", "type": "SE", "title": "Seminar", "seats": 5, "answers": "unrecognized"},
    {"number": "2001", "type": "VUE", "title": "Informationsmanagement", "seats": 5, "free": 4}
  ],
  "exams": [
    {"study": "J033561", "title": "Statistik", "room": "TC.0.10", "date": "2026-01-12", "from": "09:00", "to": "10:30", "ects": 4},
    {"study": "J066926", "title": "Informationsmanagement", "room": "D2", "date": "2026-01-14", "from": "13:00", "to": "15:00", "ects": 6}
  ],
  "students": [)";
  for (int i = 1; i <= students; ++i) {
    char n[3] = {static_cast<char>('0' + i / 10), static_cast<char>('0' + i % 10), 0};
    if (i > 1) s += ",";
    s += std::string(R"({"login": "s)") + n + R"(", "password": "pw)" + n + R"(", "matriculation": "120000)" + n +
         R"(", "name": "Student )" + n + "\"";
    if (i == 1) {
      s += R"(, "studies": ["J033561", "J066926"], "registered": ["2001"], "grades": [
        {"study": "J033561", "type": "PI", "title": "Marketing Basics", "sst": 2, "ects": 4, "date": "2025-03-12", "grade": 2},
        {"study": "J033561", "type": "VUE", "title": "Statistik", "sst": 2, "ects": 4, "date": "2025-06-30", "grade_text": "mit Erfolg teilgenommen"},
        {"study": "J066926", "type": "SE", "title": "Data Science", "sst": 2, "ects": 6, "date": "2025-07-01", "grade": 1}]})";
    } else {
      s += "}";
    }
  }
  s += "]}";
  return s;
}

class WorldTest : public ::testing::Test {
 protected:
  void SetUp() override { Start(TestScenario()); }

  void Start(const std::string& json, WorldOptions options = {}) {
    world_.reset();
    auto w = World::FromJson(json, options);
    ASSERT_TRUE(w.ok()) << w.error().Message();
    world_ = std::move(*w);
  }

  World& world() { return *world_; }

  // Logs the i-th student (0-based) in with `b`; returns the start page.
  Reply LoginAs(Browser& b, size_t i) {
    StudentInfo s = world_->StudentAt(i);
    return b.Login(world_->SignOnURL(), s.login, s.password);
  }
  // The URL of a page in the student's current session.
  std::string Url(size_t i, const std::string& page) { return world_->SessionURL(world_->StudentAt(i).login, page); }

  // Posts a registration form as the portal's listing page of point `spp` would.
  Reply Submit(Browser& b, size_t i, const std::string& spp, const std::string& plan, const std::string& lv,
               const std::string& control, const std::string& page = "DLVO") {
    std::string target = page == "LV" ? "LV?SPP=" + spp + ";LV=" + lv + ";P=" + plan : "DLVO?SPP=" + spp + ";P=" + plan;
    return b.Post(Url(i, target), {{"SPP", spp}, {"LV", lv}, {"FV", "1"}, {"bt", control}});
  }

  // The last logged request that matches route (and outcome, when given).
  std::optional<RequestRecord> LastRecord(const std::string& route) {
    std::optional<RequestRecord> out;
    for (const auto& r : world_->Requests()) {
      if (r.route == route) out = r;
    }
    return out;
  }

  std::unique_ptr<World> world_;
};

// The text of the table row (<tr ...> ... </tr>) whose first cell shows course `lv`.
inline std::string RowOf(const std::string& html, const std::string& lv) {
  size_t pos = 0;
  while ((pos = html.find("<tr", pos)) != std::string::npos) {
    size_t end = html.find("</tr>", pos);
    if (end == std::string::npos) break;
    std::string row = html.substr(pos, end + 5 - pos);
    size_t td = row.find("<td");
    if (td != std::string::npos) {
      size_t text = row.find('>', td) + 1;
      std::string cell = row.substr(text, 120);
      if (cell.find(">" + lv + "<") != std::string::npos || cell.rfind(lv + "<", 0) == 0) return row;
    }
    pos = end;
  }
  return "";
}

}  // namespace tav::testbed::testing

// Opening-to-submission delay at the simulated portal: the time from the opening instant (on the
// portal's clock) to the arrival of the registration request, for the enrollment engine through
// the HTTP navigator, side by side with a raw HTTP POST sent exactly at the opening (the floor).
// Each round is a fresh portal world with a fresh opening a few seconds ahead. Prints one line
// per round, the medians and p95s, and the summary line
//   submit-latency: http=<median ms> floor=<median ms> http_p95=<ms> floor_p95=<ms>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "base/http/http.h"
#include "enroll_world.h"

namespace {

using namespace std::chrono_literals;
using tav::httpnavigator::CourseJson;
using tav::httpnavigator::EnrollScenario;
using tav::httpnavigator::kBackup;
using tav::httpnavigator::kPoint;
using tav::httpnavigator::kWished;

double Ms(tav::Duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

struct Round {
  double engine_ms = -1;
  double floor_ms = -1;
};

// One round: the engine registers for the wished course at its opening; a raw POST for the
// backup course is sent at the backup's opening one second later.
Round RunRound() {
  Round out;
  auto world =
      tav::testbed::World::FromJson(EnrollScenario("[" + CourseJson(kWished) + "," + CourseJson(kBackup) + "]"));
  if (!world.ok()) {
    std::fprintf(stderr, "world: %s\n", world.error().Message().c_str());
    return out;
  }
  auto nav = tav::httpnavigator::HttpNavigator::New();
  auto student = (*world)->StudentAt(0);
  auto landing = (*nav)->SignIn(tav::Token::Background(), (*world)->SignOnURL(), student.login, student.password);
  if (!landing.ok()) {
    std::fprintf(stderr, "sign-in: %s\n", landing.error().Message().c_str());
    return out;
  }
  tav::WallTime opening = tav::httpnavigator::OpeningAhead(**world, 4s);
  tav::WallTime floor_opening = opening + 1s;
  (void)(*world)->SetWindow(kWished, opening, opening + 24h);
  (void)(*world)->SetWindow(kBackup, floor_opening, floor_opening + 24h);

  tav::enroll::Params p;
  p.TargetURL = (*world)->SessionURL(student.login, std::string("DLVO?SPP=") + kPoint + ";P=12_3");
  p.TargetLV = kWished;
  p.StartTime = tav::httpnavigator::ViennaText(opening);
  p.ServerClockSource = "local";
  tav::httpnavigator::RecordingEvents events;
  auto [token, cancel] = tav::WithTimeout(tav::Token::Background(), 60s);
  tav::enroll::Run(token, **nav, events, p);
  cancel();

  std::vector<std::pair<std::string, std::string>> fields;
  std::string action;
  for (const auto& r : (*world)->Requests()) {
    if (r.route != "register" || r.outcome != "registered") continue;
    out.engine_ms = Ms(r.arrival_portal - opening);
    action = (*world)->PortalOrigin() + r.path + (r.query.empty() ? "" : "?" + r.query);
    fields = r.form;
  }
  if (action.empty()) return out;
  for (auto& [name, value] : fields) {
    if (value == kWished) value = kBackup;
  }
  // The floor: the same request for the backup course, prepared in advance and sent on a
  // thread that wakes at the opening instant, on the cookies of the signed-in navigator.
  tav::http::Request req = tav::http::Request::PostForm(action, fields);
  tav::MonoTime at = (*world)->MonoFor(floor_opening);
  std::this_thread::sleep_until(at);
  (void)(*nav)->client().Do(tav::Token::Background(), req);
  for (const auto& r : (*world)->Requests()) {
    if (r.route == "register" && r.form == fields) out.floor_ms = Ms(r.arrival_portal - floor_opening);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 20;
  if (argc > 1) rounds = std::max(1, std::atoi(argv[1]));
  std::vector<double> engine, floor;
  for (int i = 0; i < rounds; ++i) {
    Round r = RunRound();
    std::printf("round %2d: http=%.2f ms floor=%.2f ms\n", i + 1, r.engine_ms, r.floor_ms);
    std::fflush(stdout);
    if (r.engine_ms >= 0) engine.push_back(r.engine_ms);
    if (r.floor_ms >= 0) floor.push_back(r.floor_ms);
  }
  std::printf("rounds: %zu engine, %zu floor\n", engine.size(), floor.size());
  std::printf("submit-latency: http=%.2f floor=%.2f http_p95=%.2f floor_p95=%.2f\n", Percentile(engine, 0.5),
              Percentile(floor, 0.5), Percentile(engine, 0.95), Percentile(floor, 0.95));
  return engine.empty() || floor.empty() ? 1 : 0;
}

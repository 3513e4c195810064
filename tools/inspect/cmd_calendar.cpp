// Calendar subcommands: what the native side reads from an enrollment calendar text, and the text
// it builds from a list of registration openings.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/atomicfile/atomicfile.h"
#include "base/timeutil/timeutil.h"
#include "calendaraccount/calendaraccount.h"
#include "inspect.h"
#include "universitytime/universitytime.h"

namespace tav::inspect {
namespace {

using Json = nlohmann::ordered_json;

// Prints j on one compact line; error_handler_t::replace substitutes invalid UTF-8 instead of
// throwing, so printing cannot fail and the command reports kExitOk.
int Print(std::ostream& out, const Json& j) {
  out << j.dump(-1, ' ', false, Json::error_handler_t::replace) << "\n";
  return kExitOk;
}

// Refusals of the input go to `out` as {"ok":false,"error":...} with exit status ok, unlike usage
// errors, which Fail reports on `err`.
int Refused(std::ostream& out, const std::string& error) { return Print(out, Json{{"ok", false}, {"error", error}}); }

// Both subcommands require --now; it is the reference time the calendar code judges events
// against.
Result<WallTime> ParseNow(const std::map<std::string, std::string>& flags) {
  auto it = flags.find("now");
  if (it == flags.end()) return Error::New("--now is required");
  auto now = timeutil::ParseRFC3339(it->second);
  if (!now.ok()) return Errorf("--now: %s", now.error().Message());
  return *now;
}

int RunIcs(const Command& self, const Args& args, std::ostream& out, std::ostream& err) {
  // FILE must be the last argument; if the last argument is a flag, FILE is missing. Everything
  // before FILE is parsed as flags.
  if (args.empty() || args.back().starts_with("--")) return Fail(err, self, "want the calendar FILE");
  auto flags = ParseFlags(Args(args.begin(), args.end() - 1), {"now"});
  if (!flags.ok()) return Fail(err, self, flags.error().Message());
  auto now = ParseNow(*flags);
  if (!now.ok()) return Fail(err, self, now.error().Message());
  auto text = ReadInputFile(args.back());
  if (!text.ok()) return Fail(err, self, text.error().Message());
  // The text is accepted or refused as a whole: any error yields a single refusal and no events.
  auto events = calendaraccount::ParseEnrollmentCalendar(*text, *now);
  if (!events.ok()) return Refused(out, events.error().Message());
  Json list = Json::array();
  for (const auto& e : *events) {
    // Reports each event's start in RFC 3339, the reminder as null when absent, the raw ics text,
    // and the id and digest calendaraccount derives from it.
    list.push_back(Json{{"uid", e.uid},
                        {"start", timeutil::FormatRFC3339(e.start)},
                        {"summary", e.summary},
                        {"description", e.description},
                        {"reminders", e.reminders},
                        {"reminder", e.reminder ? Json(*e.reminder) : Json(nullptr)},
                        {"ics", e.ics},
                        {"google_event_id", calendaraccount::EventID(e.uid)},
                        {"digest", calendaraccount::EventDigest(e)}});
  }
  return Print(out, Json{{"ok", true}, {"events", list}});
}

// A text member of a plan object; absent is "" unless required.
Result<std::string> TextMember(const nlohmann::json& obj, const char* key, const std::string& where, bool required) {
  auto it = obj.find(key);
  if (it == obj.end()) {
    if (required) return Errorf("%s: %s is missing", where, key);
    return std::string();
  }
  // A member that is present but not a string (a number, null) is an error even when it is
  // optional.
  if (!it->is_string()) return Errorf("%s: %s must be a string", where, key);
  return it->get<std::string>();
}

Result<calendaraccount::Course> CourseFrom(const nlohmann::json& obj, const std::string& where) {
  // `where` names the object in messages, e.g. "plans[0].backup".
  if (!obj.is_object()) return Errorf("%s must be an object", where);
  calendaraccount::Course c;
  auto number = TextMember(obj, "number", where, true);
  if (!number.ok()) return number.error();
  auto title = TextMember(obj, "title", where, true);
  if (!title.ok()) return title.error();
  auto semester = TextMember(obj, "semester", where, false);
  if (!semester.ok()) return semester.error();
  c.number = *number;
  c.title = *title;
  c.semester = *semester;
  return c;
}

// "opens": RFC 3339 with an offset, or a Vienna wall time as enrollment-time reads it.
Result<WallTime> Opening(const std::string& text, const std::string& where) {
  // RFC 3339 is tried first, so "2026-02-03T08:00:00Z" never reaches the Vienna parser; a text
  // that fails both parsers, such as "2026-03-29 02:30" in the tests, gets this error.
  if (auto t = timeutil::ParseRFC3339(text); t.ok()) return *t;
  if (auto t = universitytime::ParseEnrollmentTime(text); t.ok()) return *t;
  return Errorf("%s: opening %q is neither an RFC 3339 time nor a Vienna enrollment time", where, text);
}

Result<std::vector<calendaraccount::Plan>> PlansFrom(const nlohmann::json& j) {
  if (!j.is_array()) return Error::New("plans must be a JSON array");
  std::vector<calendaraccount::Plan> plans;
  for (std::size_t i = 0; i < j.size(); ++i) {
    // Every message for this plan is prefixed with `where`, e.g. "plans[1]: alarm ...".
    const std::string where = Sprintf("plans[%d]", static_cast<std::int64_t>(i));
    const nlohmann::json& p = j[i];
    auto course = CourseFrom(p, where);
    if (!course.ok()) return course.error();
    calendaraccount::Plan plan;
    plan.course = *course;
    auto opens = TextMember(p, "opens", where, true);
    if (!opens.ok()) return opens.error();
    auto at = Opening(*opens, where);
    if (!at.ok()) return at.error();
    plan.opens = *at;
    // The backup is optional and is checked by the same rules as the course, under
    // "plans[i].backup".
    if (auto b = p.find("backup"); b != p.end()) {
      auto backup = CourseFrom(*b, where + ".backup");
      if (!backup.ok()) return backup.error();
      plan.backup = *backup;
    }
    if (auto a = p.find("alarms"); a != p.end()) {
      if (!a->is_array()) return Errorf("%s: alarms must be an array of minutes", where);
      for (const auto& m : *a) {
        // Rejects non-integers, negatives and values above 100000, e.g. the string "5" in the
        // tests; the bound also keeps get<int>() in range.
        if (!m.is_number_integer() || m.get<std::int64_t>() < 0 || m.get<std::int64_t>() > 100000) {
          return Errorf("%s: alarm %s is not one of 5, 15, 60, 1440 minutes", where, m.dump());
        }
        plan.alarms.push_back(m.get<int>());
      }
    }
    // Nothing here compares plans with each other, and an empty array passes; "no plans" and
    // "repeated UID" refusals come from BuildEnrollmentCalendar.
    plans.push_back(std::move(plan));
  }
  return plans;
}

int RunIcsWrite(const Command& self, const Args& args, std::ostream& out, std::ostream& err) {
  auto flags = ParseFlags(args, {"now", "plans", "out", "lang"});
  if (!flags.ok()) return Fail(err, self, flags.error().Message());
  auto now = ParseNow(*flags);
  if (!now.ok()) return Fail(err, self, now.error().Message());
  if (!flags->contains("plans")) return Fail(err, self, "--plans is required");
  if (!flags->contains("out")) return Fail(err, self, "--out is required");
  // German is the default language.
  const std::string lang = flags->contains("lang") ? flags->at("lang") : "de";
  if (lang != "de" && lang != "en") return Fail(err, self, "--lang must be de or en");
  auto text = ReadInputFile(flags->at("plans"));
  if (!text.ok()) return Fail(err, self, text.error().Message());
  // With exceptions disabled, malformed JSON yields a discarded value instead of throwing; that is
  // a usage error, while well-formed JSON that is a wrong plan list is a refusal.
  nlohmann::json j = nlohmann::json::parse(*text, nullptr, false);
  if (j.is_discarded()) return Fail(err, self, "--plans is not JSON");
  auto plans = PlansFrom(j);
  if (!plans.ok()) return Refused(out, plans.error().Message());
  auto built = calendaraccount::BuildEnrollmentCalendar(
      *plans, *now, lang == "de" ? calendaraccount::Language::kGerman : calendaraccount::Language::kEnglish);
  if (!built.ok()) return Refused(out, built.error().Message());
  // The file is written only after the calendar is built, so every refusal above leaves an
  // existing --out file untouched; the new file gets mode 0644.
  atomicfile::Options options;
  options.mode = 0644;
  // Replace returns an Error that tests true on failure, which is reported as a refusal.
  if (Error e = atomicfile::Replace(flags->at("out"), built->text, options)) return Refused(out, e.Message());
  Json events = Json::array();
  for (const auto& e : built->events) {
    // A short summary per event; the tests compare it with what "ics" reads back from the written
    // file.
    events.push_back(Json{{"uid", e.uid}, {"start", timeutil::FormatRFC3339(e.start)}, {"reminders", e.reminders}});
  }
  // bytes is the length of the written calendar text.
  return Print(out, Json{{"ok", true},
                         {"file_name", built->file_name},
                         {"bytes", built->text.size()},
                         {"uid_domain", std::string(calendaraccount::UIDDomain())},
                         {"events", events}});
}

}  // namespace

// Registers both subcommands under their names with usage and help text.
void AddCommands_calendar(Commands& commands) {
  AddCommand(commands, "ics", "--now RFC3339 FILE",
             "The events the native side reads from an enrollment calendar text (refused as a whole or not at all).",
             RunIcs);
  AddCommand(commands, "ics-write", "--now RFC3339 --plans FILE --out FILE [--lang de|en]",
             "Builds the enrollment calendar of a JSON list of openings and writes it atomically.", RunIcsWrite);
}

}  // namespace tav::inspect

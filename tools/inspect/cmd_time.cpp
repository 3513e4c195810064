// Time subcommand: the instant the system reads from a registration opening time.
#include <nlohmann/json.hpp>
#include <string>

#include "base/timeutil/timeutil.h"
#include "inspect.h"
#include "universitytime/universitytime.h"

namespace tav::inspect {
namespace {

using Json = nlohmann::ordered_json;

// Exactly one argument is required. Text that fails to parse is not a usage error: the reason goes
// into the JSON with ok false, and the status stays kExitOk, so a caller reads the verdict from
// stdout alone.
int RunEnrollmentTime(const Command& self, const Args& args, std::ostream& out, std::ostream& err) {
  if (args.size() != 1) return Fail(err, self, "want one opening time");
  Json j;
  auto t = universitytime::ParseEnrollmentTime(args[0]);
  if (t.ok()) {
    j["ok"] = true;
    j["utc"] = timeutil::FormatRFC3339Nano(*t);
  } else {
    j["ok"] = false;
    j["error"] = t.error().Message();
  }
  // The replace handler keeps dump from throwing when the error message echoes input that is not
  // valid UTF-8.
  out << j.dump(-1, ' ', false, Json::error_handler_t::replace) << "\n";
  return kExitOk;
}

}  // namespace

void AddCommands_time(Commands& commands) {
  AddCommand(commands, "enrollment-time", "TEXT",
             "The UTC instant of a Vienna registration opening time (\"2025-02-10 14:00\").", RunEnrollmentTime);
}

}  // namespace tav::inspect

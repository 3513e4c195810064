// Reports subcommands: what the error-report sanitiser makes of an event, and whether the report
// client would accept an endpoint with a release and environment label.
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "environment/environment.h"
#include "inspect.h"
#include "telemetry/telemetry.h"

namespace tav::inspect {
namespace {

using Json = nlohmann::json;

// Plain nlohmann::json keeps keys sorted, so the output is alphabetical, as the test expects.
std::string Dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The flag value or "" (ParseFlags has refused unknown and repeated flags).
std::string Flag(const std::map<std::string, std::string>& flags, const std::string& name) {
  // Returns "" for an absent flag, which the callers treat the same as a missing one.
  auto it = flags.find(name);
  return it == flags.end() ? "" : it->second;
}

int RunSanitize(const Command& self, const Args& args, std::ostream& out, std::ostream& err) {
  // The event file must be last and must not look like a flag. In "--release R --environment
  // test", "test" is taken as the file and --environment is left without a value.
  if (args.empty() || args.back().starts_with("--")) return Fail(err, self, "want one event FILE");
  const std::string file = args.back();
  auto flags = ParseFlags(Args(args.begin(), args.end() - 1), {"release", "environment"});
  if (!flags.ok()) return Fail(err, self, flags.error().Message());
  const std::string release = Flag(*flags, "release");
  const std::string environment = Flag(*flags, "environment");
  // An empty value counts as missing.
  if (release.empty() || environment.empty()) return Fail(err, self, "--release and --environment are required");
  std::ifstream in(file, std::ios::binary);
  if (!in) return Fail(err, self, "cannot read " + file);
  std::stringstream text;
  text << in.rdbuf();
  // Parsing without exceptions returns a discarded value for bad JSON, which is reported as a
  // usage error.
  const Json event = Json::parse(text.str(), nullptr, false);
  if (event.is_discarded()) return Fail(err, self, file + " is not JSON");
  // An event the sanitiser refuses still exits 0 and prints {"dropped":true}.
  auto sanitized = telemetry::Sanitize(event, release, environment);
  out << (sanitized ? Dump(*sanitized) : Dump(Json{{"dropped", true}})) << "\n";
  return kExitOk;
}

int RunEndpoint(const Command& self, const Args& args, std::ostream& out, std::ostream& err) {
  // ParseFlags refuses unknown flags. The loop below requires all four known flags.
  auto flags = ParseFlags(args, {"env", "endpoint", "release", "environment"});
  if (!flags.ok()) return Fail(err, self, flags.error().Message());
  for (const char* required : {"env", "endpoint", "release", "environment"}) {
    if (!flags->contains(required)) return Fail(err, self, std::string("--") + required + " is required");
  }
  // The ingest hosts come from the embedded configuration for the named profile. An unknown
  // profile such as "qa" exits 2.
  auto settings = telemetry::ReportSettingsIn(environment::EmbeddedConfig(), Flag(*flags, "env"));
  if (!settings.ok()) return Fail(err, self, settings.error().Message());
  const bool accepted = telemetry::EndpointAccepted(Flag(*flags, "endpoint"), settings->ingest_hosts,
                                                    Flag(*flags, "release"), Flag(*flags, "environment"));
  out << Dump(Json{{"accepted", accepted}}) << "\n";
  return kExitOk;
}

}  // namespace

void AddCommands_reports(Commands& commands) {
  AddCommand(commands, "report-sanitize", "--release R --environment E FILE",
             "The error report that may leave the application for an incoming event, or {\"dropped\":true}.",
             RunSanitize);
  AddCommand(commands, "report-endpoint", "--env NAME --endpoint URL --release R --environment E",
             "Whether error reports may be sent to the endpoint with these labels under a profile.", RunEndpoint);
}

}  // namespace tav::inspect

// Updates group: what the update gate makes of a minimum-version manifest, and the version rule.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/crypto/crypto.h"
#include "base/timeutil/timeutil.h"
#include "inspect.h"
#include "updatecheck/updatecheck.h"

namespace tav::inspect {
namespace {

using Json = nlohmann::ordered_json;

void Print(std::ostream& out, const Json& j) { out << j.dump(-1, ' ', false, Json::error_handler_t::replace) << "\n"; }

// manifest --public-key B64 --now RFC3339 [--accepted FILE] [--current VERSION] FILE
int RunManifest(const Command& self, const Args& args, std::ostream& out, std::ostream& err) {
  if (args.empty() || args.back().starts_with("--")) return Fail(err, self, "want the server's answer as FILE");
  const std::string file = args.back();
  auto flags = ParseFlags(Args(args.begin(), args.end() - 1), {"public-key", "now", "accepted", "current"});
  if (!flags.ok()) return Fail(err, self, flags.error().Message());
  if (!flags->contains("public-key")) return Fail(err, self, "--public-key is required");
  if (!flags->contains("now")) return Fail(err, self, "--now is required");
  auto key = crypto::Base64Decode(flags->at("public-key"));
  if (!key.ok()) return Fail(err, self, "--public-key is not standard base64");
  auto now = timeutil::ParseRFC3339(flags->at("now"));
  if (!now.ok()) return Fail(err, self, "--now: " + now.error().Message());

  auto body = ReadInputFile(file);
  if (!body.ok()) return Fail(err, self, body.error().Message());
  if (body->size() > updatecheck::kMaxEnvelopeBytes) body->resize(updatecheck::kMaxEnvelopeBytes);

  std::optional<updatecheck::Accepted> previous;
  if (flags->contains("accepted")) {
    auto text = ReadInputFile(flags->at("accepted"));
    if (!text.ok()) return Fail(err, self, text.error().Message());
    auto decoded = updatecheck::DecodeAccepted(*text);
    if (decoded.ok()) previous = std::move(*decoded);
  }

  const updatecheck::Verdict v = updatecheck::VerifyAndEvaluate(*body, *key, previous, *now);
  const std::optional<updatecheck::Accepted>& in_force = v.accepted ? v.accepted : previous;
  std::string state = "none";
  if (v.accepted) {
    state = previous && *previous == *v.accepted ? "unchanged" : "new";
  } else if (previous) {
    state = "previous";
  }

  Json j;
  j["ok"] = v.accepted.has_value();
  j["rejection"] = v.rejection;
  j["state"] = state;
  j["sequence"] = in_force ? Json(in_force->manifest.sequence) : Json(nullptr);
  j["minimum_supported_version"] = in_force ? Json(in_force->manifest.minimum_supported_version) : Json(nullptr);
  j["latest_version"] = in_force ? Json(in_force->manifest.latest.version) : Json(nullptr);
  j["blocked"] = nullptr;
  if (in_force && flags->contains("current")) {
    auto below = updatecheck::VersionBelowMinimum(flags->at("current"), in_force->manifest.minimum_supported_version);
    if (below.ok()) j["blocked"] = *below;
  }
  Print(out, j);
  return kExitOk;
}

int RunVersionBelow(const Command& self, const Args& args, std::ostream& out, std::ostream& err) {
  if (args.size() != 2) return Fail(err, self, "want CURRENT and MINIMUM");
  auto below = updatecheck::VersionBelowMinimum(args[0], args[1]);
  Json j;
  j["below"] = below.ok() && *below;
  j["error"] = below.ok() ? std::string() : below.error().Message();
  Print(out, j);
  return kExitOk;
}

}  // namespace

void AddCommands_updates(Commands& commands) {
  AddCommand(commands, "manifest", "--public-key B64 --now RFC3339 [--accepted FILE] [--current VERSION] FILE",
             "What the update gate makes of a minimum-version manifest answer (FILE) at a time, after an accepted "
             "state.",
             RunManifest);
  AddCommand(commands, "version-below", "CURRENT MINIMUM",
             "Whether a version is below a minimum under the gate's strict X.Y.Z rule.", RunVersionBelow);
}

}  // namespace tav::inspect

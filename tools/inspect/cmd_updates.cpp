// Updates group: what the update gate makes of a minimum-version manifest, the version rule, what
// the self-updater makes of a release feed answer, and whether a release archive installs.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "appupdater/appupdater.h"
#include "appupdater/unpack/unpack.h"
#include "base/crypto/crypto.h"
#include "base/privatefs/privatefs.h"
#include "base/timeutil/timeutil.h"
#include "environment/environment.h"
#include "inspect.h"
#include "updatecheck/updatecheck.h"

namespace tav::inspect {
namespace {

using Json = nlohmann::ordered_json;

// Every updates command prints its result through here, as one JSON line; replace keeps invalid
// UTF-8 in echoed messages from throwing.
void Print(std::ostream& out, const Json& j) { out << j.dump(-1, ' ', false, Json::error_handler_t::replace) << "\n"; }

// manifest --public-key B64 --now RFC3339 [--accepted FILE] [--current VERSION] FILE
int RunManifest(const Command& self, const Args& args, std::ostream& out, std::ostream& err) {
  // The last argument is always taken as FILE, and everything before it is parsed as flags. A
  // verification failure still exits kExitOk with the reason in "rejection"; only bad flags or
  // unreadable files are usage errors.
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
  // An oversized answer is cut rather than refused, so the verifier then reports whatever the cut
  // bytes fail on.
  if (body->size() > updatecheck::kMaxEnvelopeBytes) body->resize(updatecheck::kMaxEnvelopeBytes);

  std::optional<updatecheck::Accepted> previous;
  if (flags->contains("accepted")) {
    auto text = ReadInputFile(flags->at("accepted"));
    if (!text.ok()) return Fail(err, self, text.error().Message());
    auto decoded = updatecheck::DecodeAccepted(*text);
    // An accepted file that reads but does not decode is treated as no previous state; only an
    // unreadable file is a usage error.
    if (decoded.ok()) previous = std::move(*decoded);
  }

  const updatecheck::Verdict v = updatecheck::VerifyAndEvaluate(*body, *key, previous, *now);
  // The manifest in force is the newly accepted one if verification passed, otherwise the previous
  // one; with neither, the version fields below are null.
  const std::optional<updatecheck::Accepted>& in_force = v.accepted ? v.accepted : previous;
  // The state is "new" when a manifest is accepted that differs from, or has no, previous state.
  // It is "unchanged" when the accepted one equals the previous one, "previous" when the answer
  // was rejected but an earlier one stands, and "none" otherwise.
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
  // blocked stays null without --current, or when either version is not accepted by
  // VersionBelowMinimum.
  if (in_force && flags->contains("current")) {
    auto below = updatecheck::VersionBelowMinimum(flags->at("current"), in_force->manifest.minimum_supported_version);
    if (below.ok()) j["blocked"] = *below;
  }
  Print(out, j);
  return kExitOk;
}

// below is false whenever parsing fails, and the error text tells that case apart from a real
// false.
int RunVersionBelow(const Command& self, const Args& args, std::ostream& out, std::ostream& err) {
  if (args.size() != 2) return Fail(err, self, "want CURRENT and MINIMUM");
  auto below = updatecheck::VersionBelowMinimum(args[0], args[1]);
  Json j;
  j["below"] = below.ok() && *below;
  j["error"] = below.ok() ? std::string() : below.error().Message();
  Print(out, j);
  return kExitOk;
}

// release --public-key B64 --site-origin ORIGIN --environment NAME --current VERSION FILE
int RunRelease(const Command& self, const Args& args, std::ostream& out, std::ostream& err) {
  // Same argument shape as RunManifest: FILE comes last, and all four flags are required.
  if (args.empty() || args.back().starts_with("--")) return Fail(err, self, "want the feed's answer as FILE");
  const std::string file = args.back();
  auto flags = ParseFlags(Args(args.begin(), args.end() - 1), {"public-key", "site-origin", "environment", "current"});
  if (!flags.ok()) return Fail(err, self, flags.error().Message());
  for (const char* need : {"public-key", "site-origin", "environment", "current"}) {
    if (!flags->contains(need)) return Fail(err, self, std::string("--") + need + " is required");
  }
  auto key = crypto::Base64Decode(flags->at("public-key"));
  if (!key.ok()) return Fail(err, self, "--public-key is not standard base64");
  auto body = ReadInputFile(file);
  if (!body.ok()) return Fail(err, self, body.error().Message());

  // The release is verified against the key, the environment name and the site origin given on the
  // command line.
  auto release = appupdater::VerifyRelease(*body, *key, flags->at("environment"), flags->at("site-origin"));
  Json j;
  j["ok"] = release.ok();
  j["error"] = release.ok() ? std::string() : release.error().Message();
  j["version"] = release.ok() ? Json(release->version) : Json(nullptr);
  j["newer"] = nullptr;
  // newer stays null when the release was rejected or when --current does not parse, as with a
  // development version string.
  if (release.ok()) {
    auto current = appupdater::ParseVersion(flags->at("current"));
    if (current.ok())
      j["newer"] = appupdater::NewerVersion(appupdater::ParseVersion(release->version).value(), *current);
  }
  Print(out, j);
  return kExitOk;
}

// A private folder under $TMPDIR (or /tmp) that is removed with its content when the object ends.
class ScratchDir {
 public:
  // Falls back to /tmp when TMPDIR is unset, empty or relative. If mkdtemp fails, path_ stays
  // empty, and callers must check Path() before use.
  ScratchDir() {
    const char* env = std::getenv("TMPDIR");
    std::string base = env != nullptr && env[0] == '/' ? env : "/tmp";
    std::string pattern = base + "/tavolenda-inspect-archive-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  // Each top-level entry is removed with privatefs::RemoveOwnedTree, and then the folder itself is
  // removed; failures are ignored, so destruction does not throw on them.
  ~ScratchDir() {
    if (path_.empty()) return;
    for (const auto& entry : std::filesystem::directory_iterator(path_)) {
      IgnoreError(privatefs::RemoveOwnedTree(path_, entry.path().filename().string()).error());
    }
    ::rmdir(path_.c_str());
  }
  // Copying is deleted so that only one object removes the folder.
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// archive --public-key B64 --environment NAME --version X.Y.Z FILE
int RunArchive(const Command& self, const Args& args, std::ostream& out, std::ostream& err) {
  // FILE is the release archive, passed to the unpacker as an open descriptor rather than as a
  // path.
  if (args.empty() || args.back().starts_with("--")) return Fail(err, self, "want the release archive as FILE");
  const std::string file = args.back();
  auto flags = ParseFlags(Args(args.begin(), args.end() - 1), {"public-key", "environment", "version"});
  if (!flags.ok()) return Fail(err, self, flags.error().Message());
  for (const char* need : {"public-key", "environment", "version"}) {
    if (!flags->contains(need)) return Fail(err, self, std::string("--") + need + " is required");
  }
  auto key = crypto::Base64Decode(flags->at("public-key"));
  if (!key.ok()) return Fail(err, self, "--public-key is not standard base64");
  auto profile = environment::Lookup(flags->at("environment"));
  if (!profile.ok()) return Fail(err, self, "--environment: " + profile.error().Message());
  // The file is opened before the type check, and a directory is refused here with the same
  // message as a missing file. The descriptor is closed on every exit path.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || !std::filesystem::is_regular_file(file)) {
    if (fd >= 0) ::close(fd);
    return Fail(err, self, "cannot read " + Quote(file));
  }
  ScratchDir scratch;
  // Unpacking goes into a "versions" subfolder created with mode 0700 inside the scratch folder.
  // The scratch folder is declared after the descriptor is opened, so its destructor cleans up on
  // both the failure return and the normal return.
  if (scratch.Path().empty() || ::mkdir((scratch.Path() + "/versions").c_str(), 0700) != 0) {
    ::close(fd);
    return Fail(err, self, "cannot make a temporary folder");
  }
  // The expected identity comes from the environment profile's name and executable together with
  // --version; the last member is left default.
  const appupdater::UnpackRequest req{*key, {profile->name, flags->at("version"), profile->executable}, {}};
  // Any failure is reported in the JSON, not as a usage error.
  auto unpacked = appupdater::UnpackToIncoming(fd, scratch.Path() + "/versions", req);
  ::close(fd);
  Json j;
  j["ok"] = unpacked.ok();
  j["error"] = unpacked.ok() ? std::string() : unpacked.error().Message();
  // On failure, files is an empty array rather than null, as the tests expect.
  j["files"] = unpacked.ok() ? Json(unpacked->files) : Json::array();
  Print(out, j);
  return kExitOk;
}

}  // namespace

// Registration order is the order the commands appear in the help listing.
void AddCommands_updates(Commands& commands) {
  AddCommand(commands, "manifest", "--public-key B64 --now RFC3339 [--accepted FILE] [--current VERSION] FILE",
             "What the update gate makes of a minimum-version manifest answer (FILE) at a time, after an accepted "
             "state.",
             RunManifest);
  AddCommand(commands, "version-below", "CURRENT MINIMUM",
             "Whether a version is below a minimum under the gate's strict X.Y.Z rule.", RunVersionBelow);
  AddCommand(commands, "release", "--public-key B64 --site-origin ORIGIN --environment NAME --current VERSION FILE",
             "What the self-updater makes of a release feed answer (FILE), and whether it is newer.", RunRelease);
  AddCommand(commands, "archive", "--public-key B64 --environment NAME --version X.Y.Z FILE",
             "Whether a release archive (FILE) passes the installer's unpack and install record check, in a "
             "temporary folder.",
             RunArchive);
}

}  // namespace tav::inspect

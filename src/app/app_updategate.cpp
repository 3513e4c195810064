// The minimum-version gate of the application: its settings, the evaluation that plan control and
// the front end share, and the bound method.
#include <exception>

#include "app/app.h"
#include "base/crypto/crypto.h"
#include "base/diag/diag.h"

namespace tav::app {

namespace {

// Upper bound on one manifest refresh, applied through the token that EvaluateUpdateGate hands to
// the refresh.
constexpr Duration kRefreshLimit = std::chrono::seconds(10);

}  // namespace

// Options win over the profile for each setting; a manifest URL or state directory that neither
// supplies stays empty, and an empty URL later leaves the gate open.
void App::InitUpdateGate(const AppOptions& options) {
  update_public_key_ = options.update_public_key ? *options.update_public_key : profile_.update_public_key;
  if (options.update_manifest_url) {
    update_manifest_url_ = *options.update_manifest_url;
  } else if (!profile_.update_host.empty()) {
    update_manifest_url_ = "https://" + profile_.update_host + "/updates/minimum-version.json";
  }
  if (options.update_state_dir) {
    update_state_dir_ = *options.update_state_dir;
  } else if (auto dir = environment::UpdateGateDir(profile_); dir.ok()) {
    update_state_dir_ = dir->string();
  }
  app_version_ = options.app_version ? *options.app_version : std::string(environment::AppVersion());
}

updatecheck::UpdateStatus App::EvaluateUpdateGate() {
  updatecheck::UpdateStatus status;
  status.current_version = app_version_;
  // Development builds and non-production profiles return here, before any key, network or
  // state-directory use, reporting only the current version.
  if (app_version_ == updatecheck::kDevVersion || !profile_.IsProduction()) return status;
  auto key = crypto::Base64Decode(update_public_key_);
  // A key that is not Base64 or not the Ed25519 size, or no manifest URL, also leaves the gate
  // open.
  if (!key.ok() || key->size() != crypto::kEd25519PublicKeySize || update_manifest_url_.empty()) return status;

  auto [token, cancel] = WithTimeout(life_, kRefreshLimit);
  updatecheck::Refreshed refreshed;
  // The hook wins over the HTTP client; with neither, only the last accepted manifest in the state
  // directory is used, together with an error.
  if (hooks.refresh_update_manifest) {
    refreshed = hooks.refresh_update_manifest(token, update_manifest_url_, *key);
  } else if (http_client) {
    updatecheck::RefreshOptions o;
    o.state_dir = update_state_dir_;
    o.clock = &clock_;
    refreshed = updatecheck::Refresh(token, *http_client, update_manifest_url_, *key, o);
  } else {
    refreshed.accepted = updatecheck::Load(update_state_dir_);
    refreshed.error = Error::New("updatecheck: fetching manifest: no HTTP client");
  }
  cancel();
  // A refresh error is only logged: a manifest accepted earlier still decides the status below.
  if (refreshed.error) diag::Line("UPDATECHECK", "manifest refresh: " + refreshed.error.Message());
  if (!refreshed.accepted) return status;

  const updatecheck::Manifest& m = refreshed.accepted->manifest;
  auto below = updatecheck::VersionBelowMinimum(app_version_, m.minimum_supported_version);
  // A version that cannot be compared, such as "0.3", is logged and leaves the gate open.
  if (!below.ok()) {
    diag::Line("UPDATECHECK", "comparing versions: " + below.error().Message());
    return status;
  }
  status.blocked = *below;
  status.notes = m.latest.notes;
  status.reason = m.reason;
  status.minimum_version = m.minimum_supported_version;
  status.latest_version = m.latest.version;
  status.download_url = m.latest.url;
  return status;
}

// Any exception from the evaluation is logged under the same tag and becomes an unblocked status
// carrying only the current version.
updatecheck::UpdateStatus App::CheckForRequiredUpdate() {
  try {
    return EvaluateUpdateGate();
  } catch (const std::exception& e) {
    diag::Line("UPDATECHECK", std::string("manifest refresh: ") + e.what());
  } catch (...) {
    diag::Line("UPDATECHECK", "manifest refresh: unknown failure");
  }
  updatecheck::UpdateStatus status;
  status.current_version = app_version_;
  return status;
}

}  // namespace tav::app

// The environment profile the executable was built for (production or staging), the application
// version, the check that the embedded front end was built for the same environment, and where
// per-user data lives. The profiles come from config/environments.json, embedded at build time;
// the front-end build reads the same file.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/embed/embed.h"
#include "base/errors/errors.h"

namespace tav::environment {

// One environment's settings. Members follow the configuration's profile objects (JSON keys in
// the comments); other members of a profile object (`telemetry`) are for the front end only.
struct Profile {
  std::string name;                // name (equals the profile's key)
  std::string supabase_ref;        // supabaseRef: account backend project reference
  std::string supabase_url;        // supabaseUrl
  std::string supabase_key;        // supabaseKey: public client key ("apikey" header)
  std::string site_origin;         // siteOrigin
  std::string app_origin;          // appOrigin
  std::string app_name;            // appName: display name, main window title
  std::string data_directory;      // data_directory: name of the per-user data folder
  std::string bundle_id;           // bundleId
  std::string executable;          // executable: executable base name
  std::string sentry_environment;  // sentryEnvironment
  std::string maintenance_url;     // maintenanceUrl: maintenance-status service base URL
  // lpisOrigin: origin of the LPIS portal ("https://host" or "http://host:port", no path);
  // required, Lookup fails without a valid one.
  std::string lpis_origin;
  // signOnOrigin: origin of the university's sign-on service in front of the portal, in the
  // same form; optional ("" when absent).
  std::string sign_on_origin;
  // updateHost: host (and port) of the vendor's update server; "" switches the update gate off.
  std::string update_host;
  // updatePublicKey: the update manifests' Ed25519 public key, 44 characters of standard base64.
  // A staging profile without one carries the build tree's test key (see Lookup).
  std::string update_public_key;

  // "production" exactly; every other name counts as staging.
  bool IsProduction() const { return name == "production"; }

  // "sb-" + supabase_ref + "-auth-token".
  std::string AuthKeyPrefix() const;
  // base in production, base + "-staging" otherwise. Applied to the names of the debug dumps and
  // of the web views' data folder.
  std::string TempName(std::string_view base) const;
  // "tavolenda-remote-" in production, "tavolenda-staging-remote-" otherwise.
  std::string RemoteKeyPrefix() const;
  // The profile's bundle identifier + ".auth.signed.v1".
  std::string KeychainService() const;

  friend bool operator==(const Profile&, const Profile&) = default;
};

// The environment this executable was built for ("production" or "staging"; CMake option
// TAVOLENDA_ENVIRONMENT).
std::string_view BuildEnvironment();
// The application version ("0.3.9").
std::string_view AppVersion();
// The embedded configuration text (config/environments.json).
std::string_view EmbeddedConfig();

// The profile keyed `name` in the embedded configuration. A missing profile, or one whose `name`
// differs from its key, is "unknown Tavolenda environment \"<name>\""; a configuration that does
// not decode returns the decoder's error, and so does a profile without a valid `lpisOrigin`
// ("environment \"<key>\": ..."). A "staging" profile without `updatePublicKey` gets the public
// half of the update test key made in this build tree.
Result<Profile> Lookup(std::string_view name);
// The public half of this build tree's update test key (base64; "" when the build has none).
std::string_view BuildTestUpdatePublicKey();
// The same over the given configuration text.
Result<Profile> LookupIn(std::string_view config_json, std::string_view name);

// The build's own profile. A failure is a fault of the build: it prints the error to standard
// error and ends the process. Callers other than the start-up check use this.
Profile BuildProfile();

// The front end's build file inside the embedded front-end files. The front end's `dist` folder
// is embedded with tav_embed_dir, so the file's logical path is relative to that folder.
inline constexpr std::string_view kFrontendEnvironmentFile = "environment.json";

// Checks, before any window exists, that the front end was built for the native environment:
// looks up the native profile (its error returned as is), reads "environment" from the front
// end's environment.json and compares it byte for byte with the profile's name. Errors:
// "read frontend build environment: %w", "decode frontend build environment: %w",
// "frontend environment %q differs from native environment %q" (front-end value first).
Error VerifyEmbeddedEnvironment(embed::Files frontend);
// The same for a given native environment name.
Error VerifyEmbeddedEnvironment(std::string_view native_environment, embed::Files frontend);

// ---- Per-user locations ---------------------------------------------------------------------

// Reads an environment variable; "" when unset. Tests supply their own.
using EnvReader = std::function<std::string(std::string_view name)>;
// The process environment.
EnvReader ProcessEnv();

// $XDG_CONFIG_HOME, else $HOME/.config. Relative values are ignored (XDG base directory rules);
// with neither set to an absolute path: error.
Result<std::filesystem::path> UserConfigDir(const EnvReader& env = ProcessEnv());
// $XDG_CACHE_HOME, else $HOME/.cache, with the same rules.
Result<std::filesystem::path> UserCacheDir(const EnvReader& env = ProcessEnv());
// $TMPDIR when absolute, else /tmp.
std::filesystem::path TempDir(const EnvReader& env = ProcessEnv());

// user configuration directory / data_directory: the folder of the update-gate state.
Result<std::filesystem::path> DataDir(const Profile& p, const EnvReader& env = ProcessEnv());
// user configuration directory / data_directory / "secure-auth.bin": protected secret values.
Result<std::filesystem::path> SecureAuthFile(const Profile& p, const EnvReader& env = ProcessEnv());
// user configuration directory / data_directory / "pending-account-cleanup": unfinished reset marker.
Result<std::filesystem::path> PendingAccountCleanupFile(const Profile& p, const EnvReader& env = ProcessEnv());
// user configuration directory / data_directory / "runs": the run journal.
Result<std::filesystem::path> RunsDir(const Profile& p, const EnvReader& env = ProcessEnv());
// user configuration directory / data_directory: update-gate state (same folder as DataDir).
Result<std::filesystem::path> UpdateGateDir(const Profile& p, const EnvReader& env = ProcessEnv());
// user cache directory / data_directory / "updates": downloaded updates.
Result<std::filesystem::path> UpdatesDir(const Profile& p, const EnvReader& env = ProcessEnv());
// The web views' shared data folder (cookies and site storage of the portal session), named
// TempName("tavolenda-webview-auth"), in a folder of the user's own: $XDG_RUNTIME_DIR when
// absolute, else the user cache directory (the temporary directory is shared between users).
// Its owner-only permissions are established by privatefs::EnsurePrivateDir.
Result<std::filesystem::path> WebViewDataDir(const Profile& p, const EnvReader& env = ProcessEnv());
// The folder that holds the web view data folder: $XDG_RUNTIME_DIR when absolute, else the user
// cache directory. The start-up removal of a data folder scheduled for reset deletes only a
// folder directly inside it.
Result<std::filesystem::path> WebViewBaseDir(const EnvReader& env = ProcessEnv());
// The web view data folder's path + ".reset": the marker that schedules the folder's removal at
// the next start (a local data reset cannot delete it while the web engine has it open).
Result<std::filesystem::path> WebViewResetMarkerFile(const Profile& p, const EnvReader& env = ProcessEnv());
// user configuration directory / data_directory / "webview.lock": every running instance holds a
// shared lock on it while its web engine may use the data folder; the start-up removal deletes
// the folder only under the exclusive lock.
Result<std::filesystem::path> WebViewLockFile(const Profile& p, const EnvReader& env = ProcessEnv());
// user configuration directory / data_directory / "course-catalog": the catalog's cache folder.
Result<std::filesystem::path> CatalogCacheDir(const Profile& p, const EnvReader& env = ProcessEnv());
// The working copy of the web views' cookie store that the cookie extraction reads: beside the
// web view data folder (same private parent), named "tavolenda-cookies-copy" + "-staging" outside
// production + ".db". SQLite's side files of it are the path plus "-wal", "-shm" and "-journal".
// It exists only while an extraction runs; a local data reset removes it with its side files.
Result<std::filesystem::path> CookieCopyFile(const Profile& p, const EnvReader& env = ProcessEnv());
// temporary directory / TempName(file_name): an enrollment debug dump. `file_name` must be a
// plain file name (no "/", not "." or ".."), else error.
Result<std::filesystem::path> DebugDumpFile(const Profile& p, std::string_view file_name,
                                            const EnvReader& env = ProcessEnv());

}  // namespace tav::environment

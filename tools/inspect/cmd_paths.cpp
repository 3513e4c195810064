// Paths subcommand: where the application keeps each kind of local data for the current user,
// as the local data reset finds it.
#include <nlohmann/json.hpp>
#include <string>

#include "enroll/enroll.h"
#include "environment/environment.h"
#include "inspect.h"
#include "securestore/securestore.h"

namespace tav::inspect {
namespace {

using Json = nlohmann::ordered_json;

// The flags are parsed by hand and accept "--env NAME" or "--env=NAME". Anything else is an
// unexpected argument, including a trailing "--env" with no value. If --env is repeated, the last
// one wins.
int RunLocalPaths(const Command& self, const Args& args, std::ostream& out, std::ostream& err) {
  std::string name;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--env" && i + 1 < args.size()) {
      name = args[++i];
    } else if (args[i].rfind("--env=", 0) == 0) {
      name = args[i].substr(6);
    } else {
      return Fail(err, self, "unexpected argument \"" + args[i] + "\"");
    }
  }
  // This also catches "--env=", which leaves the name empty.
  if (name.empty()) return Fail(err, self, "want --env NAME");
  auto profile = environment::Lookup(name);
  if (!profile.ok()) return Fail(err, self, profile.error().Message());
  // The locations come from the process environment, such as HOME and the XDG variables the test
  // sets.
  const environment::EnvReader env = environment::ProcessEnv();

  Json j;
  Error failed;
  // Records only the first failure but keeps going. Any failure makes the command exit 2 without
  // printing the JSON.
  auto put = [&](const char* key, const Result<std::filesystem::path>& path) {
    if (!path.ok()) {
      if (!failed) failed = Errorf("%s: %w", key, path.error());
      return;
    }
    j[key] = path->string();
  };
  put("data_dir", environment::DataDir(*profile, env));
  auto store = securestore::ResolvePaths(*profile, env);
  // A failed resolve gives both secure store keys the same error. Only the first put records it.
  put("secure_store", store.ok() ? Result<std::filesystem::path>(store->store) : store.error());
  put("secure_store_key_file", store.ok() ? Result<std::filesystem::path>(store->key_file) : store.error());
  put("pending_cleanup", environment::PendingAccountCleanupFile(*profile, env));
  put("runs", environment::RunsDir(*profile, env));
  put("catalog_cache", environment::CatalogCacheDir(*profile, env));
  put("webview_data", environment::WebViewDataDir(*profile, env));
  put("webview_reset_marker", environment::WebViewResetMarkerFile(*profile, env));
  put("webview_lock", environment::WebViewLockFile(*profile, env));
  put("cookie_copy", environment::CookieCopyFile(*profile, env));
  Json dumps = Json::array();
  // The three debug dumps are listed in a fixed order. DebugDumpPath returns a plain path, so this
  // step cannot fail.
  for (std::string_view dump : {enroll::kDumpPage, enroll::kDumpSubmitSource, enroll::kDumpSubmitResult}) {
    dumps.push_back(enroll::DebugDumpPath(*profile, dump, env).string());
  }
  j["debug_dumps"] = dumps;
  if (failed) return Fail(err, self, failed.Message());
  out << j.dump() << "\n";
  return kExitOk;
}

}  // namespace

void AddCommands_paths(Commands& commands) {
  AddCommand(commands, "local-paths", "--env NAME",
             "Where the profile NAME keeps each kind of local data for the current user (absolute paths).",
             RunLocalPaths);
}

}  // namespace tav::inspect

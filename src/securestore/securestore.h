// The secure value store: a few secret text values (the account session of the front end, the
// calendar accounts' records) in one file that only the current user can open. The file holds
// nothing but the JSON object of keys and values sealed by the platform's data protection under
// the description kDescription. Keys come from two fixed families only, so the store cannot
// serve as general storage.
//
// Every operation works on the whole file under the store's one lock. A changed map replaces the
// file atomically (a crash mid-write leaves the previous file); the last key removed deletes it.
// A damaged or foreign file fails every Get, Set and Remove with the unprotect error until it is
// cleared; nothing is ever deleted automatically.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/atomicfile/atomicfile.h"
#include "base/errors/errors.h"
#include "environment/environment.h"
#include "platform/platform.h"

namespace tav::securestore {

// The longest value: 2 MiB.
inline constexpr std::size_t kMaxValueSize = 2097152;
// The longest key, in bytes.
inline constexpr std::size_t kMaxKeySize = 256;
// Bound to the sealed file (the additional data of its encryption).
inline constexpr const char* kDescription = "Tavolenda authentication data";
// The key file beside the store, used only where the session has no Secret Service.
inline constexpr const char* kKeyFileName = "secure-auth.key";

// Accepts `key` when it is 1 to 256 bytes long and the profile's AuthKeyPrefix(), or that prefix
// followed by "-" and anything, or begins with its RemoteKeyPrefix(); else the error
// "unsupported secure-auth key".
Error ValidateKey(const environment::Profile& profile, std::string_view key);

// Keys under RemoteKeyPrefix() + "calendar-" belong to the calendar accounts alone; the front
// end's methods refuse them with ErrPrivateCalendarKey().
bool IsPrivateCalendarKey(const environment::Profile& profile, std::string_view key);
const Error& ErrPrivateCalendarKey();  // "private calendar key"

// The store's file and, beside it, the key file.
struct Paths {
  std::filesystem::path store;
  std::filesystem::path key_file;
};
// The profile's paths: user configuration directory / data_directory / "secure-auth.bin" and
// "secure-auth.key". Error: "resolve user config directory: %w".
Result<Paths> ResolvePaths(const environment::Profile& profile,
                           const environment::EnvReader& env = environment::ProcessEnv());

// The libsecret item that holds the store's key: schema name (bundle id + ".SecureAuthKey"), the
// value of its attribute `service` (KeychainService()) and its label (kDescription).
struct KeyringItem {
  std::string schema;
  std::string service;
  std::string label;
};
KeyringItem KeyringItemFor(const environment::Profile& profile);

// Deletes the store's file (a missing file is no error; other errors "remove secure-auth store:
// %w"), then the temporary files of interrupted replacements and the key (`protection` may be
// null: no key to delete); failures of these two are written as "[SECURE STORE]" lines, not
// returned. Needs no Store object: the local data reset may call it when none was made. Callers
// that share the file with a Store use Store::Clear, which holds the store's lock.
Error ClearFiles(const std::filesystem::path& store_file, platform::DataProtection* protection);

struct Options {
  // The store's paths (ResolvePaths); an error here fails every operation with it.
  Result<Paths> paths = Error::New("secure-auth store: no paths");
  // Seals and opens the file (required).
  std::shared_ptr<platform::DataProtection> protection;
  // File-system seam of the atomic replacement (nullptr: the real one).
  atomicfile::FileSystem* fs = nullptr;
};

class Store {
 public:
  Store(environment::Profile profile, Options options);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The stored value, or "" when the key is absent.
  Result<std::string> Get(std::string_view key);
  Error Set(std::string_view key, std::string_view value);
  // Removing an absent key is no error.
  Error Remove(std::string_view key);
  // ClearFiles under the store's lock.
  Error Clear();

  // The paths of the store's file and of its key file (for the local data reset).
  Result<std::filesystem::path> StorePath() const;
  Result<std::filesystem::path> KeyFilePath() const;

 private:
  const environment::Profile profile_;
  const Options options_;
  std::mutex mu_;
};

}  // namespace tav::securestore

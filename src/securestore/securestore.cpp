/*
 * Keeps a few secret text values in one sealed file, and each Get, Set and Remove works on the
 * whole file. Each of them validates the key, takes `mu_`, then loads the file through Load: a
 * bounded read, an unprotect, then a parse into a map of text values. Set and Remove change that
 * map and hand it to Save, which seals its JSON and atomically replaces the file with mode 0600,
 * or deletes the file when the map is empty. Load's `file_exists` flag goes into Save to decide
 * whether the protection may create a new key. ClearFiles removes the file, leftover temporary
 * files and the key without needing a Store.
 */
#include "securestore/securestore.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "base/diag/diag.h"
#include "base/privatefs/privatefs.h"

namespace tav::securestore {
namespace {

namespace fs = std::filesystem;
using Map = std::map<std::string, std::string>;

// A bound far above any real store (a handful of values of at most 2 MiB each), so that a planted
// huge file is refused instead of read.
constexpr std::size_t kMaxFileSize = std::size_t{1} << 30;

// One shared instance, built on first use, returned for each unsupported key.
const Error& ErrUnsupportedKey() {
  static const Error kErr = Error::New("unsupported secure-auth key");
  return kErr;
}

// Removes `path`; a missing file is no error.
Error RemoveFile(const fs::path& path) {
  // errno is read only after a failed unlink; ENOENT counts as success, so removing twice is
  // harmless.
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return Error();
  return Errorf("remove %s: %s", path.string(), std::strerror(errno));
}

// `file_exists` tells Save whether the file was opened with a key that already exists; a missing
// file gives an empty map and false.
struct Loaded {
  Map values;
  bool file_exists = false;
};

// A missing file is an empty store, and any other read error is wrapped. A failed unprotect
// returns no map, so callers write nothing and a damaged file stays as it was.
Result<Loaded> Load(const fs::path& path, platform::DataProtection& protection) {
  auto bytes = atomicfile::ReadRegularFile(path.string(), kMaxFileSize);
  if (!bytes.ok()) {
    if (bytes.error().Is(atomicfile::ErrNotExist())) return Loaded{};
    return Errorf("read secure-auth store: %w", bytes.error());
  }
  // An empty file is an error, not an empty store, and it is not deleted.
  if (bytes->empty()) return Error::New("secure-auth store is empty");
  auto plain = protection.Unprotect(*bytes, kDescription);
  if (!plain.ok()) return Errorf("unprotect authentication data: %w", plain.error());
  Loaded loaded;
  loaded.file_exists = true;
  try {
    const nlohmann::json j = nlohmann::json::parse(*plain);
    // Only an object of strings is accepted: `{"a":1}` fails with `value of "a" is not a text`,
    // and a top-level array fails here.
    if (!j.is_object()) return Error::New("decode secure-auth store: not a JSON object");
    for (const auto& [key, value] : j.items()) {
      if (!value.is_string()) return Errorf("decode secure-auth store: value of %q is not a text", key);
      loaded.values.emplace(key, value.get<std::string>());
    }
  } catch (const nlohmann::json::exception& e) {
    // Parse failures arrive as exceptions and are turned into returned errors.
    return Errorf("decode secure-auth store: %s", e.what());
  }
  return loaded;
}

Error Save(const fs::path& path, const Map& values, bool file_exists, platform::DataProtection& protection,
           atomicfile::FileSystem* fs) {
  // An empty map deletes the file instead of sealing "{}", so removing the last key leaves no
  // file.
  if (values.empty()) {
    if (Error e = RemoveFile(path)) return Errorf("remove secure-auth store: %w", e);
    return Error();
  }
  std::string payload;
  try {
    payload = nlohmann::json(values).dump();
  } catch (const nlohmann::json::exception& e) {
    // Text that is not UTF-8 has no JSON form.
    return Errorf("encode secure-auth store: %w", Error::New(e.what()));
  }
  if (payload.empty()) return Error::New("refusing to encrypt empty secure-auth payload");
  // A new key only for a new file: a file that exists was opened with the key that exists.
  const auto creation = file_exists ? platform::KeyCreation::kExistingOnly : platform::KeyCreation::kCreateIfMissing;
  // The payload is sealed before the directory is created, so a failed protect creates neither a
  // directory nor a file.
  auto sealed = protection.Protect(payload, kDescription, creation);
  if (!sealed.ok()) return Errorf("protect authentication data: %w", sealed.error());
  if (Error e = privatefs::EnsurePrivateDir(path.parent_path())) return Errorf("create secure-auth directory: %w", e);
  atomicfile::Options options;
  // Only the owner may read or write the replaced file.
  options.mode = 0600;
  options.fs = fs;
  if (Error e = atomicfile::Replace(path.string(), *sealed, options)) return Errorf("write secure-auth store: %w", e);
  return Error();
}

}  // namespace

Error ValidateKey(const environment::Profile& profile, std::string_view key) {
  // The size bound of 1 to 256 bytes is checked before any prefix test.
  if (key.empty() || key.size() > kMaxKeySize) return ErrUnsupportedKey();
  const std::string auth = profile.AuthKeyPrefix();
  if (key == auth) return Error();
  // Checking the size first keeps `key[auth.size()]` in range. With prefix P, "P-x" passes, while
  // "Px" passes only if it begins with the remote prefix.
  if (key.size() > auth.size() && key.starts_with(auth) && key[auth.size()] == '-') return Error();
  if (key.starts_with(profile.RemoteKeyPrefix())) return Error();
  return ErrUnsupportedKey();
}

bool IsPrivateCalendarKey(const environment::Profile& profile, std::string_view key) {
  return key.starts_with(profile.RemoteKeyPrefix() + "calendar-");
}

const Error& ErrPrivateCalendarKey() {
  static const Error kErr = Error::New("private calendar key");
  return kErr;
}

Result<Paths> ResolvePaths(const environment::Profile& profile, const environment::EnvReader& env) {
  auto store = environment::SecureAuthFile(profile, env);
  if (!store.ok()) return Errorf("resolve user config directory: %w", store.error());
  // The key file sits in the same directory as the store file.
  return Paths{*store, store->parent_path() / kKeyFileName};
}

KeyringItem KeyringItemFor(const environment::Profile& profile) {
  return KeyringItem{profile.bundle_id + ".SecureAuthKey", profile.KeychainService(), kDescription};
}

Error ClearFiles(const fs::path& store_file, platform::DataProtection* protection) {
  // Only a failure to remove the store file is returned; the later steps are logged and then
  // ignored.
  if (Error e = RemoveFile(store_file)) return Errorf("remove secure-auth store: %w", e);
  // Temporary files of replacements that a crash interrupted (".secure-auth.bin-<hex>.tmp").
  const std::string prefix = "." + store_file.filename().string() + "-";
  std::error_code ec;
  // A missing or unreadable directory sets `ec` and ends the loop with no error.
  for (fs::directory_iterator it(store_file.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix) || !atomicfile::IsTempName(name)) continue;
    if (Error e = RemoveFile(it->path())) diag::Line("SECURE STORE", Sprintf("clear: %s", e.Message()));
  }
  // A null `protection` skips deleting the key.
  if (protection != nullptr) {
    if (Error e = protection->DeleteKey()) diag::Line("SECURE STORE", Sprintf("clear: delete key: %s", e.Message()));
  }
  return Error();
}

Store::Store(environment::Profile profile, Options options)
    : profile_(std::move(profile)), options_(std::move(options)) {}

Result<fs::path> Store::StorePath() const {
  // No lock is taken here: `options_` is const after construction.
  if (!options_.paths.ok()) return options_.paths.error();
  return options_.paths->store;
}

Result<fs::path> Store::KeyFilePath() const {
  if (!options_.paths.ok()) return options_.paths.error();
  return options_.paths->key_file;
}

Result<std::string> Store::Get(std::string_view key) {
  // Key validation runs before locking. `options_.protection` must be non-null, because Load
  // dereferences it.
  if (Error e = ValidateKey(profile_, key)) return e;
  std::lock_guard<std::mutex> g(mu_);
  if (!options_.paths.ok()) return options_.paths.error();
  auto loaded = Load(options_.paths->store, *options_.protection);
  if (!loaded.ok()) return loaded.error();
  auto it = loaded->values.find(std::string(key));
  // An absent key and a stored empty value both give "".
  return it == loaded->values.end() ? std::string() : it->second;
}

Error Store::Set(std::string_view key, std::string_view value) {
  if (Error e = ValidateKey(profile_, key)) return e;
  // The 2 MiB value limit is checked before the lock and before any file access.
  if (value.size() > kMaxValueSize) return Error::New("secure-auth value exceeds size limit");
  std::lock_guard<std::mutex> g(mu_);
  if (!options_.paths.ok()) return options_.paths.error();
  auto loaded = Load(options_.paths->store, *options_.protection);
  if (!loaded.ok()) return loaded.error();
  // An existing value under the key is overwritten.
  loaded->values[std::string(key)] = std::string(value);
  return Save(options_.paths->store, loaded->values, loaded->file_exists, *options_.protection, options_.fs);
}

Error Store::Remove(std::string_view key) {
  if (Error e = ValidateKey(profile_, key)) return e;
  std::lock_guard<std::mutex> g(mu_);
  if (!options_.paths.ok()) return options_.paths.error();
  auto loaded = Load(options_.paths->store, *options_.protection);
  if (!loaded.ok()) return loaded.error();
  // An absent key skips Save, so the file is left untouched; a damaged file still fails in Load
  // above.
  if (loaded->values.erase(std::string(key)) == 0) return Error();
  return Save(options_.paths->store, loaded->values, loaded->file_exists, *options_.protection, options_.fs);
}

Error Store::Clear() {
  std::lock_guard<std::mutex> g(mu_);
  if (!options_.paths.ok()) return options_.paths.error();
  // Holding `mu_` keeps the removal from interleaving with a concurrent Set's replacement.
  return ClearFiles(options_.paths->store, options_.protection.get());
}

}  // namespace tav::securestore

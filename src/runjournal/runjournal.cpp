/*
 * Keeps a journal of enrollment runs as one indented JSON file per user and plan in a folder that
 * a DirResolver supplies on each call. Write reads the stored entry under a shared per-owner lock
 * and a per-plan mutex, merges the waiting-list places, and replaces the file atomically through
 * atomicfile; ReadOwned accepts a file only if its identity matches the request. ClearForUser
 * takes the owner lock exclusively, marks the owner deleted so that later writes fail with
 * ErrDeletedOwner, and then removes that owner's files. ListIn decodes every matching file and
 * moves undecodable or misnamed ones into a quarantine subfolder, while Prune removes settled
 * entries older than kPruneAge.
 */
#include "runjournal/runjournal.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <utility>

#include "base/timeutil/timeutil.h"

namespace tav::runjournal {

namespace fs = std::filesystem;

// Each sentinel is built once and returned by reference, so every caller tests against the same
// Error object.
const Error& ErrRequiredIdentity() {
  static const Error kErr = Error::New("runjournal: UserID and IdempotencyKey are required");
  return kErr;
}
const Error& ErrDeletedOwner() {
  static const Error kErr = Error::New("runjournal: deleted owner");
  return kErr;
}
const Error& ErrInvalidIdentity() {
  static const Error kErr = Error::New("runjournal: invalid snapshot identity");
  return kErr;
}
const Error& ErrInvalidSnapshot() {
  static const Error kErr = Error::New("runjournal: invalid snapshot");
  return kErr;
}
const Error& ErrNonterminalSnapshot() {
  static const Error kErr = Error::New("runjournal: nonterminal safety snapshot");
  return kErr;
}

namespace {

// Waiting-list and target numbers must be exactly four ASCII digits: "0123" passes, "123" and
// "12a4" do not.
bool FourDigits(const std::string& s) {
  return s.size() == 4 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Only ASCII letters, digits, underscore and hyphen survive unchanged into file names.
bool SafeByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Length of the valid UTF-8 sequence at the start of s (1 to 4), or 0 when the first byte does
// not begin one (a lone continuation byte, an overlong form, a surrogate, beyond U+10FFFF).
std::size_t Utf8Length(std::string_view s) {
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = at(0);
  std::size_t n = 0;
  // The second byte's range is narrowed for four lead bytes: E0 needs A0 to BF (no overlong
  // forms), ED needs 80 to 9F (no surrogates), F0 needs 90 to BF (no overlong forms), and F4 needs
  // 80 to 8F (nothing above U+10FFFF).
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // C0 and C1 are left out because they could only begin overlong two-byte forms; lone
  // continuation bytes and F5 to FF reach the else branch and return 0.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of s counts as invalid.
  if (s.size() < n) return 0;
  if (at(1) < lo || at(1) > hi) return 0;
  for (std::size_t i = 2; i < n; ++i) {
    if (at(i) < 0x80 || at(i) > 0xBF) return 0;
  }
  return n;
}

// Each unsafe byte, or each whole valid UTF-8 character, becomes one '_', so "a ü" gives "a__".
// Distinct ids can therefore give the same name: "a b" and "a.b" both give "a_b".
std::string Sanitise(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const auto c = static_cast<unsigned char>(s.front());
    if (SafeByte(c)) {
      out += s.front();
      s.remove_prefix(1);
      continue;
    }
    out += '_';
    // An unsafe ASCII byte consumes one byte; a non-ASCII character consumes its full valid
    // sequence, or one byte when the sequence is invalid, so the loop always advances.
    std::size_t n = c < 0x80 ? 1 : Utf8Length(s);
    s.remove_prefix(n == 0 ? 1 : n);
  }
  return out;
}

// For ids that pass this check, Sanitise changes nothing, so the file name maps back to exactly
// one id.
bool SafeIdentifier(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return SafeByte(static_cast<unsigned char>(c)); });
}

Error SysError(std::string_view op, const std::string& path, int err) {
  char buf[256];
  const char* text = strerror_r(err, buf, sizeof buf);  // GNU variant: returns the message
  std::string msg = Sprintf("%s %s: %s", op, path, text);
  // A missing path is wrapped as atomicfile::ErrNotExist, so callers can treat it the same way as
  // file-layer errors.
  if (err == ENOENT) return Wrap(atomicfile::ErrNotExist(), std::move(msg));
  return Error::New(std::move(msg));
}

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The deleted-owner mark is keyed by folder and user, so clearing a user in one journal folder
// does not refuse that user's writes in another; an empty user gives the bare folder.
std::string OwnerKey(const std::string& dir, std::string_view user_id) {
  std::string key = dir;
  if (!user_id.empty()) {
    key += '/';
    key += user_id;
  }
  return key;
}

// ---- decoding helpers ----

using Json = nlohmann::json;

Error DecodeError(std::string_view what) { return Errorf("decode journal entry: %s", what); }

// Each reader leaves the field alone when the key is absent or null.
Error ReadString(const Json& j, const char* key, std::string* out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) return DecodeError(Sprintf("%s is not a string", key));
  *out = it->get<std::string>();
  return {};
}

Error ReadBool(const Json& j, const char* key, bool* out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_boolean()) return DecodeError(Sprintf("%s is not a boolean", key));
  *out = it->get<bool>();
  return {};
}

Error ReadInt(const Json& j, const char* key, std::int64_t* out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  // nlohmann stores non-negative integers as unsigned, so these are range-checked first:
  // 9223372036854775807 is accepted and 9223372036854775808 is rejected.
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return DecodeError(Sprintf("%s is out of range", key));
    }
    *out = static_cast<std::int64_t>(v);
    return {};
  }
  // Floats such as 1.5 or 2.0 are not integers here and are rejected.
  if (!it->is_number_integer()) return DecodeError(Sprintf("%s is not an integer", key));
  *out = it->get<std::int64_t>();
  return {};
}

Error ReadStrings(const Json& j, const char* key, std::vector<std::string>* out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_array()) return DecodeError(Sprintf("%s is not a list", key));
  std::vector<std::string> list;
  // A single non-string element rejects the whole list and leaves *out untouched.
  for (const auto& v : *it) {
    if (!v.is_string()) return DecodeError(Sprintf("%s holds a value that is not a string", key));
    list.push_back(v.get<std::string>());
  }
  *out = std::move(list);
  return {};
}

Error ReadTime(const Json& j, const char* key, Time* out) {
  std::string text;
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  // The string type check is reused here; ParseTime then maps kZeroTime back to an unset Time.
  if (Error e = ReadString(j, key, &text)) return e;
  auto t = ParseTime(text);
  if (!t.ok()) return DecodeError(Sprintf("%s: %s", key, t.error().Message()));
  *out = *t;
  return {};
}

}  // namespace

// ---- record ---------------------------------------------------------------------------------

std::vector<std::string> CleanWaitlistedLVs(const std::vector<std::string>& list) {
  // Keeps at most two distinct four-digit places in first-seen order, e.g. ["12", "1111", "1111",
  // "2222", "3333"] gives ["1111", "2222"]. Comparing with the first kept place is enough, because
  // keeping a second one ends the loop.
  std::vector<std::string> out;
  for (const auto& lv : list) {
    if (out.size() >= 2) break;
    if (!FourDigits(lv)) continue;
    if (!out.empty() && lv == out.front()) continue;
    out.push_back(lv);
  }
  return out;
}

// An unset Time is written as kZeroTime, so ParseTime reads it back as unset and the time keys
// round-trip.
std::string FormatTime(const Time& t) { return t ? timeutil::FormatRFC3339Nano(*t) : std::string(kZeroTime); }

Result<Time> ParseTime(std::string_view text) {
  if (text == kZeroTime) return Time{};
  auto t = timeutil::ParseRFC3339(text);
  if (!t.ok()) return t.error();
  return Time{*t};
}

Result<std::string> Encode(const Entry& e) {
  // An ordered JSON object keeps keys in insertion order, so the same entry always encodes to the
  // same bytes.
  nlohmann::ordered_json j;
  j["schema_version"] = e.schema_version;
  j["user_id"] = e.user_id;
  j["idempotency_key"] = e.idempotency_key;
  j["state"] = e.state;
  // Empty optional fields and a false flag are left out while the four timestamps are always
  // written; Decode leaves absent keys at their defaults, so either shape decodes to the same
  // entry.
  if (!e.target_lv.empty()) j["target_lv"] = e.target_lv;
  if (!e.waitlisted_lvs.empty()) j["waitlisted_lvs"] = e.waitlisted_lvs;
  if (!e.failure_code.empty()) j["failure_code"] = e.failure_code;
  if (e.is_fallback) j["is_fallback"] = true;
  j["started_at"] = FormatTime(e.started_at);
  j["completed_at"] = FormatTime(e.completed_at);
  if (!e.outcome.empty()) j["outcome"] = e.outcome;
  j["settled_at"] = FormatTime(e.settled_at);
  j["updated_at"] = FormatTime(e.updated_at);
  if (e.submit_from) j["submit_from"] = FormatTime(e.submit_from);
  try {
    // The strict handler throws on invalid UTF-8 in a string, which becomes an encode error
    // instead of a file that Decode would reject.
    return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
  } catch (const nlohmann::ordered_json::exception& ex) {
    return Errorf("encode journal entry: %w", Error::New(ex.what()));
  }
}

Result<Entry> Decode(std::string_view text) {
  Json j;
  try {
    j = Json::parse(text);
  } catch (const Json::exception& ex) {
    return DecodeError(ex.what());
  }
  if (!j.is_object()) return DecodeError("not a JSON object");
  Entry e;
  // All readers run as the list is built, left to right, and the first error in field order is
  // returned.
  for (Error err : {ReadInt(j, "schema_version", &e.schema_version), ReadString(j, "user_id", &e.user_id),
                    ReadString(j, "idempotency_key", &e.idempotency_key), ReadString(j, "state", &e.state),
                    ReadString(j, "target_lv", &e.target_lv), ReadStrings(j, "waitlisted_lvs", &e.waitlisted_lvs),
                    ReadString(j, "failure_code", &e.failure_code), ReadBool(j, "is_fallback", &e.is_fallback),
                    ReadTime(j, "started_at", &e.started_at), ReadTime(j, "completed_at", &e.completed_at),
                    ReadString(j, "outcome", &e.outcome), ReadTime(j, "settled_at", &e.settled_at),
                    ReadTime(j, "updated_at", &e.updated_at), ReadTime(j, "submit_from", &e.submit_from)}) {
    if (err) return err;
  }
  return e;
}

std::string FileName(std::string_view user_id, std::string_view plan_id) {
  // E.g. user "u" and plan "p1" give "run-u-p1.json".
  return "run-" + Sanitise(user_id) + "-" + Sanitise(plan_id) + ".json";
}

std::uint32_t LockStripe(std::string_view dir, std::string_view user_id, std::string_view plan_id) {
  // Computes 32-bit FNV-1a over folder, user and plan with a zero byte between them, so ("ab",
  // "c") and ("a", "bc") hash differently.
  std::uint32_t h = 0x811c9dc5u;
  auto mix = [&](std::string_view bytes) {
    for (char c : bytes) {
      h ^= static_cast<unsigned char>(c);
      h *= 16777619u;
    }
  };
  auto zero = [&] { h *= 16777619u; };  // xor with a zero byte changes nothing
  mix(dir);
  zero();
  mix(user_id);
  zero();
  mix(plan_id);
  return h;
}

// ---- folder resolution ----------------------------------------------------------------------

DirResolver ProfileDir(environment::Profile profile, environment::EnvReader env) {
  // Resolves the folder on every call; the config directory is looked up only so that its error
  // can be reported before RunsDir.
  return [profile = std::move(profile), env = std::move(env)]() -> Result<fs::path> {
    auto base = environment::UserConfigDir(env);
    if (!base.ok()) return Errorf("resolve user config directory: %w", base.error());
    return environment::RunsDir(profile, env);
  };
}

DirResolver FixedDir(fs::path dir) {
  return [dir = std::move(dir)]() -> Result<fs::path> { return dir; };
}

// ---- store ----------------------------------------------------------------------------------

Store::Store(StoreOptions options)
    : dir_(std::move(options.dir)),
      clock_(options.clock ? *options.clock : SystemClock()),
      fs_(options.fs ? *options.fs : atomicfile::DefaultFileSystem()) {}

Result<fs::path> Store::Dir() const {
  // A store built without a resolver fails every operation that needs the folder.
  if (!dir_) return Error::New("runjournal: no journal directory configured");
  return dir_();
}

WriterFirstSharedMutex& Store::OwnerLockFor(const std::string& dir, std::string_view user_id) {
  // The owner hash uses an empty plan, so one user in one folder always maps to the same stripe;
  // unrelated owners may share a stripe, which only adds waiting.
  return owner_locks_[LockStripe(dir, user_id, "") % kOwnerStripes];
}

std::mutex& Store::EntryLock(const std::string& dir, std::string_view user_id, std::string_view plan_id) {
  return entry_locks_[LockStripe(dir, user_id, plan_id) % kEntryStripes];
}

bool Store::OwnerDeleted(const std::string& key) {
  std::lock_guard<std::mutex> g(deleted_mu_);
  return deleted_owners_.count(key) > 0;
}

// Missing ancestors are created first, from the top down, each with mode 0700.
Error Store::CreateDir(const fs::path& dir) {
  const std::string path = dir.string();
  if (IsDirectory(path)) return {};
  // Create the missing parents first (owner-only as well), then this folder.
  const fs::path parent = dir.parent_path();
  // The root's parent path equals itself, which ends the recursion.
  if (!parent.empty() && parent != dir) {
    if (Error e = CreateDir(parent)) return e;
  }
  if (::mkdir(path.c_str(), 0700) != 0) {
    const int err = errno;
    // Losing a creation race to another process or thread is fine as long as a directory now
    // exists.
    if (err == EEXIST && IsDirectory(path)) return {};
    return Errorf("create runjournal directory: %w", SysError("mkdir", path, err));
  }
  // Make the new folder's name durable, so the first entry written into it survives a power loss.
  if (!parent.empty()) {
    if (Error e = fs_.SyncFolder(parent.string())) return Errorf("create runjournal directory: %w", e);
  }
  return {};
}

Result<Snapshot> Store::ReadOwned(const Result<fs::path>& dir, std::string_view user_id, std::string_view plan_id) {
  // The identity check comes first, so an invalid id is reported even when the folder could not be
  // resolved.
  if (!SafeIdentifier(user_id) || !SafeIdentifier(plan_id)) return ErrInvalidIdentity();
  if (!dir.ok()) return dir.error();
  const std::string path = (*dir / FileName(user_id, plan_id)).string();
  auto bytes = atomicfile::ReadFile(path, kMaxSnapshotBytes);
  if (!bytes.ok()) {
    // A missing file is a normal "not found"; an oversized file is treated like an undecodable
    // one.
    if (bytes.error().Is(atomicfile::ErrNotExist())) return Snapshot{};
    if (bytes.error().Is(atomicfile::ErrTooLarge())) return ErrInvalidSnapshot();
    return bytes.error();
  }
  auto entry = Decode(*bytes);
  if (!entry.ok()) return ErrInvalidSnapshot();
  // Schema versions 1 and 2 are both accepted, and the ids stored in the file must match the
  // requested ones.
  if ((entry->schema_version != 1 && entry->schema_version != 2) || entry->user_id != user_id ||
      entry->idempotency_key != plan_id) {
    return ErrInvalidSnapshot();
  }
  // Cleaning on read too means a hand-edited or older file still yields at most two valid places.
  entry->waitlisted_lvs = CleanWaitlistedLVs(entry->waitlisted_lvs);
  return Snapshot{true, std::move(*entry)};
}

Error Store::WriteEntry(const Result<fs::path>& dir, Entry entry) {
  if (entry.user_id.empty() || entry.idempotency_key.empty()) return ErrRequiredIdentity();
  entry.waitlisted_lvs = CleanWaitlistedLVs(entry.waitlisted_lvs);
  if (!dir.ok()) return dir.error();
  // Callers hold the owner lock shared, so this check cannot interleave with ClearForUser, which
  // marks the owner under the exclusive lock.
  if (OwnerDeleted(OwnerKey(dir->string(), entry.user_id))) return ErrDeletedOwner();
  if (Error e = CreateDir(*dir)) return e;
  // The schema version and update time are always set here; whatever the caller put in them is
  // replaced.
  entry.schema_version = kSchemaVersion;
  entry.updated_at = clock_.Now().wall;
  auto bytes = Encode(entry);
  if (!bytes.ok()) return bytes.error();

  atomicfile::Options options;
  options.mode = 0600;
  options.temp_pattern = "run-*.tmp";
  options.rename_attempts = kRenameAttempts;
  options.rename_retry_delay = kRenameRetryDelay;
  options.clock = &clock_;
  options.fs = &fs_;
  atomicfile::Failure failure;
  const std::string path = (*dir / FileName(entry.user_id, entry.idempotency_key)).string();
  // A false result from Replace means success; otherwise failure.step names the step that failed.
  if (!atomicfile::Replace(path, *bytes, options, &failure)) return {};
  switch (failure.step) {
    case atomicfile::Step::kCreate:
      return Errorf("create temp journal file: %w", failure.cause);
    case atomicfile::Step::kWrite:
      return Errorf("write temp journal file: %w", failure.cause);
    case atomicfile::Step::kFlush:
      return Errorf("sync temp journal file: %w", failure.cause);
    case atomicfile::Step::kClose:
      return Errorf("close temp journal file: %w", failure.cause);
    case atomicfile::Step::kRename:
      return Errorf("rename journal file into place: %w", failure.cause);
    case atomicfile::Step::kFolderFlush:
      // Never a failure: once renamed, the new entry is in place (the replacement retries the
      // folder flush and notes a lasting failure as a diagnostic line).
      break;
  }
  return failure.cause;
}

Error Store::Write(Entry entry) {
  if (entry.user_id.empty() || entry.idempotency_key.empty()) return ErrRequiredIdentity();
  const Result<fs::path> dir = Dir();
  // A failed folder lookup still yields a lock key (the empty string), and ReadOwned then returns
  // the lookup error.
  const std::string key = dir.ok() ? dir->string() : std::string();
  // The shared owner lock lets different plans of one user be written together while excluding
  // ClearForUser. The entry mutex serialises writes of one plan, so this read, merge and write is
  // one step for this store. Locks are always taken owner first, then entry.
  std::shared_lock<WriterFirstSharedMutex> owner(OwnerLockFor(key, entry.user_id));
  std::lock_guard<std::mutex> plan(EntryLock(key, entry.user_id, entry.idempotency_key));

  // A stored file that fails to decode blocks writes to its plan with ErrInvalidSnapshot until a
  // listing moves it aside.
  auto stored = ReadOwned(dir, entry.user_id, entry.idempotency_key);
  if (!stored.ok()) return stored.error();
  if (stored->found) {
    // Stored places come first, then the new ones: stored ["1111"] plus new ["2222"] gives
    // ["1111", "2222"], while stored ["1111", "2222"] plus ["3333"] stays unchanged. All other
    // fields come from the new entry.
    std::vector<std::string> merged = std::move(stored->entry.waitlisted_lvs);
    merged.insert(merged.end(), entry.waitlisted_lvs.begin(), entry.waitlisted_lvs.end());
    entry.waitlisted_lvs = CleanWaitlistedLVs(merged);
  }
  return WriteEntry(dir, std::move(entry));
}

Error Store::RestoreTerminalSnapshot(Entry entry) {
  if (entry.state != kStateFinished) return ErrNonterminalSnapshot();
  if (entry.user_id.empty() || entry.idempotency_key.empty()) return ErrRequiredIdentity();
  const Result<fs::path> dir = Dir();
  const std::string key = dir.ok() ? dir->string() : std::string();
  std::shared_lock<WriterFirstSharedMutex> owner(OwnerLockFor(key, entry.user_id));
  std::lock_guard<std::mutex> plan(EntryLock(key, entry.user_id, entry.idempotency_key));

  auto stored = ReadOwned(dir, entry.user_id, entry.idempotency_key);
  if (!stored.ok()) return stored.error();
  // A stored finished or cancelled-before-start entry is kept, so a restored copy never replaces a
  // terminal state already on disk; unlike Write, no places are merged.
  if (stored->found && (stored->entry.state == kStateFinished || stored->entry.state == kStateCancelledBeforeStart)) {
    return {};
  }
  return WriteEntry(dir, std::move(entry));
}

Result<Snapshot> Store::ReadOwnedSnapshot(std::string_view user_id, std::string_view plan_id) {
  return ReadOwned(Dir(), user_id, plan_id);
}

Result<ListResult> Store::ListIn(const fs::path& dir) {
  const std::string folder = dir.string();
  DIR* d = ::opendir(folder.c_str());
  if (d == nullptr) {
    const int err = errno;
    // A journal folder that does not exist yet lists as empty.
    if (err == ENOENT) return ListResult{};
    return Errorf("read runjournal directory: %w", SysError("open", folder, err));
  }
  struct Name {
    std::string name;
    bool is_dir;
  };
  std::vector<Name> names;
  int read_err = 0;
  for (;;) {
    // readdir returns null both at the end and on error, so errno must be cleared to tell them
    // apart.
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) {
      read_err = errno;
      break;
    }
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    // Some file systems report DT_UNKNOWN; lstat is used so that a link to a directory is not
    // taken for a directory.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_dir = ::lstat((folder + "/" + n).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    names.push_back({std::move(n), is_dir});
  }
  ::closedir(d);
  if (read_err != 0) return Errorf("read runjournal directory: %w", SysError("readdir", folder, read_err));
  // Sorting makes the entry order, and so Find's choice, independent of readdir order.
  std::sort(names.begin(), names.end(), [](const Name& a, const Name& b) { return a.name < b.name; });

  constexpr std::string_view kSuffix = ".json";
  ListResult out;
  for (const auto& [name, is_dir] : names) {
    if (is_dir) continue;
    // Only .json names are considered, so temporary "run-*.tmp" files are skipped.
    if (name.size() < kSuffix.size() || name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0) {
      continue;
    }
    const std::string path = folder + "/" + name;
    // Only regular files, never followed through a link, at most the size a single read accepts:
    // a larger file is moved aside like an undecodable one; anything else is skipped.
    auto bytes = atomicfile::ReadRegularFile(path, kMaxSnapshotBytes);
    if (!bytes.ok() && !bytes.error().Is(atomicfile::ErrTooLarge())) continue;
    auto entry = bytes.ok() ? Decode(*bytes) : Result<Entry>(bytes.error());
    // A file is accepted only under the exact name FileName gives for its own ids; a renamed or
    // foreign file goes to quarantine.
    if (entry.ok() && !entry->user_id.empty() && !entry->idempotency_key.empty() &&
        FileName(entry->user_id, entry->idempotency_key) == name) {
      entry->waitlisted_lvs = CleanWaitlistedLVs(entry->waitlisted_lvs);
      out.entries.push_back(std::move(*entry));
      continue;
    }
    // Undecodable or foreign: move it aside under its own name; on failure it stays unreported.
    const std::string quarantine = folder + "/" + std::string(kQuarantineDir);
    // The quarantine folder lives inside the journal folder and is skipped by later listings
    // because it is a directory.
    if (::mkdir(quarantine.c_str(), 0700) != 0 && errno != EEXIST) continue;
    const std::string target = quarantine + "/" + name;
    if (fs_.Rename(path, target)) continue;
    out.quarantined.push_back(target);
  }
  return out;
}

Result<ListResult> Store::List() {
  auto dir = Dir();
  if (!dir.ok()) return dir.error();
  return ListIn(*dir);
}

// Takes no locks and checks no owner: it returns the first entry, in file-name order, whose plan
// id matches.
Result<Snapshot> Store::Find(std::string_view plan_id) {
  auto listed = List();
  if (!listed.ok()) return listed.error();
  for (auto& e : listed->entries) {
    if (e.idempotency_key == plan_id) return Snapshot{true, std::move(e)};
  }
  return Snapshot{};
}

Error Store::DeleteIn(const fs::path& dir, std::string_view user_id, std::string_view plan_id) {
  Error e = fs_.Remove((dir / FileName(user_id, plan_id)).string());
  // A missing file counts as deleted, so repeated deletes and prunes succeed.
  if (!e || e.Is(atomicfile::ErrNotExist())) return {};
  return Errorf("remove journal file: %w", e);
}

Error Store::Delete(std::string_view user_id, std::string_view plan_id) {
  auto dir = Dir();
  if (!dir.ok()) return dir.error();
  return DeleteIn(*dir, user_id, plan_id);
}

// Takes no locks; its listing also quarantines bad files as a side effect. Each deletion failure
// is collected without stopping the rest.
PruneResult Store::Prune(WallTime now) {
  PruneResult out;
  auto dir = Dir();
  if (!dir.ok()) {
    out.error = dir.error();
    return out;
  }
  auto listed = ListIn(*dir);
  if (!listed.ok()) {
    out.error = listed.error();
    return out;
  }
  std::vector<Error> errs;
  for (const auto& e : listed->entries) {
    // Only settled entries older than kPruneAge are removed; an entry exactly kPruneAge old is
    // kept.
    if (!e.Settled() || now - *e.settled_at <= kPruneAge) continue;
    if (Error err = DeleteIn(*dir, e.user_id, e.idempotency_key)) {
      errs.push_back(err);
      continue;
    }
    ++out.deleted;
  }
  out.error = Join(std::move(errs));
  return out;
}

Error Store::ClearForUser(std::string_view user_id) {
  auto dir = Dir();
  if (!dir.ok()) return dir.error();
  const std::string folder = dir->string();
  // The exclusive owner lock waits for that owner's writes in progress, and for those of owners
  // sharing the stripe. clear_mu_ then serialises clears.
  std::unique_lock<WriterFirstSharedMutex> owner(OwnerLockFor(folder, user_id));
  std::lock_guard<std::mutex> clear(clear_mu_);
  {
    std::lock_guard<std::mutex> g(deleted_mu_);
    // The mark is set before listing, so any write that gets the owner lock afterwards is refused;
    // nothing in this file removes the mark.
    deleted_owners_.insert(OwnerKey(folder, user_id));
  }
  auto listed = ListIn(*dir);
  // If listing fails, the owner stays marked deleted even though no files were removed.
  if (!listed.ok()) return listed.error();
  std::vector<Error> errs;
  for (const auto& e : listed->entries) {
    if (e.user_id != user_id) continue;
    if (Error err = DeleteIn(*dir, e.user_id, e.idempotency_key)) errs.push_back(err);
  }
  // A failed removal does not stop the others; all removal errors are joined into one.
  return Join(std::move(errs));
}

}  // namespace tav::runjournal

// The run journal: one small JSON file per enrollment plan in the user's data folder, so that
// what a plan did survives a crash, a forced shutdown or a restart. The store owns the folder,
// the file names, the record format, crash-safe replacement of a file (through the atomic file
// replacement of base/atomicfile), the locking between concurrent writers, the quarantine of
// unreadable or foreign files and the age-based pruning of settled entries. It knows nothing of
// enrollment.
//
// The store's operations are methods of `Store`, which holds the folder resolver, the file-system
// seam, the clock, the lock stripes and the set of owners cleared in this process. The application
// holds one Store for the life of the process.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/atomicfile/atomicfile.h"
#include "base/clock/clock.h"
#include "base/errors/errors.h"
#include "base/sync/sync.h"
#include "environment/environment.h"

namespace tav::runjournal {

// ---- Record ---------------------------------------------------------------------------------

// Plan states.
inline constexpr std::string_view kStateStarting = "starting";
inline constexpr std::string_view kStateArmed = "armed";
inline constexpr std::string_view kStateSubmitting = "submitting";
inline constexpr std::string_view kStateFinished = "finished";
inline constexpr std::string_view kStateCancelledBeforeStart = "cancelled_before_start";

// Outcomes (only with state "finished").
inline constexpr std::string_view kOutcomeSuccess = "success";
inline constexpr std::string_view kOutcomeFailed = "failed";
inline constexpr std::string_view kOutcomeCancelled = "cancelled";
inline constexpr std::string_view kOutcomeUncertain = "uncertain";
inline constexpr std::string_view kOutcomeInterrupted = "interrupted";

// The schema version every write stores; single reads accept 1 and 2.
inline constexpr std::int64_t kSchemaVersion = 2;
// Settled entries are pruned once more than this has passed since they were settled.
inline constexpr std::chrono::hours kPruneAge{30 * 24};
inline constexpr int kPruneAgeDays = 30;
// A single read accepts at most this many bytes; a file of 65,537 bytes or more is invalid.
inline constexpr std::size_t kMaxSnapshotBytes = 65536;
// Rename attempts of one write, kRenameRetryDelay apart.
inline constexpr int kRenameAttempts = 20;
inline constexpr std::chrono::milliseconds kRenameRetryDelay{10};
inline constexpr std::size_t kOwnerStripes = 64;
inline constexpr std::size_t kEntryStripes = 512;
// The never-set time as written in entry files.
inline constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";
// Name of the folder beside the entries that holds quarantined files.
inline constexpr std::string_view kQuarantineDir = "quarantine";

// A time of an entry; no value is the zero time (never set), written as kZeroTime.
using Time = std::optional<WallTime>;

// One plan's journal entry. JSON keys in field order: "schema_version", "user_id",
// "idempotency_key", "state", "target_lv" (omitted when empty), "waitlisted_lvs" (omitted when
// empty), "failure_code" (omitted when empty), "is_fallback" (omitted when false), "started_at",
// "completed_at", "outcome" (omitted when empty), "settled_at", "updated_at", "submit_from"
// (omitted when not set). Times are written in RFC 3339 UTC with up to nine fraction digits.
struct Entry {
  std::int64_t schema_version = 0;
  std::string user_id;          // owner: the signed-in account's identifier
  std::string idempotency_key;  // the plan identifier
  std::string state;
  std::string target_lv;  // 4-digit course number currently targeted
  std::vector<std::string> waitlisted_lvs;
  std::string failure_code;
  bool is_fallback = false;
  Time started_at;
  Time completed_at;
  std::string outcome;
  Time settled_at;  // no value while the entry still needs recovery
  Time updated_at;  // set by the store on every write
  // The local time from which a registration request of this plan may be sent (two seconds
  // before the opening on the local clock); not set for entries of older versions.
  Time submit_from;

  // True exactly when settled_at is set.
  bool Settled() const { return settled_at.has_value(); }
  friend bool operator==(const Entry&, const Entry&) = default;
};

// Keeps the elements that are exactly four ASCII digits and differ from the first one kept, in
// order, and stops after two: at most two distinct course numbers, first seen first.
std::vector<std::string> CleanWaitlistedLVs(const std::vector<std::string>& list);

// RFC 3339 text of an entry time: UTC, "Z", up to nine fraction digits; kZeroTime when not set.
std::string FormatTime(const Time& t);
// Reads an entry time; kZeroTime gives no value.
Result<Time> ParseTime(std::string_view text);

// The stored form: JSON indented with two spaces, keys in field order, no trailing newline.
// Text that is not valid UTF-8 cannot be encoded (an error, never silently altered).
Result<std::string> Encode(const Entry& entry);
// Reads the stored form. Unknown keys are ignored; a null value counts as absent; a value of the
// wrong type, a time that is not RFC 3339 and text that is not one JSON object are errors. The
// schema version, the identifiers and the waiting list are returned as stored (not checked).
Result<Entry> Decode(std::string_view json);

// "run-<owner>-<plan>.json", each identifier with every character outside [a-zA-Z0-9_-]
// replaced by "_" (one "_" per UTF-8 character; a byte that is not UTF-8 counts as one).
std::string FileName(std::string_view user_id, std::string_view plan_id);

// 32-bit FNV-1a over the folder path, a zero byte, the owner, a zero byte and the plan.
std::uint32_t LockStripe(std::string_view dir, std::string_view user_id, std::string_view plan_id);

// ---- Store ----------------------------------------------------------------------------------

// The store's fixed failures, usable as kinds with Error::Is.
const Error& ErrRequiredIdentity();     // "runjournal: user_id and idempotency_key are required"
const Error& ErrDeletedOwner();         // "runjournal: deleted owner"
const Error& ErrInvalidIdentity();      // "runjournal: invalid snapshot identity"
const Error& ErrInvalidSnapshot();      // "runjournal: invalid snapshot"
const Error& ErrNonterminalSnapshot();  // "runjournal: nonterminal safety snapshot"

// Resolves the journal folder; an unresolvable user configuration folder is
// "resolve user config directory: %w".
using DirResolver = std::function<Result<std::filesystem::path>()>;

// user configuration directory / the profile's data_directory / "runs".
DirResolver ProfileDir(environment::Profile profile, environment::EnvReader env = environment::ProcessEnv());
// A given folder (tools and tests).
DirResolver FixedDir(std::filesystem::path dir);

struct StoreOptions {
  DirResolver dir;                       // required
  Clock* clock = nullptr;                // nullptr: the system clock (updated_at, rename retries)
  atomicfile::FileSystem* fs = nullptr;  // nullptr: the real file system
};

struct ListResult {
  std::vector<Entry> entries;            // in file-name order
  std::vector<std::string> quarantined;  // new paths of the files moved into quarantine
};

struct Snapshot {
  bool found = false;
  Entry entry;
};

struct PruneResult {
  int deleted = 0;
  Error error;  // every deletion error, joined; none when all succeeded
};

class Store {
 public:
  explicit Store(StoreOptions options);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The journal folder (not created here).
  Result<std::filesystem::path> Dir() const;

  // Writes `entry` for its owner and plan, merged with the stored entry of the same owner and
  // plan: the stored waiting list followed by the new one, cleaned; every other field from
  // `entry`. Sets schema_version 2 and updated_at. A stored file that fails its checks blocks the
  // write ("runjournal: invalid snapshot").
  Error Write(Entry entry);

  // Every entry file of the folder, in file-name order. Only regular files are read (symbolic
  // links, FIFOs and other special files are skipped, never followed or opened for waiting).
  // Files larger than kMaxSnapshotBytes, files that do not decode, lack an owner or plan, or whose
  // name is not the one of their own owner and plan are moved into "quarantine" and reported by
  // their new path. A missing folder is no error.
  Result<ListResult> List();

  // The first listed entry whose plan identifier equals `planID`, whoever owns it.
  Result<Snapshot> Find(std::string_view plan_id);

  // Reads exactly the file of this owner and plan and checks that it belongs to them (schema
  // version 1 or 2, same identifiers, less than 65,537 bytes). A missing file is not found.
  Result<Snapshot> ReadOwnedSnapshot(std::string_view user_id, std::string_view plan_id);

  // Removes the file of this owner and plan; a missing file is no error.
  Error Delete(std::string_view user_id, std::string_view plan_id);

  // Writes a held final entry as it is, unless the stored entry is already final ("finished" or
  // "cancelled_before_start"). `entry` must be "finished".
  Error RestoreTerminalSnapshot(Entry entry);

  // Deletes the settled entries whose settled_at lies more than 30 days before `now`.
  PruneResult Prune(WallTime now);

  // Deletes every entry of `userID` and refuses every later write for that owner
  // ("runjournal: deleted owner") for the life of this store.
  Error ClearForUser(std::string_view user_id);

 private:
  Result<Snapshot> ReadOwned(const Result<std::filesystem::path>& dir, std::string_view user_id,
                             std::string_view plan_id);
  Error WriteEntry(const Result<std::filesystem::path>& dir, Entry entry);
  Error CreateDir(const std::filesystem::path& dir);
  Error DeleteIn(const std::filesystem::path& dir, std::string_view user_id, std::string_view plan_id);
  Result<ListResult> ListIn(const std::filesystem::path& dir);
  // One lock per owner stripe; a waiting clear goes before new writes (WriterFirstSharedMutex).
  WriterFirstSharedMutex& OwnerLockFor(const std::string& dir, std::string_view user_id);
  std::mutex& EntryLock(const std::string& dir, std::string_view user_id, std::string_view plan_id);
  bool OwnerDeleted(const std::string& key);

  DirResolver dir_;
  Clock& clock_;
  atomicfile::FileSystem& fs_;
  std::array<WriterFirstSharedMutex, kOwnerStripes> owner_locks_;
  std::array<std::mutex, kEntryStripes> entry_locks_;
  std::mutex clear_mu_;
  std::mutex deleted_mu_;
  std::set<std::string, std::less<>> deleted_owners_;  // guarded by deleted_mu_
};

}  // namespace tav::runjournal

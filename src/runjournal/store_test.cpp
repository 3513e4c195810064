// The store on a real folder: names, identity checks, merging, size limit, quarantine, pruning,
// clearing an owner, restoring held final entries, and faults injected at every write step.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "base/diag/diag.h"
#include "base/timeutil/timeutil.h"
#include "runjournal/runjournal.h"
#include "runjournal/test_support.h"

namespace tav::runjournal {
namespace {

using testing::Exists;
using testing::Names;
using testing::ReadAll;
using testing::TempFileCount;
using testing::TempFolder;
using testing::WriteAll;

// Same helper as in the record tests: a failed parse records a failure and yields the epoch.
WallTime At(std::string_view text) {
  auto t = timeutil::ParseRFC3339(text);
  EXPECT_TRUE(t.ok()) << t.error().Message();
  return t.ok() ? *t : WallTime{};
}

// A minimal entry with a fixed course and start time. Other fields keep their defaults, so
// schema_version is 0 and updated_at is unset until the store stamps them.
Entry Make(std::string user, std::string plan, std::string state = "armed") {
  Entry e;
  e.user_id = std::move(user);
  e.idempotency_key = std::move(plan);
  e.state = std::move(state);
  e.target_lv = "1234";
  e.started_at = At("2025-02-03T08:00:00Z");
  return e;
}

// A valid stored entry text for hand-made files.
std::string StoredText(const std::string& user, const std::string& plan, int version = 2,
                       const std::string& extra = "") {
  // Compact hand-written JSON, not the store's indented form, so reads are checked on text the
  // store did not produce. `extra` is pasted before the closing brace and must begin with a comma.
  return "{\"schema_version\":" + std::to_string(version) + ",\"user_id\":\"" + user + "\",\"idempotency_key\":\"" +
         plan + "\",\"state\":\"armed\"" + extra + "}";
}

// Each test gets a fresh temporary folder and a fake clock fixed at 09:00:00.25Z, so updated_at
// values can be predicted exactly.
class StoreTest : public ::testing::Test {
 protected:
  StoreTest() : clock_(At("2025-02-03T09:00:00.25Z")) {}

  // The journal folder sits two levels below the temporary folder and exists only after a write or
  // MakeDir. This lets tests check that the store itself creates it.
  std::string Dir() const { return folder_.Path() + "/cfg/Tavolenda Staging/runs"; }
  std::string File(const std::string& name) const { return Dir() + "/" + name; }
  void MakeDir() const { std::filesystem::create_directories(Dir()); }

  // The store is built on first use, so a test can prepare files beforehand. It uses the fixed
  // folder, the fake clock and the real file system (nullptr).
  Store& store() {
    if (!store_) store_ = std::make_unique<Store>(StoreOptions{FixedDir(Dir()), &clock_, nullptr});
    return *store_;
  }

  TempFolder folder_;
  FakeClock clock_;
  std::unique_ptr<Store> store_;
};

// An input schema_version of 7 is replaced by 2 on writing.
TEST_F(StoreTest, WriteCreatesOwnerOnlyFolderAndStampsVersionAndTime) {
  ASSERT_FALSE(Exists(Dir()));
  Entry e = Make("u", "p");
  e.schema_version = 7;
  ASSERT_FALSE(store().Write(e));
  // Both the journal folder and the parent folder the store had to create get owner-only modes;
  // the entry file gets 0600.
  EXPECT_EQ(testing::Mode(Dir()), 0700u);
  EXPECT_EQ(testing::Mode(folder_.Path() + "/cfg"), 0700u);
  EXPECT_EQ(testing::Mode(File("run-u-p.json")), 0600u);
  EXPECT_EQ(Names(Dir()), (std::set<std::string>{"run-u-p.json"}));

  auto got = store().ReadOwnedSnapshot("u", "p");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  ASSERT_TRUE(got->found);
  EXPECT_EQ(got->entry.schema_version, 2);
  // updated_at comes from the fake clock, not from the entry written.
  EXPECT_EQ(got->entry.updated_at, At("2025-02-03T09:00:00.25Z"));
  Entry want = e;
  want.schema_version = 2;
  want.updated_at = got->entry.updated_at;
  // Apart from the two stamped fields, the stored entry equals the input, because no earlier entry
  // existed to merge with.
  EXPECT_EQ(got->entry, want);
  // Stored as indented JSON without a trailing newline.
  const std::string text = ReadAll(File("run-u-p.json"));
  EXPECT_EQ(text.front(), '{');
  EXPECT_EQ(text.back(), '}');
  EXPECT_NE(text.find("\n  \"schema_version\": 2,"), std::string::npos);
}

// Identifiers that FileName would have to alter are refused by the single read and by the write,
// even though a file name could be built for them. An empty identifier or "ä" is refused the same
// way by the read.
TEST_F(StoreTest, UnsafeIdentifiersAreRefusedByReadAndWrite) {
  EXPECT_EQ(FileName("a/b", "x y"), "run-a_b-x_y.json");
  struct Case {
    std::string user, plan;
  };
  for (const Case& c :
       std::vector<Case>{{"a/b", "x y"}, {"a/b", "p"}, {"u", "x y"}, {"u", ""}, {"", "p"}, {"ä", "p"}}) {
    auto r = store().ReadOwnedSnapshot(c.user, c.plan);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), "runjournal: invalid snapshot identity");
  }
  Error w = store().Write(Make("a/b", "x y"));
  EXPECT_EQ(w.Message(), "runjournal: invalid snapshot identity");
  EXPECT_TRUE(w.Is(ErrInvalidIdentity()));
  // Write checks for empty identifiers first and reports that with its own message, not the
  // identity error.
  EXPECT_EQ(store().Write(Make("", "p")).Message(), "runjournal: UserID and IdempotencyKey are required");
  EXPECT_EQ(store().Write(Make("u", "")).Message(), "runjournal: UserID and IdempotencyKey are required");
  // No refused write creates the folder.
  EXPECT_FALSE(Exists(Dir()));
}

// The same file is rewritten each round with a different version. 0, 3 and -1 all fail with the
// generic invalid-snapshot error, and the unknown key never matters.
TEST_F(StoreTest, SingleReadAcceptsSchemaOneAndTwoOnlyAndIgnoresUnknownKeys) {
  MakeDir();
  struct Case {
    int version;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{{1, true}, {2, true}, {0, false}, {3, false}, {-1, false}}) {
    WriteAll(File("run-u-p.json"), StoredText("u", "p", c.version, ",\"later_key\":{\"x\":1}"));
    auto r = store().ReadOwnedSnapshot("u", "p");
    if (c.ok) {
      ASSERT_TRUE(r.ok()) << c.version << ": " << r.error().Message();
      EXPECT_TRUE(r->found);
      EXPECT_EQ(r->entry.schema_version, c.version);
    } else {
      ASSERT_FALSE(r.ok()) << c.version;
      EXPECT_EQ(r.error().Message(), "runjournal: invalid snapshot");
    }
  }
  // A missing schema version counts as 0.
  WriteAll(File("run-u-p.json"), R"({"user_id":"u","idempotency_key":"p"})");
  // A stored file without "schema_version" decodes to the default 0 and is therefore refused.
  EXPECT_FALSE(store().ReadOwnedSnapshot("u", "p").ok());

  // Unknown keys are not carried over when the entry is rewritten.
  WriteAll(File("run-u-p.json"), StoredText("u", "p", 1, ",\"later_key\":true"));
  // Writing over a version 1 file succeeds. Because Decode ignores unknown keys, the rewritten
  // file drops them and carries version 2.
  ASSERT_FALSE(store().Write(Make("u", "p", "submitting")));
  const std::string text = ReadAll(File("run-u-p.json"));
  EXPECT_EQ(text.find("later_key"), std::string::npos);
  EXPECT_NE(text.find("\"schema_version\": 2"), std::string::npos);
}

// A missing folder and file give "not found" from both the single read and Find, never an error.
TEST_F(StoreTest, MissingFileIsNotFound) {
  auto r = store().ReadOwnedSnapshot("u", "p");
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->found);
  auto f = store().Find("p");
  ASSERT_TRUE(f.ok());
  EXPECT_FALSE(f->found);
}

// The limit includes 65,536 bytes. Spaces after the JSON object keep the text valid, so only the
// size decides the outcome.
TEST_F(StoreTest, SizeLimitIs65536BytesAndAnOversizedFileBlocksWrites) {
  MakeDir();
  const std::string base = StoredText("u", "p");
  // Fills with trailing spaces up to exactly `size` bytes; size must be at least base.size() or
  // the subtraction wraps.
  auto padded = [&](std::size_t size) { return base + std::string(size - base.size(), ' '); };

  WriteAll(File("run-u-p.json"), padded(65536));
  auto ok = store().ReadOwnedSnapshot("u", "p");
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_TRUE(ok->found);

  for (std::size_t size : {std::size_t{65537}, std::size_t{70000}}) {
    WriteAll(File("run-u-p.json"), padded(size));
    auto r = store().ReadOwnedSnapshot("u", "p");
    ASSERT_FALSE(r.ok()) << size;
    EXPECT_EQ(r.error().Message(), "runjournal: invalid snapshot");
  }
  // The 70,000-byte file blocks every write of that plan until it is gone.
  EXPECT_EQ(store().Write(Make("u", "p")).Message(), "runjournal: invalid snapshot");
  // RestoreTerminalSnapshot also reads the stored file first, so it is blocked too. The next line
  // confirms the file was neither cut nor replaced.
  EXPECT_EQ(store().RestoreTerminalSnapshot(Make("u", "p", "finished")).Message(), "runjournal: invalid snapshot");
  EXPECT_EQ(testing::ReadAll(File("run-u-p.json")).size(), 70000u);
  // Delete removes the file whatever it holds, after which the plan can be written again.
  ASSERT_FALSE(store().Delete("u", "p"));
  EXPECT_FALSE(store().Write(Make("u", "p")));
}

// List applies the same limit as the single read: "a" at 65,536 bytes is listed, while "b"
// (65,537) and the 5 MB "c" are moved aside.
TEST_F(StoreTest, ListReadsAtMostTheSingleReadLimitAndQuarantinesLargerFiles) {
  MakeDir();
  auto padded = [&](const std::string& plan, std::size_t size) {
    const std::string base = StoredText("u", plan);
    return base + std::string(size - base.size(), ' ');
  };
  WriteAll(File("run-u-a.json"), padded("a", 65536));
  WriteAll(File("run-u-b.json"), padded("b", 65537));
  WriteAll(File("run-u-c.json"), padded("c", 5'000'000));

  auto listed = store().List();
  ASSERT_TRUE(listed.ok()) << listed.error().Message();
  ASSERT_EQ(listed->entries.size(), 1u);
  EXPECT_EQ(listed->entries[0].idempotency_key, "a");
  // Quarantined paths come in file-name order, each under the quarantine folder with its original
  // name.
  EXPECT_EQ(listed->quarantined,
            (std::vector<std::string>{Dir() + "/quarantine/run-u-b.json", Dir() + "/quarantine/run-u-c.json"}));
  // Moved aside whole, never cut or deleted; the plan is writable again.
  EXPECT_EQ(ReadAll(Dir() + "/quarantine/run-u-c.json").size(), 5'000'000u);
  // Moving the file frees its name, so the write finds no stored entry and succeeds.
  EXPECT_FALSE(store().Write(Make("u", "b")));
}

// Only regular files are read. A link named like an entry, even one pointing at a valid entry, a
// link to a folder, a dangling link and a FIFO are all left in place and not reported.
TEST_F(StoreTest, ListSkipsLinksAndSpecialFilesWithoutFollowingOrOpeningThem) {
  MakeDir();
  // A valid entry outside the journal, reached through a link of the right name.
  const std::string outside = folder_.Path() + "/run-u-l.json";
  WriteAll(outside, StoredText("u", "l"));
  // The target is a valid entry for owner "u" and plan "l", so following the link would have
  // listed it.
  ASSERT_EQ(::symlink(outside.c_str(), File("run-u-l.json").c_str()), 0);
  // A link to a folder and a dangling link.
  ASSERT_EQ(::symlink(folder_.Path().c_str(), File("run-u-m.json").c_str()), 0);
  ASSERT_EQ(::symlink((folder_.Path() + "/missing").c_str(), File("run-u-n.json").c_str()), 0);
  // A FIFO: opening it for reading the ordinary way would wait for a writer forever.
  ASSERT_EQ(::mkfifo(File("run-u-f.json").c_str(), 0600), 0);
  // One genuine entry makes sure the listing is not empty just because nothing was readable.
  ASSERT_FALSE(store().Write(Make("u", "r")));

  auto listed = store().List();
  ASSERT_TRUE(listed.ok()) << listed.error().Message();
  ASSERT_EQ(listed->entries.size(), 1u);
  EXPECT_EQ(listed->entries[0].idempotency_key, "r");
  EXPECT_TRUE(listed->quarantined.empty());
  for (const char* name : {"run-u-l.json", "run-u-m.json", "run-u-n.json", "run-u-f.json"}) {
    EXPECT_TRUE(Exists(File(name))) << name;
  }
  EXPECT_EQ(ReadAll(outside), StoredText("u", "l"));
  // Find searches the listed entries, so the linked entry is invisible to it as well.
  auto found = store().Find("l");
  ASSERT_TRUE(found.ok());
  EXPECT_FALSE(found->found);
}

// The file names belong to owner "u", but the first file stores owner "v" and the second stores
// plan "other".
TEST_F(StoreTest, ForeignContentFailsTheSingleReadAndIsQuarantinedByList) {
  MakeDir();
  WriteAll(File("run-u-p.json"), StoredText("v", "p"));
  WriteAll(File("run-u-q.json"), StoredText("u", "other"));
  for (const char* plan : {"p", "q"}) {
    auto r = store().ReadOwnedSnapshot("u", plan);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), "runjournal: invalid snapshot");
  }
  // A write reads the stored file first, so foreign content blocks it just like an oversized file.
  EXPECT_EQ(store().Write(Make("u", "p")).Message(), "runjournal: invalid snapshot");

  auto listed = store().List();
  ASSERT_TRUE(listed.ok());
  EXPECT_TRUE(listed->entries.empty());
  EXPECT_EQ(listed->quarantined,
            (std::vector<std::string>{Dir() + "/quarantine/run-u-p.json", Dir() + "/quarantine/run-u-q.json"}));
  // The quarantine folder is created on demand with owner-only mode.
  EXPECT_EQ(testing::Mode(Dir() + "/quarantine"), 0700u);
  // Moved aside, never deleted; the plan is writable again.
  EXPECT_EQ(ReadAll(Dir() + "/quarantine/run-u-p.json"), StoredText("v", "p"));
  // After quarantine the name is free, so the write of "u"/"p" succeeds.
  EXPECT_FALSE(store().Write(Make("u", "p")));
}

// Only regular files whose names begin "run-" and end in exactly ".json" are considered. A ".tmp"
// leftover, an upper-case suffix, other names and a folder named like an entry stay untouched. A
// decode failure, an empty owner and a wrong field type all lead to quarantine.
TEST_F(StoreTest, ListQuarantinesUndecodableFilesAndSkipsOthers) {
  MakeDir();
  ASSERT_FALSE(store().Write(Make("u", "b")));
  WriteAll(File("run-u-a.json"), "{not json");
  WriteAll(File("run-u-c.json"), R"({"schema_version":2,"user_id":"","idempotency_key":"c"})");
  WriteAll(File("run-u-d.json"), R"({"schema_version":2,"user_id":"u","idempotency_key":"d","is_fallback":"yes"})");
  WriteAll(File("run-1f2e3d4c5b6a7988.tmp"), "{half");  // left by a crash
  WriteAll(File("run-u-e.JSON"), "{not json either");   // suffix is case-sensitive
  WriteAll(File("notes.txt"), "x");
  std::filesystem::create_directories(File("run-u-f.json"));  // a folder is skipped
  // A name that needs sanitising is fine when it matches its owner and plan.
  WriteAll(File("run-_-p.json"), R"({"schema_version":2,"user_id":"/","idempotency_key":"p"})");

  // "run-_-p.json" holding owner "/" is accepted because FileName("/", "p") yields exactly that
  // name.
  auto listed = store().List();
  ASSERT_TRUE(listed.ok()) << listed.error().Message();
  ASSERT_EQ(listed->entries.size(), 2u);
  // '_' sorts before 'u', so the sanitised name comes first.
  EXPECT_EQ(listed->entries[0].user_id, "/");  // file-name order: "run-_" before "run-u"
  EXPECT_EQ(listed->entries[1].idempotency_key, "b");
  EXPECT_EQ(listed->quarantined,
            (std::vector<std::string>{Dir() + "/quarantine/run-u-a.json", Dir() + "/quarantine/run-u-c.json",
                                      Dir() + "/quarantine/run-u-d.json"}));
  EXPECT_TRUE(Exists(File("run-1f2e3d4c5b6a7988.tmp")));
  EXPECT_TRUE(Exists(File("run-u-e.JSON")));
  EXPECT_TRUE(Exists(File("notes.txt")));

  // A later List no longer sees them; a newer bad file of the same name replaces the earlier one.
  auto again = store().List();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->entries.size(), 2u);
  EXPECT_TRUE(again->quarantined.empty());
  // The renamed file replaces the earlier copy in quarantine, so only the newest bad file of a
  // name is kept.
  WriteAll(File("run-u-a.json"), "{second");
  auto third = store().List();
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(third->quarantined, std::vector<std::string>{Dir() + "/quarantine/run-u-a.json"});
  EXPECT_EQ(ReadAll(Dir() + "/quarantine/run-u-a.json"), "{second");
}

// Decode returns waiting lists raw, but both List and the single read return them cleaned. Find
// matches on the plan alone, whatever the owner.
TEST_F(StoreTest, ListCleansWaitingListsAndFindsByPlanWhoeverOwnsIt) {
  MakeDir();
  WriteAll(
      File("run-u-p.json"),
      R"({"schema_version":2,"user_id":"u","idempotency_key":"p","waitlisted_lvs":["12a4","1234","1234","5678","9999"]})");
  WriteAll(File("run-v-q.json"), R"({"schema_version":1,"user_id":"v","idempotency_key":"q"})");
  auto listed = store().List();
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->entries.size(), 2u);
  // {"12a4","1234","1234","5678","9999"} cleans to {"1234","5678"}, as in the record tests.
  EXPECT_EQ(listed->entries[0].waitlisted_lvs, (std::vector<std::string>{"1234", "5678"}));
  auto found = store().Find("q");
  ASSERT_TRUE(found.ok());
  ASSERT_TRUE(found->found);
  EXPECT_EQ(found->entry.user_id, "v");
  auto single = store().ReadOwnedSnapshot("u", "p");
  ASSERT_TRUE(single.ok());
  EXPECT_EQ(single->entry.waitlisted_lvs, (std::vector<std::string>{"1234", "5678"}));
}

// A missing folder gives empty results. A regular file where the folder should be makes listing
// fail instead.
TEST_F(StoreTest, ListErrorsAndMissingFolder) {
  auto missing = store().List();
  ASSERT_TRUE(missing.ok());
  EXPECT_TRUE(missing->entries.empty());
  EXPECT_TRUE(missing->quarantined.empty());

  std::filesystem::create_directories(folder_.Path() + "/cfg/Tavolenda Staging");
  // The folder path now names a regular file, so reading it as a folder fails with the "read
  // runjournal directory: " prefix.
  WriteAll(Dir(), "a file where the folder should be");
  auto listed = store().List();
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error().Message().rfind("read runjournal directory: ", 0), 0u) << listed.error().Message();
  Error w = store().Write(Make("u", "p"));
  // The single read fails first on the file that blocks the folder.
  EXPECT_TRUE(w);
  // Prune lists first, so the listing error is returned and nothing is deleted, however late `now`
  // is.
  auto pruned = store().Prune(At("2030-01-01T00:00:00Z"));
  EXPECT_EQ(pruned.deleted, 0);
  EXPECT_EQ(pruned.error.Message().rfind("read runjournal directory: ", 0), 0u);
}

// The parent path is a dangling link. Reading the entry file finds nothing, but creating folders
// through the link fails, giving the "create runjournal directory: " prefix.
TEST_F(StoreTest, FolderThatCannotBeCreated) {
  // A dangling link where a parent folder should be: the entry file is simply missing, but the
  // folder cannot be made.
  std::filesystem::create_symlink(folder_.Path() + "/nowhere/cfg", folder_.Path() + "/cfg");
  Error e = store().Write(Make("u", "p"));
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message().rfind("create runjournal directory: ", 0), 0u) << e.Message();
}

// The entry holds text that is not valid UTF-8. Encoding fails before any folder or temporary file
// is made.
TEST_F(StoreTest, EncodingFailureWritesNothing) {
  Entry e = Make("u", "p");
  e.failure_code = "\xc3(";
  Error err = store().Write(e);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("encode journal entry: ", 0), 0u) << err.Message();
  EXPECT_TRUE(Names(Dir()).empty());
}

// The stored waiting list comes first and the new one is appended, then cleaned. Every other field
// is taken from the new entry, so failure_code and is_fallback go back to empty and false.
TEST_F(StoreTest, WriteMergesStoredWaitingListFirstAndTakesEverythingElseFromTheNewEntry) {
  Entry first = Make("u", "p");
  first.waitlisted_lvs = {"5678"};
  first.failure_code = "other";
  first.is_fallback = true;
  ASSERT_FALSE(store().Write(first));

  Entry second = Make("u", "p", "submitting");
  second.waitlisted_lvs = {"1234"};
  ASSERT_FALSE(store().Write(second));
  auto got = store().ReadOwnedSnapshot("u", "p");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->entry.waitlisted_lvs, (std::vector<std::string>{"5678", "1234"}));
  EXPECT_EQ(got->entry.state, "submitting");
  // The first write's failure_code and is_fallback are gone, because the second entry left them at
  // their defaults.
  EXPECT_TRUE(got->entry.failure_code.empty());
  EXPECT_FALSE(got->entry.is_fallback);

  // A later write without a list keeps the confirmed places; a third number does not fit.
  Entry third = Make("u", "p", "finished");
  third.waitlisted_lvs = {"9999", "12a4"};
  // Stored {"5678","1234"} plus new {"9999","12a4"} cleans to {"5678","1234"}: two are already
  // kept, so "9999" is past the limit, and "12a4" is not four digits anyway.
  ASSERT_FALSE(store().Write(third));
  got = store().ReadOwnedSnapshot("u", "p");
  EXPECT_EQ(got->entry.waitlisted_lvs, (std::vector<std::string>{"5678", "1234"}));

  // The list written is cleaned even without a stored entry.
  Entry fresh = Make("u", "q");
  // No stored entry exists for "q", yet the list is still cleaned on writing.
  fresh.waitlisted_lvs = {"12a4", "1234", "1234", "5678", "9999"};
  ASSERT_FALSE(store().Write(fresh));
  EXPECT_EQ(store().ReadOwnedSnapshot("u", "q")->entry.waitlisted_lvs, (std::vector<std::string>{"1234", "5678"}));
}

// settled_at carries a half-second fraction, so the 30-day boundary is checked to the nanosecond.
// Exactly 30 days later the entry is kept; one nanosecond more and it is deleted.
TEST_F(StoreTest, PruneKeepsExactlyThirtyDaysAndUnsettledEntries) {
  const WallTime settled = At("2025-01-01T12:00:00.5Z");
  Entry a = Make("u", "settled", "finished");
  a.outcome = "success";
  a.settled_at = settled;
  Entry b = Make("u", "open");
  // An old start does not matter: only settled_at decides pruning, and an unsettled entry is never
  // pruned.
  b.started_at = At("1990-01-01T00:00:00Z");
  ASSERT_FALSE(store().Write(a));
  ASSERT_FALSE(store().Write(b));

  const WallTime thirty = settled + std::chrono::hours(24 * 30);
  auto kept = store().Prune(thirty);
  EXPECT_EQ(kept.deleted, 0);
  EXPECT_FALSE(kept.error);
  EXPECT_TRUE(store().ReadOwnedSnapshot("u", "settled")->found);

  // Only the settled entry is counted; the open one stays.
  auto pruned = store().Prune(thirty + std::chrono::nanoseconds(1));
  EXPECT_EQ(pruned.deleted, 1);
  EXPECT_FALSE(pruned.error);
  EXPECT_FALSE(store().ReadOwnedSnapshot("u", "settled")->found);

  // Even centuries later the open entry survives, with nothing left to delete.
  auto far = store().Prune(At("2200-01-01T00:00:00Z"));
  EXPECT_EQ(far.deleted, 0);
  EXPECT_TRUE(store().ReadOwnedSnapshot("u", "open")->found);
}

// Delete can be repeated: both before the file exists and after it is gone, it returns no error.
TEST_F(StoreTest, DeleteOfMissingFileSucceeds) {
  EXPECT_FALSE(store().Delete("u", "p"));
  ASSERT_FALSE(store().Write(Make("u", "p")));
  EXPECT_FALSE(store().Delete("u", "p"));
  EXPECT_FALSE(Exists(File("run-u-p.json")));
  EXPECT_FALSE(store().Delete("u", "p"));
}

// Clearing removes every file of "u" and leaves the entry of "v". The refusal then covers plans of
// "u" that were never written as well.
TEST_F(StoreTest, ClearForUserDeletesTheOwnersEntriesAndRefusesLaterWrites) {
  ASSERT_FALSE(store().Write(Make("u", "p1")));
  ASSERT_FALSE(store().Write(Make("u", "p2")));
  ASSERT_FALSE(store().Write(Make("v", "p3")));
  ASSERT_FALSE(store().ClearForUser("u"));

  auto listed = store().List();
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->entries.size(), 1u);
  EXPECT_EQ(listed->entries[0].user_id, "v");

  // Write is refused without touching the folder; the file checks further down confirm nothing was
  // recreated.
  Error w = store().Write(Make("u", "p4"));
  EXPECT_EQ(w.Message(), "runjournal: deleted owner");
  EXPECT_TRUE(w.Is(ErrDeletedOwner()));
  EXPECT_EQ(store().Write(Make("u", "p1")).Message(), "runjournal: deleted owner");
  EXPECT_EQ(store().RestoreTerminalSnapshot(Make("u", "p1", "finished")).Message(), "runjournal: deleted owner");
  EXPECT_FALSE(Exists(File("run-u-p1.json")));
  EXPECT_FALSE(Exists(File("run-u-p4.json")));
  // Other owners are unaffected, and so is a separate store (the set belongs to its store).
  EXPECT_FALSE(store().Write(Make("v", "p5")));
  // The set of cleared owners belongs to one Store object, so a second store on the same folder
  // still writes for "u".
  Store other(StoreOptions{FixedDir(Dir()), &clock_, nullptr});
  EXPECT_FALSE(other.Write(Make("u", "p6")));
}

// The held entry is final and settled, with a one-number waiting list, which shows later whether
// any merge took place.
TEST_F(StoreTest, RestoreTerminalSnapshotNeverReplacesAFinalEntry) {
  Entry held = Make("u", "p", "finished");
  held.outcome = "success";
  held.waitlisted_lvs = {"1234"};
  held.settled_at = At("2025-02-03T09:00:00Z");

  // Refused unless final.
  Entry armed = Make("u", "p", "armed");
  // Only state "finished" is accepted as a held entry; anything else is refused before the file is
  // read.
  EXPECT_EQ(store().RestoreTerminalSnapshot(armed).Message(), "runjournal: nonterminal safety snapshot");
  EXPECT_TRUE(store().RestoreTerminalSnapshot(armed).Is(ErrNonterminalSnapshot()));

  // No stored entry: written.
  ASSERT_FALSE(store().RestoreTerminalSnapshot(held));
  EXPECT_EQ(store().ReadOwnedSnapshot("u", "p")->entry.outcome, "success");

  // Over "submitting": written as it is, without merging the stored waiting list.
  Entry submitting = Make("u", "q", "submitting");
  submitting.waitlisted_lvs = {"5678"};
  ASSERT_FALSE(store().Write(submitting));
  Entry held_q = held;
  held_q.idempotency_key = "q";
  // The stored state is "submitting", not final, so the held entry replaces it as it is. The
  // stored list {"5678"} is not merged in, leaving {"1234"}.
  ASSERT_FALSE(store().RestoreTerminalSnapshot(held_q));
  auto q = store().ReadOwnedSnapshot("u", "q");
  EXPECT_EQ(q->entry.state, "finished");
  EXPECT_EQ(q->entry.waitlisted_lvs, std::vector<std::string>{"1234"});

  // Over a final entry: unchanged, byte for byte.
  for (const char* state : {"finished", "cancelled_before_start"}) {
    Entry stored = Make("u", "r", state);
    stored.outcome = state == std::string("finished") ? "uncertain" : "";
    // Removes the previous round's file, so each round starts from a fresh final entry.
    ASSERT_TRUE(store().Delete("u", "r").Ok());
    ASSERT_FALSE(store().Write(stored));
    const std::string before = ReadAll(File("run-u-r.json"));
    Entry held_r = held;
    held_r.idempotency_key = "r";
    // Advancing the clock means any rewrite would change updated_at, so byte-identical content
    // proves nothing was written.
    clock_.Advance(std::chrono::seconds(1));
    EXPECT_FALSE(store().RestoreTerminalSnapshot(held_r));
    EXPECT_EQ(ReadAll(File("run-u-r.json")), before) << state;
  }
}

// The environment reader is injected. With HOME set, the folder is HOME/.config, then the
// profile's data_directory, then "runs".
TEST(StoreDir, ProfileFolderAndUnknownUserConfigDirectory) {
  environment::Profile p;
  p.data_directory = "Tavolenda Staging";
  auto env = [](std::string_view name) -> std::string { return name == "HOME" ? "/home/student" : ""; };
  Store store(StoreOptions{ProfileDir(p, env), nullptr, nullptr});
  auto dir = store.Dir();
  ASSERT_TRUE(dir.ok());
  // Dir only resolves the path; nothing is created here.
  EXPECT_EQ(dir->string(), "/home/student/.config/Tavolenda Staging/runs");

  // The empty reader cannot resolve a user configuration folder. Every operation that needs the
  // folder then returns that same error.
  Store lost(StoreOptions{ProfileDir(p, [](std::string_view) { return std::string(); }), nullptr, nullptr});
  auto none = lost.Dir();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message().rfind("resolve user config directory: ", 0), 0u) << none.error().Message();
  EXPECT_EQ(lost.Write(Make("u", "p")).Message(), none.error().Message());
  // The identity check runs before the folder is resolved, so an unsafe identifier is still
  // reported as such.
  EXPECT_EQ(lost.Write(Make("a/b", "p")).Message(), "runjournal: invalid snapshot identity");
  EXPECT_EQ(lost.ClearForUser("u").Message(), none.error().Message());
  EXPECT_FALSE(lost.List().ok());
}

// ---- faults injected through the file-system seam ----

// Fails one step a given number of times and records what the write did.
class FaultyFs : public atomicfile::PosixFileSystem {
 public:
  // fail_at picks the step to break. `failures` is how many more calls of that step fail; once it
  // reaches zero, the real call runs.
  atomicfile::Step fail_at = atomicfile::Step::kCreate;
  int failures = 0;
  int renames = 0;
  int folder_flushes = 0;
  std::vector<std::string> created;

  // A failing create opens nothing, so `created` holds only temporary paths that were really
  // opened.
  Result<int> CreateExclusive(const std::string& path, mode_t mode) override {
    if (Fail(atomicfile::Step::kCreate)) return Error::New("open " + path + ": No space left on device");
    created.push_back(path);
    return PosixFileSystem::CreateExclusive(path, mode);
  }
  // Half of the data is written before the error, so the store must remove a partly written
  // temporary file.
  Error WriteAll(int fd, std::string_view data, const std::string& path) override {
    if (Fail(atomicfile::Step::kWrite)) {
      // A partial write first, as a full disk would leave it.
      (void)PosixFileSystem::WriteAll(fd, data.substr(0, data.size() / 2), path);
      return Error::New("write " + path + ": No space left on device");
    }
    return PosixFileSystem::WriteAll(fd, data, path);
  }
  Error Sync(int fd, const std::string& path) override {
    if (Fail(atomicfile::Step::kFlush)) return Error::New("fsync " + path + ": Input/output error");
    return PosixFileSystem::Sync(fd, path);
  }
  // The real close runs first, so the descriptor is released even when a failure is reported.
  Error Close(int fd, const std::string& path) override {
    Error real = PosixFileSystem::Close(fd, path);
    if (Fail(atomicfile::Step::kClose)) return Error::New("close " + path + ": Input/output error");
    return real;
  }
  // Every attempt is counted, including failed ones, which lets the test see the retry count.
  Error Rename(const std::string& from, const std::string& to) override {
    ++renames;
    if (Fail(atomicfile::Step::kRename)) return Error::New("rename " + from + " " + to + ": Permission denied");
    return PosixFileSystem::Rename(from, to);
  }
  Error SyncFolder(const std::string& folder) override {
    ++folder_flushes;
    if (Fail(atomicfile::Step::kFolderFlush)) return Error::New("fsync " + folder + ": Input/output error");
    return PosixFileSystem::SyncFolder(folder);
  }

 private:
  // Consumes one failure per matching call until none are left.
  bool Fail(atomicfile::Step step) {
    if (step != fail_at || failures <= 0) return false;
    --failures;
    return true;
  }
};

// Each case first writes a good entry, then injects errors into the second write. Rename is tried
// 20 times, so 20 failures fail the write and 19 let the 20th attempt succeed. Once the rename
// succeeds, folder flush failures no longer fail the write. In every case no temporary file is
// left behind.
TEST_F(StoreTest, FailedStepLeavesThePreviousEntryAndNoTemporaryFile) {
  struct Case {
    atomicfile::Step step;
    int failures;
    std::string message;  // prefix
    int renames;
    bool replaced;  // the new entry is in place (the rename happened)
  };
  const std::vector<Case> cases = {
      {atomicfile::Step::kCreate, 1, "create temp journal file: open ", 0, false},
      {atomicfile::Step::kWrite, 1, "write temp journal file: write ", 0, false},
      {atomicfile::Step::kFlush, 1, "sync temp journal file: fsync ", 0, false},
      {atomicfile::Step::kClose, 1, "close temp journal file: close ", 0, false},
      {atomicfile::Step::kRename, 20, "rename journal file into place: rename ", 20, false},
      {atomicfile::Step::kRename, 19, "", 20, true},  // the 20th attempt succeeds
      // Once renamed, the entry is written even when the folder flush keeps failing.
      {atomicfile::Step::kFolderFlush, 1, "", 1, true},
      {atomicfile::Step::kFolderFlush, 100, "", 1, true},
  };
  // Each case uses its own folder and file-system double, so counters and files never leak between
  // cases.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(atomicfile::StepName(c.step)) + " x" + std::to_string(c.failures));
    TempFolder folder;
    FaultyFs fs;
    Store store(StoreOptions{FixedDir(folder.Path()), nullptr, &fs});
    Entry before = Make("u", "p", "submitting");
    before.waitlisted_lvs = {"5678"};
    ASSERT_FALSE(store.Write(before));
    const std::string path = folder.Path() + "/run-u-p.json";
    const std::string old_bytes = ReadAll(path);
    // Counters are reset, so only the second write is measured.
    fs.renames = 0;
    fs.created.clear();
    fs.fail_at = c.step;
    fs.failures = c.failures;

    Entry after = Make("u", "p", "finished");
    after.outcome = "success";
    Error e = store.Write(after);
    if (c.message.empty()) {
      EXPECT_FALSE(e) << e.Message();
    } else {
      ASSERT_TRUE(e);
      EXPECT_EQ(e.Message().rfind(c.message, 0), 0u) << e.Message();
    }
    EXPECT_EQ(fs.renames, c.renames);
    // A failed write still removes its temporary file, and only the entry file remains in the
    // folder.
    EXPECT_EQ(TempFileCount(folder.Path()), 0);
    EXPECT_EQ(Names(folder.Path()), std::set<std::string>{"run-u-p.json"});
    // Temporary names are "run-", sixteen characters and ".tmp", matching the leftover pattern
    // List ignores.
    for (const auto& t : fs.created) {
      const std::string name = t.substr(t.rfind('/') + 1);
      EXPECT_EQ(name.rfind("run-", 0), 0u) << name;
      EXPECT_EQ(name.size(), std::string("run-").size() + 16 + std::string(".tmp").size()) << name;
    }
    auto stored = store.ReadOwnedSnapshot("u", "p");
    ASSERT_TRUE(stored.ok());
    // The new entry has no waiting list, so the merge keeps the stored {"5678"}.
    if (c.replaced) {
      EXPECT_EQ(stored->entry.state, "finished");
      EXPECT_EQ(stored->entry.waitlisted_lvs, std::vector<std::string>{"5678"});
    } else {
      // Without the rename, the previous bytes stay exactly as they were.
      EXPECT_EQ(ReadAll(path), old_bytes);
    }
  }
}

// The folder flush after the rename is tried up to three times. Two failures followed by a success
// note nothing; three failures produce one diagnostic line, yet the write still succeeds.
TEST_F(StoreTest, FolderFlushFailureAfterTheRenameIsNotedNotReturned) {
  std::vector<std::string> lines;
  std::mutex lines_mu;
  // Diagnostic lines are collected under a mutex and checked after each case.
  diag::SetSinkForTesting([&](const std::string& line) {
    std::lock_guard<std::mutex> g(lines_mu);
    lines.push_back(line);
  });
  struct Case {
    int failures;
    bool noted;
  };
  // Two failures let the third attempt succeed; three exhaust the attempts.
  for (const Case& c : {Case{2, false}, Case{3, true}}) {
    SCOPED_TRACE(c.failures);
    lines.clear();
    TempFolder folder;
    FaultyFs fs;
    Store store(StoreOptions{FixedDir(folder.Path()), nullptr, &fs});
    ASSERT_FALSE(store.Write(Make("u", "p", "submitting")));
    fs.folder_flushes = 0;
    fs.fail_at = atomicfile::Step::kFolderFlush;
    fs.failures = c.failures;

    Entry final_entry = Make("u", "p", "finished");
    final_entry.outcome = "success";
    final_entry.settled_at = At("2025-02-03T09:00:00Z");
    ASSERT_FALSE(store.Write(final_entry)) << "the new entry is in place, so the write is done";
    EXPECT_EQ(fs.folder_flushes, 3) << "retried until it worked or three attempts were made";
    auto stored = store.ReadOwnedSnapshot("u", "p");
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ(stored->entry.state, "finished");
    // A held copy of the same final entry finds it final and leaves it alone.
    ASSERT_FALSE(store.RestoreTerminalSnapshot(final_entry));

    std::lock_guard<std::mutex> g(lines_mu);
    // The note names the entry file and the error, and says the new content is in place.
    if (c.noted) {
      ASSERT_EQ(lines.size(), 1u);
      const std::string want = "---> [FILE] flush folder of " + folder.Path() + "/run-u-p.json: fsync " +
                               folder.Path() + ": Input/output error (the new content is in place;";
      EXPECT_EQ(lines[0].rfind(want, 0), 0u) << lines[0];
    } else {
      EXPECT_TRUE(lines.empty());
    }
  }
  // Removes the test sink so later tests do not write into this test's vector.
  diag::SetSinkForTesting(nullptr);
}

// Every removal fails here. Prune counts only successful deletions and joins one error per failed
// file.
TEST_F(StoreTest, FailedDeletionsAreJoined) {
  class NoRemove : public atomicfile::PosixFileSystem {
   public:
    Error Remove(const std::string& path) override { return Error::New("remove " + path + ": Read-only file system"); }
  } fs;
  Store store(StoreOptions{FixedDir(Dir()), &clock_, &fs});
  Entry a = Make("u", "a", "finished");
  a.settled_at = At("2020-01-01T00:00:00Z");
  Entry b = a;
  b.idempotency_key = "b";
  ASSERT_FALSE(store.Write(a));
  ASSERT_FALSE(store.Write(b));
  // Both entries were settled more than 30 days before `now`, so both removals are attempted.
  auto pruned = store.Prune(At("2025-01-01T00:00:00Z"));
  EXPECT_EQ(pruned.deleted, 0);
  EXPECT_EQ(pruned.error.Joined().size(), 2u);
  EXPECT_EQ(pruned.error.Joined()[0].Message().rfind("remove journal file: remove ", 0), 0u);
  // ClearForUser joins the failure of each of the owner's two files.
  Error cleared = store.ClearForUser("u");
  EXPECT_EQ(cleared.Joined().size(), 2u);
  EXPECT_EQ(store.Delete("u", "a").Message().rfind("remove journal file: ", 0), 0u);
  // A cleared owner stays refused even though its files could not be removed.
  EXPECT_TRUE(store.Write(a).Is(ErrDeletedOwner()));
}

// When moving into quarantine fails, the bad file stays in place and is neither listed nor
// reported. List itself still succeeds.
TEST_F(StoreTest, QuarantineThatFailsLeavesTheFileUnreported) {
  class NoRename : public atomicfile::PosixFileSystem {
   public:
    Error Rename(const std::string& from, const std::string&) override {
      return Error::New("rename " + from + ": Permission denied");
    }
  } fs;
  MakeDir();
  WriteAll(File("run-u-p.json"), "{broken");
  Store store(StoreOptions{FixedDir(Dir()), &clock_, &fs});
  // The failure to move the file aside does not turn into a List error.
  auto listed = store.List();
  ASSERT_TRUE(listed.ok());
  EXPECT_TRUE(listed->entries.empty());
  EXPECT_TRUE(listed->quarantined.empty());
  EXPECT_TRUE(Exists(File("run-u-p.json")));
}

}  // namespace
}  // namespace tav::runjournal

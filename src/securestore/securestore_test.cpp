/*
 * Tests the secure store's key validation, path resolution and Store operations against a fake
 * data protection service inside a temporary directory. The fixture builds each Store with paths
 * under its own data folder and the shared fake protection, and collects diagnostic log lines
 * through a mutex-guarded sink so tests can check what was logged. Tests check that nothing is
 * created until a value is written, that the file holds only the sealed JSON object with
 * owner-only modes, that each rejected input or failed step leaves the previous bytes unchanged,
 * and that Clear removes the store, its leftovers and the key.
 */
#include "securestore/securestore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/atomicfile/atomicfile_testing.h"
#include "base/diag/diag.h"
#include "base/testsupport/testsupport.h"
#include "platform/fakes/fakes.h"

namespace tav::securestore {
namespace {

using platform::fakes::FakeDataProtection;

// The name decides which remote-key prefix ValidateKey accepts ("staging" accepts the
// staging-scoped prefix, "production" the unscoped one), and the ref field feeds the accepted
// auth-token key, as the cases below show.
environment::Profile TestProfile(const std::string& name = "staging") {
  environment::Profile p;
  p.name = name;
  p.supabase_ref = "ref";
  p.bundle_id = "app.tavolenda.test";
  p.data_directory = "Tavolenda Test";
  return p;
}

// Binary read so byte-for-byte comparisons catch any rewrite; a missing file gives an empty string
// because the failed stream copies nothing.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Truncates so a test fully replaces the store's bytes with its own content.
void WriteAll(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// True only for a set Error whose message begins with prefix, so a call that unexpectedly succeeds
// fails the check instead of matching an empty message.
bool StartsWith(const Error& e, const std::string& prefix) { return e && e.Message().starts_with(prefix); }

using FailingFs = atomicfile::testing::StepFailingFileSystem;

class SecureStoreTest : public ::testing::Test {
 protected:
  // The sink is installed per test and reset in TearDown, so no later log line reaches this
  // fixture's vector after it is destroyed.
  void SetUp() override {
    ASSERT_TRUE(dir_.Ok());
    // Log lines may come from any thread, hence the lock around the vector.
    diag::SetSinkForTesting([this](const std::string& line) {
      std::lock_guard<std::mutex> g(lines_mu_);
      lines_.push_back(line);
    });
  }
  void TearDown() override { diag::SetSinkForTesting(nullptr); }

  // The data folder is never created by the fixture, so tests can check whether the store itself
  // created it.
  std::string Folder() const { return dir_.File("data"); }
  std::string StoreFile() const { return Folder() + "/secure-auth.bin"; }

  // Without fs the store writes real files; a StepFailingFileSystem is passed in to make one
  // replacement step fail.
  std::unique_ptr<Store> NewStore(atomicfile::FileSystem* fs = nullptr) {
    Options o;
    o.paths = Paths{StoreFile(), Folder() + "/secure-auth.key"};
    o.protection = protection_;
    o.fs = fs;
    return std::make_unique<Store>(profile_, std::move(o));
  }
  // Returns a copy taken under the lock, so callers never read the vector while the sink appends.
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> g(lines_mu_);
    return lines_;
  }

  testsupport::TempDir dir_{"securestore-test"};
  environment::Profile profile_ = TestProfile();
  // Shared with every store built here so tests can count keys and protect calls and inject
  // failures.
  std::shared_ptr<FakeDataProtection> protection_ = std::make_shared<FakeDataProtection>();
  std::mutex lines_mu_;
  std::vector<std::string> lines_;
};

TEST(ValidateKeyTest, AcceptsOnlyTheTwoFamilies) {
  const std::string auth = "sb-ref-auth-token";
  const std::string remote = "tavolenda-staging-remote-";
  struct Case {
    std::string profile;
    std::string key;
    bool ok;
  };
  // The auth-token key is accepted exactly or followed by "-" and anything, while the remote
  // prefix may be followed by anything including nothing. The last four cases pin the length limit
  // at 256 characters for both families: the remote prefix padded with 'k' up to 256 characters
  // passes, and padded to 257 fails.
  const std::vector<Case> cases = {
      {"staging", auth, true},
      {"staging", auth + "-code-verifier", true},
      {"staging", auth + "-", true},
      {"staging", auth + "x", false},
      {"staging", auth.substr(0, auth.size() - 1), false},
      {"staging", "sb-other-auth-token", false},
      {"staging", remote, true},
      {"staging", remote + "calendar-google", true},
      {"staging", "tavolenda-remote-x", false},
      {"production", "tavolenda-remote-x", true},
      {"production", remote + "x", false},
      {"staging", "", false},
      {"staging", " " + auth, false},
      {"staging", remote + std::string(256 - remote.size(), 'k'), true},
      {"staging", remote + std::string(257 - remote.size(), 'k'), false},
      {"staging", auth + "-" + std::string(256 - auth.size() - 1, 'k'), true},
      {"staging", auth + "-" + std::string(257 - auth.size() - 1, 'k'), false},
  };
  // Every rejection must carry the same generic message, whatever part of the key was wrong.
  for (const auto& c : cases) {
    Error e = ValidateKey(TestProfile(c.profile), c.key);
    EXPECT_EQ(!e, c.ok) << c.profile << " " << c.key;
    if (e) {
      EXPECT_EQ(e.Message(), "unsupported secure-auth key");
    }
  }
}

TEST(ValidateKeyTest, CalendarKeysArePrivate) {
  const auto p = TestProfile();
  // A private calendar key needs the profile's remote prefix plus "calendar-" including the dash;
  // the bare "calendar" word or the unscoped prefix does not count.
  EXPECT_TRUE(IsPrivateCalendarKey(p, "tavolenda-staging-remote-calendar-google"));
  EXPECT_TRUE(IsPrivateCalendarKey(p, "tavolenda-staging-remote-calendar-"));
  EXPECT_FALSE(IsPrivateCalendarKey(p, "tavolenda-staging-remote-calendar"));
  EXPECT_FALSE(IsPrivateCalendarKey(p, "tavolenda-remote-calendar-google"));
  EXPECT_FALSE(IsPrivateCalendarKey(p, "sb-ref-auth-token"));
}

TEST(ResolvePathsTest, BesideEachOtherInTheDataFolder) {
  // The environment callback returns "/home/u" only for HOME and an empty string for any other
  // name.
  auto env = [](std::string_view name) -> std::string { return name == "HOME" ? "/home/u" : ""; };
  auto paths = ResolvePaths(TestProfile(), env);
  ASSERT_TRUE(paths.ok()) << paths.error().Message();
  EXPECT_EQ(paths->store, "/home/u/.config/Tavolenda Test/secure-auth.bin");
  EXPECT_EQ(paths->key_file, "/home/u/.config/Tavolenda Test/secure-auth.key");

  // With every environment value empty no config directory can be found, and the error carries the
  // resolution prefix.
  auto none = ResolvePaths(TestProfile(), [](std::string_view) { return std::string(); });
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().Message().starts_with("resolve user config directory: ")) << none.error().Message();

  // Keyring schema and service names are derived from the profile's bundle id.
  const KeyringItem item = KeyringItemFor(TestProfile());
  EXPECT_EQ(item.schema, "app.tavolenda.test.SecureAuthKey");
  EXPECT_EQ(item.service, "app.tavolenda.test.auth.signed.v1");
  EXPECT_EQ(item.label, "Tavolenda authentication data");
}

// A fresh store answers an empty value and a no-error Remove without creating the folder or asking
// for a key.
TEST_F(SecureStoreTest, FreshInstallationAnswersEmptyWithoutFilesOrKey) {
  auto store = NewStore();
  auto v = store->Get("sb-ref-auth-token");
  ASSERT_TRUE(v.ok()) << v.error().Message();
  EXPECT_EQ(*v, "");
  EXPECT_FALSE(store->Remove("sb-ref-auth-token"));
  EXPECT_FALSE(std::filesystem::exists(Folder()));
  EXPECT_EQ(protection_->KeysMade(), 0);
}

TEST_F(SecureStoreTest, RoundTripOwnerOnlyAndLastKeyRemovedDeletesTheFile) {
  auto store = NewStore();
  ASSERT_FALSE(store->Set("sb-ref-auth-token", "session"));
  // Non-ASCII text, a newline, a quote and braces check that values survive JSON escaping.
  ASSERT_FALSE(store->Set("tavolenda-staging-remote-x", "ü\n\"{}"));
  EXPECT_EQ(*store->Get("sb-ref-auth-token"), "session");
  EXPECT_EQ(*store->Get("tavolenda-staging-remote-x"), "ü\n\"{}");
  // A valid key that was never set reads as empty, not as an error.
  EXPECT_EQ(*store->Get("sb-ref-auth-token-other"), "");

  // The file is the sealed JSON object and nothing else.
  const std::string json = R"({"sb-ref-auth-token":"session","tavolenda-staging-remote-x":"ü\n\"{}"})";
  // Key number 1 is the first key the fake made; comparing the exact text shows the file has no
  // extra fields, whitespace or framing.
  EXPECT_EQ(ReadAll(StoreFile()), FakeDataProtection::SealedWith(1, kDescription, json));
  // The store file must be 0600 and its folder 0700, checked after masking off the file-type bits.
  struct stat st {};
  ASSERT_EQ(::stat(StoreFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(Folder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Removing the last key deletes the file, and KeysMade staying at 1 shows the key outlives the
  // file.
  ASSERT_FALSE(store->Remove("sb-ref-auth-token"));
  ASSERT_FALSE(store->Remove("tavolenda-staging-remote-x"));
  EXPECT_FALSE(std::filesystem::exists(StoreFile()));
  EXPECT_EQ(*store->Get("tavolenda-staging-remote-x"), "");
  EXPECT_EQ(protection_->KeysMade(), 1);
}

TEST_F(SecureStoreTest, ValueSizeLimit) {
  auto store = NewStore();
  // A value of exactly kMaxValueSize bytes is accepted; one more byte is rejected before anything
  // is written.
  const std::string at_limit(kMaxValueSize, 'v');
  ASSERT_FALSE(store->Set("sb-ref-auth-token", at_limit));
  EXPECT_EQ(*store->Get("sb-ref-auth-token"), at_limit);
  const std::string before = ReadAll(StoreFile());
  Error e = store->Set("sb-ref-auth-token", at_limit + "v");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "secure-auth value exceeds size limit");
  EXPECT_EQ(ReadAll(StoreFile()), before);
}

TEST_F(SecureStoreTest, RefusedKeysTouchNothing) {
  auto store = NewStore();
  // "sb-ref-auth-tokens" differs from a valid key only by a trailing character and must still be
  // refused.
  for (const char* key : {"", "other", "sb-ref-auth-tokens"}) {
    EXPECT_EQ(store->Get(key).error().Message(), "unsupported secure-auth key");
    EXPECT_EQ(store->Set(key, "v").Message(), "unsupported secure-auth key");
    EXPECT_EQ(store->Remove(key).Message(), "unsupported secure-auth key");
  }
  // Refused keys reach neither the protection service nor the file system.
  EXPECT_EQ(protection_->ProtectCalls(), 0);
  EXPECT_FALSE(std::filesystem::exists(Folder()));
}

TEST_F(SecureStoreTest, InvalidUtf8IsAnEncodeErrorAndKeepsTheFile) {
  auto store = NewStore();
  ASSERT_FALSE(store->Set("sb-ref-auth-token", "kept"));
  const std::string before = ReadAll(StoreFile());
  // Three byte strings that are not valid UTF-8 must fail at encoding, before anything is sealed
  // or written.
  for (const std::string& bad : {std::string("\xff"), std::string("ok\xc3"), std::string("\xed\xa0\x80")}) {
    Error e = store->Set("sb-ref-auth-token-x", bad);
    EXPECT_TRUE(StartsWith(e, "encode secure-auth store: ")) << e.Message();
  }
  // Invalid bytes in a key that otherwise passes validation fail the same way.
  EXPECT_TRUE(StartsWith(store->Set("tavolenda-staging-remote-\xff", "v"), "encode secure-auth store: "));
  EXPECT_EQ(ReadAll(StoreFile()), before);
  EXPECT_EQ(*store->Get("sb-ref-auth-token"), "kept");
}

// For each atomic-replacement step, a failure must keep the old file readable and leave no
// temporary file behind.
TEST_F(SecureStoreTest, EachFailingReplacementStepKeepsTheOldFile) {
  for (auto step : {atomicfile::Step::kCreate, atomicfile::Step::kWrite, atomicfile::Step::kFlush,
                    atomicfile::Step::kClose, atomicfile::Step::kRename}) {
    SCOPED_TRACE(std::string(atomicfile::StepName(step)));
    // A fresh store writes "old" each iteration so every step starts from a known file.
    ASSERT_FALSE(NewStore()->Set("sb-ref-auth-token", "old"));
    FailingFs fs(step);
    Error e = NewStore(&fs)->Set("sb-ref-auth-token", "new value");
    EXPECT_TRUE(StartsWith(e, "write secure-auth store: ")) << e.Message();
    EXPECT_EQ(*NewStore()->Get("sb-ref-auth-token"), "old");
    // Nothing may appear beside the data folder, and inside it only the store file.
    EXPECT_EQ(dir_.Names(), std::set<std::string>{"data"});
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(Folder())) {
      names.insert(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::set<std::string>{"secure-auth.bin"});
  }
}

TEST_F(SecureStoreTest, UnreadableFilesFailEveryOperationAndStayUntilCleared) {
  // The file's content; "sealed" cases are sealed under the current key with `description`.
  struct Case {
    std::string name;
    bool sealed;
    std::string description;
    std::string bytes;
    std::string error;
  };
  // Cases: an empty file, unsealed bytes, a seal with the wrong description, and sealed payloads
  // that are not JSON, not an object, or hold a non-string value.
  const std::vector<Case> cases = {
      {"empty", false, "", "", "secure-auth store is empty"},
      {"foreign", false, "", "sealed by someone else", "unprotect authentication data: "},
      {"other description", true, "other", "{}", "unprotect authentication data: "},
      {"not JSON", true, kDescription, "{", "decode secure-auth store: "},
      {"not an object", true, kDescription, "[]", "decode secure-auth store: "},
      {"not texts", true, kDescription, R"({"sb-ref-auth-token":1})", "decode secure-auth store: "},
  };
  auto store = NewStore();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Setting a value first makes sure the fake holds a current key for the sealed cases.
    ASSERT_FALSE(store->Set("sb-ref-auth-token", "v"));  // the key exists
    const std::string bytes =
        c.sealed ? FakeDataProtection::SealedWith(protection_->Key(), c.description, c.bytes) : c.bytes;
    WriteAll(StoreFile(), bytes);
    EXPECT_TRUE(StartsWith(store->Get("sb-ref-auth-token").error(), c.error));
    EXPECT_TRUE(StartsWith(store->Set("sb-ref-auth-token", "w"), c.error));
    EXPECT_TRUE(StartsWith(store->Remove("sb-ref-auth-token"), c.error));
    // Failed operations must not rewrite or delete the unreadable file.
    EXPECT_EQ(ReadAll(StoreFile()), bytes);
    // Clear is the way out: afterwards the file is gone and Set works again.
    ASSERT_FALSE(store->Clear());
    EXPECT_FALSE(std::filesystem::exists(StoreFile()));
    ASSERT_FALSE(store->Set("sb-ref-auth-token", "again"));
    EXPECT_EQ(*store->Get("sb-ref-auth-token"), "again");
  }
}

// Once the key is deleted, Set must fail with the unprotect error rather than make a new key and
// overwrite the file.
TEST_F(SecureStoreTest, AStoreWithoutItsKeyIsAnErrorAndMakesNoKey) {
  auto store = NewStore();
  ASSERT_FALSE(store->Set("sb-ref-auth-token", "v"));
  ASSERT_FALSE(protection_->DeleteKey());
  const std::string before = ReadAll(StoreFile());
  EXPECT_TRUE(StartsWith(store->Set("sb-ref-auth-token", "w"), "unprotect authentication data: "));
  EXPECT_EQ(protection_->KeysMade(), 1);
  EXPECT_EQ(ReadAll(StoreFile()), before);
}

// A protect failure passes its cause through behind the prefix and leaves no store file.
TEST_F(SecureStoreTest, ProtectFailureLeavesNoFile) {
  protection_->FailProtect(Error::New("keyring is locked"));
  auto store = NewStore();
  EXPECT_EQ(store->Set("sb-ref-auth-token", "v").Message(), "protect authentication data: keyring is locked");
  EXPECT_FALSE(std::filesystem::exists(StoreFile()));
}

TEST_F(SecureStoreTest, ClearRemovesLeftoversAndKeyAndLogsTheirFailures) {
  auto store = NewStore();
  // Clearing when nothing exists is not an error.
  ASSERT_FALSE(store->Clear());  // nothing there yet
  ASSERT_FALSE(store->Set("sb-ref-auth-token", "v"));
  // A temp file following the store's hidden temp-name pattern is removed; an unrelated .tmp file
  // is kept.
  WriteAll(Folder() + "/.secure-auth.bin-0123456789abcdef.tmp", "partial");
  WriteAll(Folder() + "/other.tmp", "not ours");
  ASSERT_FALSE(store->Clear());
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(Folder())) {
    names.insert(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::set<std::string>{"other.tmp"});
  // Key() of 0 shows the fake no longer holds a key.
  EXPECT_EQ(protection_->Key(), 0);
  EXPECT_TRUE(Lines().empty());

  // A failing key deletion does not fail Clear; it is logged once, tagged [SECURE STORE], with the
  // cause.
  protection_->FailDeleteKey(Error::New("collection is locked"));
  EXPECT_FALSE(store->Clear());
  ASSERT_EQ(Lines().size(), 1u);
  EXPECT_NE(Lines()[0].find("[SECURE STORE]"), std::string::npos);
  EXPECT_NE(Lines()[0].find("collection is locked"), std::string::npos);

  // Callable without a store object and without a key holder.
  EXPECT_FALSE(ClearFiles(StoreFile(), nullptr));
}

TEST_F(SecureStoreTest, ClearReportsAFileItCannotRemove) {
  auto store = NewStore();
  // A non-empty folder in the store file's place makes removal fail, and Clear reports it with its
  // prefix.
  ASSERT_TRUE(std::filesystem::create_directories(StoreFile()));  // a folder in the file's place
  WriteAll(StoreFile() + "/x", "x");
  Error e = store->Clear();
  EXPECT_TRUE(StartsWith(e, "remove secure-auth store: ")) << e.Message();
}

TEST_F(SecureStoreTest, UnresolvedPathsFailEveryOperation) {
  Options o;
  // The path resolution error is kept in Options and returned verbatim by every operation and both
  // path getters.
  o.paths = Errorf("resolve user config directory: %s", "no home");
  o.protection = protection_;
  Store store(profile_, std::move(o));
  EXPECT_EQ(store.Get("sb-ref-auth-token").error().Message(), "resolve user config directory: no home");
  EXPECT_EQ(store.Set("sb-ref-auth-token", "v").Message(), "resolve user config directory: no home");
  EXPECT_EQ(store.Clear().Message(), "resolve user config directory: no home");
  EXPECT_FALSE(store.StorePath().ok());
  EXPECT_FALSE(store.KeyFilePath().ok());
  EXPECT_EQ(*NewStore()->KeyFilePath(), Folder() + "/secure-auth.key");
  EXPECT_EQ(*NewStore()->StorePath(), StoreFile());
}

// Four threads each set five keys and remove the odd-numbered ones. The file is one sealed object
// holding all keys, so each change rewrites it whole; an unserialised change could overwrite
// another thread's.
TEST_F(SecureStoreTest, ConcurrentChangesAreNeverLost) {
  auto store = NewStore();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        const std::string key = "tavolenda-staging-remote-" + std::to_string(t) + "-" + std::to_string(i);
        EXPECT_FALSE(store->Set(key, key));
        if (i % 2 == 1) {
          EXPECT_FALSE(store->Remove(key));
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 4; ++t) {
    for (int i = 0; i < 5; ++i) {
      const std::string key = "tavolenda-staging-remote-" + std::to_string(t) + "-" + std::to_string(i);
      // For example, key "...-2-3" was removed and reads empty, while "...-2-4" holds its own
      // name.
      EXPECT_EQ(*store->Get(key), i % 2 == 1 ? "" : key);
    }
  }
}

}  // namespace
}  // namespace tav::securestore

// The store over the real data protection of the Linux layer: a Secret Service (gnome-keyring-
// daemon on a private bus, with its own home) and a session without one. Nothing here reaches the
// machine's bus or keyrings: the session bus address is always a private bus of the test (or a
// dead address), and HOME and the XDG folders point at a private folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "base/crypto/crypto.h"
#include "base/diag/diag.h"
#include "base/testsupport/testsupport.h"
#include "platform/linux/linux.h"
#include "securestore/securestore.h"
#include "testbed/desktop/desktop.h"

namespace tav::securestore {
namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteAll(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

bool StartsWith(const Error& e, const std::string& prefix) { return e && e.Message().starts_with(prefix); }

class KeyringTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Before any thread starts: whatever might look at the process environment finds no bus and
    // no home of the machine's.
    static testsupport::TempDir home("securestore-home");
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tavolenda-test-bus", 1);
    ::setenv("HOME", home.Path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", home.File("config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", home.File("data").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", home.File("runtime").c_str(), 1);
    // One bus for the whole program: the process keeps its first session bus connection.
    auto bus = testbed::PrivateBus::Start();
    ASSERT_TRUE(bus.ok()) << bus.error().Message();
    SharedBus() = std::move(*bus);
  }
  static void TearDownTestSuite() { SharedBus().reset(); }
  static std::unique_ptr<testbed::PrivateBus>& SharedBus() {
    static std::unique_ptr<testbed::PrivateBus> bus;
    return bus;
  }
  static std::string BusAddress() { return SharedBus()->Address(); }

  void SetUp() override {
    ASSERT_TRUE(dir_.Ok());
    diag::SetSinkForTesting([this](const std::string& line) {
      std::lock_guard<std::mutex> g(lines_mu_);
      lines_.push_back(line);
    });
  }
  void TearDown() override { diag::SetSinkForTesting(nullptr); }

  std::string Folder() const { return dir_.File("data"); }
  std::string StoreFile() const { return Folder() + "/secure-auth.bin"; }
  std::string KeyFile() const { return Folder() + "/secure-auth.key"; }

  // The session bus of what follows (set while no thread of the test runs).
  static void UseBus(const std::string& address) { ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1); }

  std::unique_ptr<Store> NewStore() {
    const KeyringItem item = KeyringItemFor(profile_);
    platform::gtk::DataProtectionOptions p;
    p.schema = item.schema;
    p.service = item.service;
    p.label = item.label;
    p.key_file = KeyFile();
    Options o;
    o.paths = Paths{StoreFile(), KeyFile()};
    o.protection = platform::gtk::NewUserDataProtection(p);
    return std::make_unique<Store>(profile_, std::move(o));
  }
  int StoreLines() {
    std::lock_guard<std::mutex> g(lines_mu_);
    int n = 0;
    for (const auto& l : lines_) n += l.find("[SECURE STORE]") != std::string::npos ? 1 : 0;
    return n;
  }

  testsupport::TempDir dir_{"securestore-keyring-test"};
  environment::Profile profile_ = [] {
    environment::Profile p;
    p.name = "staging";
    p.supabase_ref = "ref";
    p.bundle_id = "app.tavolenda.test";
    return p;
  }();
  std::mutex lines_mu_;
  std::vector<std::string> lines_;
};

TEST_F(KeyringTest, KeyInTheDefaultCollectionOpensTheFileAndSurvivesARestart) {
  UseBus(BusAddress());
  auto keyring = testbed::KeyringDaemon::Start(BusAddress());
  ASSERT_TRUE(keyring.ok()) << keyring.error().Message();

  auto store = NewStore();
  ASSERT_FALSE(store->Set("sb-ref-auth-token", "session"));
  EXPECT_EQ(*store->Get("sb-ref-auth-token"), "session");
  EXPECT_FALSE(std::filesystem::exists(KeyFile()));
  EXPECT_EQ(StoreLines(), 0);

  // The item holds the key in base64; it opens the file, which is the sealed JSON alone.
  auto secrets = (*keyring)->Secrets(profile_.KeychainService());
  ASSERT_TRUE(secrets.ok()) << secrets.error().Message();
  ASSERT_EQ(secrets->size(), 1u);
  auto key = crypto::Base64Decode(secrets->front());
  ASSERT_TRUE(key.ok());
  ASSERT_EQ(key->size(), 32u);
  auto plain = crypto::AesGcmOpen(*key, ReadAll(StoreFile()), kDescription);
  ASSERT_TRUE(plain.ok()) << plain.error().Message();
  EXPECT_EQ(*plain, R"({"sb-ref-auth-token":"session"})");

  ASSERT_FALSE((*keyring)->Restart());
  auto again = NewStore();
  EXPECT_EQ(*again->Get("sb-ref-auth-token"), "session");
  ASSERT_FALSE(again->Set("tavolenda-staging-remote-x", "more"));
  EXPECT_EQ((*keyring)->Secrets(profile_.KeychainService())->size(), 1u);  // still the one key
}

TEST_F(KeyringTest, LockedCollectionIsAnErrorAndNothingIsCreatedOrChanged) {
  UseBus(BusAddress());
  auto keyring = testbed::KeyringDaemon::Start(BusAddress());
  ASSERT_TRUE(keyring.ok()) << keyring.error().Message();
  auto store = NewStore();
  ASSERT_FALSE(store->Set("sb-ref-auth-token", "session"));
  const std::string before = ReadAll(StoreFile());

  ASSERT_FALSE((*keyring)->LockDefaultCollection());
  auto got = store->Get("sb-ref-auth-token");
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(StartsWith(got.error(), "unprotect authentication data: ")) << got.error().Message();
  EXPECT_NE(got.error().Message().find("locked"), std::string::npos) << got.error().Message();
  EXPECT_TRUE(StartsWith(store->Set("sb-ref-auth-token", "other"), "unprotect authentication data: "));
  EXPECT_EQ(ReadAll(StoreFile()), before);

  // With no file yet, a locked collection is no reason to make a key anywhere.
  ASSERT_EQ(::unlink(StoreFile().c_str()), 0);
  Error e = store->Set("sb-ref-auth-token", "new");
  EXPECT_TRUE(StartsWith(e, "protect authentication data: ")) << e.Message();
  EXPECT_FALSE(std::filesystem::exists(StoreFile()));
  EXPECT_FALSE(std::filesystem::exists(KeyFile()));
  EXPECT_EQ(StoreLines(), 0);

  // Unlocked again (the daemon's restart unlocks with the password): the old key is still there.
  ASSERT_FALSE((*keyring)->Restart());
  auto secrets = (*keyring)->Secrets(profile_.KeychainService());
  ASSERT_TRUE(secrets.ok());
  EXPECT_EQ(secrets->size(), 1u);
}

TEST_F(KeyringTest, ForeignFileIsKeptUntilClearedThenANewStoreWorks) {
  UseBus(BusAddress());
  auto keyring = testbed::KeyringDaemon::Start(BusAddress());
  ASSERT_TRUE(keyring.ok()) << keyring.error().Message();
  auto store = NewStore();
  ASSERT_FALSE(store->Set("sb-ref-auth-token", "mine"));

  // Sealed under another key (another user's, another machine's).
  const std::string other_key(32, 'k');
  auto foreign = crypto::AesGcmSeal(other_key, R"({"sb-ref-auth-token":"theirs"})", kDescription);
  ASSERT_TRUE(foreign.ok());
  WriteAll(StoreFile(), *foreign);
  EXPECT_TRUE(StartsWith(store->Get("sb-ref-auth-token").error(), "unprotect authentication data: "));
  EXPECT_TRUE(StartsWith(store->Set("sb-ref-auth-token", "x"), "unprotect authentication data: "));
  EXPECT_TRUE(StartsWith(store->Remove("sb-ref-auth-token"), "unprotect authentication data: "));
  EXPECT_EQ(ReadAll(StoreFile()), *foreign);

  ASSERT_FALSE(store->Clear());
  EXPECT_FALSE(std::filesystem::exists(StoreFile()));
  EXPECT_TRUE((*keyring)->Secrets(profile_.KeychainService())->empty());  // the key went too
  ASSERT_FALSE(store->Set("sb-ref-auth-token", "fresh"));
  EXPECT_EQ(*store->Get("sb-ref-auth-token"), "fresh");
  EXPECT_EQ((*keyring)->Secrets(profile_.KeychainService())->size(), 1u);
}

TEST_F(KeyringTest, WithoutASecretServiceTheKeyIsAnOwnerOnlyFileAnnouncedOnce) {
  // A bus on which nobody offers the Secret Service, and an address where no bus listens.
  for (const std::string& address : {BusAddress(), std::string("unix:path=/nonexistent/tavolenda-bus")}) {
    SCOPED_TRACE(address);
    UseBus(address);
    {
      std::lock_guard<std::mutex> g(lines_mu_);
      lines_.clear();
    }
    auto store = NewStore();
    ASSERT_FALSE(store->Set("sb-ref-auth-token", "session"));
    ASSERT_FALSE(store->Set("tavolenda-staging-remote-x", "more"));
    EXPECT_EQ(*store->Get("sb-ref-auth-token"), "session");
    EXPECT_EQ(StoreLines(), 1);

    struct stat st {};
    ASSERT_EQ(::stat(KeyFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 32);
    auto plain = crypto::AesGcmOpen(ReadAll(KeyFile()), ReadAll(StoreFile()), kDescription);
    ASSERT_TRUE(plain.ok());

    // An existing key file stays the key, for another process as well.
    const std::string key = ReadAll(KeyFile());
    auto other = NewStore();
    EXPECT_EQ(*other->Get("tavolenda-staging-remote-x"), "more");
    EXPECT_EQ(ReadAll(KeyFile()), key);

    // A store file without its key is an error; no key is made for it.
    const std::string sealed = ReadAll(StoreFile());
    ASSERT_EQ(::unlink(KeyFile().c_str()), 0);
    EXPECT_TRUE(StartsWith(other->Set("sb-ref-auth-token", "x"), "unprotect authentication data: "));
    EXPECT_FALSE(std::filesystem::exists(KeyFile()));
    EXPECT_EQ(ReadAll(StoreFile()), sealed);

    // A key file that others can read is refused, not used.
    WriteAll(KeyFile(), key);
    ASSERT_EQ(::chmod(KeyFile().c_str(), 0644), 0);
    auto refused = other->Get("sb-ref-auth-token");
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().Message().find("refusing key file"), std::string::npos) << refused.error().Message();

    // Clear takes the store and its key.
    ASSERT_FALSE(other->Clear());
    EXPECT_FALSE(std::filesystem::exists(StoreFile()));
    EXPECT_FALSE(std::filesystem::exists(KeyFile()));
  }
}

}  // namespace
}  // namespace tav::securestore

/*
 * Runs table-driven gtest cases over the updater's checks: version parsing and ordering, asset URL
 * rules, signed release and install-record envelopes, archive size and checksum checks on a
 * descriptor, the running-image self check, and the on-disk layout of version folders and the
 * current link. Payloads are signed with SignEnvelope from a fixed seed and checked against the
 * matching public key from Key(), so signing with a second seed gives a key mismatch. Each case
 * gives its expected outcome and, for failures, either the exact message or a prefix of it. Layout
 * cases rebuild a fresh temporary tree for each case.
 */
#include "appupdater/appupdater.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/crypto/crypto.h"
#include "base/testsupport/testsupport.h"

namespace tav::appupdater {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// Two different 32-byte seeds; only their difference matters, since signing with kOtherSeed and
// verifying with Key() must fail.
const std::string kSeed(32, '\x31');
const std::string kOtherSeed(32, '\x32');
const std::string kOrigin = "https://tavolenda.app";
// 64 hex digits, the length of a SHA-256 hex digest, used where a well-formed checksum is needed
// but its content is irrelevant.
const std::string kSha = std::string(64, 'a');

// Derives the Ed25519 public key for a seed; .value() assumes the derivation succeeds.
std::string Key(const std::string& seed = kSeed) { return crypto::Ed25519PublicKey(seed).value(); }

// The baseline manifest that VerifyRelease accepts for environment "production" and origin
// kOrigin; most cases change one field of it.
json GoodRelease() {
  return json{{"environment", "production"},
              {"platform", "linux/amd64"},
              {"version", "1.2.5"},
              {"url", "https://tavolenda.app/updates/linux/tavolenda-1.2.5-linux-amd64.tar.gz"},
              {"size", 1234},
              {"sha256", kSha}};
}

// The domain defaults to the release domain line, so record tests pass kRecordDomainLine
// explicitly, and cases that pass a different line show that a signature made for one domain is
// refused in another.
std::string Signed(const std::string& payload, const std::string& seed = kSeed,
                   std::string_view domain = kReleaseDomainLine) {
  return SignEnvelope(domain, payload, seed).value();
}

TEST(Versions, ParseAndCompare) {
  struct Case {
    std::string text;
    bool ok;
  };
  // Accepted versions have exactly three decimal parts, no leading zeros except a lone 0, no
  // prefix, sign or trailing space, and each part fits in 32 bits: 4294967295 passes, 4294967296
  // fails.
  const std::vector<Case> cases = {
      {"0.0.0", true},
      {"1.2.3", true},
      {"4294967295.0.1", true},
      {"1.02.3", false},
      {"4294967296.0.0", false},
      {"1.2", false},
      {"1.2.3.4", false},
      {"v1.2.3", false},
      {"1..3", false},
      {"1.2.3 ", false},
      {"", false},
      {"00.1.1", false},
      {"1.2.-3", false},
      {"99999999999.0.0", false},
  };
  for (const Case& c : cases) {
    auto v = ParseVersion(c.text);
    EXPECT_EQ(v.ok(), c.ok) << c.text;
    if (!v.ok()) {
      // Every rejected form gives the same message.
      EXPECT_EQ(v.error().Message(), "invalid version") << c.text;
    }
  }
  struct Order {
    std::string candidate, current;
    bool newer;
  };
  // Parts compare as numbers, not text: "1.10.0" is newer than "1.9.9" and "1.2.10" newer than
  // "1.2.9"; equal versions are not newer.
  for (const Order& o : std::vector<Order>{{"1.10.0", "1.9.9", true},
                                           {"1.2.3", "1.2.3", false},
                                           {"1.2.3", "1.2.4", false},
                                           {"2.0.0", "1.99.99", true},
                                           {"1.2.10", "1.2.9", true}}) {
    EXPECT_EQ(NewerVersion(ParseVersion(o.candidate).value(), ParseVersion(o.current).value()), o.newer)
        << o.candidate << " vs " << o.current;
  }
}

TEST(AssetURL, Rules) {
  struct Case {
    std::string url;
    std::string origin;
    bool ok;
  };
  const std::string base = "https://tavolenda.app/updates/linux/";
  // The cases require https only. The host is compared without regard to case, and ":443" counts
  // as the same as no port. An explicit origin port must match exactly. User info, query and
  // fragment are refused, even when empty. The path must lie under /updates/linux/, subfolders
  // included, and end in .tar.gz with no trailing slash. Dot segments are refused, percent-encoded
  // ones too.
  const std::vector<Case> cases = {
      {base + "t-1.2.5-linux-amd64.tar.gz", kOrigin, true},
      {"https://TavoLenda.APP/updates/linux/t.tar.gz", kOrigin, true},
      {"https://tavolenda.app:443/updates/linux/t.tar.gz", kOrigin, true},
      {"https://127.0.0.1:18470/updates/linux/sub/t.tar.gz", "https://127.0.0.1:18470", true},
      {"https://127.0.0.1:18471/updates/linux/t.tar.gz", "https://127.0.0.1:18470", false},
      {"https://127.0.0.1/updates/linux/t.tar.gz", "https://127.0.0.1:18470", false},
      {"http://tavolenda.app/updates/linux/t.tar.gz", kOrigin, false},
      {"https://evil.example/updates/linux/t.tar.gz", kOrigin, false},
      {"https://tavolenda.app.evil.example/updates/linux/t.tar.gz", kOrigin, false},
      {"https://user@tavolenda.app/updates/linux/t.tar.gz", kOrigin, false},
      {"https://user:pw@tavolenda.app/updates/linux/t.tar.gz", kOrigin, false},
      {base + "t.tar.gz?x=1", kOrigin, false},
      {base + "t.tar.gz?", kOrigin, false},
      {base + "t.tar.gz#top", kOrigin, false},
      {base + "t.tar.gz#", kOrigin, false},
      {base + "t.zip", kOrigin, false},
      {base + "t.tar.gz/", kOrigin, false},
      {"https://tavolenda.app/updates/windows/t.tar.gz", kOrigin, false},
      {"https://tavolenda.app/updates/linuxx/t.tar.gz", kOrigin, false},
      {base + "../windows/t.tar.gz", kOrigin, false},
      {base + "./t.tar.gz", kOrigin, false},
      {base + "%2e%2e/t.tar.gz", kOrigin, false},
      {base + "a/%2E/t.tar.gz", kOrigin, false},
      {"https:///updates/linux/t.tar.gz", kOrigin, false},
      {"/updates/linux/t.tar.gz", kOrigin, false},
      {"not a url", kOrigin, false},
  };
  for (const Case& c : cases) {
    Error e = CheckAssetURL(c.url, c.origin);
    EXPECT_EQ(e.Ok(), c.ok) << c.url;
    // An Error converts to true when it holds a failure; every refused URL reports the same
    // message.
    if (e) {
      EXPECT_EQ(e.Message(), "untrusted update URL") << c.url;
    }
  }
}

TEST(VerifyRelease, EachRule) {
  struct Case {
    std::string name;
    std::function<std::string()> body;
    std::string key;
    std::string error;  // empty: accepted
  };
  // Builds a signed release from GoodRelease after one change, so each case exercises a single
  // rule.
  auto with = [](const std::function<void(json&)>& change) {
    json r = GoodRelease();
    change(r);
    return Signed(r.dump());
  };
  const std::vector<Case> cases = {
      {"good", [] { return Signed(GoodRelease().dump()); }, Key(), ""},
      {"upper-case checksum passes here", [&] { return with([](json& r) { r["sha256"] = std::string(64, 'A'); }); },
       Key(), ""},
      {"largest size", [&] { return with([](json& r) { r["size"] = kMaxArchiveBytes; }); }, Key(), ""},
      {"too large",
       [] {
         json r = GoodRelease();
         // The padding alone is kMaxFeedBytes long, so the signed envelope is over the limit
         // whatever the rest holds.
         r["pad"] = std::string(kMaxFeedBytes, 'x');
         return Signed(r.dump());
       },
       Key(), "update manifest too large"},
      {"short key", [] { return Signed(GoodRelease().dump()); }, Key().substr(0, 31), "invalid update key"},
      {"other key", [] { return Signed(GoodRelease().dump(), kOtherSeed); }, Key(), "invalid update signature"},
      {"minimum-version domain line",
       [] { return Signed(GoodRelease().dump(), kSeed, "tavolenda.minimum-version.v1\n"); }, Key(),
       "invalid update signature"},
      {"no domain line", [] { return Signed(GoodRelease().dump(), kSeed, ""); }, Key(), "invalid update signature"},
      {"signature not base64",
       [] {
         // A signature that is not base64 gives the same message as one from the wrong key.
         return json{{"payload", GoodRelease().dump()}, {"signature", "***"}}.dump();
       },
       Key(), "invalid update signature"},
      {"payload changed after signing",
       [] {
         json env = json::parse(Signed(GoodRelease().dump()));
         // Appending a space keeps the payload valid JSON but changes its bytes, so the signature
         // covers the payload text as sent, not its parsed value.
         env["payload"] = env["payload"].get<std::string>() + " ";
         return env.dump();
       },
       Key(), "invalid update signature"},
      {"envelope not JSON", [] { return std::string("{"); }, Key(), "invalid update manifest: "},
      {"payload not JSON", [] { return Signed("not json"); }, Key(), "invalid update manifest: "},
      {"size as text", [&] { return with([](json& r) { r["size"] = "1234"; }); }, Key(), "invalid update manifest: "},
      {"staging release", [&] { return with([](json& r) { r["environment"] = "staging"; }); }, Key(),
       "update environment/platform mismatch"},
      {"windows platform", [&] { return with([](json& r) { r["platform"] = "windows/amd64"; }); }, Key(),
       "update environment/platform mismatch"},
      {"bad version", [&] { return with([](json& r) { r["version"] = "1.02.5"; }); }, Key(), "invalid version"},
      {"other host", [&] { return with([](json& r) { r["url"] = "https://x.example/updates/linux/t.tar.gz"; }); },
       Key(), "untrusted update URL"},
      {"size 0", [&] { return with([](json& r) { r["size"] = 0; }); }, Key(), "invalid installer metadata"},
      {"size over 512 MiB", [&] { return with([](json& r) { r["size"] = kMaxArchiveBytes + 1; }); }, Key(),
       "invalid installer metadata"},
      {"63-digit checksum", [&] { return with([](json& r) { r["sha256"] = std::string(63, 'a'); }); }, Key(),
       "invalid installer metadata"},
      {"checksum not hex", [&] { return with([](json& r) { r["sha256"] = std::string(64, 'g'); }); }, Key(),
       "invalid installer metadata"},
  };
  for (const Case& c : cases) {
    auto r = VerifyRelease(c.body(), c.key, "production", kOrigin);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Message();
      EXPECT_EQ(r->version, "1.2.5") << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      // A trailing space in the expected message means only the prefix is compared.
      if (c.error.back() == ' ') {
        EXPECT_TRUE(r.error().Message().starts_with(c.error)) << c.name << ": " << r.error().Message();
      } else {
        EXPECT_EQ(r.error().Message(), c.error) << c.name;
      }
    }
  }
  // What EncodeRelease writes verifies back to the same release.
  Release want{"production", "linux/amd64", "3.0.0", "https://tavolenda.app/updates/linux/a.tar.gz", 7, kSha};
  // Round trip: EncodeRelease output, once signed, verifies back to a Release equal to the one
  // encoded.
  auto back = VerifyRelease(Signed(EncodeRelease(want)), Key(), "production", kOrigin);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(*back, want);
  // FeedURL appends the fixed feed path to the origin as given.
  EXPECT_EQ(FeedURL("https://127.0.0.1:18470"), "https://127.0.0.1:18470/updates/linux/latest.json");
}

TEST(InstallRecord, VerifyAndMatch) {
  // The expected environment, version and executable name that a record must carry.
  const RecordExpectation want{"production", "1.2.5", "tavolenda"};
  const InstallRecord good{"production",
                           "linux/amd64",
                           "1.2.5",
                           "tavolenda",
                           {{"tavolenda", 10, kSha}, {"lib/data.bin", 3, std::string(64, 'b')}}};
  struct Case {
    std::string name;
    std::function<std::string()> body;
    bool ok;
  };
  // Signs a copy of `good` with one field changed, using the record domain line.
  auto with = [&](const std::function<void(InstallRecord&)>& change) {
    InstallRecord r = good;
    change(r);
    return Signed(EncodeInstallRecord(r), kSeed, kRecordDomainLine);
  };
  // Every refusal, whether from the wrong domain line, another key, a changed field, a missing
  // files member or non-JSON input, reports the one message "install record mismatch".
  const std::vector<Case> cases = {
      {"good", [&] { return with([](InstallRecord&) {}); }, true},
      {"release domain line", [&] { return Signed(EncodeInstallRecord(good), kSeed, kReleaseDomainLine); }, false},
      {"other key", [&] { return Signed(EncodeInstallRecord(good), kOtherSeed, kRecordDomainLine); }, false},
      {"environment", [&] { return with([](InstallRecord& r) { r.environment = "staging"; }); }, false},
      {"platform", [&] { return with([](InstallRecord& r) { r.platform = "windows/amd64"; }); }, false},
      {"version", [&] { return with([](InstallRecord& r) { r.version = "1.2.4"; }); }, false},
      {"executable", [&] { return with([](InstallRecord& r) { r.executable = "other"; }); }, false},
      {"no files member", [&] { return Signed(R"({"environment":"production"})", kSeed, kRecordDomainLine); }, false},
      {"not JSON", [] { return std::string("x"); }, false},
  };
  for (const Case& c : cases) {
    auto r = VerifyInstallRecord(c.body(), Key(), want);
    EXPECT_EQ(r.ok(), c.ok) << c.name;
    if (!r.ok()) {
      EXPECT_EQ(r.error().Message(), "install record mismatch") << c.name;
    }
    if (r.ok()) {
      // An accepted record decodes to exactly `good`, file list included.
      EXPECT_EQ(*r, good);
    }
  }

  struct Files {
    std::string name;
    FileList present;
    bool ok;
  };
  // Lists are compared as sets by name: order does not matter, but a missing or extra file, or a
  // different size or checksum, fails.
  const std::vector<Files> lists = {
      {"same, other order", {{"lib/data.bin", 3, std::string(64, 'b')}, {"tavolenda", 10, kSha}}, true},
      {"file missing", {{"tavolenda", 10, kSha}}, false},
      {"extra file", {{"tavolenda", 10, kSha}, {"lib/data.bin", 3, std::string(64, 'b')}, {"x", 0, kSha}}, false},
      {"other size", {{"tavolenda", 11, kSha}, {"lib/data.bin", 3, std::string(64, 'b')}}, false},
      {"other checksum", {{"tavolenda", 10, std::string(64, 'c')}, {"lib/data.bin", 3, std::string(64, 'b')}}, false},
  };
  for (const Files& f : lists) {
    Error e = MatchRecordFiles(good, f.present);
    EXPECT_EQ(e.Ok(), f.ok) << f.name;
  }
  // A record listing one file twice is refused even though the present list holds each file once.
  InstallRecord dup = good;
  dup.files.push_back(good.files[1]);
  // EXPECT_TRUE on an Error passes when it holds a failure.
  EXPECT_TRUE(MatchRecordFiles(dup, good.files));
  // A record whose list lacks the executable is refused even when the files present match it
  // exactly.
  InstallRecord no_exe = good;
  no_exe.files.erase(no_exe.files.begin());
  EXPECT_TRUE(MatchRecordFiles(no_exe, no_exe.files));
  // The checksum comparison here is case-sensitive: upper case in the record against lower case on
  // disk fails.
  InstallRecord upper = good;
  upper.files[0].sha256 = std::string(64, 'A');
  FileList lower = good.files;
  lower[0].sha256 = std::string(64, 'a');
  EXPECT_TRUE(MatchRecordFiles(upper, lower));
}

// A descriptor reading `bytes` (an unnamed in-memory file).
int MemoryFile(const std::string& bytes) {
  // memfd_create gives an unnamed file; after the write the offset sits at the end, which the
  // VerifyArchive call relies on.
  const int fd = ::memfd_create("t", MFD_CLOEXEC);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  return fd;
}

TEST(Downloads, VerifyArchive) {
  const std::string bytes = "archive bytes";
  // Sha256Hex gives lower-case hex; `upper` is the same digest in upper case, which VerifyArchive
  // refuses.
  const std::string sha = crypto::Sha256Hex(bytes);
  std::string upper = sha;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string name;
    std::string content;
    std::string sha256;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"exact", bytes, sha, true},
      {"one byte over", bytes + "x", sha, false},
      {"one byte short", bytes.substr(1), sha, false},
      {"upper-case checksum", bytes, upper, false},
      {"other checksum", bytes, crypto::Sha256Hex("other"), false},
  };
  for (const Case& c : cases) {
    const int fd = MemoryFile(c.content);
    Release r;
    // The expected size is always the length of `bytes`, so content one byte longer or shorter
    // fails even before the checksum.
    r.size = static_cast<std::int64_t>(bytes.size());
    r.sha256 = c.sha256;
    Error e = VerifyArchive(fd, r);  // reads from the start although the position is at the end
    ::close(fd);
    EXPECT_EQ(e.Ok(), c.ok) << c.name;
    if (e) {
      EXPECT_EQ(e.Message(), "installer checksum/size mismatch") << c.name;
    }
  }
}

TEST(Downloads, SelfCheck) {
  testsupport::TempDir tmp("tavolenda-selfcheck");
  const fs::path dir(tmp.Path());
  // The literal is split because "E" is a hex digit and would otherwise extend the \x7f escape.
  const std::string image =
      "\x7f"
      "ELF running image";
  const RecordExpectation want{"production", "1.2.5", "tavolenda"};
  // Rewrites the signed record in `dir`, truncating any earlier one; cases run in order and the
  // last one deletes the file.
  auto record_with = [&](const std::string& version, const std::vector<RecordFile>& files) {
    const InstallRecord r{"production", "linux/amd64", version, "tavolenda", files};
    std::ofstream(dir / "install-record.json", std::ios::trunc)
        << Signed(EncodeInstallRecord(r), kSeed, kRecordDomainLine);
  };
  // The record entry that matches `image` exactly by size and SHA-256.
  const RecordFile exe{"tavolenda", static_cast<std::int64_t>(image.size()), crypto::Sha256Hex(image)};
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string running;
    std::string error;  // empty: passes
  };
  const std::vector<Case> cases = {
      {"good",
       [&] {
         // Lists lib/x, which never exists in `dir`, and still passes.
         record_with("1.2.5", {exe, {"lib/x", 1, kSha}});
       },
       image, ""},
      {"image changed", [&] { record_with("1.2.5", {exe}); }, image + "!", "executable size/checksum mismatch"},
      {"same size, other bytes", [&] { record_with("1.2.5", {exe}); }, "X" + image.substr(1),
       "executable size/checksum mismatch"},
      {"record of another version", [&] { record_with("1.2.4", {exe}); }, image, "install record mismatch"},
      {"executable not listed",
       [&] {
         record_with("1.2.5", {{"lib/x", 1, kSha}});
       },
       image, "install record mismatch"},
      {"record missing", [&] { fs::remove(dir / "install-record.json"); }, image, "reading install record: "},
  };
  for (const Case& c : cases) {
    c.setup();
    const int fd = MemoryFile(c.running);
    Error e = SelfCheck(dir, fd, Key(), want);
    ::close(fd);
    if (c.error.empty()) {
      EXPECT_FALSE(e) << c.name << ": " << e.Message();
    } else {
      EXPECT_TRUE(e.Message().starts_with(c.error)) << c.name << ": " << e.Message();
    }
  }
}

// Builds app/versions/1.2.3/tavolenda with a relative link current -> versions/1.2.3; the chmod
// calls set 0755 explicitly because the modes from create_directories depend on the umask.
class LayoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.Ok());
    root_ = fs::path(tmp_.Path()) / "app";
    fs::create_directories(root_ / "versions" / "1.2.3");
    ::chmod(root_.c_str(), 0755);
    ::chmod((root_ / "versions").c_str(), 0755);
    std::ofstream(root_ / "versions" / "1.2.3" / "tavolenda") << "x";
    fs::create_directory_symlink("versions/1.2.3", root_ / "current");
  }
  fs::path Exe() const { return root_ / "versions" / "1.2.3" / "tavolenda"; }
  testsupport::TempDir tmp_{"tavolenda-layout"};
  fs::path root_;
};

TEST_F(LayoutTest, Rules) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& root)> change;
    // Other paths are joined by string concatenation relative to the app folder and left
    // unnormalized, so the ".." of the "not clean" case reaches CheckLayout unchanged.
    fs::path exe = {};  // empty: the executable
    std::string version = "1.2.3";
    // Defaults to refusal, so only the "valid" case is expected to pass.
    bool ok = false;
  };
  // CheckLayout must see the running version match the folder, the file named as the executable,
  // the path under versions with no "..", current as a relative link to that version, and neither
  // root nor versions writable by group or others.
  const std::vector<Case> cases = {
      {"valid", [](const fs::path&) {}, {}, "1.2.3", true},
      {"other version running", [](const fs::path&) {}, {}, "1.2.4"},
      {"another file name", [](const fs::path&) {}, "versions/1.2.3/other"},
      {"not under versions", [](const fs::path&) {}, "other/1.2.3/tavolenda"},
      {"not clean", [](const fs::path&) {}, "versions/../versions/1.2.3/tavolenda"},
      {"current points elsewhere",
       [](const fs::path& r) {
         fs::remove(r / "current");
         fs::create_directory_symlink("versions/1.2.2", r / "current");
       },
       {}},
      {"current absolute",
       [](const fs::path& r) {
         fs::remove(r / "current");
         fs::create_directory_symlink(r / "versions/1.2.3", r / "current");
       }},
      {"current a folder",
       [](const fs::path& r) {
         fs::remove(r / "current");
         fs::create_directory(r / "current");
       }},
      {"current missing", [](const fs::path& r) { fs::remove(r / "current"); }},
      {"root group-writable", [](const fs::path& r) { ::chmod(r.c_str(), 0775); }},
      {"versions world-writable", [](const fs::path& r) { ::chmod((r / "versions").c_str(), 0757); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own tree, since changes such as removing current would otherwise carry
    // into later cases.
    testsupport::TempDir tmp("tavolenda-layout");
    const fs::path root = fs::path(tmp.Path()) / "app";
    fs::create_directories(root / "versions" / "1.2.3");
    ::chmod(root.c_str(), 0755);
    ::chmod((root / "versions").c_str(), 0755);
    std::ofstream(root / "versions" / "1.2.3" / "tavolenda") << "x";
    fs::create_directory_symlink("versions/1.2.3", root / "current");
    c.change(root);
    const fs::path exe =
        c.exe.empty() ? root / "versions/1.2.3/tavolenda" : fs::path(root.string() + "/" + c.exe.string());
    auto layout = CheckLayout(exe, c.version, "tavolenda", ::getuid());
    EXPECT_EQ(layout.ok(), c.ok) << (layout.ok() ? "" : layout.error().Message());
    if (layout.ok()) {
      // The root derived from the executable path is the app folder.
      EXPECT_EQ(layout->root, root);
    }
  }
  // Another owner.
  EXPECT_FALSE(CheckLayout(Exe(), "1.2.3", "tavolenda", ::getuid() + 1).ok());
  // ReadCurrent returns the link text as stored, still relative.
  EXPECT_EQ(ReadCurrent(root_).value(), "versions/1.2.3");
}

TEST_F(LayoutTest, VersionsLinkRefused) {
  // versions itself a link to a real folder elsewhere.
  const fs::path elsewhere = fs::path(tmp_.Path()) / "elsewhere";
  // The real folder moves away and a link to it takes its place, so the executable path still
  // resolves to the same file, yet the layout is refused as "not a folder".
  fs::rename(root_ / "versions", elsewhere);
  fs::create_directory_symlink(elsewhere, root_ / "versions");
  auto layout = CheckLayout(Exe(), "1.2.3", "tavolenda", ::getuid());
  ASSERT_FALSE(layout.ok());
  EXPECT_NE(layout.error().Message().find("not a folder"), std::string::npos) << layout.error().Message();
}

}  // namespace
}  // namespace tav::appupdater

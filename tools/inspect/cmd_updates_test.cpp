/*
 * Drives the four update subcommands with answers signed inside the test. A fixed seed gives the
 * Ed25519 key pair, Envelope and appupdater::SignEnvelope produce signed input, and the fixture
 * writes it as files in a temporary folder. Each test runs a table of flag sets and expects
 * kExitOk with an exact JSON line, then checks that malformed flags, unreadable files or missing
 * required flags end in kExitUsage. The archive test also points TMPDIR into the fixture folder,
 * so it can see whether scratch folders are left behind.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "appupdater/appupdater.h"
#include "base/crypto/crypto.h"
#include "base/testsupport/testsupport.h"
#include "environment/environment.h"
#include "inspect.h"
#include "release.h"
#include "updatecheck/updatecheck.h"

namespace tav::inspect {
void AddCommands_updates(Commands& commands);
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// A fixed 32-byte Ed25519 seed; key_ is derived from it, so every signature made here verifies
// against the key passed on the command line.
const std::string kSeed(32, '\x44');

Captured RunArgs(const Args& args) { return RunCaptured(AddCommands_updates, args); }

std::string Envelope(const std::string& payload) {
  // The signature covers the domain line followed by the payload, while the envelope carries only
  // the base64 of the payload and the base64 of the signature.
  const std::string sig = crypto::Ed25519Sign(kSeed, std::string(updatecheck::kDomainLine) + payload).value();
  return json{{"payload", crypto::Base64Encode(payload)}, {"signature", crypto::Base64Encode(sig)}}.dump();
}

// Every manifest has minimum 0.3.10 and latest 0.4.0; only the sequence and the issue time vary
// between cases.
std::string Manifest(int sequence, const std::string& issued_at) {
  return json{{"minimum_supported_version", "0.3.10"},
              {"sequence", sequence},
              {"issued_at", issued_at},
              {"latest", {{"version", "0.4.0"}}}}
      .dump();
}

class InspectUpdatesTest : public ::testing::Test {
 protected:
  // Returns the full path. Binary mode writes the bytes unchanged.
  std::string Write(const std::string& name, const std::string& text) {
    const std::string path = (fs::path(tmp_.Path()) / name).string();
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  testsupport::TempDir tmp_;
  // Gives each built archive a distinct file name: a0, a1, and so on.
  int counter_ = 0;
  const std::string key_ = crypto::Base64Encode(crypto::Ed25519PublicKey(kSeed).value());
};

TEST_F(InspectUpdatesTest, Manifest) {
  const std::string now = "2027-01-15T08:00:00Z";
  const std::string seven = Manifest(7, "2027-01-15T07:00:00Z");
  updatecheck::Accepted a;
  a.manifest = updatecheck::ManifestFromJSON(seven).value();
  a.raw_payload = seven;
  const std::string accepted = Write("accepted.json", updatecheck::EncodeAccepted(a));
  const std::string fresh7 = Write("seven", Envelope(seven));
  const std::string six = Write("six", Envelope(Manifest(6, "2027-01-15T07:00:00Z")));
  // Sequence 8 would be ahead of the accepted 7, but it was issued about 45 days before now,
  // outside the 720-hour (30-day) window, so it is rejected before the sequence matters.
  const std::string stale8 = Write("stale", Envelope(Manifest(8, "2026-12-01T00:00:00Z")));
  const std::string garbage = Write("garbage.json", "not json");
  // 10 bytes of an envelope plus 70,000 spaces exceeds the 65,536-byte cut, so the expected
  // rejection is a decoding error, not a size error.
  const std::string big = Write("big", Envelope(seven).substr(0, 10) + std::string(70000, ' '));
  struct Case {
    Args args;
    std::string want;
  };
  // In order, the cases are: a first acceptance with 0.3.9 below 0.3.10, so blocked is true; the
  // same manifest as the accepted state, so unchanged, and 0.3.10 is not below itself; sequence 6
  // rejected as a rollback, while the accepted 7 stays in force; the stale answer with no previous
  // state; and an undecodable accepted file that is ignored, while "v0.3.9" is not strict X.Y.Z,
  // so blocked is null.
  const std::vector<Case> cases = {
      {{"--current", "0.3.9", fresh7},
       R"({"ok":true,"rejection":"","state":"new","sequence":7,"minimum_supported_version":"0.3.10","latest_version":"0.4.0","blocked":true})"},
      {{"--current", "0.3.10", "--accepted", accepted, fresh7},
       R"({"ok":true,"rejection":"","state":"unchanged","sequence":7,"minimum_supported_version":"0.3.10","latest_version":"0.4.0","blocked":false})"},
      {{"--accepted", accepted, six},
       R"({"ok":false,"rejection":"sequence 6 is behind the last accepted sequence 7 - rejected as a rollback/replay","state":"previous","sequence":7,"minimum_supported_version":"0.3.10","latest_version":"0.4.0","blocked":null})"},
      {{"--current", "0.3.9", stale8},
       R"({"ok":false,"rejection":"issued_at 2026-12-01T00:00:00Z is older than the 720h0m0s freshness window","state":"none","sequence":null,"minimum_supported_version":null,"latest_version":null,"blocked":null})"},
      {{"--current", "v0.3.9", "--accepted", garbage, fresh7},
       R"({"ok":true,"rejection":"","state":"new","sequence":7,"minimum_supported_version":"0.3.10","latest_version":"0.4.0","blocked":null})"},
  };
  for (const auto& c : cases) {
    Args args{"manifest", "--public-key", key_, "--now", now};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Captured r = RunArgs(args);
    EXPECT_EQ(r.status, kExitOk) << r.err;
    EXPECT_EQ(r.out, c.want + "\n");
  }
  // A short key is passed on as it is; the answer is cut at 65,536 bytes.
  Captured r = RunArgs({"manifest", "--public-key", "AAAA", "--now", now, fresh7});
  EXPECT_EQ(json::parse(r.out)["rejection"], "updatecheck: invalid public key length 3 (want 32)");
  r = RunArgs({"manifest", "--public-key", key_, "--now", now, big});
  EXPECT_TRUE(json::parse(r.out)["rejection"].get<std::string>().starts_with("updatecheck: decoding envelope: "));

  // The failing inputs are: "%%" is not base64, "yesterday" is not RFC 3339, --public-key is
  // missing, FILE is missing, and the --accepted path is unreadable. In the last case the value of
  // --now becomes FILE, which leaves "--now" without a value for ParseFlags.
  for (const Args& bad :
       {Args{"manifest", "--public-key", "%%", "--now", now, fresh7},
        Args{"manifest", "--public-key", key_, "--now", "yesterday", fresh7}, Args{"manifest", "--now", now, fresh7},
        Args{"manifest", "--public-key", key_, "--now", now, Write("x", "") + ".missing"},
        Args{"manifest", "--public-key", key_, "--now", now, "--accepted", "/nonexistent/a", fresh7},
        Args{"manifest", "--public-key", key_, "--now", now}}) {
    Captured u = RunArgs(bad);
    EXPECT_EQ(u.status, kExitUsage) << bad.back();
    EXPECT_EQ(u.out, "");
  }
}

TEST_F(InspectUpdatesTest, VersionBelow) {
  // Versions compare by number per part, so 0.3.9 is below 0.3.10. "0.3" is not strict X.Y.Z and
  // yields below false together with an error.
  const std::vector<std::pair<Args, std::string>> cases = {
      {{"version-below", "0.3.9", "0.3.10"}, R"({"below":true,"error":""})"},
      {{"version-below", "0.3.9", "0.3.9"}, R"({"below":false,"error":""})"},
      {{"version-below", "0.3.9", "0.3"},
       R"({"below":false,"error":"parsing minimum_supported_version: updatecheck: \"0.3\" is not a strict X.Y.Z version"})"},
  };
  for (const auto& [args, want] : cases) {
    Captured r = RunArgs(args);
    EXPECT_EQ(r.status, kExitOk);
    EXPECT_EQ(r.out, want + "\n");
  }
  EXPECT_EQ(RunArgs({"version-below", "0.3.9"}).status, kExitUsage);
}

TEST_F(InspectUpdatesTest, Release) {
  const std::string origin = "https://127.0.0.1:18470";
  auto feed = [&](const std::string& version, const std::string& url) {
    const appupdater::Release r{"production", "linux/amd64", version, url, 100, std::string(64, 'a')};
    return Write("feed-" + version,
                 appupdater::SignEnvelope(appupdater::kReleaseDomainLine, appupdater::EncodeRelease(r), kSeed).value());
  };
  // The asset URL lies under the site origin; adding "?" to it below is enough for the URL to be
  // refused.
  const std::string url = origin + "/updates/linux/t-1.2.5-linux-amd64.tar.gz";
  const std::string good = feed("1.2.5", url);
  struct Case {
    Args args;
    std::string want;
  };
  // The cases cover: newer, equal, and an unparsable current version (newer null); a leading zero
  // in the feed's version; a changed URL; and an unsigned 16,385-byte answer, which is refused as
  // too large.
  const std::vector<Case> cases = {
      {{"--current", "1.2.4", good}, R"({"ok":true,"error":"","version":"1.2.5","newer":true})"},
      {{"--current", "1.2.5", good}, R"({"ok":true,"error":"","version":"1.2.5","newer":false})"},
      {{"--current", "0.0.0-dev", good}, R"({"ok":true,"error":"","version":"1.2.5","newer":null})"},
      {{"--current", "1.2.4", feed("1.02.5", url)},
       R"({"ok":false,"error":"invalid version","version":null,"newer":null})"},
      {{"--current", "1.2.4", feed("1.2.6", url + "?")},
       R"({"ok":false,"error":"untrusted update URL","version":null,"newer":null})"},
      {{"--current", "1.2.4", Write("big", std::string(16385, ' '))},
       R"({"ok":false,"error":"update manifest too large","version":null,"newer":null})"},
  };
  for (const Case& c : cases) {
    Args args{"release", "--public-key", key_, "--site-origin", origin, "--environment", "production"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Captured r = RunArgs(args);
    EXPECT_EQ(r.status, kExitOk) << r.err;
    EXPECT_EQ(r.out, c.want + "\n");
  }
  // Here a 3-byte key is reported in the JSON error, not as a usage error.
  Captured short_key = RunArgs({"release", "--public-key", "AAAA", "--site-origin", origin, "--environment",
                                "production", "--current", "1.2.4", good});
  EXPECT_EQ(json::parse(short_key.out)["error"], "invalid update key");
  EXPECT_EQ(RunArgs({"release", "--public-key", "%%", "--site-origin", origin, "--environment", "production",
                     "--current", "1.2.4", good})
                .status,
            kExitUsage);
  // A missing --site-origin is a usage error.
  EXPECT_EQ(
      RunArgs({"release", "--public-key", key_, "--environment", "production", "--current", "1.2.4", good}).status,
      kExitUsage);
}

TEST_F(InspectUpdatesTest, Archive) {
  // The command's scratch folders go under this test's folder, where the end checks for leftovers.
  const char* old_tmpdir = std::getenv("TMPDIR");
  const std::string saved = old_tmpdir != nullptr ? old_tmpdir : "";
  ::setenv("TMPDIR", tmp_.Path().c_str(), 1);
  const std::string exe = environment::Lookup("production").value().executable;
  // Builds a signed archive whose install record lists every non-directory entry with its path
  // below the version folder, its size and its SHA-256. record_version lets the record disagree
  // with the --version flag.
  auto archive = [&](std::vector<release::ArchiveEntry> entries, const std::string& record_version) {
    appupdater::InstallRecord rec{"production", "linux/amd64", record_version, exe, {}};
    for (const auto& e : entries) {
      if (e.name.back() == '/') continue;
      // Strips the leading "1.2.5/" so that record paths are relative to the version folder.
      rec.files.push_back({e.name.substr(e.name.find('/') + 1), static_cast<std::int64_t>(e.content.size()),
                           crypto::Sha256Hex(e.content)});
    }
    entries.push_back(
        {"1.2.5/install-record.json",
         appupdater::SignEnvelope(appupdater::kRecordDomainLine, appupdater::EncodeInstallRecord(rec), kSeed).value()});
    return Write("a" + std::to_string(counter_++) + ".tar.gz", release::BuildArchive(entries).value());
  };
  // A directory entry, the environment's executable with mode 0755, and one data file.
  const std::vector<release::ArchiveEntry> good = {
      {"1.2.5/", "", 0755}, {"1.2.5/" + exe, "#!/bin/sh\n", 0755}, {"1.2.5/share/a.txt", "a"}};
  struct Case {
    std::string file;
    std::string want;
  };
  // The cases are: a matching record installs and lists its files; a record for 1.2.6 against
  // --version 1.2.5 is a mismatch; and mode 04755 sets the setuid bit, which the unpacker refuses.
  const std::vector<Case> cases = {
      {archive(good, "1.2.5"),
       R"({"ok":true,"error":"","files":["install-record.json","share/a.txt",")" + exe + R"("]})"},
      {archive(good, "1.2.6"), R"({"ok":false,"error":"install record mismatch","files":[]})"},
      {archive({{"1.2.5/" + exe, "x", 04755}}, "1.2.5"),
       R"({"ok":false,"error":"unsafe update archive: setuid, setgid or sticky bit on \"1.2.5/)" + exe +
           R"(\"","files":[]})"},
  };
  for (const Case& c : cases) {
    Captured r =
        RunArgs({"archive", "--public-key", key_, "--environment", "production", "--version", "1.2.5", c.file});
    EXPECT_EQ(r.status, kExitOk) << r.err;
    EXPECT_EQ(r.out, c.want + "\n");
  }
  // The failing inputs are an unknown environment, a directory given as FILE, and a missing
  // --version.
  for (const Args& bad :
       {Args{"archive", "--public-key", key_, "--environment", "nowhere", "--version", "1.2.5", cases[0].file},
        Args{"archive", "--public-key", key_, "--environment", "production", "--version", "1.2.5", tmp_.Path()},
        Args{"archive", "--public-key", key_, "--environment", "production", cases[0].file}}) {
    EXPECT_EQ(RunArgs(bad).status, kExitUsage);
  }
  // Nothing is left in the temporary directory of the runs.
  for (const auto& entry : fs::directory_iterator(tmp_.Path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("tavolenda-inspect-archive-")) << entry.path();
  }
  // Restores TMPDIR to what it was, including unset, so later tests see the original environment.
  if (old_tmpdir != nullptr) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

}  // namespace
}  // namespace tav::inspect

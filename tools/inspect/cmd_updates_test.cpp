#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/crypto/crypto.h"
#include "base/testsupport/testsupport.h"
#include "inspect.h"
#include "updatecheck/updatecheck.h"

namespace tav::inspect {
void AddCommands_updates(Commands& commands);
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

const std::string kSeed(32, '\x44');

Captured RunArgs(const Args& args) { return RunCaptured(AddCommands_updates, args); }

std::string Envelope(const std::string& payload) {
  const std::string sig = crypto::Ed25519Sign(kSeed, std::string(updatecheck::kDomainLine) + payload).value();
  return json{{"payload", crypto::Base64Encode(payload)}, {"signature", crypto::Base64Encode(sig)}}.dump();
}

std::string Manifest(int sequence, const std::string& issued_at) {
  return json{{"minimum_supported_version", "0.3.10"},
              {"sequence", sequence},
              {"issued_at", issued_at},
              {"latest", {{"version", "0.4.0"}}}}
      .dump();
}

class InspectUpdatesTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& text) {
    const std::string path = (fs::path(tmp_.Path()) / name).string();
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  testsupport::TempDir tmp_;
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
  const std::string stale8 = Write("stale", Envelope(Manifest(8, "2026-12-01T00:00:00Z")));
  const std::string garbage = Write("garbage.json", "not json");
  const std::string big = Write("big", Envelope(seven).substr(0, 10) + std::string(70000, ' '));
  struct Case {
    Args args;
    std::string want;
  };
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

}  // namespace
}  // namespace tav::inspect

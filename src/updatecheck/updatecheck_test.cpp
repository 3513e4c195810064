/*
 * Tests the minimum-version gate through its public functions: a table of signed envelopes checks
 * each rejection text and each acceptance from VerifyAndEvaluate, a round trip checks that the
 * state file keeps the exact signed bytes and the time offset, and a version table checks strict
 * numeric comparison. Save and Load are driven through a file system that fails one chosen step,
 * UpdateStatus is checked as JSON, and Refresh runs over TLS against an update server double that
 * signs with kSeed. Envelope, ManifestText and AcceptedOf build the inputs that these checks
 * share.
 */
#include "updatecheck/updatecheck.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/atomicfile/atomicfile_testing.h"
#include "base/crypto/crypto.h"
#include "base/testsupport/testsupport.h"
#include "testbed/services/update_server.h"
#include "testbed/tls/test_ca.h"

namespace tav::updatecheck {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// Two fixed 32-byte Ed25519 seeds. Envelopes signed with kOtherSeed must fail verification against
// the public key of kSeed.
const std::string kSeed(32, '\x11');
const std::string kOtherSeed(32, '\x22');

// Derives the public key handed to Verify and Refresh; .value() assumes that derivation succeeds
// for a 32-byte seed.
std::string PublicKeyOf(const std::string& seed) { return crypto::Ed25519PublicKey(seed).value(); }

// An envelope of `payload` signed by `seed`, over the domain line and the payload unless `bare`.
std::string Envelope(const std::string& payload, const std::string& seed = kSeed, bool bare = false) {
  // With `bare` the payload alone is signed, so the signature is valid but not over kDomainLine +
  // payload, and Verify must refuse it.
  const std::string message = bare ? payload : std::string(kDomainLine) + payload;
  return json{{"payload", crypto::Base64Encode(payload)},
              {"signature", crypto::Base64Encode(crypto::Ed25519Sign(seed, message).value())}}
      .dump();
}

// 2027-01-15T08:00:00Z.
const WallTime kNow{std::chrono::seconds(1'800'000'000)};

// Builds a compact payload. An empty `issued_at` leaves the key out entirely, which gives the
// "issued_at is missing" case.
std::string ManifestText(std::int64_t sequence, const std::string& issued_at, const std::string& minimum = "0.4.0") {
  json j{{"minimum_supported_version", minimum},
         {"reason", "Bitte aktualisieren."},
         {"sequence", sequence},
         {"latest", {{"version", "0.4.1"}, {"url", "https://tavolenda.app/download"}}}};
  // The absent key is distinct from an explicit null; both are covered by separate cases below.
  if (!issued_at.empty()) j["issued_at"] = issued_at;
  return j.dump();
}

// Simulates a previously accepted state. raw_payload holds the payload verbatim, so equivocation
// is judged against these exact bytes and not against the decoded fields.
Accepted AcceptedOf(const std::string& payload) {
  Accepted a;
  a.manifest = ManifestFromJSON(payload).value();
  a.raw_payload = payload;
  return a;
}

// Rejection texts from Verify start with "updatecheck: ", while those from the acceptance rules in
// Evaluate do not. Refresh later adds its own prefix to both kinds.
TEST(VerifyAndEvaluate, RulesAndEdges) {
  const std::string key = PublicKeyOf(kSeed);
  // Issued 45 days before kNow, so it is stale. It is still accepted when the same bytes come back
  // at the same sequence, because freshness is only checked for a new sequence.
  const std::string accepted8 = ManifestText(8, "2026-12-01T08:00:00Z");
  struct Case {
    std::string name;
    std::string body;
    std::string key;
    std::optional<Accepted> accepted;
    std::string rejection;  // exact, or the prefix when `prefix_only`
    bool prefix_only = false;
    std::int64_t want_sequence = 0;  // of the state in force when accepted
  };
  // The window edges are traced with kNow = 2027-01-15T08:00:00Z. 720h before is
  // 2026-12-16T08:00:00Z, which is written as 09:00:00+01:00 and accepted, while 08:59:59+01:00 is
  // one second older and refused. 24h ahead is 2027-01-16T08:00:00Z, which is accepted, while
  // 03:00:01-05:00 is 08:00:01Z and refused. Comparison is on the instant, but the rejection text
  // repeats the time as written, offset included.
  const std::vector<Case> cases = {
      {"short key", Envelope(ManifestText(1, "2027-01-15T08:00:00Z")), key.substr(0, 31), std::nullopt,
       "updatecheck: invalid public key length 31 (want 32)"},
      {"envelope not JSON", "{\"payload\":", key, std::nullopt, "updatecheck: decoding envelope: ", true},
      {"envelope not object", "[1]", key, std::nullopt, "updatecheck: decoding envelope: ", true},
      {"payload not base64", R"({"payload":"%%%","signature":""})", key, std::nullopt,
       "updatecheck: decoding payload: ", true},
      {"signature not base64", R"({"payload":"e30=","signature":"***"})", key, std::nullopt,
       "updatecheck: decoding signature: ", true},
      {"signed without the domain line", Envelope(ManifestText(1, "2027-01-15T08:00:00Z"), kSeed, true), key,
       std::nullopt, "updatecheck: signature verification failed"},
      {"another key", Envelope(ManifestText(1, "2027-01-15T08:00:00Z"), kOtherSeed), key, std::nullopt,
       "updatecheck: signature verification failed"},
      {"payload not JSON", Envelope("not json"), key, std::nullopt, "updatecheck: decoding verified payload: ", true},
      {"issued_at not RFC 3339", Envelope(ManifestText(1, "15.01.2027 08:00")), key, std::nullopt,
       "updatecheck: decoding verified payload: ", true},
      {"sequence of wrong type", Envelope(R"({"minimum_supported_version":"1.0.0","sequence":"3"})"), key, std::nullopt,
       "updatecheck: decoding verified payload: ", true},
      {"minimum not strict", Envelope(ManifestText(1, "2027-01-15T08:00:00Z", "0.4")), key, std::nullopt,
       "updatecheck: invalid minimum version or sequence"},
      {"sequence zero", Envelope(ManifestText(0, "2027-01-15T08:00:00Z")), key, std::nullopt,
       "updatecheck: invalid minimum version or sequence"},
      {"issued_at absent", Envelope(ManifestText(1, "")), key, std::nullopt, "issued_at is missing"},
      {"issued_at null", Envelope(R"({"minimum_supported_version":"1.0.0","sequence":1,"issued_at":null})"), key,
       std::nullopt, "issued_at is missing"},
      {"exactly 30 days old", Envelope(ManifestText(1, "2026-12-16T09:00:00+01:00")), key, std::nullopt, "", false, 1},
      {"30 days and a second old", Envelope(ManifestText(1, "2026-12-16T08:59:59+01:00")), key, std::nullopt,
       "issued_at 2026-12-16T08:59:59+01:00 is older than the 720h0m0s freshness window"},
      {"exactly 24 hours ahead", Envelope(ManifestText(1, "2027-01-16T08:00:00Z")), key, std::nullopt, "", false, 1},
      {"24 hours and a second ahead", Envelope(ManifestText(1, "2027-01-16T03:00:01-05:00")), key, std::nullopt,
       "issued_at 2027-01-16T03:00:01-05:00 is implausibly far in the future"},
      {"rollback", Envelope(ManifestText(7, "2027-01-15T08:00:00Z")), key, AcceptedOf(accepted8),
       "sequence 7 is behind the last accepted sequence 8 - rejected as a rollback/replay"},
      {"same sequence, same bytes, stale", Envelope(accepted8), key, AcceptedOf(accepted8), "", false, 8},
      {"same sequence, other bytes", Envelope(accepted8 + " "), key, AcceptedOf(accepted8),
       "sequence 8 carries different content than the already-accepted manifest at that sequence - rejected as an "
       "equivocation attempt"},
      {"newer sequence, stale", Envelope(ManifestText(9, "2026-12-01T08:00:00Z")), key, AcceptedOf(accepted8),
       "issued_at 2026-12-01T08:00:00Z is older than the 720h0m0s freshness window"},
      {"newer sequence, fresh", Envelope(ManifestText(9, "2027-01-14T08:00:00Z")), key, AcceptedOf(accepted8), "",
       false, 9},
  };
  // Each case runs with no prior state or with AcceptedOf(accepted8), always at the fixed kNow.
  for (const auto& c : cases) {
    const Verdict v = VerifyAndEvaluate(c.body, c.key, c.accepted, kNow);
    if (c.rejection.empty()) {
      ASSERT_TRUE(v.accepted.has_value()) << c.name << ": " << v.rejection;
      EXPECT_EQ(v.rejection, "") << c.name;
      EXPECT_EQ(v.accepted->manifest.sequence, c.want_sequence) << c.name;
      // When the sequence in force is still the old one, the verdict must equal the given state,
      // old raw bytes included, and not a re-decoded copy.
      if (c.accepted && c.want_sequence == c.accepted->manifest.sequence) {
        EXPECT_EQ(*v.accepted, *c.accepted) << c.name;
      }
    } else {
      EXPECT_FALSE(v.accepted.has_value()) << c.name;
      if (c.prefix_only) {
        // A prefix case also requires text after the prefix, so that the underlying decode error
        // is carried along and not dropped.
        EXPECT_TRUE(v.rejection.starts_with(c.rejection) && v.rejection.size() > c.rejection.size())
            << c.name << ": " << v.rejection;
      } else {
        EXPECT_EQ(v.rejection, c.rejection) << c.name;
      }
    }
  }
}

// The payload has fractional seconds, a +01:30 offset, notes and an unknown "extra" member. It
// checks what survives decoding, encoding to the state file and decoding again.
TEST(VerifyAndEvaluate, AcceptedStateKeepsPayloadAndOffsetThroughTheFile) {
  const std::string payload =
      R"({"minimum_supported_version":"0.3.10","reason":"r","sequence":3,"issued_at":"2027-01-15T09:30:00.75+01:30",)"
      R"("latest":{"notes":{"de":{"title":"Neu","items":[{"title":"a","description":"b","icon":"check"}]}},)"
      R"("version":"0.4.0","url":"https://x/","size_bytes":7,"sha256":"ab","signer":"s"},"extra":1})";
  const Verdict v = VerifyAndEvaluate(Envelope(payload), PublicKeyOf(kSeed), std::nullopt, kNow);
  ASSERT_TRUE(v.accepted) << v.rejection;
  // raw_payload keeps the signed bytes unchanged, "extra" and ".75" included, even though the
  // decoded Manifest has no field for "extra".
  EXPECT_EQ(v.accepted->raw_payload, payload);
  EXPECT_EQ(v.accepted->manifest.latest.notes.at("de").items.at(0).icon, "check");
  const std::string text = EncodeAccepted(*v.accepted);
  // The state file is indented with two spaces, "manifest" opens the object, and
  // minimum_supported_version is the manifest's first key.
  EXPECT_NE(text.find("\n  \"manifest\": {\n    \"minimum_supported_version\": \"0.3.10\""), std::string::npos) << text;
  // The re-encoded issued_at drops the fractional seconds but keeps the +01:30 offset it was
  // written with.
  EXPECT_NE(text.find("\"issued_at\": \"2027-01-15T09:30:00+01:30\""), std::string::npos) << text;
  auto back = DecodeAccepted(text);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(back->raw_payload, payload);
  EXPECT_EQ(back->manifest.sequence, 3);
  EXPECT_EQ(back->manifest.latest, v.accepted->manifest.latest);
}

// Parts are compared by numeric value and not as text: 0.3.9 is below 0.3.10, "0.3.09" equals
// 0.3.9, and 20-digit parts beyond the 64-bit range still compare correctly. A trailing newline, a
// "v" prefix, a non-ASCII digit or an empty part makes a version non-strict.
TEST(VersionBelowMinimum, StrictNumbersOfAnyLength) {
  struct Case {
    std::string current, minimum;
    bool below;
    std::string error;
  };
  // kDevVersion is refused as the current version, so a caller has to exempt development builds
  // before comparing. The error prefix names which side failed to parse.
  const std::vector<Case> cases = {
      {"0.3.9", "0.3.10", true, ""},
      {"0.3.9", "0.3.9", false, ""},
      {"0.3.10", "0.3.9", false, ""},
      {"1.0.0", "0.99.99", false, ""},
      {"0.3.9", "0.4.0", true, ""},
      {"0.3.09", "0.3.9", false, ""},
      {"99999999999999999999.0.0", "100000000000000000000.0.0", true, ""},
      {"0.3.9", "0.3", false, R"(parsing minimum_supported_version: updatecheck: "0.3" is not a strict X.Y.Z version)"},
      {"0.3.9", "v0.3.9", false,
       R"(parsing minimum_supported_version: updatecheck: "v0.3.9" is not a strict X.Y.Z version)"},
      {"0.0.0-dev", "0.3.9", false,
       R"(parsing current version: updatecheck: "0.0.0-dev" is not a strict X.Y.Z version)"},
      {"0.3.9\n", "0.3.9", false, R"(parsing current version: updatecheck: "0.3.9\n" is not a strict X.Y.Z version)"},
      {"0.3.9", "0.3.٣", false,
       R"(parsing minimum_supported_version: updatecheck: "0.3.٣" is not a strict X.Y.Z version)"},
      {"0..9", "0.3.9", false, R"(parsing current version: updatecheck: "0..9" is not a strict X.Y.Z version)"},
  };
  for (const auto& c : cases) {
    auto r = VersionBelowMinimum(c.current, c.minimum);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.current << " " << c.minimum << ": " << r.error().Message();
      EXPECT_EQ(*r, c.below) << c.current << " " << c.minimum;
    } else {
      ASSERT_FALSE(r.ok()) << c.current << " " << c.minimum;
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }
}

using FailingFs = atomicfile::testing::StepFailingFileSystem;

// Returns the sorted file names in `dir`. After a failed Save it must show only the state file,
// with no leftover "update-manifest-*.tmp".
std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The state folder is two levels below a fresh temp dir, so the first Save has to create the
// missing parents and give the folder mode 0700.
TEST(SaveAndLoad, EveryFailingStepKeepsTheOldFileAndLeavesNoTemporaryFile) {
  testsupport::TempDir tmp;
  ASSERT_TRUE(tmp.Ok());
  const std::string dir = (fs::path(tmp.Path()) / "conf" / "Tavolenda").string();
  const Accepted old = AcceptedOf(ManifestText(4, "2027-01-01T00:00:00Z"));
  // An Error that is false means success.
  ASSERT_FALSE(Save(dir, &old));
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(Load(dir), old);

  const Accepted next = AcceptedOf(ManifestText(5, "2027-01-02T00:00:00Z"));
  // Each atomic-write step is paired with the prefix its failure must produce.
  const std::vector<std::pair<atomicfile::Step, std::string>> steps = {
      {atomicfile::Step::kCreate, "create temp manifest file: "},
      {atomicfile::Step::kWrite, "write temp manifest file: "},
      {atomicfile::Step::kFlush, "sync temp manifest file: "},
      {atomicfile::Step::kClose, "close temp manifest file: "},
      {atomicfile::Step::kRename, "rename manifest file into place: "},
  };
  for (const auto& [step, prefix] : steps) {
    // The failing file system fails only the named step. Every other step behaves normally, so
    // each failure is tested on its own.
    FailingFs failing(step);
    Error e = Save(dir, &next, &failing);
    ASSERT_TRUE(e) << prefix;
    EXPECT_TRUE(e.Message().starts_with(prefix)) << e.Message();
    // After every failure the old file is still the only entry and Load still returns `old`, so
    // the replacement never happens partway.
    EXPECT_EQ(Names(dir), std::vector<std::string>{"update-manifest.json"}) << prefix;
    EXPECT_EQ(Load(dir), old) << prefix;
  }
  // A null state is refused with its own message before any file work starts.
  EXPECT_EQ(Save(dir, nullptr).Message(), "updatecheck: cannot save a nil Accepted state");
  // A folder that cannot be made (a file is in the way).
  std::ofstream(fs::path(tmp.Path()) / "file") << "x";
  // A regular file stands where a parent folder is needed, so creating the folder fails first.
  EXPECT_TRUE(Save((fs::path(tmp.Path()) / "file" / "sub").string(), &next)
                  .Message()
                  .starts_with("create updatecheck directory: "));

  // An undecodable file counts as none.
  std::ofstream(fs::path(dir) / "update-manifest.json", std::ios::trunc) << "{\"raw_payload\": 5}";
  // raw_payload has the wrong type here. Load turns the decode error into no state instead of an
  // error, and it does the same for a missing folder.
  EXPECT_EQ(Load(dir), std::nullopt);
  EXPECT_EQ(Load((fs::path(tmp.Path()) / "missing").string()), std::nullopt);
}

// nlohmann::json dumps keys in sorted order. "notes" is absent while the map is empty and appears
// after one language is added.
TEST(UpdateStatusJSON, EveryKeyButEmptyNotes) {
  UpdateStatus s;
  s.current_version = "0.3.9";
  EXPECT_EQ(
      ToJSON(s).dump(),
      R"({"blocked":false,"currentVersion":"0.3.9","downloadUrl":"","latestVersion":"","minimumVersion":"","reason":""})");
  s.notes["en"] = ReleaseNotes{"New", {ReleaseNote{"t", "d", "link"}}};
  EXPECT_EQ(ToJSON(s)["notes"].dump(),
            R"({"en":{"items":[{"description":"d","icon":"link","title":"t"}],"title":"New"}})");
}

// Refresh against the update server double: what is fetched, kept and refused.
class RefreshTest : public ::testing::Test {
 protected:
  // Sets up a test CA, an update server that signs with kSeed, and a client that trusts that CA.
  // The state folder is not created here, so the first Refresh must create it through Save.
  void SetUp() override {
    ASSERT_TRUE(tmp_.Ok());
    auto ca = testbed::EnsureDefaultTestCa();
    ASSERT_TRUE(ca.ok()) << ca.error().Message();
    testbed::UpdateServer::Options o;
    o.service.tls = ca->Server();
    o.seed = kSeed;
    auto server = testbed::UpdateServer::Start(o);
    ASSERT_TRUE(server.ok()) << server.error().Message();
    server_ = std::move(*server);
    http::ClientOptions co;
    co.extra_ca_file = ca->ca_cert.string();
    co.timeout = std::chrono::seconds(15);
    auto client = http::Client::New(co);
    ASSERT_TRUE(client.ok());
    client_.emplace(std::move(*client));
    options_.state_dir = (fs::path(tmp_.Path()) / "state").string();
  }

  // Verifies with the public key of kSeed, so the server's normal answers pass and only the
  // injected faults fail.
  Refreshed Run() {
    return Refresh(Token::Background(), *client_, server_->ManifestUrl(), PublicKeyOf(kSeed), options_);
  }

  testsupport::TempDir tmp_;
  std::unique_ptr<testbed::UpdateServer> server_;
  std::optional<http::Client> client_;
  RefreshOptions options_;
};

// The first refresh accepts sequence 5, saves it, and sends exactly one GET to the manifest path.
// Every later case is judged against this state.
TEST_F(RefreshTest, AcceptsPersistsAndFallsBack) {
  server_->Publish(server_->MakeManifest(5, "0.4.0", "0.4.2"));
  Refreshed first = Run();
  ASSERT_FALSE(first.error) << first.error.Message();
  ASSERT_TRUE(first.accepted);
  EXPECT_EQ(first.accepted->manifest.sequence, 5);
  EXPECT_EQ(Load(options_.state_dir), first.accepted);
  ASSERT_EQ(server_->Requests().size(), 1u);
  EXPECT_EQ(server_->Requests()[0].path, "/updates/minimum-version.json");

  struct Case {
    testbed::UpdateFault fault;
    std::string error;  // exact, or prefix when ending in ": "
  };
  // Refresh prefixes "updatecheck: ", so Verify's own errors appear doubled. The oversize answer
  // fails as an envelope decode error because reading stops at kMaxEnvelopeBytes, and the redirect
  // surfaces as HTTP 302 because redirects are not followed.
  const std::vector<Case> cases = {
      {testbed::UpdateFault::kOtherKey, "updatecheck: updatecheck: signature verification failed"},
      {testbed::UpdateFault::kNoDomainLine, "updatecheck: updatecheck: signature verification failed"},
      {testbed::UpdateFault::kRollback,
       "updatecheck: sequence 4 is behind the last accepted sequence 5 - rejected as a rollback/replay"},
      {testbed::UpdateFault::kEquivocation,
       "updatecheck: sequence 5 carries different content than the already-accepted manifest at that sequence - "
       "rejected as an equivocation attempt"},
      {testbed::UpdateFault::kStale, "updatecheck: issued_at "},
      {testbed::UpdateFault::kFuture, "updatecheck: issued_at "},
      {testbed::UpdateFault::kOversize, "updatecheck: updatecheck: decoding envelope: "},
      {testbed::UpdateFault::kNotFound, "updatecheck: fetching manifest: HTTP 404"},
      {testbed::UpdateFault::kRedirect, "updatecheck: fetching manifest: HTTP 302"},
  };
  for (const auto& c : cases) {
    server_->SetFault(c.fault);
    Refreshed r = Run();
    ASSERT_TRUE(r.error) << testbed::UpdateFaultName(c.fault);
    // A trailing space marks the expected text as a prefix. The stale and future texts contain the
    // server's variable time.
    if (c.error.ends_with(" ")) {
      EXPECT_TRUE(r.error.Message().starts_with(c.error)) << r.error.Message();
    } else {
      EXPECT_EQ(r.error.Message(), c.error);
    }
    // Each failure returns the previous state and leaves the file on disk untouched.
    EXPECT_EQ(r.accepted, first.accepted) << testbed::UpdateFaultName(c.fault);
    EXPECT_EQ(Load(options_.state_dir), first.accepted) << testbed::UpdateFaultName(c.fault);
  }

  // 16,385 bytes are within the limit; the same manifest is accepted unchanged.
  server_->SetFault(testbed::UpdateFault::kOversize16385);
  Refreshed same = Run();
  EXPECT_FALSE(same.error) << same.error.Message();
  EXPECT_EQ(same.accepted, first.accepted);

  // A transport failure keeps the state as well.
  server_->SetFault(testbed::UpdateFault::kNone);
  const std::string url = server_->ManifestUrl();
  // Destroying the server closes its listener, so the saved URL now fails at the transport level
  // and not with an HTTP status.
  server_.reset();
  Refreshed down = Refresh(Token::Background(), *client_, url, PublicKeyOf(kSeed), options_);
  ASSERT_TRUE(down.error);
  EXPECT_TRUE(down.error.Message().starts_with("updatecheck: fetching manifest: ")) << down.error.Message();
  EXPECT_EQ(down.accepted, first.accepted);
  // An empty URL fails while the request is built, before any fetch; rfind at position 0 acts as a
  // starts_with check.
  EXPECT_EQ(Refresh(Token::Background(), *client_, "", PublicKeyOf(kSeed), options_)
                .error.Message()
                .rfind("updatecheck: building manifest request: ", 0),
            0u);
}

// Only the rename step fails. The newly fetched manifest is still returned as the state in force,
// and the save error is reported next to it.
TEST_F(RefreshTest, SaveFailureStillUsesTheNewManifest) {
  FailingFs failing(atomicfile::Step::kRename);
  options_.fs = &failing;
  Refreshed r = Run();
  ASSERT_TRUE(r.accepted);
  EXPECT_EQ(r.accepted->manifest.sequence, 1);
  EXPECT_TRUE(
      r.error.Message().starts_with("updatecheck: persisting accepted manifest: rename manifest file into place: "))
      << r.error.Message();
}

}  // namespace
}  // namespace tav::updatecheck

/*
 * Serves a signed update manifest to tests. Start takes or loads a 32-byte Ed25519 seed, starts an
 * HttplibServer whose handler is Impl::Handle, and publishes a default manifest. Publish and
 * SetFault change the manifest and the armed fault under one mutex, which Handle also takes to
 * copy both. Each GET of the manifest path signs the manifest, prefixed with kUpdateDomainLine,
 * and returns payload and signature base64-encoded in a JSON envelope. The armed fault changes the
 * key, the manifest fields, the size or the HTTP answer. kFaultNames links each fault to the text
 * name used by UpdateFaultName and ParseUpdateFault.
 */
#include "testbed/services/update_server.h"

#include <fstream>
#include <iterator>
#include <mutex>
#include <utility>

#include "base/crypto/crypto.h"
#include "testbed/services/httplib_server.h"

namespace tav::testbed {

namespace {

using json = nlohmann::json;

struct FaultName {
  UpdateFault fault;
  std::string_view name;
};
// Searched linearly in both directions, so names must be unique. A fault without a row is reported
// as "none".
constexpr FaultName kFaultNames[] = {
    {UpdateFault::kNone, "none"},
    {UpdateFault::kOtherKey, "other_key"},
    {UpdateFault::kNoDomainLine, "no_domain_line"},
    {UpdateFault::kRollback, "rollback"},
    {UpdateFault::kEquivocation, "equivocation"},
    {UpdateFault::kStale, "stale"},
    {UpdateFault::kFuture, "future"},
    {UpdateFault::kOversize, "oversize"},
    {UpdateFault::kOversize16385, "oversize_16385"},
    {UpdateFault::kNotFound, "not_found"},
    {UpdateFault::kRedirect, "redirect"},
};

// A fixed key that is not the server's, for kOtherKey.
const std::string& OtherSeed() {
  // The seed has the required 32 bytes, so signing succeeds, but the signature checks only against
  // a different public key than PublicKey().
  static const std::string kSeed(32, '\x42');
  return kSeed;
}

// Padding example: text is 60 bytes and pad_to is 16385. head is 12 bytes and tail is 2 + 59 = 61,
// so fill is 16385 − 12 − 61 = 16312 and the result is exactly 16385 bytes. With pad_to at or
// below the text size, the text is returned unpadded.
std::string EnvelopeOf(const std::string& payload, const std::string& signature, std::size_t pad_to) {
  json env = json::object();
  env["payload"] = crypto::Base64Encode(payload);
  env["signature"] = crypto::Base64Encode(signature);
  std::string text = env.dump();
  if (pad_to > text.size()) {
    // {"padding":"xxx…",  ...}: the padding sits inside the object, so a cut answer does not decode.
    const std::string head = R"({"padding":")";
    const std::string tail = "\"," + text.substr(1);
    const std::size_t fill = pad_to - head.size() - tail.size();
    text = head + std::string(fill, 'x') + tail;
  }
  return text;
}

}  // namespace

std::string_view UpdateFaultName(UpdateFault f) {
  for (const auto& n : kFaultNames) {
    if (n.fault == f) return n.name;
  }
  return "none";
}

// Exact, case-sensitive match. On false, *out is left untouched.
bool ParseUpdateFault(std::string_view name, UpdateFault* out) {
  for (const auto& n : kFaultNames) {
    if (n.name == name) {
      *out = n.fault;
      return true;
    }
  }
  return false;
}

// The file must hold exactly the seed bytes; a trailing newline makes it fail the size check.
Result<std::string> BuildTestUpdateSeed() {
  const std::string path = std::string(TAV_UPDATE_TEST_KEY_DIR) + "/signing.seed";
  std::ifstream in(path, std::ios::binary);
  if (!in) return Errorf("update test key %s cannot be read", path);
  std::string seed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (seed.size() != crypto::kEd25519SeedSize) return Errorf("update test key %s is not a 32-byte seed", path);
  return seed;
}

class UpdateServer::Impl {
 public:
  // Falls back to the system clock. clock is a reference, so a given Clock must outlive the
  // server.
  Impl(std::string seed_in, Clock* c) : seed(std::move(seed_in)), clock(c ? *c : SystemClock()) {}

  void Handle(const httplib::Request& req, httplib::Response& res, detail::HttplibServer& http) {
    (void)http;
    // When RefuseUnlessGet returns true, the handler stops and leaves res as that call set it.
    if (detail::HttplibServer::RefuseUnlessGet(req, res, kManifestPath)) return;
    UpdateFault f;
    json manifest;
    {
      std::lock_guard<std::mutex> g(mu);
      f = fault;
      manifest = published;
    }
    std::string body;
    switch (f) {
      case UpdateFault::kNotFound:
        res.status = 404;
        res.set_content("not found\n", "text/plain");
        return;
      case UpdateFault::kRedirect:
        res.status = 302;
        // Location points back to this same manifest URL, and the body is still a correctly signed
        // envelope.
        res.set_header("Location", server->BaseUrl() + std::string(kManifestPath));
        res.set_content(SignedWith(seed, manifest.dump(), true, 0), "application/json");
        return;
      case UpdateFault::kOtherKey:
        body = SignedWith(OtherSeed(), manifest.dump(), true, 0);
        break;
      case UpdateFault::kNoDomainLine:
        body = SignedWith(seed, manifest.dump(), false, 0);
        break;
      case UpdateFault::kRollback:
        // The sequence is one below the published value (1 → 0) with a fresh issued_at, all
        // validly signed.
        manifest["sequence"] = manifest.value("sequence", std::int64_t{0}) - 1;
        manifest["issued_at"] = Rfc3339Utc(clock.Now().wall, 0);
        body = SignedWith(seed, manifest.dump(), true, 0);
        break;
      case UpdateFault::kEquivocation:
        // Keeps the sequence but changes the reason text, so two different signed manifests share
        // one sequence number.
        manifest["reason"] = manifest.value("reason", std::string()) + " (changed)";
        body = SignedWith(seed, manifest.dump(), true, 0);
        break;
      case UpdateFault::kStale:
      case UpdateFault::kFuture: {
        // Stale moves issued_at back 744 hours (31 days); Future moves it 25 hours ahead. Both
        // raise the sequence by one, so only the time is off.
        const Duration shift =
            f == UpdateFault::kStale ? -Duration(std::chrono::hours(24 * 31)) : Duration(std::chrono::hours(25));
        manifest["sequence"] = manifest.value("sequence", std::int64_t{0}) + 1;
        manifest["issued_at"] = Rfc3339Utc(clock.Now().wall + shift, 0);
        body = SignedWith(seed, manifest.dump(), true, 0);
        break;
      }
      case UpdateFault::kOversize:
        body = SignedWith(seed, manifest.dump(), true, 70000);
        break;
      case UpdateFault::kOversize16385:
        // Pads the envelope to 16385 bytes, one byte over 16 KiB.
        body = SignedWith(seed, manifest.dump(), true, 16385);
        break;
      case UpdateFault::kNone:
        body = SignedWith(seed, manifest.dump(), true, 0);
        break;
    }
    res.status = 200;
    res.set_header("Cache-Control", "no-store");
    res.set_content(body, "application/json");
  }

  static std::string SignedWith(const std::string& key_seed, const std::string& payload, bool domain_line,
                                std::size_t pad_to) {
    // The domain line is part of the signed message but not of the payload in the envelope, so a
    // verifier must prepend it again. A signing failure yields an empty signature.
    std::string message = domain_line ? std::string(kUpdateDomainLine) + payload : payload;
    auto signature = crypto::Ed25519Sign(key_seed, message);
    return EnvelopeOf(payload, signature.ok() ? *signature : std::string(), pad_to);
  }

  const std::string seed;
  Clock& clock;
  // The handler holds a raw pointer to this Impl. The destructor therefore resets server first, so
  // no request runs while Impl is destroyed.
  std::unique_ptr<detail::HttplibServer> server;
  RequestLog log;
  mutable std::mutex mu;
  json published;
  UpdateFault fault = UpdateFault::kNone;
};

// An empty seed loads the test key from disk; any size other than 32 bytes is rejected. raw stays
// valid after impl moves into the UpdateServer, because moving a unique_ptr does not move the
// object.
Result<std::unique_ptr<UpdateServer>> UpdateServer::Start(Options options) {
  std::string seed = std::move(options.seed);
  if (seed.empty()) {
    auto built = BuildTestUpdateSeed();
    if (!built.ok()) return built.error();
    seed = std::move(*built);
  }
  if (seed.size() != crypto::kEd25519SeedSize) return Error::New("update server: the signing seed must be 32 bytes");
  auto impl = std::make_unique<Impl>(std::move(seed), options.service.clock);
  Impl* raw = impl.get();
  auto server = detail::HttplibServer::Start({"updates", std::move(options.service),
                                              [raw](const httplib::Request& req, httplib::Response& res,
                                                    detail::HttplibServer& s) { raw->Handle(req, res, s); },
                                              &impl->log});
  if (!server.ok()) return server.error();
  impl->server = std::move(*server);
  std::unique_ptr<UpdateServer> out(new UpdateServer(std::move(impl)));
  // Default manifest: sequence 1, minimum version 0.1.0, latest 0.3.9.
  out->Publish(out->MakeManifest(1, "0.1.0", "0.3.9"));
  return out;
}

UpdateServer::UpdateServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
UpdateServer::~UpdateServer() { impl_->server.reset(); }

std::uint16_t UpdateServer::Port() const { return impl_->server->Port(); }
std::string UpdateServer::Host() const { return "127.0.0.1:" + std::to_string(Port()); }
std::string UpdateServer::ManifestUrl() const { return impl_->server->BaseUrl() + std::string(kManifestPath); }
// value() does not fail here, because Start has already checked the seed size.
std::string UpdateServer::PublicKey() const { return crypto::Ed25519PublicKey(impl_->seed).value(); }
std::string UpdateServer::PublicKeyBase64() const { return crypto::Base64Encode(PublicKey()); }

void UpdateServer::Publish(const nlohmann::json& manifest) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->published = manifest;
}

// issued_at is read from the clock at call time, so two calls can differ only in that field. The
// URL and version follow latest, and size_bytes, sha256 and signer are fixed.
nlohmann::json UpdateServer::MakeManifest(std::int64_t sequence, const std::string& minimum,
                                          const std::string& latest) const {
  const std::string url = "https://tavolenda.app/download/" + latest;
  return json{{"minimum_supported_version", minimum},
              {"reason", "Diese Version wird nicht mehr unterstützt."},
              {"sequence", sequence},
              {"issued_at", Rfc3339Utc(impl_->clock.Now().wall, 0)},
              {"latest",
               {{"notes",
                 {{"de",
                   {{"title", "Neu in " + latest},
                    {"items", {{{"title", "Warteliste"}, {"description", "Schneller."}, {"icon", "waitlist"}}}}}},
                  {"en",
                   {{"title", "New in " + latest},
                    {"items", {{{"title", "Waiting list"}, {"description", "Faster."}, {"icon", "waitlist"}}}}}}}},
                {"version", latest},
                {"url", url},
                {"size_bytes", 12345678},
                {"sha256", std::string(64, '0')},
                {"signer", "Tavolenda Test Signer"}}}};
}

// Ignores the armed fault and returns the envelope that kNone would serve for the published
// manifest.
std::string UpdateServer::Envelope() const {
  json manifest;
  {
    std::lock_guard<std::mutex> g(impl_->mu);
    manifest = impl_->published;
  }
  return Sign(manifest.dump());
}

// Signs like the kNone case: server key, domain line, no padding.
std::string UpdateServer::Sign(std::string_view payload) const {
  return Impl::SignedWith(impl_->seed, std::string(payload), true, 0);
}

void UpdateServer::SetFault(UpdateFault fault) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->fault = fault;
}

std::vector<RecordedRequest> UpdateServer::Requests() const { return impl_->log.Snapshot(); }
void UpdateServer::ClearRequests() { impl_->log.Clear(); }

}  // namespace tav::testbed

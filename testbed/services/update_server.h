// The vendor's update server for the minimum-version gate: HTTPS GET
// "/updates/minimum-version.json" answers the signed envelope {"payload", "signature"} of the
// published manifest (Ed25519 over the domain line "tavolenda.minimum-version.v1\n" and the
// payload bytes). It signs with the build tree's update test key unless given another seed, and
// records every request. One manifest fault at a time replaces the answer with one that a
// correct client must refuse (or, for kOversize16385, still accept).
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/errors.h"
#include "testbed/services/common.h"

namespace tav::testbed {

enum class UpdateFault {
  kNone,
  kOtherKey,       // signed with another key
  kNoDomainLine,   // signed over the payload alone
  kRollback,       // the manifest with its sequence lowered by one (freshly issued)
  kEquivocation,   // the same sequence with another reason
  kStale,          // the next sequence, issued 31 days ago
  kFuture,         // the next sequence, issued 25 hours ahead
  kOversize,       // a valid envelope padded inside to 70,000 bytes (cut at 65,536 it does not decode)
  kOversize16385,  // a valid envelope padded inside to 16,385 bytes (within the gate's limit)
  kNotFound,       // 404
  kRedirect,       // 302 to the manifest's own address
};

std::string_view UpdateFaultName(UpdateFault f);
bool ParseUpdateFault(std::string_view name, UpdateFault* out);

// The domain line the signer puts in front of the payload.
inline constexpr std::string_view kUpdateDomainLine = "tavolenda.minimum-version.v1\n";
inline constexpr std::string_view kManifestPath = "/updates/minimum-version.json";

// The 32-byte signing seed of this build tree's update test key (the staging profile carries
// its public half).
Result<std::string> BuildTestUpdateSeed();

class UpdateServer {
 public:
  struct Options {
    // Pass service.tls (the real server is HTTPS only).
    ServiceOptions service;
    // The 32-byte Ed25519 signing seed; empty: BuildTestUpdateSeed().
    std::string seed;
  };
  static Result<std::unique_ptr<UpdateServer>> Start(Options options);
  ~UpdateServer();
  UpdateServer(const UpdateServer&) = delete;
  UpdateServer& operator=(const UpdateServer&) = delete;

  std::uint16_t Port() const;
  // "127.0.0.1:PORT": the profile's updateHost.
  std::string Host() const;
  // "https://127.0.0.1:PORT/updates/minimum-version.json".
  std::string ManifestUrl() const;
  // The raw 32-byte public key and its base64 form (the profile's updatePublicKey).
  std::string PublicKey() const;
  std::string PublicKeyBase64() const;

  // Publishes a manifest: its JSON text (compact) becomes the signed payload.
  void Publish(const nlohmann::json& manifest);
  // A manifest of `sequence` with the given minimum, issued at the service's now, latest build
  // `latest` with German and English notes.
  nlohmann::json MakeManifest(std::int64_t sequence, const std::string& minimum, const std::string& latest) const;
  // The signed envelope of the published manifest (what kNone serves).
  std::string Envelope() const;
  // Signs `payload` (with the domain line) into an envelope with this server's key.
  std::string Sign(std::string_view payload) const;

  void SetFault(UpdateFault fault);

  std::vector<RecordedRequest> Requests() const;
  void ClearRequests();

  class Impl;

 private:
  explicit UpdateServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tav::testbed

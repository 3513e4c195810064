/*
 * Decodes, verifies, judges and stores a signed update manifest, and compares strict X.Y.Z
 * versions. Refresh loads the last accepted state, fetches an envelope, then hands it to
 * VerifyAndEvaluate. Verify checks an Ed25519 signature over kDomainLine followed by the payload.
 * Evaluate rejects rollbacks and conflicting content against the stored sequence and checks how
 * recent issued_at is. Accepted states are written as JSON with the payload in base64, through an
 * atomic file replace, and read back by Load, which treats any failure as no state.
 */
#include "updatecheck/updatecheck.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <utility>

#include "base/crypto/crypto.h"

namespace tav::updatecheck {
namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// The member `key`, or nullptr when it is absent or null (null decodes as the zero value).
const Json* Member(const Json& j, const char* key) {
  // Treating null as absent lets every decoder keep the field's default for both a missing member
  // and an explicit null.
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

// `where` is a dotted path such as "manifest.latest.size_bytes", so the message points at the
// exact member.
Error WrongType(const std::string& where, const char* want, const Json& got) {
  return Errorf("%s: cannot decode a JSON %s into %s", where, got.type_name(), want);
}

// An empty Error means success and a set Error tests true, which is what the `if (Error e = ...)`
// chains rely on. When the member is absent, `*out` is left untouched.
Error TextOf(const Json& j, const char* key, const std::string& where, std::string* out) {
  const Json* m = Member(j, key);
  if (m == nullptr) return Error();
  if (!m->is_string()) return WrongType(where + "." + key, "a string", *m);
  *out = m->get<std::string>();
  return Error();
}

// Floating-point JSON such as 1.0 fails `is_number_integer` and is rejected.
Error IntegerOf(const Json& j, const char* key, const std::string& where, std::int64_t* out) {
  const Json* m = Member(j, key);
  if (m == nullptr) return Error();
  if (!m->is_number_integer()) return WrongType(where + "." + key, "a 64-bit integer", *m);
  // nlohmann stores non-negative integers as unsigned, so values above INT64_MAX arrive here and
  // must be range-checked before the cast.
  if (m->is_number_unsigned()) {
    const auto u = m->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return Errorf("%s.%s: %d overflows a 64-bit integer", where, key, u);
    }
    *out = static_cast<std::int64_t>(u);
    return Error();
  }
  *out = m->get<std::int64_t>();
  return Error();
}

// A null notes object gives empty notes. A null item still adds an empty ReleaseNote, so later
// items keep their index.
Result<ReleaseNotes> NotesFromJSON(const Json& j, const std::string& where) {
  ReleaseNotes n;
  if (j.is_null()) return n;
  if (!j.is_object()) return WrongType(where, "release notes", j);
  if (Error e = TextOf(j, "title", where, &n.title)) return e;
  if (const Json* items = Member(j, "items")) {
    if (!items->is_array()) return WrongType(where + ".items", "a list", *items);
    for (std::size_t i = 0; i < items->size(); ++i) {
      const Json& item = (*items)[i];
      const std::string at = where + ".items[" + std::to_string(i) + "]";
      ReleaseNote note;
      if (!item.is_null()) {
        if (!item.is_object()) return WrongType(at, "a release note", item);
        if (Error e = TextOf(item, "title", at, &note.title)) return e;
        if (Error e = TextOf(item, "description", at, &note.description)) return e;
        if (Error e = TextOf(item, "icon", at, &note.icon)) return e;
      }
      n.items.push_back(std::move(note));
    }
  }
  return n;
}

// A null manifest decodes to all defaults, including sequence 0. Members other than the ones read
// here are ignored. Decoding stops at the first error, and its message names the member's path.
Result<Manifest> ManifestFromValue(const Json& j) {
  Manifest m;
  if (j.is_null()) return m;
  if (!j.is_object()) return WrongType("manifest", "a manifest", j);
  if (Error e = TextOf(j, "minimum_supported_version", "manifest", &m.minimum_supported_version)) return e;
  if (Error e = TextOf(j, "reason", "manifest", &m.reason)) return e;
  if (Error e = IntegerOf(j, "sequence", "manifest", &m.sequence)) return e;
  if (const Json* issued = Member(j, "issued_at")) {
    if (!issued->is_string()) return WrongType("manifest.issued_at", "a time", *issued);
    auto t = timeutil::ParseRFC3339WithOffset(issued->get<std::string>());
    if (!t.ok()) return Errorf("manifest.issued_at: %w", t.error());
    m.issued_at = *t;
  }
  if (const Json* latest = Member(j, "latest")) {
    if (!latest->is_object()) return WrongType("manifest.latest", "a build", *latest);
    LatestBuild& b = m.latest;
    if (const Json* notes = Member(*latest, "notes")) {
      if (!notes->is_object()) return WrongType("manifest.latest.notes", "notes by language", *notes);
      // Each key is taken as a language, and one bad language fails the whole manifest.
      for (const auto& [lang, value] : notes->items()) {
        auto n = NotesFromJSON(value, "manifest.latest.notes." + lang);
        if (!n.ok()) return n.error();
        b.notes[lang] = std::move(*n);
      }
    }
    if (Error e = TextOf(*latest, "version", "manifest.latest", &b.version)) return e;
    if (Error e = TextOf(*latest, "url", "manifest.latest", &b.url)) return e;
    if (Error e = IntegerOf(*latest, "size_bytes", "manifest.latest", &b.size_bytes)) return e;
    if (Error e = TextOf(*latest, "sha256", "manifest.latest", &b.sha256)) return e;
    if (Error e = TextOf(*latest, "signer", "manifest.latest", &b.signer)) return e;
  }
  return m;
}

// Turns nlohmann's parse exceptions, including the one for empty text, into an Error.
Result<Json> ParseJson(std::string_view text) {
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    return Error::New(e.what());
  }
}

// ordered_json fixes the member order as title, description, icon and title, items. The std::map
// yields languages in sorted order.
OrderedJson NotesToJSON(const std::map<std::string, ReleaseNotes>& notes) {
  OrderedJson out = OrderedJson::object();
  for (const auto& [lang, n] : notes) {
    OrderedJson items = OrderedJson::array();
    for (const auto& item : n.items) {
      items.push_back(OrderedJson{{"title", item.title}, {"description", item.description}, {"icon", item.icon}});
    }
    out[lang] = OrderedJson{{"title", n.title}, {"items", std::move(items)}};
  }
  return out;
}

// Formats with the stored offset, so issued_at keeps the offset it was read with.
std::string TimeText(const timeutil::ParsedTime& t) { return timeutil::FormatRFC3339(t.time, t.offset); }

// ^(\d+)\.(\d+)\.(\d+)$ over ASCII digits; the three numbers without leading zeros.
std::optional<std::array<std::string_view, 3>> VersionParts(std::string_view v) {
  std::array<std::string_view, 3> parts;
  for (int i = 0; i < 3; ++i) {
    std::size_t n = 0;
    while (n < v.size() && v[n] >= '0' && v[n] <= '9') ++n;
    if (n == 0) return std::nullopt;
    std::string_view number = v.substr(0, n);
    while (number.size() > 1 && number.front() == '0') number.remove_prefix(1);
    parts[static_cast<std::size_t>(i)] = number;
    v.remove_prefix(n);
    if (i < 2) {
      if (v.empty() || v.front() != '.') return std::nullopt;
      v.remove_prefix(1);
    }
  }
  if (!v.empty()) return std::nullopt;
  return parts;
}

// Numbers of any length without leading zeros: the shorter is smaller, else by digits.
int CompareNumbers(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

Error NotStrict(std::string_view version) { return Errorf("updatecheck: %q is not a strict X.Y.Z version", version); }

// Creates `dir` and its missing parents with mode 0700 (existing folders are left as they are).
Error MakeDirs(const std::filesystem::path& dir) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return Error();
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (Error e = MakeDirs(dir.parent_path())) return e;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Errorf("mkdir %s: %s", dir.string(), std::strerror(errno));
  }
  if (!std::filesystem::is_directory(dir, ec)) return Errorf("mkdir %s: not a directory", dir.string());
  return Error();
}

}  // namespace

// notes appear only when non-empty. The value is re-parsed into a plain nlohmann::json, whose
// objects keep their keys in sorted order, not in the order built here.
nlohmann::json ToJSON(const UpdateStatus& s) {
  OrderedJson j = OrderedJson::object();
  if (!s.notes.empty()) j["notes"] = NotesToJSON(s.notes);
  j["blocked"] = s.blocked;
  j["reason"] = s.reason;
  j["currentVersion"] = s.current_version;
  j["minimumVersion"] = s.minimum_version;
  j["latestVersion"] = s.latest_version;
  j["downloadUrl"] = s.download_url;
  return Json::parse(j.dump());
}

// Writes the same member names ManifestFromValue reads, so EncodeAccepted and DecodeAccepted
// round-trip. issued_at and notes are written only when present.
nlohmann::ordered_json ManifestToJSON(const Manifest& m) {
  OrderedJson latest = OrderedJson::object();
  if (!m.latest.notes.empty()) latest["notes"] = NotesToJSON(m.latest.notes);
  latest["version"] = m.latest.version;
  latest["url"] = m.latest.url;
  latest["size_bytes"] = m.latest.size_bytes;
  latest["sha256"] = m.latest.sha256;
  latest["signer"] = m.latest.signer;
  OrderedJson j = OrderedJson::object();
  j["minimum_supported_version"] = m.minimum_supported_version;
  j["reason"] = m.reason;
  j["sequence"] = m.sequence;
  if (m.issued_at) j["issued_at"] = TimeText(*m.issued_at);
  j["latest"] = std::move(latest);
  return j;
}

Result<Manifest> ManifestFromJSON(std::string_view text) {
  auto j = ParseJson(text);
  if (!j.ok()) return j.error();
  return ManifestFromValue(*j);
}

// A wrong key length fails before anything is parsed. The envelope must be a JSON object (or null,
// which leaves payload and signature empty). Both fields are base64. Only the signed payload is
// decoded as a manifest, and it must then have a strict minimum version and a positive sequence.
Result<Verified> Verify(std::string_view body, std::string_view public_key) {
  if (public_key.size() != crypto::kEd25519PublicKeySize) {
    return Errorf("updatecheck: invalid public key length %d (want %d)", public_key.size(),
                  crypto::kEd25519PublicKeySize);
  }
  auto envelope = ParseJson(body);
  // Turns a non-object envelope into an error so it gets the same "decoding envelope" prefix as a
  // JSON syntax error.
  if (envelope.ok() && !envelope->is_object() && !envelope->is_null()) {
    envelope = Errorf("cannot decode a JSON %s into an envelope", envelope->type_name());
  }
  if (!envelope.ok()) return Errorf("updatecheck: decoding envelope: %w", envelope.error());
  std::string payload_text, signature_text;
  if (envelope->is_object()) {
    Error e = TextOf(*envelope, "payload", "envelope", &payload_text);
    if (!e) e = TextOf(*envelope, "signature", "envelope", &signature_text);
    if (e) return Errorf("updatecheck: decoding envelope: %w", e);
  }
  auto payload = crypto::Base64Decode(payload_text);
  if (!payload.ok()) return Errorf("updatecheck: decoding payload: %w", payload.error());
  auto signature = crypto::Base64Decode(signature_text);
  if (!signature.ok()) return Errorf("updatecheck: decoding signature: %w", signature.error());

  // The signed message is kDomainLine followed by the decoded payload bytes, not the payload
  // alone.
  std::string message(kDomainLine);
  message += *payload;
  if (!crypto::Ed25519Verify(public_key, message, *signature)) {
    return Error::New("updatecheck: signature verification failed");
  }
  auto manifest = ManifestFromJSON(*payload);
  if (!manifest.ok()) return Errorf("updatecheck: decoding verified payload: %w", manifest.error());
  if (!StrictVersion(manifest->minimum_supported_version) || manifest->sequence <= 0) {
    return Error::New("updatecheck: invalid minimum version or sequence");
  }
  // Keeps the exact payload bytes, which Evaluate compares byte for byte against the stored ones.
  return Verified{std::move(*manifest), std::move(*payload)};
}

// Suppose the stored sequence is 5. Sequence 4 is rejected as a rollback. Sequence 5 is accepted
// again only with identical bytes, and it then skips the time checks. Sequence 6, or any sequence
// when nothing is stored, needs issued_at within kFreshnessWindow in the past and kFutureSkew in
// the future.
Verdict Evaluate(const std::optional<Accepted>& accepted, std::string_view raw_payload, WallTime now,
                 const Manifest& manifest) {
  Verdict v;
  if (accepted) {
    const std::int64_t last = accepted->manifest.sequence;
    if (manifest.sequence < last) {
      v.rejection = Sprintf("sequence %d is behind the last accepted sequence %d - rejected as a rollback/replay",
                            manifest.sequence, last);
      return v;
    }
    if (manifest.sequence == last) {
      if (raw_payload == accepted->raw_payload) {
        v.accepted = accepted;
      } else {
        v.rejection = Sprintf(
            "sequence %d carries different content than the already-accepted manifest at that sequence - rejected "
            "as an equivocation attempt",
            manifest.sequence);
      }
      return v;
    }
  }
  if (!manifest.issued_at) {
    v.rejection = "issued_at is missing";
    return v;
  }
  const WallTime issued = manifest.issued_at->time;
  // Subtracts only in the ordered direction, so no negative duration is ever compared. An
  // issued_at equal to now passes both checks.
  if (issued < now && now - issued > kFreshnessWindow) {
    v.rejection =
        Sprintf("issued_at %s is older than the %s freshness window", TimeText(*manifest.issued_at), "720h0m0s");
    return v;
  }
  if (issued > now && issued - now > kFutureSkew) {
    v.rejection = Sprintf("issued_at %s is implausibly far in the future", TimeText(*manifest.issued_at));
    return v;
  }
  v.accepted = Accepted{manifest, std::string(raw_payload)};
  return v;
}

// A verification failure becomes a Verdict with no acceptance and the error's message as the
// rejection.
Verdict VerifyAndEvaluate(std::string_view body, std::string_view public_key, const std::optional<Accepted>& accepted,
                          WallTime now) {
  auto verified = Verify(body, public_key);
  if (!verified.ok()) return Verdict{std::nullopt, verified.error().Message()};
  return Evaluate(accepted, verified->raw_payload, now, verified->manifest);
}

bool StrictVersion(std::string_view version) { return VersionParts(version).has_value(); }

// Compares major, then minor, then patch, and the first difference decides. For example, "1.9.0"
// against "1.10.0" compares "9" with "10", so the result is below the minimum. Equal versions are
// not below it.
Result<bool> VersionBelowMinimum(std::string_view current, std::string_view minimum) {
  auto cur = VersionParts(current);
  if (!cur) return Errorf("parsing current version: %w", NotStrict(current));
  auto min = VersionParts(minimum);
  if (!min) return Errorf("parsing minimum_supported_version: %w", NotStrict(minimum));
  for (std::size_t i = 0; i < 3; ++i) {
    const int c = CompareNumbers((*cur)[i], (*min)[i]);
    if (c != 0) return c < 0;
  }
  return false;
}

// A missing manifest member leaves a default manifest. raw_payload is stored in base64 and is
// decoded back to the raw bytes.
Result<Accepted> DecodeAccepted(std::string_view text) {
  auto j = ParseJson(text);
  if (!j.ok()) return j.error();
  if (!j->is_object()) return Errorf("cannot decode a JSON %s into an accepted manifest", j->type_name());
  Accepted a;
  if (const Json* m = Member(*j, "manifest")) {
    auto manifest = ManifestFromValue(*m);
    if (!manifest.ok()) return manifest.error();
    a.manifest = std::move(*manifest);
  }
  std::string raw;
  if (Error e = TextOf(*j, "raw_payload", "accepted", &raw)) return e;
  auto decoded = crypto::Base64Decode(raw);
  if (!decoded.ok()) return Errorf("accepted.raw_payload: %w", decoded.error());
  a.raw_payload = std::move(*decoded);
  return a;
}

// The base64 raw payload keeps arbitrary bytes intact in the JSON text. dump throws on strings
// that are not UTF-8, and Save catches that.
std::string EncodeAccepted(const Accepted& a) {
  OrderedJson j = OrderedJson::object();
  j["manifest"] = ManifestToJSON(a.manifest);
  j["raw_payload"] = crypto::Base64Encode(a.raw_payload);
  return j.dump(2) + "\n";
}

// An empty `dir` means no state is kept. Any read or decode failure is treated like a missing
// file, as if nothing had been accepted.
std::optional<Accepted> Load(const std::string& dir) {
  if (dir.empty()) return std::nullopt;
  const std::string path = (std::filesystem::path(dir) / kStateFileName).string();
  // The state holds a payload of at most kMaxEnvelopeBytes (in base64) and its decoded form.
  auto text = atomicfile::ReadRegularFile(path, 4 * kMaxEnvelopeBytes);
  if (!text.ok()) return std::nullopt;
  auto accepted = DecodeAccepted(*text);
  if (!accepted.ok()) return std::nullopt;
  return std::move(*accepted);
}

// Creates the directory first, encodes the state, then replaces the file through a temporary file
// with mode 0600. Replace reports true on failure and fills `failure` with the step that failed.
Error Save(const std::string& dir, const Accepted* accepted, atomicfile::FileSystem* fs) {
  if (accepted == nullptr) return Error::New("updatecheck: cannot save a nil Accepted state");
  if (Error e = MakeDirs(dir)) return Errorf("create updatecheck directory: %w", e);
  std::string text;
  try {
    text = EncodeAccepted(*accepted);
  } catch (const nlohmann::json::exception& e) {  // texts that are not UTF-8
    return Errorf("encode accepted manifest: %w", Error::New(e.what()));
  }
  atomicfile::Options o;
  o.mode = 0600;
  o.temp_pattern = "update-manifest-*.tmp";
  o.fs = fs;
  atomicfile::Failure failure;
  const std::string path = (std::filesystem::path(dir) / kStateFileName).string();
  if (!atomicfile::Replace(path, text, o, &failure)) return Error();
  // A failure in either the rename or the folder flush is reported as the rename step.
  switch (failure.step) {
    case atomicfile::Step::kCreate:
      return Errorf("create temp manifest file: %w", failure.cause);
    case atomicfile::Step::kWrite:
      return Errorf("write temp manifest file: %w", failure.cause);
    case atomicfile::Step::kFlush:
      return Errorf("sync temp manifest file: %w", failure.cause);
    case atomicfile::Step::kClose:
      return Errorf("close temp manifest file: %w", failure.cause);
    case atomicfile::Step::kRename:
    case atomicfile::Step::kFolderFlush:
      break;
  }
  return Errorf("rename manifest file into place: %w", failure.cause);
}

// `out.accepted` starts as the loaded state, so every failure path still returns the last accepted
// manifest next to the error. The request follows no redirects, sends no cookies and caps the body
// at kMaxEnvelopeBytes. Any status other than 200 fails.
Refreshed Refresh(const Token& token, const http::Client& client, const std::string& url, std::string_view public_key,
                  const RefreshOptions& options) {
  Refreshed out;
  out.accepted = Load(options.state_dir);
  auto fail = [&](Error e) {
    out.error = Errorf("updatecheck: %w", e);
    return out;
  };

  // Only http and https URLs are accepted, and this is checked before any request is sent.
  if (!url.starts_with("https://") && !url.starts_with("http://")) {
    return fail(Errorf("building manifest request: %w", Errorf("unsupported address %q", url)));
  }
  http::Request req = http::Request::Get(url);
  req.follow_redirects = false;
  req.cookies = false;
  req.max_body = kMaxEnvelopeBytes;
  auto res = client.Do(token, req);
  if (!res.ok()) return fail(Errorf("fetching manifest: %w", res.error()));
  if (res->status != 200) return fail(Errorf("fetching manifest: HTTP %d", res->status));

  // Without an injected clock, freshness is judged against the system clock's wall reading.
  Clock& clock = options.clock ? *options.clock : SystemClock();
  Verdict v = VerifyAndEvaluate(res->body, public_key, out.accepted, clock.Now().wall);
  if (!v.accepted) {
    // Rejection texts are prefixed with "updatecheck: " directly, not wrapped as an error cause.
    out.error = Error::New("updatecheck: " + v.rejection);
    return out;
  }
  out.accepted = std::move(v.accepted);
  // When saving fails, the newly accepted manifest is still returned along with the error.
  if (Error e = Save(options.state_dir, &*out.accepted, options.fs)) {
    out.error = Errorf("updatecheck: persisting accepted manifest: %w", e);
  }
  return out;
}

}  // namespace tav::updatecheck

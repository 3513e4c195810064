// tavolenda-release: the vendor's release tooling. Exit status 0 on success, 1 on a failure, 2 on
// a usage error.
//
//   keygen DIR
//   pack --executable FILE --environment NAME --version X.Y.Z --key SEED_FILE --site-origin ORIGIN
//        --out DIR [--file SOURCE=RELATIVE_PATH]...
//   manifest --key SEED_FILE --sequence N --minimum X.Y.Z --issued-at RFC3339 --out FILE
//        [--reason TEXT] [--latest-version V] [--latest-url URL] [--latest-size N]
//        [--latest-sha256 HEX] [--signer TEXT] [--notes JSON_FILE]
#include <cstdint>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/timeutil/timeutil.h"
#include "release.h"

namespace {

using tav::Error;
namespace release = tav::release;

// Statuses: 1 when a step ran and failed, 2 when the command line was wrong; success returns 0
// directly.
constexpr int kFailed = 1;
constexpr int kUsage = 2;

// Prints the message and the usage of all three commands on standard error, then returns kUsage so
// callers can return its result directly.
int Usage(const std::string& message) {
  std::cerr << "tavolenda-release: " << message << "\n"
            << "usage: tavolenda-release keygen DIR\n"
               "       tavolenda-release pack --executable FILE --environment NAME --version X.Y.Z --key SEED_FILE\n"
               "                              --site-origin ORIGIN --out DIR [--file SOURCE=RELATIVE_PATH]...\n"
               "       tavolenda-release manifest --key SEED_FILE --sequence N --minimum X.Y.Z --issued-at RFC3339\n"
               "                              --out FILE [--reason TEXT] [--latest-version V] [--latest-url URL]\n"
               "                              [--latest-size N] [--latest-sha256 HEX] [--signer TEXT]\n"
               "                              [--notes JSON_FILE]\n";
  return kUsage;
}

int Failed(const std::string& message) {
  std::cerr << "tavolenda-release: " << message << "\n";
  return kFailed;
}

// "--name VALUE" pairs; names in `single` at most once, names in `repeated` any number of times.
bool ParseFlags(const std::vector<std::string>& args, const std::set<std::string>& single,
                const std::set<std::string>& repeated, std::map<std::string, std::string>* flags,
                std::multimap<std::string, std::string>* many, std::string* problem) {
  // Arguments are taken in pairs; "--name=VALUE" is not split at "=", so it is refused as needing
  // a value or as an unknown flag.
  for (std::size_t i = 0; i < args.size(); i += 2) {
    if (!args[i].starts_with("--")) {
      *problem = "unexpected argument " + args[i];
      return false;
    }
    const std::string name = args[i].substr(2);
    // A flag in the last position has no value: "--out" alone gives "--out needs a value".
    if (i + 1 >= args.size()) {
      *problem = "--" + name + " needs a value";
      return false;
    }
    if (single.contains(name)) {
      // emplace keeps the first value and reports false on a repeat, which is how a flag given
      // twice is caught.
      if (!flags->emplace(name, args[i + 1]).second) {
        *problem = "--" + name + " given twice";
        return false;
      }
    } else if (repeated.contains(name)) {
      // Equal keys stay in insertion order in a multimap, so repeated --file values keep their
      // command-line order.
      many->emplace(name, args[i + 1]);
    } else {
      *problem = "unknown flag --" + name;
      return false;
    }
  }
  return true;
}

// std::stoll skips leading whitespace and accepts a sign; comparing the consumed count with the
// length refuses trailing text, e.g. "12x" consumes 2 of 3 characters and fails, and out-of-range
// input throws and becomes false.
bool ParseInt(const std::string& text, std::int64_t* out) {
  try {
    std::size_t used = 0;
    *out = std::stoll(text, &used);
    return used == text.size();
  } catch (...) {
    return false;
  }
}

int Keygen(const std::vector<std::string>& args) {
  if (args.size() != 1) return Usage("keygen wants DIR");
  auto key = release::GenerateKey();
  if (!key.ok()) return Failed(key.error().Message());
  // The key is written before the public key is printed, so nothing is printed when writing fails.
  if (Error e = release::WriteKey(args[0], *key)) return Failed(e.Message());
  std::cout << key->public_b64 << "\n";
  return 0;
}

int Pack(const std::vector<std::string>& args) {
  std::map<std::string, std::string> f;
  std::multimap<std::string, std::string> files;
  std::string problem;
  if (!ParseFlags(args, {"executable", "environment", "version", "key", "site-origin", "out"}, {"file"}, &f, &files,
                  &problem)) {
    return Usage(problem);
  }
  // ParseFlags checks only names, so required flags are checked here; the first missing one in
  // this order is reported.
  for (const char* need : {"executable", "environment", "version", "key", "site-origin", "out"}) {
    if (!f.contains(need)) return Usage(std::string("pack needs --") + need);
  }
  auto seed = release::ReadSeed(f["key"]);
  if (!seed.ok()) return Failed(seed.error().Message());
  // The braces follow PackRequest's field order: executable, extra (filled below), environment,
  // version, seed, site origin, output folder.
  release::PackRequest req{f["executable"], {}, f["environment"], f["version"], *seed, f["site-origin"], f["out"]};
  for (const auto& entry : files) {
    const std::string& value = entry.second;
    // Split at the first "=": "a=b=c" gives source "a" and stored path "b=c".
    const auto eq = value.find('=');
    if (eq == std::string::npos) return Usage("--file wants SOURCE=RELATIVE_PATH");
    req.extra.push_back({value.substr(0, eq), value.substr(eq + 1)});
  }
  auto packed = release::Pack(req);
  if (!packed.ok()) return Failed(packed.error().Message());
  std::cout << packed->archive.string() << "\n" << packed->feed.string() << "\n";
  return 0;
}

int Manifest(const std::vector<std::string>& args) {
  std::map<std::string, std::string> f;
  std::multimap<std::string, std::string> unused;
  std::string problem;
  if (!ParseFlags(args,
                  {"key", "sequence", "minimum", "issued-at", "out", "reason", "latest-version", "latest-url",
                   "latest-size", "latest-sha256", "signer", "notes"},
                  {}, &f, &unused, &problem)) {
    return Usage(problem);
  }
  for (const char* need : {"key", "sequence", "minimum", "issued-at", "out"}) {
    if (!f.contains(need)) return Usage(std::string("manifest needs --") + need);
  }
  tav::updatecheck::Manifest m;
  // Optional flags read with operator[] become empty strings when absent; "latest-size" and
  // "notes" are tested with contains first because an empty value would not parse or open.
  m.minimum_supported_version = f["minimum"];
  m.reason = f["reason"];
  // "0" and "-3" parse but are refused as not positive.
  if (!ParseInt(f["sequence"], &m.sequence) || m.sequence <= 0) return Usage("--sequence wants a positive integer");
  if (!tav::updatecheck::StrictVersion(m.minimum_supported_version)) return Usage("--minimum wants X.Y.Z");
  auto issued = tav::timeutil::ParseRFC3339WithOffset(f["issued-at"]);
  if (!issued.ok()) return Usage("--issued-at: " + issued.error().Message());
  m.issued_at = *issued;
  m.latest.version = f["latest-version"];
  m.latest.url = f["latest-url"];
  m.latest.sha256 = f["latest-sha256"];
  m.latest.signer = f["signer"];
  if (f.contains("latest-size") && !ParseInt(f["latest-size"], &m.latest.size_bytes)) {
    return Usage("--latest-size wants an integer");
  }
  if (f.contains("notes")) {
    // A file that cannot be opened leaves `in` failed, which the check below reports.
    std::ifstream in(f["notes"], std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    if (!in) return Failed("cannot read " + f["notes"]);
    // The notes decode as the manifest's "latest.notes" member does.
    auto decoded = tav::updatecheck::ManifestFromJSON(R"({"latest":{"notes":)" + ss.str() + "}}");
    if (!decoded.ok()) return Failed("--notes: " + decoded.error().Message());
    m.latest.notes = decoded->latest.notes;
  }
  // The seed is read only after every argument passed its checks, so usage errors never touch the
  // key file.
  auto seed = release::ReadSeed(f["key"]);
  if (!seed.ok()) return Failed(seed.error().Message());
  auto envelope = release::SignManifest(m, *seed);
  if (!envelope.ok()) return Failed(envelope.error().Message());
  // The output is truncated only after signing succeeded; closing before the stream check makes a
  // failed final flush count too.
  std::ofstream out(f["out"], std::ios::binary | std::ios::trunc);
  out << *envelope;
  out.close();
  if (!out) return Failed("cannot write " + f["out"]);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return Usage("no command");
  const std::string command = args.front();
  args.erase(args.begin());
  // The command word is removed first, so each handler sees only its own arguments.
  if (command == "keygen") return Keygen(args);
  if (command == "pack") return Pack(args);
  if (command == "manifest") return Manifest(args);
  return Usage("unknown command " + command);
}

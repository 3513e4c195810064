/*
 * Creates and maintains a folder with a self-signed test CA and a server certificate for localhost
 * and 127.0.0.1. Each certificate has its own P-256 key, and all four are stored as PEM files.
 * EnsureTestCa creates the folder and takes an exclusive flock on its .lock file for the rest of
 * the call. It reuses the files when Usable finds that they match the format marker, pair with
 * their keys, carry a server certificate signed by the CA key, and stay valid for at least 30 more
 * days; otherwise Generate replaces them. Generate writes every file through a temporary file and
 * a rename, and writes the marker last.
 */
#include "testbed/tls/test_ca.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <system_error>

namespace tav::testbed {

namespace {

// Bumped whenever the generated certificates change shape, so that older folders are renewed.
constexpr const char* kFormatMarker = "tavolenda-test-ca 1\n";
// Validities are in seconds: 3650 days for the CA and 1825 days for the server. A set is renewed
// once either certificate has 30 days or less left.
constexpr long kDay = 24L * 60 * 60;
constexpr long kCaValidity = 3650 * kDay;
constexpr long kServerValidity = 1825 * kDay;
constexpr long kMinRemaining = 30 * kDay;

// Deleters for unique_ptr, so OpenSSL objects are freed on every early return.
struct KeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct CertFree {
  void operator()(X509* p) const { X509_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free_all(p); }
};
struct ExtFree {
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
struct BnFree {
  void operator()(BIGNUM* p) const { BN_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;
using Bio = std::unique_ptr<BIO, BioFree>;

// Takes the oldest queued error code and clears the rest of the queue, so later calls do not
// report stale errors.
std::string OpenSslError() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown OpenSSL error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

Error SslErr(std::string_view what) { return Errorf("%s: %s", what, OpenSslError()); }

// Closes a file descriptor when it goes out of scope.
class Fd {
 public:
  // Owns the descriptor. A negative value, meaning open failed, is never closed, and copying is
  // deleted so the descriptor cannot be closed twice.
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int Get() const { return fd_; }

 private:
  int fd_;
};

// Reads errno, so it must be called right after the failing system call.
Error SysErr(std::string_view what, const std::filesystem::path& p) {
  return Errorf("%s %s: %s", what, p.string(), std::strerror(errno));
}

// Writes `data` to a temporary file beside `target` with the given mode, flushes it and renames
// it over the target.
Error WriteFileAtomic(const std::filesystem::path& target, const std::string& data, mode_t mode) {
  std::filesystem::path tmp = target;
  // The pid suffix keeps the temporary names of different processes apart.
  tmp += ".tmp." + std::to_string(::getpid());
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (fd.Get() < 0) return SysErr("create", tmp);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd.Get(), data.data() + off, data.size() - off);
    // A write interrupted by a signal is retried. A zero-byte write counts as failure, which
    // prevents an endless loop. On every failure the temporary file is unlinked, so the target is
    // left untouched.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Error e = SysErr("write", tmp);
      ::unlink(tmp.c_str());
      return e;
    }
    off += static_cast<size_t>(n);
  }
  // fsync makes sure the data is on disk before the rename. fchmod sets the mode exactly, because
  // the mode given to open is masked by umask and ignored for a file that already existed.
  if (::fsync(fd.Get()) != 0 || ::fchmod(fd.Get(), mode) != 0) {
    Error e = SysErr("flush", tmp);
    ::unlink(tmp.c_str());
    return e;
  }
  // On the same filesystem, rename replaces the target in one step, so readers see either the old
  // file or the new one.
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    Error e = SysErr("rename", tmp);
    ::unlink(tmp.c_str());
    return e;
  }
  return Error();
}

// Reads the whole file as bytes; only failing to open it is reported.
Result<std::string> ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return Errorf("read %s: cannot open", p.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Result<std::string> PemOf(X509* cert) {
  // BIO_get_mem_data points into the BIO's buffer, so the string is copied out before the BIO is
  // freed.
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return SslErr("encode certificate");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

Result<std::string> PemOf(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  // The null cipher and password callbacks write the key unencrypted.
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return SslErr("encode key");
  }
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

// Returns null for a missing or unparsable file, which Usable treats as unusable.
Cert LoadCert(const std::filesystem::path& p) {
  Bio bio(BIO_new_file(p.c_str(), "r"));
  if (!bio) return nullptr;
  return Cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

Key LoadKey(const std::filesystem::path& p) {
  Bio bio(BIO_new_file(p.c_str(), "r"));
  if (!bio) return nullptr;
  return Key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

Error AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  // The issuer and subject in the context let the "hash" and "keyid:always" extensions be
  // computed. The -1 passed to X509_add_ext appends the extension.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, ExtFree> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) return SslErr(Sprintf("add extension %s", value));
  return Error();
}

Error SetName(X509_NAME* name, const char* common_name) {
  auto add = [&](const char* field, const char* value) {
    // The -1 length makes OpenSSL take strlen of the value.
    return X509_NAME_add_entry_by_txt(name, field, MBSTRING_ASC, reinterpret_cast<const unsigned char*>(value), -1, -1,
                                      0) == 1;
  };
  if (!add("O", "Tavolenda testbed") || !add("CN", common_name)) return SslErr("set certificate name");
  return Error();
}

// A certificate for `key` with a random serial and validity [now - 1 day, now + validity].
Result<Cert> NewCert(EVP_PKEY* key, long validity_seconds) {
  Cert cert(X509_new());
  // Version value 2 means X.509 v3, which the extensions require.
  if (!cert || X509_set_version(cert.get(), 2) != 1) return SslErr("new certificate");
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return SslErr("random serial");
  // A 128-bit random serial; clearing the top bit keeps the integer positive.
  serial[0] &= 0x7f;  // positive
  std::unique_ptr<BIGNUM, BnFree> bn(BN_bin2bn(serial, sizeof serial, nullptr));
  if (!bn || BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get())) == nullptr) return SslErr("set serial");
  // notBefore is one day before now, so a clock up to a day behind still sees the certificate as
  // valid.
  if (X509_gmtime_adj(X509_getm_notBefore(cert.get()), -kDay) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), validity_seconds) == nullptr) {
    return SslErr("set validity");
  }
  if (X509_set_pubkey(cert.get(), key) != 1) return SslErr("set public key");
  return cert;
}

Result<Key> NewKey() {
  // A P-256 elliptic-curve key.
  Key key(EVP_EC_gen("P-256"));
  if (!key) return SslErr("generate key");
  return key;
}

// True when the four files exist, belong together and stay valid long enough.
bool Usable(const TestCa& ca) {
  auto marker = ReadFile(ca.dir / "format");
  // The marker must match exactly, trailing newline included.
  if (!marker.ok() || *marker != kFormatMarker) return false;
  Cert ca_cert = LoadCert(ca.ca_cert);
  Cert server_cert = LoadCert(ca.server_cert);
  Key ca_key = LoadKey(ca.ca_key);
  Key server_key = LoadKey(ca.server_key);
  // X509_check_private_key confirms that each key fits its certificate. X509_verify with the CA
  // key confirms that the CA signed the server certificate.
  bool ok = ca_cert && server_cert && ca_key && server_key &&
            X509_check_private_key(ca_cert.get(), ca_key.get()) == 1 &&
            X509_check_private_key(server_cert.get(), server_key.get()) == 1 &&
            X509_verify(server_cert.get(), ca_key.get()) == 1;
  if (ok) {
    // X509_cmp_time returns a positive value when notAfter lies after the limit, now plus 30 days.
    std::time_t limit = std::time(nullptr) + kMinRemaining;
    ok = X509_cmp_time(X509_get0_notAfter(ca_cert.get()), &limit) > 0 &&
         X509_cmp_time(X509_get0_notAfter(server_cert.get()), &limit) > 0;
  }
  // Clears errors left by failed loads or checks.
  ERR_clear_error();
  return ok;
}

Error Generate(const TestCa& ca) {
  auto ca_key = NewKey();
  if (!ca_key.ok()) return ca_key.error();
  auto ca_cert = NewCert(ca_key->get(), kCaValidity);
  if (!ca_cert.ok()) return ca_cert.error();
  X509* c = ca_cert->get();
  if (Error e = SetName(X509_get_subject_name(c), "Tavolenda Test CA")) return e;
  // The CA is self-signed: its issuer is its own subject, and its extensions use it as the issuer.
  if (X509_set_issuer_name(c, X509_get_subject_name(c)) != 1) return SslErr("set issuer");
  for (auto [nid, value] :
       {std::pair{NID_basic_constraints, "critical,CA:TRUE"}, std::pair{NID_key_usage, "critical,keyCertSign,cRLSign"},
        std::pair{NID_subject_key_identifier, "hash"}, std::pair{NID_authority_key_identifier, "keyid:always"}}) {
    if (Error e = AddExt(c, c, nid, value)) return e;
  }
  if (X509_sign(c, ca_key->get(), EVP_sha256()) == 0) return SslErr("sign CA certificate");

  auto server_key = NewKey();
  if (!server_key.ok()) return server_key.error();
  auto server_cert = NewCert(server_key->get(), kServerValidity);
  if (!server_cert.ok()) return server_cert.error();
  X509* s = server_cert->get();
  if (Error e = SetName(X509_get_subject_name(s), "localhost")) return e;
  // The server's issuer is the CA's subject, and passing c to AddExt derives the authority key
  // identifier from the CA.
  if (X509_set_issuer_name(s, X509_get_subject_name(c)) != 1) return SslErr("set issuer");
  for (auto [nid, value] :
       {std::pair{NID_basic_constraints, "critical,CA:FALSE"}, std::pair{NID_key_usage, "critical,digitalSignature"},
        std::pair{NID_ext_key_usage, "serverAuth"}, std::pair{NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
        std::pair{NID_subject_key_identifier, "hash"}, std::pair{NID_authority_key_identifier, "keyid:always"}}) {
    if (Error e = AddExt(s, c, nid, value)) return e;
  }
  if (X509_sign(s, ca_key->get(), EVP_sha256()) == 0) return SslErr("sign server certificate");

  auto ca_pem = PemOf(c);
  auto ca_key_pem = PemOf(ca_key->get());
  auto server_pem = PemOf(s);
  auto server_key_pem = PemOf(server_key->get());
  // Any encoding failure stops the call before a file is touched.
  for (const Error& e : {ca_pem.error(), ca_key_pem.error(), server_pem.error(), server_key_pem.error()}) {
    if (e) return e;
  }
  // Keys first, certificates next, the format marker last: a folder is only complete once the
  // marker is written, and a reader holding the lock never sees a half-written set anyway.
  std::filesystem::remove(ca.dir / "format");
  // Keys are written with mode 0600 and certificates with 0644.
  if (Error e = WriteFileAtomic(ca.ca_key, *ca_key_pem, 0600)) return e;
  if (Error e = WriteFileAtomic(ca.server_key, *server_key_pem, 0600)) return e;
  if (Error e = WriteFileAtomic(ca.ca_cert, *ca_pem, 0644)) return e;
  if (Error e = WriteFileAtomic(ca.server_cert, *server_pem, 0644)) return e;
  return WriteFileAtomic(ca.dir / "format", kFormatMarker, 0644);
}

}  // namespace

Result<TestCa> EnsureTestCa(const std::filesystem::path& dir) {
  std::error_code ec;
  // create_directories succeeds when the folder already exists.
  std::filesystem::create_directories(dir, ec);
  if (ec) return Errorf("create %s: %s", dir.string(), ec.message());
  TestCa ca{dir, dir / "ca.pem", dir / "ca.key", dir / "server.pem", dir / "server.key"};

  std::filesystem::path lock_path = dir / ".lock";
  Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (lock.Get() < 0) return SysErr("open", lock_path);
  // flock waits for any other process holding the lock and is retried after a signal. The lock
  // lasts until lock is destroyed on return, so the check and the generation run under it.
  while (::flock(lock.Get(), LOCK_EX) != 0) {
    if (errno != EINTR) return SysErr("lock", lock_path);
  }
  if (Usable(ca)) return ca;
  if (Error e = Generate(ca)) return Errorf("generate test CA in %s: %w", dir.string(), e);
  return ca;
}

// TAV_TESTBED_CA_DIR is supplied at compile time.
std::filesystem::path DefaultTestCaDir() { return TAV_TESTBED_CA_DIR; }

Result<TestCa> EnsureDefaultTestCa() { return EnsureTestCa(DefaultTestCaDir()); }

}  // namespace tav::testbed

// The testbed's certificate authority: a CA key and certificate and a server certificate for
// 127.0.0.1 and localhost signed by it, generated on first use into a folder (never committed).
// Tests, the testbed's HTTPS and WSS services and the staging build trust this CA only.
#pragma once

#include <filesystem>

#include "base/errors/errors.h"

namespace tav::testbed {

// Certificate and key files of one TLS server (PEM).
struct TlsIdentity {
  std::filesystem::path cert;
  std::filesystem::path key;
};

// The files of the test CA in its folder.
struct TestCa {
  std::filesystem::path dir;
  std::filesystem::path ca_cert;      // "ca.pem": the trust anchor
  std::filesystem::path ca_key;       // "ca.key" (owner-only)
  std::filesystem::path server_cert;  // "server.pem": subjectAltName IP:127.0.0.1, DNS:localhost
  std::filesystem::path server_key;   // "server.key" (owner-only)

  TlsIdentity Server() const { return TlsIdentity{server_cert, server_key}; }
};

// Returns the CA in `dir`, generating it when the folder lacks a complete, consistent set that
// stays valid for at least 30 more days. Safe to call from several processes at once (the
// folder is locked while it is checked or written); files are replaced atomically.
Result<TestCa> EnsureTestCa(const std::filesystem::path& dir);

// The folder chosen at configure time inside the build tree (also written at build time by the
// `tav_testbed_tls_files` target).
std::filesystem::path DefaultTestCaDir();

// EnsureTestCa(DefaultTestCaDir()).
Result<TestCa> EnsureDefaultTestCa();

}  // namespace tav::testbed

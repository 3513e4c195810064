// tavolenda-testca DIR: creates (or keeps, when still valid) the testbed's CA and server
// certificate in DIR and prints the file paths. Run at build time by `tav_testbed_tls_files`.
#include <cstdio>

#include "testbed/tls/test_ca.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  auto ca = tav::testbed::EnsureTestCa(argv[1]);
  if (!ca.ok()) {
    std::fprintf(stderr, "tavolenda-testca: %s\n", ca.error().Message().c_str());
    return 1;
  }
  std::printf("ca_cert %s\nserver_cert %s\nserver_key %s\n", ca->ca_cert.c_str(), ca->server_cert.c_str(),
              ca->server_key.c_str());
  return 0;
}

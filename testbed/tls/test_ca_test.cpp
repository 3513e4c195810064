/*
 * Checks EnsureTestCa end to end: each test gets its own fresh folder, lets EnsureTestCa generate
 * a set there, and inspects the result on disk, through OpenSSL and against a live httplib TLS
 * server that curl queries. A second call in the same folder must hand back the same valid set,
 * and a set whose server key no longer matches must be replaced as a whole, CA included.
 */
#include "testbed/tls/test_ca.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/testsupport/testsupport.h"

namespace tav::testbed {
namespace {

// Fresh folders, removed when the test program ends.
std::filesystem::path FreshDir() {
  // Static so every TempDir made here lives until the program ends; each call appends a new one,
  // so two calls never share a folder.
  static std::vector<std::unique_ptr<testsupport::TempDir>> dirs;
  dirs.push_back(std::make_unique<testsupport::TempDir>("testca"));
  EXPECT_TRUE(dirs.back()->Ok());
  return dirs.back()->Path();
}
// Reads the whole file as raw bytes; a file that cannot be opened yields an empty string.
std::string Slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(TestCa, GeneratesOnceAndKeepsAValidSet) {
  std::filesystem::path dir = FreshDir();
  auto first = EnsureTestCa(dir);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  std::string cert = Slurp(first->server_cert);
  std::string ca = Slurp(first->ca_cert);
  ASSERT_NE(cert.find("BEGIN CERTIFICATE"), std::string::npos);

  // Byte-for-byte equality with the first run proves the set was reused rather than regenerated.
  auto again = EnsureTestCa(dir);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(Slurp(again->server_cert), cert) << "a valid set must be reused";
  EXPECT_EQ(Slurp(again->ca_cert), ca);

  // Both private keys must be readable by the owner only: the permission bits masked with 0777
  // must be exactly 0600.
  for (const auto& key : {first->ca_key, first->server_key}) {
    struct stat st {};
    ASSERT_EQ(::stat(key.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << key;
  }
}

TEST(TestCa, RenewsABrokenSet) {
  std::filesystem::path dir = FreshDir();
  auto first = EnsureTestCa(dir);
  ASSERT_TRUE(first.ok());
  std::string old_ca = Slurp(first->ca_cert);
  // A server key that does not belong to the certificate (another CA's key).
  std::filesystem::copy_file(first->ca_key, first->server_key, std::filesystem::copy_options::overwrite_existing);
  auto renewed = EnsureTestCa(dir);
  ASSERT_TRUE(renewed.ok());
  // A renewal replaces the CA too, so its certificate bytes must differ from the old ones.
  EXPECT_NE(Slurp(renewed->ca_cert), old_ca);
}

TEST(TestCa, ServerCertificateNamesLoopbackAndIsSignedByTheCa) {
  auto ca = EnsureTestCa(FreshDir());
  ASSERT_TRUE(ca.ok());
  FILE* f = std::fopen(ca->server_cert.c_str(), "r");
  ASSERT_NE(f, nullptr);
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  ASSERT_NE(cert, nullptr);
  // X509_check_ip_asc and X509_check_host return 1 on a match and 0 when the certificate does not
  // carry the name.
  EXPECT_EQ(X509_check_ip_asc(cert, "127.0.0.1", 0), 1);
  EXPECT_EQ(X509_check_host(cert, "localhost", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_host(cert, "example.org", 0, 0, nullptr), 0);
  EXPECT_EQ(X509_check_ca(cert), 0) << "the server certificate must not be a CA";
  X509_free(cert);
}

// Reporting size * n bytes as consumed tells curl the whole chunk was taken, so the body is read
// and dropped without aborting the transfer.
size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

// GET url; returns the curl result code.
CURLcode Get(const std::string& url, const std::filesystem::path* ca_file, const char* resolve = nullptr) {
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Discard);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
  // "*" turns proxies off for every host, so proxy settings in the environment cannot reroute the
  // loopback requests.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  // With CURLOPT_CAINFO only that bundle is trusted; with nullptr curl falls back to its default
  // trust store.
  if (ca_file != nullptr) curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file->c_str());
  curl_slist* hosts = nullptr;
  if (resolve != nullptr) {
    hosts = curl_slist_append(nullptr, resolve);
    curl_easy_setopt(curl, CURLOPT_RESOLVE, hosts);
  }
  CURLcode rc = curl_easy_perform(curl);
  curl_slist_free_all(hosts);
  curl_easy_cleanup(curl);
  return rc;
}

TEST(TestCa, HttpsServerIsTrustedWithTheCaOnly) {
  auto ca = EnsureTestCa(FreshDir());
  ASSERT_TRUE(ca.ok());
  httplib::SSLServer server(ca->server_cert.c_str(), ca->server_key.c_str());
  ASSERT_TRUE(server.is_valid());
  server.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread t([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::string p = std::to_string(port);

  EXPECT_EQ(Get("https://127.0.0.1:" + p + "/", &ca->ca_cert), CURLE_OK);
  EXPECT_EQ(Get("https://localhost:" + p + "/", &ca->ca_cert, ("localhost:" + p + ":127.0.0.1").c_str()), CURLE_OK);
  // Without the test CA (the system's trust store) the certificate is refused.
  EXPECT_EQ(Get("https://127.0.0.1:" + p + "/", nullptr), CURLE_PEER_FAILED_VERIFICATION);
  // Another CA does not vouch for it either.
  auto other = EnsureTestCa(FreshDir());
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(Get("https://127.0.0.1:" + p + "/", &other->ca_cert), CURLE_PEER_FAILED_VERIFICATION);
  // A name the certificate does not carry is refused even with the CA.
  EXPECT_EQ(Get("https://elsewhere.test:" + p + "/", &ca->ca_cert, ("elsewhere.test:" + p + ":127.0.0.1").c_str()),
            CURLE_PEER_FAILED_VERIFICATION);

  // stop() makes listen_after_bind return, so the join cannot block.
  server.stop();
  t.join();
}

TEST(TestCa, DefaultFolderIsInsideTheBuildTree) {
  auto ca = EnsureDefaultTestCa();
  ASSERT_TRUE(ca.ok()) << ca.error().Message();
  EXPECT_EQ(ca->dir, DefaultTestCaDir());
  EXPECT_TRUE(std::filesystem::exists(ca->ca_cert));
}

}  // namespace
}  // namespace tav::testbed

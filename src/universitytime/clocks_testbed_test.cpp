// The reference-clock queries and the scheduling check against the testbed's clock services.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testbed/services/paris_time_service.h"
#include "testbed/services/ptb_time_service.h"
#include "testbed/tls/test_ca.h"
#include "universitytime/internal.h"
#include "universitytime/universitytime.h"

namespace tav::universitytime {
namespace {

using namespace std::chrono_literals;
using testbed::ParisAnswer;
using testbed::PtbAnswer;

// Generous: the services' delays are symmetric, so the only error is scheduling noise.
constexpr std::int64_t kToleranceMs = 250;

// Starts one TLS PTB service, one plain PTB service and one TLS Paris service for the whole suite,
// all trusted through the test CA. SetUp resets their answers, offsets, delays and request logs
// before each test. The static helpers run one query under a deadline and check the shape of a
// confirmed or failed Result.
class ClockServices : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto ca = testbed::EnsureDefaultTestCa();
    ASSERT_TRUE(ca.ok()) << ca.error().Message();
    // Kept on the heap so the path outlives every test; it is deleted in TearDownTestSuite.
    ca_file = new std::string(ca->ca_cert.string());
    testbed::ServiceOptions tls;
    tls.tls = ca->Server();
    auto started_ptb = testbed::PtbTimeService::Start(tls);
    ASSERT_TRUE(started_ptb.ok()) << started_ptb.error().Message();
    // release() hands ownership to the raw static pointer, which TearDownTestSuite deletes.
    ptb = started_ptb->release();
    // A second PTB service without TLS, for queries made with an empty CA file.
    auto plain = testbed::PtbTimeService::Start(testbed::ServiceOptions{});
    ASSERT_TRUE(plain.ok()) << plain.error().Message();
    ptb_plain = plain->release();
    auto started_paris = testbed::ParisTimeService::Start(tls);
    ASSERT_TRUE(started_paris.ok()) << started_paris.error().Message();
    paris = started_paris->release();
  }

  static void TearDownTestSuite() {
    delete ptb;
    delete ptb_plain;
    delete paris;
    delete ca_file;
  }

  void SetUp() override {
    // The services are shared by every test, so each test must start from valid answers, zero
    // offset and delay, and empty logs.
    for (testbed::PtbTimeService* s : {ptb, ptb_plain}) {
      s->SetAnswer(PtbAnswer::kValid);
      s->SetOffset(0ms);
      s->SetDelay(0ms, 0ms);
      s->SetErrorEstimateMs(1);
      s->ClearRequests();
    }
    paris->SetAnswer(ParisAnswer::kValid);
    paris->SetOffset(0ms);
    paris->SetDelay(0ms, 0ms);
    paris->ClearRequests();
  }

  // Defaults to a 2 s deadline. cancel() releases the timeout once the answer is in, whether it
  // succeeded or not.
  static Result Ptb(Duration timeout = 2s) {
    auto [token, cancel] = WithTimeout(Token::Background(), timeout);
    Result r = QueryPtbClock(token, ptb->TimeUrl(), *ca_file);
    cancel();
    return r;
  }

  static Result Paris(const std::string& url, Duration timeout = 2s) {
    auto [token, cancel] = WithTimeout(Token::Background(), timeout);
    Result r = QueryParisClock(token, url, *ca_file);
    cancel();
    return r;
  }

  // The endpoints the scheduling check uses: both TLS services and the test CA.
  static ClockEndpoints Endpoints() { return ClockEndpoints{ptb->TimeUrl(), paris->TimeUrl(), *ca_file}; }

  // Waits (real time, bounded) until the service has recorded `n` requests.
  template <class Service>
  static bool AwaitRequests(Service* s, size_t n) {
    // Polls every 10 ms for at most 1000 rounds, about 10 s, so a cancelling thread cannot hang
    // the test.
    for (int i = 0; i < 1000; ++i) {
      if (s->Requests().size() >= n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  static void ExpectConfirmed(const Result& r, std::string_view message, std::string_view source) {
    EXPECT_TRUE(r.success);
    EXPECT_TRUE(r.clock_valid);
    EXPECT_EQ(r.message, message);
    EXPECT_EQ(r.clock_source, source);
    // A confirmed result must carry when it was measured, including the monotonic reading.
    EXPECT_FALSE(r.clock_measured_at.IsZero());
    EXPECT_TRUE(r.clock_measured_at.HasMono());
  }

  static void ExpectFailed(const Result& r, std::string_view message) {
    EXPECT_FALSE(r.success);
    EXPECT_FALSE(r.clock_valid);
    EXPECT_EQ(r.message, message);
  }

  // Shared by every test in the suite; the fixture owns them from SetUpTestSuite to
  // TearDownTestSuite.
  static inline std::string* ca_file = nullptr;
  static inline testbed::PtbTimeService* ptb = nullptr;
  static inline testbed::PtbTimeService* ptb_plain = nullptr;
  static inline testbed::ParisTimeService* paris = nullptr;
};

// ---- PTB ----

TEST_F(ClockServices, PtbAcceptsValidAnswersAndRejectsEveryMalformedOne) {
  // Each answer the service can produce, paired with whether the checks must accept it. No offset
  // is set, so each accepted answer must also report a delta near zero.
  const std::vector<std::pair<PtbAnswer, bool>> cases = {
      {PtbAnswer::kValid, true},
      {PtbAnswer::kValidWithoutOptional, true},
      {PtbAnswer::kValidNumbersAsText, true},
      {PtbAnswer::kValidLeapEmptyText, true},
      {PtbAnswer::kValidPaddedTo1024, true},
      {PtbAnswer::kNoSubprotocol, false},
      {PtbAnswer::kBinaryFrame, false},
      {PtbAnswer::kOversize, false},
      {PtbAnswer::kNotJson, false},
      {PtbAnswer::kNotObject, false},
      {PtbAnswer::kMissingC, false},
      {PtbAnswer::kCNotText, false},
      {PtbAnswer::kWrongC, false},
      {PtbAnswer::kMissingS, false},
      {PtbAnswer::kSNotNumber, false},
      {PtbAnswer::kSNotFinite, false},
      {PtbAnswer::kSBefore2000, false},
      {PtbAnswer::kSFrom2100, false},
      {PtbAnswer::kENegative, false},
      {PtbAnswer::kEAbove1000, false},
      {PtbAnswer::kEAtLimit, false},
      {PtbAnswer::kLOutOfRange, false},
      {PtbAnswer::kLNotInteger, false},
      {PtbAnswer::kClose, false},
      {PtbAnswer::kSilent, false},
  };
  for (const auto& [answer, valid] : cases) {
    SCOPED_TRACE(std::string(testbed::PtbAnswerName(answer)));
    ptb->SetAnswer(answer);
    // The silent case gets only 1 s, so it ends by timeout without holding the loop for 2 s.
    Result r = Ptb(answer == PtbAnswer::kSilent ? 1s : 2s);
    if (valid) {
      ExpectConfirmed(r, kPtbConfirmed, "ptb");
      EXPECT_LE(std::llabs(r.time_delta_ms), kToleranceMs);
    } else {
      ExpectFailed(r, kPtbUnavailable);
    }
  }
}

TEST_F(ClockServices, PtbMeasuresTheInjectedOffset) {
  // The 30 ms delays are equal each way, so they cancel out of the delta. For example, an offset
  // of 1500 ms expects time_delta_ms between 1250 and 1750.
  for (Duration offset : {Duration(1500ms), Duration(-2000ms), Duration(0ms)}) {
    ptb->SetOffset(offset);
    ptb->SetDelay(30ms, 30ms);
    Result r = Ptb();
    ExpectConfirmed(r, kPtbConfirmed, "ptb");
    const auto want = std::chrono::duration_cast<std::chrono::milliseconds>(offset).count();
    EXPECT_LE(std::llabs(r.time_delta_ms - want), kToleranceMs) << r.time_delta_ms << " vs " << want;
    EXPECT_GE(r.ping_ms, 60);  // the service waited 60 ms in all
  }
}

TEST_F(ClockServices, PtbOverPlainWebSocketAndTheRequestItSends) {
  ptb_plain->SetOffset(700ms);
  auto [token, cancel] = WithTimeout(Token::Background(), 2s);
  // Over plain WebSocket an empty CA file is enough. Both queries share one token, and each must
  // send its own request id.
  Result first = QueryPtbClock(token, ptb_plain->TimeUrl(), "");
  Result second = QueryPtbClock(token, ptb_plain->TimeUrl(), "");
  cancel();
  ExpectConfirmed(first, kPtbConfirmed, "ptb");
  EXPECT_LE(std::llabs(first.time_delta_ms - 700), kToleranceMs);
  ExpectConfirmed(second, kPtbConfirmed, "ptb");

  std::set<std::string> ids;
  // GET entries are the handshakes. Every other entry is a sent message: a one-key object whose c
  // is 32 lower-case hex digits.
  for (const auto& req : ptb_plain->Requests()) {
    if (req.method == "GET") {
      EXPECT_EQ(req.path, "/time");
      EXPECT_EQ(testbed::HeaderValue(req, "Sec-WebSocket-Protocol"), "time");
      continue;
    }
    auto msg = nlohmann::json::parse(req.body);
    ASSERT_TRUE(msg.is_object() && msg.size() == 1 && msg["c"].is_string()) << req.body;
    const std::string id = msg["c"];
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}"))) << id;
    ids.insert(id);
  }
  // Two distinct ids show each query sent a fresh one.
  EXPECT_EQ(ids.size(), 2u);  // a fresh id per sample
}

TEST_F(ClockServices, PtbRefusesUntrustedCertificatesAndOtherSchemes) {
  auto [token, cancel] = WithTimeout(Token::Background(), 2s);
  // Without the test CA the service's certificate is not trusted.
  ExpectFailed(QueryPtbClock(token, ptb->TimeUrl(), ""), kPtbUnavailable);
  std::string https = ptb->TimeUrl();
  // Replaces the URL's leading scheme with https, which the PTB query must refuse even when given
  // the right CA.
  https.replace(0, 3, "https");
  ExpectFailed(QueryPtbClock(token, https, *ca_file), kPtbUnavailable);
  cancel();
}

TEST_F(ClockServices, PtbEndOfTokenClosesAPendingExchange) {
  ptb->SetAnswer(PtbAnswer::kSilent);
  // The outer deadline is far away: only the cancellation can end the silent exchange.
  auto [outer, cancel_outer] = WithTimeout(Token::Background(), 60s);
  auto [token, cancel] = WithCancel(outer);
  // Cancels only after the handshake and the message are both recorded, so the cancel hits an
  // exchange that is already waiting for an answer.
  std::thread canceller([&, cancel = cancel] {
    if (AwaitRequests(ptb, 2)) cancel();  // handshake and message arrived
  });
  Result r = QueryPtbClock(token, ptb->TimeUrl(), *ca_file);
  canceller.join();
  ExpectFailed(r, kPtbUnavailable);
  // The untouched outer deadline shows the failure came from the inner cancel, not from a timeout.
  EXPECT_FALSE(outer.Done());
  cancel_outer();
}

// A one-connection HTTP proxy that answers CONNECT and relays bytes until either side closes.
class ConnectProxy {
 public:
  // Binds loopback port 0 and reads back the port the kernel chose. It then serves exactly one
  // connection on its own thread.
  ConnectProxy() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len);
    ::listen(listen_fd_, 1);
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  // Joins before closing the socket; Serve ends when the relay ends, or after its 10 s poll
  // timeouts.
  ~ConnectProxy() {
    if (thread_.joinable()) thread_.join();
    ::close(listen_fd_);
  }
  std::uint16_t Port() const { return port_; }
  // The request head the proxy received (complete once the thread ended).
  std::string Head() {
    if (thread_.joinable()) thread_.join();
    return head_;
  }

 private:
  void Serve() {
    pollfd p{listen_fd_, POLLIN, 0};
    // Gives up when no client connects within 10 s.
    if (::poll(&p, 1, 10000) != 1) return;
    int client = ::accept(listen_fd_, nullptr, nullptr);
    char buf[4096];
    while (head_.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(client, buf, sizeof buf);
      if (n <= 0) break;
      head_.append(buf, static_cast<size_t>(n));
    }
    std::smatch m;
    int upstream = -1;
    if (std::regex_search(head_, m, std::regex("^CONNECT 127\\.0\\.0\\.1:([0-9]+) HTTP/1\\.1\r\n"))) {
      upstream = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      to.sin_port = htons(static_cast<std::uint16_t>(std::stoi(m[1].str())));
      if (::connect(upstream, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(upstream);
        upstream = -1;
      }
    }
    if (upstream >= 0) {
      const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
      // Relays only after the whole 200 reply has been written.
      if (::write(client, ok.data(), ok.size()) == static_cast<ssize_t>(ok.size())) Relay(client, upstream);
      ::close(upstream);
    }
    ::close(client);
  }

  // Copies bytes in both directions. It stops when a side closes or errors, a write comes up
  // short, or 10 s pass with no traffic.
  static void Relay(int a, int b) {
    char buf[4096];
    for (;;) {
      pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      if (::poll(fds, 2, 10000) <= 0) return;
      for (int i = 0; i < 2; ++i) {
        // A hangup or error also triggers a read, which then returns 0 or -1 and ends the relay.
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) return;
        if (::write(fds[1 - i].fd, buf, static_cast<size_t>(n)) != n) return;
      }
    }
  }

  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::string head_;
  std::thread thread_;
};

TEST_F(ClockServices, PtbThroughAnHttpProxyTunnel) {
  ConnectProxy proxy;
  auto proxy_url = url::Parse("http://127.0.0.1:" + std::to_string(proxy.Port()));
  ASSERT_TRUE(proxy_url.ok());
  auto [token, cancel] = WithTimeout(Token::Background(), 2s);
  // The proxy must carry the whole exchange: the CONNECT, then the TLS handshake and message
  // inside the tunnel.
  Result r = internal::QueryPtbVia(token, ptb->TimeUrl(), *ca_file, *proxy_url);
  cancel();
  ExpectConfirmed(r, kPtbConfirmed, "ptb");
  const std::string authority = "127.0.0.1:" + std::to_string(ptb->Port());
  // rfind at position 0 checks that the head starts with the CONNECT line naming the service's own
  // address and port.
  EXPECT_EQ(proxy.Head().rfind("CONNECT " + authority + " HTTP/1.1\r\n", 0), 0u);
  // Through the tunnel the service still sees exactly the handshake and the message.
  EXPECT_EQ(ptb->Requests().size(), 2u);
}

// ---- Paris ----

TEST_F(ClockServices, ParisAcceptsValidAnswersAndRejectsEveryMalformedOne) {
  // Each Paris answer shape, paired with whether the check must accept it. A redirect counts as a
  // failure, not something to follow.
  const std::vector<std::pair<ParisAnswer, bool>> cases = {
      {ParisAnswer::kValid, true},
      {ParisAnswer::kValidAgeZero, true},
      {ParisAnswer::kValidPaddedTo512, true},
      {ParisAnswer::kValidLeapAnnounced, true},
      {ParisAnswer::kAgeNonZero, false},
      {ParisAnswer::kAgeNotDecimal, false},
      {ParisAnswer::kServerError, false},
      {ParisAnswer::kRedirect, false},
      {ParisAnswer::kOversize, false},
      {ParisAnswer::kTooFewFields, false},
      {ParisAnswer::kTooManyFields, false},
      {ParisAnswer::kWrongId, false},
      {ParisAnswer::kFieldNotNumber, false},
      {ParisAnswer::kTimeBefore2000, false},
      {ParisAnswer::kTimeFrom2100, false},
      {ParisAnswer::kField4OutOfRange, false},
      {ParisAnswer::kDropConnection, false},
      {ParisAnswer::kSilent, false},
  };
  for (const auto& [answer, valid] : cases) {
    SCOPED_TRACE(std::string(testbed::ParisAnswerName(answer)));
    paris->SetAnswer(answer);
    // Cleared per case, so the one-request check below counts only this sample.
    paris->ClearRequests();
    Result r = Paris(paris->TimeUrl(), answer == ParisAnswer::kSilent ? 1s : 2s);
    if (valid) {
      ExpectConfirmed(r, kParisConfirmed, "paris");
      EXPECT_LE(std::llabs(r.time_delta_ms), kToleranceMs);
    } else {
      ExpectFailed(r, kParisUnavailable);
    }
    // Redirects are not followed: one request per sample.
    EXPECT_EQ(paris->Requests().size(), 1u);
  }
}

TEST_F(ClockServices, ParisMeasuresTheInjectedOffset) {
  for (Duration offset : {Duration(-1500ms), Duration(2500ms)}) {
    paris->SetOffset(offset);
    paris->SetDelay(30ms, 30ms);
    Result r = Paris(paris->TimeUrl());
    ExpectConfirmed(r, kParisConfirmed, "paris");
    const auto want = std::chrono::duration_cast<std::chrono::milliseconds>(offset).count();
    EXPECT_LE(std::llabs(r.time_delta_ms - want), kToleranceMs) << r.time_delta_ms << " vs " << want;
    EXPECT_GE(r.ping_ms, 60);
  }
}

TEST_F(ClockServices, ParisRequestCarriesTimerAndHeadersAndKeepsOtherParameters) {
  // The caller's timer=1 must be replaced in place by a 13-digit value, with lang and zone kept in
  // their order.
  Result r = Paris(paris->TimeUrl() + "?lang=fr&timer=1&zone=cet");
  ExpectConfirmed(r, kParisConfirmed, "paris");
  Result again = Paris(paris->TimeUrl());
  ExpectConfirmed(again, kParisConfirmed, "paris");
  auto reqs = paris->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  const auto& req = reqs[0];
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.path, "/gettime.php");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(req.query, m, std::regex("lang=fr&timer=([1-9][0-9]{12})&zone=cet"))) << req.query;
  EXPECT_EQ(testbed::HeaderValue(req, "Cache-Control"), "no-cache, no-store");
  EXPECT_EQ(testbed::HeaderValue(req, "Pragma"), "no-cache");
  EXPECT_EQ(testbed::HeaderValue(req, "Accept"), "text/plain");
  // The request must carry no cookie value.
  EXPECT_EQ(testbed::HeaderValue(req, "Cookie"), "");
  EXPECT_TRUE(std::regex_match(reqs[1].query, std::regex("timer=[1-9][0-9]{12}"))) << reqs[1].query;
  // The second request gets a new timer value, not the first one's.
  EXPECT_NE(reqs[1].query, "timer=" + m[1].str());
}

TEST_F(ClockServices, ParisRefusesUnsuitableAddresses) {
  std::string base = paris->TimeUrl();  // https://127.0.0.1:PORT/gettime.php
  std::string http = base;
  http.replace(0, 5, "http");
  std::string with_user = base;
  with_user.insert(8, "user:secret@");
  // Plain http, user information, a missing host and unparsable text must all be refused.
  for (const std::string& url : {http, with_user, std::string("https:///gettime.php"), std::string("::")}) {
    SCOPED_TRACE(url);
    ExpectFailed(Paris(url), kParisUnavailable);
  }
  // Refused addresses must fail before any request reaches the service.
  EXPECT_TRUE(paris->Requests().empty());
  // Without the test CA the certificate is not trusted.
  auto [token, cancel] = WithTimeout(Token::Background(), 2s);
  ExpectFailed(QueryParisClock(token, base, ""), kParisUnavailable);
  cancel();
}

// ---- Scheduling check ----

TEST_F(ClockServices, SchedulingCheckPrefersPtbAndFallsBackToParis) {
  // Opposite offsets show which service answered: about +1200 means PTB, about -800 means Paris.
  ptb->SetOffset(1200ms);
  paris->SetOffset(-800ms);
  {
    Result r = CheckSchedulingClock(Token::Background(), Endpoints());
    ExpectConfirmed(r, kPtbConfirmed, "ptb");
    EXPECT_LE(std::llabs(r.time_delta_ms - 1200), kToleranceMs);
    // While PTB answers, Paris is never asked.
    EXPECT_TRUE(paris->Requests().empty());
  }
  ptb->SetAnswer(PtbAnswer::kWrongC);
  {
    Result r = CheckSchedulingClock(Token::Background(), Endpoints());
    ExpectConfirmed(r, kParisConfirmed, "paris");
    // time_delta_ms + 800 near zero confirms the Paris offset of -800 ms.
    EXPECT_LE(std::llabs(r.time_delta_ms + 800), kToleranceMs);
  }
  paris->SetAnswer(ParisAnswer::kAgeNonZero);
  // When both services fail, the result carries the Paris failure message.
  ExpectFailed(CheckSchedulingClock(Token::Background(), Endpoints()), kParisUnavailable);
}

TEST_F(ClockServices, SchedulingCheckGivesPtbTwoSecondsThenAsksParis) {
  // Even with a silent PTB service, the check falls back to Paris and confirms.
  ptb->SetAnswer(PtbAnswer::kSilent);
  Result r = CheckSchedulingClock(Token::Background(), Endpoints());
  ExpectConfirmed(r, kParisConfirmed, "paris");
}

TEST_F(ClockServices, SchedulingCheckCanceled) {
  {
    auto [token, cancel] = WithCancel(Token::Background());
    cancel();
    // An already-cancelled token fails with kClockCanceled before any request goes out.
    ExpectFailed(CheckSchedulingClock(token, Endpoints()), kClockCanceled);
    ExpectFailed(CheckSchedulingClock(token, nullptr, "", ""), kClockCanceled);
    EXPECT_TRUE(ptb->Requests().empty());
  }
  {
    ptb->SetAnswer(PtbAnswer::kSilent);
    auto [token, cancel] = WithCancel(Token::Background());
    std::thread canceller([&, cancel = cancel] {
      // Cancelling during the silent PTB exchange must end the check as cancelled, without falling
      // back to Paris.
      if (AwaitRequests(ptb, 2)) cancel();
    });
    Result r = CheckSchedulingClock(token, Endpoints());
    canceller.join();
    ExpectFailed(r, kClockCanceled);
    EXPECT_TRUE(paris->Requests().empty());
  }
}

}  // namespace
}  // namespace tav::universitytime

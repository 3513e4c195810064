/*
 * Tests the libcurl-based client against loopback servers built with cpp-httplib that run in the
 * same process. The plain-HTTP tests check headers, bodies, request validation, redirects, body
 * limits, cookie jars, cancellation, deadlines, the connection hook and error messages. The HTTPS
 * test uses OpenSSL to make a throwaway certificate authority and checks extra trust. The HttpTest
 * fixture starts one TestServer per test, with routes from AddRoutes that share two atomics with
 * it: `release_` ends the slow route and `hits_` counts calls to /hello, so a test can prove that
 * a request was never sent. TestPki writes the CA, the server certificate and its key as PEM
 * files, which an SSLServer then loads.
 */
#include "base/http/http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "base/testsupport/testsupport.h"

namespace tav::http {
namespace {

using namespace std::chrono_literals;

// Lower-cases ASCII bytes one at a time; the cast to unsigned char keeps bytes above 0x7F from
// reaching std::tolower as negative values, which would be undefined.
std::string Lower(std::string s) {
  for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

// A loopback server on an ephemeral port, running until the object is destroyed.
class TestServer {
 public:
  // Binds before listening so the ephemeral port is known at once, then polls is_running so that
  // no test sends a request before the listen loop has started.
  explicit TestServer(std::unique_ptr<httplib::Server> server) : server_(std::move(server)) {
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(1ms);
  }
  // stop() makes listen_after_bind return on the server thread, so the join that follows can
  // complete.
  ~TestServer() {
    server_->stop();
    thread_.join();
  }
  int Port() const { return port_; }
  std::string Url(std::string_view path, std::string_view scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

 private:
  // Used by the thread started in the constructor; the destructor stops and joins that thread
  // before any member is destroyed.
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::thread thread_;
};

// Routes shared by the tests over plain HTTP.
void AddRoutes(httplib::Server& s, std::atomic<bool>& release, std::atomic<int>& hits) {
  // Counts each hit and echoes X-Test and User-Agent back as response headers, so tests can see
  // what the client actually sent.
  s.Get("/hello", [&](const httplib::Request& req, httplib::Response& res) {
    hits++;
    res.set_header("X-Reply", "Yes");
    res.set_header("X-Seen-Header", req.get_header_value("X-Test"));
    res.set_header("X-Seen-Agent", req.get_header_value("User-Agent"));
    res.set_content("hello world", "text/plain");
  });
  // Echoes the Content-Type, a '|' and then the raw body, so RequestBodies can check both the
  // encoding and the content type that the factories set.
  s.Post("/echo-body", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.get_header_value("Content-Type") + "|" + req.body, "text/plain");
  });
  s.Put("/echo-body",
        [](const httplib::Request& req, httplib::Response& res) { res.set_content("PUT|" + req.body, "text/plain"); });
  // A 404 with a body, showing that an error status comes back as a Response and not as an Error.
  s.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("not here", "text/plain");
  });
  // Start of the chain /r1 -> /r2 -> /final. The 5000-byte body here is larger than the 100-byte
  // limit in RedirectsFollowedOrNot, and it is the body seen when redirects are not followed.
  s.Get("/r1", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/r2", 302);
    res.set_content(std::string(5000, 'r'), "text/plain");
  });
  s.Get("/r2", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/final", 301); });
  // A 303 answer to a POST, after which the client must go on with GET; /final has only a GET
  // handler and reports the method it saw.
  s.Post("/r303", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/final", 303); });
  s.Get("/final", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("final " + req.method, "text/plain");
  });
  // 10000 bytes cycling through a..z, the same as the `full` string in BodyLimitReadsAtMostNBytes;
  // byte 27, for example, is 'b' because 27 % 26 is 1.
  s.Get("/big", [](const httplib::Request&, httplib::Response& res) {
    std::string body;
    for (int i = 0; i < 10000; ++i) body += static_cast<char>('a' + i % 26);
    res.set_content(body, "application/octet-stream");
  });
  // Sets sid to the query value v with Path=/, so the jar tests can tell which response stored a
  // cookie.
  s.Get("/set-cookie", [](const httplib::Request& req, httplib::Response& res) {
    res.set_header("Set-Cookie", "sid=" + req.get_param_value("v") + "; Path=/");
    res.set_content("set", "text/plain");
  });
  // Returns the Cookie request header verbatim; an empty body means that no cookie was sent.
  s.Get("/cookie", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.get_header_value("Cookie"), "text/plain");
  });
  // Trickles bytes until the client leaves, the test ends or 30 s pass (a type that the server
  // does not compress, so every byte travels at once).
  s.Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    // Taken once per request and captured by value, so each response has its own 30 s cap.
    auto start = std::chrono::steady_clock::now();
    // Called again and again by the server; each call sleeps 20 ms and writes one byte, so a
    // reader never reaches the end on its own. A failed write (the client left) returns false and
    // ends the stream.
    res.set_chunked_content_provider("application/octet-stream", [&release, start](size_t, httplib::DataSink& sink) {
      if (release || std::chrono::steady_clock::now() - start > 30s) {
        sink.done();
        return true;
      }
      std::this_thread::sleep_for(20ms);
      return sink.write(".", 1);
    });
  });
}

class HttpTest : public ::testing::Test {
 protected:
  // gtest makes a new fixture for every test, so each test gets a new server on a new port and
  // fresh counters.
  void SetUp() override {
    auto s = std::make_unique<httplib::Server>();
    AddRoutes(*s, release_, hits_);
    server_ = std::make_unique<TestServer>(std::move(s));
  }
  // release_ is set before the server is destroyed; otherwise a /slow stream could keep its
  // handler running for up to 30 s during shutdown.
  void TearDown() override {
    release_ = true;
    server_.reset();
  }
  // EXPECT rather than ASSERT, because gtest's ASSERT macros cannot be used in a function that
  // returns a value.
  Client NewClient(ClientOptions opts = {}) {
    auto c = Client::New(std::move(opts));
    EXPECT_TRUE(c.ok()) << c.error().Message();
    return std::move(c).value();
  }
  std::string Url(std::string_view path) const { return server_->Url(path); }

  // Shared with the route lambdas by reference; they are atomic because the handlers run on server
  // threads.
  std::atomic<bool> release_{false};
  std::atomic<int> hits_{0};
  std::unique_ptr<TestServer> server_;
};

TEST_F(HttpTest, RequestAndResponseBasics) {
  ClientOptions opts;
  opts.user_agent = "Tavolenda-Test/1.0";
  Client c = NewClient(opts);
  Request req = Request::Get(Url("/hello"));
  req.headers.emplace_back("X-Test", "abc");
  auto r = c.Do(Token::Background(), req);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hello world");
  EXPECT_FALSE(r->truncated);
  EXPECT_EQ(r->url, Url("/hello"));
  // Header lookup ignores case: X-REPLY finds the stored lower-case name, and the loop below
  // checks that every stored name is lower case.
  EXPECT_EQ(r->Header("X-REPLY"), "Yes");
  EXPECT_EQ(r->Header("x-seen-header"), "abc");
  EXPECT_EQ(r->Header("x-seen-agent"), "Tavolenda-Test/1.0");
  EXPECT_FALSE(r->Header("x-absent").has_value());
  for (const auto& [name, value] : r->headers) EXPECT_EQ(name, Lower(name)) << name;

  // A request header replaces the client's user agent.
  req.headers.emplace_back("User-Agent", "Custom/2");
  // The headers now hold X-Test and User-Agent, and the request's own agent must win over the
  // client option.
  r = c.Do(Token::Background(), req);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Header("x-seen-agent"), "Custom/2");

  // HEAD: headers, no body.
  r = c.Do(Token::Background(), Request::Head(Url("/hello")));
  // HEAD returns the same headers as GET but an empty body.
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "");
  EXPECT_EQ(r->Header("x-reply"), "Yes");

  // An error status is an answer, not an error.
  r = c.Do(Token::Background(), Request::Get(Url("/missing")));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "not here");
}

TEST_F(HttpTest, RequestBodies) {
  Client c = NewClient();
  // Each case pairs a request with the exact echo from /echo-body: content type, '|', body. In the
  // form case the blank becomes '+', and an '&' or '=' inside a value is escaped as %26 or %3D, so
  // it cannot split fields.
  struct Case {
    Request req;
    std::string want;
  } cases[] = {
      {Request::PostForm(Url("/echo-body"), {{"a b", "c&d=e"}, {"x", "\xc3\xbc"}, {"empty", ""}}),
       "application/x-www-form-urlencoded|a+b=c%26d%3De&x=%C3%BC&empty="},
      {Request::PostJson(Url("/echo-body"), R"({"id":1})"), R"(application/json|{"id":1})"},
      {[&] {
         // Built by hand, since only Get, Head, PostForm and PostJson have factories.
         Request r;
         r.method = "PUT";
         r.url = Url("/echo-body");
         r.body = "payload";
         return r;
       }(),
       "PUT|payload"},
  };
  for (const auto& tc : cases) {
    auto r = c.Do(Token::Background(), tc.req);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->body, tc.want);
  }
}

TEST_F(HttpTest, RefusesMalformedRequestsBeforeSending) {
  Client c = NewClient();
  Request bad_header = Request::Get(Url("/hello"));
  bad_header.headers.emplace_back("X-Injected", "a\r\nX-Evil: 1");
  Request bad_name = Request::Get(Url("/hello"));
  bad_name.headers.emplace_back("Bad Name", "v");
  Request lower_method = Request::Get(Url("/hello"));
  lower_method.method = "get";
  Request get_with_body = Request::Get(Url("/hello"));
  get_with_body.body = "x";
  Request bad_url = Request::Get(Url("/hello") + "\n");
  Request bad_scheme = Request::Get("file:///etc/passwd");
  // Each request must fail locally: a CR LF inside a header value, a blank in a header name, a
  // lower-case method, a body on GET, a trailing newline in the URL and a non-http scheme.
  for (const Request* r : {&bad_header, &bad_name, &lower_method, &get_with_body, &bad_url, &bad_scheme}) {
    EXPECT_FALSE(c.Do(Token::Background(), *r).ok()) << r->url;
  }
  // Each request targets /hello or no server at all, so a count of zero shows that nothing reached
  // the route.
  EXPECT_EQ(hits_.load(), 0);
}

TEST_F(HttpTest, RedirectsFollowedOrNot) {
  Client c = NewClient();
  Request follow = Request::Get(Url("/r1"));
  auto r = c.Do(Token::Background(), follow);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "final GET");
  EXPECT_EQ(r->url, Url("/final"));
  EXPECT_FALSE(r->Header("location").has_value()) << "headers of the final answer only";

  // The bodies of followed redirects do not count against the body limit.
  Request follow_limited = follow;
  // The 302 from /r1 carries 5000 bytes, far over the limit of 100, while the final 9-byte body
  // fits, so truncated stays false.
  follow_limited.max_body = 100;
  r = c.Do(Token::Background(), follow_limited);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->body, "final GET");
  EXPECT_FALSE(r->truncated);

  Request stay = follow;
  stay.follow_redirects = false;
  r = c.Do(Token::Background(), stay);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->Header("location"), "/r2");
  EXPECT_EQ(r->url, Url("/r1"));
  EXPECT_EQ(r->body, std::string(5000, 'r')) << "the redirect answer's own body";

  Request limited = follow;
  // /r1 needs two redirects (r1 -> r2 -> final), so a limit of one must fail rather than return
  // the second 3xx answer.
  limited.max_redirects = 1;
  EXPECT_FALSE(c.Do(Token::Background(), limited).ok());

  // A POST answered with 303 continues as GET.
  r = c.Do(Token::Background(), Request::PostForm(Url("/r303"), {{"k", "v"}}));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->body, "final GET");
}

TEST_F(HttpTest, BodyLimitReadsAtMostNBytes) {
  Client c = NewClient();
  std::string full;
  for (int i = 0; i < 10000; ++i) full += static_cast<char>('a' + i % 26);
  // With the 10000-byte body, a smaller limit keeps exactly that many bytes and sets truncated
  // (even at 0 and 9999), while an equal or larger limit keeps all of it without truncation. For
  // example, 513 keeps bytes 0..512, ending in 's' because 512 % 26 is 18.
  struct Case {
    std::optional<std::size_t> limit;
    std::size_t want_size;
    bool truncated;
  } cases[] = {{513, 513, true},      {0, 0, true},          {9999, 9999, true},
               {10000, 10000, false}, {20000, 10000, false}, {std::nullopt, 10000, false}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.limit ? std::to_string(*tc.limit) : "none");
    Request req = Request::Get(Url("/big"));
    req.max_body = tc.limit;
    auto r = c.Do(Token::Background(), req);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, full.substr(0, tc.want_size));
    EXPECT_EQ(r->truncated, tc.truncated);
  }

  // The same limit applies to a body sink; a sink error ends the transfer with that error.
  std::string sunk;
  Request req = Request::Get(Url("/big"));
  req.max_body = 700;
  // With a sink, parts go to `sunk` and Response::body stays empty, while the 700-byte limit still
  // cuts the stream.
  req.on_body = [&](std::string_view part) {
    sunk += part;
    return Error();
  };
  auto r = c.Do(Token::Background(), req);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->truncated);
  EXPECT_EQ(r->body, "");
  EXPECT_EQ(sunk, full.substr(0, 700));

  Error disk_full = Error::New("disk full");
  req.max_body.reset();
  // With max_body cleared, the sink fails on its first part; Is then finds disk_full wrapped
  // inside the returned error.
  req.on_body = [&](std::string_view) { return disk_full; };
  r = c.Do(Token::Background(), req);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(disk_full));
}

TEST_F(HttpTest, CookieJarBelongsToOneClient) {
  Client a = NewClient();
  Client b = NewClient();
  // Returns the body, or "<error>" on failure, so that a failed request shows up as a mismatch in
  // the EXPECT_EQ that follows.
  auto get = [&](const Client& c, std::string_view path, bool cookies = true) {
    Request req = Request::Get(Url(path));
    req.cookies = cookies;
    auto r = c.Do(Token::Background(), req);
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r.ok() ? r->body : std::string("<error>");
  };
  get(a, "/set-cookie?v=one");
  EXPECT_EQ(get(a, "/cookie"), "sid=one");
  EXPECT_EQ(get(b, "/cookie"), "") << "another client's jar is separate";
  EXPECT_EQ(get(a, "/cookie", false), "") << "a no-cookies request sends none";
  get(a, "/set-cookie?v=two", false);
  EXPECT_EQ(get(a, "/cookie"), "sid=one") << "a no-cookies request stores none";

  // Several sessions of one client share the jar: cookies survive a run of concurrent requests.
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  // Four threads make ten requests each across both clients; any answer other than the expected
  // cookie state is counted in `wrong`, which must stay zero.
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 5; ++j) {
        if (get(a, "/cookie") != "sid=one") wrong++;
        if (get(b, "/cookie") != "") wrong++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);

  a.ClearCookies();
  EXPECT_EQ(get(a, "/cookie"), "");
}

TEST_F(HttpTest, CookiesSetFromOutside) {
  Client c = NewClient();
  Cookie host_only;
  host_only.name = "JSESSIONID";
  host_only.value = "s3cr3t";
  host_only.http_only = true;
  Cookie other_path;
  other_path.name = "scoped";
  other_path.value = "1";
  other_path.path = "/elsewhere";
  // SetCookies returns an Error that tests false on success, hence ASSERT_FALSE here and
  // EXPECT_TRUE for the refusals below; the empty domain stores both cookies as host-only for
  // 127.0.0.1.
  ASSERT_FALSE(c.SetCookies(Url("/"), {host_only, other_path}));
  Request req = Request::Get(Url("/cookie"));
  auto r = c.Do(Token::Background(), req);
  ASSERT_TRUE(r.ok());
  // Only JSESSIONID is sent, because the other cookie's path /elsewhere does not cover /cookie.
  EXPECT_EQ(r->body, "JSESSIONID=s3cr3t");

  auto jar = c.Cookies();
  ASSERT_EQ(jar.size(), 2u);
  // The test does not rely on the jar's order, so the cookie is found by name.
  const Cookie& got = jar[0].name == "JSESSIONID" ? jar[0] : jar[1];
  EXPECT_EQ(got.value, "s3cr3t");
  EXPECT_EQ(got.domain, "127.0.0.1");
  EXPECT_TRUE(got.http_only);
  EXPECT_TRUE(got.host_only);
  EXPECT_FALSE(got.expires.has_value());

  // Unusable cookies are refused as a whole.
  Cookie foreign;
  foreign.name = "x";
  foreign.value = "y";
  foreign.domain = "example.org";
  Cookie tab;
  tab.name = "t";
  tab.value = "a\tb";
  Cookie newline;
  newline.name = "n";
  newline.value = "a\nb";
  // Each bad cookie comes paired with a good one; the count still being 2 afterwards shows that
  // none of the bad cookies was added.
  for (const Cookie& bad : {foreign, tab, newline}) {
    EXPECT_TRUE(c.SetCookies(Url("/"), {host_only, bad})) << bad.name;
  }
  // A URL that cannot be parsed is refused as well.
  EXPECT_TRUE(c.SetCookies("not a url", {host_only}));
  EXPECT_EQ(c.Cookies().size(), 2u);
}

TEST_F(HttpTest, CancellationEndsASlowTransferPromptly) {
  Client c = NewClient();
  // WithCancel gives a derived token together with the function that ends it.
  auto [token, cancel] = WithCancel(Token::Background());
  std::promise<void> first_bytes;
  std::atomic<bool> signalled{false};
  Request req = Request::Get(Url("/slow"));
  // Only the first part fulfils the promise; exchange makes later calls skip set_value, which may
  // be called only once.
  req.on_body = [&](std::string_view) {
    if (!signalled.exchange(true)) first_bytes.set_value();
    return Error();
  };
  // Do runs on its own thread with a copy of the token, so this thread can cancel once bytes have
  // surely arrived, while the transfer is mid-stream.
  auto done = std::async(std::launch::async, [&, tok = token] { return c.Do(tok, req); });
  first_bytes.get_future().wait();
  cancel();
  auto r = done.get();
  ASSERT_FALSE(r.ok()) << "the transfer ran to its end instead of stopping";
  EXPECT_TRUE(r.error().Is(ErrCanceled())) << r.error().Message();
  EXPECT_FALSE(r.error().Is(ErrTimeout()));
  // The message holds the method and the quoted URL, followed by the token's error text.
  EXPECT_EQ(r.error().Message(), "GET \"" + Url("/slow") + "\": context canceled");

  // A token that has already ended sends nothing.
  int before = hits_.load();
  // `token` has already ended, so Do must fail before connecting and hits_ stays the same.
  r = c.Do(token, Request::Get(Url("/hello")));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrCanceled()));
  EXPECT_EQ(hits_.load(), before);

  // The client keeps working after a cancelled transfer.
  EXPECT_TRUE(c.Do(Token::Background(), Request::Get(Url("/hello"))).ok());
}

TEST_F(HttpTest, DeadlinesOfRequestClientAndToken) {
  ClientOptions with_default;
  with_default.timeout = 200ms;
  Client defaulted = NewClient(with_default);
  Client plain = NewClient();

  Request own = Request::Get(Url("/slow"));
  own.timeout = 200ms;
  auto [short_token, cancel] = WithTimeout(Token::Background(), 200ms);

  // Each deadline is 200 ms while /slow would run for up to 30 s, so each case can only end by
  // time-out.
  struct Case {
    const char* name;
    const Client& client;
    Token token;
    Request req;
  } cases[] = {
      {"request deadline", plain, Token::Background(), own},
      {"client default", defaulted, Token::Background(), Request::Get(Url("/slow"))},
      {"token deadline", plain, short_token, Request::Get(Url("/slow"))},
  };
  // Whichever source caused it, the error must be ErrTimeout and ErrDeadlineExceeded, but never
  // ErrCanceled.
  for (const auto& tc : cases) {
    auto r = tc.client.Do(tc.token, tc.req);
    ASSERT_FALSE(r.ok()) << tc.name;
    EXPECT_TRUE(r.error().Is(ErrTimeout())) << tc.name << ": " << r.error().Message();
    EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded())) << tc.name;
    EXPECT_FALSE(r.error().Is(ErrCanceled())) << tc.name;
  }
  // Ends the timed token now that it is no longer used.
  cancel();

  // A request deadline replaces the client's default: a longer one lets a quick answer through.
  Request quick = Request::Get(Url("/hello"));
  quick.timeout = 30s;
  EXPECT_TRUE(defaulted.Do(Token::Background(), quick).ok());
}

TEST_F(HttpTest, ConnectionHookGetsTheClockTime) {
  // The hook's reading is compared with this clock's Now() after the call, so the hook must report
  // exactly what this clock gives and not the system time.
  FakeClock clock(std::chrono::system_clock::from_time_t(1'750'000'000));
  ClientOptions opts;
  opts.clock = &clock;
  Client fake = NewClient(opts);
  std::vector<Instant> seen;
  Request req = Request::Get(Url("/hello"));
  req.on_connected = [&](const Instant& at) { seen.push_back(at); };
  ASSERT_TRUE(fake.Do(Token::Background(), req).ok());
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].wall, clock.Now().wall);
  EXPECT_EQ(seen[0].mono, clock.Now().mono);

  // On the system clock the reading lies between the call and its return, for a new and a
  // reused connection alike.
  Client real = NewClient();
  // The first pass opens a connection and the second reuses it; each must report one reading that
  // lies between the surrounding system-clock readings.
  for (int i = 0; i < 2; ++i) {
    seen.clear();
    Instant before = SystemClock().Now();
    ASSERT_TRUE(real.Do(Token::Background(), req).ok());
    Instant after = SystemClock().Now();
    ASSERT_EQ(seen.size(), 1u) << "call " << i;
    EXPECT_LE(before.mono, seen[0].mono);
    EXPECT_LE(seen[0].mono, after.mono);
  }
  // A fresh connection is still reported once.
  seen.clear();
  // Forces a new connection although one from the loop above is still open for reuse.
  req.fresh_connection = true;
  ASSERT_TRUE(real.Do(Token::Background(), req).ok());
  EXPECT_EQ(seen.size(), 1u);
}

TEST_F(HttpTest, TransportErrorsNameTheRequestWithoutSecrets) {
  Client c = NewClient();
  // A port that was just free: nothing listens there.
  int port = 0;
  {
    // Binding port 0 lets the kernel pick a free loopback port; reading it back and then closing
    // the socket leaves nothing listening there, so the connection is refused.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port = ntohs(addr.sin_port);
    ::close(fd);
  }
  // The user information, the query and the fragment hold values that must not appear in the error
  // message.
  std::string url = "http://user:pw@127.0.0.1:" + std::to_string(port) + "/path?token=s3cr3t#frag";
  Request req = Request::Get(url);
  req.timeout = 60s;  // only a guard against a hanging test
  auto r = c.Do(Token::Background(), req);
  ASSERT_FALSE(r.ok());
  const std::string& msg = r.error().Message();
  // rfind(..., 0) == 0 checks that msg starts with the method and the URL cut down to scheme,
  // host, port and path.
  EXPECT_EQ(msg.rfind("GET \"http://127.0.0.1:" + std::to_string(port) + "/path\": ", 0), 0u) << msg;
  EXPECT_EQ(msg.find("s3cr3t"), std::string::npos);
  EXPECT_EQ(msg.find("pw"), std::string::npos);
  // A refused connection is a transport failure and not a time-out.
  EXPECT_FALSE(r.error().Is(ErrTimeout()));
}

// ---- HTTPS with a certificate authority made by the test ----

struct KeyFree {
  // Deleters for unique_ptr, so the OpenSSL objects are freed on every path, including early
  // returns from ASSERT.
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

// Sets both issuer and subject in the context, which extensions that refer to either certificate
// need; X509_add_ext stores a copy, so the local extension is freed afterwards.
void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  ASSERT_NE(ext, nullptr);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Makes a v3 certificate (version field 2) valid from one hour ago to one day ahead. With a null
// issuer it is self-signed: its issuer name is its own subject, and `signer` should then be `key`.
CertPtr MakeCert(EVP_PKEY* key, EVP_PKEY* signer, X509* issuer, const std::string& cn, bool ca, long serial) {
  CertPtr cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509* iss = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(iss));
  if (ca) {
    AddExt(cert.get(), iss, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(cert.get(), iss, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExt(cert.get(), iss, NID_basic_constraints, "CA:FALSE");
    AddExt(cert.get(), iss, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    AddExt(cert.get(), iss, NID_ext_key_usage, "serverAuth");
  }
  X509_sign(cert.get(), signer, EVP_sha256());
  return cert;
}

// Writes the certificate when one is given, otherwise the private key unencrypted; fclose is
// checked too, because buffered writes may only fail at that point.
bool WritePem(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return false;
  bool ok =
      cert ? PEM_write_X509(f, cert) == 1 : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  return std::fclose(f) == 0 && ok;
}

// A test CA and a server certificate for 127.0.0.1, in a temporary folder.
class TestPki {
 public:
  // ok_ stays false when the temporary folder is unusable or any write fails. Both keys are P-256
  // EC, and the server certificate is signed with the CA key.
  TestPki() {
    if (!tmp_.Ok()) return;
    dir_ = tmp_.Path();
    KeyPtr ca_key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    KeyPtr srv_key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    CertPtr ca = MakeCert(ca_key.get(), ca_key.get(), nullptr, "Tavolenda Test CA", true, 1);
    CertPtr srv = MakeCert(srv_key.get(), ca_key.get(), ca.get(), "localhost", false, 2);
    ok_ = WritePem(CaFile(), ca.get(), nullptr) && WritePem(CertFile(), srv.get(), nullptr) &&
          WritePem(KeyFile(), nullptr, srv_key.get());
  }
  bool ok() const { return ok_; }
  std::string CaFile() const { return dir_ + "/ca.pem"; }
  std::string CertFile() const { return dir_ + "/server.pem"; }
  std::string KeyFile() const { return dir_ + "/server.key"; }
  const std::string& Dir() const { return dir_; }

 private:
  testsupport::TempDir tmp_{"http-test-pki"};
  std::string dir_;
  bool ok_ = false;
};

TEST(HttpsTest, ExtraCaIsTrustedOnlyWhenGiven) {
  TestPki pki;
  ASSERT_TRUE(pki.ok());
  auto srv = std::make_unique<httplib::SSLServer>(pki.CertFile().c_str(), pki.KeyFile().c_str());
  ASSERT_TRUE(srv->is_valid());
  srv->Get("/secure", [](const httplib::Request&, httplib::Response& res) { res.set_content("tls ok", "text/plain"); });
  TestServer server(std::move(srv));

  // A client with only the system store must reject the test CA's certificate, with a verification
  // error rather than a time-out.
  auto system_only = Client::New();
  ASSERT_TRUE(system_only.ok());
  auto refused = system_only->Do(Token::Background(), Request::Get(server.Url("/secure", "https")));
  ASSERT_FALSE(refused.ok()) << "a certificate of an unknown authority was accepted";
  EXPECT_FALSE(refused.error().Is(ErrTimeout()));

  ClientOptions opts;
  opts.extra_ca_file = pki.CaFile();
  auto trusting = Client::New(opts);
  ASSERT_TRUE(trusting.ok()) << trusting.error().Message();
  for (int i = 0; i < 2; ++i) {  // a new and a reused session
    auto r = trusting->Do(Token::Background(), Request::Get(server.Url("/secure", "https")));
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->body, "tls ok");
  }

  // An absent file and a file without any PEM certificate must both make New fail.
  opts.extra_ca_file = pki.Dir() + "/absent.pem";
  EXPECT_FALSE(Client::New(opts).ok());
  FILE* f = std::fopen((pki.Dir() + "/garbage.pem").c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("not a certificate\n", f);
  std::fclose(f);
  opts.extra_ca_file = pki.Dir() + "/garbage.pem";
  EXPECT_FALSE(Client::New(opts).ok());
}

TEST(FormEncodeTest, EscapesLikeAForm) {
  EXPECT_EQ(FormEncode({}), "");
  // The blank becomes '+' while '+', '/', '?' and '%' are percent-encoded; letters and "-._~" stay
  // as they are, in names too.
  EXPECT_EQ(FormEncode({{"q", "a b+c/d?e"}, {"~ok-._", "%"}}), "q=a+b%2Bc%2Fd%3Fe&~ok-._=%25");
}

}  // namespace
}  // namespace tav::http

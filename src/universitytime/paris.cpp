// The French legal-time reference clock: one HTTPS GET of "/gettime.php?timer=ID", answered with
// "ID SERVER_MS X LEAP Y".
#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/crypto/crypto.h"
#include "base/http/http.h"
#include "base/url/url.h"
#include "universitytime/internal.h"
#include "universitytime/universitytime.h"

namespace tav::universitytime {

namespace {

// The request allows one byte more than this (kMaxBody + 1), so a body that is too large shows up
// as longer than kMaxBody instead of being cut silently to size.
constexpr std::size_t kMaxBody = 512;
constexpr std::chrono::seconds kHandshakeTimeout{4};

// Every failure produces the same record; the reason is not kept.
Result Unavailable() { return internal::Failed(kParisUnavailable); }

// Connection times posted by the transport; never blocks, keeps at most two.
class ConnectionTimes {
 public:
  void Post(const Instant& t) {
    std::lock_guard<std::mutex> g(mu_);
    // Posts past the second are dropped, but count_ stays at 2, so Single still reports several
    // connections.
    if (count_ < slots_.size()) slots_[count_++] = t;
  }
  // The one recorded time; nothing when none or more than one was recorded.
  std::optional<Instant> Single() {
    std::lock_guard<std::mutex> g(mu_);
    // A second connection makes the start of the round trip ambiguous, so no single time is
    // returned.
    if (count_ != 1) return std::nullopt;
    return slots_[0];
  }

 private:
  // Guards slots_ and count_ against concurrent Post and Single calls.
  std::mutex mu_;
  std::array<Instant, 2> slots_{};
  std::size_t count_ = 0;
};

// Decodes a query component ('+' is a blank).
std::optional<std::string> QueryUnescape(std::string_view s) {
  // '+' is turned into a blank before percent-decoding, so "%2B" still decodes to a literal plus:
  // "a+b%2B" becomes "a b+".
  std::string plus(s);
  for (char& c : plus) {
    if (c == '+') c = ' ';
  }
  auto out = url::Unescape(plus);
  if (!out.ok()) return std::nullopt;
  return *out;
}

// The query with `timer` set to `id` and every other parameter kept (parameters sorted by name;
// malformed pairs dropped).
std::string WithTimer(const url::URL& u, const std::string& id) {
  // std::map sorts the names. Values of a repeated name keep their original order.
  std::map<std::string, std::vector<std::string>> params;
  std::string_view rest = u.has_query ? std::string_view(u.raw_query) : std::string_view();
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    // Empty pairs, as from "&&", and any pair that contains ';' are dropped entirely.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    auto eq = pair.find('=');
    auto key = QueryUnescape(pair.substr(0, eq));
    // A name without '=' gets an empty value, so "flag" is written back as "flag=".
    auto value = QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key || !value) continue;
    params[*key].push_back(*value);
  }
  // Any timer values already present are replaced by the single id. For example, "b=2&timer=5&a=1"
  // becomes "a=1&b=2&timer=<id>".
  params["timer"] = {id};
  std::string out;
  for (const auto& [key, values] : params) {
    for (const auto& value : values) {
      if (!out.empty()) out += '&';
      out += url::QueryEscape(key) + "=" + url::QueryEscape(value);
    }
  }
  return out;
}

// Length of the white-space character at s[i] (as strings.Fields sees Unicode white space),
// 0 when there is none.
std::size_t SpaceAt(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  // The ASCII cases are space and tab through carriage return. The two-byte cases are the UTF-8
  // encodings of U+0085 and U+00A0.
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c == 0xC2 && i + 1 < s.size() && (b(i + 1) == 0x85 || b(i + 1) == 0xA0)) return 2;
  // A three-byte sequence needs both following bytes; a shorter tail at the end counts as not
  // white space.
  if (i + 2 >= s.size()) return 0;
  const unsigned char c1 = b(i + 1);
  const unsigned char c2 = b(i + 2);
  if (c == 0xE1 && c1 == 0x9A && c2 == 0x80) return 3;  // U+1680
  if (c == 0xE2 && c1 == 0x80 && (c2 <= 0x8A || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF)) {
    return 3;  // U+2000-200A, U+2028, U+2029, U+202F
  }
  if (c == 0xE2 && c1 == 0x81 && c2 == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && c1 == 0x80 && c2 == 0x80) return 3;  // U+3000
  return 0;
}

std::vector<std::string_view> Fields(std::string_view s) {
  // Splits on runs of white space, so leading, trailing or repeated spaces give no empty fields:
  // "1 2  3\n" gives "1", "2", "3". Other bytes, including invalid UTF-8, belong to a field.
  std::vector<std::string_view> out;
  std::size_t i = 0;
  std::size_t start = std::string_view::npos;
  while (i < s.size()) {
    const std::size_t n = SpaceAt(s, i);
    if (n > 0) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
      i += n;
      continue;
    }
    if (start == std::string_view::npos) start = i;
    ++i;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

// "Age" absent, or an unsigned decimal equal to zero.
bool FreshAge(const http::Response& resp) {
  // "0" and "000" count as fresh. An empty value, any non-zero digit, or a blank such as " 0"
  // counts as stale.
  auto age = resp.Header("Age");
  if (!age) return true;
  if (age->empty()) return false;
  for (char c : *age) {
    if (c != '0') return false;
  }
  return true;
}

}  // namespace

namespace internal {

std::optional<double> ParisServerMs(std::string_view body, std::string_view id) {
  const std::vector<std::string_view> fields = Fields(body);
  // The first field must equal the request id byte for byte, and there must be exactly five
  // fields.
  if (fields.size() != 5 || fields[0] != id) return std::nullopt;
  double numbers[4];
  // All four numeric fields must parse, even though only the server time and the leap field are
  // checked further.
  for (std::size_t i = 1; i < 5; ++i) {
    auto v = internal::ParseFiniteFloat(fields[i]);
    if (!v) return std::nullopt;
    numbers[i - 1] = *v;
  }
  const double server_ms = numbers[0];
  const double leap_ms = numbers[2];
  if (!internal::PlausibleReferenceMs(server_ms)) return std::nullopt;
  // A leap field of zero passes; any other leap value must also fall in the 2000–2099 window.
  if (leap_ms != 0 && !internal::PlausibleReferenceMs(leap_ms)) return std::nullopt;
  return server_ms;
}

}  // namespace internal

Result QueryParisClock(const Token& token, const std::string& url_text, const std::string& extra_ca_file) {
  auto target = url::Parse(url_text);
  // Only https URLs with a host and no user information are queried; anything else fails before
  // any network access.
  if (!target.ok() || target->scheme != "https" || !target->has_authority || target->host.empty() || target->has_user) {
    return Unavailable();
  }
  // The random number, written in decimal, is the timer the answer must echo as its first field.
  auto timer = crypto::RandomUniform(1'000'000'000'000ULL, 10'000'000'000'000ULL);
  if (!timer.ok()) return Unavailable();
  const std::string id = std::to_string(*timer);
  url::URL request_url = *target;
  request_url.has_query = true;
  request_url.raw_query = WithTimer(*target, id);
  // The fragment is dropped so it is never part of the request text.
  request_url.has_fragment = false;
  request_url.fragment.clear();

  Clock& clock = token.clock();
  http::ClientOptions options;
  // Bounds connection setup only; the token passed to Do is what bounds the rest of the request.
  options.connect_timeout = kHandshakeTimeout;
  options.extra_ca_file = extra_ca_file;
  options.clock = &clock;
  // A client of its own for this one query: no shared connections, no cookie jar in common.
  auto client = http::Client::New(options);
  if (!client.ok()) return Unavailable();

  // Held through a shared pointer, so the callback's copy keeps the recorder alive for as long as
  // the client holds the callback.
  auto times = std::make_shared<ConnectionTimes>();
  http::Request req = http::Request::Get(request_url.String());
  req.headers = {{"Cache-Control", "no-cache, no-store"}, {"Pragma", "no-cache"}, {"Accept", "text/plain"}};
  req.follow_redirects = false;
  req.cookies = false;
  // A fresh connection means on_connected reports a time for this request's own connection, which
  // becomes t0.
  req.fresh_connection = true;
  req.max_body = kMaxBody + 1;
  req.on_connected = [times](const Instant& t) { times->Post(t); };

  auto resp = client->Do(token, req);
  // t1 is read before any checks, so validation does not add to the measured round trip.
  const Instant t1 = clock.Now();
  if (!resp.ok()) return Unavailable();
  if (resp->status != 200 || !FreshAge(*resp)) return Unavailable();
  if (resp->truncated || resp->body.size() > kMaxBody) return Unavailable();
  if (token.Err()) return Unavailable();
  const std::optional<Instant> t0 = times->Single();
  if (!t0) return Unavailable();
  // The round trip runs from the connection time to the end of the response, so it includes the
  // TLS handshake and the request itself.
  const Duration round_trip = t1.Sub(*t0);
  if (!StableClockSample(*t0, t1, round_trip)) return Unavailable();

  const std::optional<double> answer = internal::ParisServerMs(resp->body, id);
  if (!answer) return Unavailable();
  const double server_ms = *answer;
  // Half the round trip plus 10 ms may be at most one second: a 1980 ms round trip gives 990 + 10
  // = 1000 and passes, while 1982 ms gives 1001 and fails.
  if (round_trip / 2 + std::chrono::milliseconds(10) > std::chrono::seconds(1)) return Unavailable();

  const double round_trip_ms = internal::Millis(round_trip);
  std::int64_t delta = 0;
  if (!internal::RoundHalfAwayFromZero(
          server_ms - static_cast<double>(internal::UnixMillis(t0->wall)) - round_trip_ms / 2, &delta)) {
    return Unavailable();
  }
  // The ping is truncated to whole milliseconds, and t1 is recorded as the moment of measurement.
  const auto ping = std::chrono::duration_cast<std::chrono::milliseconds>(round_trip).count();
  return internal::Confirmed(kParisConfirmed, "paris", ping, delta, t1);
}

}  // namespace tav::universitytime

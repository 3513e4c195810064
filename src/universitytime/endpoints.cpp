// The reference clocks' addresses (profile settings) and the proxy choice for the PTB dial.
#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <nlohmann/json.hpp>
#include <string>

#include "environment/environment.h"
#include "universitytime/internal.h"
#include "universitytime/universitytime.h"

namespace tav::universitytime {

namespace {

// Lowers ASCII letters only; every other byte, including UTF-8 sequences, is kept as it is, so
// host matching ignores case only for A to Z.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Strips only blanks and tabs. Other white space, such as a newline, stays in the entry and then
// keeps it from matching.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The upper-case variable wins whenever it is non-empty. An upper-case variable set to empty text
// falls through to the lower-case one, because an empty value cannot be told apart from an unset
// one here.
std::string FirstSet(const environment::EnvReader& env, std::string_view upper, std::string_view lower) {
  std::string v = env(upper);
  if (v.empty()) v = env(lower);
  return v;
}

// One NO_PROXY entry against a lower-case host (address or name).
bool NoProxyMatches(std::string_view raw_entry, const std::string& host) {
  // An entry that is empty after trimming, as from ",," or a trailing comma, matches nothing
  // rather than everything.
  std::string entry = Lower(Trim(raw_entry));
  if (entry.empty()) return false;
  if (entry == "*") return true;
  boost::system::error_code ec;
  const auto host_address = boost::asio::ip::make_address(host, ec);
  const bool host_is_address = !ec;
  if (entry.find('/') != std::string::npos) {
    if (!host_is_address) return false;
    // Families never mix: a v4 host against a v6 block fails make_network_v4, and a v6 host
    // against a v4 block fails make_network_v6, so both give no match.
    if (host_address.is_v4()) {
      auto net = boost::asio::ip::make_network_v4(entry, ec);
      if (ec) return false;
      return (host_address.to_v4().to_uint() & net.netmask().to_uint()) == net.network().to_uint();
    }
    auto net = boost::asio::ip::make_network_v6(entry, ec);
    if (ec) return false;
    // Both sides are reduced to the entry's prefix length before comparing. For example, host
    // 2001:db8::5 with entry 2001:db8::/32 gives 2001:db8::/32 on both sides.
    auto hosts = boost::asio::ip::network_v6(host_address.to_v6(), net.prefix_length()).canonical();
    return hosts == net.canonical();
  }
  // "host:port" and "[v6]:port": the port is not compared.
  if (entry.front() == '[') {
    // "[::1]:8080" becomes "::1"; a bracket that is never closed makes the entry match nothing.
    auto close = entry.find(']');
    if (close == std::string::npos) return false;
    entry = entry.substr(1, close - 1);
  } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
    entry = entry.substr(0, entry.find(':'));
  }
  auto entry_address = boost::asio::ip::make_address(entry, ec);
  // A literal address entry matches only an equal address host, never a host name.
  if (!ec) return host_is_address && entry_address == host_address;
  // "*.example.com" is treated like ".example.com".
  if (entry.rfind("*.", 0) == 0) entry.erase(0, 1);
  if (entry.front() == '.') {
    // A leading dot matches strict subdomains only: ".example.com" matches "a.example.com" but not
    // "example.com", which is shorter than the entry.
    return host.size() > entry.size() && host.compare(host.size() - entry.size(), entry.size(), entry) == 0;
  }
  if (host == entry) return true;
  // A bare name matches itself and any subdomain. "example.com" matches "a.example.com" because a
  // dot comes before the suffix, but it does not match "badexample.com".
  return host.size() > entry.size() + 1 && host.compare(host.size() - entry.size(), entry.size(), entry) == 0 &&
         host[host.size() - entry.size() - 1] == '.';
}

}  // namespace

ClockEndpoints DefaultClockEndpoints() {
  ClockEndpoints out;
  // The profile's clock settings sit beside the members the environment module decodes.
  nlohmann::json config = nlohmann::json::parse(environment::EmbeddedConfig(), nullptr, false);
  const std::string name(environment::BuildEnvironment());
  // The profile is picked by the build environment's name. A missing profile, or a value that is
  // not a string, leaves that URL at its default.
  if (config.is_object() && config.contains(name) && config[name].is_object()) {
    const nlohmann::json& profile = config[name];
    if (auto it = profile.find("ptbClockUrl"); it != profile.end() && it->is_string()) out.ptb_url = *it;
    if (auto it = profile.find("parisClockUrl"); it != profile.end() && it->is_string()) out.paris_url = *it;
  }
#ifdef TAV_CLOCK_EXTRA_CA_FILE
  // The extra trust anchor is fixed at compile time and is not read from the profile.
  out.extra_ca_file = TAV_CLOCK_EXTRA_CA_FILE;
#endif
  return out;
}

namespace internal {

tav::Result<std::optional<url::URL>> ProxyFromEnvironment(std::string_view scheme, std::string_view host,
                                                          const environment::EnvReader& env) {
  const std::string h = Lower(host);
  // The host is lowered once. An empty host or "localhost" goes direct before any environment
  // variable is read.
  if (h.empty() || h == "localhost") return std::optional<url::URL>();
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(h, ec);
  if (!ec && address.is_loopback()) return std::optional<url::URL>();

  // Only the exact scheme "https" selects HTTPS_PROXY; every other scheme text reads HTTP_PROXY.
  const std::string proxy_text =
      scheme == "https" ? FirstSet(env, "HTTPS_PROXY", "https_proxy") : FirstSet(env, "HTTP_PROXY", "http_proxy");
  // With no proxy set, NO_PROXY is never consulted.
  if (proxy_text.empty()) return std::optional<url::URL>();
  const std::string no_proxy = FirstSet(env, "NO_PROXY", "no_proxy");
  std::string_view rest = no_proxy;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string_view entry = rest.substr(0, comma);
    // Entries are tested in order, and the first match makes the connection direct.
    if (NoProxyMatches(entry, h)) return std::optional<url::URL>();
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }

  std::string with_scheme = proxy_text.find("://") == std::string::npos ? "http://" + proxy_text : proxy_text;
  auto proxy = url::Parse(with_scheme);
  if (!proxy.ok()) return Errorf("invalid proxy address %q: %w", proxy_text, proxy.error());
  // An explicit scheme other than http, such as https or socks5, is an error rather than a direct
  // connection.
  if (proxy->scheme != "http") return Errorf("unsupported proxy scheme %q", proxy->scheme);
  if (proxy->host.empty()) return Errorf("invalid proxy address %q", proxy_text);
  return std::optional<url::URL>(std::move(*proxy));
}

}  // namespace internal

}  // namespace tav::universitytime

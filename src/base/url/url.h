// URLs as the portal rules need them: parsing into components with the escaped path and raw
// query kept exactly as written, and reference resolution (RFC 3986, section 5.2).
#pragma once

#include <string>
#include <string_view>

#include "base/errors/errors.h"

namespace tav::url {

struct URL {
  std::string scheme;  // lower-cased; empty for a relative reference
  bool has_authority = false;
  bool has_user = false;  // user information present before the host
  std::string user;       // raw user information (without '@')
  std::string host;       // host name without port (IPv6 without brackets); as written
  std::string port;       // digits, or empty
  std::string opaque;     // for "scheme:opaque" URLs without authority and without leading '/'
  std::string raw_path;   // escaped path as written (after dot-segment removal when resolved)
  bool has_query = false;
  std::string raw_query;  // without '?'
  bool has_fragment = false;
  std::string fragment;  // without '#', raw

  // The unescaped path.
  std::string Path() const;
  // host[:port], IPv6 hosts in brackets.
  std::string HostPort() const;
  bool IsAbsolute() const { return !scheme.empty(); }
  std::string String() const;
};

// Parses an absolute URL or a relative reference. Fails on control characters, bad escapes,
// a bad port, or a colon in the first segment of a relative path.
Result<URL> Parse(std::string_view text);

// Resolves `ref` against `base` (RFC 3986, 5.2.2), removing dot segments.
URL Resolve(const URL& base, const URL& ref);

// Parses `href` and resolves it against `base`; fails when either does not parse.
Result<URL> ResolveText(std::string_view base, std::string_view href);

// Decodes %XX escapes; fails on a malformed escape.
Result<std::string> Unescape(std::string_view s);

// Escapes a text for a query component (application/x-www-form-urlencoded: blanks become '+').
std::string QueryEscape(std::string_view s);

}  // namespace tav::url

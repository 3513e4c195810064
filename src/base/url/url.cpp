// Hand-written on purpose: the portal rules compare escaped paths and raw queries exactly as
// written, which a normalising URL library would rewrite.
#include "base/url/url.h"

#include <cctype>
#include <vector>

namespace tav::url {

namespace {

// ASCII-only checks that, unlike isalpha and isdigit, do not depend on the C locale.
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// Gives the value of one hex digit in either case, or -1 so callers can reject a bad escape.
int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Wraps the reason with the full input text, so every parse error shows what was parsed.
Error ParseError(std::string_view text, const std::string& why) {
  return Errorf("parse %q: %s", std::string(text), why);
}

// True when every '%' is followed by two hex digits; other characters are not checked. "%41"
// passes, while "%4" and "%G1" fail.
bool ValidEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // Both digits must exist: with '%' at index i, index i + 2 must still be inside the string.
      if (i + 2 >= s.size()) return false;
      if (HexVal(s[i + 1]) < 0 || HexVal(s[i + 2]) < 0) return false;
      i += 2;
    }
  }
  return true;
}

// Removes '.' and '..' segments from a slash-separated path. It keeps a leading '/', and keeps a
// trailing '/' when the last segment was a dot segment or empty. For "/b/c/./../g", the segments
// are b, c, ., .., g; '.' is dropped and '..' pops c, leaving "/b/g". A '..' with nothing to pop
// is dropped, so "/../g" gives "/g".
std::string RemoveDotSegments(const std::string& path) {
  if (path.empty()) return path;
  std::vector<std::string> out;
  size_t i = 0;
  bool absolute = path[0] == '/';
  if (absolute) i = 1;
  bool trailing_slash = false;
  // The bound includes path.size(), so a path ending in '/' yields a final empty segment. That
  // segment is kept and restores the trailing slash, so "/a/" stays "/a/".
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string seg = path.substr(i, j - i);
    bool last = j == path.size();
    if (seg == ".") {
      // "/a/." ends with a dot segment, so the result gets a trailing slash: "/a/".
      trailing_slash = last;
    } else if (seg == "..") {
      if (!out.empty()) out.pop_back();
      trailing_slash = last;
    } else {
      out.push_back(seg);
      trailing_slash = false;
    }
    i = j + 1;
    if (last) break;
  }
  std::string result = absolute ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k) result += '/';
    result += out[k];
  }
  // The back check avoids a doubled slash. For "/." the output list is empty and the result is
  // just "/".
  if (trailing_slash && (result.empty() || result.back() != '/')) result += '/';
  return result;
}

// Joins a relative reference path to the base path, keeping everything up to and including the
// base's last '/'. "/b/c/d;p" and "g" give "/b/c/g".
std::string Merge(const URL& base, const std::string& ref_path) {
  if (base.has_authority && base.raw_path.empty()) return "/" + ref_path;
  size_t slash = base.raw_path.rfind('/');
  // A base path without any slash contributes nothing.
  if (slash == std::string::npos) return ref_path;
  return base.raw_path.substr(0, slash + 1) + ref_path;
}

}  // namespace

// Falls back to the escaped text when it does not decode, so this never fails.
std::string URL::Path() const {
  auto r = Unescape(raw_path);
  return r.ok() ? *r : raw_path;
}

std::string URL::HostPort() const {
  // A host containing ':' is written in brackets, so its colons are not read as the port
  // separator.
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (!port.empty()) h += ":" + port;
  return h;
}

// Joins the kept components back into text without escaping them again.
std::string URL::String() const {
  std::string s;
  if (!scheme.empty()) s += scheme + ":";
  if (!opaque.empty()) {
    s += opaque;
  } else {
    if (has_authority) {
      s += "//";
      if (has_user) s += user + "@";
      s += HostPort();
    }
    // With an authority, a path not starting with '/' would run into the host, so a slash is
    // inserted.
    if (has_authority && !raw_path.empty() && raw_path[0] != '/') s += '/';
    s += raw_path;
  }
  if (has_query) s += "?" + raw_query;
  if (has_fragment) s += "#" + fragment;
  return s;
}

Result<URL> Parse(std::string_view text) {
  // Control bytes and DEL are refused anywhere in the input, including the fragment, before any
  // splitting.
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return ParseError(text, "net/url: invalid control character in URL");
  }
  URL u;
  std::string_view rest = text;
  // The fragment is cut off first, so a '?' or ':' inside it does not affect the other parts.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    u.has_fragment = true;
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  // Scheme: a letter followed by letters, digits, '+', '-', '.' up to ':'.
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    // The loop stops at the first character that cannot belong to a scheme. A scheme is taken only
    // when that character is ':'. "1ab:c" stops at once on the digit, so it gets no scheme.
    if (IsAlpha(c)) continue;
    if (i > 0 && (IsDigit(c) || c == '+' || c == '-' || c == '.')) continue;
    if (c == ':') {
      // ":nothing" would have an empty scheme.
      if (i == 0) return ParseError(text, "missing protocol scheme");
      u.scheme = std::string(rest.substr(0, i));
      // Stored lower-cased, so "HTTPS" becomes "https".
      for (char& sc : u.scheme) sc = static_cast<char>(std::tolower(static_cast<unsigned char>(sc)));
      rest = rest.substr(i + 1);
    }
    break;
  }
  // The query is split off before the authority and path are read, so neither can absorb it.
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.has_query = true;
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  // A scheme followed by anything but '/' makes the URL opaque, as in "javascript:void(0)". No
  // authority, path or escape checks apply to it.
  if (!u.scheme.empty() && !rest.empty() && rest[0] != '/') {
    u.opaque = std::string(rest);
    return u;
  }
  if (u.scheme.empty()) {
    // A colon in the first segment of a relative path would read as a scheme.
    size_t colon = rest.find(':');
    size_t slash = rest.find('/');
    // Only a colon before the first slash counts. "1ab:c" has no scheme and is refused, while
    // "./1ab:c" passes.
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
      return ParseError(text, "first path segment in URL cannot contain colon");
    }
  }
  if (rest.substr(0, 2) == "//") {
    rest = rest.substr(2);
    size_t end = rest.find('/');
    std::string_view authority = rest.substr(0, end);
    // Without a slash, the authority runs to the end and the path is empty.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    u.has_authority = true;
    // The last '@' separates the user information, so any earlier '@' stays in user.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      u.has_user = true;
      u.user = std::string(authority.substr(0, at));
      authority = authority.substr(at + 1);
    }
    std::string_view hostport = authority;
    // A bracketed IPv6 host keeps its colons, and a port may only follow the closing bracket.
    if (!hostport.empty() && hostport[0] == '[') {
      size_t close = hostport.find(']');
      if (close == std::string_view::npos) return ParseError(text, "missing ']' in host");
      u.host = std::string(hostport.substr(1, close - 1));
      std::string_view after = hostport.substr(close + 1);
      if (!after.empty()) {
        if (after[0] != ':') return ParseError(text, "invalid port after host");
        u.port = std::string(after.substr(1));
      }
    } else if (auto colon = hostport.rfind(':'); colon != std::string_view::npos) {
      u.host = std::string(hostport.substr(0, colon));
      u.port = std::string(hostport.substr(colon + 1));
    } else {
      u.host = std::string(hostport);
    }
    // An empty port passes; "host:8x" fails here.
    for (char c : u.port) {
      if (!IsDigit(c)) return ParseError(text, "invalid port " + Quote(":" + u.port) + " after host");
    }
    for (char c : u.host) {
      if (c == ' ' || c == '<' || c == '>' || c == '"') return ParseError(text, "invalid character in host name");
    }
    if (!ValidEscapes(u.host)) return ParseError(text, "invalid URL escape in host");
  }
  // Only escapes are checked in the path; all other characters are kept as written.
  if (!ValidEscapes(rest)) return ParseError(text, "invalid URL escape");
  u.raw_path = std::string(rest);
  return u;
}

// Takes components from the reference from the first one it defines onward, and from the base
// before that. The fragment always comes from the reference.
URL Resolve(const URL& base, const URL& ref) {
  URL t;
  if (!ref.scheme.empty()) {
    t = ref;
    t.raw_path = RemoveDotSegments(ref.raw_path);
    return t;
  }
  t.scheme = base.scheme;
  if (ref.has_authority) {
    t.has_authority = true;
    t.has_user = ref.has_user;
    t.user = ref.user;
    t.host = ref.host;
    t.port = ref.port;
    t.raw_path = RemoveDotSegments(ref.raw_path);
    t.has_query = ref.has_query;
    t.raw_query = ref.raw_query;
  } else {
    t.has_authority = base.has_authority;
    t.has_user = base.has_user;
    t.user = base.user;
    t.host = base.host;
    t.port = base.port;
    t.opaque = base.opaque;
    // An empty reference path keeps the base path. It also keeps the base query unless the
    // reference has its own: "?y" against "/b/c/d;p?q" gives "/b/c/d;p?y".
    if (ref.raw_path.empty()) {
      t.raw_path = base.raw_path;
      t.has_query = ref.has_query ? true : base.has_query;
      t.raw_query = ref.has_query ? ref.raw_query : base.raw_query;
    } else {
      // A reference path replaces any opaque part of the base.
      t.opaque.clear();
      if (ref.raw_path[0] == '/') {
        t.raw_path = RemoveDotSegments(ref.raw_path);
      } else {
        // A relative path is merged with the base directory, then cleaned. "../g" against
        // "/b/c/d;p" becomes "/b/c/../g", then "/b/g".
        t.raw_path = RemoveDotSegments(Merge(base, ref.raw_path));
      }
      t.has_query = ref.has_query;
      t.raw_query = ref.raw_query;
    }
  }
  t.has_fragment = ref.has_fragment;
  t.fragment = ref.fragment;
  return t;
}

// The base is parsed first, so a bad base is reported even when href is also bad.
Result<URL> ResolveText(std::string_view base, std::string_view href) {
  auto b = Parse(base);
  if (!b.ok()) return b.error();
  auto r = Parse(href);
  if (!r.ok()) return r.error();
  return Resolve(*b, *r);
}

Result<std::string> Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // The error quotes the rest of the text from the short escape onward. A bad digit instead
    // quotes the three-character escape.
    if (i + 2 >= s.size()) return Errorf("invalid URL escape %q", std::string(s.substr(i)));
    int hi = HexVal(s[i + 1]);
    int lo = HexVal(s[i + 2]);
    if (hi < 0 || lo < 0) return Errorf("invalid URL escape %q", std::string(s.substr(i, 3)));
    // Decoded bytes are appended as they are, so "%C3%A4" gives two bytes. Whether they form valid
    // UTF-8 is not checked.
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// Keeps ASCII letters, digits and -_.~, turns a space into '+', and writes every other byte as %XX
// with upper-case digits. "a b&c" becomes "a+b%26c".
std::string QueryEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    // Unsigned, so the shifts give both nibbles of bytes from 0x80 up as indices 0 to 15.
    auto u = static_cast<unsigned char>(c);
    if (IsAlpha(c) || IsDigit(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[u >> 4];
      out += hex[u & 15];
    }
  }
  return out;
}

}  // namespace tav::url

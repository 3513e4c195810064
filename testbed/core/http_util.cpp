/*
 * Hand-written helpers for HTTP request and answer text: splitting and decoding query and form
 * fields, encoding query components, finding a cookie, escaping HTML and splitting a target at its
 * "?".
 */
#include "testbed/core/http_util.h"

namespace tav::testbed::core {
namespace {

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Parts are split first and decoded afterwards, so an encoded %26 or %3B stays inside its value.
// Empty parts are skipped, e.g. "a=1&&b" gives (a,1) and (b,"").
Fields Split(std::string_view text, bool semicolon) {
  Fields out;
  size_t start = 0;
  // The <= also handles the last part, the one after the final separator.
  while (start <= text.size()) {
    size_t end = start;
    while (end < text.size() && text[end] != '&' && !(semicolon && text[end] == ';')) ++end;
    std::string_view part = text.substr(start, end - start);
    if (!part.empty()) {
      size_t eq = part.find('=');
      if (eq == std::string_view::npos) {
        out.emplace_back(FormDecode(part), "");
      } else {
        out.emplace_back(FormDecode(part.substr(0, eq)), FormDecode(part.substr(eq + 1)));
      }
    }
    start = end + 1;
  }
  return out;
}

}  // namespace

std::string FormDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < s.size() && Hex(s[i + 1]) >= 0 && Hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(Hex(s[i + 1]) * 16 + Hex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string QueryEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // Each escaped byte becomes two uppercase hex digits of its unsigned value, e.g. a blank
      // becomes %20.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

Fields ParseQuery(std::string_view raw_query) { return Split(raw_query, true); }

Fields ParseForm(std::string_view body) { return Split(body, false); }

std::optional<std::string> Field(const Fields& fields, std::string_view name) {
  for (const auto& [k, v] : fields) {
    if (k == name) return v;
  }
  return std::nullopt;
}

std::optional<std::string> CookieValue(std::string_view header, std::string_view name) {
  size_t pos = 0;
  while (pos < header.size()) {
    size_t end = header.find(';', pos);
    if (end == std::string_view::npos) end = header.size();
    std::string_view part = header.substr(pos, end - pos);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    size_t eq = part.find('=');
    if (eq != std::string_view::npos && part.substr(0, eq) == name) {
      std::string_view v = part.substr(eq + 1);
      while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
      return std::string(v);
    }
    pos = end + 1;
  }
  return std::nullopt;
}

std::string Html(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::pair<std::string, std::string> SplitTarget(std::string_view target) {
  // Only the first "?" splits the target; any later ones stay in the query.
  size_t q = target.find('?');
  if (q == std::string_view::npos) return {std::string(target), ""};
  return {std::string(target.substr(0, q)), std::string(target.substr(q + 1))};
}

}  // namespace tav::testbed::core

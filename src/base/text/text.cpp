/*
 * Unicode-aware text helpers. SpaceAt recognizes one white-space character by its UTF-8 bytes, and
 * Fields, Collapse and TrimSpace all walk the text with it, so they agree on what counts as space.
 * Lower changes ASCII text byte by byte and sends any other text to GLib after repairing invalid
 * UTF-8. CollapseLower lowers the text before collapsing it.
 */
#include "base/text/text.h"

#include <glib.h>

namespace tav::text {

namespace {

// Length of the white-space character at s[i] (0 when none). White space as in Unicode's
// White_Space property: ASCII blanks and controls, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000.
size_t SpaceAt(std::string_view s, size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  // Tab, newline, vertical tab, form feed and carriage return all lie in the range from '\t' to
  // '\r'.
  if (b == ' ' || (b >= '\t' && b <= '\r')) return 1;
  // Each multibyte branch checks the bounds before it reads continuation bytes, so a truncated
  // sequence at the end of s counts as no space.
  if (b == 0xC2 && i + 1 < s.size()) {
    auto c = static_cast<unsigned char>(s[i + 1]);
    if (c == 0x85 || c == 0xA0) return 2;
  }
  if (b == 0xE1 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x9A &&
      static_cast<unsigned char>(s[i + 2]) == 0x80) {
    return 3;
  }
  if (b == 0xE2 && i + 2 < s.size()) {
    auto c1 = static_cast<unsigned char>(s[i + 1]);
    auto c2 = static_cast<unsigned char>(s[i + 2]);
    if (c1 == 0x80 && ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF)) return 3;
    if (c1 == 0x81 && c2 == 0x9F) return 3;
  }
  if (b == 0xE3 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
      static_cast<unsigned char>(s[i + 2]) == 0x80) {
    return 3;
  }
  return 0;
}

}  // namespace

std::string Lower(std::string_view s) {
  bool ascii = true;
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) {
    std::string out(s);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  // g_utf8_strdown needs valid UTF-8, so invalid bytes are replaced first; both GLib strings are
  // freed once the result is copied.
  gchar* valid = g_utf8_make_valid(s.data(), static_cast<gssize>(s.size()));
  gchar* lower = g_utf8_strdown(valid, -1);
  std::string out(lower);
  g_free(lower);
  g_free(valid);
  return out;
}

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  std::string cur;
  while (i < s.size()) {
    size_t n = SpaceAt(s, i);
    if (n) {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
      i += n;
    } else {
      // A non-space multibyte character is never split, because its later bytes are continuation
      // bytes and none of those matches any test in SpaceAt.
      cur += s[i++];
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

std::string Collapse(std::string_view s) {
  std::string out;
  for (const auto& f : Fields(s)) {
    if (!out.empty()) out += ' ';
    out += f;
  }
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    size_t n = SpaceAt(s, b);
    if (!n) break;
    b += n;
  }
  size_t e = s.size();
  while (e > b) {
    // Step back over one UTF-8 character and test it.
    size_t start = e - 1;
    while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    size_t n = SpaceAt(s, start);
    // Stops unless the character found is space and ends exactly at e. For a trailing no-break
    // space, start is e-2 and SpaceAt returns 2, so e moves back by two bytes.
    if (n == 0 || start + n != e) break;
    e = start;
  }
  return s.substr(b, e - b);
}

std::string CollapseLower(std::string_view s) { return Collapse(Lower(s)); }

bool Contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

}  // namespace tav::text

// Text helpers for page analysis: Unicode lower-casing, whitespace fields and collapsing with
// Unicode white space (tabs, newlines, no-break spaces, ...), trimming.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tav::text {

// Full Unicode lower-casing of UTF-8 text; invalid bytes become U+FFFD.
std::string Lower(std::string_view s);
// The words of s, split at runs of Unicode white space.
std::vector<std::string> Fields(std::string_view s);
// The fields joined with single blanks: runs of white space collapsed, ends trimmed.
std::string Collapse(std::string_view s);
// s without leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);
// Collapse(Lower(s)).
std::string CollapseLower(std::string_view s);
bool Contains(std::string_view haystack, std::string_view needle);

}  // namespace tav::text

// Small pieces of HTTP text handling the test doubles need: portal queries (";" also separates
// parameters), URL-encoded form bodies, cookies, HTML escaping.
// Written here because cpp-httplib splits queries only at "&" and offers no HTML escaping.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tav::testbed::core {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Decodes a form-encoded component: "+" is a blank, %XX a byte; a malformed escape stays as
// written.
std::string FormDecode(std::string_view s);
// Encodes a query component (letters, digits and "-_.~" stay; everything else %XX).
std::string QueryEncode(std::string_view s);

// Parameters of a query text, split at "&" and ";".
Fields ParseQuery(std::string_view raw_query);
// Fields of an application/x-www-form-urlencoded body, split at "&".
Fields ParseForm(std::string_view body);
// The first value of `name`, if any.
std::optional<std::string> Field(const Fields& fields, std::string_view name);

// The value of cookie `name` in a Cookie header ("a=1; b=2").
std::optional<std::string> CookieValue(std::string_view header, std::string_view name);

// Escapes &, <, >, " and ' for HTML text and attribute values.
std::string Html(std::string_view s);

// Splits a raw request target into the path and the raw query (without "?").
std::pair<std::string, std::string> SplitTarget(std::string_view target);

}  // namespace tav::testbed::core

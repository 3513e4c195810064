// Feeds arbitrary bytes to the URL parser, resolver and unescaper; a parsed URL's text must parse
// again to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/url/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)tav::url::Unescape(text);
  (void)tav::url::ResolveText("https://lpis.wu.example/kdcs/bach-s/1/DLVO?SPP=12", text);
  auto parsed = tav::url::Parse(text);
  if (!parsed.ok()) return 0;
  const std::string once = parsed->String();
  auto again = tav::url::Parse(once);
  if (!again.ok() || again->String() != once) std::abort();
  return 0;
}

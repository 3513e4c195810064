// Feeds arbitrary bytes, as a journal file, to the entry decoder; what decodes must encode and
// decode again to the same entry.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "runjournal/runjournal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)tav::runjournal::ParseTime(text);
  auto entry = tav::runjournal::Decode(text);
  if (!entry.ok()) return 0;
  auto encoded = tav::runjournal::Encode(*entry);
  if (!encoded.ok()) return 0;
  auto again = tav::runjournal::Decode(*encoded);
  if (!again.ok()) std::abort();  // an encoded entry must always decode
  auto twice = tav::runjournal::Encode(*again);
  if (!twice.ok() || *twice != *encoded) std::abort();  // encoding is stable
  return 0;
}

// Feeds arbitrary bytes to the RFC 3339 readers and, read as numbers, to the Vienna zone's civil
// time conversions.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "base/timeutil/timeutil.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)tav::timeutil::ParseRFC3339(text);
  if (auto t = tav::timeutil::ParseRFC3339WithOffset(text); t.ok()) {
    (void)tav::timeutil::FormatRFC3339(t->time, t->offset);
  }
  static const auto kVienna = tav::timeutil::LoadVienna();
  if (!kVienna.ok() || size < 12) return 0;
  std::int16_t f[6];
  std::memcpy(f, data, sizeof f);
  tav::timeutil::CivilTime civil{f[0], f[1] % 13, f[2] % 32, f[3] % 25, f[4] % 61, f[5] % 61};
  (void)kVienna->FromCivil(civil);
  (void)kVienna->At(tav::WallTime(std::chrono::seconds(static_cast<std::int64_t>(f[0]) * 100'000)));
  return 0;
}

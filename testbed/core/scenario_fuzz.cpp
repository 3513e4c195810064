// Feeds arbitrary bytes, as a scenario file, to the testbed's scenario reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/timeutil/timeutil.h"
#include "testbed/core/scenario.h"
#include "testbed/core/timefmt.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The zone and formatter are loaded once and reused across inputs. A fixed now keeps each
  // input's result repeatable, and the parse result is discarded.
  static const auto kZone = tav::timeutil::LoadVienna();
  if (!kZone.ok()) return 0;
  static const tav::testbed::core::ViennaText kVienna(*kZone);
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const tav::WallTime now{std::chrono::seconds(1'760'000'000)};
  (void)tav::testbed::core::ParseScenario(text, now, kVienna);
  return 0;
}

// Feeds arbitrary bytes, as the maintenance status service's answer, to the admission decision.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "maintenance/maintenance.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  (void)tav::maintenance::Evaluate(body, "staging");
  (void)tav::maintenance::Evaluate(body, "production");
  return 0;
}

// Feeds arbitrary bytes, as an incoming error-report event, to the sanitiser.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "telemetry/telemetry.h"

// Each input is treated as the bytes of one incoming event; the function always returns 0, so only
// a crash or sanitiser finding counts as a failure.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // With exceptions off, malformed JSON gives a discarded value instead of throwing.
  const nlohmann::json event = nlohmann::json::parse(text, nullptr, false);
  if (event.is_discarded()) return 0;
  auto out =
      tav::telemetry::Sanitize(event, "tavolenda-desktop@0.3.9+0123456789abcdef0123456789abcdef01234567", "test");
  // Serialising the kept event also exercises the output side.
  if (out) (void)out->dump();
  return 0;
}

// Feeds arbitrary bytes, as a reference clock's answer, to the PTB and Paris answer checks, and as
// text to the enrollment time reader.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "universitytime/internal.h"
#include "universitytime/universitytime.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  double server_ms = 0;
  double uncertainty_ms = 0;
  (void)tav::universitytime::internal::AcceptPtbAnswer(text, "4711", &server_ms, &uncertainty_ms);
  (void)tav::universitytime::internal::ParisServerMs(text, "1234567890123");
  (void)tav::universitytime::ParseEnrollmentTime(text);
  return 0;
}

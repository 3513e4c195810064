// Feeds arbitrary bytes as an enrollment calendar text. Whatever is accepted must split into
// single-event calendars that are accepted again and read back as the same event.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "calendaraccount/calendaraccount.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ca = tav::calendaraccount;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // 2026-02-01T10:00:00Z: the corpus texts open after it.
  const tav::WallTime now{std::chrono::seconds(1'769'940'000)};
  auto events = ca::ParseEnrollmentCalendar(text, now);
  if (!events.ok()) return 0;
  for (const auto& e : *events) {
    auto again = ca::ParseEnrollmentCalendar(e.ics, now);
    if (!again.ok() || again->size() != 1 || (*again)[0].uid != e.uid || (*again)[0].summary != e.summary ||
        (*again)[0].description != e.description || (*again)[0].reminders != e.reminders) {
      std::abort();
    }
    (void)ca::EventDigest(e);
  }
  return 0;
}

// The splash picture while the application starts: its pixels at the screen's size, and the rule
// that reveals the main window once the front end has drawn its first screen (not before the
// splash was seen for a moment, and at the latest after a fixed time).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/clock/clock.h"
#include "platform/platform.h"

namespace tav::splash {

// The splash's side in logical pixels (at 96 DPI).
inline constexpr int kLogicalSide = 224;
// The splash stays at least this long.
inline constexpr Duration kMinimumShown = std::chrono::milliseconds(700);
// After the front end says it is ready, the reveal waits this long.
inline constexpr Duration kReadyGrace = std::chrono::milliseconds(500);
// Without a ready signal the window is revealed this long after start-up.
inline constexpr Duration kFallbackReveal = std::chrono::seconds(15);
// The front end's event once its start-up screen is gone.
inline constexpr const char* kReadyEvent = "tavolenda:splash-ready";
// The title of the splash window.
inline constexpr const char* kTitle = "Tavolenda";

// The picture box-filtered to size × size: per target pixel the mean of the alpha-premultiplied
// 16-bit channels of its source rectangle, shifted right by 8, as bytes B, G, R, A (premultiplied).
// A source rectangle that would be empty (a picture smaller than `size`) takes its first row or
// column. Empty for a size below 1 or a picture without pixels.
std::vector<std::uint8_t> SplashPixels(const platform::RGBAImage& image, int size);

// The side in screen pixels: the picture's width, at most kLogicalSide at `dpi`.
int SplashSide(int image_width, int dpi);

// A script for the application page that sends kReadyEvent (through the page bridge's
// `window.tavolenda.runtime.EventsEmit`) as soon as the element "init-screen" is missing, out of
// the document or not displayed.
std::string InitScreenWatcherScript();

// Reveals the main window once: kMinimumShown after Shown() at the earliest, kReadyGrace after
// Ready(), or kFallbackReveal after Armed() when no ready signal comes. Timers run on `clock`;
// `reveal` runs on a timer's thread (or the caller's, when the moment has passed) and should post
// its work to the UI thread. Thread-safe.
class Reveal {
 public:
  Reveal(Clock& clock, std::function<void()> reveal);  // `clock` outlives the reveal
  ~Reveal();                                           // stops the timers; a reveal already running finishes first
  Reveal(const Reveal&) = delete;
  Reveal& operator=(const Reveal&) = delete;

  // The splash is on screen (or would be: a picture that could not be shown counts the same).
  void Shown();
  // The main window is hidden and starting: the fallback reveal is scheduled.
  void Armed();
  // The front end reported that its start-up screen is gone.
  void Ready();
  bool Revealed() const;

 private:
  struct State;
  std::shared_ptr<State> state_;  // shared with the timers, which may outlive this object
};

}  // namespace tav::splash

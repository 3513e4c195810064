/*
 * Downsizes the splash picture to a square of premultiplied B, G, R, A bytes, picks its on-screen
 * side, supplies the page script that announces the start-up screen is gone, and times the main
 * window's reveal. Reveal keeps its flags and timers in a State that timer callbacks reach only
 * through weak pointers. Armed() and Ready() each schedule a Trigger, the first Trigger to fire
 * schedules or runs Run, and Run calls `reveal` at most once.
 */
#include "app/splash/splash.h"

#include <algorithm>
#include <utility>

namespace tav::splash {

std::vector<std::uint8_t> SplashPixels(const platform::RGBAImage& image, int size) {
  const std::int64_t w = image.width;
  const std::int64_t h = image.height;
  // A non-positive size or dimension, or a buffer shorter than width·height·4 bytes, yields an
  // empty result.
  if (size < 1 || w < 1 || h < 1 || image.rgba.size() < static_cast<std::size_t>(w * h * 4)) return {};
  // The source in premultiplied 16-bit channels: c16 = c8·257·a8/255, a16 = a8·257.
  std::vector<std::uint32_t> source(static_cast<std::size_t>(w * h * 4));
  for (std::size_t p = 0; p < static_cast<std::size_t>(w * h); ++p) {
    const std::uint32_t a8 = image.rgba[p * 4 + 3];
    // Premultiplying before averaging keeps transparent pixels from adding colour; the largest
    // product, 255·257·255, still fits 32 bits.
    for (int c = 0; c < 3; ++c) source[p * 4 + c] = image.rgba[p * 4 + c] * 257u * a8 / 255u;
    source[p * 4 + 3] = a8 * 257u;
  }
  // Row and column ranges of target index i: [⌊n·i/size⌋, ⌊n·(i+1)/size⌋), never empty.
  auto range = [size](std::int64_t n, std::int64_t i) {
    std::int64_t from = n * i / size;
    std::int64_t to = n * (i + 1) / size;
    // For n < size the interval can be empty (n = 1, size = 2, i = 0 gives [0, 0)), so it widens
    // to one element; from < n keeps that element inside the picture.
    return std::pair<std::int64_t, std::int64_t>(from, std::max(to, from + 1));
  };
  std::vector<std::uint8_t> out(static_cast<std::size_t>(size) * static_cast<std::size_t>(size) * 4);
  for (std::int64_t i = 0; i < size; ++i) {
    const auto [row_from, row_to] = range(h, i);
    for (std::int64_t j = 0; j < size; ++j) {
      const auto [col_from, col_to] = range(w, j);
      std::uint64_t sum[4] = {0, 0, 0, 0};
      for (std::int64_t y = row_from; y < row_to; ++y) {
        for (std::int64_t x = col_from; x < col_to; ++x) {
          const std::size_t at = static_cast<std::size_t>((y * w + x) * 4);
          for (int c = 0; c < 4; ++c) sum[c] += source[at + c];
        }
      }
      // Never zero, since each range holds at least one element.
      const std::uint64_t count = static_cast<std::uint64_t>((row_to - row_from) * (col_to - col_from));
      const std::size_t at = static_cast<std::size_t>((i * size + j) * 4);
      // The shift keeps the top byte of the 16-bit mean (65535 >> 8 = 255); red and blue trade
      // places to give B, G, R, A.
      out[at + 0] = static_cast<std::uint8_t>((sum[2] / count) >> 8);  // blue
      out[at + 1] = static_cast<std::uint8_t>((sum[1] / count) >> 8);  // green
      out[at + 2] = static_cast<std::uint8_t>((sum[0] / count) >> 8);  // red
      out[at + 3] = static_cast<std::uint8_t>((sum[3] / count) >> 8);  // alpha
    }
  }
  return out;
}

int SplashSide(int image_width, int dpi) {
  // Integer division floors: 224·97/96 = 226.33 gives 226.
  const std::int64_t limit = static_cast<std::int64_t>(kLogicalSide) * dpi / 96;
  return static_cast<int>(std::min<std::int64_t>(image_width, limit));
}

std::string InitScreenWatcherScript() {
  return R"JS((function () {
  var sent = false;
  var observer = null;
  function gone() {
    var el = document.getElementById('init-screen');
    return !el || !el.isConnected || window.getComputedStyle(el).display === 'none';
  }
  function check() {
    if (sent || !gone()) return;
    sent = true;
    if (observer) observer.disconnect();
    var runtime = window.tavolenda && window.tavolenda.runtime;
    if (runtime && runtime.EventsEmit) runtime.EventsEmit('tavolenda:splash-ready');
  }
  observer = new MutationObserver(check);
  var el = document.getElementById('init-screen');
  if (el) observer.observe(el, {attributes: true, attributeFilter: ['style', 'class', 'hidden']});
  if (document.body) observer.observe(document.body, {childList: true});
  check();
})();)JS";
}

struct Reveal::State {
  Clock* clock = nullptr;
  std::function<void()> reveal;
  std::mutex mu;
  MonoTime shown{};
  bool triggered = false;
  bool stopped = false;
  bool revealed = false;
  std::vector<std::shared_ptr<Timer>> timers;
  std::mutex run_mu;  // held while `reveal` runs

  // At `at`, or now when it has passed, runs `step` unless the reveal was stopped.
  static void At(const std::shared_ptr<State>& s, MonoTime at, void (*step)(const std::shared_ptr<State>&)) {
    std::weak_ptr<State> weak = s;
    // The callback holds only a weak pointer, so a timer firing after the Reveal is gone finds no
    // State and does nothing.
    auto timer = s->clock->AfterFunc(at, [weak, step] {
      if (auto live = weak.lock()) step(live);
    });
    std::lock_guard<std::mutex> g(s->mu);
    // The timer is created before the lock is taken; if the destructor has already run, the timer
    // is stopped here instead of being kept.
    if (s->stopped) {
      timer->Stop();
      return;
    }
    s->timers.push_back(std::move(timer));
  }

  // The first trigger schedules the reveal at kMinimumShown after showing (or runs it now).
  static void Trigger(const std::shared_ptr<State>& s) {
    MonoTime at;
    {
      std::lock_guard<std::mutex> g(s->mu);
      // Only the first Trigger counts, so whichever of the grace and fallback timers fires first
      // decides the reveal time.
      if (s->triggered || s->stopped) return;
      s->triggered = true;
      at = s->shown + kMinimumShown;
    }
    // Ready at 100 ms triggers at 600 ms, before shown + 700 ms, so Run is scheduled for 700 ms; a
    // trigger at 1500 ms runs at once.
    if (s->clock->Now().mono >= at) {
      Run(s);
    } else {
      At(s, at, &State::Run);
    }
  }

  static void Run(const std::shared_ptr<State>& s) {
    std::lock_guard<std::mutex> running(s->run_mu);
    {
      std::lock_guard<std::mutex> g(s->mu);
      if (s->revealed || s->stopped) return;
      s->revealed = true;
    }
    // `reveal` runs outside `mu`, so it may call Revealed(); `run_mu` stays held so the destructor
    // waits for it to finish.
    s->reveal();
  }
};

Reveal::Reveal(Clock& clock, std::function<void()> reveal) : state_(std::make_shared<State>()) {
  state_->clock = &clock;
  state_->reveal = std::move(reveal);
  state_->shown = clock.Now().mono;
}

Reveal::~Reveal() {
  std::vector<std::shared_ptr<Timer>> timers;
  {
    std::lock_guard<std::mutex> g(state_->mu);
    state_->stopped = true;
    timers.swap(state_->timers);
  }
  // Timers are stopped after `mu` is released; the `stopped` flag already keeps any late callback
  // from acting.
  for (auto& t : timers) t->Stop();
  std::lock_guard<std::mutex> wait_for_a_running_reveal(state_->run_mu);
}

void Reveal::Shown() {
  const MonoTime now = state_->clock->Now().mono;
  std::lock_guard<std::mutex> g(state_->mu);
  // Moving `shown` later only delays a reveal not yet triggered; once Trigger has run, the time is
  // fixed.
  state_->shown = now;
}

void Reveal::Armed() { State::At(state_, state_->clock->Now().mono + kFallbackReveal, &State::Trigger); }

void Reveal::Ready() { State::At(state_, state_->clock->Now().mono + kReadyGrace, &State::Trigger); }

bool Reveal::Revealed() const {
  std::lock_guard<std::mutex> g(state_->mu);
  return state_->revealed;
}

}  // namespace tav::splash

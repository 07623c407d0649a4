/*
 * Picks how late each write is applied: the setters clamp negative delays to zero and choose a
 * mode, and next() returns one lateness per call from that mode. Range draws go through
 * draw_up_to, which redraws the engine's top values so each result in [0, bound] is equally
 * likely.
 */
#include "support/fake_resolume_lateness.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace ovrel::testing::fake {

std::uint64_t draw_up_to(std::mt19937_64& engine, std::uint64_t bound) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  if (bound == kMax) return engine();
  const std::uint64_t span = bound + 1;
  // 2^64 mod span: the draws above the last whole multiple of span would favour the low results.
  const std::uint64_t excess = (kMax % span + 1) % span;
  while (true) {
    const std::uint64_t x = engine();
    // excess 0 means span divides 2^64 and every draw is kept; otherwise draws among the top
    // excess values are redrawn.
    if (excess == 0 || x <= kMax - excess) return x % span;
  }
}

void ApplyLateness::set_fixed(std::chrono::milliseconds delay) {
  // Only the value changes; a range or schedule set earlier stays in force.
  fixed_ = std::max(delay, std::chrono::milliseconds(0));
}

void ApplyLateness::set_range(std::chrono::milliseconds low, std::chrono::milliseconds high, std::uint64_t seed) {
  low = std::max(low, std::chrono::milliseconds(0));
  high = std::max(high, std::chrono::milliseconds(0));
  if (high < low) std::swap(low, high);
  if (high.count() == 0) {
    mode_ = Mode::Fixed;
    return;
  }
  mode_ = Mode::Range;
  low_ = low;
  high_ = high;
  engine_.seed(seed);
}

void ApplyLateness::set_schedule(std::vector<std::chrono::milliseconds> lateness) {
  if (lateness.empty()) {
    mode_ = Mode::Fixed;
    return;
  }
  mode_ = Mode::Schedule;
  for (auto& entry : lateness) entry = std::max(entry, std::chrono::milliseconds(0));
  schedule_ = std::move(lateness);
  next_entry_ = 0;
}

std::chrono::milliseconds ApplyLateness::next() {
  switch (mode_) {
    case Mode::Fixed:
      return fixed_;
    case Mode::Range: {
      // low 5, high 10: bound 5, span 6, so low plus 0 to 5 gives 5 to 10 ms.
      const std::uint64_t drawn = draw_up_to(engine_, static_cast<std::uint64_t>((high_ - low_).count()));
      return low_ + std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(drawn));
    }
    case Mode::Schedule:
      // next_entry_ keeps counting past the end, and min pins every later read to the last entry.
      return schedule_[std::min(next_entry_++, schedule_.size() - 1)];
  }
  return fixed_;
}

}  // namespace ovrel::testing::fake

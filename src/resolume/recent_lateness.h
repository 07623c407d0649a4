#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace ovrel {

// The least window where only time can tell an echo from the user's change.
inline constexpr std::chrono::milliseconds kEchoWindowFloor{200};
// A lateness seen stands for twice itself after the echo that showed it, and at least this long.
inline constexpr std::chrono::milliseconds kLatenessMemoryFloor{1000};

// How late Resolume applies the program's writes now, as its recent echoes show. Writes sent later say
// more of now than writes sent earlier: the figure is that of the newest round echoed (the latest of its
// echoes), not the worst of the session. It stands for max(kLatenessMemoryFloor, twice itself) after the
// last echo that showed it; then, with nothing newer showing Resolume late, it is nothing again.
class RecentLateness {
 public:
  using Clock = std::chrono::steady_clock;

  // An echo of a write of round `round` came `age` after the write was sent.
  void sample(std::uint64_t round, Clock::duration age, Clock::time_point now) {
    if (seen_ && round < round_) return;  // Resolume has since shown how it is for later writes
    if (!seen_ || round > round_) {
      round_ = round;
      age_ = age;
    } else {
      age_ = std::max(age_, age);
    }
    seen_ = true;
    at_ = now;
  }

  Clock::duration at(Clock::time_point now) const {
    if (!seen_) return Clock::duration::zero();
    const Clock::duration memory = std::max<Clock::duration>(kLatenessMemoryFloor, 2 * age_);
    return now - at_ <= memory ? age_ : Clock::duration::zero();
  }

  // Twice the lateness, never less than kEchoWindowFloor.
  Clock::duration window(Clock::time_point now) const {
    return std::max<Clock::duration>(kEchoWindowFloor, 2 * at(now));
  }

  void reset() { *this = RecentLateness{}; }

 private:
  bool seen_ = false;
  std::uint64_t round_ = 0;
  Clock::duration age_{};
  Clock::time_point at_{};
};

}  // namespace ovrel

#pragma once

// How late the fake Resolume applies each client write: one fixed delay, a draw from a seeded range, or the
// n-th entry of a schedule. The fake asks for one lateness per write, in the order it reads them.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace ovrel::testing::fake {

// A number drawn uniformly from [0, bound]: the same for the same engine state with every standard library,
// which std::uniform_int_distribution does not promise.
std::uint64_t draw_up_to(std::mt19937_64& engine, std::uint64_t bound);

// Not thread-safe: the fake calls it under its lock.
class ApplyLateness {
 public:
  // The lateness of every write while no range or schedule is set (0 at first).
  void set_fixed(std::chrono::milliseconds delay);
  // Each write's lateness drawn from [low, high] (bounds given either way round, negative ones taken as 0);
  // low == high == 0 goes back to the fixed delay.
  void set_range(std::chrono::milliseconds low, std::chrono::milliseconds high, std::uint64_t seed);
  // The n-th write from now gets the n-th entry, every write after the list its last; empty: back to the fixed
  // delay.
  void set_schedule(std::vector<std::chrono::milliseconds> lateness);
  // The lateness of the next write read.
  std::chrono::milliseconds next();

 private:
  enum class Mode { Fixed, Range, Schedule };
  Mode mode_ = Mode::Fixed;
  std::chrono::milliseconds fixed_{0};
  std::chrono::milliseconds low_{0};
  std::chrono::milliseconds high_{0};
  std::mt19937_64 engine_;
  std::vector<std::chrono::milliseconds> schedule_;
  std::size_t next_entry_ = 0;
};

}  // namespace ovrel::testing::fake

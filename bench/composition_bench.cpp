// Reads generated compositions as Composition and, for comparison, parses the same bytes with
// boost::json::parse. Heap use is counted by the replaced global operator new/delete below while one
// extra read runs after the timed loop: the peak figures are live heap bytes above what was live when
// that read started (the text itself excluded), as a multiple of the text size.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <new>
#include <string>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "generator/composition_generator.h"
#include "models/resolume_composition.h"
#include "repeated_ratio.h"

namespace {

std::atomic<bool> g_counting{false};
std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};

void note_alloc(std::size_t n) {
  if (!g_counting.load(std::memory_order_relaxed)) {
    g_live.fetch_add(n, std::memory_order_relaxed);
    return;
  }
  const std::size_t live = g_live.fetch_add(n, std::memory_order_relaxed) + n;
  std::size_t peak = g_peak.load(std::memory_order_relaxed);
  while (live > peak && !g_peak.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
  }
}

}  // namespace

// Each block carries its size in a header so that delete can count it.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  void* p = std::malloc(n + 16);
  if (p == nullptr) throw std::bad_alloc();
  *static_cast<std::size_t*>(p) = n;
  note_alloc(n);
  return static_cast<char*>(p) + 16;
}
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  char* base = static_cast<char*>(p) - 16;
  g_live.fetch_sub(*reinterpret_cast<std::size_t*>(base), std::memory_order_relaxed);
  std::free(base);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }

namespace {

const std::string& composition_text(std::size_t approx_bytes) {
  static std::map<std::size_t, std::string> cache;
  auto it = cache.find(approx_bytes);
  if (it == cache.end()) {
    ovrel::generator::CompositionShape shape;  // the reference show, about 2 MB
    if (approx_bytes > 3'000'000) shape = ovrel::generator::shape_for_size(approx_bytes);
    it = cache.emplace(approx_bytes, ovrel::generator::generate_composition(shape)).first;
  }
  return it->second;
}

// Peak heap of one call of fn above the heap live before it, as a multiple of the text size.
template <class Fn>
double peak_ratio(const std::string& text, Fn&& fn) {
  const std::size_t before = g_live.load();
  g_peak.store(before);
  g_counting.store(true);
  fn();
  g_counting.store(false);
  return static_cast<double>(g_peak.load() - before) / static_cast<double>(text.size());
}

void BM_ReadComposition(benchmark::State& state) {
  const std::string& text = composition_text(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto result = ovrel::read_composition(text);
    if (!result) state.SkipWithError(result.error().display().c_str());
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["text_bytes"] = static_cast<double>(text.size());
  state.counters["peak_heap_x_text"] = peak_ratio(text, [&] { benchmark::DoNotOptimize(ovrel::read_composition(text)); });
}

void BM_BoostJsonParse(benchmark::State& state) {
  const std::string& text = composition_text(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    boost::json::value v = boost::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["text_bytes"] = static_cast<double>(text.size());
  state.counters["peak_heap_x_text"] = peak_ratio(text, [&] { benchmark::DoNotOptimize(boost::json::parse(text)); });
}

// Both reads in one loop, so that both see the same machine load. Freeing a result leaves the allocator
// work that the next read pays for, and the library's tree leaves far more of it than a Composition.
// In a live show each read follows the freeing of the previous composition of its own kind, so each
// timed read here follows an untimed read of the same kind. Only the reads are timed; the counter is
// the typed read's time over the library's.
void BM_TypedOverBoostRatio(benchmark::State& state) {
  const std::string& text = composition_text(static_cast<std::size_t>(state.range(0)));
  using clock = std::chrono::steady_clock;
  clock::duration typed{}, library{};
  for (auto _ : state) {
    benchmark::DoNotOptimize(ovrel::read_composition(text));
    {
      auto t0 = clock::now();
      auto result = ovrel::read_composition(text);
      typed += clock::now() - t0;
      benchmark::DoNotOptimize(result);
    }
    benchmark::DoNotOptimize(boost::json::parse(text));
    {
      auto t0 = clock::now();
      boost::json::value v = boost::json::parse(text);
      library += clock::now() - t0;
      benchmark::DoNotOptimize(v);
    }
  }
  state.counters["typed_over_boost"] =
      std::chrono::duration<double>(typed).count() / std::chrono::duration<double>(library).count();
}

}  // namespace

BENCHMARK(BM_ReadComposition)->Arg(2'000'000)->Arg(20'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BoostJsonParse)->Arg(2'000'000)->Arg(20'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TypedOverBoostRatio)->Arg(2'000'000)->Arg(20'000'000)->Unit(benchmark::kMillisecond)
    ->Apply(repeated_ratio);

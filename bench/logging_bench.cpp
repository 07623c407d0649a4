#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>

#include "base/app_error.h"
#include "logging/file_writer.h"
#include "logging/logger.h"

// GCC pairs the replaced operator delete below with the library's operator new and warns wrongly.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Counts heap allocations so the benchmarks can show that a dropped call makes none.
static std::atomic<long> g_allocations{0};

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using ovrel::log::Level;

class NullSink : public ovrel::log::Sink {
 public:
  void write(const ovrel::log::Record& record) override { benchmark::DoNotOptimize(record.line.data()); }
};

ovrel::log::LoggerHandle install(const char* directives, std::shared_ptr<ovrel::log::Sink> sink = nullptr) {
  ovrel::log::LoggerSetup setup;
  setup.filter = *ovrel::log::LogFilter::parse(directives);
  setup.to_stderr = false;
  setup.sink = std::move(sink);
  return ovrel::log::install_logger(std::move(setup));
}

void report_allocations(benchmark::State& state, long before) {
  state.counters["allocs_per_call"] =
      benchmark::Counter(static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations()));
}

// DEBUG under "info": refused by the level check alone.
void BM_FilteredOutDebug(benchmark::State& state) {
  auto previous = install("info");
  ovrel::AppError error = ovrel::AppError::io_errno(2);
  long before = g_allocations.load();
  for (auto _ : state) {
    OVREL_LOG_DEBUG("ovrel::persistence", "persistence: debug", ("error", error), ("path", "/tmp/x"),
                    ("bytes", 42));
  }
  report_allocations(state, before);
  ovrel::log::restore_logger(previous);
}
BENCHMARK(BM_FilteredOutDebug);

// DEBUG of another target under "warn,ovrel::menu=debug": refused by the target directives.
void BM_FilteredOutDebugByTarget(benchmark::State& state) {
  auto previous = install("warn,ovrel::menu=debug");
  ovrel::AppError error = ovrel::AppError::io_errno(2);
  long before = g_allocations.load();
  for (auto _ : state) {
    OVREL_LOG_DEBUG("ovrel::services::parameter_service", "propagate: debug", ("error", error), ("bytes", 42));
  }
  report_allocations(state, before);
  ovrel::log::restore_logger(previous);
}
BENCHMARK(BM_FilteredOutDebugByTarget);

// An enabled WARN with three fields, formatted and handed to an output that discards it.
void BM_EnabledCallFormatOnly(benchmark::State& state) {
  auto previous = install("info", std::make_shared<NullSink>());
  ovrel::AppError error = ovrel::AppError::io_errno(2);
  long before = g_allocations.load();
  for (auto _ : state) {
    OVREL_LOG_WARN("ovrel::persistence", "persistence: corrupt config.json, using defaults", ("error", error),
                   ("project", "Main Show"), ("session_gen", 17));
  }
  report_allocations(state, before);
  ovrel::log::restore_logger(previous);
}
BENCHMARK(BM_EnabledCallFormatOnly);

// The same call with the daily file output: the caller formats and queues; the writer thread writes.
void BM_EnabledCallToFile(benchmark::State& state) {
  auto dir = std::filesystem::temp_directory_path() / ("ovrel_logging_bench_" + std::to_string(::getpid()));
  auto previous = install("off");
  auto guard = ovrel::log::init_logging(dir, {{}, std::string("info"), false});
  if (!guard) {
    state.SkipWithError(guard.error().display().c_str());
    return;
  }
  ovrel::AppError error = ovrel::AppError::io_errno(2);
  long before = g_allocations.load();
  for (auto _ : state) {
    OVREL_LOG_WARN("ovrel::persistence", "persistence: corrupt config.json, using defaults", ("error", error),
                   ("project", "Main Show"), ("session_gen", 17));
  }
  report_allocations(state, before);
  state.counters["dropped"] = static_cast<double>(guard->writer()->dropped());
  guard->shutdown();
  ovrel::log::restore_logger(previous);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_EnabledCallToFile);

}  // namespace

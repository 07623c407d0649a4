// Preparing the feedback attachment (reading 50 MiB of log files, compressing, cutting and compressing
// again: the blocking job of the feedback command) against one compression of the same 50 MiB.

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <variant>

#include "commands/feedback.h"
#include "generator/log_text.h"
#include "storage/persistence_files.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMiB = std::size_t{1} << 20;

// A temporary HOME holding 56 MiB of daily log files, of which the newest 50 MiB are read.
class LogHome {
 public:
  LogHome() {
    std::string pattern = (fs::temp_directory_path() / "ovrel-feedback-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    home_ = pattern;
    ::setenv("HOME", home_.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    ovrel::generator::write_log_files(ovrel::persistence::logs_dir().value(), 56 * kMiB, 8 * kMiB);
  }
  ~LogHome() {
    std::error_code ec;
    fs::remove_all(home_, ec);
  }

 private:
  fs::path home_;
};

LogHome& log_home() {
  static LogHome home;
  return home;
}

void BM_CompressOnce(benchmark::State& state) {
  log_home();
  const std::string extract = ovrel::read_recent_logs().value();
  std::size_t packed_size = 0;
  for (auto _ : state) {
    auto packed = ovrel::gzip_compress(extract);
    packed_size = std::get<std::string>(packed).size();
    benchmark::DoNotOptimize(packed);
  }
  state.counters["extract_MiB"] = static_cast<double>(extract.size()) / kMiB;
  state.counters["gzip_MiB"] = static_cast<double>(packed_size) / kMiB;
}

void BM_ReadRecentLogs(benchmark::State& state) {
  log_home();
  for (auto _ : state) {
    auto extract = ovrel::read_recent_logs(ovrel::FeedbackOptions::kLogBudget);
    benchmark::DoNotOptimize(extract);
  }
}

void BM_PrepareAttachment(benchmark::State& state) {
  log_home();
  std::optional<std::string> attachment;
  for (auto _ : state) {
    attachment = ovrel::prepare_log_attachment();
    benchmark::DoNotOptimize(attachment);
  }
  state.counters["gzip_MiB"] = attachment ? static_cast<double>(attachment->size()) / kMiB : 0;
}

BENCHMARK(BM_CompressOnce)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ReadRecentLogs)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PrepareAttachment)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

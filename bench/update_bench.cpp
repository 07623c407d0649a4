// The update check's costs. Checking a 200 MB package signed "ED" (BLAKE2b-512, then Ed25519): from a
// file in 1 MiB pieces, and from memory as the updater holds a download; counters give the peak resident
// memory the check added (the kernel's high-water mark, reset before each run) and the package size.
// Starting the silent check while the release server stalls: what the caller (the start-up) waits.
//   update_bench [--benchmark_filter=File|Memory|Stalled]

#include <algorithm>
#include <cstdio>
#include <optional>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>
#include <string>

#include <benchmark/benchmark.h>

#include "app/update/minisign.h"
#include "app/update/update_check.h"
#include "runtime/runtime.h"
#include "support/fake_update_server.h"
#include "support/minisign_signer.h"

namespace ovrel {
namespace {

namespace fs = std::filesystem;

// 200,000,000 bytes, so the package_MB counter (bytes / 1e6) reads 200.
constexpr std::size_t kPackageBytes = std::size_t{200} * 1000 * 1000;

// An xorshift generator with a fixed seed fills the package eight bytes per step, low byte first,
// so every call yields the same pseudo-random bytes. The bound on j stops a partial last step at
// the end of the buffer.
std::string make_package() {
  std::string package(kPackageBytes, '\0');
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (std::size_t i = 0; i < package.size(); i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    for (std::size_t j = 0; j < 8 && i + j < package.size(); ++j) package[i + j] = static_cast<char>(x >> (8 * j));
  }
  return package;
}

// kB from /proc/self/status.
long status_kb(const char* field) {
  // rfind at position 0 tests for a prefix. stol skips the spaces after the field name and stops
  // at " kB". The result is -1 when no line matches.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  }
  return -1;
}

// Resets the high-water mark to the current resident size.
void reset_peak() {
  // Writing 5 to clear_refs makes Linux reset VmHWM to the current resident size.
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

struct Fixture {
  testing::MinisignTestKey key;
  MinisignPublicKey public_key;
  MinisignSignature signature;
  fs::path file = fs::temp_directory_path() / "ovrel-update-verify-bench.bin";

  explicit Fixture(const std::string& package) {
    public_key = *parse_minisign_public_key(key.public_key_file());
    // Only the signature is kept; the package itself is not stored in the fixture.
    signature = *parse_minisign_signature(key.sign(package, true));
  }
};

void BM_VerifyPrehashedFile(benchmark::State& st) {
  // The package lives only inside the block and is freed before timing, so the file check's
  // resident set does not include the 200 MB string.
  std::optional<Fixture> fixture;
  {
    const std::string package = make_package();
    fixture.emplace(package);
    std::ofstream(fixture->file, std::ios::binary).write(package.data(), static_cast<std::streamsize>(package.size()));
  }
  long added_kb = 0;
  long peak_kb = 0;
  for (auto _ : st) {
    // Resetting before each check makes VmHWM reflect that check alone.
    reset_peak();
    const long before = status_kb("VmRSS:");
    if (!verify_minisign_file(fixture->public_key, fixture->signature, fixture->file).ok()) st.SkipWithError("refused");
    peak_kb = std::max(peak_kb, status_kb("VmHWM:"));
    // Worked example: with VmRSS at 50,000 kB before the check and a peak of 51,024 kB, added is
    // 1,024 kB, reported as 1 MB. Both counters keep the largest value over the iterations.
    added_kb = std::max(added_kb, peak_kb - before);
  }
  fs::remove(fixture->file);
  st.counters["package_MB"] = static_cast<double>(kPackageBytes) / 1e6;
  st.counters["peak_added_MB"] = static_cast<double>(added_kb) / 1024.0;
  st.counters["peak_rss_MB"] = static_cast<double>(peak_kb) / 1024.0;
  // With 5 iterations this is 5 × 200 MB = 1e9 bytes.
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * kPackageBytes));
}
BENCHMARK(BM_VerifyPrehashedFile)->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_VerifyPrehashedMemory(benchmark::State& st) {
  // The package stays resident throughout, so the "before" reading already includes it and added
  // counts only what verification allocates on top.
  const std::string package = make_package();
  const Fixture fixture(package);
  long added_kb = 0;
  long peak_kb = 0;
  for (auto _ : st) {
    reset_peak();
    const long before = status_kb("VmRSS:");
    if (!verify_minisign(fixture.public_key, fixture.signature, package).ok()) st.SkipWithError("refused");
    peak_kb = std::max(peak_kb, status_kb("VmHWM:"));
    added_kb = std::max(added_kb, peak_kb - before);
  }
  st.counters["package_MB"] = static_cast<double>(kPackageBytes) / 1e6;
  st.counters["peak_added_MB"] = static_cast<double>(added_kb) / 1024.0;
  st.counters["peak_rss_MB"] = static_cast<double>(peak_kb) / 1024.0;
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * kPackageBytes));
}
BENCHMARK(BM_VerifyPrehashedMemory)->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_SilentCheckStartWithTheServerStalled(benchmark::State& st) {
  runtime::Runtime rt;
  rt.start();
  testing::FakeUpdateServer server;
  // The manifest request is held until it is released after the loop.
  server.hold("/ovrel/latest.json");
  testing::MinisignTestKey key;
  UpdateFlowOptions options;
  options.executor = rt.executor();
  options.settings.endpoint = server.https_url("/ovrel/latest.json");
  options.settings.public_key = key.public_key_base64();
  options.settings.extra_trusted_ca_pem = {server.authority_pem()};
  options.settings.manifest_timeout = std::chrono::seconds(2);
  // Each flow is kept alive until the end of the function. They are declared after the server and
  // the runtime, so they are destroyed before both.
  std::vector<std::unique_ptr<UpdateFlow>> flows;
  for (auto _ : st) {
    // Building the flow, and any growth of the vector, stay outside the timed part. Only the call
    // that starts the check is measured.
    st.PauseTiming();
    flows.push_back(std::make_unique<UpdateFlow>(options));
    st.ResumeTiming();
    flows.back()->check_for_updates(UpdateCheckMode::Silent);
  }
  // Released after timing so that the pending checks can finish.
  server.release("/ovrel/latest.json");
}
BENCHMARK(BM_SilentCheckStartWithTheServerStalled)->Iterations(200)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace ovrel

// Answering the pages' own scheme from the embedded table: every request decompresses its file, so the
// largest asset bounds how long a page waits for a file of ours.
#include <benchmark/benchmark.h>

#include <algorithm>

#include "app/context/app_context.h"
#include "app/pages/asset_table.h"
#include "app/pages/page_scheme.h"

namespace {

using namespace ovrel;

// Times one full answer for the entry with the largest size field; the entry is picked and the
// request built before the loop, so each iteration measures only serve_page.
void BM_ServeLargestAsset(benchmark::State& state) {
  const pages::AssetTable& table = pages::embedded_pages();
  // value() assumes the context builds; the security policy it yields is passed to every serve.
  const AppContext context = build_app_context(table).value();
  // Compares the size field alone; if several entries tie for largest, max_element keeps the first
  // of them.
  const auto largest = std::max_element(table.entries.begin(), table.entries.end(),
                                        [](const auto& a, const auto& b) { return a.size < b.size; });
  const SchemeRequest request{"GET", "ovrel://localhost" + std::string(largest->path)};
  for (auto _ : state) {
    SchemeResponse response = pages::serve_page(table, context.security_policy, request);
    // Touching the body's data keeps the compiler from dropping a serve whose result is otherwise
    // unused.
    benchmark::DoNotOptimize(response.body.data());
  }
  // The label names the asset, so the report shows which file set the figure.
  state.SetLabel(std::string(largest->path) + ", " + std::to_string(largest->size) + " bytes");
  // Throughput counts the size field once per iteration; for example, 400 iterations of a
  // 250000-byte entry report 100000000 bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * largest->size));
}
BENCHMARK(BM_ServeLargestAsset)->Unit(benchmark::kMillisecond);

// The same measure for the main page, reported in microseconds at its registration below.
void BM_ServeMainPage(benchmark::State& state) {
  const pages::AssetTable& table = pages::embedded_pages();
  const AppContext context = build_app_context(table).value();
  const SchemeRequest request{"GET", "ovrel://localhost/index.html"};
  for (auto _ : state) {
    SchemeResponse response = pages::serve_page(table, context.security_policy, request);
    benchmark::DoNotOptimize(response.body.data());
  }
}
BENCHMARK(BM_ServeMainPage)->Unit(benchmark::kMicrosecond);

}  // namespace

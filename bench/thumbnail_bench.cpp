// The thumbnail scheme's cost: 1,000 GETs of a 30 KB picture through handle_thumbnail_request against
// 1,000 direct get_clip_thumbnail calls, alternating, on the fake Resolume over loopback. The counters
// give each path's latency percentiles and what the handler adds.
//   thumbnail_bench [--benchmark_filter=...]

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include <benchmark/benchmark.h>

#include <boost/json/value.hpp>

#include "app/thumbnail_protocol.h"
#include "resolume/rest.h"
#include "runtime/block_on.h"
#include "runtime/runtime.h"
#include "support/fake_resolume.h"

namespace ovrel {
namespace {

using Clock = std::chrono::steady_clock;

// Sorts its own copy and takes index floor(p × size), clamped to the last element: with 1,000
// samples p = 0.99 picks index 990 and p = 0.5 picks index 500.
double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const std::size_t index = std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())));
  return values[index];
}

// Everything both paths need, built in order: the runtime is started before its executor is handed
// out, and the fake Resolume is started before its base URL is read.
struct Setup {
  runtime::Runtime rt;
  testing::FakeResolume fake;
  std::shared_ptr<AppState> state;

  Setup() {
    rt.start();
    fake.start();
    // Gives the first layer's first clip the id 12, which the direct fetch and the handler's URL
    // both ask for.
    fake.modify_composition(
        [](boost::json::value& c) { c.at("layers").as_array()[0].at("clips").as_array()[0].as_object()["id"] = 12; },
        false);
    // A 30 × 1024 = 30,720 byte body, the size each timed fetch is checked against.
    fake.set_thumbnail(std::string(30 * 1024, 'p'), "image/png");
    ConnectionServices services;
    services.executor = rt.executor();
    state = std::make_shared<AppState>(
        AppHandle{}, ConnectionState(std::move(services)),
        std::make_shared<runtime::AsyncRwLock<RestClient>>(new_rest_client(fake.base_url())), AppConfig{},
        ActiveProjectCells::from_project(Project{.name = "Default"}), std::make_shared<LastUnsupportedVersion>());
    // The status lock is acquired through the runtime and the guard is held only until the
    // constructor ends, so the state is marked Connected before any request is timed.
    auto status = runtime::block_on(rt, state->connection.status->lock());
    *status = ConnectionStatus::Connected;
  }
};

// One GET through the handler, waited for on this thread as the web view's main loop would.
std::size_t through_handler(const SchemeHandler& handler) {
  // The handler's callback may run on another thread. The predicate on the wait covers a spurious
  // wake-up and also an answer that arrived before the wait began.
  std::mutex mutex;
  std::condition_variable done;
  std::optional<SchemeResponse> answer;
  handler(SchemeRequest{"GET", "ovrel-thumb://localhost/clip/12/1712345678"}, [&](SchemeResponse response) {
    std::lock_guard lock(mutex);
    answer = std::move(response);
    done.notify_one();
  });
  std::unique_lock lock(mutex);
  done.wait(lock, [&] { return answer.has_value(); });
  // Any status other than 200 gives 0, so the caller's comparison with 30,720 fails.
  return answer->status == 200 ? answer->body.size() : 0;
}

std::size_t direct(Setup& setup) {
  // A fresh client is built on every call, so each timed direct fetch includes building it.
  const RestClient client = new_rest_client(setup.fake.base_url());
  auto picture = runtime::block_on(setup.rt, get_clip_thumbnail(client, 12));
  return picture.ok() ? picture->body.size() : 0;
}

void BM_ThumbnailHandlerAgainstDirectFetch(benchmark::State& st) {
  Setup setup;
  const SchemeHandler handler = thumbnail_scheme_handler(setup.rt.executor(), [state = setup.state] { return state; });
  constexpr int kRequests = 1000;
  std::vector<double> direct_ms;
  std::vector<double> handler_ms;
  for (auto _ : st) {
    // Twenty untimed pairs. Summing the two sizes gives DoNotOptimize one value that depends on
    // both calls.
    for (int i = 0; i < 20; ++i) benchmark::DoNotOptimize(direct(setup) + through_handler(handler));  // warm-up
    // The two paths alternate within each round, so drift in the machine's load reaches both
    // alike.
    for (int i = 0; i < kRequests; ++i) {
      auto t0 = Clock::now();
      if (direct(setup) != 30 * 1024) st.SkipWithError("direct fetch failed");
      auto t1 = Clock::now();
      if (through_handler(handler) != 30 * 1024) st.SkipWithError("handler fetch failed");
      auto t2 = Clock::now();
      direct_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      handler_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    }
  }
  st.counters["direct_p50_ms"] = percentile(direct_ms, 0.50);
  st.counters["direct_p99_ms"] = percentile(direct_ms, 0.99);
  st.counters["handler_p50_ms"] = percentile(handler_ms, 0.50);
  st.counters["handler_p99_ms"] = percentile(handler_ms, 0.99);
  // This is the difference of the two percentiles, not a percentile of per-pair differences: a
  // handler p50 of 1.3 ms against a direct p50 of 1.0 ms gives 0.3.
  st.counters["added_p50_ms"] = percentile(handler_ms, 0.50) - percentile(direct_ms, 0.50);
  st.counters["added_p99_ms"] = percentile(handler_ms, 0.99) - percentile(direct_ms, 0.99);
}
// A single pass through the state loop, so each run times exactly 1,000 pairs.
BENCHMARK(BM_ThumbnailHandlerAgainstDirectFetch)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ovrel

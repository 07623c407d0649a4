// The command dispatcher's cost: a call through invoke_handler up to its recorded answer against the body
// run directly on the same runtime, for a small answer (get_connection_status, eight callers at once, with
// per-call median and 99th percentile) and a large one (get_controls over 500 Controls of 10 targets, the
// sides in turns with their ratio); and the composition queries on a cached 20 MB generated composition,
// beside reading that text as Composition. The allocator is set as the program sets it.
//
//   build/bench/commands_bench
//   build/bench/commands_bench --benchmark_filter=Status
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "app/app_commands.h"
#include "base/memory_tuning.h"
#include "commands/connection.h"
#include "commands/dispatch.h"
#include "commands/queries.h"
#include "generator/composition_generator.h"
#include "models/control.h"
#include "models/resolume_composition.h"
#include "repeated_ratio.h"
#include "support/command_harness.h"
#include "support/temp_home.h"

namespace {

using namespace ovrel;
using Clock = std::chrono::steady_clock;

std::vector<Control> many_controls(int count, int targets_each) {
  std::vector<Control> controls;
  for (int i = 0; i < count; ++i) {
    Control c;
    c.id = "00000000-0000-4000-8000-" + std::to_string(100000000000LL + i);
    c.name = "Control " + std::to_string(i);
    c.effect_uri = "effect:///video/Hue Rotate";
    c.order = static_cast<std::uint64_t>(i);
    c.hidden_parameters = {"Opacity", "Blend Mode"};
    for (int t = 0; t < targets_each; ++t) {
      c.targets.push_back(ControlTarget{ControlTargetKind::Layer, 1700000000000LL + t, 1800000000000LL + i * 100 + t,
                                        "Layer " + std::to_string(t + 1), ControlTargetStatus::Linked});
    }
    controls.push_back(std::move(c));
  }
  return controls;
}

// The core once per process: settings in a temporary home, the runtime, a cached composition and a list
// of Controls as the queries below need them.
struct Core {
  Core() {
    // As the program does once its windows are made: without it, glibc hands the large answers' memory back
    // at every free and each call faults it in again, which is the allocator's cost, not the command's.
    keep_freed_memory_for_reuse();
    harness = std::make_unique<testing::CommandHarness>();
    state = command_state_of(*harness->state());
    invoke_handler = make_invoke_handler(command_table(), *state);
  }
  void cache_composition(std::size_t bytes) {
    if (cached_bytes == bytes) return;
    composition_text = generator::generate_composition(generator::shape_for_size(bytes));
    Result<Composition> read = read_composition_bytes(composition_text);
    harness->run(harness->state()->services->cache->replace_composition(std::move(*read)));
    cached_bytes = bytes;
  }
  void set_controls(std::vector<Control> list) {
    auto cell = harness->run(harness->state()->services->controls->write());
    *cell = std::move(list);
  }

  testing::TempHome home;
  std::unique_ptr<testing::CommandHarness> harness;
  std::optional<CommandState> state;
  InvokeHandler invoke_handler;
  std::string composition_text;
  std::size_t cached_bytes = 0;
};

Core& core() {
  static Core instance;
  return instance;
}

// One call's answer, waited for by the calling thread.
struct Waiter {
  std::atomic<bool> done{false};
  std::size_t bytes = 0;
  void finish(std::size_t answered) {
    bytes = answered;
    done.store(true, std::memory_order_release);
    done.notify_one();
  }
  void wait() {
    done.wait(false, std::memory_order_acquire);
    done.store(false, std::memory_order_relaxed);
  }
};

std::size_t dispatch_and_wait(Core& c, const char* name, Waiter& waiter) {
  Responder responder(name, [&waiter](bool, std::string payload) { waiter.finish(payload.size()); });
  dispatch_call(c.invoke_handler, IpcCall{name, CommandPayload::json("{}"), std::move(responder)});
  waiter.wait();
  return waiter.bytes;
}

// The body awaited by a task of its own, the way the dispatcher runs it, without the table, the arguments
// and the responder.
template <class Body>
boost::asio::awaitable<void> run_direct(Body body, const CommandState& state, Waiter& waiter) {
  auto work = body(state);
  CommandOutcome outcome = co_await std::move(work);
  waiter.finish(outcome.text.size());
}

template <class Body>
std::size_t direct_and_wait(Core& c, Body body, Waiter& waiter) {
  const boost::asio::any_io_executor executor = c.state->executor;
  boost::asio::post(executor, [executor, body, &c, &waiter] {
    boost::asio::co_spawn(executor, run_direct(body, *c.state, waiter), boost::asio::detached);
  });
  waiter.wait();
  return waiter.bytes;
}

void report_latencies(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  const auto at = [&](double q) { return micros[static_cast<std::size_t>(q * static_cast<double>(micros.size() - 1))]; };
  state.counters["median_us"] = benchmark::Counter(at(0.5), benchmark::Counter::kAvgThreads);
  state.counters["p99_us"] = benchmark::Counter(at(0.99), benchmark::Counter::kAvgThreads);
}

template <class Call>
void timed_calls(benchmark::State& state, Call call) {
  std::vector<double> micros;
  micros.reserve(1 << 16);
  for (auto _ : state) {
    const auto start = Clock::now();
    benchmark::DoNotOptimize(call());
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  report_latencies(state, micros);
}

void BM_StatusThroughDispatcher(benchmark::State& state) {
  Core& c = core();
  Waiter waiter;
  timed_calls(state, [&] { return dispatch_and_wait(c, "get_connection_status", waiter); });
}
BENCHMARK(BM_StatusThroughDispatcher)->Threads(1)->Threads(8)->UseRealTime();

void BM_StatusBodyDirect(benchmark::State& state) {
  Core& c = core();
  Waiter waiter;
  timed_calls(state, [&] { return direct_and_wait(c, commands::get_connection_status, waiter); });
}
BENCHMARK(BM_StatusBodyDirect)->Threads(1)->Threads(8)->UseRealTime();

boost::asio::awaitable<CommandOutcome> write_list(const std::vector<Control>* controls) {
  co_return CommandOutcome::result(controls_to_json(*controls));
}

// One call's wall time in seconds and the minor page faults it took (fresh pages touched).
struct Timed {
  double seconds = 0;
  long faults = 0;
};

long minor_faults() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

template <class Call>
Timed timed(Call call) {
  const long faults = minor_faults();
  const auto start = Clock::now();
  benchmark::DoNotOptimize(call());
  return {std::chrono::duration<double>(Clock::now() - start).count(), minor_faults() - faults};
}

// get_controls over 500 Controls of 10 targets three ways, in one loop in a rotating order so that each
// sees the same machine load: through the dispatcher up to its recorded answer; the list written to JSON on
// the bench's thread; and written by a task of its own on the runtime, as the body runs without the table.
// "ratio" is the dispatcher over writing directly, "runtime_ratio" the dispatcher over the runtime task.
void BM_ControlsDispatcherOverWrittenDirectly(benchmark::State& state) {
  Core& c = core();
  c.set_controls(many_controls(500, 10));
  const std::vector<Control> controls = many_controls(500, 10);
  Waiter waiter;
  const auto dispatched = [&] { return timed([&] { return dispatch_and_wait(c, "get_controls", waiter); }); };
  const auto direct = [&] {
    return timed([&] {
      std::string json = controls_to_json(controls);
      return json.size();
    });
  };
  const auto on_runtime = [&] {
    return timed([&] { return direct_and_wait(c, [&](const CommandState&) { return write_list(&controls); }, waiter); });
  };
  Timed through{}, written{}, tasked{};
  const auto add = [](Timed& sum, Timed one) {
    sum.seconds += one.seconds;
    sum.faults += one.faults;
  };
  for (auto _ : state) {
    switch (state.iterations() % 3) {
      case 0:
        add(through, dispatched());
        add(written, direct());
        add(tasked, on_runtime());
        break;
      case 1:
        add(written, direct());
        add(tasked, on_runtime());
        add(through, dispatched());
        break;
      default:
        add(tasked, on_runtime());
        add(through, dispatched());
        add(written, direct());
    }
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["dispatcher_ms"] = through.seconds * 1000 / n;
  state.counters["direct_ms"] = written.seconds * 1000 / n;
  state.counters["runtime_ms"] = tasked.seconds * 1000 / n;
  state.counters["ratio"] = through.seconds / written.seconds;
  state.counters["runtime_ratio"] = through.seconds / tasked.seconds;
  state.counters["direct_faults"] = static_cast<double>(written.faults) / n;
  state.counters["answer_bytes"] = static_cast<double>(waiter.bytes);
}
BENCHMARK(BM_ControlsDispatcherOverWrittenDirectly)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime()
    ->Apply(repeated_ratio);

void BM_CompositionTreeThroughDispatcher(benchmark::State& state) {
  Core& c = core();
  c.cache_composition(static_cast<std::size_t>(state.range(0)));
  Waiter waiter;
  for (auto _ : state) benchmark::DoNotOptimize(dispatch_and_wait(c, "get_composition_tree", waiter));
}
BENCHMARK(BM_CompositionTreeThroughDispatcher)->Arg(20'000'000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AdoptCandidatesThroughDispatcher(benchmark::State& state) {
  Core& c = core();
  c.cache_composition(static_cast<std::size_t>(state.range(0)));
  c.set_controls(many_controls(500, 10));
  Waiter waiter;
  for (auto _ : state) benchmark::DoNotOptimize(dispatch_and_wait(c, "list_adopt_candidates", waiter));
}
BENCHMARK(BM_AdoptCandidatesThroughDispatcher)->Arg(20'000'000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadCachedCompositionText(benchmark::State& state) {
  Core& c = core();
  c.cache_composition(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(read_composition_bytes(c.composition_text));
}
BENCHMARK(BM_ReadCachedCompositionText)->Arg(20'000'000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// Typed project reading against Boost.JSON's own parse of the same bytes.
#include <benchmark/benchmark.h>

#include <chrono>
#include <stdexcept>

#include <boost/json/parse.hpp>

#include "json/reader.h"
#include "models/project.h"
#include "repeated_ratio.h"

namespace {

// Builds a synthetic project: each control gets an id with a fixed prefix, an effect URI cycling
// over 40 effects, and targets_per_control targets. Then one list of 12 range parameters is made
// for each of those 40 URIs. With 4000 controls of 8 targets that is 32000 targets and 480
// parameter entries.
ovrel::Project make_project(int controls, int targets_per_control) {
  ovrel::Project p;
  p.name = "Bench";
  for (int c = 0; c < controls; ++c) {
    ovrel::Control control;
    // The suffix starts at 100000000000, so for any c below 900000000000 it keeps 12 digits and
    // every id has the same length.
    control.id = "4f1c2a9e-7b3d-4e8a-9c1f-" + std::to_string(100000000000 + c);
    control.name = "Control " + std::to_string(c);
    control.effect_uri = "effect:///video/Effect" + std::to_string(c % 40);
    control.order = static_cast<std::uint64_t>(c);
    for (int t = 0; t < targets_per_control; ++t) {
      // The kind cycles through 1, 2, 3 with t, and both ids come from c * 100 + t. For c = 2 and
      // t = 5 they are 1700000000205 and 1700000500205. They stay distinct across controls only
      // while targets_per_control is at most 100.
      control.targets.push_back({static_cast<ovrel::ControlTargetKind>(1 + t % 3), 1700000000000 + c * 100 + t,
                                 1700000500000 + c * 100 + t, "Layer " + std::to_string(t),
                                 ovrel::ControlTargetStatus::EffectMissing});
    }
    control.hidden_parameters = {"Opacity", "Mix"};
    p.controls.push_back(std::move(control));
  }
  for (int e = 0; e < 40; ++e) {
    // operator[] creates the list on first use. The keys are the same strings chosen by c % 40
    // above, so every control's effect URI has a template list.
    auto& list = p.parameter_templates["effect:///video/Effect" + std::to_string(e)];
    for (int i = 0; i < 12; ++i) {
      ovrel::ParameterMetadata m;
      m.name = "param" + std::to_string(i);
      m.display_name = "Param " + std::to_string(i);
      m.param_type = ovrel::ParameterType::Range;
      m.value = 0.25 * i;
      m.min = 0.0;
      m.max = 1.0;
      m.view = ovrel::ParameterViewDto{"%", 0.01, 100.0, std::nullopt, std::nullopt};
      list.push_back(std::move(m));
    }
  }
  return p;
}

// The project is serialized once, on the first call, into a function-local static. Every benchmark
// then reads the same text, and building it stays outside all timed loops. The dereference relies
// on the write succeeding.
const std::string& document() {
  static const std::string text = *ovrel::project_to_pretty_json(make_project(4000, 8));
  return text;
}

// A failed read marks the run as errored instead of aborting the process. Throughput is iterations
// times document size, and "MB" reports the document size itself.
void BM_ProjectTypedRead(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    auto project = ovrel::parse_project_json(text);
    if (!project.ok()) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(project);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["MB"] = static_cast<double>(text.size()) / 1e6;
}

// The baseline parses the same bytes into an untyped boost::json::value, with no mapping to the
// model.
void BM_ProjectBoostParse(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    auto value = boost::json::parse(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// The document is read once, outside the loop, to get a Project to write. Throughput is counted in
// the input document's bytes, not in the written text's.
void BM_ProjectPrettyWrite(benchmark::State& state) {
  auto project = *ovrel::parse_project_json(document());
  for (auto _ : state) {
    auto text = ovrel::project_to_pretty_json(project);
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document().size()));
}

using Clock = std::chrono::steady_clock;

// Only the read itself falls inside the steady_clock span; the check and DoNotOptimize come after
// it. The function returns seconds and throws on failure, so a failed read cannot be added as a
// time.
double typed_read(const std::string& text) {
  const auto start = Clock::now();
  auto project = ovrel::parse_project_json(text);
  const auto took = Clock::now() - start;
  if (!project.ok()) throw std::runtime_error("read failed");
  benchmark::DoNotOptimize(project);
  return std::chrono::duration<double>(took).count();
}

double boost_parse(const std::string& text) {
  const auto start = Clock::now();
  boost::json::value value = boost::json::parse(text);
  const auto took = Clock::now() - start;
  benchmark::DoNotOptimize(value);
  return std::chrono::duration<double>(took).count();
}

// The project's own reader building a plain JSON value, no types: the parse alone.
double reader_parse(const std::string& text) {
  // The span includes constructing the reader, and both read_value and finish must succeed.
  const auto start = Clock::now();
  ovrel::json::Reader reader(text);
  boost::json::value value;
  if (!reader.read_value(value) || !reader.finish()) throw std::runtime_error("parse failed");
  const auto took = Clock::now() - start;
  benchmark::DoNotOptimize(value);
  return std::chrono::duration<double>(took).count();
}

// All three in one loop, in a rotating order so that each sees the same machine load. "ratio" is the
// typed read over Boost.JSON's parse; "parse_only_ratio" the reader's plain parse over the same.
void BM_ProjectTypedReadOverBoostParse(benchmark::State& state) {
  const std::string& text = document();
  double typed = 0;
  double boost = 0;
  double plain = 0;
  for (auto _ : state) {
    // Rotating on the iteration count makes each function run first, second and third equally
    // often. For example, iteration 4 takes case 1: Boost, then the reader, then the typed read.
    switch (state.iterations() % 3) {
      case 0:
        typed += typed_read(text);
        boost += boost_parse(text);
        plain += reader_parse(text);
        break;
      case 1:
        boost += boost_parse(text);
        plain += reader_parse(text);
        typed += typed_read(text);
        break;
      default:
        plain += reader_parse(text);
        typed += typed_read(text);
        boost += boost_parse(text);
    }
  }
  // The sums are in seconds, so times 1000 over n gives mean milliseconds per iteration. All three
  // sums share n, so a ratio of sums equals the ratio of means: typed 3.0 s over Boost 1.5 s gives
  // 2.
  const auto n = static_cast<double>(state.iterations());
  state.counters["typed_ms"] = typed * 1000 / n;
  state.counters["boost_ms"] = boost * 1000 / n;
  state.counters["ratio"] = typed / boost;
  state.counters["parse_only_ratio"] = plain / boost;
}

}  // namespace

// UseRealTime reports wall time, which matches the steady_clock spans measured inside.
BENCHMARK(BM_ProjectTypedReadOverBoostParse)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime()
    ->Apply(repeated_ratio);
BENCHMARK(BM_ProjectTypedRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProjectBoostParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProjectPrettyWrite)->Unit(benchmark::kMillisecond);

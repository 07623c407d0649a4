// Propagation against the fake Resolume on loopback, and the re-link of a large broadcast in process.
// A plain program: latency figures are distributions over one timed run; the re-link is repeated in
// rounds and reports the min, median and max of its ratio.
//   propagation_bench [--long] [--turns N] [--io-threads N] [--feedback | --feedback-on-io] [latency16]
//                     [latency64] [latency256] [throughput] [relink]
//   (--long: 10 s of latency updates instead of 3 s; --turns: latency runs of the anchor and of Ovrel
//   taken in turns, 3 by default; naming phases runs only those; --feedback: each latency run posts
//   feedback with 50 MiB of logs as its updates begin; --feedback-on-io: the same with the logs read and
//   compressed on the I/O thread, as a comparison)

#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json.hpp>

#include "app/app_state.h"
#include "app/shutdown.h"
#include "commands/feedback.h"
#include "fanout_anchor.h"
#include "generator/log_text.h"
#include "generator/composition_generator.h"
#include "models/resolume_composition.h"
#include "resolume/connection.h"
#include "resolume/stamp.h"
#include "runtime/block_on.h"
#include "runtime/runtime.h"
#include "services/composition_manager.h"
#include "services/request_mutation.h"
#include "services/service_context.h"
#include "services/target_service.h"
#include "storage/persistence_files.h"
#include "storage/persistence_worker.h"
#include "support/fake_resolume.h"
#include "support/fake_webhook.h"
#include "support/recording_event_sink.h"
#include "support/service_fixture.h"
#include "support/temp_home.h"

namespace ovrel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace bj = boost::json;

// Update i carries i * kStep, so every set can be traced back to the update it copies.
constexpr double kStep = 1e-5;

// Fractional milliseconds between two steady-clock points.
double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// Takes a copy and reads index n / 2 after sorting: the middle of 7 values, and the upper of the
// two middle ones of 6.
double median_of(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The threads this process may run on, which a CPU affinity mask can make fewer than the machine has.
unsigned usable_cpus() {
  // PID 0 asks for the calling thread's mask; if the call fails, the machine's thread count is
  // used instead.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
  return std::thread::hardware_concurrency();
}

// One set frame as received; update stays −1 when the frame has no numeric value.
struct SetFrame {
  std::int64_t param_id = 0;
  std::int64_t update = -1;
  double value = 0;
  Clock::time_point at;
};

// Keeps text messages that parse as JSON objects whose action is "set" and whose "parameter" is a
// string. The parameter id is read from the text after the last slash, so "a/b/123" gives 123. The
// value may be a bare number or an object holding "value". The update is the value divided by
// kStep and rounded, so 0.00042 gives update 42.
std::vector<SetFrame> set_frames(const std::vector<testing::RecordedMessage>& messages) {
  std::vector<SetFrame> out;
  for (const auto& m : messages) {
    if (m.kind != testing::RecordedMessage::Kind::Text) continue;
    boost::system::error_code ec;
    bj::value v = bj::parse(m.data, ec);
    if (ec || !v.is_object()) continue;
    const auto& o = v.as_object();
    const auto* action = o.if_contains("action");
    const auto* path = o.if_contains("parameter");
    if (!action || !action->is_string() || action->as_string() != "set" || !path || !path->is_string()) continue;
    const std::string p(path->as_string());
    const auto slash = p.rfind('/');
    SetFrame f;
    f.param_id = std::stoll(p.substr(slash + 1));
    const bj::value* value = o.if_contains("value");
    if (value && value->is_object() && value->as_object().contains("value")) value = &value->as_object().at("value");
    if (value && value->is_number()) {
      f.value = value->to_number<double>();
      f.update = std::llround(f.value / kStep);
    }
    // The time the fake recorded the message, which ends a latency.
    f.at = m.received_at;
    out.push_back(f);
  }
  return out;
}

// The app connected to a fake holding a plain composition of `layers` layers.
class LiveApp {
 public:
  // Builds a plain composition of `layers` layers in one column, with no groups, no effects and no
  // filled clips, and records the layer ids in order. The config is written with the fake's
  // address before init_app_state so the app reads it at startup. The constructor returns only
  // once the fake sees one websocket client.
  LiveApp(int layers, std::size_t io_threads) : runtime_(io_threads, 2) {
    runtime_.start();
    generator::CompositionShape shape;
    shape.layers = layers;
    shape.groups = 0;
    shape.columns = 1;
    shape.effects_per_layer = 0;
    shape.filled_ratio = 0;
    const bj::value composition = generator::generate_composition_value(shape);
    for (const auto& layer : composition.at("layers").as_array()) layer_ids_.push_back(layer.at("id").as_int64());
    fake_.start();
    fake_.set_composition(composition);
    (void)persistence::blocking::ensure_data_folders();
    AppConfig config;
    config.resolume_url = fake_.ws_url();
    (void)persistence::blocking::write_config(config);
    state_ = runtime::block_on(runtime_, init_app_state(app_, runtime_.executor(), runtime_.blocking_executor()));
    runtime::block_on(runtime_, auto_connect(state_));
    fake_.wait_for_ws_clients(1);
  }

  ~LiveApp() {
    // The app state is shut down while the fake and the runtime still run, then the fake is
    // stopped before the runtime.
    if (state_) runtime::block_on(runtime_, shutdown_app_state(state_));
    state_.reset();
    fake_.stop();
    runtime_.stop();
  }

  // Returns a copy of the Control list taken under the read lock, so the caller holds a snapshot.
  std::vector<Control> controls() {
    return runtime::block_on(runtime_, [](std::shared_ptr<ServiceContext> ctx) -> boost::asio::awaitable<std::vector<Control>> {
      auto list = co_await ctx->controls->read();
      co_return *list;
    }(state_->services));
  }

  // A Blur Control on the layers [first, first + count), every copy linked; its index in the list.
  std::optional<std::size_t> make_control(int first, int count) {
    // The Control is created through the mutation channel, then each layer in the range is added
    // as a target. The call polls every 20 ms, for up to 30 s, until the Control has exactly count
    // targets, each Linked with an effect instance id.
    mutation::CreateControl create{std::nullopt, fmt::format("Blur {}", count), "effect:///video/Blur", {}};
    auto made = runtime::block_on(runtime_, request_mutation(state_->services->mutation_tx, std::move(create)));
    if (!made.ok()) return std::nullopt;
    const std::string id = made->control.id;
    for (int i = first; i < first + count; ++i) {
      auto added = runtime::block_on(
          runtime_, add_target(state_->services, id, ControlTargetInput{ControlTargetKind::Layer, layer_ids_.at(i)}));
      if (!added.ok()) {
        fmt::print("add_target failed: {}\n", added.error().display());
        return std::nullopt;
      }
    }
    const auto deadline = Clock::now() + 30s;
    while (Clock::now() < deadline) {
      auto list = controls();
      for (std::size_t c = 0; c < list.size(); ++c) {
        if (list[c].id != id) continue;
        bool linked = static_cast<int>(list[c].targets.size()) == count;
        for (const auto& t : list[c].targets) linked = linked && t.status == ControlTargetStatus::Linked && t.effect_instance_id;
        if (linked) return c;
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

  // Until the app has sent nothing for half a second (the adds settle their copies for a while).
  void quiesce() {
    const auto deadline = Clock::now() + 30s;
    do {
      fake_.clear_records();
      std::this_thread::sleep_for(500ms);
    } while (fake_.message_count() != 0 && Clock::now() < deadline);
  }

  // Until no message has arrived for half a second (at most a minute): the app may still be draining.
  void wait_quiet() {
    // Unlike quiesce, keeps the records and compares counts 500 ms apart, returning once the count
    // stands still or after a minute.
    const auto deadline = Clock::now() + 60s;
    std::size_t seen = 0;
    for (;;) {
      std::this_thread::sleep_for(500ms);
      const std::size_t now = fake_.message_count();
      if (now == seen || Clock::now() > deadline) return;
      seen = now;
    }
  }

  // The first range parameter ids of the Control's copies, in target order.
  std::vector<std::int64_t> radius_ids(std::size_t control) {
    std::vector<std::int64_t> out;
    const auto list = controls();
    for (const auto& t : list[control].targets) {
      auto effect = fake_.find_object(*t.effect_instance_id);
      std::int64_t id = 0;
      if (!effect || !effect->is_object()) {
        fmt::print("effect {} not found as an object: {}\n", *t.effect_instance_id, effect ? bj::serialize(*effect) : "none");
        out.push_back(0);
        continue;
      }
      if (const auto* params = effect->as_object().if_contains("params"); params && params->is_object()) {
        for (const auto& entry : params->as_object()) {
          const auto* p = entry.value().if_object();
          if (p && p->contains("valuetype") && p->at("valuetype") == "ParamRange" && !id) id = p->at("id").as_int64();
        }
      }
      if (!id) fmt::print("no range parameter on {}\n", bj::serialize(*effect));
      out.push_back(id);
    }
    return out;
  }

  // The runtime is declared first, so it is destroyed after the fake and the app state.
  runtime::Runtime runtime_;
  testing::FakeResolume fake_;
  std::shared_ptr<testing::RecordingEventSink> sink_ = std::make_shared<testing::RecordingEventSink>();
  // Built from sink_, which must be declared above it to be initialised first.
  AppHandle app_{sink_, nullptr};
  std::shared_ptr<AppState> state_;
  std::vector<std::int64_t> layer_ids_;
};

// Feedback with 50 MiB of logs, posted on the app's runtime while the updates flow.
class FeedbackAlongside {
 public:
  // executor_ runs the post coroutine, and where_ is the executor send_feedback is given, which is
  // the blocking pool unless on_io_thread is set.
  FeedbackAlongside(LiveApp& live, bool on_io_thread)
      : executor_(live.runtime_.executor()),
        // The comparison hands the job to the I/O executor, so the logs are read and compressed there.
        where_(on_io_thread ? live.runtime_.executor() : live.runtime_.blocking_executor()) {
    generator::write_log_files(persistence::logs_dir().value(), 56u << 20, 8u << 20);
    // The feedback goes to the local fake webhook, so nothing leaves the machine.
    options_.webhook_url = webhook_.url("/api/webhooks/1/bench-token");
  }

  // done_ is cleared before the spawn so a following wait() blocks until this post ends.
  void start() {
    done_ = false;
    started_ = Clock::now();
    boost::asio::co_spawn(executor_, post(), boost::asio::detached);
  }

  // Waits for the post to end; how long it took.
  double wait() {
    while (!done_) std::this_thread::sleep_for(10ms);
    return ms_between(started_, finished_);
  }

 private:
  boost::asio::awaitable<void> post() {
    const std::string text = "bench";
    auto posting = send_feedback(where_, text, text, text, true, options_);
    FeedbackAnswer answer = co_await std::move(posting);
    // A truthy answer carries a failure message, which is printed; the time is recorded either
    // way.
    if (answer) fmt::print("feedback failed: {}\n", *answer);
    finished_ = Clock::now();
    done_ = true;
  }

  boost::asio::any_io_executor executor_;
  boost::asio::any_io_executor where_;
  testing::FakeWebhook webhook_;
  FeedbackOptions options_;
  Clock::time_point started_;
  Clock::time_point finished_;
  // Starts true, so a wait() with no post in flight returns at once.
  std::atomic<bool> done_{true};
};

// Pushes `count` updates of the source parameter, one every `interval` (zero: as fast as possible); the
// send time of each.
std::vector<Clock::time_point> push_updates(testing::FakeResolume& fake, std::int64_t source, int count,
                                            std::chrono::microseconds interval) {
  // Each due time is counted from the start, so a late step does not push back later ones. Update
  // i sends i × kStep.
  std::vector<Clock::time_point> sent(count);
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    const auto due = start + interval * i;
    if (interval.count() > 0) std::this_thread::sleep_until(due);
    sent[i] = Clock::now();
    fake.push_parameter_update(source, bj::value(i * kStep));
  }
  return sent;
}

// One set as it reached the server: which copy, which change it carries, when its bytes arrived.
struct Arrival {
  int copy = 0;
  long long change = 0;
  Clock::time_point at;
};

// CPU time this process has used, all threads, in microseconds.
double process_cpu_us() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
  return us(usage.ru_utime) + us(usage.ru_stime);
}

struct TurnFigures {
  std::vector<double> latencies;  // ms, of the changes that reached every copy
  std::size_t misses = 0;         // changes that some copy never held, nor any newer one
  // Sets addressed to the source's own parameter.
  std::size_t sets_to_source = 0;
  std::size_t on_last = 0;        // copies (the moved one included) holding the last change at the end
  std::size_t copies = 0;
  std::size_t foreign = 0;        // sets that carry no change of this run
  std::size_t sets = 0;           // sets received in all
  double cpu_per_change_us = 0;   // the whole process's CPU time from the first change until all is quiet
};

// A change's latency ends when every other copy holds it or a newer change: for each copy, the first
// arrival of a change at least as new.
void measure_latencies(TurnFigures& out, std::vector<Arrival> arrivals, int others,
                       const std::vector<Clock::time_point>& sent) {
  const long long count = static_cast<long long>(sent.size());
  std::stable_sort(arrivals.begin(), arrivals.end(), [](const Arrival& a, const Arrival& b) { return a.at < b.at; });
  std::vector<Clock::time_point> reached(static_cast<std::size_t>(count), Clock::time_point::min());
  std::vector<int> holders(static_cast<std::size_t>(count), 0);
  std::vector<long long> newest(static_cast<std::size_t>(others), -1);
  for (const Arrival& a : arrivals) {
    long long& held = newest[static_cast<std::size_t>(a.copy)];
    // The loop also stops at count, so no credited index goes past the sent changes.
    for (long long c = held + 1; c <= a.change && c < count; ++c) {
      reached[static_cast<std::size_t>(c)] = std::max(reached[static_cast<std::size_t>(c)], a.at);
      ++holders[static_cast<std::size_t>(c)];
    }
    // An arrival older than what the copy already holds credits nothing.
    held = std::max(held, a.change);
  }
  for (long long c = 0; c < count; ++c) {
    // A change not reached by every other copy counts as a miss and has no latency.
    if (holders[static_cast<std::size_t>(c)] == others) {
      out.latencies.push_back(ms_between(sent[static_cast<std::size_t>(c)], reached[static_cast<std::size_t>(c)]));
    } else {
      ++out.misses;
    }
  }
}

// Misses rank as infinite latencies above every measured one. The index is floor(q × n), clamped
// to n − 1. With 95 latencies and 5 misses, q = 0.99 reads index 99 and so returns INFINITY. With
// nothing at all it returns NaN.
double percentile(std::vector<double> values, std::size_t misses, double q) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size() + misses;
  if (n == 0) return NAN;
  const std::size_t index = std::min(n - 1, static_cast<std::size_t>(q * static_cast<double>(n)));
  return index < values.size() ? values[index] : INFINITY;
}

// Changes of the source every millisecond, as a user's hand on one copy; the time of each.
template <class Change>
std::vector<Clock::time_point> move_source(int count, Change change) {
  std::vector<Clock::time_point> sent(static_cast<std::size_t>(count));
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    std::this_thread::sleep_until(start + 1ms * i);
    sent[static_cast<std::size_t>(i)] = Clock::now();
    change(i);
  }
  return sent;
}

TurnFigures ovrel_turn(LiveApp& live, const std::vector<std::int64_t>& ids, int count,
                       FeedbackAlongside* feedback = nullptr) {
  // The first id is the source; the rest map to copy indexes 0 through n − 2 for
  // measure_latencies.
  const std::int64_t source = ids.front();
  std::map<std::int64_t, int> copy_index;
  for (std::size_t i = 1; i < ids.size(); ++i) copy_index[ids[i]] = static_cast<int>(i - 1);
  // Clears the fake's records so only this turn's sets are counted.
  live.quiesce();
  if (feedback) feedback->start();
  // The CPU figure runs from just before the first change until the app is quiet, so it includes
  // the draining after the changes end.
  const double cpu_before = process_cpu_us();
  const auto sent = move_source(count, [&](int i) { live.fake_.change_parameter(source, bj::value(i * kStep)); });
  if (feedback) fmt::print("  feedback with 50 MiB of logs posted alongside in {:.0f} ms\n", feedback->wait());
  live.wait_quiet();

  TurnFigures out;
  out.cpu_per_change_us = (process_cpu_us() - cpu_before) / count;
  out.copies = ids.size();
  std::vector<Arrival> arrivals;
  for (const SetFrame& f : set_frames(live.fake_.messages())) {
    ++out.sets;
    if (f.param_id == source) ++out.sets_to_source;
    const auto it = copy_index.find(f.param_id);
    // Sets to the source, to unknown parameters, or carrying no numeric change of this run are
    // counted as foreign.
    if (it == copy_index.end() || f.update < 0 || f.update >= count) {
      ++out.foreign;
      continue;
    }
    arrivals.push_back({it->second, f.update, f.at});
  }
  measure_latencies(out, std::move(arrivals), static_cast<int>(ids.size()) - 1, sent);
  for (std::int64_t id : ids) {
    const auto parameter = live.fake_.find_parameter(id);
    const bj::value* value = parameter ? parameter->as_object().if_contains("value") : nullptr;
    // Counts every id, the source included, whose final value in the fake rounds to change count −
    // 1.
    out.on_last += value && value->is_number() && std::llround(value->to_number<double>() / kStep) == count - 1;
  }
  return out;
}

// The same fan-out by the bare transport (bench/fanout_anchor.h), on parameters of the same ids.
TurnFigures anchor_turn(const std::vector<std::int64_t>& ids, int count) {
  // A new server and client are made for each turn.
  fanout_anchor::Server server;
  const std::int64_t source = ids.front();
  fanout_anchor::Client client(server.port(), source, std::vector<std::int64_t>(ids.begin() + 1, ids.end()));
  TurnFigures out;
  out.copies = ids.size();
  if (!server.wait_connected(10s)) {
    fmt::print("  the anchor's client did not connect\n");
    return out;
  }
  // Every parameter starts at −1.0, which rounds to a negative change and so can never pass for a
  // change of this run. The 200 ms wait and take_sets discard the sets this causes.
  for (std::int64_t id : ids) server.change(id, -1.0);
  std::this_thread::sleep_for(200ms);
  (void)server.take_sets();
  const double cpu_before = process_cpu_us();
  const auto sent = move_source(count, [&](int i) { server.change(source, i * kStep); });
  std::size_t seen = 0;
  // Waits until the received count stands still for 500 ms.
  for (;;) {
    std::this_thread::sleep_for(500ms);
    const std::size_t now = server.received();
    if (now == seen) break;
    seen = now;
  }
  out.cpu_per_change_us = (process_cpu_us() - cpu_before) / count;
  std::map<std::int64_t, int> copy_index;
  for (std::size_t i = 1; i < ids.size(); ++i) copy_index[ids[i]] = static_cast<int>(i - 1);
  std::vector<Arrival> arrivals;
  for (const fanout_anchor::ReceivedSet& set : server.take_sets()) {
    ++out.sets;
    if (set.param_id == source) ++out.sets_to_source;
    const auto it = copy_index.find(set.param_id);
    const long long change = std::llround(set.value / kStep);
    if (it == copy_index.end() || change < 0 || change >= count) {
      ++out.foreign;
      continue;
    }
    arrivals.push_back({it->second, change, set.at});
  }
  measure_latencies(out, std::move(arrivals), static_cast<int>(ids.size()) - 1, sent);
  for (const auto& [id, value] : server.values()) {
    // count(id) plus the source test is above zero only for ids of this run; addition binds before
    // the comparison, and the comparison before &&.
    out.on_last += copy_index.count(id) + (id == source) > 0 && std::llround(value / kStep) == count - 1;
  }
  return out;
}

// NaN means nothing was measured, and infinity means the percentile fell on a miss.
std::string ms_text(double ms) {
  if (std::isnan(ms)) return "none";
  if (std::isinf(ms)) return "miss";
  return fmt::format("{:.3f} ms", ms);
}

void print_turn(const char* side, const TurnFigures& f) {
  // The max is the percentile at 1.0, clamped to the last index, so a single miss prints "miss".
  fmt::print("  {:6} p50={} p99={} max={} misses={} sets={}{}\n", side, ms_text(percentile(f.latencies, f.misses, 0.5)),
             ms_text(percentile(f.latencies, f.misses, 0.99)), ms_text(percentile(f.latencies, f.misses, 1.0)),
             f.misses, f.sets, f.foreign > 0 ? fmt::format(" (other sets: {})", f.foreign) : std::string());
  fmt::print("  {:6} sets to the source: {}; copies on the last value: {}/{}; CPU per change (whole process): {:.0f} us\n",
             side, f.sets_to_source, f.on_last, f.copies, f.cpu_per_change_us);
}

std::string load_average() {
  double load[3] = {0, 0, 0};
  // The three load averages, or "unknown" if getloadavg does not fill all three.
  if (getloadavg(load, 3) != 3) return "unknown";
  return fmt::format("{:.2f} {:.2f} {:.2f}", load[0], load[1], load[2]);
}

// Turns of the anchor and of Ovrel, one after the other, and the ratio of their percentiles per turn.
void latency(LiveApp& live, std::size_t control, int turns, std::chrono::seconds duration,
             FeedbackAlongside* feedback = nullptr) {
  // The copies' range parameter ids, the first of which becomes the source.
  const auto ids = live.radius_ids(control);
  // One change per millisecond, so 3 s gives 3000 changes and 10 s gives 10000.
  const int count = static_cast<int>(duration / 1ms);
  std::vector<double> p50_ratios;
  std::vector<double> p99_ratios;
  std::vector<double> cpu_ratios;
  fmt::print("latency{}: {} copies, {} changes of one copy at 1/ms; the anchor and Ovrel in turns\n", ids.size(),
             ids.size(), count);
  for (int turn = 1; turn <= turns; ++turn) {
    fmt::print(" turn {} (load average {})\n", turn, load_average());
    // The anchor runs first and Ovrel just after, within each turn, so both see much the same
    // machine load.
    const TurnFigures anchor = anchor_turn(ids, count);
    print_turn("anchor", anchor);
    const TurnFigures ours = ovrel_turn(live, ids, count, feedback);
    print_turn("ovrel", ours);
    const double p50 = percentile(ours.latencies, ours.misses, 0.5) / percentile(anchor.latencies, anchor.misses, 0.5);
    const double p99 = percentile(ours.latencies, ours.misses, 0.99) / percentile(anchor.latencies, anchor.misses, 0.99);
    p50_ratios.push_back(p50);
    p99_ratios.push_back(p99);
    const double cpu = ours.cpu_per_change_us / anchor.cpu_per_change_us;
    cpu_ratios.push_back(cpu);
    fmt::print("  ovrel/anchor: p50 {:.2f}, p99 {:.2f}, CPU per change {:.2f}\n", p50, p99, cpu);
  }
  // The median is the element at n / 2 after sorting, as in median_of.
  auto summary = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return fmt::format("min {:.2f} median {:.2f} max {:.2f}", v.front(), v[v.size() / 2], v.back());
  };
  fmt::print("latency{} ovrel/anchor over {} turns: p50 {}; p99 {}; CPU per change {} (load average {})\n", ids.size(),
             turns, summary(p50_ratios), summary(p99_ratios), summary(cpu_ratios), load_average());
}

void throughput(LiveApp& live, std::size_t control, int targets) {
  // Uses the same source and copies as the 16-copy latency run.
  const auto ids = live.radius_ids(control);
  const std::int64_t source = ids.front();
  // 10000 updates, one every 200 µs, so pushing takes about 2 s.
  const int count = 10000;
  live.quiesce();
  const auto start = Clock::now();
  push_updates(live.fake_, source, count, 200us);
  const double pushed_ms = ms_between(start, Clock::now());
  live.wait_quiet();
  const auto frames = set_frames(live.fake_.messages());
  std::map<std::int64_t, double> final_value;
  std::size_t sets = 0;
  Clock::time_point last_at = start;
  for (const auto& f : frames) {
    // final_value keeps the last set seen per copy, in recorded order.
    if (f.param_id == source) continue;
    ++sets;
    final_value[f.param_id] = f.value;
    last_at = std::max(last_at, f.at);
  }
  std::size_t to_source = 0;
  for (const auto& f : frames) to_source += f.param_id == source;
  fmt::print("  sets to the source's own parameter (echoes taken for changes): {}\n", to_source);
  std::size_t on_last = 0;
  // Starts at count, so the minimum reflects only copies that received a set.
  long long lowest_final = count;
  for (const auto& [id, value] : final_value) {
    const long long update = std::llround(value / kStep);
    on_last += update == count - 1;
    lowest_final = std::min(lowest_final, update);
  }
  // Every copy other than the source must end on update count − 1.
  const bool all_last = on_last == ids.size() - 1;
  fmt::print("  copies ending on the last update: {} of {}; the oldest final value is update {}\n", on_last,
             ids.size() - 1, lowest_final);
  // The expected figure is count × (targets − 1); for 16 targets, 10000 × 15 = 150000 set frames.
  fmt::print("throughput, {} targets: {} updates pushed in {:.0f} ms; {} set frames received, {} expected without "
             "coalescing; last set {:.0f} ms after the first push (drained); every copy ends on the last value: {}\n",
             targets, count, pushed_ms, sets, static_cast<std::size_t>(count) * (targets - 1),
             ms_between(start, last_at), all_last ? "yes" : "no");
}

// --- Re-link of a large broadcast, in process ----------------------------------------------------

void relink(std::size_t bytes) {
  runtime::Runtime runtime(4, 2);
  runtime.start();
  testing::FakeResolume fake;  // only an address for the REST client; nothing is asked of it
  fake.start();

  // The composition is generated to roughly the requested byte size.
  bj::value composition = generator::generate_composition_value(generator::shape_for_size(bytes));
  // Every layer and filled clip with an effect after its Transform hosts copies; the first copy on a host
  // is that effect, further ones are clones of it with ids of their own.
  struct Host {
    ControlTargetKind kind;
    std::int64_t id;
    bj::array* effects;
  };
  std::vector<Host> hosts;
  for (auto& layer_value : composition.as_object()["layers"].as_array()) {
    auto& layer = layer_value.as_object();
    auto& effects = layer["video"].as_object()["effects"].as_array();
    // Only layers and clips with more than one effect become hosts, since copies use the effect at
    // index 1.
    if (effects.size() > 1) hosts.push_back({ControlTargetKind::Layer, layer["id"].as_int64(), &effects});
    for (auto& clip_value : layer["clips"].as_array()) {
      auto& clip = clip_value.as_object();
      auto* video = clip.if_contains("video");
      if (!video || !video->is_object() || !video->as_object().contains("effects")) continue;
      auto& clip_effects = video->as_object()["effects"].as_array();
      if (clip_effects.size() > 1) hosts.push_back({ControlTargetKind::Clip, clip["id"].as_int64(), &clip_effects});
    }
  }
  if (hosts.empty()) {
    fmt::print("relink: no hosts in the generated composition\n");
    return;
  }
  // Starts the clones' ids at 1990000000000.
  std::int64_t next_id = 1990000000000;
  // Gives every object holding an int64 "id" the next id, recursing into objects and arrays, so a
  // clone's nested objects get fresh ids too.
  std::function<void(bj::value&)> renumber = [&](bj::value& v) {
    if (auto* o = v.if_object()) {
      if (o->contains("id") && (*o)["id"].is_int64()) (*o)["id"] = next_id++;
      for (auto& entry : *o) renumber(entry.value());
    } else if (auto* a = v.if_array()) {
      for (auto& item : *a) renumber(item);
    }
  };

  constexpr int kControls = 100;
  constexpr int kTargets = 10;
  std::vector<Control> controls;
  for (int c = 0; c < kControls; ++c) {
    std::vector<ControlTarget> targets;
    Control control = test::make_control(fmt::format("Control {}", c), c);
    for (int t = 0; t < kTargets; ++t) {
      const std::size_t slot = static_cast<std::size_t>(c) * kTargets + t;
      // Targets take the hosts in turn. The first hosts.size() slots use each host's own effect at
      // index 1, and later slots append renumbered clones of it.
      Host& host = hosts[slot % hosts.size()];
      bj::object* effect = &(*host.effects)[1].as_object();
      if (slot >= hosts.size()) {
        bj::value copy = (*host.effects)[1];
        renumber(copy);
        host.effects->push_back(std::move(copy));
        effect = &host.effects->back().as_object();
      }
      (*effect)["display_name"] = format_stamp(std::string((*effect)["name"].as_string()), control.id);
      // The ids the Controls held before the broadcast: every copy has to be found again.
      targets.push_back(test::linked_target(host.kind, host.id, (*effect)["id"].as_int64() + 7));
    }
    control.targets = std::move(targets);
    controls.push_back(std::move(control));
  }
  // Serialised once; every round parses the same text.
  const std::string text = bj::serialize(composition);

  ActiveProjectCells project = ActiveProjectCells::from_project(Project{"Bench", {}, 1, {}});
  AutosaveOptions options;
  // The autosave write is a no-op that succeeds, so no disk work runs during the timing.
  options.write = [](Project) -> boost::asio::awaitable<Result<void>> { co_return Result<void>(); };
  AutosaveWorker autosave = start_autosave_worker(runtime.executor(), runtime.blocking_executor(), project, options);
  auto channel = make_mutation_channel();
  auto sink = std::make_shared<testing::RecordingEventSink>();
  auto ctx = make_service_context(ServiceContext::Inputs{
      AppHandle{sink, nullptr},
      std::make_shared<runtime::AsyncRwLock<RestClient>>(RestClient(fake.base_url())),
      ConnectionState(ConnectionServices{}),
      std::make_shared<SubscriptionRegistry>(),
      std::make_shared<CompositionCache>(),
      project,
      std::move(autosave.tx),
      std::move(channel.first),
  });
  // Rounds of a read and the re-link it feeds, each from the Controls' old ids; the ratio of each round.
  constexpr int kRounds = 7;
  std::vector<double> read_times;
  std::vector<double> apply_times;
  std::vector<double> ratios;
  // Each round first restores the list with the old ids, so every round re-links from the same
  // start. The ratio is apply time over read time for the same round.
  for (int round = 0; round < kRounds; ++round) {
    runtime::block_on(runtime, [](std::shared_ptr<runtime::AsyncRwLock<ControlList>> cell,
                                  std::vector<Control> list) -> boost::asio::awaitable<void> {
      auto guard = co_await cell->write();
      *guard = std::move(list);
    }(project.controls, controls));
    const auto read_start = Clock::now();
    auto parsed = read_composition(text);
    read_times.push_back(ms_between(read_start, Clock::now()));
    if (!parsed.ok()) {
      fmt::print("relink: read_composition failed: {}\n", parsed.error().display());
      return;
    }
    mutation::ApplyBroadcast broadcast{1, std::make_unique<Composition>(std::move(*parsed)), 0};
    sink->take();
    const auto apply_start = Clock::now();
    runtime::block_on(runtime, [](std::shared_ptr<ServiceContext> ctx, mutation::ApplyBroadcast* m) -> boost::asio::awaitable<int> {
      co_await apply_broadcast(*ctx, *m);
      co_return 0;
    }(ctx, &broadcast));
    apply_times.push_back(ms_between(apply_start, Clock::now()));
    ratios.push_back(apply_times.back() / read_times.back());
  }

  // Compares target by target, at the same indexes as before, so it counts a target as re-linked
  // only if its new id plus 7 equals the id it started with.
  std::size_t relinked = 0;
  const auto after = runtime::block_on(runtime, [](std::shared_ptr<runtime::AsyncRwLock<ControlList>> cell)
                                                    -> boost::asio::awaitable<std::vector<Control>> {
    auto guard = co_await cell->read();
    co_return *guard;
  }(project.controls));
  for (std::size_t c = 0; c < after.size(); ++c) {
    for (std::size_t t = 0; t < after[c].targets.size(); ++t) {
      if (after[c].targets[t].effect_instance_id &&
          *after[c].targets[t].effect_instance_id + 7 == *controls[c].targets[t].effect_instance_id) {
        ++relinked;
      }
    }
  }
  bool finished = false;
  // True if any recorded event carries the name "ovrel:sync-finished".
  for (const auto& e : sink->events()) finished = finished || e.name == "ovrel:sync-finished";
  fmt::print("relink, {:.1f} MB broadcast, {} Controls x {} targets, {} rounds: read_composition median {:.1f} ms; "
             "apply_broadcast to \"ovrel:sync-finished\" median {:.1f} ms; ratio min {:.2f} median {:.2f} max {:.2f}; "
             "{} of {} targets re-linked; sync-finished seen: {}\n",
             text.size() / 1e6, kControls, kTargets, kRounds, median_of(read_times), median_of(apply_times),
             *std::min_element(ratios.begin(), ratios.end()), median_of(ratios),
             *std::max_element(ratios.begin(), ratios.end()), relinked, kControls * kTargets, finished ? "yes" : "no");

  // Both channels are closed and the autosave task joined before the context, the fake and the
  // runtime go, in that order.
  ctx->mutation_tx.close();
  ctx->autosave_tx.close();
  (void)runtime::block_on(runtime, autosave.task.join());
  ctx.reset();
  fake.stop();
  runtime.stop();
}

}  // namespace
}  // namespace ovrel

int main(int argc, char** argv) {
  using namespace ovrel;
  bool long_run = false;
  bool feedback = false;
  bool feedback_on_io = false;
  int turns = 3;
  std::size_t io_threads = runtime::Runtime::default_io_threads();
  std::vector<std::string> phases;
  // Any argument that is not a known flag is taken as a phase name; a flag missing its value falls
  // through to become a phase name too.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--long") == 0) {
      long_run = true;
    } else if (std::strcmp(argv[i], "--feedback") == 0) {
      feedback = true;
    } else if (std::strcmp(argv[i], "--feedback-on-io") == 0) {
      feedback = feedback_on_io = true;
    } else if (std::strcmp(argv[i], "--turns") == 0 && i + 1 < argc) {
      // At least one turn, even if atoi yields 0 or less.
      turns = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--io-threads") == 0 && i + 1 < argc) {
      io_threads = static_cast<std::size_t>(std::atoi(argv[++i]));
    } else {
      phases.emplace_back(argv[i]);
    }
  }
  // With no phase named, every phase is wanted.
  auto wanted = [&](const char* phase) {
    return phases.empty() || std::find(phases.begin(), phases.end(), phase) != phases.end();
  };
  const auto duration = long_run ? std::chrono::seconds(10) : std::chrono::seconds(3);
  fmt::print("machine: {} threads usable by this process ({} in the machine); shared and possibly loaded, so "
             "figures are indicative; the app runs {} I/O threads\n",
             usable_cpus(), std::thread::hardware_concurrency(), io_threads);
  const int sizes[] = {16, 64, 256};
  int layers = 0;
  // The layers needed are the sum of the wanted sizes, with 16 also counted when throughput alone
  // is wanted. For example, all phases need 16 + 64 + 256 = 336 layers.
  for (int size : sizes) layers += wanted(fmt::format("latency{}", size).c_str()) || (size == 16 && wanted("throughput")) ? size : 0;
  if (layers > 0) {
    // The temporary home outlives the app, which is declared after it and destroyed first.
    ovrel::testing::TempHome home;
    LiveApp live(layers, io_threads);
    std::map<int, std::size_t> controls;
    // Each Control takes its own run of layers: with all phases wanted, layers 0–15, 16–79 and
    // 80–335.
    int first = 0;
    for (int size : sizes) {
      if (!wanted(fmt::format("latency{}", size).c_str()) && !(size == 16 && wanted("throughput"))) continue;
      const auto made = live.make_control(first, size);
      if (!made) {
        fmt::print("setup failed: the {} copies did not all link\n", size);
        return 1;
      }
      controls[size] = *made;
      first += size;
    }
    std::optional<FeedbackAlongside> alongside;
    if (feedback) {
      alongside.emplace(live, feedback_on_io);
      fmt::print("each latency run posts feedback with 50 MiB of logs as the updates begin, prepared on the {}\n",
                 feedback_on_io ? "I/O thread" : "blocking pool");
    }
    // Null when no feedback was asked for, so latency runs post nothing.
    FeedbackAlongside* with = alongside ? &*alongside : nullptr;
    for (int size : sizes) {
      if (wanted(fmt::format("latency{}", size).c_str())) latency(live, controls.at(size), turns, duration, with);
    }
    // Reuses the 16-copy Control made for latency16.
    if (wanted("throughput")) throughput(live, controls.at(16), 16);
  }
  // The clones of the extra copies add about 2 MB to the generated text.
  if (wanted("relink")) relink(18u << 20);
  return 0;
}

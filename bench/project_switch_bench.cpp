// Switching and renaming the open project, each against the plain file work it cannot avoid, and
// get_controls while switches run back to back. Disconnected, on a temporary home in $TMPDIR (or /tmp).
// A plain program: the figures are distributions over one run.
//   project_switch_bench [rounds]   (default 60)

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "commands/controls.h"
#include "commands/persistence.h"
#include "runtime/block_on.h"
#include "runtime/runtime.h"
#include "runtime/timer.h"
#include "services/service_context.h"
#include "services/state_worker.h"
#include "storage/persistence_files.h"
#include "storage/persistence_worker.h"

namespace ovrel {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Each generated project holds 200 × 8 = 1600 targets, which sets how large each project file is.
constexpr int kControls = 200;
constexpr int kTargetsPerControl = 8;

// Fractional milliseconds, so sub-millisecond steps are not rounded away.
double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// All fields stay zero when no values were collected.
struct Distribution {
  double p50 = 0, p99 = 0, max = 0;
  std::size_t n = 0;
};

// Takes the values by copy so sorting leaves the caller's vector alone. A quantile reads index
// floor(q × n), clamped to n − 1. With n = 60, p50 reads index 30 and p99 reads index 59, the same
// value as max.
Distribution distribution(std::vector<double> values) {
  Distribution d;
  if (values.empty()) return d;
  std::sort(values.begin(), values.end());
  auto at = [&](double q) { return values[std::min(values.size() - 1, static_cast<std::size_t>(q * values.size()))]; };
  d.p50 = at(0.50);
  d.p99 = at(0.99);
  d.max = values.back();
  d.n = values.size();
  return d;
}

// The label is padded to 44 columns so the rows of one phase line up.
void print(const char* label, const Distribution& d, const char* unit = "ms") {
  fmt::print("  {:<44} n={:<6} p50={:8.3f} {} p99={:8.3f} {} max={:8.3f} {}\n", label, d.n, d.p50, unit, d.p99, unit,
             d.max, unit);
}

// Takes every event and writes nothing, as a host with windows would after its own formatting.
class DiscardingSink : public EventSink {
 public:
  // Reports success without doing anything, so commands that emit events pay nothing beyond the
  // call.
  Result<void> emit(std::string_view, std::string) override { return {}; }
};

// The seed fills the first group of each Control id and the index fills the last. Seed 1 and index
// 5 give "00000001-0000-4000-8000-000000000005". Projects built from the same seed share ids and
// sizes and differ only in name. Target ids depend only on c and t, and every target is left
// EffectMissing because nothing is connected.
Project big_project(const std::string& name, int seed) {
  Project project{.name = name};
  for (int c = 0; c < kControls; ++c) {
    Control control{.id = fmt::format("{:08x}-0000-4000-8000-{:012x}", seed, c),
                    .name = fmt::format("Control {}", c),
                    .effect_uri = "effect:///video/Blur",
                    .order = static_cast<std::uint64_t>(c)};
    for (int t = 0; t < kTargetsPerControl; ++t) {
      // The ids are 1700000000000 + c × 100 + t, distinct within a project because t stays below
      // 100.
      control.targets.push_back(ControlTarget{.kind = ControlTargetKind::Layer,
                                              .resolume_id = 1'700'000'000'000 + c * 100 + t,
                                              .effect_instance_id = 1'800'000'000'000 + c * 100 + t,
                                              .name = fmt::format("Layer {}", t + 1),
                                              .status = ControlTargetStatus::EffectMissing});
    }
    control.hidden_parameters = {"Opacity", "Mix"};
    project.controls.push_back(std::move(control));
  }
  return project;
}

class Bench {
 public:
  // mkdtemp replaces the XXXXXX with a fresh directory. HOME is pointed at it and XDG_CONFIG_HOME
  // unset before ensure_data_folders, so every persistence path resolves inside it. Any failure
  // aborts, since there would be nothing valid to measure.
  Bench() {
    std::string pattern = (fs::temp_directory_path() / "ovrel-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    home_ = pattern;
    ::setenv("HOME", home_.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    if (!persistence::blocking::ensure_data_folders()) std::abort();
    runtime_.start();
  }

  // Tears down in dependency order: closing the mutation channel lets the state worker end and be
  // joined, then the autosave channel is closed and its worker joined, and only then is the
  // runtime stopped. The error_code form of remove_all keeps the destructor from throwing.
  ~Bench() {
    if (services_) {
      services_->mutation_tx.close();
      (void)runtime::block_on(runtime_, worker_.join());
      services_->autosave_tx.close();
      (void)runtime::block_on(runtime_, autosave_.join());
    }
    runtime_.stop();
    std::error_code ec;
    fs::remove_all(home_, ec);
  }

  // The config naming the project is written to disk and also held in memory. The cells built from
  // the project feed the autosave worker, whose sender goes into the service context together with
  // the mutation sender. The state worker takes the receiving end last.
  void open(Project project) {
    (void)persistence::blocking::write_config(AppConfig{.active_project = project.name});
    // The in-memory copy of the config that commands read and update through the lock.
    config_ = std::make_shared<runtime::AsyncRwLock<AppConfig>>(AppConfig{.active_project = project.name});
    cells_ = ActiveProjectCells::from_project(std::move(project));
    AutosaveWorker autosave = start_autosave_worker(runtime_.executor(), runtime_.blocking_executor(), cells_);
    autosave_ = std::move(autosave.task);
    auto channel = make_mutation_channel();
    services_ = make_service_context(ServiceContext::Inputs{
        AppHandle{std::make_shared<DiscardingSink>(), nullptr, nullptr, nullptr},
        std::make_shared<runtime::AsyncRwLock<RestClient>>(RestClient("http://127.0.0.1:9")),
        ConnectionState(ConnectionServices{}),
        std::make_shared<SubscriptionRegistry>(),
        std::make_shared<CompositionCache>(),
        cells_,
        std::move(autosave.tx),
        std::move(channel.first),
    });
    worker_ = start_state_worker(runtime_.executor(), services_, std::move(channel.second));
  }

  // Builds a new CommandContext on each call; every copy shares the same services, config lock and
  // cells.
  CommandContext ctx() const {
    return CommandContext{services_->app, services_, config_, cells_, runtime_.blocking_executor()};
  }

  // Runs the coroutine to completion on the runtime's threads and blocks the caller until its
  // result is ready.
  template <class T>
  T run(boost::asio::awaitable<T> work) {
    return runtime::block_on(runtime_, std::move(work));
  }

  // Public because get_controls_phase spawns tasks directly on its executor.
  runtime::Runtime runtime_;
  fs::path home_;
  std::shared_ptr<runtime::AsyncRwLock<AppConfig>> config_;
  ActiveProjectCells cells_;
  std::shared_ptr<ServiceContext> services_;
  runtime::TaskHandle<void> autosave_;
  runtime::TaskHandle<void> worker_;
};

// Prints the error's display text and exits with status 1, so a failed step never leaves a partial
// figure.
void require(const Result<void>& r, const char* what) {
  if (r) return;
  fmt::print(stderr, "{} failed: {}\n", what, r.error().display());
  std::exit(1);
}

// Writing the open project and reading the other one straight through the file functions, against the
// switch that does both. The two alternate round by round, so a busy disk slows both alike.
void switch_phase(Bench& bench, int rounds) {
  const Project a = big_project("Alpha", 1);
  const Project b = big_project("Beta", 2);
  // Scratch A and Scratch B reuse the seeds of Alpha and Beta, so the direct baseline moves files
  // of the same size as the switch does.
  const Project scratch_a = big_project("Scratch A", 1);
  const Project scratch_b = big_project("Scratch B", 2);
  // All four files exist before the first round, so the direct read always finds its file.
  for (const Project* p : {&a, &b, &scratch_a, &scratch_b}) require(persistence::blocking::write_project_file(*p), "write");
  // The file size is divided by 1024 with integer division.
  fmt::print("switch_project: two projects of {} Controls with {} targets each ({} KiB on disk), disconnected\n",
             kControls, kTargetsPerControl, fs::file_size(persistence::project_path("Alpha").value()) / 1024);

  // Alpha opens first. Even rounds switch to Beta and odd rounds back to Alpha, so every switch
  // changes the project.
  bench.open(a);
  std::vector<double> direct, settings, switches;
  for (int i = 0; i < rounds; ++i) {
    const bool even = i % 2 == 0;
    auto start = Clock::now();
    // Even rounds write Scratch A and read Scratch B, and odd rounds the reverse, mirroring the
    // switch's direction.
    require(persistence::blocking::write_project_file(even ? scratch_a : scratch_b), "write");
    auto read = persistence::blocking::read_project_file(even ? "Scratch B" : "Scratch A");
    // A failed read hands its error to require, which prints it and exits.
    if (!read) require(read.error(), "read");
    direct.push_back(ms_between(start, Clock::now()));

    start = Clock::now();
    // Timed alone so the cost of the config file can be set against the other two figures.
    require(persistence::blocking::write_config(AppConfig{.active_project = "Scratch"}), "config");
    settings.push_back(ms_between(start, Clock::now()));

    start = Clock::now();
    // The timing includes building the context and block_on's hand-off to the runtime.
    require(bench.run(commands::switch_project(bench.ctx(), even ? "Beta" : "Alpha")), "switch");
    switches.push_back(ms_between(start, Clock::now()));
  }
  const Distribution d = distribution(direct);
  const Distribution s = distribution(switches);
  print("write the open one + read the other, direct", d);
  print("write config.json, direct", distribution(settings));
  print("switch_project", s);
  // For example, a switch median of 12 ms against a direct median of 4 ms prints 3.00.
  fmt::print("  ratio of medians: {:.2f}\n", s.p50 / d.p50);
}

// One project write plus one remove, against renaming the open project; alternating as above.
void rename_phase(Bench& bench, int rounds) {
  Project scratch = big_project("Scratch", 3);
  // Remembers the name that switch_phase left open so the phase can restore it at the end.
  const std::string original = bench.run(commands::get_active_project(bench.ctx())).value();
  std::string current = original;
  std::vector<double> direct, renames;
  for (int i = 0; i < rounds; ++i) {
    // Each round writes under a new name and removes the previous round's file, matching the
    // write-and-remove shape of a rename.
    scratch.name = fmt::format("Scratch {}", i);
    auto start = Clock::now();
    require(persistence::blocking::write_project_file(scratch), "write");
    // Round 0 has no earlier file to remove.
    if (i > 0) fs::remove(persistence::project_path(fmt::format("Scratch {}", i - 1)).value());
    direct.push_back(ms_between(start, Clock::now()));

    std::string next = fmt::format("Renamed {}", i);
    start = Clock::now();
    // Renames from the name the last round produced; current only advances after a success,
    // because require exits otherwise.
    require(bench.run(commands::rename_project(bench.ctx(), current, next)), "rename");
    renames.push_back(ms_between(start, Clock::now()));
    current = std::move(next);
  }
  const Distribution d = distribution(direct);
  const Distribution r = distribution(renames);
  fmt::print("rename_project of the open project ({} Controls with {} targets)\n", kControls, kTargetsPerControl);
  print("write one project + remove one file, direct", d);
  print("rename_project", r);
  fmt::print("  ratio of medians: {:.2f}\n", r.p50 / d.p50);
  // Back under its name, for the next phase.
  require(bench.run(commands::rename_project(bench.ctx(), current, original)), "rename");
}

// get_controls from a task of its own, a call every 200 µs, while another task switches back and forth.
void get_controls_phase(Bench& bench, int rounds) {
  // Both flags are shared by reference between the two tasks, which may run on different threads
  // of the executor, so they are atomics.
  std::atomic<bool> stop = false;
  std::atomic<int> switches = 0;
  const CommandContext ctx = bench.ctx();
  const std::string first = bench.run(commands::get_active_project(ctx)).value();
  // Switches back and forth until stop is set; any name other than Alpha leads to Alpha next.
  auto switching = runtime::spawn(bench.runtime_.executor(), [ctx, first, &stop, &switches]() -> boost::asio::awaitable<void> {
    std::string current = first;
    while (!stop.load()) {
      std::string next = current == "Alpha" ? "Beta" : "Alpha";
      Result<void> done = co_await commands::switch_project(ctx, next);
      require(done, "switch");
      current = std::move(next);
      ++switches;
    }
  });
  // Keeps measuring until the switching task has finished `rounds` switches, so the number of
  // samples depends on how fast switches run.
  auto measuring = runtime::spawn(bench.runtime_.executor(), [ctx, &stop, &switches, rounds]() -> boost::asio::awaitable<std::vector<double>> {
    std::vector<double> latencies;
    while (switches.load() < rounds) {
      const auto start = Clock::now();
      Result<std::vector<Control>> listed = co_await commands::get_controls(ctx);
      latencies.push_back(ms_between(start, Clock::now()));
      // Both projects hold kControls Controls, so any other count or a failure aborts at once.
      if (!listed || listed->size() != static_cast<std::size_t>(kControls)) std::abort();
      co_await runtime::sleep_for(std::chrono::microseconds(200));
    }
    // Setting stop lets the switching task end after the switch it is running, which the join
    // below waits for.
    stop = true;
    co_return latencies;
  });
  auto latencies = bench.run(measuring.join());
  (void)bench.run(switching.join());
  // The count printed can exceed rounds by one, since a switch may finish between the last check
  // and stop.
  fmt::print("get_controls while {} switches run back to back\n", switches.load());
  print("get_controls", distribution(latencies.value()));
}

}  // namespace
}  // namespace ovrel

int main(int argc, char** argv) {
  // A round count below 4, or text that atoi reads as 0, becomes 4.
  const int rounds = argc > 1 ? std::max(4, std::atoi(argv[1])) : 60;
  // One Bench serves all three phases in this order. rename_phase reads the project switch_phase
  // left open, and get_controls_phase needs Alpha or Beta active, which rename_phase restores.
  ovrel::Bench bench;
  ovrel::switch_phase(bench, rounds);
  ovrel::rename_phase(bench, rounds);
  ovrel::get_controls_phase(bench, rounds);
  return 0;
}

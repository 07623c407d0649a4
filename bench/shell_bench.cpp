// The desktop program's speed under an Xvfb of its own: start-up to the main page's first load, a View
// toggle reaching the page while a large composition is read and re-linked, and SIGTERM to exit with an
// auto-save pending. A plain program that runs the real binaries:
//   shell_bench [startup] [toggle] [exit]   (naming phases runs only those)

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <boost/json.hpp>

#include "generator/composition_generator.h"
#include "models/project.h"
#include "resolume/stamp.h"
#include "support/child_process.h"
#include "support/fake_resolume.h"
#include "support/service_fixture.h"
#include "support/temp_home.h"

namespace ovrel {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

// One run of a program in a fresh HOME whose standard error (the log, shell lines at trace) is watched.
class Run {
 public:
  Run(const char* program, const std::function<void(testing::TempHome&)>& prepare = {},
      std::map<std::string, std::optional<std::string>> env = {}) {
    if (prepare) prepare(home_);
    testing::ChildProcess::Options options;
    options.env = std::move(env);
    options.env["HOME"] = home_.home().string();
    options.env["XDG_CONFIG_HOME"] = std::nullopt;
    options.env["OVREL_LOG"] = "info,ovrel::shell=trace";
    options.env["OVREL_NO_UPDATE_CHECK"] = "1";
    options.stderr_file = home_.home() / "stderr.txt";
    started_ = Clock::now();
    child_ = std::make_unique<testing::ChildProcess>(program, options);
  }

  Clock::time_point started() const { return started_; }
  std::string err() const { return testing::read_file(home_.home() / "stderr.txt"); }
  std::size_t count(const std::string& needle) const {
    const std::string text = err();
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }
  // Polls the log for `needle`; the milliseconds from `since` to its first sighting, or -1.
  double wait_for(const std::string& needle, Clock::time_point since, std::size_t occurrences = 1,
                  std::chrono::milliseconds limit = std::chrono::seconds(60)) const {
    const auto deadline = Clock::now() + limit;
    while (count(needle) < occurrences) {
      if (Clock::now() > deadline) return -1;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return ms_since(since);
  }
  // Milliseconds from the signal to the exit, or -1.
  double stop(int signal = SIGTERM) {
    const auto sent = Clock::now();
    child_->signal(signal);
    auto status = child_->wait(std::chrono::seconds(20));
    if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) return -1;
    return ms_since(sent);
  }
  testing::TempHome& home() { return home_; }

 private:
  testing::TempHome home_;
  Clock::time_point started_;
  std::unique_ptr<testing::ChildProcess> child_;
};

constexpr const char* kLoaded = "shell: page loaded window=main";

// A 20 MB composition in the fake Resolume and a project of 100 Controls x 10 targets stamped into it.
struct LargeShow {
  testing::FakeResolume fake;
  std::string project_text;

  LargeShow() {
    bj::value composition = generator::generate_composition_value(generator::shape_for_size(20'000'000));
    std::vector<std::pair<std::int64_t, bj::array*>> hosts;
    for (auto& layer : composition.as_object()["layers"].as_array()) {
      auto& effects = layer.as_object()["video"].as_object()["effects"].as_array();
      if (effects.size() > 1) hosts.push_back({layer.as_object()["id"].as_int64(), &effects});
    }
    Project project{"Default", {}, 1, {}};
    std::int64_t next_id = 1990000000000;
    for (int c = 0; c < 100; ++c) {
      Control control = test::make_control(fmt::format("Control {}", c), c);
      for (int t = 0; t < 10; ++t) {
        auto& [layer_id, effects] = hosts[static_cast<std::size_t>(c * 10 + t) % hosts.size()];
        bj::value copy = (*effects)[1];
        copy.as_object()["id"] = next_id++;
        copy.as_object()["display_name"] = format_stamp(std::string(copy.as_object()["name"].as_string()), control.id);
        control.targets.push_back(test::linked_target(ControlTargetKind::Layer, layer_id, copy.as_object()["id"].as_int64()));
        effects->push_back(std::move(copy));
      }
      project.controls.push_back(std::move(control));
    }
    project_text = *project_to_pretty_json(project);
    fake.start();
    fake.set_composition(composition);
  }

  void prepare(testing::TempHome& home) const {
    AppConfig config;
    config.resolume_url = fake.ws_url();
    testing::write_file(home.data_dir() / "config.json", *app_config_to_pretty_json(config));
    testing::write_file(home.projects_dir() / "Default.json", project_text);
  }
};

void startup() {
  constexpr int kRuns = 10;
  std::vector<double> empty;
  for (int i = 0; i < kRuns; ++i) {
    Run run(OVREL_PROGRAM);
    empty.push_back(run.wait_for(kLoaded, run.started()));
    run.stop();
  }
  LargeShow show;
  std::vector<double> large;
  for (int i = 0; i < kRuns; ++i) {
    Run run(OVREL_PROGRAM, [&](testing::TempHome& home) { show.prepare(home); });
    large.push_back(run.wait_for(kLoaded, run.started()));
    run.stop();
  }
  const double a = percentile(empty, 0.5), b = percentile(large, 0.5);
  fmt::print("start-up to first load, median of {}: empty HOME {:.0f} ms; 20 MB composition, 100x10 project {:.0f} ms "
             "({:+.0f} %)\n",
             kRuns, a, b, (b - a) / a * 100);
}

void toggle() {
  LargeShow show;
  Run run(OVREL_PROGRAM, [&](testing::TempHome& home) { show.prepare(home); });
  if (run.wait_for(kLoaded, run.started()) < 0) {
    fmt::print("toggle: the main page did not load\n");
    return;
  }
  auto window = testing::run_and_read({"xdotool", "search", "--onlyvisible", "--name", "^Ovrel( - .*)?$"});
  if (!window || window->empty()) {
    fmt::print("toggle: no window\n");
    return;
  }
  const std::string id = window->substr(0, window->find('\n'));
  const std::string delivered = "shell: event delivered event=ovrel:toggle-effects window=main";
  // Sent to the window itself: with no window manager on the bench's display, focus does not stay put.
  // One xdotool that stays up and reads its commands from a pipe: a key then costs no process start, which
  // alone takes some 70 ms here and would hide the program's own latency.
  testing::ChildProcess::Options reader;
  reader.args = {"-"};
  reader.input_pipe = true;
  testing::ChildProcess keys("/usr/bin/xdotool", reader);
  const std::string key = "key --delay 1 --window " + id + " ctrl+e\n";
  auto toggle_key = [&] { (void)keys.write_input(key); };
  // The page listens once its first calls are answered; a toggle before that reaches no page.
  const auto listening_by = Clock::now() + std::chrono::seconds(30);
  while (run.count(delivered) == 0 && Clock::now() < listening_by) {
    toggle_key();
    (void)run.wait_for(delivered, Clock::now(), 1, std::chrono::milliseconds(100));
  }
  const double listening_after = ms_since(run.started());
  // Toggles go in while the composition is read and the Controls re-linked.
  std::vector<double> latencies;
  for (int i = 0; i < 200; ++i) {
    // Ten a second, faster than a hand presses a key: each toggle is timed on its own, not queued behind the
    // page's drawing of the one before.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::size_t seen = run.count(delivered);
    const auto sent = Clock::now();
    toggle_key();
    const double ms = run.wait_for(delivered, sent, seen + 1, std::chrono::seconds(5));
    if (ms >= 0) latencies.push_back(ms);
  }
  const bool synced = run.count("event=ovrel:sync-finished") > 0;
  fmt::print("the page listened {:.0f} ms after launch; the re-link {} during the toggles\n", listening_after,
             synced ? "had ended" : "went on");
  fmt::print("view toggle, Ctrl+E to the page, {} toggles: p50 {:.1f} ms, p99 {:.1f} ms, max {:.1f} ms (goal p99 "
             "50 ms)\n",
             latencies.size(), percentile(latencies, 0.5), percentile(latencies, 0.99), percentile(latencies, 1.0));
  run.stop();
}

void exit_timing() {
  for (bool stalled : {false, true}) {
    LargeShow show;
    std::vector<double> times;
    for (int i = 0; i < 5; ++i) {
      Run run(OVREL_EXIT_PROBE, [&](testing::TempHome& home) { show.prepare(home); },
              {{"OVREL_PROBE_NO_SIGNAL", "1"}, {"OVREL_PROBE_LINES", "0"}});
      if (run.wait_for("Ovrel v1.1.1 started", run.started()) < 0) continue;
      if (stalled) {
        show.fake.stall_rest(true);
        show.fake.stop_reading();
      }
      times.push_back(run.stop());
      show.fake.stall_rest(false);
      show.fake.resume_reading();
    }
    fmt::print("SIGTERM to exit with an auto-save pending{}: median {:.0f} ms, max {:.0f} ms (-1: failed)\n",
               stalled ? ", Resolume stalled" : "", percentile(times, 0.5), percentile(times, 1.0));
  }
}

}  // namespace
}  // namespace ovrel

int main(int argc, char** argv) {
  std::vector<std::string> phases(argv + 1, argv + argc);
  const auto wanted = [&](const std::string& name) {
    return phases.empty() || std::find(phases.begin(), phases.end(), name) != phases.end();
  };
  ovrel::testing::Xvfb display;
  if (wanted("startup")) ovrel::startup();
  if (wanted("toggle")) ovrel::toggle();
  if (wanted("exit")) ovrel::exit_timing();
  return 0;
}

// The real program's start-up, memory and page responsiveness against the fake Resolume with a large
// composition, under an Xvfb of its own, measured through the pages. A plain program:
//   e2e_bench [--bytes N]            (default 20000000; the small case always runs too)
//   e2e_bench --startup N [--compare PROGRAM]
//                                    start-up alone, N times; with another build of ovrel, the two take turns
//   --session-bus                    runs ovrel on a D-Bus session bus of the bench's own, as a desktop
//                                    session does (a plain Xvfb has none, and GLib and the accessibility
//                                    bridge then try dbus-launch at each of their start-up lookups)
// Run it on two cores with `taskset -c 0,1 build/bench/e2e_bench`.

#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "generator/composition_generator.h"
#include "live_program.h"
#include "models/project.h"
#include "support/child_process.h"
#include "support/fake_resolume.h"
#include "support/service_fixture.h"
#include "support/temp_home.h"
#include "support/web_inspector.h"

namespace ovrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::ChildProcess;
using testing::InspectorPage;
using bench::free_port;
using bench::memory_of;
using bench::web_process_of;

double ms_since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

double epoch_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Clicks the card's head when it is closed and answers the milliseconds from `sent` (the bench's clock,
// when it asked) to the first frame after the card opened; when it is open, closes it and answers null.
// Asked through the inspector, the call waits behind whatever the page is busy with, as a click would.
constexpr const char* kOpenCard = R"((async (sent) => {{
  const head = document.querySelector('[data-slot=control-card-wrapper] [data-slot=collapsible-trigger]');
  if (!head) return -1;
  const opening = head.getAttribute('aria-expanded') !== 'true';
  const before = head.getAttribute('aria-expanded');
  head.click();
  while (head.getAttribute('aria-expanded') === before) await new Promise((done) => requestAnimationFrame(done));
  await new Promise((done) => requestAnimationFrame(() => setTimeout(done, 0)));
  return opening ? Date.now() - sent : null;
}})({}))";

struct Run {
  double first_paint_ms = -1;
  double navigation_ms = -1;  // launch to the page's navigation
  double dom_loaded_ms = -1;  // navigation to DOMContentLoaded
  double connected_with_rows_ms = -1;
  double ovrel_rss = 0, ovrel_hwm = 0, web_rss = 0, web_hwm = 0;
  double broadcast_max_frame_gap_ms = -1;
  std::vector<double> card_open_ms;  // clicks through the broadcast
};

// The session bus address given to ovrel, when the bench runs one.
std::optional<std::string> session_bus_address;

Run run_once(std::size_t bytes, bool broadcast, const std::string& program = OVREL_PROGRAM, bool startup_only = false) {
  Run run;
  testing::TempHome home;
  testing::FakeResolume fake;
  const std::uint16_t port = free_port(static_cast<std::uint16_t>(21000 + getpid() % 5000));
  if (port == 0 || fake.start(port) != port) return run;
  const std::string composition = generator::generate_composition(generator::shape_for_size(bytes));
  fake.set_composition(composition);
  // One Control, so the page has a card to open.
  Project project{"Default", {}, 1, {}};
  project.controls.push_back(test::make_control("Bench Control", 1));
  testing::write_file(home.projects_dir() / "Default.json", *project_to_pretty_json(project));
  testing::write_file(home.data_dir() / "config.json",
                      "{\"resolume_url\": \"" + fake.ws_url() + "\", \"active_project\": \"Default\", \"version\": 1, \"recent_projects\": []}");
  const std::uint16_t inspector = free_port(static_cast<std::uint16_t>(port + 1));
  ChildProcess::Options o;
  o.env["HOME"] = home.home().string();
  o.env["XDG_CONFIG_HOME"] = std::nullopt;
  o.env["DBUS_SESSION_BUS_ADDRESS"] = session_bus_address;
  o.env["OVREL_NO_UPDATE_CHECK"] = "1";
  o.env["WEBKIT_INSPECTOR_HTTP_SERVER"] = "127.0.0.1:" + std::to_string(inspector);
  const auto launch_epoch =
      std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
  const auto launched = Clock::now();
  ChildProcess ovrel(program, o);

  std::unique_ptr<InspectorPage> page;
  testing::wait_until(
      [&] {
        auto targets = testing::list_inspector_targets(inspector, 1s);
        if (!targets || targets->empty()) return false;
        auto candidate = std::make_unique<InspectorPage>(inspector, targets->front().socket_path);
        if (!candidate->ok() || candidate->value("location.pathname") != "\"/index.html\"") return false;
        page = std::move(candidate);
        return true;
      },
      30s);
  if (!page) return run;
  const std::string paint_expression =
      "(() => { const p = performance.getEntriesByType('paint').find((e) => e.name === 'first-contentful-paint')"
      " || performance.getEntriesByType('paint')[0]; return p ? performance.timeOrigin + p.startTime : -1; })()";
  if (startup_only) {
    // First paint is the page's own moment; Resolume has nothing to do with it.
    testing::wait_until([&] { return page->value(paint_expression) != "-1"; }, 30s);
  } else {
    const std::string ready =
        "document.querySelector('[data-indicator]')?.title === 'Connected' &&"
        " document.querySelectorAll('[aria-label=Composition] [role=option]').length > 0";
    // Polled as fast as the inspector answers: the figure is launch to the first poll that sees it.
    if (testing::wait_until([&] { return page->value(ready) == "true"; }, 60s)) run.connected_with_rows_ms = ms_since(launched);
  }
  const std::string paint = page->value(paint_expression);
  if (paint != "-1" && paint.find("error") == std::string::npos) run.first_paint_ms = std::stod(paint) - launch_epoch;
  // Where the first paint's time goes: before the page's navigation began (the program and WebKit starting)
  // and after it.
  const std::string navigation = page->value(
      "(() => { const n = performance.getEntriesByType('navigation')[0];"
      " return n ? [performance.timeOrigin, n.domContentLoadedEventEnd].join(' ') : ''; })()");
  if (double origin = 0, loaded = 0; std::sscanf(navigation.c_str(), "\"%lf %lf", &origin, &loaded) == 2) {
    run.navigation_ms = origin - launch_epoch;
    run.dom_loaded_ms = loaded;
  }

  if (startup_only) {
    ovrel.signal(SIGTERM);
    ovrel.wait(10s);
    return run;
  }
  std::this_thread::sleep_for(2s);  // settled: the bench may wait, the tests never do
  std::tie(run.ovrel_rss, run.ovrel_hwm) = memory_of(ovrel.pid());
  if (auto web = web_process_of(ovrel.pid())) std::tie(run.web_rss, run.web_hwm) = memory_of(*web);

  if (broadcast) {
    page->evaluate(
        "(() => { window.__gap = 0; let last = performance.now(); const tick = (t) => {"
        " window.__gap = Math.max(window.__gap, t - last); last = t; requestAnimationFrame(tick); };"
        " requestAnimationFrame(tick); return true; })()");
    const auto pushes = fake.composition_pushes();
    fake.push_composition();
    // The card is clicked all through the push and what follows it.
    const auto clicking_until = Clock::now() + 5s;
    while (Clock::now() < clicking_until) {
      const std::string opened = page->value(fmt::format(kOpenCard, static_cast<long long>(epoch_ms())), 15s);
      if (opened != "null" && opened.find("error") == std::string::npos) run.card_open_ms.push_back(std::stod(opened));
      std::this_thread::sleep_for(20ms);
    }
    fake.wait_for_composition_pushes(pushes + 1, 30s);
    const std::string gap = page->value("window.__gap");
    if (gap.find("error") == std::string::npos) run.broadcast_max_frame_gap_ms = std::stod(gap);
    const auto [rss, hwm] = memory_of(ovrel.pid());
    run.ovrel_rss = rss;
    run.ovrel_hwm = hwm;
    if (auto web = web_process_of(ovrel.pid())) std::tie(run.web_rss, run.web_hwm) = memory_of(*web);
  }
  page.reset();
  ovrel.signal(SIGTERM);
  ovrel.wait(10s);
  return run;
}

void report(const char* label, std::size_t bytes, const Run& run) {
  fmt::print("{:>6} ({:>5.1f} MB): first paint {:>7.0f} ms, connected with rows {:>7.0f} ms; ovrel RSS {:>6.1f} MB"
             " (peak {:>6.1f}), web process RSS {:>6.1f} MB (peak {:>6.1f})",
             label, bytes / 1e6, run.first_paint_ms, run.connected_with_rows_ms, run.ovrel_rss, run.ovrel_hwm,
             run.web_rss, run.web_hwm);
  if (run.navigation_ms >= 0) {
    fmt::print(" [navigation began {:.0f} ms after launch, DOMContentLoaded {:.0f} ms after that]", run.navigation_ms,
               run.dom_loaded_ms);
  }
  if (run.broadcast_max_frame_gap_ms >= 0) fmt::print("; longest frame gap through a broadcast {:.0f} ms", run.broadcast_max_frame_gap_ms);
  if (!run.card_open_ms.empty()) {
    std::vector<double> opens = run.card_open_ms;
    std::sort(opens.begin(), opens.end());
    fmt::print("; a card opened {} times through it, median {:.0f} ms, slowest {:.0f} ms after its click", opens.size(),
               opens[opens.size() / 2], opens.back());
  }
  fmt::print("\n");
}

// Start-up alone, run after run: each program's first paint and where it goes, as minimum and median. Two
// builds measured in turns share the machine's moments, which a figure from each at another time does not.
void compare_startup(int rounds, const std::vector<std::string>& programs) {
  std::vector<std::vector<Run>> runs(programs.size());
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t p = 0; p < programs.size(); ++p) runs[p].push_back(run_once(200'000, false, programs[p], true));
  }
  const auto summary = [](std::vector<double> values) {
    std::erase_if(values, [](double v) { return v < 0; });
    if (values.empty()) return std::string("none");
    std::sort(values.begin(), values.end());
    return fmt::format("min {:.0f} ms, median {:.0f} ms", values.front(), values[values.size() / 2]);
  };
  for (std::size_t p = 0; p < programs.size(); ++p) {
    std::vector<double> paint, navigation, page;
    for (const Run& run : runs[p]) {
      paint.push_back(run.first_paint_ms);
      navigation.push_back(run.navigation_ms);
      page.push_back(run.first_paint_ms >= 0 && run.navigation_ms >= 0 ? run.first_paint_ms - run.navigation_ms : -1);
    }
    fmt::print("{} (n={}): first paint {}; navigation began {}; navigation to first paint {}\n", programs[p], rounds,
               summary(paint), summary(navigation), summary(page));
  }
}

}  // namespace
}  // namespace ovrel

int main(int argc, char** argv) {
  std::size_t bytes = 20'000'000;
  int startup_rounds = 0;
  std::vector<std::string> programs{OVREL_PROGRAM};
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--bytes") == 0) bytes = std::stoull(argv[i + 1]);
    if (std::strcmp(argv[i], "--startup") == 0) startup_rounds = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--compare") == 0) programs.emplace_back(argv[i + 1]);
  }
  ovrel::testing::Xvfb display;
  // Lives until the bench ends, then is ended by its pid.
  std::unique_ptr<ovrel::testing::ChildProcess> session_bus;
  const bool wants_session_bus =
      std::any_of(argv + 1, argv + argc, [](const char* arg) { return std::strcmp(arg, "--session-bus") == 0; });
  if (wants_session_bus) {
    const std::filesystem::path address_file =
        std::filesystem::temp_directory_path() / fmt::format("ovrel-bench-bus-{}", getpid());
    ovrel::testing::ChildProcess::Options o;
    o.args = {"--session", "--nofork", "--print-address=1"};
    o.stdout_file = address_file;
    session_bus = std::make_unique<ovrel::testing::ChildProcess>("/usr/bin/dbus-daemon", o);
    std::string address;
    ovrel::testing::wait_until([&] {
      std::ifstream in(address_file);
      return static_cast<bool>(std::getline(in, address)) && !address.empty();
    }, std::chrono::seconds(10));
    std::filesystem::remove(address_file);
    if (address.empty()) {
      fmt::print("no session bus: dbus-daemon did not start\n");
      return 1;
    }
    ovrel::session_bus_address = address;
    fmt::print("session bus: {}\n", address);
  }
  cpu_set_t cores;
  CPU_ZERO(&cores);
  sched_getaffinity(0, sizeof cores, &cores);
  fmt::print("cores: {}\n", CPU_COUNT(&cores));
  if (startup_rounds > 0) {
    ovrel::compare_startup(startup_rounds, programs);
    return 0;
  }
  ovrel::report("small", 200'000, ovrel::run_once(200'000, false));
  ovrel::report("large", bytes, ovrel::run_once(bytes, true));
  return 0;
}

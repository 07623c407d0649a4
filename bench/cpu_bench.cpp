// What the real program costs in CPU, under an Xvfb of its own, against the fake Resolume, each figure beside
// an anchor measured in the same run:
//   cpu_bench push [--bytes N] [--pushes N]
//       a composition of about N bytes (default 19000000) pushed once a second: ovrel's and its web
//       process's CPU per push, against read_composition of the same bytes in this process between pushes
//   cpu_bench idle [--seconds N] [--rounds N]
//       connected and idle with the status ring animating (default 20 s, 3 rounds): ovrel plus its web
//       process, in turns with a bare WebKitGTK window that shows the same ring (bare_web_window)
// CPU is user plus system time from /proc, per process and per thread name.

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "generator/composition_generator.h"
#include "live_program.h"
#include "models/resolume_composition.h"

namespace ovrel::bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double thread_cpu_now_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) / 1e6;
}

using Environment = std::map<std::string, std::optional<std::string>>;

struct Spread {
  double min = 0, median = 0, max = 0;
};

Spread spread_of(std::vector<double> values) {
  if (values.empty()) return {};
  std::sort(values.begin(), values.end());
  return {values.front(), values[values.size() / 2], values.back()};
}

std::string text_of(const Spread& s) { return fmt::format("{:.0f} / {:.0f} / {:.0f}", s.min, s.median, s.max); }

// Counts, by name, the events that reach the page, and the answers of the calls it makes; read with
// kCountsNow. Only each message's head is looked at, so the count costs the page next to nothing.
constexpr const char* kCountEvents = R"js((() => {
  if (window.__benchCounts) return true;
  const counts = {};
  window.__benchCounts = counts;
  const receive = window.__ovrelReceive;
  window.__ovrelReceive = (text) => {
    const head = typeof text === 'string' ? text.slice(0, 96) : '';
    const match = /"event":"([^"]+)"/.exec(head);
    const key = match ? match[1] : (/"kind":"reply"/.test(head) ? 'reply' : 'other');
    counts[key] = (counts[key] || 0) + 1;
    counts[key + ' bytes'] = (counts[key + ' bytes'] || 0) + (typeof text === 'string' ? text.length : 0);
    return receive(text);
  };
  return true;
})())js";
constexpr const char* kCountsNow = "JSON.stringify(window.__benchCounts || {})";

// Waits until both processes together have used less than 3 % of a core for three seconds in a row (at
// most 60 s): what start-up or a push set going is over.
void settle(pid_t program, pid_t web) {
  int quiet = 0;
  for (int second = 0; second < 60 && quiet < 3; ++second) {
    const double before = process_cpu_ms(program) + process_cpu_ms(web);
    std::this_thread::sleep_for(1s);
    quiet = process_cpu_ms(program) + process_cpu_ms(web) - before < 30 ? quiet + 1 : 0;
  }
}

int run_push(std::size_t bytes, int pushes, const Environment& env, const std::string& program) {
  const generator::CompositionShape shape = generator::shape_for_size(bytes);
  const std::string composition = generator::generate_composition(shape);
  fmt::print("composition: {} layers in {} groups x {} columns, {:.1f} MB\n", shape.layers, shape.groups, shape.columns,
             static_cast<double>(composition.size()) / 1e6);
  LiveOvrel ovrel(program, composition, env);
  if (!ovrel.wait_connected()) {
    fmt::print("ovrel did not show the connection and the composition\n");
    return 1;
  }
  const std::optional<pid_t> web = ovrel.web_pid();
  if (!web) {
    fmt::print("no web process\n");
    return 1;
  }
  ovrel.page()->evaluate(kCountEvents);
  ovrel.close_page();
  settle(ovrel.pid(), *web);
  // Two pushes first: the first after a quiet stretch takes fresh memory, as it would at any first push.
  for (int i = 0; i < 2; ++i) {
    ovrel.fake().push_composition();
    std::this_thread::sleep_for(1s);
  }
  settle(ovrel.pid(), *web);

  // The idle share: the same processes over a quiet stretch.
  const auto idle_start = Clock::now();
  const CpuSample idle_before = sample_cpu(ovrel.pid(), *web);
  std::this_thread::sleep_for(5s);
  const CpuSample idle_after = sample_cpu(ovrel.pid(), *web);
  const double idle_seconds = std::chrono::duration<double>(Clock::now() - idle_start).count();
  const double idle_program_per_s = (idle_after.program_ms - idle_before.program_ms) / idle_seconds;
  const double idle_web_per_s = (idle_after.web_ms - idle_before.web_ms) / idle_seconds;

  // A push at the start of each second; this process reads the same bytes late in that second, when the
  // program should be done with its push.
  const std::size_t pushes_before = ovrel.fake().composition_pushes();
  std::vector<double> reads;
  const auto start = Clock::now();
  const CpuSample before = sample_cpu(ovrel.pid(), *web);
  for (int i = 0; i < pushes; ++i) {
    std::this_thread::sleep_until(start + i * 1s);
    ovrel.fake().push_composition();
    std::this_thread::sleep_until(start + i * 1s + 850ms);
    const double read_start = thread_cpu_now_ms();
    Result<Composition> read = read_composition(composition);
    reads.push_back(thread_cpu_now_ms() - read_start);
    if (!read) {
      fmt::print("read_composition failed\n");
      return 1;
    }
  }
  std::this_thread::sleep_until(start + pushes * 1s);
  // The last push's work may still be running; it is waited for, and the wait's idle share taken off.
  ovrel.fake().wait_for_composition_pushes(pushes_before + static_cast<std::size_t>(pushes), 30s);
  std::this_thread::sleep_for(1500ms);
  const CpuSample after = sample_cpu(ovrel.pid(), *web);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  const double program_total = after.program_ms - before.program_ms;
  const double web_total = after.web_ms - before.web_ms;
  const double program_per_push = (program_total - idle_program_per_s * seconds) / pushes;
  const double web_per_push = (web_total - idle_web_per_s * seconds) / pushes;
  const Spread read = spread_of(reads);
  const std::string counts = ovrel.open_page() ? ovrel.page()->value(kCountsNow) : "none: the page could not be reached";
  ovrel.close_page();
  fmt::print("events and answers reaching the page, with their bytes, warm-up pushes included: {}\n", counts);
  fmt::print("idle: ovrel {:.1f} ms/s, web process {:.1f} ms/s\n", idle_program_per_s, idle_web_per_s);
  fmt::print("{} pushes over {:.1f} s: ovrel {:.0f} ms, web process {:.0f} ms of CPU\n", pushes, seconds,
             program_total, web_total);
  fmt::print("per push, idle share taken off: ovrel {:.0f} ms, web process {:.0f} ms (with it: {:.0f} and {:.0f})\n",
             program_per_push, web_per_push, program_total / pushes, web_total / pushes);
  fmt::print("page faults per push (fresh memory touched): ovrel {:.0f}, web process {:.0f}\n",
             (after.program_faults - before.program_faults) / pushes, (after.web_faults - before.web_faults) / pushes);
  fmt::print("read_composition of the same bytes, CPU min / median / max: {} ms\n", text_of(read));
  fmt::print("ovrel per push over read_composition (median): {:.2f}\n", program_per_push / read.median);
  fmt::print("ovrel by thread: {}\n", thread_deltas(before.program_threads, after.program_threads));
  fmt::print("web process by thread: {}\n", thread_deltas(before.web_threads, after.web_threads));
  const auto [rss, peak] = memory_of(ovrel.pid());
  const auto [web_rss, web_peak] = memory_of(*web);
  fmt::print("RSS after the pushes: ovrel {:.0f} MB (peak {:.0f}), web process {:.0f} MB (peak {:.0f})\n", rss, peak, web_rss,
             web_peak);
  std::this_thread::sleep_for(12s);
  fmt::print("RSS 12 s after the last push: ovrel {:.0f} MB, web process {:.0f} MB\n", memory_of(ovrel.pid()).first,
             memory_of(*web).first);
  return 0;
}

// The status ring as the main page draws it (ui/src/main/header/PulseRing.tsx and motionClock.ts: the
// same frames on the same 100 ms ticks, hidden at opacity 0), on a bar like the header, for the bare window.
constexpr const char* kRingPage = R"html(<!doctype html>
<html><head><meta charset="utf-8"><style>
html, body { margin: 0; background: #09090b; color: #fafafa; font: 16px sans-serif; }
header { display: flex; align-items: center; gap: 8px; margin: 16px; padding: 8px; border-radius: 12px; background: #18181b; }
.indicator { position: relative; display: flex; width: 16px; height: 16px; align-items: center; justify-content: center; }
.ring, .dot { display: inline-flex; width: 8px; height: 8px; border-radius: 9999px; }
.ring { position: absolute; background: #4ade80; }
.dot { position: relative; background: #22c55e; }
</style></head><body>
<header><span class="indicator"><span class="ring"></span><span class="dot"></span></span><h1 style="font-size: 16px">Ovrel</h1></header>
<script>
const frames = [[0, 0], [0.1, 0.377], [0.25, 0.685], [0.45, 1]];
const tick = 100;
const period = 1000;
const ring = document.querySelector('.ring');
const start = Math.floor(performance.now() / tick) * tick;
let shown = -1;
const show = () => {
  const now = performance.now();
  const cycle = start + Math.floor((now + 1 - start) / period) * period;
  let frame = 0;
  let next = cycle + period;
  for (let k = 0; k < frames.length; k++) {
    const at = cycle + frames[k][0] * period;
    if (at > now + 1) { next = at; break; }
    frame = k;
  }
  if (frame !== shown) {
    ring.style.transform = `scale(${1 + frames[frame][1]})`;
    const opacity = Math.round(0.75 * (1 - frames[frame][1]) * 1000) / 1000;
    ring.style.opacity = String(opacity);
    ring.style.visibility = opacity === 0 ? 'hidden' : '';
    shown = frame;
  }
  setTimeout(show, Math.max(Math.ceil((next - 1) / tick) * tick - now, 0));
};
show();
</script></body></html>)html";

struct IdleFigure {
  double program_pct = 0, web_pct = 0;
  std::string threads;
};

IdleFigure measure_idle(pid_t program, pid_t web, int seconds) {
  const auto start = Clock::now();
  const CpuSample before = sample_cpu(program, web);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const CpuSample after = sample_cpu(program, web);
  const double elapsed_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  return {(after.program_ms - before.program_ms) * 100 / elapsed_ms, (after.web_ms - before.web_ms) * 100 / elapsed_ms,
          "host: " + thread_deltas(before.program_threads, after.program_threads) +
              "; web process: " + thread_deltas(before.web_threads, after.web_threads)};
}

std::optional<IdleFigure> idle_ovrel(int seconds, const Environment& env, const std::string& program) {
  const std::string composition = generator::generate_composition(generator::CompositionShape{});
  LiveOvrel ovrel(program, composition, env);
  if (!ovrel.wait_connected()) return std::nullopt;
  const std::optional<pid_t> web = ovrel.web_pid();
  if (!web) return std::nullopt;
  if (ovrel.page()->value("document.querySelector('[data-indicator]')?.title") != "\"Connected\"") return std::nullopt;
  ovrel.close_page();
  // Past the start-up's fetches and the memory handed back ten seconds after the first composition.
  std::this_thread::sleep_for(12s);
  settle(ovrel.pid(), *web);
  return measure_idle(ovrel.pid(), *web, seconds);
}

std::optional<IdleFigure> idle_bare(int seconds, const Environment& env, const fs::path& page) {
  testing::ChildProcess::Options o;
  o.env = env;
  o.args = {"file://" + page.string(), "964", "800"};
  testing::ChildProcess window(OVREL_BARE_WEB_WINDOW, o);
  std::optional<pid_t> web;
  testing::wait_until([&] { return (web = web_process_of(window.pid())).has_value(); }, 20s);
  if (!web) return std::nullopt;
  settle(window.pid(), *web);
  IdleFigure figure = measure_idle(window.pid(), *web, seconds);
  window.signal(SIGTERM);
  window.wait(10s);
  return figure;
}

int run_idle(int seconds, int rounds, const Environment& env, const std::string& program) {
  testing::TempHome scratch;
  const fs::path page = scratch.home() / "ring.html";
  testing::write_file(page, kRingPage);
  std::vector<double> ovrel_sums, bare_sums;
  for (int round = 0; round < rounds; ++round) {
    const std::optional<IdleFigure> ovrel = idle_ovrel(seconds, env, program);
    const std::optional<IdleFigure> bare = idle_bare(seconds, env, page);
    if (!ovrel || !bare) {
      fmt::print("round {}: {} did not come up\n", round + 1, !ovrel ? "ovrel" : "the bare window");
      continue;
    }
    ovrel_sums.push_back(ovrel->program_pct + ovrel->web_pct);
    bare_sums.push_back(bare->program_pct + bare->web_pct);
    fmt::print("round {}: ovrel {:.2f} % + web process {:.2f} % = {:.2f} % of a core; bare window {:.2f} % + {:.2f} % = "
               "{:.2f} %; load {}",
               round + 1, ovrel->program_pct, ovrel->web_pct, ovrel_sums.back(), bare->program_pct, bare->web_pct,
               bare_sums.back(), read_text("/proc/loadavg"));
    fmt::print("  ovrel by thread, {} s: {}\n  bare window by thread: {}\n", seconds, ovrel->threads, bare->threads);
  }
  if (ovrel_sums.empty()) return 1;
  const auto pct = [](const Spread& s) { return fmt::format("{:.2f} / {:.2f} / {:.2f} %", s.min, s.median, s.max); };
  fmt::print("idle and connected, {} s each, min / median / max of {} rounds: ovrel with its web process {}; "
             "the bare window with the same ring {}\n",
             seconds, ovrel_sums.size(), pct(spread_of(ovrel_sums)), pct(spread_of(bare_sums)));
  return 0;
}

}  // namespace
}  // namespace ovrel::bench

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: cpu_bench push [--bytes N] [--pushes N] | idle [--seconds N] [--rounds N]  [--env NAME=VALUE]...\n");
    return 2;
  }
  std::size_t bytes = 19'000'000;
  int pushes = 10;
  int seconds = 20;
  int rounds = 3;
  ovrel::bench::Environment env;
  std::string program = OVREL_PROGRAM;
  for (int i = 2; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--bytes") == 0) bytes = std::stoull(argv[i + 1]);
    if (std::strcmp(argv[i], "--pushes") == 0) pushes = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--program") == 0) program = argv[i + 1];
    if (std::strcmp(argv[i], "--env") == 0) {
      const std::string setting = argv[i + 1];
      const auto equals = setting.find('=');
      if (equals != std::string::npos) env[setting.substr(0, equals)] = setting.substr(equals + 1);
    }
  }
  ovrel::testing::Xvfb display;
  fmt::print("load average: {}", ovrel::bench::read_text("/proc/loadavg"));
  int result = 2;
  if (std::strcmp(argv[1], "push") == 0) result = ovrel::bench::run_push(bytes, pushes, env, program);
  if (std::strcmp(argv[1], "idle") == 0) result = ovrel::bench::run_idle(seconds, rounds, env, program);
  fmt::print("load average: {}", ovrel::bench::read_text("/proc/loadavg"));
  return result;
}

// The pages' bridge in a real web view, wired as the program wires it: how soon the main page first speaks
// after its window is made, a command's round trip from a page, and a large event from emit to parsed.
// Needs an X display: `xvfb-run -a build/bench/page_bridge_bench [calls] [command]` (1000 calls of
// get_controls by default). Runs in a temporary home.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "app/app_commands.h"
#include "app/bridge/command_invoker.h"
#include "app/bridge/page_bridge.h"
#include "app/context/app_context.h"
#include "app/pages/asset_table.h"
#include "app/pages/page_scheme.h"
#include "app/shutdown.h"
#include "runtime/block_on.h"
#include "runtime/runtime.h"
#include "shell/page_windows.h"
#include "shell/platform/wx_desktop_factory.h"
#include "shell/shell_host.h"
#include "support/temp_home.h"

namespace {

using namespace ovrel;
using Clock = std::chrono::steady_clock;

// The page only loads bench.js as a module script, which lets that script use await at its top
// level.
constexpr std::string_view kBenchPage =
    R"(<!doctype html><html><head><script type="module" src="/bench.js"></script></head><body></body></html>)";

// Speaks the bridge's protocol itself, as the pages' own bridge module does.
constexpr std::string_view kBenchScript = R"(
const post = (text) => window.webkit.messageHandlers.ovrelHost.postMessage(text);
const pending = new Map();
let next = 1;
let parseMs = 0;
let arrived = 0;
window.__ovrelReceive = (text) => {
  const began = performance.now();
  arrived = performance.timeOrigin + began;
  const m = JSON.parse(text);
  parseMs = performance.now() - began;
  if (m.kind === "reply") {
    pending.get(m.callId)?.(m);
    pending.delete(m.callId);
  } else if (m.kind === "event") {
    post("event-parsed " + parseMs + " " + arrived);
  }
};
const call = (message) => new Promise((done) => {
  const callId = next++;
  pending.set(callId, done);
  post(JSON.stringify({ ...message, callId, pageLoadId: "bench" }));
});
await call({ kind: "listen", event: "bench:large" });
const query = new URLSearchParams(location.search);
const calls = Number(query.get("calls") || "1000");
const command = query.get("command") || "get_controls";
// The page's clock is coarse (WebKit rounds it to a millisecond or so): the mean comes from the whole run,
// and the median from the means of runs of 20 calls, which the clock can time.
const times = [];
const batches = [];
const began = performance.now();
let batchBegan = began;
for (let i = 0; i < calls; i++) {
  const start = performance.now();
  // "op:appVersion" measures the bridge alone: the host answers it on its own thread, with no command.
  const reply = await call(command.startsWith("op:") ? { kind: "op", op: command.slice(3) }
                                                    : { kind: "invoke", command, args: {} });
  if (!reply.ok) { post("failed " + reply.error); break; }
  const end = performance.now();
  times.push(end - start);
  if (times.length % 20 === 0) {
    batches.push((end - batchBegan) / 20);
    batchBegan = end;
  }
}
times.sort((a, b) => a - b);
batches.sort((a, b) => a - b);
const at = (list, q) => list[Math.min(list.length - 1, Math.floor(q * list.length))];
const mean = (performance.now() - began) / times.length;
post("roundtrip " + JSON.stringify({ mean: +mean.toFixed(3), median: +(at(batches, 0.5) ?? 0).toFixed(3),
                                     p99: at(times, 0.99), calls: times.length }));
)";

// About 2 MB of JSON: an array of records shaped like Resolume's parameters.
std::string large_payload() {
  // The loop stops on the array's size, so there are always exactly 18500 records. The byte count
  // printed at the end is whatever serialization yields.
  boost::json::array items;
  for (int i = 0; items.size() < 18500; ++i) {
    items.push_back(boost::json::object{{"id", 1689546720517 + i},
                                        {"valuetype", "ParamRange"},
                                        {"name", fmt::format("Parameter {}", i)},
                                        {"min", 0.0},
                                        {"max", 1.0},
                                        {"value", i * 0.001}});
  }
  // It is serialized once, and the same string is emitted for every event.
  return boost::json::serialize(items);
}

// The page message handler and main share this; every field is read or written under the mutex.
// event_sent and sent_epoch_ms are stamped just before each emit, on the steady clock and the
// system clock respectively.
struct Observed {
  std::mutex mutex;
  Clock::time_point window_made;
  std::optional<Clock::time_point> main_first_message;
  std::optional<std::string> roundtrip;
  std::optional<std::string> failure;
  int events_parsed = 0;
  Clock::time_point event_sent;
  std::vector<double> event_ms;
  std::vector<double> parse_ms;    // of which JSON.parse in the page
  std::vector<double> arrival_ms;  // from the emit to the page's receive function
  double sent_epoch_ms = 0;
};

// It sorts a copy and picks index floor(q * n), clamped to the last element, so q = 1.0 gives the
// maximum and an empty vector gives 0. With 40 samples, q = 0.9 picks index 36.
double percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<std::size_t>(q * v.size()))];
}

}  // namespace

int main(int argc, char** argv) {
  // Both arguments go straight into the bench page's query string, where the script reads its own
  // defaults.
  const int calls = argc > 1 ? std::atoi(argv[1]) : 1000;
  const std::string command = argc > 2 ? argv[2] : "get_controls";
  testing::TempHome home;
  runtime::Runtime rt;
  // The runtime is started first because its executor is handed to the desktop and the shell host.
  rt.start();
  Result<std::shared_ptr<shell::Desktop>> made = shell::platform::make_wx_desktop(argc, argv, rt.executor());
  if (!made) {
    std::fprintf(stderr, "no display: %s\n", made.error().display().c_str());
    return 1;
  }
  std::shared_ptr<shell::Desktop> desktop = *made;
  // value() assumes the embedded pages build a context.
  const AppContext context = build_app_context(pages::embedded_pages()).value();
  auto dispatcher = std::make_shared<InvokeHandler>();
  auto page_bridge = std::make_shared<bridge::PageBridge>(context, desktop, bridge::command_invoker(dispatcher));
  auto windows = std::make_shared<shell::PageWindows>(desktop, page_bridge);
  auto host = std::make_shared<shell::ShellHost>(desktop, desktop, rt.executor());
  // Events from the app state go through a sink over the same page bridge that the bench event
  // uses.
  AppHandle app{std::make_shared<bridge::BridgeEventSink>(page_bridge), desktop, host, desktop};

  // The bench page gets the app's policy plus script-src 'self', so its module script can load
  // from the same scheme.
  const std::string policy = context.security_policy + "; script-src 'self'";
  // The two bench resources are served from the constants above, and any other path goes to the
  // normal page server. Only the HTML response carries the Content-Security-Policy header.
  desktop->register_scheme("ovrel", [&context, policy](SchemeRequest request, SchemeResponder respond) {
    const std::string_view path = pages::request_path(request.uri);
    if (path == "/bench.html" || path == "/bench.js") {
      const bool page = path == "/bench.html";
      SchemeResponse response;
      response.headers = {{"Content-Type", page ? "text/html; charset=utf-8" : "text/javascript; charset=utf-8"}};
      if (page) response.headers.emplace_back("Content-Security-Policy", policy);
      response.body = std::string(page ? kBenchPage : kBenchScript);
      respond(std::move(response));
      return;
    }
    respond(pages::serve_page(*context.assets, context.security_policy, request));
  });

  auto observed = std::make_shared<Observed>();
  const std::string payload = large_payload();
  constexpr int kEvents = 40;
  // Each page message is timestamped first, then recorded under the lock. It is then forwarded to
  // the page windows, so listen, invoke and op messages still take the program's normal path.
  desktop->set_page_message_handler([&, observed](const std::string& window, const std::string& uri, std::string text) {
    const auto now = Clock::now();
    {
      std::lock_guard lock(observed->mutex);
      // Only the first message from the main window is kept, as the time it first speaks.
      if (window == "main" && !observed->main_first_message) observed->main_first_message = now;
      if (text.starts_with("failed ")) {
        observed->failure = text;
        desktop->quit();
      } else if (text.starts_with("roundtrip ")) {
        // Ten characters drop the "roundtrip " prefix and leave the JSON summary.
        observed->roundtrip = text.substr(10);
      } else if (text.starts_with("event-parsed ")) {
        observed->event_ms.push_back(std::chrono::duration<double, std::milli>(now - observed->event_sent).count());
        // atof at offset 13 reads the parse time and stops at the space that precedes the arrival
        // time.
        observed->parse_ms.push_back(std::atof(text.c_str() + 13));
        // The page's clock and ours both count from the epoch, the page's in whole milliseconds.
        const double arrived = std::atof(text.c_str() + text.find(' ', 13) + 1);
        // Both values are milliseconds since the epoch: the page's timeOrigin plus now, and ours
        // from system_clock.
        observed->arrival_ms.push_back(arrived - observed->sent_epoch_ms);
      }
      // The first roundtrip report starts the chain, and each event-parsed reply triggers the next
      // emit, so events never overlap. After the 40th event-parsed the count is 40: nothing is
      // sent and the loop is told to quit.
      const bool send_event = (text.starts_with("roundtrip ") || text.starts_with("event-parsed ")) &&
                              observed->event_ms.size() < kEvents;
      if (send_event) {
        observed->event_sent = Clock::now();
        observed->sent_epoch_ms =
            std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
      }
      if (observed->event_ms.size() == kEvents) desktop->quit();
      // The emit comes after the timestamps, so its own cost falls inside the measured span.
      if (send_event) page_bridge->emit("bench:large", payload);
    }
    // Forwarding happens after the lock is released.
    windows->message(window, uri, std::move(text));
  });
  desktop->set_page_load_handler([windows](const std::string& window) { windows->load_started(window); });

  std::shared_ptr<AppState> state = runtime::block_on(rt, init_app_state(app, rt.executor(), rt.blocking_executor()));
  // The invoker given to the bridge holds this same dispatcher pointer, so assigning the
  // registry's handler through it makes commands reachable once the state exists.
  host->attach(state);
  *dispatcher = make_app_command_registry(*state).invoke_handler;

  // The stamp is taken right before the main window opens, and the first-message delay is measured
  // from it.
  observed->window_made = Clock::now();
  (void)desktop->open_window(shell::main_window_layout());
  shell::WindowLayout bench;
  bench.label = "settings";  // a label the grants let listen
  // The bench window's URL carries the call count and command that the script reads from
  // location.search.
  bench.url = fmt::format("ovrel://localhost/bench.html?calls={}&command={}", calls, command);
  bench.title = "bench";
  bench.width = 400;
  bench.height = 300;
  (void)desktop->open_window(bench);
  // The event loop runs until the handler calls quit, after a failure or after kEvents events.
  desktop->run();
  desktop->close();
  // The app state is shut down after the desktop closes and before the runtime stops, because it
  // is awaited on that runtime.
  runtime::block_on(rt, shutdown_app_state(state));
  rt.stop();

  std::lock_guard lock(observed->mutex);
  // A failure prints the page's message and exits with status 1 before any result is printed.
  if (observed->failure) {
    std::printf("%s\n", observed->failure->c_str());
    return 1;
  }
  if (observed->main_first_message) {
    std::printf("main page: first message %.0f ms after the window was made (goal: first render within 300 ms)\n",
                std::chrono::duration<double, std::milli>(*observed->main_first_message - observed->window_made).count());
  }
  if (observed->roundtrip) {
    std::printf("%s round trip (ms): %s (goal for get_controls: median under 0.3)\n", command.c_str(),
                observed->roundtrip->c_str());
  }
  // The maximum is percentile 1.0. With no events measured every figure prints as 0.
  std::printf("%zu-byte event, emit to parsed in the page: median %.1f ms, p10 %.1f, p90 %.1f, max %.1f over %zu "
              "(goal: 30 ms); of which to the page's receive function: median %.1f ms, and JSON.parse: median %.1f ms, "
              "p90 %.1f\n",
              payload.size(), percentile(observed->event_ms, 0.5), percentile(observed->event_ms, 0.1),
              percentile(observed->event_ms, 0.9), percentile(observed->event_ms, 1.0), observed->event_ms.size(),
              percentile(observed->arrival_ms, 0.5), percentile(observed->parse_ms, 0.5),
              percentile(observed->parse_ms, 0.9));
  return 0;
}

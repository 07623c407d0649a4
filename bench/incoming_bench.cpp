// A 2 MB composition broadcast through a real WebSocket session over loopback: from the moment its last
// byte is read off the socket (the monitor's ReceiveFinished) to ApplyBroadcast being queued, against
// reading the same text as a Composition alone. Both are measured in the same run, interleaved; "ratio"
// is the first over the second.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "generator/composition_generator.h"
#include "models/resolume_composition.h"
#include "resolume/connection.h"
#include "resolume/incoming.h"
#include "resolume/subscriptions.h"
#include "runtime/block_on.h"
#include "runtime/channel.h"
#include "runtime/runtime.h"
#include "repeated_ratio.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Generated once, on first use; shape_for_size aims at 2u << 20 = 2,097,152 bytes with the default
// seed.
const std::string& message() {
  static const std::string text = ovrel::generator::generate_composition(ovrel::generator::shape_for_size(2u << 20));
  return text;
}

class NullSink : public ovrel::EventSink {
 public:
  // Drops every event and reports success.
  ovrel::Result<void> emit(std::string_view, std::string) override { return {}; }
};

// Accepts one client and sends it the composition each time it is asked to.
class Server {
 public:
  // The thread starts serving in the constructor. thread_ is declared last, so io_, the acceptor,
  // the mutex and the counters exist before serve() runs.
  Server() : thread_([this] { serve(); }) {}
  // Setting stop_ under the lock makes serve() leave its wait even with requests pending; join
  // then waits for the socket to close.
  ~Server() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  // The acceptor binds port 0, so the system chooses a free port, and this reads it back.
  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  // Each call adds one pending write; serve() sends one copy of the message per count.
  void send_one() {
    {
      std::lock_guard lock(mutex_);
      ++pending_;
    }
    changed_.notify_all();
  }

 private:
  void serve() {
    beast::error_code ec;
    tcp::socket socket(io_);
    // Serves exactly one client; a failed accept ends the thread with nothing sent.
    acceptor_.accept(socket, ec);
    if (ec) return;
    websocket::stream<tcp::socket> ws(std::move(socket));
    ws.accept(ec);
    ws.text(true);
    for (;;) {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return stop_ || pending_ > 0; });
      if (stop_) break;
      --pending_;
      // The lock is released before the write, so send_one and the destructor are not held up
      // while 2 MB go out.
      lock.unlock();
      ws.write(asio::buffer(message()), ec);
      if (ec) break;
    }
    ws.next_layer().close(ec);
  }

  asio::io_context io_;
  tcp::acceptor acceptor_{io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::mutex mutex_;
  std::condition_variable changed_;
  int pending_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

// When the last broadcast finished arriving and when its ApplyBroadcast was queued.
struct Marks {
  // Atomic because the monitor callback stores it on a runtime thread while the benchmark thread
  // reads it. The other fields are guarded by mutex.
  std::atomic<std::int64_t> finished_ns{0};
  std::mutex mutex;
  std::condition_variable changed;
  std::uint64_t queued = 0;
  std::int64_t queued_ns = 0;
};

std::int64_t now_ns() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

struct Setup {
  Setup() {
    runtime.start();
    auto sinks = std::make_shared<ovrel::IncomingMessageSinks>();
    // Records the count and time of each queued ApplyBroadcast, wakes pipeline_one and discards
    // the composition.
    sinks->queue_apply_broadcast = [marks = marks](std::optional<std::uint64_t>, std::unique_ptr<ovrel::Composition>,
                                                   std::uint64_t) -> asio::awaitable<bool> {
      const std::int64_t at = now_ns();
      {
        std::lock_guard lock(marks->mutex);
        ++marks->queued;
        marks->queued_ns = at;
      }
      marks->changed.notify_all();
      co_return true;
    };
    ovrel::ConnectionServices services;
    services.executor = runtime.executor();
    services.mutation_tx = ovrel::BroadcastEventSender(
        events.first, [marks = marks](const ovrel::BroadcastMonitorEvent& event, std::uint64_t) {
          // Only ReceiveFinished events set the start mark, and each later broadcast overwrites
          // it.
          if (event.kind == ovrel::BroadcastMonitorEvent::Kind::ReceiveFinished) marks->finished_ns.store(now_ns());
          return 0;
        });
    services.on_text_message = ovrel::make_incoming_message_handler(std::move(sinks));
    connection = std::make_unique<ovrel::ConnectionState>(std::move(services));
    const std::string url = "ws://127.0.0.1:" + std::to_string(server.port()) + "/api/v1";
    auto opened = ovrel::runtime::block_on(runtime, ovrel::start_connection(url, *connection, app, subscriptions));
    // Fails the setup with the connection error's text.
    if (!opened) throw std::runtime_error(opened.error().display());
  }
  ~Setup() {
    // Disconnects while the runtime still runs, and only then stops it.
    ovrel::runtime::block_on(runtime, ovrel::disconnect(*connection, app));
    runtime.stop();
  }

  // Seconds from the broadcast's last byte to its ApplyBroadcast.
  double pipeline_one() {
    std::uint64_t expected;
    {
      std::lock_guard lock(marks->mutex);
      // Expecting one more than the count taken before sending keeps an earlier broadcast from
      // satisfying the wait.
      expected = marks->queued + 1;
    }
    server.send_one();
    std::unique_lock lock(marks->mutex);
    // Gives up after 30 seconds rather than hanging the run.
    if (!marks->changed.wait_for(lock, std::chrono::seconds(30), [&] { return marks->queued >= expected; })) {
      throw std::runtime_error("broadcast not queued");
    }
    const std::int64_t elapsed = marks->queued_ns - marks->finished_ns.load();
    lock.unlock();
    // Drains the monitor events, so they don't pile up in the 1024-slot channel across iterations.
    while (events.second.try_receive()) {
    }
    return static_cast<double>(elapsed) / 1e9;
  }

  double parse_one() {
    const auto start = Clock::now();
    ovrel::Result<ovrel::Composition> parsed = ovrel::read_composition(message());
    const auto elapsed = Clock::now() - start;
    if (!parsed) throw std::runtime_error("composition did not read");
    benchmark::DoNotOptimize(parsed);
    return std::chrono::duration<double>(elapsed).count();
  }

  ovrel::runtime::Runtime runtime{2, 1};
  Server server;
  std::shared_ptr<Marks> marks = std::make_shared<Marks>();
  std::pair<ovrel::runtime::Sender<int>, ovrel::runtime::Receiver<int>> events = ovrel::runtime::make_channel<int>(1024);
  ovrel::AppHandle app{std::make_shared<NullSink>(), nullptr};
  std::shared_ptr<ovrel::SubscriptionRegistry> subscriptions = std::make_shared<ovrel::SubscriptionRegistry>();
  std::unique_ptr<ovrel::ConnectionState> connection;
};

void BM_BroadcastLastByteToApplyBroadcast2MB(benchmark::State& state) {
  Setup setup;
  // One untimed round of each runs first, so one-time costs such as generating the message stay
  // out of the sums.
  setup.pipeline_one();
  setup.parse_one();
  double pipeline = 0;
  double parse = 0;
  for (auto _ : state) {
    // Alternating order evens out drift in the machine's load.
    if (state.iterations() % 2 == 0) {
      pipeline += setup.pipeline_one();
      parse += setup.parse_one();
    } else {
      parse += setup.parse_one();
      pipeline += setup.pipeline_one();
    }
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["pipeline_ms"] = pipeline * 1000 / n;
  state.counters["parse_only_ms"] = parse * 1000 / n;
  // The ratio of the sums, which equals the ratio of the two per-iteration means.
  state.counters["ratio"] = pipeline / parse;
  state.counters["bytes"] = static_cast<double>(message().size());
}
// Real time, because the measured work runs on the server and runtime threads.
BENCHMARK(BM_BroadcastLastByteToApplyBroadcast2MB)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime()
    ->Apply(repeated_ratio);

}  // namespace

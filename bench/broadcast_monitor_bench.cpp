// Reading a 20 MB composition message through a WebSocket over loopback, with and without the broadcast
// monitor under the client. "ratio" is the monitored read time over the plain one, measured interleaved.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "resolume/monitored_stream.h"
#include "runtime/channel.h"
#include "repeated_ratio.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;

// Builds one ParamRange object; value is spliced in unquoted, so it must already be JSON number
// text such as "0.917".
std::string parameter(long long id, const char* value) {
  return std::string(R"({"valuetype":"ParamRange","id":)") + std::to_string(id) +
         R"(,"min":0.0,"max":1.0,"in":0.0,"out":1.0,"value":)" + value +
         R"(,"view":{"suffix":"","step":0.01,"multiplier":1,"display_units":"","control_type":"slider"}})";
}

// One layer with 14 clips, each holding an opacity parameter and a Transform effect with a Scale
// parameter. Ids are a base plus index * 100 + clip, so layer 3, clip 2 gets clip id
// 1710000000302.
std::string layer(int index) {
  std::string out = R"({"id":)" + std::to_string(1700000000000LL + index) + R"(,"name":{"valuetype":"ParamString","value":"Layer )" +
                    std::to_string(index) + R"("},"clips":[)";
  for (int c = 0; c < 14; ++c) {
    if (c) out += ',';
    out += R"({"id":)" + std::to_string(1710000000000LL + index * 100 + c) +
           R"(,"connected":{"valuetype":"ParamState","value":"Empty","index":0,"options":["Empty","Disconnected","Previewing","Connected","Connected & previewing"]},"video":{"opacity":)" +
           parameter(1720000000000LL + index * 100 + c, "0.917") + R"(,"effects":[{"name":"Transform","bypassed":null,"params":{"Scale":)" +
           parameter(1730000000000LL + index * 100 + c, "100.0") + R"(}}]}})";
  }
  return out + "]}";
}

// Resolume's key order: "columns" early, "layers" only after "layergroups", which holds half the bytes.
std::string composition(std::size_t target_bytes) {
  const std::string one = layer(1);
  // Half the target over one layer's size plus its comma, plus one so the layers never fall short.
  // Layer 1 stands in for all, though longer indices add digits. For 20 MiB (20971520) and a
  // 10000-byte layer: 10485760 / 10001 + 1 = 1049 layers.
  const std::size_t count = target_bytes / 2 / (one.size() + 1) + 1;
  std::string layers;
  for (std::size_t i = 0; i < count; ++i) {
    if (i) layers += ',';
    layers += layer(static_cast<int>(i));
  }
  // The same layers text goes in twice, under "layergroups" and under "layers", so the whole
  // message comes to about target_bytes.
  return R"({"audio":{"volume":)" + parameter(1, "0.5") + R"(},"bypassed":{"value":false},"clipbeatsnap":{},)" +
         R"("cliptarget":{},"cliptriggerstyle":{},"columns":[{"id":1,"name":{"value":"Column 1"}}],"crossfader":{},)" +
         R"("dashboard":{},"decks":[],"layergroups":[{"id":5,"layers":[)" + layers + R"(]}],"layers":[)" + layers +
         R"(],"master":{},"name":{"value":"Bench"},"selected":{},"speed":{},"tempocontroller":{},"video":{}})";
}

const std::string& message() {
  // Built once on first use and shared by both server threads and the client's size check.
  static const std::string text = composition(20u << 20);
  return text;
}

// Serves one client: every "go" it receives is answered with the composition.
void serve(tcp::acceptor& acceptor) {
  beast::error_code ec;
  tcp::socket socket(acceptor.get_executor());
  acceptor.accept(socket, ec);
  // A failed accept ends this thread at once, so the join in ~Setup still returns.
  if (ec) return;
  websocket::stream<tcp::socket> ws(std::move(socket));
  ws.accept(ec);
  ws.text(true);
  beast::flat_buffer request;
  // The loop ends when a read fails, which the client's close in ~Setup brings about.
  while (!ec) {
    ws.read(request, ec);
    if (ec) break;
    // Drops the request so the buffer does not grow across requests.
    request.consume(request.size());
    ws.write(asio::buffer(message()), ec);
  }
}

template <class Stream>
class Client {
 public:
  template <class... Args>
  Client(asio::io_context& io, unsigned short port, Args&&... args) : ws_(std::forward<Args>(args)...) {
    beast::get_lowest_layer(ws_).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    // Raised above the 20 MB message so one read takes it whole.
    ws_.read_message_max(256u << 20);
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/api/v1");
    // Reserved ahead so the timed reads do not pay for growing the buffer.
    buffer_.reserve(32u << 20);
  }

  // Seconds from asking to having the whole message.
  double read_one() {
    ws_.write(asio::buffer(std::string("go")));
    // Timing starts after the request is written, so the send of "go" is not counted.
    const auto start = std::chrono::steady_clock::now();
    ws_.read(buffer_);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (buffer_.size() != message().size()) throw std::runtime_error("short message");
    // Empties the buffer but keeps its capacity for the next read.
    buffer_.consume(buffer_.size());
    return std::chrono::duration<double>(elapsed).count();
  }
  websocket::stream<Stream>& ws() { return ws_; }

 private:
  websocket::stream<Stream> ws_;
  beast::flat_buffer buffer_;
};

// Members start in declaration order: acceptors, then server threads, then clients that connect
// and handshake. The destructor closes both clients so the server threads' reads fail and they can
// be joined.
struct Setup {
  asio::io_context io;
  // Port 0 takes any free port, read back through local_endpoint.
  tcp::acceptor plain_acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  tcp::acceptor monitored_acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::thread plain_server{[this] { serve(plain_acceptor); }};
  std::thread monitored_server{[this] { serve(monitored_acceptor); }};
  std::shared_ptr<ovrel::BroadcastMonitor> monitor = std::make_shared<ovrel::BroadcastMonitor>();
  std::pair<ovrel::runtime::Sender<ovrel::BroadcastEventMessage>, ovrel::runtime::Receiver<ovrel::BroadcastEventMessage>>
      channel = ovrel::runtime::make_channel<ovrel::BroadcastEventMessage>(256);
  Client<tcp::socket> plain{io, plain_acceptor.local_endpoint().port(), io};
  Client<ovrel::MonitoredStream<tcp::socket>> monitored{io, monitored_acceptor.local_endpoint().port(), monitor,
                                                        ovrel::BroadcastEventSender(channel.first), 1, io};
  std::uint64_t ordinal = 0;

  // Runs after every member is built, so both handshakes are already done.
  Setup() { monitored.ws().next_layer().end_upgrade_observation(); }
  ~Setup() {
    beast::error_code ec;
    plain.ws().close(websocket::close_code::normal, ec);
    monitored.ws().close(websocket::close_code::normal, ec);
    plain_server.join();
    monitored_server.join();
  }

  double read_monitored() {
    const double seconds = monitored.read_one();
    // Each monitored read takes the next ordinal, 1, 2, ..., and must be recognised as a broadcast
    // or the run throws.
    if (!monitor->take_message_info(++ordinal).is_broadcast) throw std::runtime_error("broadcast not recognised");
    // Drains the events so the 256-slot channel never fills.
    while (channel.second.try_receive()) {
    }
    return seconds;
  }
};

void BM_MonitorOverheadOn20MBComposition(benchmark::State& state) {
  Setup setup;
  // One untimed read each before timing; the monitored one takes ordinal 1.
  setup.plain.read_one();
  setup.read_monitored();
  double plain = 0;
  double monitored = 0;
  for (auto _ : state) {
    // Alternating order evens out drift in the machine's load.
    if (state.iterations() % 2 == 0) {
      plain += setup.plain.read_one();
      monitored += setup.read_monitored();
    } else {
      monitored += setup.read_monitored();
      plain += setup.plain.read_one();
    }
  }
  state.counters["plain_ms"] = plain * 1000 / static_cast<double>(state.iterations());
  state.counters["monitored_ms"] = monitored * 1000 / static_cast<double>(state.iterations());
  // A ratio of totals, equal to the ratio of the means, since both sides share the same iteration
  // count.
  state.counters["ratio"] = monitored / plain;
  // Two messages cross the socket each iteration.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 2 * message().size()));
}
BENCHMARK(BM_MonitorOverheadOn20MBComposition)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime()
    ->Apply(repeated_ratio);

// The monitor alone, fed the message in 128 KiB reads: its own cost per byte.
void BM_MonitorAloneOn20MBComposition(benchmark::State& state) {
  ovrel::BroadcastMonitor monitor;
  const std::string& text = message();
  std::string frame;
  // A single unmasked frame header: 0x81 is the final bit with the text opcode, and 127 means an
  // 8-byte big-endian length follows.
  frame.push_back(static_cast<char>(0x81));
  frame.push_back(static_cast<char>(127));
  for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>(text.size() >> shift));
  frame += text;
  std::vector<ovrel::BroadcastMonitorEvent> events;
  for (auto _ : state) {
    // 131072 bytes is 128 KiB; the last chunk holds whatever is left.
    for (std::size_t at = 0; at < frame.size(); at += 131072) {
      const std::size_t n = std::min<std::size_t>(131072, frame.size() - at);
      monitor.observe_ws_bytes(reinterpret_cast<const unsigned char*>(frame.data()) + at, n, events);
    }
    events.clear();
    // Resets the monitor so each iteration starts again at the frame header.
    monitor.reset();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_MonitorAloneOn20MBComposition)->Unit(benchmark::kMillisecond);

}  // namespace

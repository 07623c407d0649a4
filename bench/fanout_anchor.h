#pragma once

// The yardstick of the propagation bench: the same fan-out done by the bare transport. A Boost.Beast
// WebSocket server on loopback plays Resolume as the fake Resolume does on the wire (it applies each set
// and echoes the changed parameter to its client, the echoes of sets that arrived together in one
// write); a Boost.Beast client plays the controller and answers every update of the moved
// parameter with one set per other copy. Like any controller it cannot know which copy the user moves:
// every update of a copy is looked up, told from the echo of a set of its own (a value written to that
// parameter and not echoed yet) and, when it is a change, copied to the other copies. No ordering, no
// pacing, no locks: what is left is parsing, that bookkeeping, writing and the loopback itself, each
// side on one thread of its own, with writes gathered behind the WebSocket layer as a controller would.
// Plain Boost and the standard library only, so its figures say how fast this machine is right now.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <deque>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

namespace fanout_anchor {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace bj = boost::json;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// The message read into `buffer`, parsed into `resource`; the buffer is emptied. Null when it is not JSON.
inline bj::value take_message(beast::flat_buffer& buffer, bj::monotonic_resource& resource) {
  beast::error_code ec;
  bj::value message =
      bj::parse(std::string_view(static_cast<const char*>(buffer.data().data()), buffer.size()), ec, &resource);
  buffer.consume(buffer.size());
  if (ec) return nullptr;
  return message;
}

// A socket whose writes are taken at once and leave behind, everything taken meanwhile in one system
// call; reads go straight to the socket and note when the bytes came. A stream that answers together
// holds what it writes while it handles bytes already read, and lets it go when it next waits on the
// socket: the answers to messages that arrived together leave together, as the fake Resolume's do.
class WriteBehind {
 public:
  using executor_type = tcp::socket::executor_type;

  enum class Answers { AsWritten, Together };

  explicit WriteBehind(tcp::socket socket, Answers answers = Answers::AsWritten)
      : state_(std::make_shared<State>(std::move(socket), answers == Answers::Together)) {}

  executor_type get_executor() { return state_->socket.get_executor(); }
  tcp::socket& socket() { return state_->socket; }
  Clock::time_point last_read_at() const { return state_->last_read_at; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
        [state = state_](auto handler, const Buffers& b) {
          state->holding = false;
          flush(state);
          state->socket.async_read_some(
              b, [state, handler = std::move(handler)](beast::error_code ec, std::size_t n) mutable {
                state->last_read_at = Clock::now();
                state->holding = state->answers_together;
                std::move(handler)(ec, n);
              });
        },
        token, buffers);
  }

  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, beast::error_code& ec) {
    ec = state_->error;
    if (ec) return 0;
    std::size_t taken = 0;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      const asio::const_buffer b(*it);
      state_->pending.append(static_cast<const char*>(b.data()), b.size());
      taken += b.size();
    }
    flush(state_);
    return taken;
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers) {
    beast::error_code ec;
    const std::size_t n = write_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, beast::error_code& ec) {
    return state_->socket.read_some(buffers, ec);
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    return state_->socket.read_some(buffers);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    beast::error_code ec;
    const std::size_t n = write_some(buffers, ec);
    return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
        [this](auto handler, beast::error_code e, std::size_t taken) {
          asio::post(state_->socket.get_executor(),
                     [handler = std::move(handler), e, taken]() mutable { std::move(handler)(e, taken); });
        },
        token, ec, n);
  }

  friend void beast_close_socket(WriteBehind& stream) {
    beast::error_code ec;
    stream.state_->socket.close(ec);
  }
  friend void teardown(beast::role_type role, WriteBehind& stream, beast::error_code& ec) {
    websocket::teardown(role, stream.state_->socket, ec);
  }
  template <class Handler>
  friend void async_teardown(beast::role_type role, WriteBehind& stream, Handler&& handler) {
    websocket::async_teardown(role, stream.state_->socket, std::forward<Handler>(handler));
  }

 private:
  struct State {
    State(tcp::socket s, bool together) : socket(std::move(s)), answers_together(together) {}
    tcp::socket socket;
    const bool answers_together;
    bool holding = false;  // bytes read are being handled
    std::string pending;
    std::string in_flight;
    bool writing = false;
    beast::error_code error;
    Clock::time_point last_read_at;
  };

  static void flush(const std::shared_ptr<State>& state) {
    if (state->writing || state->holding || state->pending.empty()) return;
    state->writing = true;
    state->in_flight.swap(state->pending);
    asio::async_write(state->socket, asio::buffer(state->in_flight), [state](beast::error_code ec, std::size_t) {
      state->writing = false;
      state->in_flight.clear();
      if (ec) {
        state->error = ec;
        return;
      }
      flush(state);
    });
  }

  std::shared_ptr<State> state_;
};

using Stream = websocket::stream<WriteBehind>;

inline std::optional<std::int64_t> id_of_path(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::int64_t id = 0;
  for (char c : path.substr(slash + 1)) {
    if (c < '0' || c > '9') return std::nullopt;
    id = id * 10 + (c - '0');
  }
  return id;
}

// What Resolume sends for a changed range parameter, the same fields as the fake Resolume's (about 260
// bytes).
inline std::string update_text(std::int64_t id, const bj::value& value) {
  std::string text = R"({"type":"parameter_update","path":"/parameter/by-id/)";
  text += std::to_string(id);
  text += R"(","valuetype":"ParamRange","id":)";
  text += std::to_string(id);
  text += R"(,"min":0.0,"max":1.0,"in":0.0,"out":1.0,"view":{"suffix":"%","step":1.0,"multiplier":100.0,)"
          R"("display_units":"percent","control_type":"slider"},"value":)";
  text += bj::serialize(value);
  text += "}";
  return text;
}

// One set that reached the server: the parameter, its value and when its bytes arrived.
struct ReceivedSet {
  std::int64_t param_id = 0;
  double value = 0;
  Clock::time_point at;
};

class Server {
 public:
  Server() : acceptor_(ioc_, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)) {
    asio::co_spawn(ioc_, serve(), asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~Server() {
    asio::post(ioc_, [this] {
      beast::error_code ec;
      acceptor_.close(ec);
      if (ws_) ws_->next_layer().socket().close(ec);
    });
    work_.reset();
    ioc_.stop();
    thread_.join();
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  bool wait_connected(std::chrono::milliseconds limit) const {
    const auto until = Clock::now() + limit;
    while (!connected_ && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return connected_;
  }

  // The user moves a parameter: it changes and its update goes to the client.
  void change(std::int64_t id, double value) {
    asio::post(ioc_, [this, id, value] {
      values_[id] = value;
      if (ws_) send(update_text(id, bj::value(value)));
    });
  }

  std::size_t received() const { return received_count_.load(); }
  // Every set received so far; the records are cleared.
  std::vector<ReceivedSet> take_sets() {
    std::lock_guard lock(mutex_);
    return std::exchange(sets_, {});
  }
  // The value each parameter holds now.
  std::unordered_map<std::int64_t, double> values() {
    std::promise<std::unordered_map<std::int64_t, double>> copy;
    asio::post(ioc_, [&] { copy.set_value(values_); });
    return copy.get_future().get();
  }

 private:
  void send(const std::string& text) {
    beast::error_code ec;
    ws_->text(true);
    ws_->write(asio::buffer(text), ec);
  }

  asio::awaitable<void> serve() {
    tcp::socket socket = co_await acceptor_.async_accept(asio::use_awaitable);
    socket.set_option(tcp::no_delay(true));
    ws_.emplace(WriteBehind(std::move(socket), WriteBehind::Answers::Together));
    co_await ws_->async_accept(asio::use_awaitable);
    connected_ = true;
    beast::flat_buffer buffer;
    unsigned char scratch[4096];
    for (;;) {
      beast::error_code ec;
      co_await ws_->async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      const Clock::time_point at = ws_->next_layer().last_read_at();
      ++received_count_;
      bj::monotonic_resource resource(scratch, sizeof scratch);
      const bj::value message = take_message(buffer, resource);
      const bj::object* o = message.if_object();
      if (!o) continue;
      const bj::value* action = o->if_contains("action");
      const bj::value* path = o->if_contains("parameter");
      const bj::value* value = o->if_contains("value");
      if (!action || !path || !value || !path->is_string() || !value->is_number() || *action != "set") continue;
      const std::optional<std::int64_t> id = id_of_path(path->get_string());
      if (!id) continue;
      const double v = value->to_number<double>();
      {
        std::lock_guard lock(mutex_);
        sets_.push_back({*id, v, at});
      }
      double& held = values_[*id];
      if (held == v) continue;
      held = v;
      send(update_text(*id, *value));
    }
  }

  asio::io_context ioc_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{ioc_.get_executor()};
  tcp::acceptor acceptor_;
  std::optional<Stream> ws_;
  std::unordered_map<std::int64_t, double> values_;
  std::atomic<bool> connected_{false};
  std::atomic<std::size_t> received_count_{0};
  std::mutex mutex_;
  std::vector<ReceivedSet> sets_;
  std::thread thread_;
};

// The controller: an update of one of `source` and `copies` that is not the echo of its own set is
// written to each of the others.
class Client {
 public:
  Client(std::uint16_t port, std::int64_t source, std::vector<std::int64_t> copies) {
    copies.insert(copies.begin(), source);
    for (std::size_t i = 0; i < copies.size(); ++i) {
      route_[copies[i]] = i;
      prefixes_.push_back(R"({"action":"set","parameter":"/parameter/by-id/)" + std::to_string(copies[i]) +
                          R"(","value":)");
    }
    awaiting_.resize(copies.size());
    known_.resize(copies.size());
    asio::co_spawn(ioc_, run(port), asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~Client() {
    asio::post(ioc_, [this] {
      beast::error_code ec;
      if (ws_) ws_->next_layer().socket().close(ec);
    });
    ioc_.stop();
    thread_.join();
  }

 private:
  static bool same(double a, double b) { return std::fabs(a - b) <= 1e-6 * std::max({1.0, std::fabs(a), std::fabs(b)}); }

  asio::awaitable<void> run(std::uint16_t port) {
    tcp::socket socket(ioc_);
    co_await socket.async_connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), asio::use_awaitable);
    socket.set_option(tcp::no_delay(true));
    ws_.emplace(WriteBehind(std::move(socket)));
    co_await ws_->async_handshake("127.0.0.1", "/api/v1", asio::use_awaitable);
    beast::flat_buffer buffer;
    unsigned char scratch[4096];
    std::string set;
    for (;;) {
      beast::error_code ec;
      co_await ws_->async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      bj::monotonic_resource resource(scratch, sizeof scratch);
      const bj::value message = take_message(buffer, resource);
      const bj::object* o = message.if_object();
      if (!o) continue;
      const bj::value* id = o->if_contains("id");
      const bj::value* value = o->if_contains("value");
      if (!id || !value || !id->is_int64() || !value->is_number()) continue;
      const auto route = route_.find(id->get_int64());
      if (route == route_.end()) continue;
      const double v = value->to_number<double>();
      known_[route->second] = v;
      std::deque<double>& mine = awaiting_[route->second];
      const auto echo = std::find_if(mine.begin(), mine.end(), [v](double w) { return same(w, v); });
      if (echo != mine.end()) {
        mine.erase(echo);
        continue;
      }
      const std::string written = bj::serialize(*value);
      ws_->text(true);
      for (std::size_t copy = 0; copy < prefixes_.size(); ++copy) {
        if (copy == route->second) continue;
        // A set that changes nothing is not echoed: it is not sent.
        const std::optional<double> will_hold = awaiting_[copy].empty() ? known_[copy] : awaiting_[copy].back();
        if (will_hold && same(*will_hold, v)) continue;
        awaiting_[copy].push_back(v);
        set.assign(prefixes_[copy]).append(written).push_back('}');
        ws_->write(asio::buffer(set), ec);
        if (ec) co_return;
      }
    }
  }

  asio::io_context ioc_;
  std::optional<Stream> ws_;
  std::unordered_map<std::int64_t, std::size_t> route_;  // parameter id -> copy
  std::vector<std::string> prefixes_;
  std::vector<std::deque<double>> awaiting_;  // per copy: values written and not echoed yet, oldest first
  std::vector<std::optional<double>> known_;  // per copy: the value last reported
  std::thread thread_;
};

}  // namespace fanout_anchor

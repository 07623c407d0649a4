#include "support/fake_resolume.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/json/object.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>

#include "generator/composition_generator.h"
#include "json/writer.h"
#include "resolume/buffered_stream.h"
#include "support/fake_resolume_lateness.h"
#include "support/fake_resolume_rest.h"
#include "support/fake_resolume_state.h"

namespace ovrel::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace bj = boost::json;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kParameterPrefix = "/parameter/by-id/";

// Compares ASCII letters without regard to case, as HTTP header names are matched.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Drops the query: "/api/v1/product?x=1" gives "/api/v1/product".
std::string path_of(std::string_view target) { return std::string(target.substr(0, target.find('?'))); }

// The whole rest after the prefix must parse as a number. "/parameter/by-id/12" gives 12, while
// "/parameter/by-id/12x", a bare prefix or another path gives nothing.
std::optional<std::int64_t> parameter_id(std::string_view path) {
  if (!path.starts_with(kParameterPrefix)) return std::nullopt;
  path.remove_prefix(kParameterPrefix.size());
  std::int64_t id = 0;
  const auto r = std::from_chars(path.data(), path.data() + path.size(), id);
  if (path.empty() || r.ec != std::errc() || r.ptr != path.data() + path.size()) return std::nullopt;
  return id;
}

// The parameter object with "type" and "path" in front (the parameter's own keys of those names win).
std::string parameter_message(std::string_view type, std::string_view path, const bj::object& parameter) {
  json::Writer w;
  w.begin_object();
  w.key("type");
  if (const auto* own = parameter.if_contains("type")) {
    w.value(*own);
  } else {
    w.string(type);
  }
  w.key("path");
  if (const auto* own = parameter.if_contains("path")) {
    w.value(*own);
  } else {
    w.string(path);
  }
  // Every other key follows type and path in the parameter's own order.
  for (const auto& kv : parameter) {
    if (kv.key() == "type" || kv.key() == "path") continue;
    w.key(kv.key());
    w.value(kv.value());
  }
  w.end_object();
  return w.take();
}

// The answer to an action whose path names no known parameter.
std::string error_message(std::string_view path) {
  return json::to_compact(bj::object{{"path", path}, {"error", "Invalid parameter path"}});
}

// The header of an unmasked server frame.
std::string frame_header(unsigned char opcode, bool fin, std::uint64_t length) {
  // Built by hand for raw pushes that go around the WebSocket layer. A length under 126 fits the
  // second byte. Up to 65535 the marker is 126 followed by two big-endian bytes. Anything larger
  // takes marker 127 and eight bytes. For example, a final text frame of 300 bytes gives 0x81,
  // 126, 0x01, 0x2C. The mask bit stays clear.
  std::string h;
  h += static_cast<char>((fin ? 0x80 : 0x00) | opcode);
  if (length < 126) {
    h += static_cast<char>(length);
  } else if (length <= 0xFFFF) {
    h += static_cast<char>(126);
    h += static_cast<char>((length >> 8) & 0xFF);
    h += static_cast<char>(length & 0xFF);
  } else {
    h += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) h += static_cast<char>((length >> shift) & 0xFF);
  }
  return h;
}

// One scripted failure: a matching request, or any request when match is empty, gets status and
// body as text/plain instead of its real answer.
struct FailureRule {
  RequestPredicate match;
  int remaining = -1;  // -1: until cleared
  unsigned status = 412;
  std::string body;
};

}  // namespace

std::string RecordedRequest::header(std::string_view name) const {
  // Gives the first header of that name, matched without regard to case. An empty string means
  // absent or empty.
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return v;
  }
  return {};
}

// An empty method matches any method. The target must be equal in full, query included.
RequestPredicate request_to(std::string method, std::string target) {
  return [method = std::move(method), target = std::move(target)](const RecordedRequest& r) {
    return (method.empty() || r.method == method) && r.target == target;
  };
}

// An empty method matches any method. The target only has to begin with the prefix.
RequestPredicate request_under(std::string method, std::string target_prefix) {
  return [method = std::move(method), prefix = std::move(target_prefix)](const RecordedRequest& r) {
    return (method.empty() || r.method == method) && r.target.starts_with(prefix);
  };
}

// Walks the whole tree and shifts the id of every object that has a valuetype key and an integer
// id. For example, offset 1000 turns parameter id 5 into 1005. Objects without valuetype keep
// their ids.
void renumber_parameters(bj::value& composition, std::int64_t offset) {
  if (auto* object = composition.if_object()) {
    if (object->contains("valuetype") && object->contains("id") && (*object)["id"].is_int64()) {
      (*object)["id"] = (*object)["id"].as_int64() + offset;
    }
    for (auto& entry : *object) renumber_parameters(entry.value(), offset);
  } else if (auto* array = composition.if_array()) {
    for (auto& item : *array) renumber_parameters(item, offset);
  }
}

// Matches a text message that parses as an object whose action string equals action. An empty
// parameter accepts any message; otherwise the parameter must be a string equal to it.
MessagePredicate action_message(std::string action, std::string parameter) {
  return [action = std::move(action), parameter = std::move(parameter)](const RecordedMessage& m) {
    if (m.kind != RecordedMessage::Kind::Text) return false;
    boost::system::error_code ec;
    const bj::value v = bj::parse(m.data, ec);
    const auto* o = ec ? nullptr : v.if_object();
    if (!o) return false;
    const auto* a = o->if_contains("action");
    if (!a || !a->is_string() || a->as_string() != action) return false;
    if (parameter.empty()) return true;
    const auto* p = o->if_contains("parameter");
    return p && p->is_string() && p->as_string() == parameter;
  };
}

class HttpSession;
class WsSession;

// Writes applied in parts: after every `every` writes, the next one waits `pause` after the one before it.
struct ApplyPause {
  // 0, or a pause of 0, turns pausing off.
  std::size_t every = 0;
  std::chrono::milliseconds pause{0};
  std::uint64_t generation = 0;  // a new setting counts a connection's writes from the start
};

// Everything behind FakeResolume. The fields grouped as shared are guarded by mu_, the network
// maps, timers and late-session list belong to the server thread, and the atomics are read without
// a lock.
class FakeResolume::Impl {
 public:
  Impl();
  // stop closes every session and joins the thread before any member is destroyed.
  ~Impl() { stop(); }

  std::uint16_t start(std::uint16_t port);
  void stop();

  // Runs on the server's thread and waits for it; directly when not running or already there.
  void on_io(const std::function<void()>& fn);
  // Read for every message sent: no lock on the fake's busiest path.
  std::chrono::milliseconds connection_delay() const {
    return std::chrono::milliseconds(connection_delay_ms_.load(std::memory_order_relaxed));
  }
  std::chrono::microseconds read_pace() {
    std::lock_guard lock(mu_);
    return read_pace_;
  }
  // Read by every session deciding when to apply, some with the lock held.
  std::chrono::steady_clock::time_point stall_end() const {
    // stall_until_ holds the steady clock's tick count. It starts at time_point::min, so nothing
    // is stalled until stall_applying.
    return std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(stall_until_.load(std::memory_order_relaxed)));
  }
  void post_io(std::function<void()> fn);

  // Network side, server thread only.
  void do_accept();
  void on_request(const std::shared_ptr<HttpSession>& session, http::request<http::string_body>&& req);
  // Answers a recorded request against the composition as it is now.
  void answer_request(const std::shared_ptr<HttpSession>& session, http::request<http::string_body>& req,
                      const RecordedRequest& record, std::unique_lock<std::mutex>& lock);
  void release_held();
  void on_ws_open(const std::shared_ptr<WsSession>& ws);
  void on_ws_message(WsSession& ws, RecordedMessage&& message);
  void forget(std::uint64_t id);
  void schedule_push();
  void broadcast_composition();
  // A message to these clients, made under the lock together with the change or answer it carries, so
  // that it holds the value that change applied and leaves behind everything made before it.
  struct Outgoing {
    // Recipients in subscription-map order, each listed once.
    std::vector<std::uint64_t> clients;
    std::shared_ptr<const std::string> text;
    std::chrono::steady_clock::time_point not_before{};  // a held report
  };
  // Lock held. Reports a change of the parameter, as it is now, to its subscribers and to `also` (the client
  // that made it; 0: none). `by_client`: the change is a client's write, whose report may be held.
  void report_locked(std::int64_t id, const bj::object& parameter, std::uint64_t also, bool by_client);
  void send_locked(std::uint64_t client, std::string text);
  // Hands over everything made so far and leaves the outbox empty. The caller delivers it after
  // unlocking, on the server thread.
  std::deque<Outgoing> take_outbox_locked() { return std::exchange(outbox_, {}); }
  // Server thread only: sends what was taken from the outbox, in the order it was made.
  void deliver(std::deque<Outgoing> outgoing);
  void deliver_outbox();
  void send_outgoing(const Outgoing& out);

  // A client's message that acts on a parameter, kept until its turn when writes are applied late.
  struct ClientAction {
    // Subscribe can wait in line too, so a subscription read after a late write is not answered
    // ahead of it.
    enum class Kind { Set, Trigger, Reset, Subscribe } kind = Kind::Set;
    std::int64_t id = 0;
    std::string path;
    std::optional<bj::value> value;  // of a set; absent when the message carried none
    bool silent = false;             // read while clients were silenced: takes effect without a word
    bool subscribes = true;          // false once an unsubscription read after it has undone it
  };
  // Lock held: applies a client's action and makes its reports and answers.
  void apply_locked(std::uint64_t client, const ClientAction& action);
  // Lock held. Whether a client's write of the parameter goes unreported; one that was applied takes its share of
  // a counted muting.
  bool mutes_client_write_locked(std::int64_t id, bool applied);
  // Server thread: applies an action that waited for its turn and sends what it made.
  void apply_late(std::uint64_t client, const ClientAction& action);
  void schedule_materialisation(fake::PendingEffect pending, std::chrono::milliseconds after);
  std::vector<std::shared_ptr<WsSession>> ws_targets(std::uint64_t client);
  // Server thread: a session with actions waiting, dropped clients' included (their writes still land).
  void track_late(const std::shared_ptr<WsSession>& ws);
  // Server thread: the stall's end moved earlier, so each waiting session looks again.
  void rearm_late_sessions();
  // Server thread.
  std::size_t pending_client_work();
  void reopen_acceptor();

  asio::io_context ioc_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  tcp::acceptor acceptor_{ioc_};
  asio::steady_timer push_timer_{ioc_};
  // Set while push_timer_ is armed, so several structural changes within push_delay_ give a single
  // push.
  bool push_scheduled_ = false;
  std::thread thread_;
  std::atomic<bool> running_ = false;
  std::atomic<std::uint16_t> port_ = 0;
  // Connection ids start at 1, so 0 can mean "no client" in report_locked.
  std::uint64_t next_connection_ = 0;
  std::map<std::uint64_t, std::shared_ptr<HttpSession>> http_;
  std::map<std::uint64_t, std::shared_ptr<WsSession>> ws_;

  // Shared with the callers' threads.
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  fake::CompositionState state_;
  fake::RestSettings settings_;
  std::chrono::milliseconds push_delay_{0};
  std::chrono::milliseconds materialise_after_{0};
  std::size_t fragment_size_ = 0;
  bool refuse_ = false;
  bool close_on_accept_ = false;
  bool stall_rest_ = false;
  std::chrono::milliseconds rest_delay_{0};
  bool stall_ws_ = false;
  std::vector<FailureRule> failures_;
  std::vector<RecordedRequest> requests_;
  // A deque: the log of a long run grows without moving what it holds (a move of 100,000 records
  // would stall the fake's I/O thread).
  std::deque<RecordedMessage> messages_;
  // Open WebSocket clients in the order they opened. forget and stop remove them.
  std::vector<std::uint64_t> ws_clients_;
  std::map<std::uint64_t, std::set<std::int64_t>> subscriptions_;  // by client
  std::deque<Outgoing> outbox_;
  // Counts every WebSocket handshake ever accepted, never decreasing.
  std::size_t ws_accepted_ = 0;
  std::size_t pushes_ = 0;
  // REST answers whose effect has yet to appear. wait_for_materialised waits for 0.
  std::size_t pending_effects_ = 0;
  // Weak, so a timer that has fired is freed and only pruned from here later.
  std::vector<std::weak_ptr<asio::steady_timer>> materialise_timers_;
  std::function<void(bj::value&)> after_effect_add_;
  bool echo_unchanged_ = false;
  std::atomic<std::int64_t> connection_delay_ms_{0};
  bool echo_triggers_ = false;
  std::chrono::microseconds read_pace_{0};
  fake::ApplyLateness lateness_;
  std::chrono::microseconds apply_cost_{0};
  ApplyPause apply_pause_;
  // Parameters whose clients' writes are not reported: until told (no count) or for that many more writes.
  std::map<std::int64_t, std::optional<std::size_t>> unreported_;
  std::atomic<std::chrono::steady_clock::rep> stall_until_{
      std::chrono::steady_clock::time_point::min().time_since_epoch().count()};
  SubscriptionAnswers subscription_answers_ = SubscriptionAnswers::InOrder;
  bool answer_repeated_subscriptions_ = true;
  std::chrono::milliseconds report_hold_{0};
  std::chrono::steady_clock::time_point hold_reports_until_{};
  // Per parameter, when its last held report leaves.
  std::unordered_map<std::int64_t, std::chrono::steady_clock::time_point> held_until_;
  std::chrono::steady_clock::time_point silent_until_{};
  bool apply_silenced_ = false;
  // Client triggers applied per parameter, whether echoed or not.
  std::map<std::int64_t, std::size_t> client_triggers_;
  // Clients' triggers applied once their link had closed (read before it did).
  std::size_t triggers_after_close_ = 0;
  // Every value a client's write applied per parameter, from REST and WebSocket alike, unchanged
  // ones included.
  std::map<std::int64_t, std::vector<bj::value>> client_sets_;
  // Server thread only.
  std::vector<std::weak_ptr<WsSession>> late_sessions_;
  std::size_t held_reports_ = 0;  // one per client a held report is still to reach
  // Counts the server's runs: a client's write still waiting when the server stops is never applied.
  std::atomic<std::uint64_t> run_ = 0;
  // When set, matching requests other than upgrades are parked in held_ unanswered until
  // release_held.
  RequestPredicate hold_;
  struct Held {
    std::shared_ptr<HttpSession> session;
    http::request<http::string_body> request;
    RecordedRequest record;
  };
  std::vector<Held> held_;
};

// One HTTP connection. It reads a request and hands it to Impl::on_request, then reads the next
// only after the response is written. An upgrade moves its stream into a WsSession.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(FakeResolume::Impl& impl, std::uint64_t id, tcp::socket socket)
      : impl_(impl), id_(id), stream_(std::move(socket)) {}

  std::uint64_t id() const { return id_; }
  beast::tcp_stream& stream() { return stream_; }

  void read() {
    // A fresh parser for each request, since release() hands its message away.
    parser_.emplace();
    // Bodies up to 1 GiB are accepted, far above the parser's default limit.
    parser_->body_limit(std::uint64_t{1} << 30);
    http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) {
        self->close();
        return;
      }
      self->impl_.on_request(self, self->parser_->release());
    });
  }

  void respond(std::shared_ptr<http::response<http::string_body>> res) {
    http::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
      // A write error, or a response without keep-alive, ends the connection. Otherwise the next
      // request is read.
      if (ec || !res->keep_alive()) {
        self->close();
        return;
      }
      self->read();
    });
  }

  // Errors are ignored: the socket may already be broken. forget drops Impl's pointer, and the
  // handlers' shared_ptr copies keep the session alive until they finish.
  void close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
    impl_.forget(id_);
  }

 private:
  FakeResolume::Impl& impl_;
  std::uint64_t id_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
};

// One WebSocket client, touched only on the server thread. Outgoing messages pass through held_
// for the connection delay and then through queue_, one write at a time. Incoming messages go to
// Impl::on_ws_message, and actions it defers wait in waiting_ until apply_timer_ fires.
class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  struct Out {
    // Raw bytes go around the framing. Close sends a close frame with code. Drop cuts the link
    // once earlier writes are flushed.
    enum Kind { Text, Raw, Close, Drop } kind;
    std::shared_ptr<const std::string> data;
    std::uint16_t code = 1000;
  };

  WsSession(FakeResolume::Impl& impl, std::uint64_t id, beast::tcp_stream stream)
      : impl_(impl), id_(id), ws_(std::move(stream)) {}

  std::uint64_t id() const { return id_; }
  bool open() const { return open_ && !finished_; }

  // The handshake must finish within 30 s, an idle link never times out, no pings are sent, and
  // messages up to 256 MiB are read. With a fragment size, outgoing messages are split into frames
  // of that size. The size is raised to 8 when smaller, the least write_buffer_bytes allows.
  void accept(http::request<http::string_body> req, std::size_t fragment_size) {
    // Clears any deadline left on the TCP stream, which the WebSocket timeouts now govern.
    beast::get_lowest_layer(ws_).expires_never();
    ws_.set_option(websocket::stream_base::timeout{std::chrono::seconds(30), websocket::stream_base::none(), false});
    ws_.read_message_max(std::uint64_t{256} << 20);
    ws_.auto_fragment(fragment_size > 0);
    if (fragment_size > 0) ws_.write_buffer_bytes(std::max<std::size_t>(fragment_size, 8));
    ws_.async_accept(req, [self = shared_from_this()](beast::error_code ec) {
      if (ec) {
        self->finish();
        return;
      }
      self->open_ = true;
      self->impl_.on_ws_open(self);
      self->read();
    });
  }

  // Leaves after everything sent before it, and the connection's delay after now. A dropped link loses
  // what was still on its way.
  void send(Out out) {
    if (finished_) return;
    // Drop discards what is still delayed, so a dropped link loses it. What already reached queue_
    // still goes before the drop.
    if (out.kind == Out::Drop) held_.clear();
    const auto delay = impl_.connection_delay();
    // Sent straight away only with no delay and nothing held: a message must never overtake one
    // held before it.
    if (delay.count() == 0 && held_.empty()) {
      send_now(std::move(out));
      return;
    }
    auto due = std::chrono::steady_clock::now() + delay;
    // For example, with a message held until t+50 ms and the delay now 10 ms, the new one is due
    // at t+50 ms, not t+10 ms.
    if (!held_.empty()) due = std::max(due, held_.back().first);
    held_.push_back({due, std::move(out)});
    // Only the first held message arms the timer. release_held_at rearms it for the rest.
    if (held_.size() == 1) release_held_at(due);
  }
  void send_text(std::string text) { send({Out::Text, std::make_shared<const std::string>(std::move(text))}); }

  // --- A client's actions applied late (server thread) ---
  bool applying() const { return !waiting_.empty(); }
  // Call only while applying().
  std::chrono::steady_clock::time_point last_waiting_due() const { return waiting_.back().due; }
  // When a write read now is applied: the delay after now, the cost after the write before it, and the pause
  // after it when this write starts a new part.
  std::chrono::steady_clock::time_point next_write_due(std::chrono::steady_clock::time_point now,
                                                       std::chrono::milliseconds delay, std::chrono::microseconds cost,
                                                       const ApplyPause& pause) {
    // For example, with delay 0, cost 2 ms and the previous write due at t+5 ms, a write read at t
    // is due at t+7 ms.
    auto due = std::max(now + delay, last_write_due_ + cost);
    // Never earlier than an action already waiting, so actions apply in the order read.
    if (!waiting_.empty()) due = std::max(due, waiting_.back().due);
    // A new set_apply_pause restarts the count, so the first write after it never pauses.
    if (pause_generation_ != pause.generation) {
      pause_generation_ = pause.generation;
      writes_since_pause_set_ = 0;
    }
    // With every 3 and a pause of 20 ms, the 4th, 7th, 10th... write since the setting comes at
    // least 20 ms after the one before it.
    if (pause.every > 0 && pause.pause.count() > 0 && writes_since_pause_set_ > 0 &&
        writes_since_pause_set_ % pause.every == 0) {
      due = std::max(due, last_write_due_ + pause.pause);
    }
    ++writes_since_pause_set_;
    last_write_due_ = due;
    return due;
  }
  void apply_later(FakeResolume::Impl::ClientAction action, std::chrono::steady_clock::time_point due,
                   std::chrono::steady_clock::time_point read_at) {
    waiting_.push_back({std::move(action), due, read_at});
    // Only the first waiting action arms apply_timer_. The rest are taken in order by apply_due's
    // loop.
    if (waiting_.size() > 1) return;
    // Registered once per session, so rearm_late_sessions and pending_client_work can reach it.
    if (!tracked_late_) {
      tracked_late_ = true;
      impl_.track_late(shared_from_this());
    }
    apply_at_front_due();
  }
  // What was read before a stall ended waits for that end, then goes at once, whatever its own lateness.
  // Called again when the stall's end moves earlier: the new wait replaces the one set before.
  void apply_at_front_due() {
    if (waiting_.empty()) return;
    const auto stall_end = impl_.stall_end();
    const Waiting& front = waiting_.front();
    // For example, with the stall ending at t+100 ms, an action read at t and due at t+5 waits
    // until t+100 ms. One read at t+120 and due at t+130 waits until t+130.
    apply_timer_.expires_at(front.read_at < stall_end ? stall_end : std::max(front.due, stall_end));
    // expires_at cancels any earlier wait, whose handler then sees an error and does nothing. The
    // run number makes a wait from before stop do nothing too.
    apply_timer_.async_wait([self = shared_from_this(), run = impl_.run_.load()](beast::error_code ec) {
      if (ec || self->impl_.run_.load() != run) return;
      self->apply_due();
    });
  }
  std::size_t waiting_count() const { return waiting_.size(); }
  // Made and not yet handed to the socket: a delayed connection's backlog and what waits for a write to end.
  std::size_t unsent() const { return open() ? held_.size() + queue_.size() : 0; }
  // An unsubscription takes effect when read: a subscription still waiting is answered but subscribes nothing.
  void undo_waiting_subscriptions(std::int64_t id) {
    // Only the flag changes: each waiting subscription keeps its place and is still answered.
    for (Waiting& w : waiting_) {
      if (w.action.kind == FakeResolume::Impl::ClientAction::Kind::Subscribe && w.action.id == id) w.action.subscribes = false;
    }
  }

  // Only new reads stop. A read already in flight completes and its message is handled.
  void pause_reading() { paused_ = true; }
  void resume_reading() {
    paused_ = false;
    // Does nothing if a read or a pace wait is still pending.
    read();
  }

  // Runs once. queue_ is emptied. held_'s timer finds finished_ and does nothing, while waiting_
  // stays, so apply_due still applies its writes.
  void finish() {
    if (finished_) return;
    finished_ = true;
    queue_.clear();
    beast::error_code ec;
    auto& socket = beast::get_lowest_layer(ws_).socket();
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
    // Removes the session from Impl's maps, its ws_clients_ entry and its subscriptions.
    impl_.forget(id_);
  }

 private:
  void read() {
    // At most one read in flight. reading_ also stays set while the pace timer runs.
    if (reading_ || paused_ || finished_ || !open_) return;
    reading_ = true;
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
  }

  void on_read(beast::error_code ec) {
    reading_ = false;
    if (ec) {
      // A clean close by the peer is recorded with its code and reason. Any other error ends the
      // session unrecorded.
      if (ec == websocket::error::closed) {
        RecordedMessage m;
        m.client = id_;
        m.kind = RecordedMessage::Kind::Close;
        m.close_code = static_cast<std::uint16_t>(ws_.reason().code);
        m.data = std::string(ws_.reason().reason.data(), ws_.reason().reason.size());
        impl_.on_ws_message(*this, std::move(m));
      }
      finish();
      return;
    }
    RecordedMessage m;
    m.client = id_;
    // When this gives a default time_point, on_ws_message stamps the message with the time it
    // handles it.
    m.received_at = ws_.next_layer().last_read_at();
    m.kind = ws_.got_text() ? RecordedMessage::Kind::Text : RecordedMessage::Kind::Binary;
    m.data = beast::buffers_to_string(buffer_.data());
    // Emptied so the next read starts from nothing.
    buffer_.consume(buffer_.size());
    // Answers to messages that arrived together leave together: a message already received completes
    // the next read before the posted uncork runs, so the cork is only gone once the input is drained.
    ws_.next_layer().cork();
    impl_.on_ws_message(*this, std::move(m));
    const std::chrono::microseconds pace = impl_.read_pace();
    if (pace.count() > 0) {
      // A slow reader: the next message is taken only after this one's share of time.
      reading_ = true;
      pace_timer_.expires_after(pace);
      pace_timer_.async_wait([self = shared_from_this()](beast::error_code) {
        self->reading_ = false;
        self->read();
      });
    } else {
      read();
    }
    asio::post(ws_.get_executor(), [self = shared_from_this()] { self->ws_.next_layer().uncork(); });
  }

  // A dropped client's writes still land (they were read); only its subscriptions are moot. A stopped
  // server applies nothing it had waiting.
  void apply_due() {
    // Nothing applies before the stall ends. Then every action read before the end goes, followed
    // by each front action already due, stopping at the first that is not, so order is kept.
    const auto now = std::chrono::steady_clock::now();
    const auto stall_end = impl_.stall_end();
    if (now >= stall_end) {
      bool backlog = false;
      while (!waiting_.empty() && (waiting_.front().read_at < stall_end || waiting_.front().due <= now)) {
        Waiting w = std::move(waiting_.front());
        waiting_.pop_front();
        backlog = backlog || w.read_at < stall_end;
        // A finished session's subscriptions are skipped; its sets and triggers still apply.
        if (finished_ && w.action.kind == FakeResolume::Impl::ClientAction::Kind::Subscribe) continue;
        impl_.apply_late(id_, w.action);
      }
      // The backlog was applied now: the cost of the next write counts from here, not from a lateness it cut short.
      if (backlog) last_write_due_ = now;
    }
    // Waits for the next action, or again for the stall's end if it moved later meanwhile.
    apply_at_front_due();
  }

  void send_now(Out out) {
    queue_.push_back(std::move(out));
    // writing_ keeps a second write chain from starting while one runs.
    if (!writing_) write_next();
  }

  void release_held_at(std::chrono::steady_clock::time_point due) {
    held_timer_.expires_at(due);
    // Sends every held message due by now, in order, then rearms for the next one.
    held_timer_.async_wait([self = shared_from_this()](beast::error_code) {
      if (self->finished_) return;
      const auto now = std::chrono::steady_clock::now();
      while (!self->held_.empty() && self->held_.front().first <= now) {
        Out out = std::move(self->held_.front().second);
        self->held_.pop_front();
        self->send_now(std::move(out));
      }
      if (!self->held_.empty()) self->release_held_at(self->held_.front().first);
    });
  }

  void write_next() {
    // Texts are taken by the buffer under the stream without waiting while it has room.
    while (!queue_.empty() && !finished_ && queue_.front().kind == Out::Text && ws_.next_layer().has_room()) {
      Out out = std::move(queue_.front());
      queue_.pop_front();
      beast::error_code ec;
      ws_.text(true);
      // A failing write here ends the session and drops the rest of the queue.
      ws_.write(asio::buffer(*out.data), ec);
      if (ec) {
        finish();
        return;
      }
    }
    // writing_ is cleared only when nothing is left, so the next send starts a new chain.
    if (queue_.empty() || finished_) {
      writing_ = false;
      return;
    }
    writing_ = true;
    Out out = std::move(queue_.front());
    queue_.pop_front();
    // data keeps the bytes alive until the asynchronous write completes, since the Out has left
    // queue_.
    auto done = [self = shared_from_this(), data = out.data](beast::error_code ec, std::size_t = 0) {
      if (ec) {
        self->finish();
        return;
      }
      self->write_next();
    };
    switch (out.kind) {
      case Out::Text:
        ws_.text(true);
        ws_.async_write(asio::buffer(*out.data), done);
        break;
      case Out::Raw:
        // Behind whatever the WebSocket layer has taken and not yet sent.
        asio::async_write(ws_.next_layer(), asio::buffer(*out.data), done);
        break;
      case Out::Close:
        // The close frame carries out.code, which defaults to 1000.
        ws_.async_close(websocket::close_reason(out.code), [done](beast::error_code ec) { done(ec); });
        break;
      case Out::Drop:
        // What was written before the drop reaches the peer first.
        ws_.next_layer().async_flush([self = shared_from_this()](beast::error_code) {
          self->writing_ = false;
          self->finish();
        });
        break;
    }
  }

  FakeResolume::Impl& impl_;
  std::uint64_t id_;
  websocket::stream<BufferedStream<beast::tcp_stream>> ws_;
  beast::flat_buffer buffer_;
  std::deque<Out> queue_;
  std::deque<std::pair<std::chrono::steady_clock::time_point, Out>> held_;
  asio::steady_timer held_timer_{ws_.get_executor()};
  asio::steady_timer pace_timer_{ws_.get_executor()};
  struct Waiting {
    FakeResolume::Impl::ClientAction action;
    std::chrono::steady_clock::time_point due;
    std::chrono::steady_clock::time_point read_at;
  };
  std::deque<Waiting> waiting_;
  asio::steady_timer apply_timer_{ws_.get_executor()};
  std::chrono::steady_clock::time_point last_write_due_{};
  std::uint64_t pause_generation_ = 0;
  std::size_t writes_since_pause_set_ = 0;
  bool open_ = false;
  bool reading_ = false;
  bool writing_ = false;
  bool paused_ = false;
  bool finished_ = false;
  bool tracked_late_ = false;
};

// Starts with a generated composition of 4 layers, 2 groups and 3 columns with half the clips
// filled, a fixed product body, the default effect catalogue and a small PNG thumbnail.
FakeResolume::Impl::Impl() {
  generator::CompositionShape shape;
  shape.layers = 4;
  shape.groups = 2;
  shape.columns = 3;
  shape.filled_ratio = 0.5;
  state_.set(generator::generate_composition_value(shape));
  settings_.product_body = R"({"name":"Arena","major":7,"minor":23,"micro":2,"revision":51094})";
  settings_.catalogue = fake::default_effect_catalogue();
  settings_.thumbnail = fake::tiny_png();
  settings_.thumbnail_type = "image/png";
}

// Listens only on the loopback address. Port 0 lets the system pick a free port, whose number is
// returned. Any failure closes the acceptor and returns 0. A call while already running returns
// the port in use.
std::uint16_t FakeResolume::Impl::start(std::uint16_t port) {
  if (running_) return port_;
  beast::error_code ec;
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
  acceptor_.open(endpoint.protocol(), ec);
  if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    acceptor_.close(ec);
    return 0;
  }
  port_ = acceptor_.local_endpoint().port();
  // A context that was stopped stays stopped until restart, and run would return at once.
  ioc_.restart();
  // The work guard keeps run going while nothing is pending.
  work_.emplace(ioc_.get_executor());
  do_accept();
  running_ = true;
  thread_ = std::thread([this] { ioc_.run(); });
  return port_;
}

void FakeResolume::Impl::stop() {
  if (!running_) return;
  // Raised first, so every timer and late apply of the ending run sees a new number and does
  // nothing.
  ++run_;
  on_io([this] {
    beast::error_code ec;
    acceptor_.close(ec);
    push_timer_.cancel();
    push_scheduled_ = false;
    {
      std::lock_guard lock(mu_);
      held_.clear();
      outbox_.clear();
      held_until_.clear();
    }
    // Nothing waiting is ever applied or sent now.
    late_sessions_.clear();
    held_reports_ = 0;
    // Copied, because close and finish call forget, which erases from these maps during the loop.
    auto http = http_;
    for (auto& [id, s] : http) s->close();
    auto ws = ws_;
    for (auto& [id, s] : ws) s->finish();
  });
  // The guard goes and the context stops; join waits for the thread, and only then are the maps
  // cleared.
  work_.reset();
  ioc_.stop();
  if (thread_.joinable()) thread_.join();
  running_ = false;
  http_.clear();
  ws_.clear();
  std::lock_guard lock(mu_);
  // Waiters are woken to see that no client is left.
  ws_clients_.clear();
  cv_.notify_all();
}

void FakeResolume::Impl::on_io(const std::function<void()>& fn) {
  // Run directly when stopped, or on the server thread itself, where waiting for a posted job
  // would deadlock.
  if (!running_ || ioc_.get_executor().running_in_this_thread()) {
    fn();
    return;
  }
  std::promise<void> done;
  auto future = done.get_future();
  // Capturing by reference is sound because the caller blocks on future until fn has run.
  asio::post(ioc_, [&] {
    fn();
    done.set_value();
  });
  future.wait();
}

void FakeResolume::Impl::post_io(std::function<void()> fn) {
  // Does nothing when stopped, so a push asked for then never happens.
  if (!running_) return;
  asio::post(ioc_, std::move(fn));
}

void FakeResolume::Impl::do_accept() {
  // Rearms after every accept, successful or failed, until the acceptor is closed.
  acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
    if (!ec) {
      bool close_now = false;
      {
        std::lock_guard lock(mu_);
        // close_on_accept_ closes the socket at once, so the client sees its connection end.
        close_now = close_on_accept_;
      }
      if (close_now) {
        socket.close(ec);
      } else {
        // No delay, so small frames are not held back for coalescing.
        socket.set_option(tcp::no_delay(true), ec);
        auto session = std::make_shared<HttpSession>(*this, ++next_connection_, std::move(socket));
        http_[session->id()] = session;
        session->read();
      }
    }
    do_accept();
  });
}

// Binds the same port again after refuse_connections. reuse_address allows that while old
// connections linger. On failure the acceptor stays closed.
void FakeResolume::Impl::reopen_acceptor() {
  beast::error_code ec;
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port_);
  acceptor_.open(endpoint.protocol(), ec);
  if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    acceptor_.close(ec);
    return;
  }
  do_accept();
}

void FakeResolume::Impl::forget(std::uint64_t id) {
  http_.erase(id);
  // Only WebSocket sessions appear in ws_clients_ and subscriptions_, so only their removal locks
  // and wakes waiters.
  if (ws_.erase(id) > 0) {
    std::lock_guard lock(mu_);
    std::erase(ws_clients_, id);
    subscriptions_.erase(id);
    cv_.notify_all();
  }
}

// Every request is logged before anything else, even ones then stalled, held or upgraded, so a
// test can wait for it.
void FakeResolume::Impl::on_request(const std::shared_ptr<HttpSession>& session, http::request<http::string_body>&& req) {
  RecordedRequest record;
  record.connection = session->id();
  record.method = std::string(req.method_string());
  record.target = std::string(req.target());
  for (const auto& field : req) record.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  record.body = req.body();
  record.websocket_upgrade = websocket::is_upgrade(req);

  const std::string path = path_of(record.target);
  constexpr std::string_view api = "/api/v1";
  const bool under_api = path.starts_with(api) && (path.size() == api.size() || path[api.size()] == '/');

  std::unique_lock lock(mu_);
  requests_.push_back(record);
  cv_.notify_all();

  // Only /api/v1 and /api/v1/ become a WebSocket; an upgrade to a deeper path is answered 404 by
  // answer_request.
  if (record.websocket_upgrade && under_api && path.size() <= api.size() + 1) {
    // No further request is read on that connection either.
    if (stall_ws_) return;  // the session stays open, unanswered
    const std::size_t fragment = fragment_size_;
    lock.unlock();
    // The WebSocket keeps the HTTP session's id, so one client id names the connection throughout.
    auto ws = std::make_shared<WsSession>(*this, session->id(), std::move(session->stream()));
    http_.erase(session->id());
    ws_[ws->id()] = ws;
    ws->accept(std::move(req), fragment);
    return;
  }
  // A stalled request is never kept, so it stays unanswered even after the stall ends, and its
  // connection reads nothing more.
  if (stall_rest_) return;
  if (hold_ && !record.websocket_upgrade && hold_(record)) {
    // The held entry keeps the session alive until release_held answers it.
    held_.push_back({session, std::move(req), std::move(record)});
    return;
  }
  answer_request(session, req, record, lock);
}

void FakeResolume::Impl::release_held() {
  std::vector<Held> held;
  {
    std::lock_guard lock(mu_);
    // Swapped out under the lock. Each request is then answered with a fresh lock, which
    // answer_request releases.
    held.swap(held_);
  }
  for (Held& h : held) {
    std::unique_lock lock(mu_);
    answer_request(h.session, h.request, h.record, lock);
  }
}

// Called with mu_ held through lock, and returns with it released. The first matching failure rule
// wins. Otherwise a request under /api/v1 is answered by fake::answer_rest against state_, and
// anything else gets 404.
void FakeResolume::Impl::answer_request(const std::shared_ptr<HttpSession>& session,
                                        http::request<http::string_body>& req, const RecordedRequest& record,
                                        std::unique_lock<std::mutex>& lock) {
  const std::string path = path_of(record.target);
  constexpr std::string_view api = "/api/v1";
  const bool under_api = path.starts_with(api) && (path.size() == api.size() || path[api.size()] == '/');
  fake::RestAnswer answer;
  bool failed = false;
  if (!record.websocket_upgrade) {
    for (auto it = failures_.begin(); it != failures_.end(); ++it) {
      if (it->match && !it->match(record)) continue;
      answer.status = it->status;
      answer.content_type = "text/plain";
      answer.body = it->body;
      failed = true;
      // A count of 2 answers two matching requests and then removes the rule. A rule with -1 stays
      // until cleared.
      if (it->remaining > 0 && --it->remaining == 0) failures_.erase(it);
      break;
    }
  }
  if (!failed) {
    if (under_api && !record.websocket_upgrade) {
      answer = fake::answer_rest(state_, settings_, record.method, std::string_view(path).substr(api.size()), record.body);
      // after_effect_add_ edits the composition only after an add to a video effect list that
      // succeeded with 204.
      if (after_effect_add_ && record.method == "POST" && path.ends_with("/effects/video/add") && answer.status == 204) {
        after_effect_add_(state_.edit());
      }
    } else {
      answer.status = 404;
      answer.content_type = "text/plain";
      answer.body = "Not found";
    }
  }
  // Copied while locked, for use after unlocking.
  const auto materialise_after = materialise_after_;
  const auto rest_delay = rest_delay_;
  if (answer.pending) ++pending_effects_;
  std::set<std::int64_t> muted;
  // REST writes count against unreported_ like WebSocket ones, and a muted parameter gets no
  // report.
  for (auto& [id, value] : answer.applied_sets) {
    if (mutes_client_write_locked(id, true)) muted.insert(id);
    client_sets_[id].push_back(std::move(value));
  }
  for (const std::int64_t id : answer.changed_parameters) {
    if (muted.contains(id)) continue;
    if (const auto* p = state_.find_parameter(id)) report_locked(id, *p, 0, true);
  }
  // Taken before unlocking, so each report holds the value of this change and keeps its place
  // behind earlier ones.
  std::deque<Outgoing> reports = take_outbox_locked();
  lock.unlock();

  auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(answer.status), req.version());
  res->keep_alive(req.keep_alive());
  res->set(http::field::access_control_allow_origin, "*");
  if (answer.content_type) res->set(http::field::content_type, *answer.content_type);
  res->body() = std::move(answer.body);
  // A 204 carries no body, so no length is prepared for it.
  if (answer.status != 204) res->prepare_payload();
  if (rest_delay > std::chrono::milliseconds::zero()) {
    // The handler's copy keeps the timer alive until it fires.
    auto timer = std::make_shared<asio::steady_timer>(ioc_, rest_delay);
    timer->async_wait([session, res, timer](beast::error_code) { session->respond(res); });
  } else {
    session->respond(res);
  }

  // Reports go out at once, whatever rest_delay_ is, so subscribers may hear of the change before
  // the delayed response arrives.
  deliver(std::move(reports));
  if (answer.structural_change) schedule_push();
  if (answer.pending) schedule_materialisation(std::move(*answer.pending), materialise_after);
}

// A new client first gets the full composition, then empty sources and effects updates, in that
// order.
void FakeResolume::Impl::on_ws_open(const std::shared_ptr<WsSession>& ws) {
  std::string composition;
  {
    std::lock_guard lock(mu_);
    ++ws_accepted_;
    ws_clients_.push_back(ws->id());
    composition = state_.text();
    cv_.notify_all();
  }
  ws->send_text(std::move(composition));
  ws->send_text(R"({"type":"sources_update","value":{}})");
  ws->send_text(R"({"type":"effects_update","value":{}})");
}

void FakeResolume::Impl::on_ws_message(WsSession& ws, RecordedMessage&& message) {
  // The stream gave no arrival time, so the time of handling stands in.
  if (message.received_at == std::chrono::steady_clock::time_point{}) message.received_at = std::chrono::steady_clock::now();
  // Parsed before the message is handed to the record, into a scratch buffer: a burst of sets from the
  // program should not make the fake the slow end of the wire.
  const bool text = message.kind == RecordedMessage::Kind::Text;
  unsigned char scratch[4096];
  bj::monotonic_resource resource(scratch, sizeof scratch);
  boost::system::error_code ec;
  const bj::value parsed = text ? bj::parse(message.data, ec, &resource) : bj::value();
  std::unique_lock lock(mu_);
  // Every message is logged, even when silenced, binary or unparsable.
  messages_.push_back(std::move(message));
  cv_.notify_all();
  const auto now = std::chrono::steady_clock::now();
  const bool silent = now < silent_until_;
  // While silenced, messages act only if apply_silenced_ is set, and then without any answer or
  // echo.
  if (!text || (silent && !apply_silenced_)) return;

  const auto* o = ec ? nullptr : parsed.if_object();
  if (!o) return;
  const auto* action_value = o->if_contains("action");
  const auto* path_value = o->if_contains("parameter");
  if (!action_value || !action_value->is_string()) return;
  const std::string action(action_value->as_string());
  const std::string path = path_value && path_value->is_string() ? std::string(path_value->as_string()) : std::string();
  const auto id = parameter_id(path);
  // Looked up on reading, so an action on an unknown parameter is answered with an error at once
  // rather than when its turn comes.
  const bj::object* parameter = id ? state_.find_parameter(*id) : nullptr;

  using Kind = ClientAction::Kind;
  std::optional<Kind> kind;
  if (action == "subscribe") kind = Kind::Subscribe;
  if (action == "set") kind = Kind::Set;
  if (action == "trigger") kind = Kind::Trigger;
  if (action == "reset") kind = Kind::Reset;
  // An unsubscription acts at once, also undoing subscriptions still waiting, and is never
  // answered.
  if (action == "unsubscribe") {
    if (id) {
      subscriptions_[ws.id()].erase(*id);
      ws.undo_waiting_subscriptions(*id);
    }
  } else if (kind && !parameter) {
    if (!silent) send_locked(ws.id(), error_message(path));
  } else if (kind) {
    ClientAction act{*kind, *id, path};
    act.silent = silent;
    // Copied out of the scratch buffer: a late set outlives it.
    if (const auto* value = o->if_contains("value"); value && kind == Kind::Set) act.value = bj::value(*value, {});
    const bool stalled = now < stall_end();
    if (kind == Kind::Subscribe) {
      // With AnswersFirst a subscription is answered at once, even behind waiting writes.
      // Otherwise it queues behind them, due with the last one, or waits for the stall's end.
      if (subscription_answers_ == SubscriptionAnswers::AnswersFirst || (!ws.applying() && !stalled)) {
        apply_locked(ws.id(), act);
      } else {
        ws.apply_later(std::move(act), ws.applying() ? ws.last_waiting_due() : now, now);
      }
    } else {
      // Every set, trigger or reset takes the next lateness and counts toward the cost and pause,
      // even when applied at once.
      const auto due = ws.next_write_due(now, lateness_.next(), apply_cost_, apply_pause_);
      // Applied at once only when already due, with nothing waiting ahead of it and no stall on.
      if (due <= now && !ws.applying() && !stalled) {
        apply_locked(ws.id(), act);
      } else {
        ws.apply_later(std::move(act), due, now);
      }
    }
  }
  std::deque<Outgoing> outgoing = take_outbox_locked();
  lock.unlock();
  deliver(std::move(outgoing));
}

// Makes answers and reports into the outbox only; the caller delivers them.
void FakeResolume::Impl::apply_locked(std::uint64_t client, const ClientAction& action) {
  using Kind = ClientAction::Kind;
  const bj::object* parameter = state_.find_parameter(action.id);
  if (!parameter) {
    // Gone while the action waited for its turn.
    if (!action.silent) send_locked(client, error_message(action.path));
    return;
  }
  switch (action.kind) {
    case Kind::Subscribe: {
      std::set<std::int64_t>& ids = subscriptions_[client];
      // A repeated subscription is answered again unless answer_repeated_subscriptions_ is off.
      const bool repeated = ids.contains(action.id);
      if (action.subscribes) ids.insert(action.id);
      if (!action.silent && (!repeated || answer_repeated_subscriptions_)) {
        send_locked(client, parameter_message("parameter_subscribed", action.path, *parameter));
      }
      break;
    }
    case Kind::Set: {
      // A set without a value counts as Ignored: nothing is logged, and a counted muting is not
      // used up.
      const fake::SetOutcome outcome = action.value ? state_.set_parameter(action.id, *action.value) : fake::SetOutcome::Ignored;
      const bool applied = outcome == fake::SetOutcome::Applied || outcome == fake::SetOutcome::Unchanged;
      if (applied) client_sets_[action.id].push_back(*action.value);
      // With a count of 2 in unreported_, two applied writes are muted and the entry goes. An
      // ignored write is muted without counting.
      const bool muted = mutes_client_write_locked(action.id, applied);
      // A set that leaves the value as it was is not echoed, unless asked; a change reaches the client that
      // made it and every subscriber.
      if (!action.silent && !muted && (outcome == fake::SetOutcome::Applied || echo_unchanged_)) {
        report_locked(action.id, *state_.find_parameter(action.id), client, true);
      }
      break;
    }
    case Kind::Trigger:
      // A trigger on a parameter that is not a trigger does nothing and is not counted.
      if (!fake::is_trigger(*parameter)) break;
      ++client_triggers_[action.id];
      // The client is no longer listed, so its link closed after the trigger was read.
      if (std::find(ws_clients_.begin(), ws_clients_.end(), client) == ws_clients_.end()) ++triggers_after_close_;
      if (const bool muted = mutes_client_write_locked(action.id, true); !action.silent && echo_triggers_ && !muted) {
        bj::object reported = *parameter;
        // Echoed with a null value, as trigger_parameter reports one.
        reported["value"] = nullptr;
        report_locked(action.id, reported, client, true);
      }
      break;
    case Kind::Reset:
      break;  // Resolume puts the default back; the fake keeps no defaults
  }
}

bool FakeResolume::Impl::mutes_client_write_locked(std::int64_t id, bool applied) {
  const auto it = unreported_.find(id);
  if (it == unreported_.end()) return false;
  // A count of 1 mutes one applied write and then removes the entry. An empty count never runs
  // out.
  if (applied && it->second && --*it->second == 0) unreported_.erase(it);
  return true;
}

void FakeResolume::Impl::apply_late(std::uint64_t client, const ClientAction& action) {
  std::deque<Outgoing> outgoing;
  {
    std::lock_guard lock(mu_);
    apply_locked(client, action);
    outgoing = take_outbox_locked();
  }
  deliver(std::move(outgoing));
}

// Only reports of client writes can be held. For example, with a 50 ms hold inside its window, a
// write at t is reported at t+50 ms. A later write to the same parameter, made after the window,
// still waits for that report.
void FakeResolume::Impl::report_locked(std::int64_t id, const bj::object& parameter, std::uint64_t also, bool by_client) {
  Outgoing out;
  if (by_client) {
    const auto now = std::chrono::steady_clock::now();
    if (now < hold_reports_until_) out.not_before = now + report_hold_;
    // Resolume reports a parameter's changes in the order applied: one still held keeps the later ones back.
    std::chrono::steady_clock::time_point& behind = held_until_[id];
    // One microsecond after the report still held, so the later report can never leave first.
    if (behind > now) out.not_before = std::max(out.not_before, behind + std::chrono::microseconds(1));
    if (out.not_before > now) behind = out.not_before;
  }
  for (const auto& [client, ids] : subscriptions_) {
    // The writing client gets the report even without subscribing. Every subscriber gets it once.
    if (client == also || ids.contains(id)) out.clients.push_back(client);
  }
  // A client with no subscriptions entry is missing from the loop, so it is added here.
  if (also != 0 && !subscriptions_.contains(also)) out.clients.push_back(also);
  // With no recipient nothing is made, and a held time already recorded stays.
  if (out.clients.empty()) return;
  out.text = std::make_shared<const std::string>(
      parameter_message("parameter_update", std::string(kParameterPrefix) + std::to_string(id), parameter));
  outbox_.push_back(std::move(out));
}

void FakeResolume::Impl::send_locked(std::uint64_t client, std::string text) {
  // Queued behind every report already in the outbox, so answers and reports leave in the order
  // made.
  outbox_.push_back({{client}, std::make_shared<const std::string>(std::move(text))});
}

// Server thread. A held report gets its own timer and leaves at not_before; the rest are sent now,
// in order. held_reports_ counts each waiting recipient for pending_client_work.
void FakeResolume::Impl::deliver(std::deque<Outgoing> outgoing) {
  const auto now = std::chrono::steady_clock::now();
  for (Outgoing& out : outgoing) {
    if (out.not_before > now) {
      held_reports_ += out.clients.size();
      auto timer = std::make_shared<asio::steady_timer>(ioc_, out.not_before);
      timer->async_wait([this, timer, run = run_.load(), held = std::move(out)](beast::error_code ec) {
        // A timer from before stop does nothing, since stop already set held_reports_ to 0.
        if (run_.load() != run) return;
        held_reports_ -= held.clients.size();
        // A cancelled timer discards its report.
        if (!ec) send_outgoing(held);
      });
      continue;
    }
    send_outgoing(out);
  }
}

void FakeResolume::Impl::send_outgoing(const Outgoing& out) {
  for (const std::uint64_t client : out.clients) {
    // A send that finds its socket broken ends that session, which leaves ws_ at once: look each one up.
    const auto it = ws_.find(client);
    if (it == ws_.end() || !it->second->open()) continue;
    std::shared_ptr<WsSession> ws = it->second;
    ws->send({WsSession::Out::Text, out.text});
  }
}

void FakeResolume::Impl::deliver_outbox() {
  std::deque<Outgoing> outgoing;
  {
    std::lock_guard lock(mu_);
    outgoing = take_outbox_locked();
  }
  deliver(std::move(outgoing));
}

void FakeResolume::Impl::schedule_push() {
  // At most one push pending. Changes made meanwhile share it, and it sends the composition as it
  // is when the timer fires.
  if (push_scheduled_) return;
  push_scheduled_ = true;
  std::chrono::milliseconds delay;
  {
    std::lock_guard lock(mu_);
    delay = push_delay_;
  }
  push_timer_.expires_after(delay);
  push_timer_.async_wait([this](beast::error_code ec) {
    // Cancelled by stop: no push, and stop clears the flag itself.
    if (ec) return;
    push_scheduled_ = false;
    broadcast_composition();
  });
}

void FakeResolume::Impl::broadcast_composition() {
  std::shared_ptr<const std::string> text;
  {
    std::lock_guard lock(mu_);
    // Made once under the lock and shared by every open client. pushes_ counts broadcasts, not
    // recipients.
    text = std::make_shared<const std::string>(state_.text());
    ++pushes_;
    cv_.notify_all();
  }
  for (const std::shared_ptr<WsSession>& ws : ws_targets(kAllClients)) ws->send({WsSession::Out::Text, text});
}

void FakeResolume::Impl::schedule_materialisation(fake::PendingEffect pending, std::chrono::milliseconds after) {
  auto timer = std::make_shared<asio::steady_timer>(ioc_, after);
  // Expired entries are pruned before each addition, so the list does not grow without end.
  std::erase_if(materialise_timers_, [](const auto& t) { return t.expired(); });
  materialise_timers_.push_back(timer);
  // Cancelling the timer materialises at once.
  timer->async_wait([this, timer, pending = std::move(pending)](beast::error_code) {
    std::lock_guard lock(mu_);
    state_.materialise(pending);
    // Balances the count raised in answer_request; at 0 wait_for_materialised returns.
    --pending_effects_;
    cv_.notify_all();
  });
}

void FakeResolume::Impl::track_late(const std::shared_ptr<WsSession>& ws) {
  // Expired sessions are pruned on each addition.
  std::erase_if(late_sessions_, [](const std::weak_ptr<WsSession>& w) { return w.expired(); });
  late_sessions_.push_back(ws);
}

void FakeResolume::Impl::rearm_late_sessions() {
  for (const auto& w : late_sessions_) {
    if (auto ws = w.lock()) ws->apply_at_front_due();
  }
}

std::size_t FakeResolume::Impl::pending_client_work() {
  // Adds up held-report recipients, actions waiting in late sessions, messages not yet handed to
  // sockets, and outbox recipients. 0 means the fake owes clients nothing.
  std::size_t pending = held_reports_;
  for (const auto& w : late_sessions_) {
    if (auto ws = w.lock()) pending += ws->waiting_count();
  }
  for (const auto& [id, ws] : ws_) pending += ws->unsent();
  std::lock_guard lock(mu_);
  for (const Outgoing& out : outbox_) pending += out.clients.size();
  return pending;
}

std::vector<std::shared_ptr<WsSession>> FakeResolume::Impl::ws_targets(std::uint64_t client) {
  std::vector<std::shared_ptr<WsSession>> out;
  for (auto& [id, ws] : ws_) {
    // kAllClients picks every open session; any other id picks at most that one.
    if (ws->open() && (client == kAllClients || client == id)) out.push_back(ws);
  }
  return out;
}

// --- FakeResolume ----------------------------------------------------------------------------------

FakeResolume::FakeResolume() : impl_(std::make_unique<Impl>()) {}
// Impl's destructor stops the server and joins its thread.
FakeResolume::~FakeResolume() = default;

std::uint16_t FakeResolume::start(std::uint16_t port) { return impl_->start(port); }
void FakeResolume::stop() { impl_->stop(); }
// 0 until started.
std::uint16_t FakeResolume::port() const { return impl_->port_; }
std::string FakeResolume::base_url() const { return "http://127.0.0.1:" + std::to_string(port()); }
// /api/v1 is the only path on_request upgrades.
std::string FakeResolume::ws_url() const { return "ws://127.0.0.1:" + std::to_string(port()) + "/api/v1"; }

bool FakeResolume::set_composition(std::string_view json_text, bool push) {
  boost::system::error_code ec;
  bj::value v = bj::parse(json_text, ec);
  // Invalid JSON leaves the composition as it was.
  if (ec) return false;
  set_composition(std::move(v), push);
  return true;
}

// REST sees the new state at once. WebSocket clients learn of it only when push is set, after
// push_delay_.
void FakeResolume::set_composition(bj::value composition, bool push) {
  {
    std::lock_guard lock(impl_->mu_);
    impl_->state_.set(std::move(composition));
  }
  // post_io drops the push when the server is stopped.
  if (push) impl_->post_io([impl = impl_.get()] { impl->schedule_push(); });
}

bj::value FakeResolume::composition() const {
  std::lock_guard lock(impl_->mu_);
  return impl_->state_.value();
}

std::string FakeResolume::composition_text() const {
  std::lock_guard lock(impl_->mu_);
  return impl_->state_.text();
}

void FakeResolume::modify_composition(const std::function<void(bj::value&)>& edit, bool push) {
  {
    std::lock_guard lock(impl_->mu_);
    // edit runs with mu_ held, so it must not call back into this object.
    edit(impl_->state_.edit());
  }
  if (push) impl_->post_io([impl = impl_.get()] { impl->schedule_push(); });
}

std::optional<bj::value> FakeResolume::find_parameter(std::int64_t id) const {
  std::lock_guard lock(impl_->mu_);
  const auto* p = impl_->state_.find_parameter(id);
  return p ? std::optional<bj::value>(*p) : std::nullopt;
}

std::optional<bj::value> FakeResolume::find_object(std::int64_t id) const {
  std::lock_guard lock(impl_->mu_);
  const auto* o = impl_->state_.find_object(id);
  // An object id is looked for first, then a parameter id.
  if (!o) o = impl_->state_.find_parameter(id);
  return o ? std::optional<bj::value>(*o) : std::nullopt;
}

std::optional<bj::value> FakeResolume::effects_of(std::string_view target_path) const {
  std::lock_guard lock(impl_->mu_);
  const auto target = impl_->state_.resolve_target(target_path);
  if (!target) return std::nullopt;
  const auto copies = impl_->state_.copies(*target);
  // A target may stand for several copies; the effect list of the first is returned.
  const auto* list = fake::effect_list(*copies.front());
  return list ? std::optional<bj::value>(*list) : std::nullopt;
}

// A change as if made in Resolume itself: reported to subscribers only, never held, and only when
// the value changed. Returns true for an unchanged value too.
bool FakeResolume::change_parameter(std::int64_t id, const bj::value& value) {
  fake::SetOutcome outcome;
  {
    std::lock_guard lock(impl_->mu_);
    outcome = impl_->state_.set_parameter(id, value, false);
    if (outcome == fake::SetOutcome::Applied) impl_->report_locked(id, *impl_->state_.find_parameter(id), 0, false);
  }
  // Delivered on the server thread; the report waits in the outbox until then.
  if (outcome == fake::SetOutcome::Applied) impl_->post_io([impl = impl_.get()] { impl->deliver_outbox(); });
  return outcome == fake::SetOutcome::Applied || outcome == fake::SetOutcome::Unchanged;
}

void FakeResolume::set_version(std::int64_t major, std::int64_t minor, std::int64_t micro, std::int64_t revision) {
  set_product_body(json::to_compact(
      bj::object{{"name", "Arena"}, {"major", major}, {"minor", minor}, {"micro", micro}, {"revision", revision}}));
}

void FakeResolume::set_product_body(std::string body) {
  std::lock_guard lock(impl_->mu_);
  impl_->settings_.product_body = std::move(body);
}

void FakeResolume::set_effect_catalogue(bj::value catalogue) {
  std::lock_guard lock(impl_->mu_);
  impl_->settings_.catalogue = std::move(catalogue);
}

bj::value FakeResolume::effect_catalogue() const {
  std::lock_guard lock(impl_->mu_);
  return impl_->settings_.catalogue;
}

void FakeResolume::set_thumbnail(std::string bytes, std::optional<std::string> content_type) {
  std::lock_guard lock(impl_->mu_);
  impl_->settings_.thumbnail = std::move(bytes);
  impl_->settings_.thumbnail_type = std::move(content_type);
}

void FakeResolume::set_push_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(impl_->mu_);
  impl_->push_delay_ = delay;
}

void FakeResolume::set_ws_fragment_size(std::size_t bytes) {
  std::lock_guard lock(impl_->mu_);
  impl_->fragment_size_ = bytes;
}

void FakeResolume::refuse_connections(bool refuse) {
  // Runs on the server thread, since it touches the acceptor. Closing the acceptor makes new
  // connections fail, while existing ones stay.
  impl_->on_io([impl = impl_.get(), refuse] {
    {
      std::lock_guard lock(impl->mu_);
      // Asking for the state already in force does nothing.
      if (impl->refuse_ == refuse) return;
      impl->refuse_ = refuse;
    }
    // When not running, only the flag changes.
    if (!impl->running_) return;
    if (refuse) {
      beast::error_code ec;
      impl->acceptor_.close(ec);
    } else {
      impl->reopen_acceptor();
    }
  });
}

void FakeResolume::close_on_accept(bool close) {
  std::lock_guard lock(impl_->mu_);
  impl_->close_on_accept_ = close;
}

void FakeResolume::stall_rest(bool stall, RequestPredicate match) {
  // With a predicate this only holds matching requests until release_held. Without one, every REST
  // request from now on is left unanswered.
  if (stall && match) {
    hold_requests(std::move(match));
    return;
  }
  {
    std::lock_guard lock(impl_->mu_);
    impl_->stall_rest_ = stall;
  }
  // Ending the stall also releases held requests.
  if (!stall) release_held();
}

void FakeResolume::set_rest_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(impl_->mu_);
  impl_->rest_delay_ = delay;
}

void FakeResolume::stall_ws_handshake(bool stall) {
  std::lock_guard lock(impl_->mu_);
  impl_->stall_ws_ = stall;
}

void FakeResolume::fail_next(int count, unsigned status, std::string body, RequestPredicate match) {
  // A count of 0 or less adds nothing.
  if (count <= 0) return;
  std::lock_guard lock(impl_->mu_);
  // Rules are tried in the order added, and the first match answers.
  impl_->failures_.push_back({std::move(match), count, status, std::move(body)});
}

void FakeResolume::fail_always(RequestPredicate match, unsigned status, std::string body) {
  std::lock_guard lock(impl_->mu_);
  impl_->failures_.push_back({std::move(match), -1, status, std::move(body)});
}

void FakeResolume::clear_failures() {
  std::lock_guard lock(impl_->mu_);
  impl_->failures_.clear();
}

void FakeResolume::set_effect_arrival(EffectArrival arrival, std::chrono::milliseconds materialise_after) {
  std::lock_guard lock(impl_->mu_);
  impl_->settings_.arrival = arrival;
  impl_->materialise_after_ = materialise_after;
}

void FakeResolume::after_effect_add(std::function<void(boost::json::value&)> edit) {
  std::lock_guard lock(impl_->mu_);
  impl_->after_effect_add_ = std::move(edit);
}

void FakeResolume::hold_requests(RequestPredicate match) {
  std::lock_guard lock(impl_->mu_);
  impl_->hold_ = std::move(match);
}

void FakeResolume::release_held() {
  impl_->on_io([impl = impl_.get()] {
    {
      std::lock_guard lock(impl->mu_);
      // Cleared first, so requests arriving while the held ones are answered go through normally.
      impl->hold_ = nullptr;
    }
    impl->release_held();
  });
}

void FakeResolume::use_documented_timing(std::chrono::milliseconds push_delay,
                                         std::chrono::milliseconds materialise_after) {
  std::lock_guard lock(impl_->mu_);
  impl_->push_delay_ = push_delay;
  impl_->settings_.arrival = EffectArrival::WithoutBypassId;
  impl_->materialise_after_ = materialise_after;
}

void FakeResolume::delay_connection(std::chrono::milliseconds delay) {
  // Applies to messages sent from now on; messages already delayed keep their due time.
  impl_->connection_delay_ms_.store(delay.count(), std::memory_order_relaxed);
}

void FakeResolume::set_echo_triggers(bool echo) {
  std::lock_guard lock(impl_->mu_);
  impl_->echo_triggers_ = echo;
}

void FakeResolume::set_single_precision(bool single) {
  std::lock_guard lock(impl_->mu_);
  impl_->state_.set_single_precision(single);
}

bool FakeResolume::trigger_parameter(std::int64_t id) {
  {
    std::lock_guard lock(impl_->mu_);
    const auto* p = impl_->state_.find_parameter(id);
    // Unknown and non-trigger parameters give false. A trigger made here is not counted in
    // client_triggers_.
    if (!p || !fake::is_trigger(*p)) return false;
    // A trigger carries no value of its own: it is reported as an update whose value is null.
    bj::object reported = *p;
    reported["value"] = nullptr;
    impl_->report_locked(id, reported, 0, false);
  }
  impl_->post_io([impl = impl_.get()] { impl->deliver_outbox(); });
  return true;
}

void FakeResolume::set_apply_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(impl_->mu_);
  impl_->lateness_.set_fixed(delay);
}

void FakeResolume::set_apply_lateness(std::chrono::milliseconds low, std::chrono::milliseconds high,
                                      std::uint64_t seed) {
  std::lock_guard lock(impl_->mu_);
  impl_->lateness_.set_range(low, high, seed);
}

void FakeResolume::set_apply_schedule(std::vector<std::chrono::milliseconds> lateness) {
  std::lock_guard lock(impl_->mu_);
  impl_->lateness_.set_schedule(std::move(lateness));
}

void FakeResolume::stall_applying(std::chrono::milliseconds duration) {
  impl_->on_io([impl = impl_.get(), duration] {
    const auto now = std::chrono::steady_clock::now();
    // Sets the stall's end to now plus duration, a negative duration counting as 0, and replaces
    // any earlier end. A zero stall with none on does nothing.
    const auto end = now + std::max(duration, std::chrono::milliseconds(0));
    const auto before = impl->stall_end();
    if (end <= now && before <= now) return;
    impl->stall_until_.store(end.time_since_epoch().count(), std::memory_order_relaxed);
    // When the end moved later, no rearm is needed: a timer firing at the old end finds the stall
    // still on and waits again.
    if (end < before) impl->rearm_late_sessions();
  });
}

void FakeResolume::set_apply_pause(std::size_t every, std::chrono::milliseconds pause) {
  std::lock_guard lock(impl_->mu_);
  // The generation moves on, so each session restarts its count of writes.
  impl_->apply_pause_ = {every, std::max(pause, std::chrono::milliseconds(0)), impl_->apply_pause_.generation + 1};
}

void FakeResolume::unreport_client_writes(std::int64_t id, std::optional<std::size_t> count) {
  std::lock_guard lock(impl_->mu_);
  // A count of 0 ends the muting. No count mutes until report_client_writes. A count of n mutes
  // the next n applied writes.
  if (count == std::size_t{0}) {
    impl_->unreported_.erase(id);
  } else {
    // Replaces any muting already set for the parameter.
    impl_->unreported_[id] = count;
  }
}

void FakeResolume::report_client_writes(std::optional<std::int64_t> id) {
  std::lock_guard lock(impl_->mu_);
  if (id) {
    impl_->unreported_.erase(*id);
  } else {
    impl_->unreported_.clear();
  }
}

void FakeResolume::set_apply_cost(std::chrono::microseconds per_write) {
  std::lock_guard lock(impl_->mu_);
  impl_->apply_cost_ = per_write;
}

void FakeResolume::set_subscription_answers(SubscriptionAnswers when) {
  std::lock_guard lock(impl_->mu_);
  impl_->subscription_answers_ = when;
}

void FakeResolume::set_answer_repeated_subscriptions(bool answer) {
  std::lock_guard lock(impl_->mu_);
  impl_->answer_repeated_subscriptions_ = answer;
}

void FakeResolume::hold_client_reports(std::chrono::milliseconds hold, std::chrono::milliseconds window) {
  std::lock_guard lock(impl_->mu_);
  impl_->report_hold_ = hold;
  // Client writes reported within window from now are held for hold each; later ones leave at
  // once.
  impl_->hold_reports_until_ = std::chrono::steady_clock::now() + window;
}

void FakeResolume::silence_clients(std::chrono::milliseconds duration, bool apply) {
  std::lock_guard lock(impl_->mu_);
  // Messages read within duration are logged. With apply they still act, but send nothing.
  impl_->silent_until_ = std::chrono::steady_clock::now() + duration;
  impl_->apply_silenced_ = apply;
}

void FakeResolume::set_read_pace(std::chrono::microseconds per_message) {
  std::lock_guard lock(impl_->mu_);
  impl_->read_pace_ = per_message;
}

void FakeResolume::set_echo_unchanged(bool echo) {
  std::lock_guard lock(impl_->mu_);
  impl_->echo_unchanged_ = echo;
}

// As the user adding an effect in Resolume: inserted at offset, or at the end when none is given,
// then the composition is pushed. Gives the new effect's id, or nothing for an unknown target, an
// unknown effect name or a failed insert.
std::optional<std::int64_t> FakeResolume::user_add_effect(std::string_view target_path, std::string_view effect_name,
                                                          std::optional<std::size_t> offset) {
  std::optional<std::int64_t> id;
  {
    std::lock_guard lock(impl_->mu_);
    const auto target = impl_->state_.resolve_target(target_path);
    const bj::object* entry = fake::find_catalogue_entry(impl_->settings_.catalogue, effect_name);
    if (!target || !entry) return std::nullopt;
    const bj::object effect = impl_->state_.make_effect(*entry);
    // The largest size_t stands for "at the end" when no offset is given.
    const std::size_t at = offset.value_or(std::numeric_limits<std::size_t>::max());
    if (!impl_->state_.insert_effect(*target, effect, at)) return std::nullopt;
    id = effect.at("id").as_int64();
  }
  impl_->post_io([impl = impl_.get()] { impl->schedule_push(); });
  return id;
}

bool FakeResolume::user_remove_effect(std::string_view target_path, std::int64_t effect_id) {
  {
    std::lock_guard lock(impl_->mu_);
    const auto target = impl_->state_.resolve_target(target_path);
    if (!target) return false;
    const auto offset = impl_->state_.effect_offset(*target, effect_id);
    if (!offset || !impl_->state_.remove_effect(*target, *offset)) return false;
  }
  impl_->post_io([impl = impl_.get()] { impl->schedule_push(); });
  return true;
}

void FakeResolume::materialise_pending_effects() {
  // Returns once the timers are cancelled, not once the effects exist; wait_for_materialised waits
  // for that.
  impl_->on_io([impl = impl_.get()] {
    for (auto& t : impl->materialise_timers_) {
      if (auto timer = t.lock()) timer->cancel();
    }
  });
}

void FakeResolume::push_composition(std::uint64_t client) {
  impl_->on_io([impl = impl_.get(), client] {
    if (client == kAllClients) {
      impl->broadcast_composition();
      return;
    }
    std::shared_ptr<const std::string> text;
    {
      std::lock_guard lock(impl->mu_);
      text = std::make_shared<const std::string>(impl->state_.text());
      // Counts as a push even when no client has that id.
      ++impl->pushes_;
      impl->cv_.notify_all();
    }
    for (auto& ws : impl->ws_targets(client)) ws->send({WsSession::Out::Text, text});
  });
}

void FakeResolume::push_text(std::string text, std::uint64_t client) {
  auto shared = std::make_shared<const std::string>(std::move(text));
  impl_->on_io([impl = impl_.get(), client, shared] {
    for (auto& ws : impl->ws_targets(client)) ws->send({WsSession::Out::Text, shared});
  });
}

void FakeResolume::push_parameter_update(std::int64_t id, const bj::value& value, std::uint64_t client) {
  bj::object parameter;
  // An unknown id is pushed with only its id and value. The composition itself is not changed.
  if (const auto known = find_parameter(id)) parameter = known->as_object();
  parameter["id"] = id;
  parameter["value"] = value;
  push_text(parameter_message("parameter_update", std::string(kParameterPrefix) + std::to_string(id), parameter), client);
}

void FakeResolume::push_raw(std::string bytes, std::uint64_t client) {
  auto shared = std::make_shared<const std::string>(std::move(bytes));
  impl_->on_io([impl = impl_.get(), client, shared] {
    for (auto& ws : impl->ws_targets(client)) ws->send({WsSession::Out::Raw, shared});
  });
}

void FakeResolume::push_oversized_frame(std::uint64_t client, std::uint64_t declared_length) {
  // A text frame declaring declared_length bytes but followed by only a short piece of JSON, so
  // the client waits for bytes that never come.
  push_raw(frame_header(0x1, true, declared_length) + R"({"layers":[],"columns":[)", client);
}

void FakeResolume::close_mid_message(std::uint64_t client) {
  const std::string text = composition_text();
  // Declares the whole composition's length but carries only its first half, then drops the link
  // once that half is flushed.
  auto partial = std::make_shared<const std::string>(frame_header(0x1, true, text.size()) + text.substr(0, text.size() / 2));
  impl_->on_io([impl = impl_.get(), client, partial] {
    for (auto& ws : impl->ws_targets(client)) {
      ws->send({WsSession::Out::Raw, partial});
      ws->send({WsSession::Out::Drop, nullptr});
    }
  });
}

void FakeResolume::drop_clients(std::uint64_t client) {
  impl_->on_io([impl = impl_.get(), client] {
    // Cut at once: anything still queued or delayed is lost.
    for (auto& ws : impl->ws_targets(client)) ws->finish();
  });
}

void FakeResolume::drop_clients_once_sent(std::uint64_t client) {
  impl_->on_io([impl = impl_.get(), client] {
    // The outbox goes first. Then the Drop follows what is already queued, while messages still
    // delayed by the connection are discarded.
    impl->deliver_outbox();
    for (auto& ws : impl->ws_targets(client)) ws->send({WsSession::Out::Drop, nullptr});
  });
}

void FakeResolume::close_clients(std::uint16_t code, std::uint64_t client) {
  impl_->on_io([impl = impl_.get(), client, code] {
    // Sent after whatever is already queued.
    for (auto& ws : impl->ws_targets(client)) ws->send({WsSession::Out::Close, nullptr, code});
  });
}

void FakeResolume::stop_reading(std::uint64_t client) {
  impl_->on_io([impl = impl_.get(), client] {
    for (auto& ws : impl->ws_targets(client)) ws->pause_reading();
  });
}

void FakeResolume::resume_reading(std::uint64_t client) {
  impl_->on_io([impl = impl_.get(), client] {
    for (auto& ws : impl->ws_targets(client)) ws->resume_reading();
  });
}

void FakeResolume::drop_all_connections() {
  impl_->on_io([impl = impl_.get()] {
    auto http = impl->http_;
    for (auto& [id, s] : http) s->close();
    // Copied, because finish and close erase from these maps during the loop.
    auto ws = impl->ws_;
    for (auto& [id, s] : ws) s->finish();
  });
}

std::vector<RecordedRequest> FakeResolume::requests() const {
  std::lock_guard lock(impl_->mu_);
  return impl_->requests_;
}

std::vector<RecordedMessage> FakeResolume::messages() const {
  std::lock_guard lock(impl_->mu_);
  // Copied out under the lock.
  return {impl_->messages_.begin(), impl_->messages_.end()};
}

std::size_t FakeResolume::message_count() const {
  std::lock_guard lock(impl_->mu_);
  return impl_->messages_.size();
}

std::size_t FakeResolume::client_triggers_applied(std::int64_t id) const {
  std::lock_guard lock(impl_->mu_);
  const auto it = impl_->client_triggers_.find(id);
  return it == impl_->client_triggers_.end() ? 0 : it->second;
}

std::vector<bj::value> FakeResolume::client_sets_applied(std::int64_t id) const {
  std::lock_guard lock(impl_->mu_);
  const auto it = impl_->client_sets_.find(id);
  return it == impl_->client_sets_.end() ? std::vector<bj::value>{} : it->second;
}

std::size_t FakeResolume::triggers_applied_after_close() const {
  std::lock_guard lock(impl_->mu_);
  return impl_->triggers_after_close_;
}

void FakeResolume::clear_records() {
  // Clears the logs and client counters. Connections, subscriptions, pushes and accepted counts
  // stay.
  std::lock_guard lock(impl_->mu_);
  impl_->triggers_after_close_ = 0;
  impl_->requests_.clear();
  impl_->messages_.clear();
  impl_->client_triggers_.clear();
  impl_->client_sets_.clear();
}

std::vector<std::uint64_t> FakeResolume::ws_clients() const {
  std::lock_guard lock(impl_->mu_);
  return impl_->ws_clients_;
}

std::size_t FakeResolume::ws_connections_accepted() const {
  std::lock_guard lock(impl_->mu_);
  return impl_->ws_accepted_;
}

std::size_t FakeResolume::composition_pushes() const {
  std::lock_guard lock(impl_->mu_);
  return impl_->pushes_;
}

namespace {

// Waits until a record matching `match` (any record when it is empty) is there, and gives the first.
template <class Record, class Records, class Predicate>
std::optional<Record> wait_for_first(std::mutex& mu, std::condition_variable& cv, const Records& records,
                                     const Predicate& match, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu);
  std::optional<Record> found;
  // Rescanned on every wake. The first match in record order is given, or nothing on timeout.
  cv.wait_for(lock, timeout, [&] {
    for (const auto& r : records) {
      if (!match || match(r)) {
        found = r;
        return true;
      }
    }
    return false;
  });
  return found;
}

}  // namespace

std::optional<RecordedRequest> FakeResolume::wait_for_request(const RequestPredicate& match, std::chrono::milliseconds timeout) const {
  return wait_for_first<RecordedRequest>(impl_->mu_, impl_->cv_, impl_->requests_, match, timeout);
}

bool FakeResolume::wait_for_requests(const RequestPredicate& match, std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu_);
  return impl_->cv_.wait_for(lock, timeout, [&] {
    // An empty match counts every request.
    return static_cast<std::size_t>(std::count_if(impl_->requests_.begin(), impl_->requests_.end(),
                                                  [&](const RecordedRequest& r) { return !match || match(r); })) >= count;
  });
}

std::optional<RecordedMessage> FakeResolume::wait_for_message(const MessagePredicate& match, std::chrono::milliseconds timeout) const {
  return wait_for_first<RecordedMessage>(impl_->mu_, impl_->cv_, impl_->messages_, match, timeout);
}

bool FakeResolume::wait_for_messages(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu_);
  return impl_->cv_.wait_for(lock, timeout, [&] { return impl_->messages_.size() >= count; });
}

bool FakeResolume::wait_for_ws_clients(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu_);
  return impl_->cv_.wait_for(lock, timeout, [&] { return impl_->ws_clients_.size() >= count; });
}

bool FakeResolume::wait_for_ws_accepted(std::size_t count, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Polls every 2 ms until the deadline.
  while (ws_connections_accepted() < count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

bool FakeResolume::wait_for_composition_pushes(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu_);
  return impl_->cv_.wait_for(lock, timeout, [&] { return impl_->pushes_ >= count; });
}

bool FakeResolume::wait_for_materialised(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu_);
  return impl_->cv_.wait_for(lock, timeout, [&] { return impl_->pending_effects_ == 0; });
}

std::size_t FakeResolume::pending_client_work() const {
  std::size_t pending = 0;
  // Computed on the server thread, since it reads session state that only that thread touches.
  impl_->on_io([impl = impl_.get(), &pending] { pending = impl->pending_client_work(); });
  return pending;
}

bool FakeResolume::wait_for_no_pending_client_work(std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Polls every 2 ms, each time asking the server thread, until the deadline.
  while (pending_client_work() > 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace ovrel::testing

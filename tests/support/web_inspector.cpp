/*
 * Talks to a browser inspector through its HTTP listing page and its WebSocket protocol.
 * list_inspector_targets fetches the listing and pairs each /socket/... link with the stripped
 * text before it. InspectorPage::Impl runs an io_context on its own thread, where a read loop
 * sorts incoming messages into replies by id, console lines and the Target-domain target id. send
 * serialises commands, wraps them for that target once its id is known, and queues them for a
 * write loop. Test-thread callers block in reply on a mutex and condition variable. evaluate wraps
 * an expression in an async function and awaits it with a second command to get JSON text back.
 */
#include "support/web_inspector.h"

#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

namespace ovrel::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace bj = boost::json;
using tcp = asio::ip::tcp;

namespace {

// Outer (Target domain) ids live apart from the page's own, so an outer reply never answers an evaluation.
constexpr std::int64_t kOuterIds = 1'000'000'000;

tcp::endpoint loopback(std::uint16_t port) { return {asio::ip::make_address("127.0.0.1"), port}; }

// Sends a plain HTTP/1.1 GET for "/" and returns the body. The stream's expiry covers connect,
// write and read together, and any failure throws out of the coroutine into the caller's future.
asio::awaitable<std::string> fetch_list(std::uint16_t port, std::chrono::milliseconds limit) {
  auto executor = co_await asio::this_coro::executor;
  beast::tcp_stream stream(executor);
  stream.expires_after(limit);
  co_await stream.async_connect(loopback(port), asio::use_awaitable);
  http::request<http::empty_body> request(http::verb::get, "/", 11);
  request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  co_await http::async_write(stream, request, asio::use_awaitable);
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  co_await http::async_read(stream, buffer, response, asio::use_awaitable);
  co_return response.body();
}

// Drops everything between < and > and puts a space for each closed tag, then collapses whitespace
// runs to one space and trims both ends. Example: "<b>Page</b>\n one" becomes " Page \n one" and
// then "Page one".
std::string strip_tags(const std::string& html) {
  std::string text;
  bool in_tag = false;
  for (char c : html) {
    if (c == '<') in_tag = true;
    else if (c == '>') {
      in_tag = false;
      text += ' ';
    } else if (!in_tag) text += c;
  }
  std::string collapsed;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      // Leading whitespace vanishes because nothing is appended while collapsed is empty.
      if (!collapsed.empty() && collapsed.back() != ' ') collapsed += ' ';
    } else {
      collapsed += c;
    }
  }
  while (!collapsed.empty() && collapsed.back() == ' ') collapsed.pop_back();
  return collapsed;
}

}  // namespace

std::optional<std::vector<InspectorTarget>> list_inspector_targets(std::uint16_t port,
                                                                   std::chrono::milliseconds limit) {
  asio::io_context io;
  auto page = asio::co_spawn(io, fetch_list(port, limit), asio::use_future);
  // run_for bounds the whole exchange to limit plus half a second even if the stream's expiry
  // never fires. A future still not ready afterwards means no answer.
  io.run_for(limit + 500ms);
  if (page.wait_for(0s) != std::future_status::ready) return std::nullopt;
  std::string html;
  try {
    // get rethrows any connect, write or read error raised inside fetch_list.
    html = page.get();
  } catch (const std::exception&) {
    return std::nullopt;
  }
  std::vector<InspectorTarget> targets;
  // Each match is one socket path, and its label is the stripped text between the previous match's
  // end and this match's start. Example: "A<a href=/socket/1/2/abc>" gives the path
  // /socket/1/2/abc labelled "A".
  static const std::regex link("/socket/[0-9]+/[0-9]+/[A-Za-z]+");
  std::size_t previous_end = 0;
  for (auto it = std::sregex_iterator(html.begin(), html.end(), link); it != std::sregex_iterator(); ++it) {
    const auto at = static_cast<std::size_t>(it->position());
    targets.push_back({it->str(), strip_tags(html.substr(previous_end, at - previous_end))});
    previous_end = at + it->str().size();
  }
  return targets;
}

// Serialising as a JSON string gives a quoted, escaped literal that JavaScript also reads as a
// string.
std::string js_string(const std::string& text) { return bj::serialize(bj::value(text)); }

class InspectorPage::Impl {
 public:
  explicit Impl(std::uint16_t port) : port_(port) {}

  ~Impl() {
    // The socket is closed on the I/O thread, where all other use of ws_ happens, which ends the
    // read loop. Dropping the work guard then lets run() return once nothing is pending, so the
    // join can finish. Without connect no thread exists and nothing is joined.
    asio::post(io_, [this] {
      beast::error_code ignored;
      beast::get_lowest_layer(ws_).socket().close(ignored);
    });
    work_.reset();
    if (thread_.joinable()) thread_.join();
  }

  bool connect(const std::string& path, std::chrono::milliseconds limit) {
    // The I/O thread starts before the handshake is spawned; the work guard keeps run() from
    // returning while it is idle.
    thread_ = std::thread([this] { io_.run(); });
    auto done = asio::co_spawn(io_, handshake(path, limit), asio::use_future);
    // Half a second past limit leaves the handshake's own timeouts room to report their error
    // first.
    if (done.wait_for(limit + 500ms) != std::future_status::ready) {
      error_ = "no WebSocket handshake with the inspector";
      return false;
    }
    try {
      done.get();
    } catch (const std::exception& e) {
      error_ = std::string("inspector connection failed: ") + e.what();
      return false;
    }
    // Reading starts only after a successful handshake.
    asio::co_spawn(io_, read_loop(), asio::detached);
    // A page behind the Target domain announces itself first; a bare page never does.
    std::unique_lock lock(mutex_);
    // Waits at most 1 s for Target.targetCreated. A page that never sends it is then addressed
    // directly, and connect fails only if the connection closed meanwhile.
    changed_.wait_for(lock, 1s, [this] { return !target_id_.empty() || closed_; });
    return !closed_;
  }

  // Returns the inner id that reply waits for. Once a target id is known, the command travels as a
  // string inside Target.sendMessageToTarget under the outer id kOuterIds + id. Example: inner id
  // 3 goes out as outer id 1000000003. handle drops that outer reply and keeps only the inner one.
  std::int64_t send(const std::string& method, bj::object params) {
    bj::object message;
    std::int64_t id = 0;
    std::string text;
    {
      std::lock_guard lock(mutex_);
      id = next_id_++;
      message["id"] = id;
      message["method"] = method;
      message["params"] = std::move(params);
      text = bj::serialize(message);
      if (!target_id_.empty()) {
        bj::object outer;
        outer["id"] = kOuterIds + id;
        outer["method"] = "Target.sendMessageToTarget";
        outer["params"] = bj::object{{"targetId", target_id_}, {"message", text}};
        text = bj::serialize(outer);
      }
    }
    // outgoing_ and writing_ belong to the I/O thread, so the push happens there. A write loop is
    // spawned only when none runs, which keeps a single async_write in flight on the stream.
    asio::post(io_, [this, text = std::move(text)]() mutable {
      outgoing_.push_back(std::move(text));
      if (!writing_) asio::co_spawn(io_, write_loop(), asio::detached);
    });
    return id;
  }

  // The page's answer to message `id`, or nothing when `limit` passed or the connection closed.
  std::optional<bj::object> reply(std::int64_t id, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // Closing also satisfies the wait, so a dropped connection returns at once rather than after
    // the full limit. A reply that arrived before the close is still returned.
    if (!changed_.wait_for(lock, limit, [&] { return replies_.count(id) > 0 || closed_; })) return std::nullopt;
    auto found = replies_.find(id);
    if (found == replies_.end()) return std::nullopt;
    // Each reply can be taken once: it is moved out and erased.
    bj::object answer = std::move(found->second);
    replies_.erase(found);
    return answer;
  }

  std::vector<std::string> console() const {
    std::lock_guard lock(mutex_);
    return console_;
  }

  std::string error_;

 private:
  asio::awaitable<void> handshake(std::string path, std::chrono::milliseconds limit) {
    auto& socket = beast::get_lowest_layer(ws_);
    socket.expires_after(limit);
    co_await socket.async_connect(loopback(port_), asio::use_awaitable);
    socket.expires_never();
    // After connecting, the TCP expiry is switched off and the WebSocket timeout takes over: limit
    // for the handshake, no idle timeout and no keep-alive pings.
    ws_.set_option(websocket::stream_base::timeout{limit, websocket::stream_base::none(), false});
    // Accepts messages up to 512 << 20 bytes, that is 512 MiB.
    ws_.read_message_max(512u << 20);
    co_await ws_.async_handshake("127.0.0.1:" + std::to_string(port_), path, asio::use_awaitable);
  }

  asio::awaitable<void> read_loop() {
    beast::flat_buffer buffer;
    for (;;) {
      auto result = co_await ws_.async_read(buffer, asio::as_tuple(asio::use_awaitable));
      // Any read error, including a close by the page or by the destructor, ends the loop and
      // marks the connection closed, which wakes all waiters.
      if (std::get<0>(result)) break;
      const std::string text = beast::buffers_to_string(buffer.data());
      // The buffer is emptied after each message so the next read starts fresh.
      buffer.consume(buffer.size());
      handle(text);
    }
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }

  asio::awaitable<void> write_loop() {
    // writing_ stays true through the whole drain, so send spawns no second loop; messages queued
    // during a pending write are taken by this same loop.
    writing_ = true;
    while (!outgoing_.empty()) {
      const std::string text = std::move(outgoing_.front());
      outgoing_.pop_front();
      auto result = co_await ws_.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
      if (std::get<0>(result)) {
        // After a failed write the rest of the queue is dropped; a later send starts a new loop.
        outgoing_.clear();
        break;
      }
    }
    writing_ = false;
  }

  // Dispatches one message: messages with a string method are events, and the rest are replies by
  // id. Unparsable or non-object text is ignored.
  void handle(const std::string& text) {
    boost::system::error_code ec;
    bj::value message = bj::parse(text, ec);
    if (ec || !message.is_object()) return;
    const bj::object& object = message.as_object();
    const bj::value* method = object.if_contains("method");
    if (method != nullptr && method->is_string()) {
      const bj::value* params = object.if_contains("params");
      if (*method == "Target.targetCreated" && params != nullptr) {
        const bj::value* info = params->as_object().if_contains("targetInfo");
        if (info != nullptr && info->is_object()) {
          // The latest targetCreated wins; every later send is wrapped for this target.
          if (const bj::value* id = info->as_object().if_contains("targetId"); id != nullptr && id->is_string()) {
            std::lock_guard lock(mutex_);
            target_id_ = std::string(id->as_string());
            changed_.notify_all();
          }
        }
        return;
      }
      if (*method == "Target.dispatchMessageFromTarget" && params != nullptr) {
        const bj::value* inner = params->as_object().if_contains("message");
        // The inner message is JSON text of its own and goes through handle again, so wrapped
        // replies and console events are treated like direct ones.
        if (inner != nullptr && inner->is_string()) handle(std::string(inner->as_string()));
        return;
      }
      if (*method == "Console.messageAdded" && params != nullptr) {
        const bj::value* entry = params->as_object().if_contains("message");
        if (entry == nullptr || !entry->is_object()) return;
        auto field = [&](const char* key) {
          const bj::value* v = entry->as_object().if_contains(key);
          return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
        };
        // console.error("text:", error) brings the error as a parameter, not in the text.
        std::string line = field("level") + ":";
        // The line starts with the level, for example "error:". When parameters exist the text
        // field is skipped, and each parameter adds its value (strings as they are, others
        // serialised) or else its description. Example: parameters "x:" and an object described
        // "Error: boom" give "error: x: Error: boom".
        const bj::value* parameters = entry->as_object().if_contains("parameters");
        if (parameters == nullptr || !parameters->is_array() || parameters->as_array().empty()) {
          line += " " + field("text");
        } else {
          for (const auto& parameter : parameters->as_array()) {
            if (!parameter.is_object()) continue;
            const bj::object& remote = parameter.as_object();
            if (const bj::value* v = remote.if_contains("value"); v != nullptr) {
              line += " " + (v->is_string() ? std::string(v->as_string()) : bj::serialize(*v));
            } else if (const bj::value* d = remote.if_contains("description"); d != nullptr && d->is_string()) {
              line += " " + std::string(d->as_string());
            }
          }
        }
        std::lock_guard lock(mutex_);
        console_.push_back(std::move(line));
        return;
      }
      return;
    }
    const bj::value* id = object.if_contains("id");
    // Non-integer ids and ids at or above kOuterIds are dropped, so only inner ids handed out by
    // send are stored.
    if (id == nullptr || !id->is_int64() || id->as_int64() >= kOuterIds) return;
    std::lock_guard lock(mutex_);
    // A second reply with the same id replaces an unread earlier one.
    replies_[id->as_int64()] = object;
    changed_.notify_all();
  }

  std::uint16_t port_;
  asio::io_context io_;
  // Keeps run() from returning while no operation is pending; the destructor resets it.
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  websocket::stream<beast::tcp_stream> ws_{io_};
  std::thread thread_;
  std::deque<std::string> outgoing_;  // I/O thread only
  bool writing_ = false;              // I/O thread only

  // mutex_ guards every member below it; changed_ is notified on a new target id, each stored
  // reply and the close.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string target_id_;
  std::int64_t next_id_ = 1;
  std::map<std::int64_t, bj::object> replies_;
  std::vector<std::string> console_;
  bool closed_ = false;
};

namespace {

// Prefers the thrown object's description string and otherwise serialises the whole result object.
std::string thrown_text(const bj::object& result) {
  const bj::value* remote = result.if_contains("result");
  if (remote != nullptr && remote->is_object()) {
    if (const bj::value* d = remote->as_object().if_contains("description"); d != nullptr && d->is_string()) {
      return std::string(d->as_string());
    }
  }
  return bj::serialize(result);
}

}  // namespace

InspectorPage::InspectorPage(std::uint16_t port, const std::string& socket_path, std::chrono::milliseconds limit)
    : impl_(std::make_unique<Impl>(port)) {
  // On failure error_ is already set and ok() reports it; no commands are sent.
  if (!impl_->connect(socket_path, limit)) return;
  // Sent without waiting for its reply; console lines are collected from then on.
  impl_->send("Console.enable", {});
  // Installs a Content Security Policy violation collector. The existence check keeps a second
  // evaluation from adding another listener. Each report is stored as "directive blockedURI".
  auto installed = evaluate(
      "(() => { if (!window.__e2eViolations) { window.__e2eViolations = [];"
      " document.addEventListener('securitypolicyviolation', (e) =>"
      " window.__e2eViolations.push(e.violatedDirective + ' ' + e.blockedURI)); } return true; })()",
      limit);
  if (!installed.ok) impl_->error_ = "the page does not evaluate script: " + installed.error;
}

InspectorPage::~InspectorPage() = default;

bool InspectorPage::ok() const { return impl_->error_.empty(); }
const std::string& InspectorPage::error() const { return impl_->error_; }

// Both round trips share one deadline, and left() gives what remains of limit for each wait.
Evaluation InspectorPage::evaluate(const std::string& expression, std::chrono::milliseconds limit) {
  Evaluation evaluation;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  };
  // The inspector ignores awaitPromise on evaluate: the promise comes back as an object to await next.
  const std::string wrapped = "(async () => { const v = await (" + expression +
                              "\n); return v === undefined ? 'undefined' : JSON.stringify(v); })()";
  // The wrapper always resolves to a string: JSON.stringify of the value, or the text 'undefined'
  // for undefined, which JSON.stringify cannot encode. The newline before the closing parenthesis
  // keeps a trailing // comment in expression from swallowing it.
  const auto sent = impl_->send("Runtime.evaluate", {{"expression", wrapped}, {"objectGroup", "e2e"}});
  auto first = impl_->reply(sent, left());
  if (!first) {
    evaluation.error = "no answer to Runtime.evaluate";
    return evaluation;
  }
  const bj::value* result = first->if_contains("result");
  if (result == nullptr || !result->is_object()) {
    evaluation.error = bj::serialize(*first);
    return evaluation;
  }
  // A throw while starting the wrapper, such as a syntax error in expression, is reported here; a
  // throw inside the awaited expression surfaces after awaitPromise.
  if (const bj::value* thrown = result->as_object().if_contains("wasThrown"); thrown && thrown->is_bool() && thrown->as_bool()) {
    evaluation.error = thrown_text(result->as_object());
    return evaluation;
  }
  const bj::value* remote = result->as_object().if_contains("result");
  const bj::value* object_id = remote != nullptr && remote->is_object() ? remote->as_object().if_contains("objectId") : nullptr;
  // Without an objectId there is no promise handle to await.
  if (object_id == nullptr) {
    evaluation.error = "the evaluation gave no promise: " + bj::serialize(*result);
    return evaluation;
  }
  // returnByValue asks for the settled value itself, which is the JSON text the wrapper built.
  const auto awaited = impl_->send("Runtime.awaitPromise", {{"promiseObjectId", *object_id}, {"returnByValue", true}});
  auto second = impl_->reply(awaited, left());
  if (!second) {
    evaluation.error = "the promise did not settle in time";
    return evaluation;
  }
  const bj::value* settled = second->if_contains("result");
  if (settled == nullptr || !settled->is_object()) {
    evaluation.error = bj::serialize(*second);
    return evaluation;
  }
  if (const bj::value* thrown = settled->as_object().if_contains("wasThrown"); thrown && thrown->is_bool() && thrown->as_bool()) {
    evaluation.error = thrown_text(settled->as_object());
    return evaluation;
  }
  const bj::value* value = settled->as_object().if_contains("result");
  const bj::value* text = value != nullptr && value->is_object() ? value->as_object().if_contains("value") : nullptr;
  // The wrapper always returns a string, so anything else is reported along with the raw answer.
  if (text == nullptr || !text->is_string()) {
    evaluation.error = "unexpected answer: " + bj::serialize(*settled);
    return evaluation;
  }
  evaluation.ok = true;
  // json holds JSON text: for example "[1,2]" for an expression yielding [1, 2], or the plain word
  // undefined.
  evaluation.json = std::string(text->as_string());
  return evaluation;
}

std::string InspectorPage::value(const std::string& expression, std::chrono::milliseconds limit) {
  auto evaluation = evaluate(expression, limit);
  // Folds failure into the text with an "error: " prefix so a test can compare or print the result
  // directly.
  return evaluation.ok ? evaluation.json : "error: " + evaluation.error;
}

std::vector<std::string> InspectorPage::console_lines() const { return impl_->console(); }

std::vector<std::string> InspectorPage::policy_violations() {
  std::vector<std::string> found;
  // Gives an empty list both when no report exists and when the collector was never installed.
  auto evaluation = evaluate("window.__e2eViolations || []");
  // Read failures come back as one parenthesised entry, so the list is non-empty and says why.
  if (!evaluation.ok) return {"(the reports could not be read: " + evaluation.error + ")"};
  boost::system::error_code ec;
  bj::value list = bj::parse(evaluation.json, ec);
  if (ec || !list.is_array()) return {"(unreadable reports: " + evaluation.json + ")"};
  for (const auto& entry : list.as_array()) {
    // Non-string entries are skipped.
    if (entry.is_string()) found.emplace_back(entry.as_string());
  }
  return found;
}

}  // namespace ovrel::testing

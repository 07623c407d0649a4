/*
 * Runs a plain HTTP server on a loopback port the system picks, with a TLS front forwarding to it,
 * for tests that fetch updates. Tests set an answer per path; unknown paths get 404, and the query
 * part of a request is ignored. A held path makes its requests wait until release. Every request's
 * path is recorded and announced through a condition variable, so tests can wait until a count is
 * reached. One io thread runs all connections; answers, holds and records cross threads under the
 * mutex, while the gates of waiting requests are touched only on the io thread.
 */
#include "support/fake_update_server.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>

#include "support/tls_front.h"

namespace ovrel::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// Content-Length adds missing_bytes to the body size, so a nonzero value announces more than is
// sent, and the close cuts the body short. A status with no known reason phrase gets "Status".
std::string response_text(const FakeUpdateServer::Answer& answer) {
  std::string reason(http::obsolete_reason(static_cast<http::status>(answer.status)));
  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", answer.status, reason.empty() ? "Status" : reason);
  if (!answer.content_type.empty()) head += fmt::format("Content-Type: {}\r\n", answer.content_type);
  if (answer.location) head += fmt::format("Location: {}\r\n", *answer.location);
  head += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", answer.body.size() + answer.missing_bytes);
  return head;
}

}  // namespace

// Held by shared_ptr so that the io thread's lambda and posted handlers keep it alive.
struct FakeUpdateServer::Impl : std::enable_shared_from_this<Impl> {
  asio::io_context io;
  // Port 0 lets the system pick a free port.
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::unique_ptr<TlsFront> front;
  std::thread thread;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::map<std::string, Answer> answers;
  std::set<std::string> held;
  std::multimap<std::string, std::weak_ptr<asio::steady_timer>> waiting;  // io thread only
  std::vector<std::string> requested;

  std::optional<Answer> answer_for(const std::string& path) const {
    std::lock_guard lock(mutex);
    auto it = answers.find(path);
    if (it == answers.end()) return std::nullopt;
    return it->second;
  }

  bool is_held(const std::string& path) const {
    std::lock_guard lock(mutex);
    return held.count(path) != 0;
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    boost::beast::flat_buffer buffer;
    http::request<http::empty_body> request;
    auto read = co_await http::async_read(socket, buffer, request, kUseTuple);
    if (std::get<0>(read)) co_return;
    std::string target(request.target());
    const std::string path = target.substr(0, target.find('?'));
    {
      std::lock_guard lock(mutex);
      requested.push_back(path);
    }
    changed.notify_all();

    // The hold test and the registration of the gate run with no suspension between them, and
    // open_gates runs on this same thread, so a release cannot be missed. The loop checks again
    // after each wake, so a path that is held again keeps waiting.
    while (is_held(path)) {
      // A timer that never expires serves as a gate; cancel() in open_gates ends the wait.
      auto gate = std::make_shared<asio::steady_timer>(io, asio::steady_timer::time_point::max());
      waiting.emplace(path, gate);
      auto opened = co_await gate->async_wait(kUseTuple);
      (void)opened;
    }

    // The answer is looked up after the hold ends, so an answer set during the hold is the one
    // sent.
    Answer answer = answer_for(path).value_or(Answer{404, "text/plain", "Not found"});
    std::string bytes = response_text(answer) + answer.body;
    auto written = co_await asio::async_write(socket, asio::buffer(bytes), kUseTuple);
    (void)written;
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    socket.close(ignored);
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto accepted = co_await acceptor.async_accept(kUseTuple);
      if (std::get<0>(accepted)) co_return;
      asio::co_spawn(io, serve(std::get<1>(std::move(accepted))), asio::detached);
    }
  }

  void open_gates(const std::string& path) {
    auto range = waiting.equal_range(path);
    for (auto it = range.first; it != range.second; ++it) {
      if (auto gate = it->second.lock()) gate->cancel();
    }
    waiting.erase(range.first, range.second);
  }
};

FakeUpdateServer::FakeUpdateServer() : impl_(std::make_shared<Impl>()) {
  impl_->front = std::make_unique<TlsFront>(impl_->acceptor.local_endpoint().port());
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([impl = impl_] { impl->io.run(); });
}

// stop() makes run() return so that the join can finish.
FakeUpdateServer::~FakeUpdateServer() {
  impl_->front.reset();
  impl_->io.stop();
  impl_->thread.join();
}

std::string FakeUpdateServer::https_url(std::string_view path) const {
  return fmt::format("https://127.0.0.1:{}{}", impl_->front->port(), path);
}

std::string FakeUpdateServer::http_url(std::string_view path) const {
  return fmt::format("http://127.0.0.1:{}{}", impl_->acceptor.local_endpoint().port(), path);
}

const std::string& FakeUpdateServer::authority_pem() const { return impl_->front->certificate_pem(); }

void FakeUpdateServer::set(std::string path, Answer answer) {
  std::lock_guard lock(impl_->mutex);
  impl_->answers[std::move(path)] = std::move(answer);
}

void FakeUpdateServer::serve(std::string path, std::string body, std::string content_type) {
  set(std::move(path), Answer{200, std::move(content_type), std::move(body)});
}

void FakeUpdateServer::redirect(std::string path, std::string location, unsigned status) {
  set(std::move(path), Answer{status, "text/plain", "", std::move(location)});
}

void FakeUpdateServer::hold(std::string path) {
  std::lock_guard lock(impl_->mutex);
  impl_->held.insert(std::move(path));
}

void FakeUpdateServer::release(const std::string& path) {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->held.erase(path);
  }
  // The gates belong to the io thread, so they are opened there.
  asio::post(impl_->io, [impl = impl_, path] { impl->open_gates(path); });
}

std::vector<std::string> FakeUpdateServer::requested() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requested;
}

// Counts every matching request so far, earlier ones included. Returns false when the limit passes
// first.
bool FakeUpdateServer::wait_for_request(const std::string& path, std::size_t count,
                                        std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, limit, [&] {
    std::size_t seen = 0;
    for (const auto& p : impl_->requested) seen += p == path ? 1 : 0;
    return seen >= count;
  });
}

}  // namespace ovrel::testing

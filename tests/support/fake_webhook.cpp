#include "support/fake_webhook.h"

#include <cctype>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace ovrel::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Completion token that makes each awaited operation return a tuple of (error_code, results...)
// instead of throwing, so every failure below is detected by testing std::get<0>.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// ASCII case-insensitive equality, because HTTP header and parameter names match regardless of
// case; the cast to unsigned char keeps tolower defined for bytes above 127.
bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Returns the value of the first header whose name matches case-insensitively, or an empty string
// when none does, so an absent header and an empty one look the same to callers.
std::string find_header(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (same_name(key, name)) return value;
  }
  return {};
}

// Strips only spaces and tabs, from both ends; any other whitespace is left in place.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The parameter `key` of a header value such as `form-data; name="a"; filename="b"`.
std::optional<std::string> header_parameter(std::string_view value, std::string_view key) {
  // Parameters start after the first ';', so the leading token such as form-data is never taken as
  // a parameter. For `form-data; name="a"; filename="b"` and key filename, the first item name="a"
  // is skipped and the second yields b.
  std::size_t start = value.find(';');
  while (start != std::string_view::npos) {
    const std::size_t end = value.find(';', start + 1);
    // When end is npos the length passed is npos, which substr clamps to the rest of the string;
    // otherwise it is the distance between the two semicolons less the one being skipped.
    std::string_view item = trim(value.substr(start + 1, end == std::string_view::npos ? end : end - start - 1));
    start = end;
    const std::size_t equals = item.find('=');
    // Items without '=' or with another name are skipped; start has already moved on, so continue
    // goes straight to the next item.
    if (equals == std::string_view::npos || !same_name(trim(item.substr(0, equals)), key)) continue;
    std::string_view text = trim(item.substr(equals + 1));
    // Surrounding double quotes are removed only when both are present and the text is at least
    // two characters long.
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
    return std::string(text);
  }
  return std::nullopt;
}

}  // namespace

std::string FormPart::header(std::string_view name) const { return find_header(headers, name); }
std::string WebhookRequest::header(std::string_view name) const { return find_header(headers, name); }

// Walks the body delimiter by delimiter. The body must open with --boundary, each part follows a
// CRLF and runs up to the next CRLF--boundary, and the form ends at a delimiter followed by --,
// optionally with one final CRLF. Any departure returns nullopt rather than a partial list. With
// boundary X, the body `--X\r\nContent-Disposition: form-data; name="a"\r\n\r\nhi\r\n--X--` yields
// one part named a with body hi.
std::optional<std::vector<FormPart>> split_form(std::string_view body, std::string_view boundary) {
  const std::string delimiter = fmt::format("--{}", boundary);
  const std::string separator = fmt::format("\r\n{}", delimiter);
  if (!body.starts_with(delimiter)) return std::nullopt;
  std::vector<FormPart> parts;
  std::size_t at = delimiter.size();
  for (;;) {
    // Two dashes after a delimiter close the form; anything after them other than nothing or a
    // single CRLF makes the whole form malformed.
    if (body.substr(at, 2) == "--") {
      const std::string_view rest = body.substr(at + 2);
      if (!rest.empty() && rest != "\r\n") return std::nullopt;
      return parts;
    }
    if (body.substr(at, 2) != "\r\n") return std::nullopt;
    at += 2;
    // The part ends where the next delimiter begins on a new line; the CRLF before it belongs to
    // the delimiter, not to the part body.
    const std::size_t next = body.find(separator, at);
    if (next == std::string_view::npos) return std::nullopt;
    std::string_view text = body.substr(at, next - at);
    at = next + separator.size();

    FormPart part;
    // Headers and body are split at the first blank line; a part without one is rejected.
    const std::size_t head_end = text.find("\r\n\r\n");
    if (head_end == std::string_view::npos) return std::nullopt;
    std::string_view head = text.substr(0, head_end);
    part.body = std::string(text.substr(head_end + 4));
    // Each header line must contain a colon; name and value are trimmed and kept in order,
    // duplicates included.
    while (!head.empty()) {
      const std::size_t line_end = head.find("\r\n");
      const std::string_view line = head.substr(0, line_end);
      head = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
      const std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) return std::nullopt;
      part.headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
    }
    const std::string disposition = part.header("Content-Disposition");
    // A missing Content-Disposition reads as empty and fails this test, rejecting the whole form.
    if (!disposition.starts_with("form-data")) return std::nullopt;
    // A part without a name parameter gets an empty name rather than failing; filename stays
    // nullopt when absent, so an empty filename and no filename differ.
    part.name = header_parameter(disposition, "name").value_or("");
    part.filename = header_parameter(disposition, "filename");
    parts.push_back(std::move(part));
  }
}

// Server state shared by the accept loop, the connection coroutines and the public methods. Member
// order matters: acceptor is built on io and bound to port 0, and port is read from it afterwards,
// giving the port the system chose.
struct FakeWebhook::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::uint16_t port = acceptor.local_endpoint().port();
  std::thread thread;

  // Guards script and requests, the members used from both the server thread and callers; mutable
  // so the const requests() can lock it.
  mutable std::mutex mutex;
  std::deque<WebhookAnswer> script;
  std::vector<WebhookRequest> requests;

  // Pops the front scripted answer; once the script is empty, each request gets a default
  // WebhookAnswer of status 204 with no body and no fault.
  WebhookAnswer next_answer() {
    std::lock_guard lock(mutex);
    if (script.empty()) return WebhookAnswer{};
    WebhookAnswer answer = std::move(script.front());
    script.pop_front();
    return answer;
  }

  // Builds the WebhookRequest before locking, so only the push happens under the mutex. Parts are
  // filled only for a multipart/form-data type with a boundary parameter whose body split_form
  // accepts; otherwise parts stay empty and the raw body is still kept.
  void record(http::request<http::string_body> message) {
    WebhookRequest request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    for (const auto& field : message) request.headers.emplace_back(field.name_string(), field.value());
    request.body = std::move(message.body());
    const std::string type = request.header("Content-Type");
    if (type.starts_with("multipart/form-data")) {
      if (auto boundary = header_parameter(type, "boundary")) {
        if (auto parts = split_form(request.body, *boundary)) request.parts = std::move(*parts);
      }
    }
    std::lock_guard lock(mutex);
    requests.push_back(std::move(request));
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    // Allows bodies up to 256 MiB (256 << 20 bytes); a larger one fails the read, and the
    // connection ends unrecorded.
    parser.body_limit(std::uint64_t{256} << 20);
    auto read = co_await http::async_read(stream, buffer, parser, kUseTuple);
    // A read error, including the peer closing before a whole request arrives, ends the connection
    // without recording it or using up a scripted answer.
    if (std::get<0>(read)) co_return;
    record(parser.release());

    // Answers are taken in the order requests finish being read, which with several open
    // connections need not be the order they connected.
    WebhookAnswer answer = next_answer();
    switch (answer.fault) {
      case WebhookAnswer::Fault::Stall: {
        // Until the client gives up and closes.
        char sink[512];
        // Reads and discards whatever the client sends; only an error, such as end of stream when
        // the client closes, ends the coroutine.
        for (;;) {
          auto more = co_await stream.socket().async_read_some(asio::buffer(sink), kUseTuple);
          if (std::get<0>(more)) co_return;
        }
      }
      case WebhookAnswer::Fault::CloseMidAnswer: {
        // Announces the body size, or 16 for an empty body, and sends half of it. A 10-byte body
        // gives Content-Length 10 followed by 5 bytes; an empty body gives 16 followed by none.
        const std::size_t announced = answer.body.empty() ? 16 : answer.body.size();
        // The head is written as raw text rather than through Beast, so the Content-Length can
        // disagree with what is sent; the reason phrase is always Status and the type always JSON.
        std::string head = fmt::format("HTTP/1.1 {} Status\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n",
                                       answer.status, announced);
        head += answer.body.substr(0, announced / 2);
        auto written = co_await asio::async_write(stream.socket(), asio::buffer(head), kUseTuple);
        (void)written;
        // The write result is not checked; the socket is shut down and closed either way, cutting
        // the body off.
        beast::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream.socket().close(ignored);
        co_return;
      }
      case WebhookAnswer::Fault::None: {
        // Version 11 is HTTP/1.1 in Beast's encoding. prepare_payload sets Content-Length from the
        // body, and keep_alive(false) marks the connection to close, matching the one request each
        // connection serves.
        http::response<http::string_body> response{static_cast<http::status>(answer.status), 11};
        response.set(http::field::server, "fake-webhook");
        if (!answer.body.empty()) response.set(http::field::content_type, "application/json");
        response.body() = answer.body;
        response.keep_alive(false);
        response.prepare_payload();
        auto written = co_await http::async_write(stream, response, kUseTuple);
        (void)written;
        beast::error_code ignored;
        // Shuts down only the send side, ending the response while the client can still read it;
        // the socket closes when the stream leaves scope.
        stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        co_return;
      }
    }
  }

  // Accepts until the acceptor fails, as after refuse_connections closes it. Each connection runs
  // detached, so a stalled one does not hold up the others.
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto accepted = co_await acceptor.async_accept(kUseTuple);
      if (std::get<0>(accepted)) co_return;
      asio::co_spawn(io, serve(std::get<1>(std::move(accepted))), asio::detached);
    }
  }
};

// The accept loop is queued before the thread starts, so it is pending when run begins; run
// returns only after stop because the loop keeps work outstanding.
FakeWebhook::FakeWebhook() : impl_(std::make_unique<Impl>()) {
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

// Stopping io abandons pending coroutines, stalled connections included; join makes sure the
// thread no longer touches impl_ before it is destroyed.
FakeWebhook::~FakeWebhook() {
  impl_->io.stop();
  impl_->thread.join();
}

std::uint16_t FakeWebhook::port() const { return impl_->port; }

// The path is appended unchanged; no slash is added.
std::string FakeWebhook::url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", impl_->port, path); }

// Replaces any answers still queued rather than appending to them.
void FakeWebhook::script(std::vector<WebhookAnswer> answers) {
  std::lock_guard lock(impl_->mutex);
  impl_->script.assign(std::make_move_iterator(answers.begin()), std::make_move_iterator(answers.end()));
}

// Returns a copy taken under the lock, so callers can read it while the server keeps recording.
std::vector<WebhookRequest> FakeWebhook::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

// The acceptor is used by the io thread, so the close is posted there and the caller blocks until
// it has run; the promise on this stack outlives the handler because of that wait. Afterwards the
// pending accept fails and accept_loop ends, while connections already open are still served.
void FakeWebhook::refuse_connections() {
  std::promise<void> closed;
  asio::post(impl_->io, [this, &closed] {
    beast::error_code ignored;
    impl_->acceptor.close(ignored);
    closed.set_value();
  });
  closed.get_future().wait();
}

}  // namespace ovrel::testing

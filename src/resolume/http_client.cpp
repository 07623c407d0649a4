/*
 * Sends HTTP/1.1 requests as coroutines, each on a connection of its own. send_http either hands
 * the request straight to send_once or loops over redirects, resolving each Location against the
 * current URL and passing the time left to the next hop. send_once splits the URL into a Target,
 * looks the host up and connects over plain TCP or TLS, all against one deadline, then lets
 * exchange write the request and read the headers and the body. Failures before the headers arrive
 * come back as error text in the variant; failures while reading the body land in body_error.
 */
#include "resolume/http_client.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "resolume/name_lookup.h"

namespace ovrel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Awaited operations yield (error_code, result) instead of throwing, so each step checks its code
// and turns it into error text.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

asio::ssl::context& tls_context() {
  // Built once on first use, which is thread-safe for a function-local static, and never deleted,
  // so every stream that uses it can rely on it staying alive.
  static asio::ssl::context* ctx = [] {
    auto* c = new asio::ssl::context(asio::ssl::context::tls_client);
    c->set_default_verify_paths();
    c->set_verify_mode(asio::ssl::verify_peer);
    return c;
  }();
  return *ctx;
}

// A fresh context per request, trusting the system roots plus the given PEMs; a PEM that
// add_certificate_authority rejects throws, and that is returned as text instead.
std::variant<std::shared_ptr<asio::ssl::context>, std::string> tls_context_trusting(
    const std::vector<std::string>& extra_pem) {
  try {
    auto c = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    c->set_default_verify_paths();
    c->set_verify_mode(asio::ssl::verify_peer);
    for (const std::string& pem : extra_pem) c->add_certificate_authority(asio::buffer(pem));
    return c;
  } catch (const std::exception& e) {
    return fmt::format("TLS init failed: {}", e.what());
  }
}

struct Target {
  bool tls = false;
  std::string host;  // IPv6 without brackets
  std::string port;
  std::string path;

  // For example, host "::1" with port "8080" gives "[::1]:8080", and "example.org" gives
  // "example.org:443". The port is always written, even when it is the default.
  std::string host_header() const {
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + port;
  }
};

std::optional<Target> split_url(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::nullopt;
  Target t;
  std::string scheme(parsed->scheme());
  if (scheme == "https") t.tls = true;
  else if (scheme != "http") return std::nullopt;
  t.host = parsed->encoded_host_address();
  // The brackets are stripped so that name lookup, SNI and host checks get the bare address;
  // host_header puts them back.
  if (t.host.size() >= 2 && t.host.front() == '[' && t.host.back() == ']') t.host = t.host.substr(1, t.host.size() - 2);
  if (t.host.empty()) return std::nullopt;
  t.port = parsed->has_port() ? std::string(parsed->port()) : (t.tls ? "443" : "80");
  t.path = std::string(parsed->encoded_target());
  if (t.path.empty()) t.path = "/";
  return t;
}

std::string describe(const beast::error_code& ec) {
  // The deadline of beast::tcp_stream shows up as timeout, and a cancelled operation as
  // operation_aborted; both read as a time-out.
  if (ec == beast::error::timeout || ec == asio::error::operation_aborted) return "operation timed out";
  return ec.message();
}

// Any other text, lowercase "put" included, is sent as GET.
http::verb verb_of(const std::string& method) {
  if (method == "PUT") return http::verb::put;
  if (method == "POST") return http::verb::post;
  if (method == "DELETE") return http::verb::delete_;
  return http::verb::get;
}

template <class Stream>
asio::awaitable<std::variant<HttpResponse, std::string>> exchange(Stream& stream, HttpRequest& request,
                                                                   const Target& target) {
  http::request<http::string_body> req{verb_of(request.method), target.path, 11};
  req.set(http::field::host, target.host_header());
  req.set(http::field::user_agent, "Ovrel");
  if (request.content_type) req.set(http::field::content_type, *request.content_type);
  // A GET with no body gets no Content-Length. Every other method gets one from prepare_payload,
  // so an empty PUT or DELETE is sent with "Content-Length: 0".
  if (!request.body.empty() || req.method() != http::verb::get) {
    req.body() = std::move(request.body);  // megabytes for a feedback post: not copied on the I/O thread
    req.prepare_payload();
  }
  auto [write_ec, written] = co_await http::async_write(stream, req, kUseTuple);
  if (write_ec) co_return fmt::format("error sending request for url ({}): {}", request.url, describe(write_ec));

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(request.body_limit);
  // Headers larger than 64 KiB, or a body over request.body_limit, make the read fail.
  parser.header_limit(64 * 1024);
  auto [header_ec, header_bytes] = co_await http::async_read_header(stream, buffer, parser, kUseTuple);
  if (header_ec) co_return fmt::format("error sending request for url ({}): {}", request.url, describe(header_ec));

  HttpResponse response;
  response.status = parser.get().result_int();
  auto ct = parser.get().find(http::field::content_type);
  if (ct != parser.get().end()) response.content_type = std::string(ct->value());
  auto location = parser.get().find(http::field::location);
  if (location != parser.get().end()) response.location = std::string(location->value());
  // The parser can already be done after the headers, as with a 204 or "Content-Length: 0", and
  // then no body read is awaited.
  if (!parser.is_done()) {
    auto [body_ec, body_bytes] = co_await http::async_read(stream, buffer, parser, kUseTuple);
    if (body_ec) response.body_error = fmt::format("error decoding response body: {}", describe(body_ec));
  }
  // When the body failed, the partly read body is dropped and body stays empty.
  if (!response.body_error) response.body = std::move(parser.get().body());
  co_return response;
}

asio::awaitable<std::variant<HttpResponse, std::string>> send_once(HttpRequest request) {
  auto target = split_url(request.url);
  if (!target) co_return fmt::format("builder error for url ({}): invalid URL", request.url);
  if (!request.timeout) co_return fmt::format("builder error for url ({}): no time-out given", request.url);
  auto executor = co_await asio::this_coro::executor;
  // One absolute deadline covers lookup, connect, handshake, write and read, because expires_at
  // takes this time point rather than a duration.
  const auto deadline = std::chrono::steady_clock::now() + *request.timeout;

  std::string host = target->host;
  std::string port = target->port;
  LookupOutcome looked_up = co_await lookup_host(std::move(host), std::move(port), deadline);
  if (std::holds_alternative<LookupTimedOut>(looked_up)) {
    co_return fmt::format("error sending request for url ({}): operation timed out", request.url);
  }
  if (auto* failed = std::get_if<LookupFailed>(&looked_up)) {
    co_return fmt::format("error sending request for url ({}): {}", request.url, failed->message);
  }
  // The two failure alternatives have been ruled out above, so index 0 holds the endpoints.
  const std::vector<tcp::endpoint> endpoints = std::get<0>(std::move(looked_up));
  if (endpoints.empty()) {
    co_return fmt::format("error sending request for url ({}): could not resolve to any address", request.url);
  }

  if (!target->tls) {
    beast::tcp_stream stream(executor);
    stream.expires_at(deadline);
    auto [connect_ec, ep] = co_await stream.async_connect(endpoints, kUseTuple);
    if (connect_ec) {
      co_return fmt::format("error sending request for url ({}): {}", request.url, describe(connect_ec));
    }
    auto result = co_await exchange(stream, request, *target);
    beast::error_code ignored;
    // The answer is already in hand, so an error while shutting down is ignored.
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    co_return result;
  }

  std::shared_ptr<asio::ssl::context> own_context;
  if (!request.extra_trusted_ca_pem.empty()) {
    auto made = tls_context_trusting(request.extra_trusted_ca_pem);
    if (auto* failure = std::get_if<std::string>(&made)) {
      co_return fmt::format("error sending request for url ({}): {}", request.url, *failure);
    }
    own_context = std::get<std::shared_ptr<asio::ssl::context>>(std::move(made));
  }
  // own_context lives until the coroutine ends, so the stream's reference to it stays valid.
  beast::ssl_stream<beast::tcp_stream> stream(executor, own_context ? *own_context : tls_context());
  beast::get_lowest_layer(stream).expires_at(deadline);
  // SNI has to be set before the handshake. The verify callback then checks the certificate
  // against the same host, whether it is a name or an address.
  if (!SSL_set_tlsext_host_name(stream.native_handle(), target->host.c_str())) {
    co_return fmt::format("error sending request for url ({}): cannot set TLS server name", request.url);
  }
  stream.set_verify_callback(asio::ssl::host_name_verification(target->host));
  auto [connect_ec, ep] = co_await beast::get_lowest_layer(stream).async_connect(endpoints, kUseTuple);
  if (connect_ec) {
    co_return fmt::format("error sending request for url ({}): {}", request.url, describe(connect_ec));
  }
  auto [handshake_ec] = co_await stream.async_handshake(asio::ssl::stream_base::client, kUseTuple);
  if (handshake_ec) {
    co_return fmt::format("error sending request for url ({}): {}", request.url, describe(handshake_ec));
  }
  auto result = co_await exchange(stream, request, *target);
  co_return result;
}

bool is_redirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

asio::awaitable<std::variant<HttpResponse, std::string>> send_http(HttpRequest request) {
  // Without redirects no deadline is needed here: send_once checks the time-out itself.
  if (request.max_redirects == 0) {
    auto single = co_await send_once(std::move(request));
    co_return single;
  }
  if (!request.timeout) co_return fmt::format("builder error for url ({}): no time-out given", request.url);
  const auto deadline = std::chrono::steady_clock::now() + *request.timeout;
  // With max_redirects 2, the third redirect answer returns "too many redirects (more than 2)"
  // without being followed.
  for (unsigned redirects = 0;; ++redirects) {
    // send_once takes its request by value and exchange moves the body out, so each hop works on a
    // copy and the body stays in request for the next hop.
    HttpRequest hop = request;
    auto outcome = co_await send_once(std::move(hop));
    auto* response = std::get_if<HttpResponse>(&outcome);
    // Errors, answers that are not redirects, and redirects without a Location all go back to the
    // caller as they are.
    if (response == nullptr || !is_redirect(response->status) || !response->location) co_return outcome;
    if (redirects == request.max_redirects) co_return fmt::format("too many redirects (more than {})", redirects);

    auto base = boost::urls::parse_uri(request.url);
    auto reference = boost::urls::parse_uri_reference(*response->location);
    if (!base || !reference) co_return std::string("invalid redirect location");
    boost::urls::url next;
    if (!boost::urls::resolve(*base, *reference, next)) co_return std::string("invalid redirect location");
    next.remove_fragment();
    request.url = std::string(next.buffer());
    if (request.accept_redirect) {
      if (auto refusal = request.accept_redirect(request.url)) co_return std::move(*refusal);
    }
    // What browsers do: a 303, and a 301 or 302 of a POST, become a GET without a body.
    if (response->status == 303 || ((response->status == 301 || response->status == 302) && request.method == "POST")) {
      request.method = "GET";
      request.body.clear();
      request.content_type.reset();
    }
    // Rounding up counts 0.4 ms left as 1 ms rather than 0. Every hop gets only what remains of
    // the first time-out.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds::zero()) co_return std::string("operation timed out");
    request.timeout = left;
  }
}

}  // namespace ovrel

#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace ovrel {

struct HttpRequest {
  std::string method;  // "GET", "PUT", "POST", "DELETE"
  std::string url;     // http:// or https://
  std::optional<std::string> content_type;
  std::string body;
  // The whole exchange, name lookup included; each caller gives its own (none: the request is refused).
  std::optional<std::chrono::milliseconds> timeout;
  std::size_t body_limit = std::size_t{512} << 20;
  // PEM certificates trusted beside the system's for this request only (tests' own authorities).
  std::vector<std::string> extra_trusted_ca_pem;
  // Redirects (301, 302, 303, 307, 308) followed within the same time-out, at most this many; 0 hands
  // them back as answers.
  unsigned max_redirects = 0;
  // Asked before each redirect is followed, with its absolute URL; a text refuses it and becomes the
  // request's error.
  std::function<std::optional<std::string>(const std::string& url)> accept_redirect;
};

struct HttpResponse {
  unsigned status = 0;
  // The Content-Type header as received, absent when the answer has none.
  std::optional<std::string> content_type;
  // The Location header, absent when the answer has none.
  std::optional<std::string> location;
  std::string body;
  // Set when the headers arrived but the body could not be read (too large, cut off, timed out).
  std::optional<std::string> body_error;
};

// Sends one request on a connection of its own and reads the answer, all within the request's time-out.
// TLS verifies the peer certificate and host name and sends SNI. A failure before the answer's headers
// arrive is returned as the client's error text.
boost::asio::awaitable<std::variant<HttpResponse, std::string>> send_http(HttpRequest request);

}  // namespace ovrel

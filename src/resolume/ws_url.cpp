/*
 * Turns a WebSocket URL into what a connection needs: TLS or not, the host to resolve, the port,
 * the Host header and the request target. Parse failures and a missing host come back as
 * connection errors.
 */
#include "resolume/ws_url.h"

#include <boost/url/parse.hpp>

namespace ovrel {

Result<WsTarget> parse_ws_target(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return AppError::connection("Invalid websocket URL: " + parsed.error().message());
  WsTarget target;
  target.tls = parsed->scheme() == "wss";
  target.host = std::string(parsed->encoded_host_address());
  // Bracketed IPv6 such as "[::1]" becomes "::1" here, while the Host header built below keeps the
  // brackets.
  if (target.host.size() >= 2 && target.host.front() == '[' && target.host.back() == ']') {
    target.host = target.host.substr(1, target.host.size() - 2);
  }
  if (!parsed->has_authority() || target.host.empty()) return AppError::connection("WebSocket URL missing host");
  const bool has_port = parsed->has_port() && !parsed->port().empty();
  target.port = has_port ? std::string(parsed->port()) : (target.tls ? "443" : "80");
  target.host_header = std::string(parsed->encoded_host());
  if (has_port) target.host_header += ":" + target.port;
  target.request_target = std::string(parsed->encoded_target());
  if (target.request_target.empty()) target.request_target = "/";
  return target;
}

}  // namespace ovrel

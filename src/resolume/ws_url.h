#pragma once

#include <string>
#include <string_view>

#include "base/app_error.h"

namespace ovrel {

// Where a WebSocket URL leads and what its opening request carries.
struct WsTarget {
  bool tls = false;          // the scheme is exactly "wss"
  std::string host;          // to resolve and to name in TLS (IPv6 without brackets)
  std::string port;          // as written, else 443 for wss and 80 otherwise
  std::string host_header;   // the authority without user information
  std::string request_target;  // path and query, "/" when both are empty
};

// Connection "Invalid websocket URL: {}" or "WebSocket URL missing host".
Result<WsTarget> parse_ws_target(std::string_view url);

}  // namespace ovrel

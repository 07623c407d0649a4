#pragma once

// Name lookup for the connections to Resolume, held to the caller's deadline.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

namespace ovrel {

struct LookupTimedOut {};
// The resolver's own error text.
struct LookupFailed {
  std::string message;
};
using LookupOutcome = std::variant<std::vector<boost::asio::ip::tcp::endpoint>, LookupTimedOut, LookupFailed>;

// The addresses of `host` (an IPv6 address without brackets) for `port`, in the resolver's order.
// An address written as such needs no lookup. A name goes to the system's resolver on a thread of its
// own, so a lookup that hangs holds up no other; when `deadline` passes first, the lookup is abandoned:
// the caller gets LookupTimedOut then, and the answer, whenever it comes, is dropped.
boost::asio::awaitable<LookupOutcome> lookup_host(std::string host, std::string port,
                                                  std::chrono::steady_clock::time_point deadline);

// Lookups started while this is set ask only this name server (IPv4, any port) instead of the system's,
// and wait for it as long as the C library allows (about a minute). For tests, which point it at a
// loopback socket; works where the C library's resolver is configured per thread (glibc), and is ignored
// elsewhere.
void set_lookup_name_server(std::optional<boost::asio::ip::udp::endpoint> server);

// Lookups whose threads are still running, abandoned ones included.
std::size_t lookups_in_flight();

}  // namespace ovrel

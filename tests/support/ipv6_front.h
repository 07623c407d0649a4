#pragma once

#include <cstdint>
#include <memory>

namespace ovrel::testing {

// Relays TCP connections from [::1] on a port of its own to 127.0.0.1:backend_port, bytes unchanged both
// ways, so a server that listens only on IPv4 loopback can be reached over IPv6. Runs on a thread of its
// own.
class Ipv6Front {
 public:
  explicit Ipv6Front(std::uint16_t backend_port);
  ~Ipv6Front();
  Ipv6Front(const Ipv6Front&) = delete;
  Ipv6Front& operator=(const Ipv6Front&) = delete;

  std::uint16_t port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ovrel::testing

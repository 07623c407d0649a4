#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ovrel::testing {

// A TCP server on 127.0.0.1 that reads one request header per connection and answers it with `answer`,
// then keeps the connection open. Runs on a thread of its own.
class CannedHttpServer {
 public:
  explicit CannedHttpServer(std::string answer);
  ~CannedHttpServer();
  CannedHttpServer(const CannedHttpServer&) = delete;
  CannedHttpServer& operator=(const CannedHttpServer&) = delete;

  std::uint16_t port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One WebSocket frame as a client put it on the wire, unmasked.
struct RawFrame {
  bool fin = false;
  std::uint8_t opcode = 0;
  bool masked = false;
  std::string payload;
};

// A WebSocket server that accepts one upgrade by hand and keeps every byte the client sends afterwards,
// so tests can see the client's framing. Runs on a thread of its own.
class RawWsPeer {
 public:
  RawWsPeer();
  ~RawWsPeer();
  RawWsPeer(const RawWsPeer&) = delete;
  RawWsPeer& operator=(const RawWsPeer&) = delete;

  std::uint16_t port() const;
  std::string ws_url() const;
  // The complete frames received so far (a partial last frame is left out).
  std::vector<RawFrame> frames() const;
  bool wait_for_frames(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ovrel::testing

#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>

namespace ovrel {

// Keeps the broadcast monitor away from the HTTP upgrade exchange at the start of a WebSocket session:
// everything up to the end of the server's answer header (CR LF CR LF) is held back, everything after it
// is WebSocket frames. Shared between the stream and whoever opens the session.
class UpgradeObservation {
 public:
  // Where in these bytes, just read, the WebSocket frames begin (`size` when they hold none).
  std::size_t frames_offset(const unsigned char* data, std::size_t size);

  // From now on every byte read is WebSocket frames.
  void end();
  bool ended() const { return ended_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> ended_{false};
  std::mutex mutex_;
  std::optional<std::string> header_ = std::string();
  std::size_t scan_position_ = 0;
};

}  // namespace ovrel

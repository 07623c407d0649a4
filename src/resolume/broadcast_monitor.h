#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "resolume/broadcast_monitor_event.h"
#include "resolume/top_level_key_scanner.h"

namespace ovrel {

// Wall-clock milliseconds since 1970-01-01 UTC; 0 when the clock reads earlier.
std::uint64_t now_ms();

// What the monitor learnt of one text message of the session.
struct TextMessageInfo {
  bool is_broadcast = false;      // a complete composition broadcast
  std::uint64_t broadcast_id = 0; // its id when it is one
};

// Watches the raw bytes of the WebSocket session, below the WebSocket client, and recognises composition
// broadcasts by their top-level keys "layers" and "columns" while they arrive. One instance serves the
// whole run; each session's MonitoredStream feeds it, and connecting or ending a session resets it.
//
// Text messages are numbered from 1 after each reset, in the order their first frame arrives, and a
// broadcast's id is its number. The WebSocket client reads ahead of its caller, so the monitor may have
// finished message n + 1 before the reader is handed message n: the reader therefore counts the text
// messages it receives and asks by that number (`take_message_info`), never for "the oldest".
class BroadcastMonitor {
 public:
  using Clock = std::function<std::uint64_t()>;

  explicit BroadcastMonitor(Clock clock = {});
  BroadcastMonitor(const BroadcastMonitor&) = delete;
  BroadcastMonitor& operator=(const BroadcastMonitor&) = delete;

  // Feeds WebSocket frame bytes, as read, to the frame parser; appends the events they cause. Never
  // waits for anything but the monitor's own short locks.
  void observe_ws_bytes(const unsigned char* data, std::size_t size, std::vector<BroadcastMonitorEvent>& events);

  // For the reader, once per text message it receives, with that message's number (1 for the first
  // text message of the session). Forgets the answer and those of earlier messages.
  TextMessageInfo take_message_info(std::uint64_t ordinal);

  // Complete broadcasts not yet taken, oldest first.
  std::vector<std::uint64_t> completed_compositions() const;

  // Parameter propagation holds its writes back while either flag is set.
  bool is_receiving() const { return is_receiving_.load(std::memory_order_acquire); }
  bool is_processing() const { return is_processing_.load(std::memory_order_acquire); }
  bool is_busy() const { return is_receiving() || is_processing(); }
  // Set and cleared by the state worker around applying a broadcast.
  void set_processing(bool processing) { is_processing_.store(processing, std::memory_order_release); }

  // Text messages begun since the last reset.
  std::uint64_t message_count() const { return message_counter_.load(std::memory_order_acquire); }

  // Forgets everything: flags, numbering, completed broadcasts and any frame half read.
  void reset();

 private:
  struct FrameParser {
    static constexpr std::uint8_t kExpectingHeader = 2;

    unsigned char header[14];
    std::size_t header_length = 0;
    std::vector<unsigned char> unmask_buffer;
    bool in_text_message = false;  // a text message is being scanned
    TopLevelKeyScanner scanner;
    std::uint64_t broadcast_id = 0;
    std::uint64_t started_at_ms = 0;
    bool saw_layers = false;
    bool saw_columns = false;
    bool started_sent = false;
    enum class Decision : std::uint8_t { Open, Broadcast, NotBroadcast } decision = Decision::Open;
    std::uint64_t remaining = 0;
    std::uint64_t consumed = 0;
    std::uint8_t opcode = 0;
    bool masked = false;
    unsigned char mask[4] = {0, 0, 0, 0};
    std::uint8_t frame_state = kExpectingHeader;  // else the FIN bit of the frame being read
  };

  // False while the header is incomplete; consumes header bytes from data[i..].
  bool read_header(const unsigned char* data, std::size_t size, std::size_t& i);
  void take_payload(const unsigned char* data, std::size_t n, std::uint64_t offset,
                    std::vector<BroadcastMonitorEvent>& events);
  void scan_keys(const unsigned char* data, std::size_t n, std::vector<BroadcastMonitorEvent>& events);
  // False when the message's scan is over.
  bool evaluate_key(std::string_view key, std::vector<BroadcastMonitorEvent>& events);
  void mark_receive_started(std::vector<BroadcastMonitorEvent>& events);
  void end_message(std::vector<BroadcastMonitorEvent>& events);

  Clock clock_;
  std::mutex parser_mutex_;
  FrameParser parser_;
  std::atomic<std::uint64_t> message_counter_{0};
  mutable std::mutex completed_mutex_;
  std::deque<std::uint64_t> completed_;
  std::atomic<bool> is_receiving_{false};
  std::atomic<bool> is_processing_{false};
};

}  // namespace ovrel

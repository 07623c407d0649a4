/*
 * Follows WebSocket frames across reads and scans text payloads for top-level keys, telling
 * composition broadcasts from other messages while they still arrive. observe_ws_bytes drives the
 * frame state machine under parser_mutex_. read_header gathers a possibly split header,
 * take_payload unmasks the payload and passes it to scan_keys, and evaluate_key judges each key,
 * raising the receiving flag through mark_receive_started. At a final frame, end_message records
 * complete broadcasts in completed_, which has its own mutex and which take_message_info drains by
 * ordinal.
 */
#include "resolume/broadcast_monitor.h"

#include <algorithm>
#include <chrono>
#include <utility>


namespace ovrel {

namespace {

constexpr std::uint8_t kContinuation = 0;
constexpr std::uint8_t kText = 1;

}  // namespace

// A negative count, from a clock set before the epoch, becomes 0 instead of wrapping through the
// unsigned cast.
std::uint64_t now_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

// An empty Clock falls back to now_ms, so clock_ is always callable.
BroadcastMonitor::BroadcastMonitor(Clock clock) : clock_(clock ? std::move(clock) : Clock(&now_ms)) {}

void BroadcastMonitor::observe_ws_bytes(const unsigned char* data, std::size_t size,
                                        std::vector<BroadcastMonitorEvent>& events) {
  std::lock_guard lock(parser_mutex_);
  FrameParser& p = parser_;
  std::size_t i = 0;
  while (true) {
    // Between frames the header must be complete first. A header split across reads keeps its
    // bytes in p.header, and the call returns until more bytes arrive.
    if (p.frame_state == FrameParser::kExpectingHeader && !read_header(data, size, i)) return;
    const std::size_t available = size - i;
    // A frame with payload still to come waits for the next read; an empty one ends here and now, so
    // that a message is known to the monitor before the client can hand it out.
    if (available == 0 && p.remaining != 0) return;
    // Takes the part of the payload present in this read, capped at what the frame still owes.
    // With remaining 100 and 40 bytes left, it takes 40 and leaves 60. The min is done in 64 bits,
    // so a large frame length is not truncated.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(available, p.remaining));
    const std::uint64_t offset = p.consumed;
    p.remaining -= n;
    p.consumed += n;
    // Only text and continuation payload reach the scanner; control frames are stepped over.
    // take_payload ignores continuation payload while no text message is open.
    if (p.opcode == kContinuation || p.opcode == kText) take_payload(data + i, n, offset, events);
    i += n;
    if (p.remaining == 0) {
      // frame_state holds the FIN bit, 1 or 0, while payload is read, and kExpectingHeader (2)
      // between frames.
      const bool fin = p.frame_state == 1;
      p.frame_state = FrameParser::kExpectingHeader;
      // Control frames also carry FIN, so the opcode check keeps them from ending a text message
      // they arrive within.
      if (fin && (p.opcode == kContinuation || p.opcode == kText)) end_message(events);
    }
    // When bytes remain, the loop goes on to the next frame's header, so one read can complete
    // several frames.
    if (i == size) return;
  }
}

bool BroadcastMonitor::read_header(const unsigned char* data, std::size_t size, std::size_t& i) {
  FrameParser& p = parser_;
  while (p.header_length < 2) {
    if (i == size) return false;
    p.header[p.header_length++] = data[i++];
  }
  // The low seven bits give the length, and 126 or 127 means a 16- or 64-bit length follows. Byte
  // 0xFE has the mask bit set and code 126, so header_size is 2 + 2 + 4 = 8.
  const std::uint8_t length_code = p.header[1] & 0x7F;
  const bool masked = (p.header[1] & 0x80) != 0;
  const std::size_t length_bytes = length_code == 126 ? 2 : length_code == 127 ? 8 : 0;
  const std::size_t header_size = 2 + length_bytes + (masked ? 4 : 0);
  // Copies only the header bytes still missing that this read contains. The header buffer holds
  // the 2 + 8 + 4 = 14 byte maximum.
  const std::size_t take = std::min(header_size - p.header_length, size - i);
  std::copy_n(data + i, take, p.header + p.header_length);
  p.header_length += take;
  i += take;
  if (p.header_length < header_size) return false;

  std::uint64_t length = length_code;
  if (length_bytes != 0) {
    length = 0;
    // The extended length is big-endian: bytes 0x01 0x00 give 256.
    for (std::size_t k = 0; k < length_bytes; ++k) length = (length << 8) | p.header[2 + k];
  }
  p.remaining = length;
  p.consumed = 0;
  p.opcode = p.header[0] & 0x0F;
  p.masked = masked;
  if (masked) std::copy_n(p.header + 2 + length_bytes, 4, p.mask);
  p.frame_state = (p.header[0] & 0x80) != 0 ? 1 : 0;
  // Reset so that the next frame's header is gathered from its first byte.
  p.header_length = 0;
  return true;
}

void BroadcastMonitor::take_payload(const unsigned char* data, std::size_t n, std::uint64_t offset,
                                    std::vector<BroadcastMonitorEvent>& events) {
  FrameParser& p = parser_;
  // Only the first bytes of a text frame open a new message, including an empty text frame.
  // Continuation frames keep the current id and scan state.
  if (p.opcode == kText && offset == 0) {
    // A text frame while another text message is open is a broken stream; still, what that message
    // raised must not outlive it.
    if (p.in_text_message && p.started_sent && !(p.saw_layers && p.saw_columns)) {
      is_receiving_.store(false, std::memory_order_release);
      events.push_back(BroadcastMonitorEvent::receive_finished(p.broadcast_id));
    }
    // fetch_add returns the old value, so after a reset the first text message gets 0 + 1 = 1.
    p.broadcast_id = message_counter_.fetch_add(1, std::memory_order_acq_rel) + 1;
    p.started_at_ms = clock_();
    p.in_text_message = true;
    p.scanner.reset();
    p.saw_layers = false;
    p.saw_columns = false;
    p.started_sent = false;
    p.decision = FrameParser::Decision::Open;
  }
  // Scanning stops once the message is ruled out or both keys are seen, since nothing more can
  // change its outcome.
  if (n == 0 || !p.in_text_message || p.decision == FrameParser::Decision::NotBroadcast ||
      (p.saw_layers && p.saw_columns)) {
    return;
  }
  if (p.masked) {
    p.unmask_buffer.resize(n);
    // The mask index uses the payload offset, so a frame split across reads keeps its place in the
    // four-byte mask. Offset 6 starts at mask byte 2.
    for (std::size_t k = 0; k < n; ++k) p.unmask_buffer[k] = data[k] ^ p.mask[(offset + k) & 3];
    data = p.unmask_buffer.data();
  }
  scan_keys(data, n, events);
}

void BroadcastMonitor::scan_keys(const unsigned char* data, std::size_t n, std::vector<BroadcastMonitorEvent>& events) {
  TopLevelKeyScanner& scanner = parser_.scanner;
  std::size_t position = 0;
  while (position < n) {
    // scan returns how many bytes it consumed, and the loop resumes from there, so every key the
    // scanner completes in this chunk is evaluated.
    position += scanner.scan(data + position, n - position);
    if (scanner.has_key() && !evaluate_key(scanner.key(), events)) return;
  }
}

bool BroadcastMonitor::evaluate_key(std::string_view key, std::vector<BroadcastMonitorEvent>& events) {
  FrameParser& p = parser_;
  // Keys are compared as bytes: a key whose bytes are not valid UTF-8 cannot equal any of these anyway.
  if (key == "layers") {
    p.saw_layers = true;
    p.decision = FrameParser::Decision::Broadcast;
    mark_receive_started(events);
  } else if (key == "columns") {
    p.saw_columns = true;
    p.decision = FrameParser::Decision::Broadcast;
    mark_receive_started(events);
  } else if (key == "type") {
    if (p.decision != FrameParser::Decision::Broadcast) {
      p.decision = FrameParser::Decision::NotBroadcast;
      return false;
    }
  }
  // Returns false once both keys are seen, which ends the scan.
  return !(p.saw_layers && p.saw_columns);
}

void BroadcastMonitor::mark_receive_started(std::vector<BroadcastMonitorEvent>& events) {
  FrameParser& p = parser_;
  // Raised at most once per message, with the time its first text frame arrived, however many keys
  // trigger it.
  if (p.started_sent) return;
  p.started_sent = true;
  is_receiving_.store(true, std::memory_order_release);
  events.push_back(BroadcastMonitorEvent::receive_started(p.broadcast_id, p.started_at_ms));
}

void BroadcastMonitor::end_message(std::vector<BroadcastMonitorEvent>& events) {
  FrameParser& p = parser_;
  // A final continuation frame while no text message is open ends nothing.
  if (!p.in_text_message) return;
  p.in_text_message = false;
  if (p.saw_layers && p.saw_columns) {
    // This is normally already sent from evaluate_key; the call makes sure started precedes
    // finished for every completed broadcast.
    mark_receive_started(events);
    {
      std::lock_guard lock(completed_mutex_);
      completed_.push_back(p.broadcast_id);
    }
  } else if (!p.started_sent) {
    return;
  }
  // A message that raised the receiving state and turned out not to be a broadcast clears it too:
  // otherwise one odd message would hold parameter sync back for the rest of the session.
  is_receiving_.store(false, std::memory_order_release);
  events.push_back(BroadcastMonitorEvent::receive_finished(p.broadcast_id));
}

TextMessageInfo BroadcastMonitor::take_message_info(std::uint64_t ordinal) {
  std::lock_guard lock(completed_mutex_);
  while (!completed_.empty() && completed_.front() < ordinal) completed_.pop_front();
  if (completed_.empty() || completed_.front() != ordinal) return {};
  completed_.pop_front();
  return {true, ordinal};
}

std::vector<std::uint64_t> BroadcastMonitor::completed_compositions() const {
  std::lock_guard lock(completed_mutex_);
  return {completed_.begin(), completed_.end()};
}

void BroadcastMonitor::reset() {
  is_receiving_.store(false, std::memory_order_release);
  is_processing_.store(false, std::memory_order_release);
  message_counter_.store(0, std::memory_order_release);
  {
    std::lock_guard lock(completed_mutex_);
    completed_.clear();
  }
  // completed_mutex_ is released before parser_mutex_ is taken, so reset never holds both locks at
  // once.
  std::lock_guard lock(parser_mutex_);
  // The scanner, decision and key flags are left as they are; take_payload resets them when the
  // next text message starts.
  parser_.header_length = 0;
  parser_.unmask_buffer.clear();
  parser_.unmask_buffer.shrink_to_fit();
  parser_.in_text_message = false;
  parser_.remaining = 0;
  parser_.consumed = 0;
  parser_.frame_state = FrameParser::kExpectingHeader;
}

}  // namespace ovrel

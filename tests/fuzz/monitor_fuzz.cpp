// Random bytes in random reads through the upgrade observation and the broadcast monitor: whatever the
// bytes, the monitor never crashes, and how the bytes are cut into reads never changes what it reports.
// The fast key scanner is also held against the byte-wise rules on the same bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "../support/reference_key_scanner.h"
#include "resolume/broadcast_monitor.h"
#include "resolume/top_level_key_scanner.h"
#include "resolume/upgrade_observation.h"

namespace {

// Everything one run observes. The defaulted equality compares every field, so a run fed the whole
// buffer and a run fed random reads must agree on events, completed compositions, broadcast flags,
// message count and receiving state.
struct Report {
  std::vector<ovrel::BroadcastMonitorEvent> events;
  std::vector<std::uint64_t> completed;
  std::vector<bool> broadcasts;
  std::uint64_t messages = 0;
  bool receiving = false;

  bool operator==(const Report&) const = default;
};

// A constant clock keeps any time the monitor records identical between the two runs, so the way
// the bytes are cut is the only thing that differs.
std::uint64_t fixed_clock() { return 42; }

// With seed zero the bytes go in as a single read. Otherwise each step of the generator picks a
// read of 1 to 64 bytes. When upgrade is false the observation is ended before any bytes arrive.
Report run(const unsigned char* data, std::size_t size, bool upgrade, std::uint32_t seed) {
  ovrel::BroadcastMonitor monitor(&fixed_clock);
  ovrel::UpgradeObservation observation;
  if (!upgrade) observation.end();
  Report report;
  std::size_t at = 0;
  while (at < size) {
    std::size_t chunk = size - at;
    if (seed != 0) {
      // The high bits of the new seed pick the read length. For example, seed 1 becomes
      // 1103527590, whose upper half is 16838, and 16838 % 64 + 1 gives a read of 7 bytes.
      seed = seed * 1103515245u + 12345u;
      chunk = std::min<std::size_t>(chunk, 1 + (seed >> 16) % 64);
    }
    // frames_offset reports where frame bytes start within this read. Only the bytes from that
    // offset on reach the monitor, and a result at or past chunk keeps the whole read from it.
    const std::size_t offset = observation.frames_offset(data + at, chunk);
    if (offset < chunk) monitor.observe_ws_bytes(data + at + offset, chunk - offset, report.events);
    at += chunk;
  }
  report.completed = monitor.completed_compositions();
  report.messages = monitor.message_count();
  report.receiving = monitor.is_receiving();
  // Ordinals start at 1 and stop at 4096, so an input holding many messages cannot grow the loop
  // or the report without bound. A message taken as a broadcast must carry its own ordinal as its
  // broadcast id, or the run traps.
  for (std::uint64_t ordinal = 1; ordinal <= report.messages && ordinal <= 4096; ++ordinal) {
    const ovrel::TextMessageInfo info = monitor.take_message_info(ordinal);
    if (info.is_broadcast && info.broadcast_id != ordinal) __builtin_trap();
    report.broadcasts.push_back(info.is_broadcast);
  }
  return report;
}

// The reference scanner gets all the bytes at once, while the fast scanner gets reads of 1 to 300
// bytes. scan returns how many bytes it consumed, so each read is rescanned from that point, and
// every key it reports is collected. The key lists and the final depths must match.
void check_scanner(const unsigned char* data, std::size_t size, std::uint32_t seed) {
  ovrel::testing::ReferenceKeyScanner reference;
  reference.feed(std::string_view(reinterpret_cast<const char*>(data), size));
  ovrel::TopLevelKeyScanner scanner;
  std::vector<std::string> keys;
  std::size_t at = 0;
  while (at < size) {
    seed = seed * 1103515245u + 12345u;
    const std::size_t chunk = std::min<std::size_t>(size - at, 1 + (seed >> 16) % 300);
    std::size_t done = 0;
    while (done < chunk) {
      done += scanner.scan(data + at + done, chunk - done);
      if (scanner.has_key()) keys.emplace_back(scanner.key());
    }
    at += chunk;
  }
  if (keys != reference.keys() || scanner.depth() != reference.depth()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first five bytes are a header. Bit 0 of the first byte chooses whether an upgrade is
  // observed, and the next four bytes form a big-endian seed. Or-ing in 1 keeps the seed from
  // being zero, which would make the second run a single read like the first.
  if (size < 5) return 0;
  const bool upgrade = (data[0] & 1) != 0;
  const std::uint32_t seed = (std::uint32_t{data[1]} << 24 | std::uint32_t{data[2]} << 16 |
                              std::uint32_t{data[3]} << 8 | data[4]) | 1u;
  data += 5;
  size -= 5;
  const Report whole = run(data, size, upgrade, 0);
  const Report chunked = run(data, size, upgrade, seed);
  if (!(whole == chunked)) __builtin_trap();
  check_scanner(data, size, seed);
  return 0;
}

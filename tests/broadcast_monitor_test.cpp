/*
 * These tests cover a monitor that reads the raw WebSocket bytes from Resolume and judges, from
 * the top-level keys of each text message, whether it is a full composition broadcast. It raises a
 * receiving state while such a message is still arriving. observe pushes bytes through a
 * MonitoredStream over a ChunkedSource, which ends each read at a chosen boundary. It then
 * collects the events sent on the channel, the monitor's queue of completed broadcast ids, its
 * receiving flag and the per-message info by ordinal. Other tests drive TopLevelKeyScanner
 * directly and against a reference scanner, and the delivery tests feed a worker queue that is
 * full, closed, left without a runtime, or holding another item type.
 */
#include "resolume/broadcast_event_delivery.h"
#include "resolume/broadcast_monitor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>

#include "resolume/monitored_stream.h"
#include "resolume/top_level_key_scanner.h"
#include "runtime/channel.h"
#include "support/log_capture.h"
#include "support/reference_key_scanner.h"
#include "support/runtime_fixture.h"
#include "support/ws_frames.h"

namespace ovrel {
namespace {

using testing::WsLength;
using testing::WsOpcode;
using testing::ws_frame;
using testing::ws_text;
using testing::ws_upgrade_answer;
using Event = BroadcastMonitorEvent;

// Every start event carries this timestamp through fixed_clock, so expected events can be written
// out exactly.
constexpr std::uint64_t kClockMs = 1'700'000'000'123;
// The session generation stamped on every message observe collects.
constexpr std::uint64_t kGen = 7;
// Mask used by the masked frames below.
constexpr std::array<unsigned char, 4> kMask{0x12, 0x9A, 0x00, 0xFF};

// A transport whose reads end exactly at the given chunk boundaries.
class ChunkedSource {
 public:
  using executor_type = boost::asio::any_io_executor;

  ChunkedSource(std::string bytes, std::vector<std::size_t> chunk_sizes)
      : bytes_(std::move(bytes)), chunk_sizes_(std::move(chunk_sizes)) {}

  // An empty executor is enough here: only the synchronous read_some and write_some are ever
  // called.
  executor_type get_executor() { return {}; }
  bool done() const { return position_ == bytes_.size(); }

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, boost::beast::error_code& ec) {
    if (done()) {
      ec = boost::asio::error::eof;
      return 0;
    }
    std::size_t chunk = bytes_.size() - position_;
    // Once the listed sizes are used up, the rest of the bytes comes in a single read.
    if (next_chunk_ < chunk_sizes_.size()) chunk = std::min(chunk, chunk_sizes_[next_chunk_]);
    const std::size_t copied =
        boost::asio::buffer_copy(buffers, boost::asio::buffer(bytes_.data() + position_, chunk));
    position_ += copied;
    if (copied == chunk) ++next_chunk_;
    else chunk_sizes_[next_chunk_] -= copied;
    return copied;
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, boost::beast::error_code&) {
    // Writes are accepted and dropped.
    return boost::asio::buffer_size(buffers);
  }

 private:
  std::string bytes_;
  std::vector<std::size_t> chunk_sizes_;
  std::size_t next_chunk_ = 0;
  std::size_t position_ = 0;
};

struct Outcome {
  std::vector<BroadcastEventMessage> events;
  std::vector<std::uint64_t> completed;
  std::vector<TextMessageInfo> infos;  // by ordinal, from 1
  bool receiving = false;

  // Infos are compared only by is_broadcast and broadcast_id; their other fields are ignored.
  bool operator==(const Outcome& o) const {
    auto same_infos = [&] {
      if (infos.size() != o.infos.size()) return false;
      for (std::size_t i = 0; i < infos.size(); ++i) {
        if (infos[i].is_broadcast != o.infos[i].is_broadcast || infos[i].broadcast_id != o.infos[i].broadcast_id) {
          return false;
        }
      }
      return true;
    };
    return events == o.events && completed == o.completed && receiving == o.receiving && same_infos();
  }
};

std::uint64_t fixed_clock() { return kClockMs; }

// Reads `bytes` through a MonitoredStream in the given chunks; `split_buffers` reads into two buffers.
Outcome observe(const std::string& bytes, std::vector<std::size_t> chunks, bool upgrade = true,
                bool split_buffers = false) {
  auto monitor = std::make_shared<BroadcastMonitor>(&fixed_clock);
  // The capacity is large, so no event is dropped while the stream sends synchronously.
  auto [tx, rx] = runtime::make_channel<BroadcastEventMessage>(100000);
  // The monitor, sender and generation go to the stream; bytes and chunks are forwarded to
  // ChunkedSource.
  MonitoredStream<ChunkedSource> stream(monitor, BroadcastEventSender(tx), kGen, bytes, std::move(chunks));
  // Without this, the first bytes would be taken for the HTTP upgrade answer rather than for
  // frames.
  if (!upgrade) stream.end_upgrade_observation();
  // A 97-byte first buffer makes a single read straddle two buffers at an uneven offset.
  std::array<char, 97> small{};
  std::vector<char> large(4096);
  // Read errors are ignored; the loop stops only when the source is drained.
  while (!stream.next_layer().done()) {
    boost::beast::error_code ec;
    if (split_buffers) {
      std::array<boost::asio::mutable_buffer, 2> buffers{boost::asio::buffer(small), boost::asio::buffer(large)};
      stream.read_some(buffers, ec);
    } else {
      stream.read_some(boost::asio::buffer(large), ec);
    }
  }
  Outcome outcome;
  while (auto message = rx.try_receive()) outcome.events.push_back(*message);
  outcome.completed = monitor->completed_compositions();
  outcome.receiving = monitor->is_receiving();
  // Ordinals count from 1, and taking an info consumes it.
  for (std::uint64_t ordinal = 1; ordinal <= monitor->message_count(); ++ordinal) {
    outcome.infos.push_back(monitor->take_message_info(ordinal));
  }
  return outcome;
}

Outcome observe_whole(const std::string& bytes, bool upgrade = true) { return observe(bytes, {bytes.size()}, upgrade); }

BroadcastEventMessage started(std::uint64_t id) { return {Event::receive_started(id, kClockMs), kGen}; }
BroadcastEventMessage finished(std::uint64_t id) { return {Event::receive_finished(id), kGen}; }

std::string composition(std::string_view name, std::size_t padding = 0) {
  // Resolume's own key order: "columns" early, "layers" only after the bulky "layergroups".
  std::string filler(padding, 'x');
  return std::string(R"({"audio":{"volume":{"id":1,"value":0.5}},"bypassed":{"value":false},)") +
         R"("columns":[{"id":11,"name":{"value":"Column 1"}},{"id":12}],"crossfader":{"phase":{"value":0}},)" +
         R"("layergroups":[{"id":3,"layers":[{"id":5,"clips":[{"id":9,"name":{"value":")" + filler +
         R"("}}]}]}],"layers":[{"id":5,"clips":[]}],"name":{"value":")" + std::string(name) + R"("}})";
}

// A text message with a "type" key first, so it is numbered but is not a broadcast.
const std::string kParameterUpdate =
    R"({"type":"parameter_update","path":"/composition/layers/1/video/opacity","id":1786724944352,"value":0.917})";

// Upgrade answer and first frame in one piece; a broadcast in a text frame, a ping between fragments, a
// masked continuation and one with a 64-bit length; an update; a masked 16-bit broadcast; odd frames.
std::string recorded_session() {
  const std::string first = composition("Show", 300);
  const std::string small_broadcast = std::string(R"({"layers":[],"columns":[],"name":")") + std::string(150, 'n') + "\"}";
  std::string bytes = ws_upgrade_answer();
  // Message 1 is split across three frames, with a ping and a pong between them. Control frames
  // take no ordinal, and the pieces use masking and a 64-bit length.
  bytes += ws_frame(WsOpcode::Text, false, first.substr(0, 57));
  bytes += ws_frame(WsOpcode::Ping, true, "are you there");
  bytes += ws_frame(WsOpcode::Continuation, false, first.substr(57, 200), kMask);
  bytes += ws_frame(WsOpcode::Pong, true, "");
  bytes += ws_frame(WsOpcode::Continuation, true, first.substr(257), std::nullopt, WsLength::SixtyFour);
  bytes += ws_text(kParameterUpdate);
  // Message 3 is the small broadcast, masked, with a 16-bit length.
  bytes += ws_frame(WsOpcode::Text, true, small_broadcast, kMask, WsLength::Sixteen);
  // A binary frame takes no ordinal, even though it has both keys, which is why the ordinals run 1
  // to 6.
  bytes += ws_frame(WsOpcode::Binary, true, R"({"layers":[],"columns":[]})");
  // The keys sit under "value" rather than at the top, so this is not a broadcast.
  bytes += ws_text(R"({"type":"sources_update","value":{"layers":[],"columns":[]}})");
  // An empty text frame still takes an ordinal.
  bytes += ws_frame(WsOpcode::Text, true, "");
  bytes += ws_text(composition("Next"));
  return bytes;
}

TEST(BroadcastMonitor, RecordedSessionGivesEventsIdsAndCompletedQueue) {
  const Outcome outcome = observe_whole(recorded_session());
  // A broadcast's id equals its message ordinal, so the non-broadcasts at 2, 4 and 5 leave gaps in
  // the ids.
  EXPECT_THAT(outcome.events, ::testing::ElementsAre(started(1), finished(1), started(3), finished(3), started(6),
                                                     finished(6)));
  EXPECT_THAT(outcome.completed, ::testing::ElementsAre(1, 3, 6));
  ASSERT_EQ(outcome.infos.size(), 6u);
  const std::vector<bool> broadcast{true, false, true, false, false, true};
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(outcome.infos[i].is_broadcast, broadcast[i]) << "message " << i + 1;
    if (broadcast[i]) {
      EXPECT_EQ(outcome.infos[i].broadcast_id, i + 1);
    }
  }
  EXPECT_FALSE(outcome.receiving);
}

TEST(BroadcastMonitor, AnyChunkingOfARecordedSessionGivesTheSameOutcome) {
  const std::string bytes = recorded_session();
  const Outcome whole = observe_whole(bytes);
  // Every two-piece split, including an empty first or last read.
  for (std::size_t split = 0; split <= bytes.size(); ++split) {
    ASSERT_EQ(observe(bytes, {split, bytes.size() - split}), whole) << "split at " << split;
  }
  EXPECT_EQ(observe(bytes, std::vector<std::size_t>(bytes.size(), 1)), whole) << "one byte at a time";
  // A fixed seed keeps the random chunkings the same on every run.
  std::mt19937 random(20240607);
  for (int round = 0; round < 300; ++round) {
    std::vector<std::size_t> chunks;
    for (std::size_t total = 0; total < bytes.size();) {
      const std::size_t size = std::uniform_int_distribution<std::size_t>(1, 40)(random);
      chunks.push_back(size);
      total += size;
    }
    // Odd rounds also read into two buffers.
    ASSERT_EQ(observe(bytes, chunks, true, round % 2 == 1), whole) << "random round " << round;
  }
}

TEST(BroadcastMonitor, OnlyBytesAfterTheUpgradeAnswerReachTheFrameParser) {
  // The answer's own bytes would read as a frame header with a huge length if they reached the parser.
  const std::string bytes = ws_upgrade_answer() + ws_text(composition("A"));
  EXPECT_THAT(observe_whole(bytes).completed, ::testing::ElementsAre(1));
  // A terminator split across reads.
  const std::size_t cr = ws_upgrade_answer().size() - 3;
  EXPECT_THAT(observe(bytes, {cr, 2, bytes.size()}).completed, ::testing::ElementsAre(1));
}

struct KeyCase {
  const char* name;
  std::string message;
  std::vector<Event::Kind> events;
  bool broadcast;
};

// Names each case by its label in gtest output.
void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

class KeyOrder : public ::testing::TestWithParam<KeyCase> {};

TEST_P(KeyOrder, DecidesAsTheKeysCome) {
  const KeyCase& c = GetParam();
  // The upgrade is turned off because ws_text yields frames only.
  const Outcome outcome = observe_whole(ws_text(c.message), false);
  std::vector<Event::Kind> kinds;
  for (const auto& message : outcome.events) kinds.push_back(message.event.kind);
  EXPECT_EQ(kinds, c.events);
  ASSERT_EQ(outcome.infos.size(), 1u);
  EXPECT_EQ(outcome.infos[0].is_broadcast, c.broadcast);
  EXPECT_FALSE(outcome.receiving);
}

using K = Event::Kind;
// The keys decide as they arrive. "type" first settles the message as not a broadcast, with no
// events, while a "type" after "layers" changes nothing. Either "layers" or "columns" on its own
// raises the receiving state, but only both together make a broadcast.
INSTANTIATE_TEST_SUITE_P(
    BroadcastMonitor, KeyOrder,
    ::testing::Values(
        KeyCase{"type_first", R"({"type":"x","layers":[],"columns":[]})", {}, false},
        KeyCase{"type_between", R"({"layers":[],"type":"x","columns":[]})", {K::ReceiveStarted, K::ReceiveFinished}, true},
        KeyCase{"columns_first", R"({"columns":[1],"layers":{"a":[2]}})", {K::ReceiveStarted, K::ReceiveFinished}, true},
        KeyCase{"nested_keys_ignored", R"({"value":{"layers":[],"columns":[]}})", {}, false},
        KeyCase{"blanks_before_colon", "{ \"layers\"\t:\n[] ,\r\"columns\" : [] }", {K::ReceiveStarted, K::ReceiveFinished}, true},
        KeyCase{"backslash_dropped", R"({"lay\ers":[],"columns":[]})", {K::ReceiveStarted, K::ReceiveFinished}, true},
        KeyCase{"escaped_quote_kept", R"({"\"layers":[],"columns":[]})", {K::ReceiveStarted, K::ReceiveFinished}, false},
        // A key not followed by its colon is dropped, and the quote that drops it opens no new key.
        KeyCase{"key_without_colon", R"({"layers" "columns":[]})", {}, false},
        // Strings that are values are not tracked: the comma in "a,b" makes its closing quote open a
        // key, and the real keys after it are read as values.
        KeyCase{"comma_in_value", R"({"name":"a,b","layers":[],"columns":[]})", {}, false},
        KeyCase{"array_at_top", R"([{"layers":[],"columns":[]}])", {}, false},
        // One key alone raises the receiving state; the end of the message takes it back.
        KeyCase{"layers_only", R"({"layers":[],"name":"x"})", {K::ReceiveStarted, K::ReceiveFinished}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BroadcastMonitor, KeyCaptureKeeps128Bytes) {
  TopLevelKeyScanner scanner;
  const std::string key(200, 'k');
  const std::string text = "{\"" + key + "\":1}";
  const auto* data = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t used = scanner.scan(data, text.size());
  ASSERT_TRUE(scanner.has_key());
  // Bytes used are 204: the brace, the quote, 200 key bytes, the closing quote and the colon. So
  // scan returns right after a key's colon.
  EXPECT_EQ(used, key.size() + 4);
  EXPECT_EQ(scanner.key(), key.substr(0, 128));

  // A key cut to 128 bytes never matches a shorter name, however it begins.
  const Outcome outcome = observe_whole(ws_text("{\"layers" + std::string(130, ' ') + "\":[],\"columns\":[]}"), false);
  EXPECT_EQ(outcome.events.size(), 2u);
  EXPECT_FALSE(outcome.infos.at(0).is_broadcast);
}

TEST(BroadcastMonitor, ScannerFindsBracketsAtEveryAlignment) {
  // The scanner skips nested bytes eight at a time; a bracket in any lane must still count.
  for (std::size_t pad = 0; pad < 20; ++pad) {
    const std::string text = "{\"a\":[" + std::string(pad, 'x') + "{" + std::string(pad, 'y') + "}" +
                             std::string(pad, '[') + std::string(pad, ']') + "],\"layers\":1}";
    TopLevelKeyScanner scanner;
    const auto* data = reinterpret_cast<const unsigned char*>(text.data());
    std::vector<std::string> keys;
    for (std::size_t at = 0; at < text.size();) {
      at += scanner.scan(data + at, text.size() - at);
      if (scanner.has_key()) keys.emplace_back(scanner.key());
    }
    EXPECT_THAT(keys, ::testing::ElementsAre("a", "layers")) << "pad " << pad;
    // The brackets balance, so the depth is back at zero after the final brace.
    EXPECT_EQ(scanner.depth(), 0u);
  }
  // A '}' deep inside an array still takes back the key expectation that '{' gave, so the first quote
  // after the array opens no key.
  for (std::size_t pad = 0; pad < 140; ++pad) {
    // pad % 70 varies the length of the tail independently of the lead-in.
    const std::string text = "{[[[[" + std::string(pad, 'x') + "{}" + std::string(pad % 70, 'y') +
                             "]]]]\"k\":1,\"layers\":2}";
    TopLevelKeyScanner scanner;
    const auto* data = reinterpret_cast<const unsigned char*>(text.data());
    std::vector<std::string> keys;
    for (std::size_t at = 0; at < text.size();) {
      at += scanner.scan(data + at, text.size() - at);
      if (scanner.has_key()) keys.emplace_back(scanner.key());
    }
    EXPECT_THAT(keys, ::testing::ElementsAre("layers")) << "pad " << pad;
  }
}

// JSON-like text dense in brackets, quotes, commas, colons and escapes, so that blocks of nested bytes
// end and begin at every depth and alignment.
std::string bracket_soup(std::mt19937& random, std::size_t size) {
  // Brace and bracket characters appear more often than the others, so the depth changes often.
  static constexpr std::string_view kAlphabet = "{{{}}}[[]]\"\":,, \\ab";
  std::string text = "{";
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::uniform_int_distribution<int> run(0, 90);
  while (text.size() < size) {
    const int filler = run(random);
    // Runs of 61 to 90 'x' give the scanner long stretches to skip in blocks.
    if (filler > 60) text.append(static_cast<std::size_t>(filler), 'x');
    text.push_back(kAlphabet[pick(random)]);
  }
  return text;
}

TEST(BroadcastMonitor, FastScannerAgreesWithByteWiseRules) {
  std::mt19937 random(77);
  for (int round = 0; round < 400; ++round) {
    const std::string text = bracket_soup(random, 50 + static_cast<std::size_t>(round) * 7);
    testing::ReferenceKeyScanner reference;
    reference.feed(text);
    TopLevelKeyScanner scanner;
    std::vector<std::string> keys;
    const auto* data = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t at = 0;
    while (at < text.size()) {
      // Chunk sizes from 1 to 200 are chosen independently of the text's structure.
      const std::size_t chunk = std::min<std::size_t>(text.size() - at, 1 + random() % 200);
      std::size_t done = 0;
      // scan stops early at each key, so it is called again until the chunk is used up, and each
      // key is collected as it appears.
      while (done < chunk) {
        done += scanner.scan(data + at + done, chunk - done);
        if (scanner.has_key()) keys.emplace_back(scanner.key());
      }
      at += chunk;
    }
    ASSERT_EQ(keys, reference.keys()) << "round " << round;
    ASSERT_EQ(scanner.depth(), reference.depth()) << "round " << round;
  }
}

TEST(BroadcastMonitor, MaskedFrameUnmasksByPayloadPositionAcrossReads) {
  const std::string message = composition("Masked", 40);
  const std::string bytes = ws_frame(WsOpcode::Text, true, message, kMask);
  // Reads that end at every remainder modulo 4 of the payload position.
  for (std::size_t first = 1; first < 12; ++first) {
    // The later chunk sizes 5, 3 and 7 shift the read boundary further around the four mask
    // positions.
    const Outcome outcome = observe(bytes, {first, 5, 3, 7, bytes.size()}, false);
    EXPECT_THAT(outcome.completed, ::testing::ElementsAre(1)) << first;
  }
}

TEST(BroadcastMonitor, FrameHeaderSplitAfterItsFirstByte) {
  // Message 2 has the longest possible header: 2 bytes, plus 8 for the 64-bit length, plus 4 for
  // the mask, making 14.
  const std::string bytes = ws_text(kParameterUpdate) + ws_frame(WsOpcode::Text, true, composition("B"), kMask,
                                                                  WsLength::SixtyFour);
  const std::size_t second = ws_text(kParameterUpdate).size();
  // Cuts from 1 to 13 bytes into that header split it after each of its bytes except the last.
  for (std::size_t cut = second + 1; cut < second + 14; ++cut) {
    const Outcome outcome = observe(bytes, {cut, bytes.size()}, false);
    EXPECT_THAT(outcome.completed, ::testing::ElementsAre(2)) << cut;
  }
}

TEST(BroadcastMonitor, ReaderAsksByOrdinalWhileTheMonitorIsAhead) {
  auto monitor = std::make_shared<BroadcastMonitor>(&fixed_clock);
  std::vector<Event> events;
  auto feed = [&](const std::string& bytes) {
    monitor->observe_ws_bytes(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), events);
  };
  // The client has read ahead: broadcast 1 and update 2 are both through the monitor, and broadcast 3 too,
  // before the reader is handed message 1.
  feed(ws_text(composition("One")) + ws_text(kParameterUpdate) + ws_text(composition("Three")));
  EXPECT_THAT(monitor->completed_compositions(), ::testing::ElementsAre(1, 3));
  const TextMessageInfo first = monitor->take_message_info(1);
  const TextMessageInfo second = monitor->take_message_info(2);
  const TextMessageInfo third = monitor->take_message_info(3);
  EXPECT_TRUE(first.is_broadcast);
  EXPECT_EQ(first.broadcast_id, 1u);
  EXPECT_FALSE(second.is_broadcast);
  EXPECT_TRUE(third.is_broadcast);
  EXPECT_EQ(third.broadcast_id, 3u);
  // Taking the infos also removed broadcasts 1 and 3 from the completed queue.
  EXPECT_TRUE(monitor->completed_compositions().empty());
}

TEST(BroadcastMonitor, OddLayersMessageDoesNotHoldSyncBack) {
  auto monitor = std::make_shared<BroadcastMonitor>(&fixed_clock);
  std::vector<Event> events;
  // "layers" holds an object instead of a list, and there is no "columns".
  const std::string message = R"({"layers":{"note":"not a composition"},"id":4})";
  const std::string bytes = ws_text(message);
  // Stopping 3 bytes short leaves the message half arrived.
  const std::size_t before_end = bytes.size() - 3;
  monitor->observe_ws_bytes(reinterpret_cast<const unsigned char*>(bytes.data()), before_end, events);
  EXPECT_TRUE(monitor->is_receiving());
  // The monitor counts as busy while a message is still being received.
  EXPECT_TRUE(monitor->is_busy());
  monitor->observe_ws_bytes(reinterpret_cast<const unsigned char*>(bytes.data()) + before_end, 3, events);
  EXPECT_FALSE(monitor->is_receiving());
  EXPECT_THAT(events, ::testing::ElementsAre(Event::receive_started(1, kClockMs), Event::receive_finished(1)));
  // A message that raised the receiving state is still not a broadcast without both keys.
  EXPECT_FALSE(monitor->take_message_info(1).is_broadcast);
}

TEST(BroadcastMonitor, ResetForgetsNumberingFlagsAndHalfReadFrames) {
  auto monitor = std::make_shared<BroadcastMonitor>(&fixed_clock);
  std::vector<Event> events;
  const std::string bytes = ws_text(composition("A")) + ws_text(composition("B"));
  // Stop inside B, after "columns" raised the receiving state.
  const std::size_t cut = ws_text(composition("A")).size() + 120;
  monitor->observe_ws_bytes(reinterpret_cast<const unsigned char*>(bytes.data()), cut, events);
  // Processing is set so the test can show that reset clears this flag as well.
  monitor->set_processing(true);
  ASSERT_TRUE(monitor->is_receiving());
  monitor->reset();
  EXPECT_FALSE(monitor->is_receiving());
  EXPECT_FALSE(monitor->is_processing());
  EXPECT_EQ(monitor->message_count(), 0u);
  EXPECT_TRUE(monitor->completed_compositions().empty());
  events.clear();
  const std::string next = ws_text(composition("C"));
  monitor->observe_ws_bytes(reinterpret_cast<const unsigned char*>(next.data()), next.size(), events);
  // Numbering starts again at 1 after reset.
  EXPECT_THAT(monitor->completed_compositions(), ::testing::ElementsAre(1));
}

class BroadcastMonitorDelivery : public test::RuntimeFixture {};

TEST_F(BroadcastMonitorDelivery, FullQueueDeliversInOrderOnceThereIsRoom) {
  auto [tx, rx] = runtime::make_channel<BroadcastEventMessage>(1);
  const BroadcastEventSender sender(tx);
  // With capacity 1 already used, the events below cannot go in at once.
  ASSERT_EQ(tx.try_send({Event::reset(), 1}), runtime::SendStatus::Sent);  // the queue is full
  deliver_broadcast_events({Event::receive_started(4, 10), Event::receive_finished(4)}, sender, 2,
                           runtime_.executor());
  deliver_broadcast_events({Event::receive_started(5, 11)}, sender, 2, runtime_.executor());
  std::vector<BroadcastEventMessage> got;
  run([&]() -> boost::asio::awaitable<void> {
    while (got.size() < 4) {
      std::optional<BroadcastEventMessage> message = co_await rx.receive();
      if (!message) break;
      got.push_back(*message);
    }
  }());
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].event, Event::reset());
  // The events of one call keep their order; a later call may overtake them.
  std::vector<Event> from_first;
  for (const auto& message : got) {
    // Apart from the reset, every message carries generation 2 from the calls.
    EXPECT_TRUE(message.event.kind == Event::Kind::Reset || message.session_gen == 2);
    if (message.event.broadcast_id == 4) from_first.push_back(message.event);
  }
  EXPECT_THAT(from_first, ::testing::ElementsAre(Event::receive_started(4, 10), Event::receive_finished(4)));
}

TEST_F(BroadcastMonitorDelivery, ClosedQueueWarnsOncePerCall) {
  testing::LogCapture capture("warn");
  auto [tx, rx] = runtime::make_channel<BroadcastEventMessage>(4);
  rx.close();
  // Two events go to a closed queue, but the warning must appear only once for the call.
  deliver_broadcast_events({Event::receive_started(1, 1), Event::receive_finished(1)}, BroadcastEventSender(tx), 9,
                           runtime_.executor());
  const auto lines = capture.lines_containing("broadcast monitor: failed to enqueue event (worker closed)");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::HasSubstr("session_gen=9"));
}

TEST_F(BroadcastMonitorDelivery, FullQueueWithoutRuntimeWarnsAndDrops) {
  testing::LogCapture capture("warn");
  auto [tx, rx] = runtime::make_channel<BroadcastEventMessage>(1);
  ASSERT_EQ(tx.try_send({Event::reset(), 1}), runtime::SendStatus::Sent);
  // An empty executor leaves nothing to wait on, so the event is dropped and only the reset stays
  // queued.
  deliver_broadcast_events({Event::receive_started(1, 1)}, BroadcastEventSender(tx), 3, {});
  EXPECT_TRUE(capture.contains("broadcast monitor: runtime unavailable while queueing events"));
  EXPECT_EQ(rx.size(), 1u);
}

TEST_F(BroadcastMonitorDelivery, WorkerQueueOfAnotherItemType) {
  struct Mutation {
    int kind;
    BroadcastMonitorEvent event;
    std::uint64_t gen;
  };
  auto [tx, rx] = runtime::make_channel<Mutation>(4);
  // The converter wraps each event and generation into the worker's own item type, tagged here
  // with 14.
  const BroadcastEventSender sender(tx, [](const BroadcastMonitorEvent& event, std::uint64_t gen) {
    return Mutation{14, event, gen};
  });
  EXPECT_EQ(sender.try_send(Event::receive_finished(8), 5), runtime::SendStatus::Sent);
  const std::optional<Mutation> got = rx.try_receive();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->kind, 14);
  EXPECT_EQ(got->event, Event::receive_finished(8));
  EXPECT_EQ(got->gen, 5u);
}

}  // namespace
}  // namespace ovrel

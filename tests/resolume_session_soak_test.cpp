/*
 * Drives one connection through a long run of random faults from the fake server and checks that
 * each one ends in exactly one new, stable Connected session. The faults are socket drops, 1001
 * closes, cuts mid-message, stalled handshakes and restarts that bring a new composition. A first
 * connect and disconnect round runs before the descriptor count is taken as a baseline, and the
 * event history is cleared before the real connect. After the loop the test checks that the reader
 * and writer tasks are alive and that status events keep their order. After a final disconnect, no
 * more descriptors than the baseline may stay open.
 */
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <iostream>

#include "generator/composition_generator.h"
#include "resolume/connection.h"
#include "support/connection_fixture.h"
#include "support/log_capture.h"

namespace ovrel::test {
namespace {

using namespace std::chrono_literals;

// Counts the entries of /proc/self/fd. The baseline and the final check count the same way, so any
// descriptor the iteration holds itself affects both counts alike.
std::size_t open_descriptors() {
  std::size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++n;
  }
  return n;
}

// Builds "fd->target" pairs for the leak failure message. The error_code overload of read_symlink
// gives an empty target instead of throwing when a link vanishes mid-scan.
std::string describe_descriptors() {
  std::string out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    out += entry.path().filename().string() + "->" + std::filesystem::read_symlink(entry.path(), ec).string() + " ";
  }
  return out;
}

// The clamp makes "0", negative or non-numeric text (atoi gives 0) run one cycle rather than none.
int soak_cycles() {
  // OVREL_SOAK_CYCLES runs it longer by hand.
  if (const char* text = std::getenv("OVREL_SOAK_CYCLES")) return std::max(1, std::atoi(text));
  return 200;
}

class SessionSoakTest : public ConnectionFixture {
 protected:
  // Used to tell a freshly reported Connected from the one already in the history when a cycle
  // starts.
  std::size_t count_status(const std::string& payload) const {
    std::size_t n = 0;
    for (const std::string& event : status_events()) n += event == payload;
    return n;
  }
};

TEST_F(SessionSoakTest, SurvivesDropsStallsAndRestartsWithOneSessionAndNoLeaks) {
  // Keeps the info log so its last lines can be dumped when a cycle fails to settle.
  testing::LogCapture quiet("ovrel=info");
  make_connection([](ConnectionServices& s) {
    // A 1ms delay unit keeps the reconnects between cycles short.
    s.reconnect_delay_unit = 1ms;
    s.connect_timeout = 200ms;  // an attempt caught by a stall gives up soon
  });
  // One round first, so that what the runtime and libraries open once for good is in the baseline.
  ASSERT_TRUE(connect().ok());
  ASSERT_TRUE(fake_.wait_for_ws_clients(1));
  run(disconnect(*connection_, app_));
  ASSERT_TRUE(wait_until([&] { return live_ws_session_count() == 0 && fake_.ws_clients().empty(); }));
  // This also frees the sockets the fake keeps from the round, so they don't inflate the baseline.
  fake_.drop_all_connections();
  std::this_thread::sleep_for(100ms);
  const std::size_t baseline_fds = open_descriptors();
  // Clears the status history so the order check at the end starts at this connect.
  events_->take();
  ASSERT_TRUE(connect().ok());
  ASSERT_TRUE(fake_.wait_for_ws_clients(1));

  // The fixed seed makes the faults and delays repeat from run to run; the faults list printed on
  // failure gives the sequence that led there.
  std::mt19937 random(20261214);
  const int cycles = soak_cycles();
  std::vector<unsigned> faults;
  for (int cycle = 0; cycle < cycles; ++cycle) {
    const std::uint64_t before = generation();
    const std::size_t connects_before = count_status(kConnected);
    // A random delay of 0 to 5ms lands each fault at a different point of the session's life.
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 5000));
    // Picks a value from 0 to 4; 4 goes to the default case.
    const unsigned fault = random() % 5;
    faults.push_back(fault);
    switch (fault) {
      case 0:
        fake_.drop_clients();
        break;
      case 1:
        fake_.close_clients(1001);
        break;
      case 2:
        fake_.close_mid_message();
        break;
      case 3: {  // stalls the next handshakes for a while
        fake_.stall_ws_handshake(true);
        fake_.drop_clients();
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 30));
        fake_.stall_ws_handshake(false);
        break;
      }
      default: {  // a restart: away for a moment, back with new parameter ids
        fake_.refuse_connections(true);
        fake_.drop_all_connections();
        generator::CompositionShape shape;
        shape.layers = 4;
        shape.groups = 2;
        shape.columns = 3;
        // Each restart gets a seed that depends on the cycle, so the fake serves a different
        // composition every time.
        shape.seed = 1000 + static_cast<std::uint64_t>(cycle);
        fake_.set_composition(generator::generate_composition_value(shape));
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 40));
        fake_.refuse_connections(false);
        break;
      }
    }
    ASSERT_TRUE(wait_until(
        [&] {
          // try_lock gives an empty guard while another task holds the status, which counts as not
          // yet connected, and the wait polls again.
          auto status = connection_->status->try_lock();
          // A new session reported, not just the old one's end under way.
          return generation() > before && count_status(kConnected) > connects_before && status &&
                 **status == ConnectionStatus::Connected;
        },
        30s))
        << "cycle " << cycle;
    // Exactly one client at the fake means no second session was opened alongside the new one.
    ASSERT_TRUE(wait_until([&] { return fake_.ws_clients().size() == 1; }, 10s)) << "cycle " << cycle;
    const std::uint64_t settled = generation();
    std::this_thread::sleep_for(20ms);
    // If another reconnect or status change happens within 20ms, the log tail and the fault
    // history are printed before the assertions below fail.
    if (status_events().back() != kConnected || generation() != settled) {
      std::this_thread::sleep_for(100ms);
      auto lines = quiet.lines();
      // Prints the last 60 lines, or all of them when there are fewer.
      for (std::size_t i = lines.size() > 60 ? lines.size() - 60 : 0; i < lines.size(); ++i) std::cerr << lines[i] << "\n";
      std::cerr << "faults:";
      for (unsigned f : faults) std::cerr << " " << f;
      std::cerr << "\n";
    }
    ASSERT_EQ(status_events().back(), kConnected) << "cycle " << cycle;
    ASSERT_EQ(generation(), settled) << "cycle " << cycle;
  }

  // Settled: exactly one session, its two tasks alive, nothing else left behind.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(status(), ConnectionStatus::Connected);
  EXPECT_EQ(fake_.ws_clients().size(), 1u);
  EXPECT_TRUE(wait_until([] { return live_ws_session_count() == 1; }));
  {
    auto reader = connection_->reader_task->try_lock();
    auto writer = connection_->writer_task->try_lock();
    ASSERT_TRUE(reader && writer);
    // Each task slot holds an optional handle; both must be set before is_finished can be asked.
    ASSERT_TRUE((*reader)->has_value() && (*writer)->has_value());
    EXPECT_FALSE((**reader)->is_finished());
    EXPECT_FALSE((**writer)->is_finished());
  }
  // Every "connected" follows a "connecting", and every "connecting" a "disconnected" (or the start).
  const auto events = status_events();
  std::size_t connected = 0;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (events[i] == kConnected) {
      ++connected;
      // A Connected event can never be the first event, since a Connecting must come before it.
      ASSERT_GT(i, 0u);
      EXPECT_EQ(events[i - 1], kConnecting) << "event " << i;
    }
    // A Connecting at index 0 is the start of the history and needs no Disconnected before it.
    if (events[i] == kConnecting && i > 0) {
      EXPECT_EQ(events[i - 1], kDisconnected) << "event " << i;
    }
  }
  // The fake can't have accepted fewer WebSocket connections than the client reported sessions.
  EXPECT_LE(connected, fake_.ws_connections_accepted());
  // One session per cycle plus the connect made after the history was cleared.
  EXPECT_GE(connected, static_cast<std::size_t>(cycles) + 1);

  run(disconnect(*connection_, app_));
  EXPECT_TRUE(wait_until([] { return live_ws_session_count() == 0; }));
  EXPECT_TRUE(wait_until([&] { return fake_.ws_clients().empty(); }));
  // The fake keeps the sockets of stalled handshakes; once it lets go of them, every socket is closed.
  fake_.drop_all_connections();
  // Descriptors close asynchronously, so the count is polled for up to 10s rather than checked
  // once.
  EXPECT_TRUE(wait_until([&] { return open_descriptors() <= baseline_fds; }, 10s))
      << open_descriptors() << " descriptors open, " << baseline_fds << " before: " << describe_descriptors();
}

}  // namespace
}  // namespace ovrel::test

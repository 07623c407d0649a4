/*
 * Gives connection tests a fake Resolume started in the constructor and a ConnectionState built by
 * make_connection(), which must run before connect(), status() or generation(), since they
 * dereference it. The state worker's queue is replaced by a receiver the test drains itself
 * through drain_resets(), and the recording sink collects the emitted events for status_events()
 * and count_events(). The destructor disconnects only when a connection was made.
 */
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "resolume/broadcast_monitor_event.h"
#include "resolume/connection.h"
#include "resolume/connection_state.h"
#include "resolume/subscriptions.h"
#include "runtime/channel.h"
#include "support/fake_resolume.h"
#include "support/recording_event_sink.h"
#include "support/runtime_fixture.h"

namespace ovrel::test {

// A connection to a fake Resolume on a started runtime, with a recording event sink and a stand-in for
// the state worker's queue. Back-off runs in units of 20 ms unless a test says otherwise.
class ConnectionFixture : public RuntimeFixture {
 protected:
  ConnectionFixture() : events_(std::make_shared<testing::RecordingEventSink>()), app_{events_, nullptr} {
    fake_.start();
  }

  ~ConnectionFixture() override {
    if (connection_) run(disconnect(*connection_, app_));
  }

  void make_connection(const std::function<void(ConnectionServices&)>& tweak = {}) {
    ConnectionServices services;
    services.executor = runtime_.executor();
    // A capacity of 1 << 20 messages, about a million, leaves room for every broadcast of a test
    // that drains late or never.
    auto channel = runtime::make_channel<BroadcastEventMessage>(std::size_t{1} << 20);
    worker_queue_.emplace(std::move(channel.second));
    services.mutation_tx = BroadcastEventSender(std::move(channel.first));
    services.reconnect_delay_unit = std::chrono::milliseconds(20);
    // The tweak runs after the defaults, so a test can replace the 20 ms back-off unit, the sender
    // or the executor.
    if (tweak) tweak(services);
    connection_.emplace(std::move(services));
  }

  Result<void> connect(const std::string& url) {
    return run(start_connection(url, *connection_, app_, subscriptions_));
  }
  Result<void> connect() { return connect(fake_.ws_url()); }

  ConnectionStatus status() { return run(read_status(connection_->status)); }
  std::uint64_t generation() const { return connection_->session_gen->load(); }

  // The payloads of "ovrel:connection-changed" so far, in order.
  std::vector<std::string> status_events() const {
    std::vector<std::string> out;
    for (const auto& event : events_->events()) {
      if (event.name == "ovrel:connection-changed") out.push_back(event.payload);
    }
    return out;
  }
  std::size_t count_events(const std::string& name) const {
    std::size_t n = 0;
    // Each exact name match adds one to the count.
    for (const auto& event : events_->events()) n += event.name == name;
    return n;
  }

  // The Reset generations the state worker would have received so far.
  std::vector<std::uint64_t> drain_resets() {
    std::vector<std::uint64_t> out;
    // Consumes everything queued so far and discards messages that are not Resets, so a second
    // call returns only the resets that arrived since the first.
    while (auto message = worker_queue_->try_receive()) {
      if (message->event.kind == BroadcastMonitorEvent::Kind::Reset) out.push_back(message->session_gen);
    }
    return out;
  }

  bool wait_until(const std::function<bool()>& condition,
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return run(eventually(condition, limit));
  }

  static boost::asio::awaitable<ConnectionStatus> read_status(
      std::shared_ptr<runtime::AsyncMutex<ConnectionStatus>> cell) {
    auto guard = co_await cell->lock();
    co_return *guard;
  }

  testing::FakeResolume fake_;
  std::shared_ptr<testing::RecordingEventSink> events_;
  AppHandle app_;
  std::shared_ptr<SubscriptionRegistry> subscriptions_ = std::make_shared<SubscriptionRegistry>();
  std::optional<runtime::Receiver<BroadcastEventMessage>> worker_queue_;
  std::optional<ConnectionState> connection_;
};

inline const std::string kConnecting = R"({"status":"connecting"})";
inline const std::string kConnected = R"({"status":"connected"})";
inline const std::string kDisconnected = R"({"status":"disconnected"})";

}  // namespace ovrel::test

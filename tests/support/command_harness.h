#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/app_state.h"
#include "commands/command_table.h"
#include "commands/dispatch.h"
#include "commands/registry.h"
#include "events/outbox.h"
#include "runtime/block_on.h"
#include "runtime/runtime.h"
#include "runtime/task.h"

namespace ovrel::testing {

// A command's answer as the page receives it.
struct Answer {
  bool ok = false;
  std::string json;  // the result, or the failure as a JSON string

  // The failure's text (the JSON string decoded); empty for a success.
  std::string error() const;
};

// Everything that left for the pages, in delivery order; waits for answers by call id.
class OutboxRecorder {
 public:
  void record(Outbox::Delivery delivery);

  std::vector<Outbox::Delivery> deliveries() const;
  // The payloads of one event, in order.
  std::vector<std::string> events(std::string_view name) const;
  std::optional<Answer> answer(std::uint64_t call_id) const;
  std::size_t answers_to(std::uint64_t call_id) const;
  std::optional<Answer> wait_answer(std::uint64_t call_id, std::chrono::milliseconds timeout);
  // Runs on every delivery, after it is recorded (the harness program prints with it).
  void on_delivery(std::function<void(const Outbox::Delivery&)> listener);

 private:
  mutable std::mutex mutex_;
  std::condition_variable answered_;
  std::vector<Outbox::Delivery> deliveries_;
  std::map<std::uint64_t, std::size_t> answer_counts_;
  std::function<void(const Outbox::Delivery&)> listener_;
};

// The core started as the headless run starts it (settings and project from the data folder, the
// workers), its events and answers going out through one ordered outbox, and every command reachable by
// name with JSON arguments, as the pages call them, without a window.
class CommandHarness {
 public:
  struct Options {
    // Written to config.json in the data folder before start; none keeps what is there.
    std::optional<std::string> resolume_url;
    std::shared_ptr<HostActions> host;
    // The program's table when none: tests bind bodies of their own on a copy.
    std::optional<CommandTable> table;
    std::size_t io_threads = runtime::Runtime::default_io_threads();
  };

  explicit CommandHarness(Options options);
  CommandHarness() : CommandHarness(Options{}) {}
  ~CommandHarness();
  CommandHarness(const CommandHarness&) = delete;
  CommandHarness& operator=(const CommandHarness&) = delete;

  // Calls a command and waits for its answer (an Internal failure after a minute without one).
  Answer invoke(std::string_view name, std::string_view args_json = "{}");
  Answer invoke(std::string_view name, CommandPayload payload);
  // Calls a command without waiting; the id finds its answer.
  std::uint64_t send(std::string_view name, CommandPayload payload);
  std::uint64_t send(std::string_view name, std::string_view args_json = "{}");
  std::optional<Answer> wait_answer(std::uint64_t call_id,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(60));

  // The automatic connection at start, as a task of its own.
  runtime::TaskHandle<void> start_auto_connect();

  template <class T>
  T run(boost::asio::awaitable<T> operation) {
    return runtime::block_on(runtime_, std::move(operation));
  }

  runtime::Runtime& runtime() { return runtime_; }
  const std::shared_ptr<AppState>& state() const { return state_; }
  OutboxRecorder& outbox() { return *recorder_; }
  // The recorder, kept past the harness (answers of tasks dropped at shutdown arrive then).
  std::shared_ptr<OutboxRecorder> shared_outbox() const { return recorder_; }

 private:
  runtime::Runtime runtime_;
  std::shared_ptr<OutboxRecorder> recorder_;
  std::shared_ptr<Outbox> outbox_;
  std::shared_ptr<AppState> state_;
  CommandRegistry registry_;
  std::mutex ids_mutex_;
  std::uint64_t next_call_id_ = 1;
};

}  // namespace ovrel::testing

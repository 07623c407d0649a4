#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "events/app_handle.h"

namespace ovrel {

// The one way out to the pages: events and command answers are handed to the main thread in the order
// they were given, so an event emitted before an answer (by the state worker before its reply, say)
// reaches the pages before that answer.
class Outbox : public EventSink {
 public:
  struct Delivery {
    enum class Kind { Event, Answer };

    Kind kind = Kind::Event;
    std::string name;  // the event's name, or the command answered
    std::uint64_t call_id = 0;
    bool ok = true;
    std::string payload_json;
  };
  // Runs on the main thread, one delivery at a time, in order.
  using Deliver = std::function<void(Delivery)>;

  Outbox(std::shared_ptr<MainThreadPoster> main_thread, Deliver deliver);

  Result<void> emit(std::string_view event, std::string payload_json) override;
  // The responder of one call; its answer takes its place in the same queue.
  Responder responder(std::uint64_t call_id, std::string command);

 private:
  static void post(MainThreadPoster& main_thread, std::shared_ptr<const Deliver> deliver, Delivery delivery);

  std::shared_ptr<MainThreadPoster> main_thread_;
  std::shared_ptr<const Deliver> deliver_;
};

}  // namespace ovrel

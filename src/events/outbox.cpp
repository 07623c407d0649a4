/*
 * Wraps each event and each call's answer in a Delivery and posts it to the main thread as a task
 * that calls the shared deliver function. The poster and that function are held through shared
 * pointers, so queued tasks and handed-out responders keep both alive after the outbox itself is
 * destroyed.
 */
#include "events/outbox.h"

namespace ovrel {

Outbox::Outbox(std::shared_ptr<MainThreadPoster> main_thread, Deliver deliver)
    : main_thread_(std::move(main_thread)), deliver_(std::make_shared<const Deliver>(std::move(deliver))) {}

Result<void> Outbox::emit(std::string_view event, std::string payload_json) {
  // Events always carry ok set to true and call id 0.
  post(*main_thread_, deliver_, Delivery{Delivery::Kind::Event, std::string(event), 0, true, std::move(payload_json)});
  return {};
}

Responder Outbox::responder(std::uint64_t call_id, std::string command) {
  // The answer may come after the outbox's owner is gone (a task dropped at shutdown answers then).
  return Responder(command, [main_thread = main_thread_, deliver = deliver_, call_id, command](
                                bool ok, std::string payload_json) {
    post(*main_thread, deliver, Delivery{Delivery::Kind::Answer, command, call_id, ok, std::move(payload_json)});
  });
}

void Outbox::post(MainThreadPoster& main_thread, std::shared_ptr<const Deliver> deliver, Delivery delivery) {
  main_thread.post([deliver = std::move(deliver), delivery = std::move(delivery)]() mutable {
    (*deliver)(std::move(delivery));
  });
}

}  // namespace ovrel

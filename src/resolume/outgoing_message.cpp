#include "resolume/outgoing_message.h"

#include <fmt/format.h>

#include "json/writer.h"

namespace ovrel {

std::string parameter_path_for_id(std::int64_t parameter_id) {
  return fmt::format("/parameter/by-id/{}", parameter_id);
}

std::string outgoing_message_to_json(const OutgoingMessage& message) {
  json::Writer w;
  w.begin_object();
  w.key("action");
  w.string(message.action);
  w.key("parameter");
  w.string(message.parameter);
  if (message.value) {
    w.key("value");
    w.value(*message.value);
  }
  w.end_object();
  return w.take();
}

}  // namespace ovrel

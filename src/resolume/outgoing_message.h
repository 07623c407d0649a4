#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace ovrel {

enum class OutgoingAction { Subscribe, Unsubscribe, Set, Trigger };

// "subscribe", "unsubscribe", "set", "trigger"
std::string_view action_name(OutgoingAction action);

// One item of a session's outgoing queue: every message the program sends over the WebSocket. Every one
// names its parameter by id, so the item carries the id and its path is written with the text: a round
// of sets allocates no path per copy.
struct OutgoingMessage {
  OutgoingAction action = OutgoingAction::Set;
  std::int64_t parameter_id = 0;  // sent as "/parameter/by-id/{id}"
  std::optional<boost::json::value> value;

  friend bool operator==(const OutgoingMessage&, const OutgoingMessage&) = default;
};

// "/parameter/by-id/{id}"
std::string parameter_path_for_id(std::int64_t parameter_id);

// Compact JSON with the keys "action", "parameter" and, only when present, "value", in this order.
std::string outgoing_message_to_json(const OutgoingMessage& message);
// The same, appended to `text`.
void append_outgoing_message(std::string& text, const OutgoingMessage& message);

// The texts of a session's messages, one after another, in one buffer that is reused. The sets of a
// round all carry one value: a value that is a scalar of the same form as the message before's is
// written once and copied after that.
class OutgoingText {
 public:
  // The text of `message`, valid until the next call.
  std::string_view of(const OutgoingMessage& message);

 private:
  std::string text_;
  boost::json::value last_value_;  // null: none kept
  std::string last_value_text_;
};

}  // namespace ovrel

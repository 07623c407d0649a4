#include "resolume/outgoing_message.h"

#include <bit>
#include <charconv>
#include <cstdint>
#include <string_view>

#include "json/writer.h"

namespace ovrel {

namespace {

constexpr std::string_view kParameterPrefix = "/parameter/by-id/";

// The values whose text is kept from one message to the next; strings, arrays and objects are written
// each time.
bool is_scalar_number_or_bool(const boost::json::value& v) {
  return v.is_double() || v.is_int64() || v.is_uint64() || v.is_bool();
}

// Whether two such values have one text. Numbers compare by kind and bits: 0.0 and -0.0 are equal
// numbers with two texts, and so are 1 and 1.0.
bool same_scalar_text(const boost::json::value& a, const boost::json::value& b) {
  if (a.kind() != b.kind() || !is_scalar_number_or_bool(a)) return false;
  if (!a.is_double()) return a == b;
  return std::bit_cast<std::uint64_t>(a.get_double()) == std::bit_cast<std::uint64_t>(b.get_double());
}

void append_id(std::string& text, std::int64_t id) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, id).ptr;
  text.append(digits, end);
}

// `{"action":…,"parameter":…`: the value, if any, and the closing brace follow. Neither the action nor
// the path has anything to escape.
void append_head(std::string& text, const OutgoingMessage& message, std::size_t value_size) {
  const std::string_view action = action_name(message.action);
  text.reserve(text.size() + 64 + action.size() + value_size);
  text += R"({"action":")";
  text += action;
  text += R"(","parameter":")";
  text += kParameterPrefix;
  append_id(text, message.parameter_id);
  text.push_back('"');
}

}  // namespace

std::string_view action_name(OutgoingAction action) {
  switch (action) {
    case OutgoingAction::Subscribe:
      return "subscribe";
    case OutgoingAction::Unsubscribe:
      return "unsubscribe";
    case OutgoingAction::Set:
      return "set";
    case OutgoingAction::Trigger:
      break;
  }
  return "trigger";
}

std::string parameter_path_for_id(std::int64_t parameter_id) {
  std::string path;
  path.reserve(kParameterPrefix.size() + 20);
  path.append(kParameterPrefix);
  append_id(path, parameter_id);
  return path;
}

void append_outgoing_message(std::string& text, const OutgoingMessage& message) {
  append_head(text, message, 0);
  if (message.value) {
    text += R"(,"value":)";
    json::append_compact(text, *message.value);
  }
  text.push_back('}');
}

std::string_view OutgoingText::of(const OutgoingMessage& message) {
  text_.clear();
  if (!message.value) {
    append_outgoing_message(text_, message);
    return text_;
  }
  if (!same_scalar_text(*message.value, last_value_)) {
    last_value_text_.clear();
    json::append_compact(last_value_text_, *message.value);
    last_value_ = is_scalar_number_or_bool(*message.value) ? *message.value : boost::json::value();
  }
  append_head(text_, message, last_value_text_.size());
  text_ += R"(,"value":)";
  text_ += last_value_text_;
  text_.push_back('}');
  return text_;
}

std::string outgoing_message_to_json(const OutgoingMessage& message) {
  std::string text;
  append_outgoing_message(text, message);
  return text;
}

}  // namespace ovrel

#include "resolume/outgoing_message.h"

#include <bit>
#include <cstdint>
#include <string_view>

#include "json/writer.h"

namespace ovrel {

namespace {

constexpr std::string_view kParameterPrefix = "/parameter/by-id/";

// Whether two values have one text. Numbers compare by kind and bits: 0.0 and -0.0 are equal numbers
// with two texts, and so are 1 and 1.0.
bool same_scalar_text(const boost::json::value& a, const boost::json::value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case boost::json::kind::double_:
      return std::bit_cast<std::uint64_t>(a.get_double()) == std::bit_cast<std::uint64_t>(b.get_double());
    case boost::json::kind::int64:
      return a.get_int64() == b.get_int64();
    case boost::json::kind::uint64:
      return a.get_uint64() == b.get_uint64();
    case boost::json::kind::bool_:
      return a.get_bool() == b.get_bool();
    default:
      return false;  // strings, arrays and objects are written each time
  }
}

// `{"action":…,"parameter":…`: the value, if any, and the closing brace follow.
void append_head(std::string& text, const OutgoingMessage& message, std::size_t value_size) {
  text.reserve(text.size() + 48 + message.action.size() + message.parameter.size() + value_size);
  text += R"({"action":)";
  json::append_quoted(text, message.action);
  text += R"(,"parameter":)";
  json::append_quoted(text, message.parameter);
}

bool is_scalar_number_or_bool(const boost::json::value& v) {
  return v.is_double() || v.is_int64() || v.is_uint64() || v.is_bool();
}

}  // namespace

std::string parameter_path_for_id(std::int64_t parameter_id) {
  std::string path;
  path.reserve(kParameterPrefix.size() + 20);
  path.append(kParameterPrefix);
  path += std::to_string(parameter_id);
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

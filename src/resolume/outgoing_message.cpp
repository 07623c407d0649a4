#include "resolume/outgoing_message.h"

#include <charconv>
#include <cmath>
#include <string_view>

#include "json/number_format.h"
#include "json/writer.h"

namespace ovrel {

namespace {

constexpr std::string_view kParameterPrefix = "/parameter/by-id/";

void append_integer(std::string& out, std::int64_t n) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  out.append(digits, end);
}

// A parameter's value as the compact writer gives it; scalars without a writer of their own, since a
// copied parameter is a burst of these.
void append_value(std::string& out, const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::double_:
      if (std::isfinite(value.get_double())) {
        json::append_float(out, value.get_double());
      } else {
        out += "null";
      }
      return;
    case boost::json::kind::int64:
      append_integer(out, value.get_int64());
      return;
    case boost::json::kind::bool_:
      out += value.get_bool() ? "true" : "false";
      return;
    case boost::json::kind::null:
      out += "null";
      return;
    case boost::json::kind::string:
      json::append_quoted(out, value.get_string());
      return;
    default:
      out += json::to_compact(value);
      return;
  }
}

}  // namespace

std::string parameter_path_for_id(std::int64_t parameter_id) {
  std::string path;
  path.reserve(kParameterPrefix.size() + 20);
  path.append(kParameterPrefix);
  append_integer(path, parameter_id);
  return path;
}

void append_outgoing_message(std::string& text, const OutgoingMessage& message) {
  text.reserve(text.size() + 48 + message.action.size() + message.parameter.size());
  text += R"({"action":)";
  json::append_quoted(text, message.action);
  text += R"(,"parameter":)";
  json::append_quoted(text, message.parameter);
  if (message.value) {
    text += R"(,"value":)";
    append_value(text, *message.value);
  }
  text.push_back('}');
}

std::string outgoing_message_to_json(const OutgoingMessage& message) {
  std::string text;
  append_outgoing_message(text, message);
  return text;
}

}  // namespace ovrel

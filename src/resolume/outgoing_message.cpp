#include "resolume/outgoing_message.h"

#include <string_view>

#include "json/writer.h"

namespace ovrel {

namespace {

constexpr std::string_view kParameterPrefix = "/parameter/by-id/";

}  // namespace

std::string parameter_path_for_id(std::int64_t parameter_id) {
  std::string path;
  path.reserve(kParameterPrefix.size() + 20);
  path.append(kParameterPrefix);
  path += std::to_string(parameter_id);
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
    json::append_compact(text, *message.value);
  }
  text.push_back('}');
}

std::string outgoing_message_to_json(const OutgoingMessage& message) {
  std::string text;
  append_outgoing_message(text, message);
  return text;
}

}  // namespace ovrel

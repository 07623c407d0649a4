/*
 * Turns a message's JSON text into a JavaScript string literal and wraps it in a call to the
 * page's receive function, escaping anything that could end the literal or the script around it.
 */
#include "app/bridge/receive_script.h"

#include <fmt/format.h>

#include "base/utf8.h"

namespace ovrel::bridge {

std::string js_string_literal(std::string_view text) {
  // Invalid UTF-8 is replaced first, so the literal is always valid text.
  std::string valid = utf8::decode_lossy(std::string(text));
  std::string out;
  out.reserve(valid.size() + 16);
  out += '"';
  for (std::size_t i = 0; i < valid.size(); ++i) {
    const auto c = static_cast<unsigned char>(valid[i]);
    if (c == '"') out += "\\\"";
    else if (c == '\\') out += "\\\\";
    else if (c == '<') out += "\\u003c";
    else if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{:04x}", c);
    else if (c == 0xE2 && i + 2 < valid.size() && static_cast<unsigned char>(valid[i + 1]) == 0x80 &&
             (static_cast<unsigned char>(valid[i + 2]) == 0xA8 || static_cast<unsigned char>(valid[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(valid[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

std::string receive_call(std::string_view message_json) {
  return "window.__ovrelReceive(" + js_string_literal(message_json) + ")";
}

}  // namespace ovrel::bridge

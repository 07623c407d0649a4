/*
 * Turns host data into text a page can evaluate. js_string_literal walks its input one UTF-8
 * sequence at a time, checks each with sequence_length, and escapes whatever a string literal or
 * an enclosing script element could misread. event_message wraps an event name and a ready-made
 * JSON payload into one message object. receive_script then hands such a message to the page's
 * receive function as a single literal, so the page gets text to parse rather than code.
 */
#include "shell/page_script.h"

#include <cstdint>

#include "json/writer.h"

namespace ovrel::shell {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_unicode_escape(std::string& out, std::uint32_t unit) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(unit >> shift) & 0xF]);
}

// Length of the well-formed UTF-8 sequence at the start of `text`, or 0 when it is not one.
std::size_t sequence_length(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  // Some leads narrow the second byte's range. After 0xE0 it must be at least 0xA0, and after 0xF0
  // at least 0x90, which rejects overlong forms. After 0xF4 it must be at most 0x8F, which caps
  // the code point at U+10FFFF. Leads 0x80 to 0xC1 and above 0xF4 fall to the final else.
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text counts as invalid, such as a lone 0xC3 as the last
  // byte.
  if (text.size() < length) return 0;
  if (byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return length;
}

}  // namespace

std::string js_string_literal(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  while (!text.empty()) {
    const std::size_t length = sequence_length(text);
    if (length == 0) {
      out += "\\ufffd";
      text.remove_prefix(1);
      continue;
    }
    const unsigned char c = static_cast<unsigned char>(text[0]);
    if (length == 1) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<':
          // "</script>" must not end a script element the literal might one day be placed in.
          out += text.size() > 1 && text[1] == '/' ? "<\\" : "<";
          break;
        default:
          if (c < 0x20 || c == 0x7F) {
            append_unicode_escape(out, c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
    } else if (length == 3 && c == 0xE2 && static_cast<unsigned char>(text[1]) == 0x80 &&
               (static_cast<unsigned char>(text[2]) == 0xA8 || static_cast<unsigned char>(text[2]) == 0xA9)) {
      // Line and paragraph separators end a line in older script grammars.
      append_unicode_escape(out, static_cast<unsigned char>(text[2]) == 0xA8 ? 0x2028 : 0x2029);
    } else {
      out.append(text.data(), length);
    }
    text.remove_prefix(length);
  }
  out.push_back('"');
  return out;
}

// Only the event name is quoted here; the payload is appended verbatim and must already be JSON
// text.
std::string event_message(std::string_view event, std::string_view payload_json) {
  std::string out = R"({"kind":"event","event":)";
  json::append_quoted(out, event);
  out += R"(,"payload":)";
  out += payload_json;
  out.push_back('}');
  return out;
}

std::string receive_script(std::string_view message_json) {
  return "window.__ovrelReceive(" + js_string_literal(message_json) + ")";
}

}  // namespace ovrel::shell

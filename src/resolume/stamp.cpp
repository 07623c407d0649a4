/*
 * Writes and reads a stamp appended to a display name, made of the marker, the first eight bytes
 * of a control id and "]". It also numbers names by replacing "#".
 */
#include "resolume/stamp.h"

namespace ovrel {

namespace {

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::string_view short_id(std::string_view id) {
  // Cuts at eight bytes, backing off over UTF-8 continuation bytes so no character is split. For
  // example, a two-byte character at bytes 7 and 8 leaves a 7-byte result.
  if (id.size() <= 8) return id;
  std::size_t end = 8;
  while (end > 0 && is_continuation_byte(id[end])) --end;
  return id.substr(0, end);
}

std::string format_stamp(std::string_view base_name, std::string_view control_id) {
  std::string out;
  out.reserve(base_name.size() + 17);
  out += base_name;
  out += kStampMarker;
  out += short_id(control_id);
  out += ']';
  return out;
}

std::optional<ParsedStamp> parse_stamp(std::string_view d) {
  std::size_t marker = d.rfind(kStampMarker);
  if (marker == std::string_view::npos) return std::nullopt;
  if (d.empty() || d.back() != ']' || d.size() - marker != 17) return std::nullopt;
  std::string_view id = d.substr(marker + kStampMarker.size(), 8);
  for (char c : id) {
    if (!is_hex_digit(c)) return std::nullopt;
  }
  return ParsedStamp{std::string(d.substr(0, marker)), std::string(id)};
}

// Replaces every "#" with the 1-based position: position 0 turns "Blur #" into "Blur 1".
std::string number_name(std::string_view name, std::size_t position) {
  const std::string number = std::to_string(position + 1);
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    if (c == '#') out += number;
    else out.push_back(c);
  }
  return out;
}

}  // namespace ovrel

#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ovrel {

// The suffix " [Ovrel:xxxxxxxx]" by which an effect copy is marked as belonging to a Control.
inline constexpr std::string_view kStampMarker = " [Ovrel:";

// The longest prefix of at most 8 bytes that ends on a character boundary.
std::string_view short_id(std::string_view id);

std::string format_stamp(std::string_view base_name, std::string_view control_id);

struct ParsedStamp {
  std::string base_name;
  std::string short_id;
  friend bool operator==(const ParsedStamp&, const ParsedStamp&) = default;
};

// The base name and short id when the display name ends in a valid stamp (the last marker counts).
std::optional<ParsedStamp> parse_stamp(std::string_view display_name);

// The name with every '#' replaced by position + 1.
std::string number_name(std::string_view name, std::size_t position);

}  // namespace ovrel

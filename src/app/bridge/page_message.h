#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/json/value.hpp>

// Reading the text a page posts to the bridge, and what can still be read of one that cannot be read whole.
namespace ovrel::bridge {

// Deeper messages are refused; the pages' own stay within a few levels.
inline constexpr std::size_t kMaxMessageDepth = 64;

// The message as one JSON value, or why it cannot be read. An escape of a lone UTF-16 surrogate (what
// JSON.stringify writes for an unpaired one) reads as U+FFFD.
std::variant<boost::json::value, std::string> parse_page_message(std::string_view text);

// The ids a reply needs, taken from the top level of a message that cannot be read whole: `callId` when it
// is an integer, and `pageLoadId` (null when it cannot be read). Reading stops at the first place where the
// text is not JSON at all; what was found before it is kept.
struct MessageIds {
  std::optional<boost::json::value> call_id;
  boost::json::value page_load_id;
};
MessageIds find_message_ids(std::string_view text);

}  // namespace ovrel::bridge

#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ovrel {

// Standard base64 (RFC 4648 alphabet, padded).
std::string base64_encode(std::string_view bytes);
// Strict: the standard alphabet, padding to a multiple of four, nothing else (no white space); nothing
// on any other input.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace ovrel

#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ovrel::utf8 {

// The code points of `text`, or nothing when it is not well-formed UTF-8 (overlong forms, surrogates
// and values past U+10FFFF count as malformed).
std::optional<std::vector<char32_t>> decode(std::string_view text);

bool is_valid(std::string_view text);

// The bytes as UTF-8 text, each ill-formed sequence (its longest start that could still have become a
// character, at least one byte) replaced by U+FFFD. Valid input comes back unchanged, without a copy.
std::string decode_lossy(std::string bytes);

// Unicode's White_Space property.
bool is_white_space(char32_t c);

}  // namespace ovrel::utf8

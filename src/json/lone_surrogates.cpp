#include "json/lone_surrogates.h"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace ovrel::json {

namespace {

// The code unit of the \uXXXX escape at `at` (its backslash), if the text holds one there.
std::optional<std::uint32_t> escape_at(const std::string& text, std::size_t at) {
  // Six bytes are needed: backslash, u and four hex digits; a shorter tail or any non-hex digit
  // yields nothing.
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return std::nullopt;
  std::uint32_t unit = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    const char c = text[i];
    std::uint32_t digit = 0;
    if (c >= '0' && c <= '9') digit = static_cast<std::uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f') digit = static_cast<std::uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') digit = static_cast<std::uint32_t>(c - 'A' + 10);
    else return std::nullopt;
    unit = (unit << 4) | digit;
  }
  return unit;
}

bool is_leading(std::uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_trailing(std::uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

bool replace_lone_surrogate_escapes(std::string& text) {
  bool replaced = false;
  bool in_string = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (!in_string) {
      // Outside strings only a quote matters, so structure and numbers pass untouched.
      in_string = c == '"';
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = false;
      ++i;
      continue;
    }
    if (c != '\\') {
      ++i;
      continue;
    }
    const std::optional<std::uint32_t> unit = escape_at(text, i);
    if (!unit) {
      i += 2;  // another escape; a broken one is left for the parser to report
      continue;
    }
    if (is_leading(*unit)) {
      const std::optional<std::uint32_t> next = escape_at(text, i + 6);
      // A leading unit followed at once by a trailing one is a valid pair and both escapes are
      // skipped, so the trailing half is never looked at alone.
      if (next && is_trailing(*next)) {
        i += 12;
        continue;
      }
    } else if (!is_trailing(*unit)) {
      i += 6;
      continue;
    }
    text.replace(i + 2, 4, "FFFD");
    replaced = true;
    i += 6;
  }
  return replaced;
}

}  // namespace ovrel::json

#include "base/utf8.h"

#include <cstdint>
#include <cstring>

namespace ovrel::utf8 {

namespace {

// The code point at the start of `text` and its length in bytes, or nothing when the sequence there is
// malformed (overlong forms, surrogates and values past U+10FFFF count as malformed).
std::optional<std::pair<char32_t, std::size_t>> next_code_point(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  if (lead < 0x80) return std::pair<char32_t, std::size_t>{lead, 1};
  std::size_t length;
  char32_t c;
  char32_t minimum;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, c = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, c = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, c = lead & 0x07, minimum = 0x10000;
  } else {
    return std::nullopt;
  }
  if (text.size() < length) return std::nullopt;
  for (std::size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(text[k]);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    c = (c << 6) | (next & 0x3F);
  }
  if (c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
  return std::pair<char32_t, std::size_t>{c, length};
}

}  // namespace

std::optional<std::vector<char32_t>> decode(std::string_view text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  while (!text.empty()) {
    auto step = next_code_point(text);
    if (!step) return std::nullopt;
    out.push_back(step->first);
    text.remove_prefix(step->second);
  }
  return out;
}


namespace {

// Length of the well-formed character at `i`, or 0 with `prefix` set to how many bytes of it started
// well (Unicode's "maximal subpart"; at least 1).
std::size_t well_formed_length(std::string_view text, std::size_t i, std::size_t& prefix) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  unsigned char second_low = 0x80, second_high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) second_low = 0xA0;
    if (lead == 0xED) second_high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) second_low = 0x90;
    if (lead == 0xF4) second_high = 0x8F;
  } else {
    prefix = 1;
    return 0;
  }
  std::size_t k = 1;
  for (; k < length && i + k < text.size(); ++k) {
    const unsigned char next = byte(k);
    const unsigned char low = k == 1 ? second_low : 0x80;
    const unsigned char high = k == 1 ? second_high : 0xBF;
    if (next < low || next > high) break;
  }
  if (k == length) return length;
  prefix = k;
  return 0;
}

// Index of the first ill-formed byte, or text.size().
std::size_t first_invalid(std::string_view text, std::size_t from) {
  std::size_t i = from;
  while (i < text.size()) {
    // Logs are mostly ASCII: step over eight such bytes at a time.
    std::uint64_t word;
    if (i + sizeof word <= text.size()) {
      std::memcpy(&word, text.data() + i, sizeof word);
      if ((word & 0x8080808080808080ULL) == 0) {
        i += sizeof word;
        continue;
      }
    }
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t prefix = 0;
    const std::size_t length = well_formed_length(text, i, prefix);
    if (length == 0) return i;
    i += length;
  }
  return i;
}

}  // namespace

bool is_valid(std::string_view text) { return first_invalid(text, 0) == text.size(); }

std::string decode_lossy(std::string bytes) {
  std::size_t bad = first_invalid(bytes, 0);
  if (bad == bytes.size()) return bytes;
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 8);
  std::size_t done = 0;
  while (bad < bytes.size()) {
    out.append(bytes, done, bad - done);
    out.append(kReplacement);
    std::size_t prefix = 1;
    (void)well_formed_length(bytes, bad, prefix);
    done = bad + prefix;
    bad = first_invalid(bytes, done);
  }
  out.append(bytes, done, std::string::npos);
  return out;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace ovrel::utf8

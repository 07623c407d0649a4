#include "logging/text.h"

#include <cstdint>
#include <iterator>

namespace ovrel::log {
namespace {

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

bool ends_authority(char c) {
  return c == '/' || c == '?' || c == '#' || c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '"' ||
         c == '\'' || c == '<' || c == '>' || c == ')' || c == ']' || c == ',';
}

// The length of the well-formed UTF-8 sequence that starts at `at` (a byte of 0x80 or more), with its
// code point in `code`; 0 when the bytes there are not one.
std::size_t utf8_sequence(std::string_view text, std::size_t at, char32_t& code) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  std::size_t length;
  unsigned char low = 0x80;
  unsigned char high = 0xbf;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
    code = lead & 0x1f;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    code = lead & 0x0f;
    if (lead == 0xe0) low = 0xa0;   // overlong
    if (lead == 0xed) high = 0x9f;  // surrogates
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    code = lead & 0x07;
    if (lead == 0xf0) low = 0x90;   // overlong
    if (lead == 0xf4) high = 0x8f;  // past U+10FFFF
  } else {
    return 0;
  }
  if (at + length > text.size()) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char next = byte(at + i);
    if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xbf)) return 0;
    code = (code << 6) | (next & 0x3f);
  }
  return length;
}

void append_byte_escape(fmt::memory_buffer& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char escaped[] = {'\\', 'x', kHex[c >> 4], kHex[c & 0x0f]};
  out.append(escaped, escaped + 4);
}

// Writes what could end a line, start a terminal sequence or garble the file as an escape: C0 controls
// and DEL as \n, \r, \t or \xNN, C1 controls and the Unicode line and paragraph separators as \u{NN},
// and each byte that is not part of well-formed UTF-8 as \xNN.
void append_escaped(fmt::memory_buffer& out, std::string_view text) {
  std::size_t start = 0;
  std::size_t i = 0;
  const auto replace = [&](std::size_t length) {
    out.append(text.data() + start, text.data() + i);
    i += length;
    start = i;
  };
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7f) {
      ++i;
      continue;
    }
    if (c < 0x80) {
      replace(1);
      switch (c) {
        case '\n': out.append(std::string_view("\\n")); break;
        case '\r': out.append(std::string_view("\\r")); break;
        case '\t': out.append(std::string_view("\\t")); break;
        default: append_byte_escape(out, c);
      }
      continue;
    }
    char32_t code = 0;
    const std::size_t length = utf8_sequence(text, i, code);
    if (length == 0) {
      replace(1);
      append_byte_escape(out, c);
    } else if (code <= 0x9f || code == 0x2028 || code == 0x2029) {
      replace(length);
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(code));
    } else {
      i += length;
    }
  }
  out.append(text.data() + start, text.data() + text.size());
}

}  // namespace

std::string_view truncate_utf8(std::string_view text, std::size_t max_bytes) noexcept {
  if (text.size() <= max_bytes) return text;
  std::size_t cut = max_bytes;
  // Step back over continuation bytes to the start of the character that the cut would split.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80 && max_bytes - cut < 3) --cut;
  return text.substr(0, cut);
}

std::string redact_url_credentials(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  std::size_t search_from = 0;
  while (true) {
    std::size_t sep = text.find("://", search_from);
    if (sep == std::string_view::npos) break;
    search_from = sep + 3;
    std::size_t scheme_start = sep;
    while (scheme_start > 0 && is_scheme_char(text[scheme_start - 1])) --scheme_start;
    if (scheme_start == sep) continue;
    std::size_t authority_start = sep + 3;
    std::size_t authority_end = authority_start;
    while (authority_end < text.size() && !ends_authority(text[authority_end])) ++authority_end;
    std::string_view authority = text.substr(authority_start, authority_end - authority_start);
    std::size_t at = authority.rfind('@');
    if (at == std::string_view::npos) continue;
    out.append(text.substr(copied, authority_start - copied));
    out.append("***");
    copied = authority_start + at;
    search_from = authority_end;
  }
  out.append(text.substr(copied));
  return out;
}

void append_field_text(fmt::memory_buffer& out, std::string_view text) {
  if (text.find("://") == std::string_view::npos) {
    append_escaped(out, text);
    return;
  }
  append_escaped(out, redact_url_credentials(text));
}

}  // namespace ovrel::log

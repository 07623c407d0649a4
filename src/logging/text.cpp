#include "logging/text.h"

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

void append_escaped(fmt::memory_buffer& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != 0x7f) continue;
    out.append(text.data() + start, text.data() + i);
    start = i + 1;
    switch (c) {
      case '\n': out.append(std::string_view("\\n")); break;
      case '\r': out.append(std::string_view("\\r")); break;
      case '\t': out.append(std::string_view("\\t")); break;
      default: {
        const char escaped[] = {'\\', 'x', kHex[c >> 4], kHex[c & 0x0f]};
        out.append(escaped, escaped + 4);
      }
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

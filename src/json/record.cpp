/*
 * Builds the error text that lists accepted names and reads an enumeration through the pull
 * reader. read_enum accepts either a bare string or a one-key object whose value is null, and both
 * forms go through match_variant, which either sets the index of the exact name or fails the
 * reader with an "unknown variant" text. Failures are recorded on the reader, so callers only
 * check the returned bool.
 */
#include "json/record.h"

namespace ovrel::json {

// One name gives "`a`", two give "`a` or `b`", three or more give "one of `a`, `b`, `c`". An empty
// list gives just "one of ", which is why match_variant words that case itself.
std::string expected_names(std::span<const std::string_view> names) {
  std::string out;
  if (names.size() == 1) {
    out = "`" + std::string(names[0]) + "`";
  } else if (names.size() == 2) {
    out = "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  } else {
    out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i > 0) out += ", ";
      out += "`";
      out += names[i];
      out += "`";
    }
  }
  return out;
}

namespace {

// Comparison is exact and linear, and the first match wins, so a repeated name always resolves to
// its earlier index. fail_here places the error just past the string already consumed.
bool match_variant(Reader& r, std::span<const std::string_view> names, const std::string& text, std::size_t& index) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == text) {
      index = i;
      return true;
    }
  }
  if (names.empty()) return r.fail_here("unknown variant `" + text + "`, there are no variants");
  return r.fail_here("unknown variant `" + text + "`, expected " + expected_names(names));
}

}  // namespace

bool read_enum(Reader& r, std::span<const std::string_view> names, std::size_t& index) {
  if (r.failed()) return false;
  std::string text;
  switch (r.peek()) {
    case Token::String:
      if (!r.read_string(text)) return false;
      return match_variant(r, names, text, index);
    case Token::Object: {
      if (!r.begin_object("enum")) return false;
      bool more = false;
      if (!r.next_key(text, more)) return false;
      // An object with no key has no variant to name, so it fails as a syntax error at the next
      // byte.
      if (!more) return r.fail_at_next("expected value");
      // The name is judged before the colon is consumed, so an unknown variant is reported just
      // past the key.
      if (!match_variant(r, names, text, index)) return false;
      if (!r.colon()) return false;
      if (r.peek() == Token::End) return r.fail_at_next("EOF while parsing a value");
      // consume_null returns false both when another value is next and when the reader has failed,
      // so the failed check keeps the first error.
      if (!r.consume_null()) {
        if (r.failed()) return false;
        return r.fail_invalid_type("unit variant");
      }
      // Only one key is read; end_object must then find the closing brace.
      return r.end_object();
    }
    case Token::End:
      return r.fail_at_next("EOF while parsing a value");
    default:
      return r.fail_at_next("expected value");
  }
}

}  // namespace ovrel::json

/*
 * A pull reader over one JSON text: callers peek at the next token and call the read, begin, next
 * and end methods in the order of the shape they expect, then finish. Each error goes through
 * fail_at, which keeps only the first message with its line and column and leaves failed_ set, so
 * later calls return false at once. Each container opened spends one unit of remaining_depth_ and
 * pushes a first-element flag on first_, which close_if_next pops again. read_value builds a
 * boost::json value recursively, while skip_value walks nested values with its own byte stack.
 */
#include "json/reader.h"

#include <fmt/format.h>

#include <bit>
#include <charconv>
#include <cstring>
#include <limits>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/array.hpp>
#include <boost/json/string.hpp>

#include "json/number_format.h"

namespace ovrel::json {

namespace {

// Only JSON's four whitespace bytes count; any other byte ends a run.
bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Gives -1 for a non-hex byte, which read_hex4 turns into an invalid escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Encodes one code point as one to four UTF-8 bytes, e.g. 0xE9 as C3 A9; the escape decoder only
// hands it points outside the surrogate range.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Length of the valid UTF-8 sequence starting at p (non-ASCII lead byte), or 0 when invalid.
std::size_t utf8_sequence_length(const unsigned char* p, const unsigned char* end) {
  unsigned char c = p[0];
  std::size_t n;
  std::uint32_t cp;
  // Lead bytes C0 and C1 could only start overlong forms and F5 and up only points past 0x10FFFF,
  // so they are refused here.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (static_cast<std::size_t>(end - p) < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  // Rejects overlong three-byte forms and encoded surrogates, e.g. E0 80 80 decodes to 0 and ED A0
  // 80 to 0xD800, both refused.
  if (n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) return 0;
  if (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) return 0;
  return n;
}

// True when any of the 8 bytes is a quote, a backslash, a control character or non-ASCII: the bytes a
// string scan must look at one by one.
inline std::uint64_t special_byte_mask(std::uint64_t x) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  // Sets a byte's high bit where that byte of v is zero; XOR with a broadcast quote or backslash
  // turns the matching bytes into zeros first.
  auto has_zero = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
  std::uint64_t quote = has_zero(x ^ (ones * '"'));
  std::uint64_t backslash = has_zero(x ^ (ones * '\\'));
  // A byte below 0x20 borrows when 0x20 is subtracted and has its high bit clear; bytes from 0x80
  // up are caught by the last term instead.
  std::uint64_t control = (x - ones * 0x20) & ~x & highs;
  return quote | backslash | control | (x & highs);
}

inline bool has_special_byte(std::uint64_t x) { return special_byte_mask(x) != 0; }

// Advances p over plain bytes, 8 at a time, stopping at the first byte that needs a look. The lowest set
// bit of the mask is exact (borrows only spoil the bytes above it); the text is read little-endian.
inline void skip_plain_bytes(const unsigned char* data, std::size_t size, std::size_t& p) {
  while (p + 8 <= size) {
    std::uint64_t chunk;
    std::memcpy(&chunk, data + p, 8);
    if constexpr (std::endian::native == std::endian::little) {
      std::uint64_t mask = special_byte_mask(chunk);
      if (mask != 0) {
        // The first special byte's high bit is the lowest set bit, so dividing its index by 8
        // gives the byte offset, e.g. bit 23 means byte 2.
        p += static_cast<std::size_t>(std::countr_zero(mask)) / 8;
        return;
      }
    } else {
      // Without the little-endian byte order the offset is unknown, so the scan stops at the chunk
      // start and the caller steps byte by byte.
      if (has_special_byte(chunk)) return;
    }
    p += 8;
  }
}

}  // namespace

void position_of(std::string_view text, std::size_t index, std::uint64_t& line, std::uint64_t& column) {
  if (index > text.size()) index = text.size();
  std::uint64_t lines = 1;
  std::size_t line_start = 0;
  const char* base = text.data();
  const char* p = base;
  const char* end = base + index;
  while (p < end) {
    const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
    if (nl == nullptr) break;
    ++lines;
    p = static_cast<const char*>(nl) + 1;
    line_start = static_cast<std::size_t>(p - base);
  }
  line = lines;
  column = index - line_start;
}

// Returns false in every case so callers can return its result directly, and only the first
// failure sets the message and position.
bool Reader::fail_at(std::size_t index, std::string message) {
  if (failed_) return false;
  failed_ = true;
  error_.message = std::move(message);
  position_of(text_, index, error_.line, error_.column);
  return false;
}

bool Reader::fail_here(std::string message) { return fail_at(pos_, std::move(message)); }

// Points one byte past the current position, so the column names the offending byte counting from
// 1; at the end of text it stays at the size.
bool Reader::fail_at_next(std::string message) {
  return fail_at(pos_ + 1 < text_.size() ? pos_ + 1 : text_.size(), std::move(message));
}

// Each step consumes one whitespace byte, then jumps eight bytes at a time while all eight are
// spaces, which is what indentation looks like.
void Reader::skip_ws_run() {
  const std::size_t size = text_.size();
  while (pos_ < size && is_ws(text_[pos_])) {
    ++pos_;
    // Indentation of pretty files comes in long runs of blanks.
    while (pos_ + 8 <= size) {
      std::uint64_t chunk;
      std::memcpy(&chunk, text_.data() + pos_, 8);
      if (chunk != 0x2020202020202020ULL) break;
      pos_ += 8;
    }
  }
}

// Classifies by the first byte alone; the rest is checked by whatever parses the token, so nul is
// reported as Null and then fails in parse_literal.
Token Reader::peek() {
  skip_ws();
  if (pos_ >= text_.size()) return Token::End;
  switch (text_[pos_]) {
    case 'n': return Token::Null;
    case 't': return Token::True;
    case 'f': return Token::False;
    case '"': return Token::String;
    case '[': return Token::Array;
    case '{': return Token::Object;
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': return Token::Number;
    default: return Token::Invalid;
  }
}

// The container that would bring the count to zero is refused and the count is restored, so a
// failed enter needs no matching leave.
bool Reader::enter() {
  if (--remaining_depth_ == 0) {
    ++remaining_depth_;
    return fail_at_next("recursion limit exceeded");
  }
  return true;
}

// The failure is reported just past the mismatching byte, e.g. nulx fails after the x.
bool Reader::parse_literal(std::string_view word) {
  // The first byte has been matched by peek.
  ++pos_;
  for (std::size_t i = 1; i < word.size(); ++i) {
    if (pos_ >= text_.size()) return fail_here("EOF while parsing a value");
    if (text_[pos_++] != word[i]) return fail_here("expected ident");
  }
  return true;
}

// A false result does not by itself mean an error: when the next token is not null nothing is
// consumed and failed_ stays unset.
bool Reader::consume_null() {
  if (failed_) return false;
  if (peek() != Token::Null) return false;
  return parse_literal("null");
}

// Integers fitting u64 or i64 are reported as such and everything else as F64; with convert false
// only the syntax is checked and d is left untouched, as skip_any_value needs.
bool Reader::parse_number(NumKind& kind, std::uint64_t& u, std::int64_t& i, double& d, bool convert) {
  const std::size_t start = pos_;
  bool negative = false;
  if (text_[pos_] == '-') {
    negative = true;
    ++pos_;
  }
  if (pos_ >= text_.size()) return fail_here("EOF while parsing a value");
  char first = text_[pos_++];
  std::uint64_t significand = 0;
  bool overflow = false;
  // A leading zero may not be followed by another digit, so 01 is an invalid number.
  if (first == '0') {
    if (pos_ < text_.size() && is_digit(text_[pos_])) return fail_at_next("invalid number");
  } else if (first >= '1' && first <= '9') {
    significand = static_cast<std::uint64_t>(first - '0');
    while (pos_ < text_.size() && is_digit(text_[pos_])) {
      std::uint64_t digit = static_cast<std::uint64_t>(text_[pos_] - '0');
      // Once significand times ten plus the digit would pass the u64 maximum, accumulation stops
      // and the number later reads as floating point, e.g. 18446744073709551616.
      if (significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) overflow = true;
      if (!overflow) significand = significand * 10 + digit;
      ++pos_;
    }
  } else {
    return fail_here("invalid number");
  }
  bool is_float = overflow;
  if (pos_ < text_.size() && text_[pos_] == '.') {
    is_float = true;
    ++pos_;
    if (pos_ >= text_.size()) return fail_here("EOF while parsing a value");
    if (!is_digit(text_[pos_])) return fail_at_next("invalid number");
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    is_float = true;
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (pos_ >= text_.size()) return fail_here("EOF while parsing a value");
    if (!is_digit(text_[pos_])) return fail_at_next("invalid number");
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  }
  if (!is_float) {
    if (!negative) {
      kind = NumKind::U64;
      u = significand;
      return true;
    }
    // Magnitudes up to 2^63 fit as negatives: -9223372036854775808 becomes the i64 minimum through
    // unsigned negation, while -9223372036854775809 and -0 go on to the floating point path.
    if (significand != 0 && significand <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
      kind = NumKind::I64;
      i = static_cast<std::int64_t>(0 - significand);
      return true;
    }
    // -0 and integers below i64's range read as floating point, as the reader has always done.
  }
  if (!convert) {
    kind = NumKind::F64;
    return true;
  }
  // The sign is applied after conversion, so -0 and negative underflow both come out as -0.0.
  const char* b = text_.data() + start;
  const char* e = text_.data() + pos_;
  if (*b == '-') ++b;
  auto res = std::from_chars(b, e, d);
  // strtod tells the two range errors apart: 1e-400 probes as zero and reads as 0.0, while 1e400
  // does not and fails.
  if (res.ec == std::errc::result_out_of_range) {
    // from_chars reports underflow as out of range too; a tiny value reads as zero.
    double probe = 0;
    std::string copy(b, e);
    probe = std::strtod(copy.c_str(), nullptr);
    if (probe == 0.0) {
      d = 0.0;
    } else {
      return fail_here("number out of range");
    }
  } else if (res.ec != std::errc()) {
    return fail_here("invalid number");
  }
  if (negative) d = -d;
  kind = NumKind::F64;
  return true;
}

bool Reader::parse_string_raw(std::string& out) {
  // pos_ is just past the opening quote.
  out.clear();
  const auto* data = reinterpret_cast<const unsigned char*>(text_.data());
  const std::size_t size = text_.size();
  // Bytes that need no decoding are copied in bulk from run_start up to the next quote or escape,
  // not one by one.
  std::size_t run_start = pos_;
  while (true) {
    skip_plain_bytes(data, size, pos_);
    if (pos_ >= size) {
      return fail_here("EOF while parsing a string");
    }
    unsigned char c = data[pos_];
    if (c == '"') {
      out.append(text_.data() + run_start, pos_ - run_start);
      ++pos_;
      return true;
    }
    if (c == '\\') {
      out.append(text_.data() + run_start, pos_ - run_start);
      ++pos_;
      if (pos_ >= size) return fail_here("EOF while parsing a string");
      char esc = static_cast<char>(data[pos_++]);
      switch (esc) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          auto read_hex4 = [&](std::uint32_t& v) -> bool {
            // The error is placed at the end of the text when fewer than four digits remain.
            if (pos_ + 4 > size) {
              pos_ = size;
              return fail_here("EOF while parsing a string");
            }
            v = 0;
            for (int k = 0; k < 4; ++k) {
              int h = hex_value(text_[pos_ + k]);
              if (h < 0) {
                // The error points just past the first non-hex digit of the escape.
                pos_ += k + 1;
                return fail_here("invalid escape");
              }
              v = (v << 4) | static_cast<std::uint32_t>(h);
            }
            pos_ += 4;
            return true;
          };
          std::uint32_t cp = 0;
          if (!read_hex4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_here("lone leading surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (pos_ + 2 > size || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
              return fail_here("unexpected end of hex escape");
            }
            pos_ += 2;
            std::uint32_t low = 0;
            if (!read_hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return fail_here("lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default:
          return fail_here("invalid escape");
      }
      run_start = pos_;
      continue;
    }
    // Raw control bytes are never allowed inside strings; they must be escaped.
    if (c < 0x20) {
      ++pos_;
      return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
    }
    if (c < 0x80) {
      ++pos_;
      continue;
    }
    // Non-ASCII bytes stay in the run and are copied as they are once validated; an invalid
    // sequence fails just after its first byte.
    std::size_t n = utf8_sequence_length(data + pos_, data + size);
    if (n == 0) {
      ++pos_;
      return fail_here("invalid unicode code point");
    }
    pos_ += n;
  }
}

// The view points into text_ when nothing needed decoding; otherwise it points into key_scratch_,
// which only this method fills, so it lasts until the next decoded key.
bool Reader::parse_string_view(std::string_view& out) {
  // pos_ is just past the opening quote. Plain ASCII without escapes is answered as a view of the text.
  const auto* data = reinterpret_cast<const unsigned char*>(text_.data());
  const std::size_t size = text_.size();
  const std::size_t start = pos_;
  std::size_t p = pos_;
  while (true) {
    skip_plain_bytes(data, size, p);
    if (p >= size) break;
    unsigned char c = data[p];
    if (c == '"') {
      out = text_.substr(start, p - start);
      pos_ = p + 1;
      return true;
    }
    if (c == '\\' || c < 0x20 || c >= 0x80) break;
    ++p;
  }
  // pos_ has not moved yet, so the decoder starts again from the beginning of the string.
  if (!parse_string_raw(key_scratch_)) return false;
  out = key_scratch_;
  return true;
}

// Plain ASCII is passed over without copying; on the first escape, control or non-ASCII byte the
// rest is decoded into scratch_ and thrown away.
bool Reader::skip_string() {
  // Validates like parse_string_raw without keeping the text.
  const auto* data = reinterpret_cast<const unsigned char*>(text_.data());
  const std::size_t size = text_.size();
  while (pos_ < size) {
    skip_plain_bytes(data, size, pos_);
    if (pos_ >= size) break;
    unsigned char c = data[pos_];
    if (c == '"') {
      ++pos_;
      return true;
    }
    if (c == '\\' || c >= 0x80 || c < 0x20) {
      // Rare path: let the full decoder judge the remainder.
      return parse_string_raw(scratch_);
    }
    ++pos_;
  }
  return fail_here("EOF while parsing a string");
}

// Scalars are consumed to render them, so the error that follows points just after the value;
// arrays and objects are only named and not entered.
bool Reader::describe_unexpected(std::string& what) {
  switch (peek()) {
    case Token::Null:
      if (!parse_literal("null")) return false;
      what = "null";
      return true;
    case Token::True:
      if (!parse_literal("true")) return false;
      what = "boolean `true`";
      return true;
    case Token::False:
      if (!parse_literal("false")) return false;
      what = "boolean `false`";
      return true;
    case Token::Number: {
      NumKind kind;
      std::uint64_t u = 0;
      std::int64_t i = 0;
      double d = 0;
      if (!parse_number(kind, u, i, d)) return false;
      if (kind == NumKind::U64) what = fmt::format("integer `{}`", u);
      else if (kind == NumKind::I64) what = fmt::format("integer `{}`", i);
      else what = fmt::format("floating point `{}`", display_float(d));
      return true;
    }
    case Token::String:
      ++pos_;
      if (!parse_string_raw(scratch_)) return false;
      what = "string " + debug_quote(scratch_);
      return true;
    case Token::Array:
      what = "sequence";
      return true;
    case Token::Object:
      what = "map";
      return true;
    case Token::End:
      return fail_at_next("EOF while parsing a value");
    case Token::Invalid:
      return fail_at_next("expected value");
  }
  return false;
}

// Builds messages such as: invalid type: string "x", expected a boolean; a failure inside the
// description itself wins instead.
bool Reader::fail_invalid_type(std::string_view expected) {
  if (failed_) return false;
  std::string what;
  if (!describe_unexpected(what)) return false;
  return fail_here(fmt::format("invalid type: {}, expected {}", what, expected));
}

bool Reader::read_bool(bool& out) {
  if (failed_) return false;
  switch (peek()) {
    case Token::True:
      out = true;
      return parse_literal("true");
    case Token::False:
      out = false;
      return parse_literal("false");
    case Token::End:
      return fail_at_next("EOF while parsing a value");
    default:
      return fail_invalid_type("a boolean");
  }
}

namespace {
// Names the four integer types used in error messages.
template <class T>
constexpr const char* int_name() {
  if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
  else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  else return "u32";
}
}  // namespace

// A U64 reading is checked against T's maximum and an I64 reading is taken only when T is signed
// and it reaches T's minimum; e.g. read_u32 of 4294967296 and read_u64 of -1 both fail as invalid
// value, and 1.0 fails as floating point.
#define OVREL_READ_INTEGER(NAME, T)                                                                   \
  bool Reader::NAME(T& out) {                                                                         \
    if (failed_) return false;                                                                        \
    Token t = peek();                                                                                 \
    if (t == Token::End) return fail_at_next("EOF while parsing a value");                            \
    if (t != Token::Number) return fail_invalid_type(int_name<T>());                                  \
    NumKind kind;                                                                                     \
    std::uint64_t u = 0;                                                                              \
    std::int64_t i = 0;                                                                               \
    double d = 0;                                                                                     \
    if (!parse_number(kind, u, i, d)) return false;                                                   \
    if (kind == NumKind::F64) {                                                                       \
      return fail_here(fmt::format("invalid type: floating point `{}`, expected {}", display_float(d), \
                                   int_name<T>()));                                                   \
    }                                                                                                 \
    if (kind == NumKind::U64) {                                                                       \
      if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {                            \
        return fail_here(fmt::format("invalid value: integer `{}`, expected {}", u, int_name<T>()));   \
      }                                                                                               \
      out = static_cast<T>(u);                                                                        \
      return true;                                                                                    \
    }                                                                                                 \
    if constexpr (std::is_signed_v<T>) {                                                              \
      if (i >= static_cast<std::int64_t>(std::numeric_limits<T>::min())) {                            \
        out = static_cast<T>(i);                                                                      \
        return true;                                                                                  \
      }                                                                                               \
    }                                                                                                 \
    return fail_here(fmt::format("invalid value: integer `{}`, expected {}", i, int_name<T>()));       \
  }

OVREL_READ_INTEGER(read_i64, std::int64_t)
OVREL_READ_INTEGER(read_u64, std::uint64_t)
OVREL_READ_INTEGER(read_i32, std::int32_t)
OVREL_READ_INTEGER(read_u32, std::uint32_t)
#undef OVREL_READ_INTEGER

bool Reader::read_f64(double& out) {
  if (failed_) return false;
  Token t = peek();
  if (t == Token::End) return fail_at_next("EOF while parsing a value");
  if (t != Token::Number) return fail_invalid_type("f64");
  NumKind kind;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  if (!parse_number(kind, u, i, out)) return false;
  // Integers are also accepted and rounded to the nearest double, so 9007199254740993 reads as
  // 9007199254740992.
  if (kind == NumKind::U64) out = static_cast<double>(u);
  else if (kind == NumKind::I64) out = static_cast<double>(i);
  return true;
}

bool Reader::read_string(std::string& out) {
  if (failed_) return false;
  Token t = peek();
  if (t == Token::End) return fail_at_next("EOF while parsing a value");
  if (t != Token::String) return fail_invalid_type("a string");
  // The opening quote is consumed here because parse_string_raw starts just past it.
  ++pos_;
  return parse_string_raw(out);
}

// Only the token is checked and consumed; the first_ flag pushed here lets the first element or
// key go without a comma, and is_array tells begin_record's caller which shape arrived.
bool Reader::open_container(std::string_view expected, bool accept_array, bool accept_object, bool& is_array) {
  if (failed_) return false;
  Token t = peek();
  if (t == Token::End) return fail_at_next("EOF while parsing a value");
  const bool ok = (accept_array && t == Token::Array) || (accept_object && t == Token::Object);
  if (!ok) return fail_invalid_type(expected);
  if (!enter()) return false;
  is_array = t == Token::Array;
  ++pos_;
  first_.push_back(true);
  return true;
}

bool Reader::begin_array(std::string_view expected) {
  bool is_array = false;
  return open_container(expected, true, false, is_array);
}

// The closing bracket is not consumed here but left for end_array or end_object; a close straight
// after a comma, as in [1,], fails as a trailing comma.
bool Reader::next_separator(char close, const char* eof_message, const char* separator_message, bool& has_more) {
  if (failed_) return false;
  skip_ws();
  if (pos_ >= text_.size()) return fail_at_next(eof_message);
  const char c = text_[pos_];
  if (c == close) {
    has_more = false;
    return true;
  }
  if (first_.back()) {
    first_.back() = false;
  } else {
    if (c != ',') return fail_at_next(separator_message);
    ++pos_;
    skip_ws();
    if (pos_ >= text_.size()) return fail_at_next("EOF while parsing a value");
    if (text_[pos_] == close) return fail_at_next("trailing comma");
  }
  has_more = true;
  return true;
}

bool Reader::next_element(bool& has_more) {
  return next_separator(']', "EOF while parsing a list", "expected `,` or `]`", has_more);
}

// Callers have already checked that pos_ is inside the text.
bool Reader::close_if_next(char close) {
  if (text_[pos_] != close) return false;
  ++pos_;
  first_.pop_back();
  leave();
  return true;
}

// Reached after the elements a caller wanted; a leftover element such as the 2 in [1,2] after
// reading one fails as trailing characters.
bool Reader::end_array() {
  if (failed_) return false;
  skip_ws();
  if (pos_ >= text_.size()) return fail_at_next("EOF while parsing a list");
  if (close_if_next(']')) return true;
  if (text_[pos_] == ',') {
    ++pos_;
    skip_ws();
    if (pos_ < text_.size() && text_[pos_] == ']') return fail_at_next("trailing comma");
  }
  return fail_at_next("trailing characters");
}

bool Reader::begin_object(std::string_view expected) {
  bool is_array = false;
  return open_container(expected, false, true, is_array);
}

bool Reader::begin_record(std::string_view expected, bool& is_array) {
  return open_container(expected, true, true, is_array);
}

// The key is copied only when there is one, so it keeps its old text at the end of the object.
bool Reader::next_key(std::string& key, bool& has_more) {
  std::string_view view;
  if (!next_key(view, has_more)) return false;
  if (has_more) key.assign(view);
  return true;
}

bool Reader::next_key(std::string_view& key, bool& has_more) {
  // At the end of the object this returns true with has_more false; after a failure it returns
  // false.
  if (!next_separator('}', "EOF while parsing an object", "expected `,` or `}`", has_more) || !has_more) {
    return !failed_;
  }
  if (text_[pos_] != '"') return fail_at_next("key must be a string");
  ++pos_;
  return parse_string_view(key);
}

bool Reader::colon() {
  if (failed_) return false;
  skip_ws();
  if (pos_ >= text_.size()) return fail_at_next("EOF while parsing an object");
  if (text_[pos_] != ':') return fail_at_next("expected `:`");
  ++pos_;
  return true;
}

bool Reader::end_object() {
  if (failed_) return false;
  skip_ws();
  if (pos_ >= text_.size()) return fail_at_next("EOF while parsing an object");
  if (close_if_next('}')) return true;
  // Any comma here fails as a trailing comma, whether or not another key follows it.
  if (text_[pos_] == ',') return fail_at_next("trailing comma");
  return fail_at_next("trailing characters");
}

// Only whitespace may follow the last value.
bool Reader::finish() {
  if (failed_) return false;
  skip_ws();
  if (pos_ < text_.size()) return fail_at_next("trailing characters");
  return true;
}

bool Reader::read_value(boost::json::value& out) {
  if (failed_) return false;
  return read_value_at(out);
}

// Recursion depth is bounded by enter, since each nested array or object spends one unit of
// remaining_depth_.
bool Reader::read_value_at(boost::json::value& out) {
  switch (peek()) {
    case Token::Null:
      out.emplace_null();
      return parse_literal("null");
    case Token::True:
      out = true;
      return parse_literal("true");
    case Token::False:
      out = false;
      return parse_literal("false");
    case Token::Number: {
      NumKind kind;
      std::uint64_t u = 0;
      std::int64_t i = 0;
      double d = 0;
      if (!parse_number(kind, u, i, d)) return false;
      if (kind == NumKind::U64) {
        // Integers that fit i64 are stored as int64 and only larger ones as uint64, e.g.
        // 9223372036854775808 becomes uint64.
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) out = static_cast<std::int64_t>(u);
        else out = u;
      } else if (kind == NumKind::I64) {
        out = i;
      } else {
        out = d;
      }
      return true;
    }
    case Token::String: {
      ++pos_;
      if (!parse_string_raw(scratch_)) return false;
      // The string takes the storage of the value it goes into, which for elements and members is
      // their parent's.
      out = boost::json::string(scratch_, out.storage());
      return true;
    }
    case Token::Array: {
      if (!enter()) return false;
      ++pos_;
      first_.push_back(true);
      boost::json::array& arr = out.emplace_array();
      bool more = false;
      while (true) {
        if (!next_element(more)) return false;
        if (!more) break;
        // The slot is added before the element is read, so a failure leaves a null entry in a
        // partly built array.
        boost::json::value& item = arr.emplace_back(nullptr);
        if (!read_value_at(item)) return false;
      }
      return end_array();
    }
    case Token::Object: {
      if (!enter()) return false;
      ++pos_;
      first_.push_back(true);
      boost::json::object& obj = out.emplace_object();
      std::string_view key;
      bool more = false;
      while (true) {
        if (!next_key(key, more)) return false;
        if (!more) break;
        if (!colon()) return false;
        // The entry takes its place before the value is read, as the key's view ends with the next key;
        // a repeated key keeps its first place and takes the later value.
        boost::json::value& item = obj.insert_or_assign(key, nullptr).first->value();
        if (!read_value_at(item)) return false;
      }
      return end_object();
    }
    case Token::End:
      return fail_at_next("EOF while parsing a value");
    case Token::Invalid:
      return fail_at_next("expected value");
  }
  return false;
}

// Nothing inside the string is validated; a backslash only makes the next byte skip, so an escaped
// quote does not end the string.
bool Reader::skip_string_unchecked() {
  const std::size_t size = text_.size();
  while (pos_ < size) {
    const char c = text_[pos_++];
    if (c == '"') return true;
    if (c == '\\') ++pos_;
  }
  // A backslash at the very end can step pos_ past the size, so it is pulled back before the error
  // is recorded.
  pos_ = size;
  return fail_here("EOF while parsing a string");
}

bool Reader::skip_value() { return skip_any_value(true); }

bool Reader::skip_value_unchecked() { return skip_any_value(false); }

// Works without recursion and without enter, so skipped values are not bound by remaining_depth_;
// both stacks are members so their memory is reused between calls.
bool Reader::skip_any_value(bool check_strings) {
  if (failed_) return false;
  auto skip_a_string = [&] { return check_strings ? skip_string() : skip_string_unchecked(); };
  // Open containers are kept as bytes, so depth costs one byte of memory and no stack.
  std::vector<char>& open = skip_open_;
  std::vector<bool>& first = skip_first_;
  open.clear();
  first.clear();
  while (true) {
    Token t = peek();
    switch (t) {
      case Token::Null:
        if (!parse_literal("null")) return false;
        break;
      case Token::True:
        if (!parse_literal("true")) return false;
        break;
      case Token::False:
        if (!parse_literal("false")) return false;
        break;
      case Token::Number: {
        NumKind kind;
        std::uint64_t u;
        std::int64_t i;
        double d;
        if (!parse_number(kind, u, i, d, false)) return false;
        break;
      }
      case Token::String:
        ++pos_;
        if (!skip_a_string()) return false;
        break;
      case Token::Array:
      case Token::Object:
        // The bracket byte itself is pushed, so the loop below knows which closing byte and which
        // messages apply.
        open.push_back(text_[pos_]);
        ++pos_;
        first.push_back(true);
        break;
      case Token::End:
        return fail_at_next("EOF while parsing a value");
      case Token::Invalid:
        return fail_at_next("expected value");
    }
    // After a value (or an opening bracket), move to the next value to read, closing what ends.
    while (!open.empty()) {
      skip_ws();
      const bool in_array = open.back() == '[';
      if (pos_ >= text_.size()) return fail_at_next(in_array ? "EOF while parsing a list" : "EOF while parsing an object");
      char c = text_[pos_];
      if (c == (in_array ? ']' : '}')) {
        ++pos_;
        open.pop_back();
        first.pop_back();
        continue;
      }
      if (first.back()) {
        first.back() = false;
      } else {
        if (c != ',') return fail_at_next(in_array ? "expected `,` or `]`" : "expected `,` or `}`");
        ++pos_;
        skip_ws();
        if (pos_ >= text_.size()) return fail_at_next("EOF while parsing a value");
        c = text_[pos_];
        if (c == (in_array ? ']' : '}')) return fail_at_next("trailing comma");
      }
      // In objects the key is validated or skipped per check_strings like any string, and then
      // colon must find the colon.
      if (!in_array) {
        if (c != '"') return fail_at_next("key must be a string");
        ++pos_;
        if (!skip_a_string()) return false;
        if (!colon()) return false;
      }
      break;  // a value follows
    }
    // An empty stack means the outermost value, including all it contained, has been passed.
    if (open.empty()) return true;
  }
}

}  // namespace ovrel::json

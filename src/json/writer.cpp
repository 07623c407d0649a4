/*
 * Serialises JSON through Writer, which keeps one Level per open container so that commas, line
 * breaks and key placement come out right, plus free functions that wrap it. Every value method
 * calls before_value first: inside an array that writes the separator and, in pretty style, the
 * line break, while inside an object key() has already done both. Calls must nest properly, and
 * key and the end calls need an open container. Non-finite doubles become null unless the writer
 * was built to write infinities as overflowing numbers.
 */
#include "json/writer.h"

#include <charconv>
#include <cmath>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include "json/number_format.h"

namespace ovrel::json {

void append_quoted(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(text.data() + run, text.size() - run);
  out.push_back('"');
}

// Two spaces per container still open; end_object and end_array pop first, so a closing bracket
// lines up with the line that opened it.
void Writer::newline_indent() {
  out_.push_back('\n');
  out_.append(stack_.size() * 2, ' ');
}

// A value at the top level has no separator and no line break.
void Writer::before_value() {
  if (stack_.empty()) return;
  Level& top = stack_.back();
  if (!top.is_array) return;  // the key already placed the value
  // A comma goes before every element except the first.
  if (top.has_value) out_.push_back(',');
  top.has_value = true;
  if (pretty_) newline_indent();
}

void Writer::begin_object() {
  before_value();
  out_.push_back('{');
  stack_.push_back({false, false});
}

void Writer::key(std::string_view name) {
  Level& top = stack_.back();
  if (top.has_value) out_.push_back(',');
  top.has_value = true;
  if (pretty_) newline_indent();
  append_quoted(out_, name);
  // Pretty style puts a space after the colon, compact style none.
  out_ += pretty_ ? ": " : ":";
}

void Writer::end_object() {
  bool had = stack_.back().has_value;
  stack_.pop_back();
  // A container that received nothing stays "{}" with no line break, because had is false.
  if (pretty_ && had) newline_indent();
  out_.push_back('}');
}

void Writer::begin_array() {
  before_value();
  out_.push_back('[');
  stack_.push_back({true, false});
}

void Writer::end_array() {
  bool had = stack_.back().has_value;
  stack_.pop_back();
  if (pretty_ && had) newline_indent();
  out_.push_back(']');
}

void Writer::string(std::string_view text) {
  before_value();
  append_quoted(out_, text);
}

void Writer::i64(std::int64_t n) {
  before_value();
  char buf[24];
  // 24 bytes hold the longest 64-bit integer text, "-9223372036854775808" at 20 characters, so
  // to_chars cannot run out of room.
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, r.ptr);
}

void Writer::u64(std::uint64_t n) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, r.ptr);
}

void Writer::f64(double d) {
  before_value();
  // 1e400 lies beyond a double's largest value (about 1.8e308), so reading it again overflows to
  // an infinity as the original text did.
  if (overflow_ && std::isinf(d)) {
    out_ += d > 0 ? "1e400" : "-1e400";
    return;
  }
  // NaN is always written as null; infinities reach here only with Infinity::AsNull.
  if (!std::isfinite(d)) {
    out_ += "null";
    return;
  }
  append_float(out_, d);
}

void Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}

void Writer::null() {
  before_value();
  out_ += "null";
}

// Recursion follows the nesting of the value; object members are written in the order the object
// stores them.
void Writer::value(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: null(); break;
    case boost::json::kind::bool_: boolean(v.get_bool()); break;
    case boost::json::kind::int64: i64(v.get_int64()); break;
    case boost::json::kind::uint64: u64(v.get_uint64()); break;
    case boost::json::kind::double_: f64(v.get_double()); break;
    case boost::json::kind::string: string(v.get_string()); break;
    case boost::json::kind::array:
      begin_array();
      for (const auto& item : v.get_array()) value(item);
      end_array();
      break;
    case boost::json::kind::object:
      begin_object();
      for (const auto& member : v.get_object()) {
        key(member.key());
        value(member.value());
      }
      end_object();
      break;
  }
}

void Writer::nullable(const std::optional<std::string>& text) {
  if (text) string(*text);
  else null();
}

void Writer::nullable(const std::optional<std::int64_t>& n) {
  if (n) i64(*n);
  else null();
}

void Writer::nullable(const std::optional<std::uint64_t>& n) {
  if (n) u64(*n);
  else null();
}

// An int32 is widened and written through i64.
void Writer::nullable(const std::optional<std::int32_t>& n) {
  if (n) i64(*n);
  else null();
}

void Writer::nullable(const std::optional<double>& d) {
  if (d) f64(*d);
  else null();
}

std::string to_compact(const boost::json::value& v) {
  Writer w(Writer::Style::Compact);
  w.value(v);
  return w.take();
}

std::string to_compact_as_read(const boost::json::value& v) {
  Writer w(Writer::Style::Compact, Writer::Infinity::AsOverflow);
  w.value(v);
  return w.take();
}

// Scalars other than uint64 are written directly; uint64 and containers fall through to
// to_compact. Infinite doubles become null here, as in to_compact, not as overflowing numbers.
void append_compact(std::string& out, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::double_:
      if (std::isfinite(v.get_double())) {
        append_float(out, v.get_double());
      } else {
        out += "null";
      }
      return;
    case boost::json::kind::int64: {
      char digits[24];
      out.append(digits, std::to_chars(digits, digits + sizeof digits, v.get_int64()).ptr);
      return;
    }
    case boost::json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      return;
    case boost::json::kind::null:
      out += "null";
      return;
    case boost::json::kind::string:
      append_quoted(out, v.get_string());
      return;
    default:
      out += to_compact(v);
      return;
  }
}

std::string to_pretty(const boost::json::value& v) {
  Writer w(Writer::Style::Pretty);
  w.value(v);
  return w.take();
}

}  // namespace ovrel::json

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

namespace ovrel::json {

// Writes JSON text token by token, in the compact form (no white space) or the pretty form (two-space
// indent, one key or element per line, "[]" and "{}" when empty, no final line break).
class Writer {
 public:
  enum class Style { Compact, Pretty };
  // How an infinite double is written: as null, which is what pages and files expect, or as a number beyond
  // a double's range, which is how it read when it came from text.
  enum class Infinity { AsNull, AsOverflow };

  explicit Writer(Style style = Style::Compact, Infinity infinity = Infinity::AsNull)
      : pretty_(style == Style::Pretty), overflow_(infinity == Infinity::AsOverflow) {}

  void begin_object();
  void key(std::string_view name);
  void end_object();
  void begin_array();
  void end_array();

  void string(std::string_view text);
  void i64(std::int64_t n);
  void u64(std::uint64_t n);
  // Shortest round-trip form with a fraction or exponent; a value that is not finite is written as null, or
  // an infinity as the writer was told.
  void f64(double d);
  void boolean(bool b);
  void null();
  void value(const boost::json::value& v);

  // The value, or null when absent.
  void nullable(const std::optional<std::string>& text);
  void nullable(const std::optional<std::int64_t>& n);
  void nullable(const std::optional<std::uint64_t>& n);
  void nullable(const std::optional<std::int32_t>& n);
  void nullable(const std::optional<double>& d);

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  struct Level {
    bool is_array;
    bool has_value;
  };
  void before_value();
  void newline_indent();

  bool pretty_;
  bool overflow_;
  std::string out_;
  std::vector<Level> stack_;
};

std::string to_compact(const boost::json::value& v);
// The compact form of a value read from JSON text, to be read again: a number that was beyond a double's
// range (read as an infinity) is written as one beyond it, so that the second reader refuses it as the first
// text deserved.
std::string to_compact_as_read(const boost::json::value& v);
// The same, appended to `out`; a scalar is written without a writer of its own (a copied parameter is a
// burst of them).
void append_compact(std::string& out, const boost::json::value& v);
std::string to_pretty(const boost::json::value& v);

// Appends text as a JSON string literal.
void append_quoted(std::string& out, std::string_view text);

}  // namespace ovrel::json

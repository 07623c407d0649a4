#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "base/json_error.h"

namespace ovrel::json {

// What comes next in the text, after white space.
enum class Token { Null, True, False, Number, String, Array, Object, End, Invalid };

// A pull reader over JSON text that records are read from directly. The first failure is kept and every
// later call fails at once, so record readers can chain calls and check once.
//
// Error texts and positions follow one convention throughout: a syntax error points at the offending
// byte; a value of the wrong type or a record-level error (missing, duplicate, length) points just past
// what was consumed when it was noticed. Columns count bytes; lines and columns are 1-based.
class Reader {
 public:
  static constexpr int kMaxDepth = 128;

  explicit Reader(std::string_view text) : text_(text) {}

  bool failed() const { return failed_; }
  const Error& error() const { return error_; }

  // Skips white space and tells what comes next; Invalid for a byte that cannot start a value.
  Token peek();

  // Scalars. Each reads one value of the named type and fails with the reader's texts on anything else
  // ("invalid type: string \"x\", expected i64", "invalid value: integer `-1`, expected u64", ...).
  bool read_bool(bool& out);
  bool read_i64(std::int64_t& out);
  bool read_u64(std::uint64_t& out);
  bool read_i32(std::int32_t& out);
  bool read_u32(std::uint32_t& out);
  bool read_f64(double& out);
  bool read_string(std::string& out);
  // Consumes a null if one is next; false with no error otherwise.
  bool consume_null();

  // A whole value, kept with its keys in text order. A key repeated in one object keeps its first
  // position and takes the later value.
  bool read_value(boost::json::value& out);
  // Walks over one value without building it and without recursion.
  bool skip_value();
  // The same, but a string is only delimited, not decoded: a bad escape, control character or byte inside
  // it does not stop the walk. For values that nobody will read.
  bool skip_value_unchecked();

  // Arrays: begin_array consumes '[' (or fails with "invalid type: ..., expected {expected}");
  // next_element tells whether another element follows (consuming the comma between elements);
  // end_array consumes ']' or fails with "trailing characters" when elements are left.
  bool begin_array(std::string_view expected);
  bool next_element(bool& has_more);
  bool end_array();

  // Objects: begin_object consumes '{'; next_key reads the next key or reports the end with has_more
  // false; the value after the key is read by the caller; end_object consumes '}'.
  bool begin_object(std::string_view expected);
  bool next_key(std::string& key, bool& has_more);
  // The same, with the key as a view that stays valid until the next key is read.
  bool next_key(std::string_view& key, bool& has_more);
  // The ':' between a key and its value; separate so that a repeated key is reported just past it.
  bool colon();
  bool end_object();

  // For records that accept either form: consumes '[' or '{' and reports which, or fails with
  // "invalid type: ..., expected {expected}".
  bool begin_record(std::string_view expected, bool& is_array);

  // Document end: only white space may follow ("trailing characters").
  bool finish();

  // Record-level failures, placed at the current position.
  bool fail_here(std::string message);
  // A syntax failure pointing at the next byte.
  bool fail_at_next(std::string message);
  // "invalid type: {what comes next}, expected {expected}", consuming a scalar to describe it.
  bool fail_invalid_type(std::string_view expected);

  std::size_t offset() const { return pos_; }
  std::string_view text() const { return text_; }

 private:
  bool fail_at(std::size_t index, std::string message);
  bool open_container(std::string_view expected, bool accept_array, bool accept_object, bool& is_array);
  // Moves to the next element or key of the open container, or reports its end.
  bool next_separator(char close, const char* eof_message, const char* separator_message, bool& has_more);
  // Consumes `close` when it is the next byte (white space already skipped), ending the open container.
  bool close_if_next(char close);
  // Compact text has no white space between tokens, so the common case is one comparison.
  void skip_ws() {
    if (pos_ < text_.size() && static_cast<unsigned char>(text_[pos_]) > ' ') return;
    skip_ws_run();
  }
  void skip_ws_run();
  bool enter();
  void leave() { ++remaining_depth_; }
  bool parse_string_raw(std::string& out);
  bool skip_string();
  bool skip_string_unchecked();
  bool skip_any_value(bool check_strings);
  bool parse_string_view(std::string_view& out);
  // Parses a number; is_int tells whether it was an integer that fits (u64 for non-negative, i64 for
  // negative), else a double.
  enum class NumKind { U64, I64, F64 };
  // With convert false only the syntax is checked: a skipped number may have any magnitude.
  bool parse_number(NumKind& kind, std::uint64_t& u, std::int64_t& i, double& d, bool convert = true);
  bool parse_literal(std::string_view word);
  bool read_value_at(boost::json::value& out);
  // Describes the next value for an invalid-type message, consuming scalars as serde-style readers do.
  bool describe_unexpected(std::string& what);

  std::string_view text_;
  std::size_t pos_ = 0;
  int remaining_depth_ = kMaxDepth;
  bool failed_ = false;
  Error error_;
  std::string scratch_;
  std::string key_scratch_;
  // Per open container: whether its first element or key is still to come.
  std::vector<bool> first_;
  // skip_value's own stack of open containers, kept to spare an allocation per skipped value.
  std::vector<char> skip_open_;
  std::vector<bool> skip_first_;
};

// The line and column of a byte offset, by the reader's convention.
void position_of(std::string_view text, std::size_t index, std::uint64_t& line, std::uint64_t& column);

}  // namespace ovrel::json

#pragma once

#include <cstdint>
#include <string>

namespace ovrel::json {

// A reading or writing failure. Line and column are 1-based; a line of 0 means the error has no
// position in the text (a writer error, say).
struct Error {
  std::string message;
  std::uint64_t line = 0;
  std::uint64_t column = 0;

  bool has_position() const { return line != 0; }
  // "{message} at line {line} column {column}", or the message alone without a position.
  std::string display() const;
  // The record form used in debug output.
  std::string debug() const;
};

}  // namespace ovrel::json

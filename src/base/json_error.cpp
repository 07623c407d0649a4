/*
 * Formats a JSON Error for users, adding line and column only when it has a position, and as a
 * debug record.
 */
#include "base/json_error.h"

#include <fmt/format.h>

namespace ovrel::json {

std::string Error::display() const {
  if (!has_position()) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

std::string Error::debug() const {
  return fmt::format("Error({:?}, line: {}, column: {})", message, line, column);
}

}  // namespace ovrel::json

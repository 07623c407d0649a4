#pragma once

#include <string_view>

#include "base/app_error.h"
#include "json/reader.h"

namespace ovrel {

// Reads one whole document with read(reader, out); anything but white space after it is an error.
template <class T, class ReadFn>
Result<T> parse_json(std::string_view text, ReadFn&& read) {
  json::Reader reader(text);
  T out{};
  if (read(reader, out) && reader.finish()) return Result<T>(std::move(out));
  return AppError::serialization(reader.error());
}

}  // namespace ovrel

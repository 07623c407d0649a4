#pragma once

// Field readers shared by the Resolume records: every field is optional and a JSON null leaves it absent.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "json/reader.h"
#include "json/record.h"

namespace ovrel::resolume_fields {

constexpr json::Presence kOptional = json::Presence::Nullable;

template <class T, class ReadPresent>
bool read_optional(json::Reader& r, std::optional<T>& out, ReadPresent&& read_present) {
  if (r.consume_null()) {
    out.reset();
    return true;
  }
  if (r.failed()) return false;
  return read_present(r, out.emplace());
}

bool read_i64(json::Reader& r, std::optional<std::int64_t>& out);
bool read_i32(json::Reader& r, std::optional<std::int32_t>& out);
bool read_f64(json::Reader& r, std::optional<double>& out);
bool read_bool(json::Reader& r, std::optional<bool>& out);
bool read_text(json::Reader& r, std::optional<std::string>& out);
// A list whose every element is a string.
bool read_texts(json::Reader& r, std::optional<std::vector<std::string>>& out);
// A JSON object kept whole, keys in text order ("a map" for anything else).
bool read_object(json::Reader& r, std::optional<boost::json::object>& out);
// Any JSON value kept whole.
bool read_value(json::Reader& r, std::optional<boost::json::value>& out);

// A list of records; an element may not be null.
template <class T, class ReadRecord>
bool read_list(json::Reader& r, std::optional<std::vector<T>>& out, ReadRecord&& read_record) {
  return read_optional(r, out, [&](json::Reader& rr, std::vector<T>& items) {
    return json::read_array(rr, [&] { return read_record(rr, items.emplace_back()); });
  });
}

}  // namespace ovrel::resolume_fields

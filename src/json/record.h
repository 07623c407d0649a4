#pragma once

#include <cstddef>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "json/reader.h"

namespace ovrel::json {

// How a record treats a field that is not given.
enum class Presence {
  Required,   // "missing field `x`" when absent from an object; needed in the array form
  Nullable,   // null when absent from an object; still needed in the array form
  Defaulted,  // takes its default when absent, in either form
};

struct Field {
  std::string_view key;
  Presence presence;
  std::string_view alias = {};  // a second key read as this field (both given counts as a repeat)
};

// The shape of a record: its name as error texts give it, and its fields in order.
struct RecordShape {
  std::string_view expected;         // "struct Control"
  std::string_view expected_length;  // "struct Control with 6 elements"
  std::span<const Field> fields;
};

// Finds the field a key names, or -1.
inline int field_index(const RecordShape& shape, std::string_view key) {
  for (std::size_t i = 0; i < shape.fields.size(); ++i) {
    const Field& f = shape.fields[i];
    if (f.key == key || (!f.alias.empty() && f.alias == key)) return static_cast<int>(i);
  }
  return -1;
}

// Reads a record given as an object with its keys in any order, or as an array of its values in field
// order. read_field(index) reads the value of one field from the reader. Unknown keys are skipped, a
// repeated key fails, and so do missing required fields (the first in field order) and arrays of the
// wrong length. Absent fields are left for the caller to default.
template <class ReadField>
bool read_record(Reader& r, const RecordShape& shape, ReadField&& read_field) {
  bool is_array = false;
  if (!r.begin_record(shape.expected, is_array)) return false;
  const std::size_t count = shape.fields.size();
  if (is_array) {
    std::size_t needed = 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (shape.fields[i].presence != Presence::Defaulted) needed = i + 1;
    }
    std::size_t i = 0;
    for (; i < count; ++i) {
      bool more = false;
      if (!r.next_element(more)) return false;
      if (!more) break;
      if (!read_field(i)) return false;
    }
    if (i < needed) {
      // The closing bracket is consumed before the length is judged.
      if (!r.end_array()) return false;
      return r.fail_here("invalid length " + std::to_string(i) + ", expected " + std::string(shape.expected_length));
    }
    return r.end_array();
  }

  // Seen flags for up to 64 fields; records here are far smaller.
  std::uint64_t seen = 0;
  std::string_view key;
  while (true) {
    bool more = false;
    if (!r.next_key(key, more)) return false;
    if (!more) break;
    int index = field_index(shape, key);
    if (index < 0) {
      if (!r.colon() || !r.skip_value()) return false;
      continue;
    }
    const std::uint64_t bit = std::uint64_t{1} << index;
    if (seen & bit) {
      return r.fail_here("duplicate field `" + std::string(shape.fields[static_cast<std::size_t>(index)].key) + "`");
    }
    seen |= bit;
    if (!r.colon()) return false;
    if (!read_field(static_cast<std::size_t>(index))) return false;
  }
  if (!r.end_object()) return false;
  for (std::size_t i = 0; i < count; ++i) {
    if (shape.fields[i].presence == Presence::Required && !(seen & (std::uint64_t{1} << i))) {
      return r.fail_here("missing field `" + std::string(shape.fields[i].key) + "`");
    }
  }
  return true;
}

// "expected one of `a`, `b`" as error texts list accepted names.
std::string expected_names(std::span<const std::string_view> names);

// Reads an enumeration: a string holding one of the names (matched exactly), or an object whose only key
// is such a name and whose value is null.
bool read_enum(Reader& r, std::span<const std::string_view> names, std::size_t& index);

// Reads a JSON array, calling read_item() once per element ("expected a sequence" otherwise).
template <class ReadItem>
bool read_array(Reader& r, ReadItem&& read_item) {
  if (!r.begin_array("a sequence")) return false;
  while (true) {
    bool more = false;
    if (!r.next_element(more)) return false;
    if (!more) break;
    if (!read_item()) return false;
  }
  return r.end_array();
}

// Reads a JSON object as a map, calling read_entry(key) for each key ("expected a map" otherwise).
template <class ReadEntry>
bool read_map(Reader& r, ReadEntry&& read_entry) {
  if (!r.begin_object("a map")) return false;
  std::string key;
  while (true) {
    bool more = false;
    if (!r.next_key(key, more)) return false;
    if (!more) break;
    if (!r.colon()) return false;
    if (!read_entry(key)) return false;
  }
  return r.end_object();
}

}  // namespace ovrel::json

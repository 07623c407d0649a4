/*
 * Wraps the Reader's scalar, string, array and whole-value reads so that a JSON null empties the
 * optional and any other value fills it. Only read_object checks the token type itself before
 * reading.
 */
#include "models/resolume_fields.h"

namespace ovrel::resolume_fields {

bool read_i64(json::Reader& r, std::optional<std::int64_t>& out) {
  return read_optional(r, out, [](json::Reader& rr, std::int64_t& v) { return rr.read_i64(v); });
}

bool read_i32(json::Reader& r, std::optional<std::int32_t>& out) {
  return read_optional(r, out, [](json::Reader& rr, std::int32_t& v) { return rr.read_i32(v); });
}

bool read_f64(json::Reader& r, std::optional<double>& out) {
  return read_optional(r, out, [](json::Reader& rr, double& v) { return rr.read_f64(v); });
}

bool read_bool(json::Reader& r, std::optional<bool>& out) {
  return read_optional(r, out, [](json::Reader& rr, bool& v) { return rr.read_bool(v); });
}

bool read_text(json::Reader& r, std::optional<std::string>& out) {
  return read_optional(r, out, [](json::Reader& rr, std::string& v) { return rr.read_string(v); });
}

bool read_texts(json::Reader& r, std::optional<std::vector<std::string>>& out) {
  return read_optional(r, out, [](json::Reader& rr, std::vector<std::string>& items) {
    // Each element is read with read_string into a slot made by emplace_back.
    return json::read_array(rr, [&] { return rr.read_string(items.emplace_back()); });
  });
}

bool read_object(json::Reader& r, std::optional<boost::json::object>& out) {
  // A false result from consume_null does not mean a value follows, so failed() is checked before
  // peeking.
  if (r.consume_null()) {
    out.reset();
    return true;
  }
  if (r.failed()) return false;
  // Peeking first makes a non-object fail with the "a map" message instead of being taken in by
  // read_value.
  if (r.peek() != json::Token::Object) return r.fail_invalid_type("a map");
  boost::json::value whole;
  if (!r.read_value(whole)) return false;
  // The value has been checked to be an object, so get_object is safe to call and its object is
  // moved into out.
  out.emplace(std::move(whole.get_object()));
  return true;
}

bool read_value(json::Reader& r, std::optional<boost::json::value>& out) {
  return read_optional(r, out, [](json::Reader& rr, boost::json::value& v) { return rr.read_value(v); });
}

}  // namespace ovrel::resolume_fields

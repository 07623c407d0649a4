/*
 * Parses what a page posts to the bridge, with a depth limit and one repair pass for lone
 * surrogate escapes. find_message_ids then recovers the ids needed for an error reply from text
 * that does not parse as a whole.
 */
#include "app/bridge/page_message.h"

#include <fmt/format.h>

#include <boost/json/error.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/parse_options.hpp>

#include "json/lone_surrogates.h"
#include "json/reader.h"

namespace ovrel::bridge {

namespace bj = boost::json;

namespace {

// The depth limit stops deeply nested input before it is built into a value.
bj::value parse_bounded(std::string_view text, boost::system::error_code& ec) {
  bj::parse_options options;
  options.max_depth = kMaxMessageDepth;
  return bj::parse(text, ec, {}, options);
}

}  // namespace

std::variant<bj::value, std::string> parse_page_message(std::string_view text) {
  boost::system::error_code ec;
  bj::value message = parse_bounded(text, ec);
  // Boost reports a lone leading surrogate followed by anything but an escape as a plain syntax error, so
  // any failure but depth gets one more try with the escapes mended.
  if (ec && ec != bj::error::too_deep) {
    // The repair works on a copy, so the text passed to find_message_ids on a later failure is the
    // one the page sent.
    std::string mended(text);
    // A false result means there was nothing to mend, and the first error stands.
    if (json::replace_lone_surrogate_escapes(mended)) {
      ec.clear();
      message = parse_bounded(mended, ec);
    }
  }
  if (!ec) return message;
  if (ec == bj::error::too_deep) return fmt::format("it is nested deeper than {} levels", kMaxMessageDepth);
  return ec.message();
}

MessageIds find_message_ids(std::string_view text) {
  MessageIds ids;
  json::Reader r(text);
  if (!r.begin_object("a message")) return ids;
  std::string_view key;
  bool more = false;
  // The loop stops at the end of the object, at a missing colon, or at any key the reader cannot
  // take.
  while (r.next_key(key, more) && more && r.colon()) {
    if (key == "callId" || key == "pageLoadId") {
      const bool is_call = key == "callId";
      bj::value value;
      if (!r.read_value(value)) break;
      // A later duplicate replaces an earlier one, and a later non-integer callId clears an
      // integer found before it.
      if (!is_call) ids.page_load_id = std::move(value);
      else if (value.is_int64() || value.is_uint64()) ids.call_id = std::move(value);
      else ids.call_id.reset();
    } else if (!r.skip_value_unchecked()) {
      break;
    }
  }
  return ids;
}

}  // namespace ovrel::bridge

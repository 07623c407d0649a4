#pragma once

#include <string>
#include <string_view>

namespace ovrel::bridge {

// `text` as one JavaScript string literal that is safe anywhere in a script: quotes, backslashes, control
// characters, U+2028, U+2029 and "<" are escaped, and invalid UTF-8 becomes U+FFFD.
std::string js_string_literal(std::string_view text);

// The only code the host ever runs in a page: `window.__ovrelReceive("<message JSON as a literal>")`.
// Data is never spliced into code; the page parses the text itself.
std::string receive_call(std::string_view message_json);

}  // namespace ovrel::bridge

#pragma once

#include <string>
#include <string_view>

// What the host evaluates in a page. Data never becomes code: a message is JSON text, handed to the page's
// one receive function as a single JavaScript string literal, and the page parses it.
namespace ovrel::shell {

// `text` as a JavaScript string literal: invalid UTF-8 becomes U+FFFD; quotes, backslashes, control
// characters, U+2028, U+2029 and "</" are escaped.
std::string js_string_literal(std::string_view text);

// The message that carries an event: {"kind":"event","event":name,"payload":payload}. The payload is JSON
// text already.
std::string event_message(std::string_view event, std::string_view payload_json);

// window.__ovrelReceive("<message>")
std::string receive_script(std::string_view message_json);

}  // namespace ovrel::shell

#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace ovrel::log {

// The longest prefix of at most max_bytes bytes that ends on a UTF-8 character boundary; received text
// goes into log fields through this.
std::string_view truncate_utf8(std::string_view text, std::size_t max_bytes) noexcept;

// The text with the user and password of every URL in it replaced by "***"
// ("ws://user:pw@host/x" becomes "ws://***@host/x").
std::string redact_url_credentials(std::string_view text);

// Appends a field value or a message: URL credentials redacted, control characters and bytes that are
// not UTF-8 escaped, so that the text can neither leak a password nor break the one-event-one-line shape
// or carry colour codes.
void append_field_text(fmt::memory_buffer& out, std::string_view text);

}  // namespace ovrel::log

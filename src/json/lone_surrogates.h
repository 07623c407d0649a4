#pragma once

#include <string>

namespace ovrel::json {

// Rewrites, inside the strings of JSON text, every \u escape of a UTF-16 surrogate that has no partner
// (what JavaScript's JSON.stringify writes for an unpaired one) as \uFFFD, the replacement character, so
// that a strict parser reads the text. Escapes keep their length; everything else is left as it is. Gives
// whether anything was rewritten.
bool replace_lone_surrogate_escapes(std::string& text);

}  // namespace ovrel::json

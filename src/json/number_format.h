#pragma once

#include <string>

namespace ovrel::json {

// The shortest text that reads back as the same double, always with a fraction or an exponent
// ("1.0", "0.1", "1e16", "1.5e-7"). Not for non-finite values.
void append_float(std::string& out, double value);

// A double as error texts show it: plain decimal notation with at least one fraction digit.
std::string display_float(double value);

// A text quoted and escaped the way error texts show received strings.
std::string debug_quote(std::string_view text);

}  // namespace ovrel::json

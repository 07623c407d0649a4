/*
 * Turns doubles into text in two styles that share the shortest round-trip digits from
 * shortest_digits. append_float chooses between plain decimal and exponent form by the decimal
 * exponent. display_float always writes plain decimal for error texts, and debug_quote escapes a
 * received string for those same texts.
 */
#include "json/number_format.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace ovrel::json {

namespace {

// Shortest round-trip digits of a finite, non-zero |value| and the decimal exponent k such that
// value = 0.d1d2...dn * 10^k.
void shortest_digits(double value, std::string& digits, int& k) {
  char buf[64];
  // Scientific to_chars without a precision gives the shortest digits that read back to the same
  // double, e.g. 1.5e-07 for 0.00000015.
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
  std::size_t e = s.find('e');
  std::string_view mantissa = s.substr(0, e);
  int exp10 = std::atoi(std::string(s.substr(e + 1)).c_str());
  digits.clear();
  for (char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // to_chars places the point after the first digit, while the callers want it before all digits,
  // so the exponent grows by one; 1.5e-07 gives digits 15 and k -6.
  k = exp10 + 1;
}

}  // namespace

void append_float(std::string& out, double value) {
  if (value == 0.0) {
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  if (value < 0) out.push_back('-');
  std::string digits;
  int kk;
  shortest_digits(value, digits, kk);
  const int length = static_cast<int>(digits.size());
  const int k = kk - length;  // value = digits * 10^k
  // Whole numbers below 10^16 are written out, e.g. 123.0 has digits 123 and kk 3, so k is 0 and
  // the text is 123.0; 1e16 has kk 17 and falls to exponent form.
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out.append(digits, 0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else if (length == 1) {
    out += digits;
    out.push_back('e');
    out += std::to_string(kk - 1);
  } else {
    out.push_back(digits[0]);
    out.push_back('.');
    out.append(digits, 1);
    out.push_back('e');
    out += std::to_string(kk - 1);
  }
}

std::string display_float(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  std::string out;
  if (value == 0.0) return std::signbit(value) ? "-0.0" : "0.0";
  if (value < 0) out.push_back('-');
  std::string digits;
  int kk;
  shortest_digits(value, digits, kk);
  const int length = static_cast<int>(digits.size());
  // Unlike append_float there is no exponent form: 1.5e-7 becomes 0.00000015 and 1e20 becomes 1
  // followed by twenty zeros and .0.
  if (kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else if (kk >= length) {
    out += digits;
    out.append(static_cast<std::size_t>(kk - length), '0');
    out += ".0";
  } else {
    out.append(digits, 0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(kk));
  }
  return out;
}

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
        else out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace ovrel::json

#include "storage/project_name.h"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "base/utf8.h"

namespace ovrel {
namespace {

// The longest file name made from a project's name: its file kept aside as unreadable.
constexpr std::string_view kLongestFileSuffix = ".json.corrupt";

// What Windows refuses in a file name, with NUL and the two separators; DEL and the C1 controls it takes.
bool is_forbidden_in_file_name(char32_t c) {
  switch (c) {
    case '/': case '\\': case ':': case '*': case '?': case '"': case '<': case '>': case '|':
      return true;
    default:
      return c < 0x20;
  }
}

std::string ascii_upper(std::u32string_view text) {
  std::string out;
  for (char32_t c : text) {
    if (c >= 'a' && c <= 'z') c -= 'a' - 'A';
    // Windows also reserves COM and LPT with superscript digits; mark them apart from ASCII.
    if (c == U'\u00B9') out += "^1";
    else if (c == U'\u00B2') out += "^2";
    else if (c == U'\u00B3') out += "^3";
    else if (c < 0x80) out.push_back(static_cast<char>(c));
    else out.push_back('\x01');
  }
  return out;
}

// CON, PRN, AUX, NUL, COM1-9 and LPT1-9 name devices on Windows, with any extension after them and
// with blanks before that extension.
bool is_reserved_device_name(const std::vector<char32_t>& name) {
  std::u32string_view view(name.data(), name.size());
  view = view.substr(0, std::min(view.find(U'.'), view.size()));
  while (!view.empty() && view.back() == U' ') view.remove_suffix(1);
  const std::string stem = ascii_upper(view);
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
  if (stem.size() < 4 || (stem.compare(0, 3, "COM") != 0 && stem.compare(0, 3, "LPT") != 0)) return false;
  const std::string number = stem.substr(3);
  return (number.size() == 1 && number[0] >= '1' && number[0] <= '9') || number == "^1" || number == "^2" ||
         number == "^3";
}

}  // namespace

Result<void> validate_project_name(std::string_view name) {
  const auto decoded = utf8::decode(name);
  if (!decoded) {
    // Not text at all; the white-space tests cannot even be asked.
    if (name.empty()) return AppError::validation("Project name cannot be empty");
    return AppError::validation("Project name contains invalid characters");
  }
  const std::vector<char32_t>& chars = *decoded;

  const bool all_white = std::all_of(chars.begin(), chars.end(), utf8::is_white_space);
  if (all_white) return AppError::validation("Project name cannot be empty");
  if (utf8::is_white_space(chars.front()) || utf8::is_white_space(chars.back())) {
    return AppError::validation("Project name cannot have leading/trailing whitespace");
  }
  // The file is "{name}.json", so a final dot is inside the file name, where Windows keeps it.
  if (std::any_of(chars.begin(), chars.end(), is_forbidden_in_file_name) || is_reserved_device_name(chars)) {
    return AppError::validation("Project name contains invalid characters");
  }
  // Characters of four bytes reach the file system's limit long before the hundredth.
  if (chars.size() > kMaxProjectNameChars || name.size() + kLongestFileSuffix.size() > kMaxFileNameBytes) {
    return AppError::validation("Project name is too long (max 100 characters)");
  }
  return {};
}

}  // namespace ovrel

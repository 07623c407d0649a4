/*
 * Parses semantic version strings into numeric core fields, pre-release identifiers and build
 * text, and orders two parsed versions by precedence. parse_semver cuts the build part at the
 * first '+', then the pre-release at the first '-' of what remains, and last demands exactly three
 * numeric core fields. compare_semver never looks at the build text.
 */
#include "app/update/semver.h"

#include <charconv>

namespace ovrel {

namespace {

bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool is_identifier(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::optional<std::uint64_t> number(std::string_view s) {
  // Leading zeros are refused: "01" fails and "0" passes. from_chars fails above 2^64 - 1, so
  // "18446744073709551616" is refused too.
  if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Always returns at least one part. "" gives [""] and "1..2" gives ["1", "", "2"], and the callers
// reject the empty part as neither an identifier nor a number.
std::vector<std::string_view> split(std::string_view s, char at) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = s.find(at, start);
    parts.push_back(s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  // The build is cut first because it may itself hold '-'. In "1.2.3-rc.1+b-7" the build is "b-7"
  // and the pre-release is ["rc", "1"].
  const std::size_t plus = text.find('+');
  if (plus != std::string_view::npos) {
    const std::string_view build = text.substr(plus + 1);
    // Build identifiers may have leading zeros; only their characters and non-emptiness are
    // checked. A trailing "+" fails.
    for (std::string_view id : split(build, '.')) {
      if (!is_identifier(id)) return std::nullopt;
    }
    v.build = std::string(build);
    text = text.substr(0, plus);
  }
  const std::size_t dash = text.find('-');
  if (dash != std::string_view::npos) {
    for (std::string_view id : split(text.substr(dash + 1), '.')) {
      if (!is_identifier(id)) return std::nullopt;
      // Numeric pre-release identifiers such as "01" are refused, while "0a" is alphanumeric and
      // allowed.
      if (is_digits(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
      v.prerelease.emplace_back(id);
    }
    text = text.substr(0, dash);
  }
  const auto core = split(text, '.');
  if (core.size() != 3) return std::nullopt;
  auto major = number(core[0]);
  auto minor = number(core[1]);
  auto patch = number(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

int compare_semver(const SemVer& a, const SemVer& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  // A pre-release ranks below the release it leads to.
  if (a.prerelease.empty() || b.prerelease.empty()) {
    // Two releases with equal cores compare equal whatever their build text. 1.0.0-rc.1 against
    // 1.0.0 gives -1.
    if (a.prerelease.empty() == b.prerelease.empty()) return 0;
    return a.prerelease.empty() ? 1 : -1;
  }
  const std::size_t n = std::min(a.prerelease.size(), b.prerelease.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& x = a.prerelease[i];
    const std::string& y = b.prerelease[i];
    const bool x_num = is_digits(x);
    const bool y_num = is_digits(y);
    if (x_num && y_num) {
      // Without leading zeros, a longer number is a larger one; this also holds past 64 bits.
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      if (x != y) return x < y ? -1 : 1;
    } else if (x_num != y_num) {
      // Numeric identifiers rank below alphanumeric ones, so "1" < "alpha".
      return x_num ? -1 : 1;
    } else if (x != y) {
      // Plain byte comparison, so uppercase ranks before lowercase: "RC" < "rc".
      return x < y ? -1 : 1;
    }
  }
  // When both lists match up to the shorter one, the longer list ranks higher, so 1.0.0-alpha <
  // 1.0.0-alpha.1.
  if (a.prerelease.size() == b.prerelease.size()) return 0;
  return a.prerelease.size() < b.prerelease.size() ? -1 : 1;
}

}  // namespace ovrel

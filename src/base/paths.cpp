/*
 * Finds the home, config and Documents folders and shortens paths under home for display. Home
 * comes from $HOME when set and non-empty, else from the password database. Documents comes from
 * the last XDG_DOCUMENTS_DIR line in user-dirs.dirs under the config folder, unless it names the
 * home folder itself, else from home/Documents. display_path matches path components against
 * home's, skipping empty ones.
 */
#include "base/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace ovrel {
namespace {

std::optional<std::filesystem::path> home_from_passwd() {
  long size_hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when there is no fixed limit; a 16384-byte buffer is used then.
  std::vector<char> buffer(size_hint > 0 ? static_cast<std::size_t>(size_hint) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
    return std::nullopt;
  }
  return std::filesystem::path(found->pw_dir);
}

std::optional<std::filesystem::path> config_home(const std::filesystem::path& home) {
  const char* value = std::getenv("XDG_CONFIG_HOME");
  // A relative or empty XDG_CONFIG_HOME is ignored in favour of home/.config.
  if (value != nullptr && value[0] == '/') return std::filesystem::path(value);
  return home / ".config";
}

// One line of user-dirs.dirs as xdg-user-dirs writes it: KEY="$HOME/rest" or KEY="/absolute".
std::optional<std::filesystem::path> parse_user_dir_line(std::string_view line, std::string_view key,
                                                         const std::filesystem::path& home) {
  auto skip_blanks = [&line] {
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  };
  skip_blanks();
  if (line.substr(0, key.size()) != key) return std::nullopt;
  line.remove_prefix(key.size());
  skip_blanks();
  if (line.empty() || line.front() != '=') return std::nullopt;
  line.remove_prefix(1);
  skip_blanks();
  if (line.empty() || line.front() != '"') return std::nullopt;
  line.remove_prefix(1);

  bool relative_to_home = false;
  if (line.substr(0, 5) == "$HOME") {
    relative_to_home = true;
    line.remove_prefix(5);
    // After $HOME only '/' or the closing quote may follow, so "$HOMEX/..." is refused.
    if (!line.empty() && line.front() != '/' && line.front() != '"') return std::nullopt;
  } else if (line.empty() || line.front() != '/') {
    return std::nullopt;
  }

  std::string rest;
  bool closed = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == '"') {
      closed = true;
      break;
    }
    // A backslash takes the next character literally; a backslash as the last byte is kept as
    // itself.
    if (c == '\\' && i + 1 < line.size()) c = line[++i];
    rest.push_back(c);
  }
  if (!closed) return std::nullopt;
  if (!relative_to_home) return std::filesystem::path(rest);
  // Plain concatenation keeps the rest's leading slash: home "/home/a" and rest "/Docs" give
  // "/home/a/Docs"; an empty rest gives home itself.
  return std::filesystem::path(home.native() + rest);
}

// Iterating a path with a trailing slash yields an empty element; dropping those makes "/home/a/"
// compare equal to "/home/a".
std::vector<std::filesystem::path> components_without_empty(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> parts;
  for (const auto& part : path) {
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

std::optional<std::filesystem::path> xdg_documents_dir(const std::filesystem::path& home) {
  auto config = config_home(home);
  if (!config) return std::nullopt;
  std::ifstream file(*config / "user-dirs.dirs");
  if (!file) return std::nullopt;
  std::optional<std::filesystem::path> found;
  std::string line;
  while (std::getline(file, line)) {
    // Each matching line replaces found, so the last one in the file wins.
    if (auto dir = parse_user_dir_line(line, "XDG_DOCUMENTS_DIR", home)) found = std::move(dir);
  }
  // xdg-user-dirs disables a folder by pointing it at the home folder itself.
  if (found && components_without_empty(found->lexically_normal()) ==
                   components_without_empty(home.lexically_normal())) {
    return std::nullopt;
  }
  return found;
}

}  // namespace

Result<std::filesystem::path> home_dir() {
  const char* value = std::getenv("HOME");
  if (value != nullptr && value[0] != '\0') return std::filesystem::path(value);
  if (auto from_passwd = home_from_passwd()) return *from_passwd;
  return AppError::io("Could not determine home directory");
}

Result<std::filesystem::path> config_home_dir() {
  auto home = home_dir();
  if (!home) return std::move(home).error();
  return *config_home(*home);
}

Result<std::filesystem::path> documents_dir() {
  auto home = home_dir();
  // A home failure is reported with this fixed message, not with home_dir's own error.
  if (!home) return AppError::io("Could not determine Documents directory");
  if (auto xdg = xdg_documents_dir(*home)) return *xdg;
  return *home / "Documents";
}

std::string display_path(const std::filesystem::path& path) {
  auto home = home_dir();
  if (!home || !home->is_absolute()) return path.string();

  auto home_parts = components_without_empty(*home);
  auto it = path.begin();
  for (const auto& home_part : home_parts) {
    while (it != path.end() && it->empty()) ++it;
    if (it == path.end() || *it != home_part) return path.string();
    ++it;
  }
  std::filesystem::path rest;
  for (; it != path.end(); ++it) {
    if (!it->empty()) rest /= *it;
  }
  // Example: home "/home/a" and path "/home/a/x/y" give "~/x/y"; a path equal to home gives "~/".
  return "~/" + rest.string();
}

}  // namespace ovrel

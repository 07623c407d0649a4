/*
 * Swaps HOME for a fresh mkdtemp folder and unsets XDG_CONFIG_HOME for the object's lifetime. The
 * destructor restores both variables exactly as they were, then deletes the folder; read_file and
 * write_file are whole-file helpers.
 */
#include "support/temp_home.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace ovrel::testing {
namespace {

std::optional<std::string> get_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// A variable that was unset before is unset again rather than set to an empty string.
void restore_env(const char* name, const std::optional<std::string>& value) {
  if (value) ::setenv(name, value->c_str(), 1);
  else ::unsetenv(name);
}

}  // namespace

TempHome::TempHome() : old_home_(get_env("HOME")), old_xdg_config_(get_env("XDG_CONFIG_HOME")) {
  std::string pattern = (std::filesystem::temp_directory_path() / "ovrel-home-XXXXXX").string();
  // mkdtemp replaces the XXXXXX inside the buffer, so pattern holds the created path afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  home_ = pattern;
  ::setenv("HOME", home_.c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
}

TempHome::~TempHome() {
  restore_env("HOME", old_home_);
  restore_env("XDG_CONFIG_HOME", old_xdg_config_);
  // Every filesystem error goes into ec, so the destructor never throws and cleanup simply stops
  // where it fails.
  std::error_code ec;
  // Undo read-only folders a test may have left, so the tree can go.
  for (auto it = std::filesystem::recursive_directory_iterator(home_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                 ec);
  }
  std::filesystem::remove_all(home_, ec);
}

// A missing or unreadable file yields an empty string rather than an error.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const std::filesystem::path& path, const std::string& content) {
  // Missing parent folders are created first; trunc replaces any earlier content.
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

}  // namespace ovrel::testing

#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace ovrel::testing {

// While alive, HOME points at a fresh temporary folder (with no user-dirs.dirs, so the Documents folder is
// $HOME/Documents); the previous environment comes back afterwards.
class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& home() const { return home_; }
  std::filesystem::path data_dir() const { return home_ / "Documents" / "Halbrik" / "Ovrel"; }
  std::filesystem::path projects_dir() const { return data_dir() / "Projects"; }

 private:
  std::filesystem::path home_;
  std::optional<std::string> old_home_;
  std::optional<std::string> old_xdg_config_;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& content);

}  // namespace ovrel::testing

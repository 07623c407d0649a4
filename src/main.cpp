// Ovrel's entry point. Until the desktop host is in place it runs the start-up that the windows will sit
// on: logging, the data folder, settings and the active project, and says what it found.
#include <cstdio>
#include <string>

#include "logging.h"
#include "paths.h"
#include "persistence_files.h"
#include "startup_persistence.h"

int main() {
  using namespace ovrel;
  Result<std::filesystem::path> logs = AppError::io("Could not determine Documents directory");
  if (auto data = persistence::data_dir(); data.ok()) logs = *data / "logs";
  auto guard = log::init_logging_or_report(logs);
  log::log_session_banner();
  OVREL_LOG_INFO("ovrel", "Ovrel starting");

  StartupData data = startup::load_startup_data_blocking();
  auto data_dir = persistence::data_dir();
  std::printf("Ovrel: data folder %s\n", data_dir.ok() ? display_path(*data_dir).c_str() : data_dir.error().display().c_str());
  std::printf("Ovrel: Resolume at %s, active project \"%s\" with %zu Controls\n", data.config.resolume_url.c_str(),
              data.project.name.c_str(), data.project.controls.size());
  std::printf("Ovrel: the desktop window is not part of this build yet.\n");
  return 0;
}

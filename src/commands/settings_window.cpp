/*
 * Asks the host, when there is one, to show the settings window, and always answers null.
 */
#include "commands/settings_window.h"

namespace ovrel::commands {

CommandOutcome open_settings_window(const AppHandle& app) {
  if (app.host) (void)app.host->show_settings_window();
  return CommandOutcome::null();
}

}  // namespace ovrel::commands

#pragma once

#include "commands/command_call.h"
#include "events/app_handle.h"

namespace ovrel::commands {

// Opens the settings window (or focuses it) on the thread that delivered the call; a window that cannot
// open is reported to the user by the host itself, so the call always answers null.
CommandOutcome open_settings_window(const AppHandle& app);

}  // namespace ovrel::commands

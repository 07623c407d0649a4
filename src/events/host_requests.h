#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "events/app_handle.h"

// Awaitable forms of the host's doors, for tasks on the runtime: each hands its request to the host and
// waits for the answer without holding a thread. A host that is absent or gone answers as a cancel would.
namespace ovrel {

// Rebuilds the native menu from the settings' recent projects and the view flags; returns once the new
// menu is installed (or at once without a host).
boost::asio::awaitable<void> rebuild_app_menu(AppHandle app);

// An error message with the platform's OK button, attached to no window; not waited for.
void show_error_dialog(const AppHandle& app, std::string title, std::string message);

enum class FilePick { Open, Save };

// The chosen file, or nothing when the user cancelled or no dialog could be shown.
boost::asio::awaitable<std::optional<std::filesystem::path>> ask_for_file(AppHandle app, FileDialog dialog,
                                                                          FilePick pick);

// The index of the pressed button, or nothing when the dialog was closed otherwise or not shown.
boost::asio::awaitable<std::optional<std::size_t>> ask_message(AppHandle app, MessageDialog dialog);

}  // namespace ovrel

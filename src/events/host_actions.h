#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/app_error.h"

namespace ovrel {

// The core's doors to the desktop host beyond events: menu, windows, native dialogs, restart. The shell
// implements them; tests use recorders and scripted fakes. Every call returns at once: work that needs the
// main thread is posted there, and answers come back through the completion, never on the caller's stack.

enum class MessageKind { Info, Warning, Error };

struct MessageDialog {
  std::string title;
  std::string text;
  MessageKind kind = MessageKind::Info;
  // Button labels, first the one that accepts; empty means the platform's single OK.
  std::vector<std::string> buttons;
  // The label of the window that owns the dialog; a dialog without one (or whose window is gone) stands alone.
  std::optional<std::string> parent_window;
};

// Index of the pressed button, or nothing when the dialog was closed with the window's own button.
using MessageAnswer = std::function<void(std::optional<std::size_t>)>;

struct FileDialog {
  std::string filter_name;              // "Ovrel Project"
  std::vector<std::string> extensions;  // without the dot: {"json"}
  std::optional<std::filesystem::path> start_folder;
  std::optional<std::string> default_name;
};

// The chosen file, or nothing when the user cancelled.
using FileAnswer = std::function<void(std::optional<std::filesystem::path>)>;

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  virtual void show_message(MessageDialog dialog, MessageAnswer done) = 0;
  virtual void pick_file_to_open(FileDialog dialog, FileAnswer done) = 0;
  virtual void pick_file_to_save(FileDialog dialog, FileAnswer done) = 0;
};

class HostActions {
 public:
  virtual ~HostActions() = default;
  // Rebuilds the native menu from the recent projects and the view flags; `done` runs once it is installed.
  virtual void rebuild_menu(std::function<void()> done) = 0;
  // Opens the settings window, or focuses it when it is open; the error is the window's creation failure.
  virtual Result<void> show_settings_window() = 0;
  virtual void restart() = 0;
};

}  // namespace ovrel

#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/app_error.h"
#include "events/app_handle.h"
#include "storage/active_project.h"

// The File menu's project actions: New, Open..., Open Recent, Save and Save As.... Each runs as a task of
// its own; failures are logged and, for New, Open and Save As, shown in an error dialog titled after the
// action. Nothing here reaches the pages.
namespace ovrel::shell {

// Makes the named project the open one, saving the one open now. The program passes the project
// commands' switch; tests pass fakes.
using SwitchProject = std::function<boost::asio::awaitable<Result<void>>(std::string name)>;

struct ProjectActionContext {
  AppHandle app;  // its dialogs
  ActiveProjectCells project;
  boost::asio::any_io_executor blocking;
  SwitchProject switch_project;
};

boost::asio::awaitable<void> menu_new_project(ProjectActionContext context);
boost::asio::awaitable<void> menu_open_project(ProjectActionContext context);
boost::asio::awaitable<void> menu_switch_recent(ProjectActionContext context, std::string name);
boost::asio::awaitable<void> menu_save_project(ProjectActionContext context);
boost::asio::awaitable<void> menu_save_as(ProjectActionContext context);

// The file dialog every action shows: "Ovrel Project" (json), starting in the projects folder when it is
// known.
FileDialog project_file_dialog();

// New's project name for a chosen file: its stem when there is one and it is valid text, else "Untitled".
std::string new_project_name(const std::filesystem::path& chosen);

// Open's test: the project's name when `chosen` is `{projects}/{name}.json` itself, compared by canonical
// paths; nothing for any other file (a subfolder, another extension, a link leading out), which is
// imported instead. Touches the file system.
std::optional<std::string> project_named_by_file(const std::filesystem::path& projects_dir,
                                                 const std::filesystem::path& chosen);

// Reads a project file from anywhere and writes it into the projects folder under a free name (every
// target marked effect_missing); gives that name. Blocking.
Result<std::string> import_project_file(const std::filesystem::path& chosen);

}  // namespace ovrel::shell

#pragma once

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/app_error.h"
#include "commands/command_context.h"
#include "models/project.h"

// The settings and project commands, and the switch of the open project that the menu uses as well.
// Whatever reads the open project to write a file, or moves a project between files, holds the
// project-files lock (ActiveProjectCells::files) for all of it, the auto-save included; the menu rebuild
// comes after the lock is let go. The settings' write lock is held only for the settings step, which
// comes after the files it names are in place, so config.json never names a project without a file and
// the settings can be read while a switch waits for Resolume.
namespace ovrel::commands {

Answer<AppConfig> get_config(CommandContext ctx);
// Refuses an `active_project` that breaks the name rules (a start on it could never save its project);
// writes config.json and swaps the settings in memory under one write lock.
Answer<void> save_config(CommandContext ctx, AppConfig config);
Answer<std::vector<ProjectInfo>> list_projects(CommandContext ctx);
// A new project file with the starter Control; the open project's name counts as taken, saved or not.
Answer<void> create_project(CommandContext ctx, std::string name);
// Deleting the open project first switches to the first other listed project.
Answer<void> delete_project(CommandContext ctx, std::string name);
// The open project is written under the new name from memory, so edits not yet auto-saved go along.
Answer<void> rename_project(CommandContext ctx, std::string old_name, std::string new_name);
Answer<void> duplicate_project(CommandContext ctx, std::string source, std::string new_name);
Answer<std::string> get_active_project(CommandContext ctx);
Answer<void> switch_project(CommandContext ctx, std::string name);
Answer<void> save_as_project(CommandContext ctx, std::string name);

// Saves the open project, loads `name` from its file and makes it the open project, settings and recent
// list included, then emits "ovrel:project-switched" and rebuilds the menu. The name already open: nothing.
Answer<void> switch_active_project(CommandContext ctx, std::string name);
// Removes the name from the recent list and saves the settings; true when it was listed.
boost::asio::awaitable<bool> prune_recent_project(CommandContext ctx, std::string name);

}  // namespace ovrel::commands

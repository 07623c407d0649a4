#include "commands/persistence.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "events/host_requests.h"
#include "events/emitters.h"
#include "logging/logger.h"
#include "runtime/task.h"
#include "services/request_mutation.h"
#include "storage/persistence.h"
#include "storage/project_name.h"

namespace ovrel::commands {

namespace {

constexpr std::string_view kTarget = "ovrel::commands::persistence";

AppError already_exists(std::string_view name) {
  return AppError::validation("Project already exists: " + std::string(name));
}

boost::asio::awaitable<std::string> open_project_name(const CommandContext& ctx) {
  std::string copy;
  {
    auto name = co_await ctx.project.name->read();
    copy = *name;
  }
  co_return copy;
}

boost::asio::awaitable<void> set_open_project_name(const CommandContext& ctx, std::string name) {
  auto cell = co_await ctx.project.name->write();
  *cell = std::move(name);
}

// The settings step of a project operation, taken once its project file is in place, so that
// config.json never names a project without a file: the caller holds the settings' write lock, and
// `current` becomes `after`, written first when it changes. Memory takes it even when the file could not
// (`warning`). Gives whether anything changed.
boost::asio::awaitable<bool> settle_settings(const CommandContext& ctx, AppConfig& current, AppConfig after,
                                             std::string_view warning) {
  if (after == current) co_return false;
  AppConfig to_write = after;
  Result<void> written = co_await persistence::write_config(ctx.blocking, std::move(to_write));
  if (!written) OVREL_LOG_WARN(kTarget, warning, ("error", written.error()));
  current = std::move(after);
  co_return true;
}

// The settings after `name` became the open project.
AppConfig opened(AppConfig config, const std::string& name) {
  config.active_project = name;
  persistence::push_recent_project(config, name);
  return config;
}

// The settings without `name` in the recent list; nullopt when it was not there.
std::optional<AppConfig> pruned(AppConfig config, const std::string& name) {
  auto& recent = config.recent_projects;
  if (std::find(recent.begin(), recent.end(), name) == recent.end()) return std::nullopt;
  recent.erase(std::remove(recent.begin(), recent.end(), name), recent.end());
  return config;
}

struct SwitchOutcome {
  Result<void> result;
  // The recent list or the open project changed: the menu is rebuilt once the lock is let go.
  bool menu_changed = false;
};

// The switch itself; the caller holds the project-files lock, so no auto-save, rename or other switch
// runs in between, and the event names the project that is open when the lock is let go. The settings'
// lock is taken only for the settings step at the end: reading them never waits for Resolume.
boost::asio::awaitable<SwitchOutcome> switch_holding_files(const CommandContext& ctx, std::string name) {
  const std::string open = co_await open_project_name(ctx);
  if (open == name) co_return SwitchOutcome{};

  // Saving the open project and reading the other touch different files, so they run side by side.
  const auto executor = co_await boost::asio::this_coro::executor;
  runtime::TaskHandle<Result<Project>> reading =
      runtime::spawn(executor, [blocking = ctx.blocking, name] { return persistence::read_project_file(blocking, name); });
  Project saved = co_await snapshot_active_project(ctx.project);
  // A file that could not be read at start is not replaced by what this run made of it.
  const bool keep_file = ctx.project.protected_files->contains(open);
  if (keep_file) OVREL_LOG_WARN(kTarget, "cmd: project file left as found at start", ("project", open));
  Result<void> written;
  if (!keep_file) {
    Project to_write = saved;
    written = co_await persistence::write_project_file(ctx.blocking, std::move(to_write));
  }
  Result<Result<Project>> read = co_await reading.join();
  Result<Project> loaded = read ? std::move(*read) : Result<Project>(std::move(read).error());
  if (!written) co_return SwitchOutcome{std::move(written).error()};
  if (!loaded) {
    if (loaded.error().kind() != AppError::Kind::NotFound) co_return SwitchOutcome{std::move(loaded).error()};
    // A project whose file is gone leaves the recent list.
    const bool was_listed = co_await prune_recent_project(ctx, name);
    co_return SwitchOutcome{std::move(loaded).error(), was_listed};
  }

  // The name goes with the Controls: the worker swaps all three cells at once.
  mutation::ReplaceProject replace;
  replace.project_name = name;
  replace.controls = std::move(loaded->controls);
  replace.parameter_templates = std::move(loaded->parameter_templates);
  Result<Project> outgoing = co_await request_mutation(ctx.services->mutation_tx, std::move(replace));
  if (!outgoing) co_return SwitchOutcome{std::move(outgoing).error()};

  // Edits that reached the worker after the save above left with the project; they belong in its file.
  if (!keep_file && *outgoing != saved) {
    Project late = std::move(*outgoing);
    Result<void> late_written = co_await persistence::write_project_file(ctx.blocking, std::move(late));
    if (!late_written) {
      OVREL_LOG_ERROR(kTarget, "cmd: failed to save the previous project after switch", ("error", late_written.error()),
                      ("project", open));
    }
  }

  {
    auto config = co_await ctx.config->write();
    AppConfig after = opened(*config, name);
    (void)co_await settle_settings(ctx, *config, std::move(after), "cmd: failed to save config after project switch");
  }
  (void)emit_str_event(ctx.app, "ovrel:project-switched", name);
  co_return SwitchOutcome{Result<void>{}, true};
}

// Writes the project under its new name, from memory when it is the open one (edits not yet auto-saved
// go along), else as its file stores it.
boost::asio::awaitable<Result<void>> copy_project_file(const CommandContext& ctx, std::string old_name,
                                                       std::string new_name, bool open) {
  Project moved;
  if (open) {
    moved = co_await snapshot_active_project(ctx.project);
  } else {
    Result<Project> stored = co_await persistence::read_stored_project(ctx.blocking, std::move(old_name));
    if (!stored) co_return std::move(stored).error();
    moved = std::move(*stored);
  }
  moved.name = std::move(new_name);
  Result<void> written = co_await persistence::write_new_project_file(ctx.blocking, std::move(moved));
  co_return written;
}

// Removes the renamed project's old file, once the new file and the settings naming it are in place.
boost::asio::awaitable<Result<void>> remove_old_project_file(const CommandContext& ctx, std::string old_name, bool open) {
  // The file the open project could not be read from stays as found: it may be all the user has of it.
  if (open && ctx.project.protected_files->contains(old_name)) co_return Result<void>{};
  Result<void> removed = co_await persistence::remove_project_file(ctx.blocking, std::move(old_name));
  // An open project that was never saved has no old file to remove.
  if (!removed && !(open && removed.error().kind() == AppError::Kind::NotFound)) co_return removed;
  co_return Result<void>{};
}

// The settings after `old_name` became `new_name`: the open project's name and the recent entry.
AppConfig renamed(AppConfig config, const std::string& old_name, const std::string& new_name) {
  if (config.active_project == old_name) config.active_project = new_name;
  if (std::optional<AppConfig> without = pruned(config, old_name)) {
    config = std::move(*without);
    persistence::push_recent_project(config, new_name);
  }
  return config;
}

}  // namespace

Answer<AppConfig> get_config(CommandContext ctx) {
  AppConfig copy;
  {
    auto config = co_await ctx.config->read();
    copy = *config;
  }
  co_return copy;
}

Answer<void> save_config(CommandContext ctx, AppConfig config) {
  if (Result<void> valid = validate_project_name(config.active_project); !valid) co_return valid;
  auto current = co_await ctx.config->write();
  AppConfig to_write = config;
  Result<void> written = co_await persistence::write_config(ctx.blocking, std::move(to_write));
  if (!written) co_return written;
  *current = std::move(config);
  co_return Result<void>{};
}

Answer<std::vector<ProjectInfo>> list_projects(CommandContext ctx) {
  std::string open = co_await open_project_name(ctx);
  Result<std::vector<ProjectInfo>> listed = co_await persistence::scan_project_files(ctx.blocking, std::move(open));
  co_return listed;
}

Answer<void> create_project(CommandContext ctx, std::string name) {
  if (Result<void> valid = validate_project_name(name); !valid) co_return valid;
  {
    auto files = co_await ctx.project.files->lock();
    // The open project's file may not be written yet; its next auto-save would overwrite this one.
    const std::string open = co_await open_project_name(ctx);
    if (open == name) co_return already_exists(name);
    std::string to_create = name;
    Result<void> created = co_await persistence::create_project_file(ctx.blocking, std::move(to_create));
    if (!created) co_return created;
  }
  co_await rebuild_app_menu(ctx.app);
  co_return Result<void>{};
}

Answer<void> delete_project(CommandContext ctx, std::string name) {
  bool switched = false;
  Result<void> result;
  {
    auto files = co_await ctx.project.files->lock();
    const std::string open = co_await open_project_name(ctx);
    if (open == name) {
      std::string listing_for = open;
      Result<std::vector<ProjectInfo>> listed =
          co_await persistence::scan_project_files(ctx.blocking, std::move(listing_for));
      if (!listed) co_return std::move(listed).error();
      auto other = std::find_if(listed->begin(), listed->end(), [&](const ProjectInfo& p) { return p.name != name; });
      if (other == listed->end()) {
        co_return AppError::unprefixed(AppError::Kind::Validation, "Cannot delete the only project");
      }
      SwitchOutcome away = co_await switch_holding_files(ctx, other->name);
      switched = away.menu_changed;
      if (!away.result) result = std::move(away.result);
    }
    if (result) {
      std::string to_remove = name;
      result = co_await persistence::remove_project_file(ctx.blocking, std::move(to_remove));
    }
    if (result) {
      std::string to_prune = name;
      (void)co_await prune_recent_project(ctx, std::move(to_prune));
    }
  }
  if (result || switched) co_await rebuild_app_menu(ctx.app);
  co_return result;
}

Answer<void> rename_project(CommandContext ctx, std::string old_name, std::string new_name) {
  if (Result<void> valid = validate_project_name(new_name); !valid) co_return valid;
  if (auto path = persistence::project_path(old_name); !path) co_return std::move(path).error();
  if (auto path = persistence::project_path(new_name); !path) co_return std::move(path).error();
  {
    auto files = co_await ctx.project.files->lock();
    const std::string open = co_await open_project_name(ctx);
    const bool renaming_open = open == old_name;
    // The open project exists in memory even before its first save.
    if (!renaming_open) {
      std::string asked = old_name;
      Result<persistence::FilePresence> old_file = co_await persistence::project_file_presence(ctx.blocking, std::move(asked));
      if (!old_file) co_return std::move(old_file).error();
      if (*old_file != persistence::FilePresence::Present) {
        co_return AppError::not_found("Project not found: " + old_name);
      }
    }
    if (new_name == open) co_return already_exists(new_name);
    {
      std::string asked = new_name;
      Result<persistence::FilePresence> new_file = co_await persistence::project_file_presence(ctx.blocking, std::move(asked));
      if (!new_file) co_return std::move(new_file).error();
      if (*new_file != persistence::FilePresence::Absent) co_return already_exists(new_name);
    }

    // The new file first, then the settings that name it, then the old file goes: a stop at any point
    // leaves the settings naming a project whose file is there.
    Result<void> copied = co_await copy_project_file(ctx, old_name, new_name, renaming_open);
    if (!copied) co_return copied;
    std::optional<std::pair<AppConfig, AppConfig>> changed;
    {
      auto config = co_await ctx.config->write();
      const AppConfig before = *config;
      AppConfig after = renamed(before, old_name, new_name);
      const bool settled = co_await settle_settings(ctx, *config, std::move(after), "cmd: failed to save config after rename");
      if (settled) changed.emplace(before, *config);
    }
    Result<void> removed = co_await remove_old_project_file(ctx, old_name, renaming_open);
    if (!removed) {
      // The old file stays, so the settings go back to naming it, unless they were replaced meanwhile.
      if (changed) {
        auto config = co_await ctx.config->write();
        if (*config == changed->second) {
          (void)co_await settle_settings(ctx, *config, std::move(changed->first),
                                         "cmd: failed to restore config after failed rename");
        }
      }
      co_return removed;
    }
    // Only now, with the old file gone: the next auto-save writes the new name.
    if (renaming_open) co_await set_open_project_name(ctx, new_name);
  }
  co_await rebuild_app_menu(ctx.app);
  co_return Result<void>{};
}

Answer<void> duplicate_project(CommandContext ctx, std::string source, std::string new_name) {
  if (Result<void> valid = validate_project_name(new_name); !valid) co_return valid;
  if (auto path = persistence::project_path(source); !path) co_return std::move(path).error();
  if (auto path = persistence::project_path(new_name); !path) co_return std::move(path).error();
  {
    auto files = co_await ctx.project.files->lock();
    {
      std::string asked = source;
      Result<persistence::FilePresence> source_file = co_await persistence::project_file_presence(ctx.blocking, std::move(asked));
      if (!source_file) co_return std::move(source_file).error();
      if (*source_file != persistence::FilePresence::Present) co_return AppError::not_found("Project not found: " + source);
    }
    const std::string open = co_await open_project_name(ctx);
    if (new_name == open) co_return already_exists(new_name);
    {
      std::string asked = new_name;
      Result<persistence::FilePresence> new_file = co_await persistence::project_file_presence(ctx.blocking, std::move(asked));
      if (!new_file) co_return std::move(new_file).error();
      if (*new_file != persistence::FilePresence::Absent) co_return already_exists(new_name);
    }
    std::string to_read = source;
    Result<Project> stored = co_await persistence::read_stored_project(ctx.blocking, std::move(to_read));
    if (!stored) co_return std::move(stored).error();
    Project copy = std::move(*stored);
    copy.name = new_name;
    Result<void> written = co_await persistence::write_new_project_file(ctx.blocking, std::move(copy));
    if (!written) co_return written;
  }
  co_await rebuild_app_menu(ctx.app);
  co_return Result<void>{};
}

Answer<std::string> get_active_project(CommandContext ctx) {
  std::string name = co_await open_project_name(ctx);
  co_return name;
}

Answer<void> switch_project(CommandContext ctx, std::string name) {
  Result<void> switched = co_await switch_active_project(std::move(ctx), std::move(name));
  co_return switched;
}

Answer<void> switch_active_project(CommandContext ctx, std::string name) {
  std::optional<SwitchOutcome> outcome;
  {
    auto files = co_await ctx.project.files->lock();
    SwitchOutcome switched = co_await switch_holding_files(ctx, std::move(name));
    outcome.emplace(std::move(switched));
  }
  if (outcome->menu_changed) co_await rebuild_app_menu(ctx.app);
  co_return std::move(outcome->result);
}

boost::asio::awaitable<bool> prune_recent_project(CommandContext ctx, std::string name) {
  auto config = co_await ctx.config->write();
  auto& recent = config->recent_projects;
  if (std::find(recent.begin(), recent.end(), name) == recent.end()) co_return false;
  recent.erase(std::remove(recent.begin(), recent.end(), name), recent.end());
  AppConfig copy = *config;
  Result<void> written = co_await persistence::write_config(ctx.blocking, std::move(copy));
  if (!written) {
    OVREL_LOG_WARN(kTarget, "cmd: failed to save config after recent prune", ("error", written.error()),
                   ("name", name));
  }
  co_return true;
}

Answer<void> save_as_project(CommandContext ctx, std::string name) {
  if (Result<void> valid = validate_project_name(name); !valid) co_return valid;
  const auto taken = [&] { return AppError::unprefixed(AppError::Kind::Validation, "Project already exists: " + name); };
  {
    auto files = co_await ctx.project.files->lock();
    std::string open = co_await open_project_name(ctx);
    if (open == name) co_return taken();
    Result<std::vector<ProjectInfo>> listed = co_await persistence::scan_project_files(ctx.blocking, std::move(open));
    if (!listed) co_return std::move(listed).error();
    if (std::any_of(listed->begin(), listed->end(), [&](const ProjectInfo& p) { return p.name == name; })) {
      co_return taken();
    }
    Project copy = co_await snapshot_active_project(ctx.project);
    copy.name = name;
    Result<void> written = co_await persistence::write_new_project_file(ctx.blocking, std::move(copy));
    if (!written) {
      // The name passed the rules above, so a Validation failure here is the name taken meanwhile.
      if (written.error().kind() == AppError::Kind::Validation) co_return taken();
      co_return written;
    }
    // The Controls stay; from now on they belong to the new name, which the settings name only now that
    // its file is there.
    co_await set_open_project_name(ctx, name);
    {
      auto config = co_await ctx.config->write();
      AppConfig after = opened(*config, name);
      (void)co_await settle_settings(ctx, *config, std::move(after), "cmd: failed to save config after save-as");
    }
    (void)emit_str_event(ctx.app, "ovrel:project-switched", name);
  }
  co_await rebuild_app_menu(ctx.app);
  co_return Result<void>{};
}

}  // namespace ovrel::commands

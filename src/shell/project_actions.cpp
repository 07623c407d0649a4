/*
 * Runs the File menu's project actions as coroutines. Each action asks for a file through
 * ask_for_file, awaits its blocking work on the context's blocking executor, then calls
 * context.switch_project. Open first checks whether the chosen file already is a project's own
 * file in the projects folder. It switches to that project directly, or else imports a copy. Save
 * writes a snapshot of the open project. Save As exports that snapshot to any path and leaves the
 * open project alone. Every awaitable is stored in a named variable before co_await, following the
 * compiler note above on_pool.
 */
#include "shell/project_actions.h"

#include <exception>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "base/utf8.h"
#include "events/host_requests.h"
#include "logging/logger.h"
#include "runtime/run_blocking.h"
#include "storage/persistence.h"
#include "storage/persistence_files.h"
#include "storage/project_import.h"

namespace ovrel::shell {
namespace {

// Log target used by the menu actions below.
constexpr std::string_view kTarget = "ovrel::menu";

// One blocking job whose result the action needs; a job that ends without one is Io "background task
// failed". Cancellation of the action passes through. Callers name the awaitable before awaiting it:
// GCC 12 destroys a lambda built inside a co_await expression twice.
template <class T, class F>
boost::asio::awaitable<Result<T>> on_pool(boost::asio::any_io_executor blocking, F job) {
  try {
    // The job's own Result comes back unchanged, failure included; only exceptions reach the
    // handlers below.
    co_return co_await runtime::run_blocking(std::move(blocking), std::move(job));
  } catch (const boost::system::system_error& e) {
    // Other system_error codes, and any other exception, fall through to the generic Io error. The
    // original cause is dropped.
    if (e.code() == boost::asio::error::operation_aborted) throw;
  } catch (...) {
  }
  co_return Result<T>(AppError::io("background task failed"));
}

// The project that Open switches to: the chosen file's own name in the projects folder, or its imported
// copy's.
Result<std::string> project_for_open(const std::filesystem::path& chosen) {
  // A projects folder that cannot be found skips the name test, so every chosen file is then
  // imported. For example, Projects/Live.json gives "Live" with no copy, while Downloads/Live.json
  // is imported under a free name.
  auto projects = persistence::projects_dir();
  if (projects) {
    if (auto name = project_named_by_file(*projects, chosen)) return *name;
  }
  return import_project_file(chosen);
}

}  // namespace

// Only the start folder depends on the file system. When projects_dir fails, the dialog keeps its
// default start folder.
FileDialog project_file_dialog() {
  FileDialog dialog;
  dialog.filter_name = "Ovrel Project";
  dialog.extensions = {"json"};
  if (auto projects = persistence::projects_dir()) dialog.start_folder = *projects;
  return dialog;
}

std::string new_project_name(const std::filesystem::path& chosen) {
  std::string stem = chosen.stem().string();
  // For example, "/shows/Gig 3.json" gives "Gig 3". A stem with invalid UTF-8 gives "Untitled".
  if (stem.empty() || !utf8::is_valid(stem)) return "Untitled";
  return stem;
}

std::optional<std::string> project_named_by_file(const std::filesystem::path& projects_dir,
                                                 const std::filesystem::path& chosen) {
  std::error_code ec;
  // canonical requires the path to exist and resolves links. Any error here means "not a project
  // file", so the caller imports it.
  const auto folder = std::filesystem::canonical(projects_dir, ec);
  if (ec) return std::nullopt;
  const auto file = std::filesystem::canonical(chosen, ec);
  if (ec) return std::nullopt;
  // The stem comes from the resolved file. A link inside Projects that points elsewhere is
  // therefore judged by its target and fails the comparison below.
  std::string stem = file.stem().string();
  if (stem.empty() || !utf8::is_valid(stem)) return std::nullopt;
  // Only the project's own file: Projects/old/Live.json or Projects/Live.bak name another file than the
  // project Live and are imported.
  if (file != folder / (stem + ".json")) return std::nullopt;
  return stem;
}

Result<std::string> import_project_file(const std::filesystem::path& chosen) {
  persistence::blocking::TextRead read = persistence::blocking::read_text_file(chosen);
  // A read failure is returned as it stands; only parse failures get the "Invalid project file"
  // prefix.
  if (!read.text) return std::move(read.text).error();
  auto project = parse_project_json(*read.text);
  if (!project) return AppError::validation("Invalid project file: " + project.error().message());
  // Links are made against the running Resolume, never taken from a file.
  for (auto& control : project->controls) {
    for (auto& target : control.targets) target.status = ControlTargetStatus::EffectMissing;
  }
  // The blocking import picks a free name in the projects folder and returns it.
  return persistence::blocking::import_project_file(std::move(*project));
}

boost::asio::awaitable<void> menu_new_project(ProjectActionContext context) {
  FileDialog dialog = project_file_dialog();
  dialog.default_name = "Untitled.json";
  auto asked = ask_for_file(context.app, std::move(dialog), FilePick::Save);
  std::optional<std::filesystem::path> chosen = co_await std::move(asked);
  // A cancelled dialog ends the action silently.
  if (!chosen) co_return;

  // Only the name is taken from the chosen file: the project is made in the projects folder.
  const std::string name = new_project_name(*chosen);
  auto create = persistence::create_project_file(context.blocking, name);
  Result<void> created = co_await std::move(create);
  // Nothing is switched when creation fails.
  if (!created) {
    OVREL_LOG_ERROR(kTarget, "menu: new project create failed", ("error", created.error()), ("project", name));
    show_error_dialog(context.app, "New", "Failed to create project: " + created.error().display());
    co_return;
  }
  // Per SwitchProject's contract, the project open now is saved before the new one is opened.
  auto switching = context.switch_project(name);
  Result<void> switched = co_await std::move(switching);
  if (!switched) {
    OVREL_LOG_ERROR(kTarget, "menu: new project switch failed", ("error", switched.error()), ("project", name));
    show_error_dialog(context.app, "New", "Failed to switch project: " + switched.error().display());
  }
}

boost::asio::awaitable<void> menu_open_project(ProjectActionContext context) {
  FileDialog dialog = project_file_dialog();
  auto asked = ask_for_file(context.app, std::move(dialog), FilePick::Open);
  std::optional<std::filesystem::path> chosen = co_await std::move(asked);
  if (!chosen) co_return;

  const std::filesystem::path path = *chosen;
  // Runs off the calling executor because canonical and the file read touch the disk. The path is
  // captured by value because the lambda runs on the pool.
  auto open = on_pool<std::string>(context.blocking, [path] { return project_for_open(path); });
  Result<std::string> name = co_await std::move(open);
  // This covers both import errors and the "background task failed" Io error from on_pool.
  if (!name) {
    OVREL_LOG_ERROR(kTarget, "menu: open import failed", ("error", name.error()), ("path", path));
    show_error_dialog(context.app, "Open", "Failed to open project: " + name.error().display());
    co_return;
  }
  auto switching = context.switch_project(*name);
  Result<void> switched = co_await std::move(switching);
  if (!switched) {
    OVREL_LOG_ERROR(kTarget, "menu: open switch failed", ("error", switched.error()), ("project", *name));
    show_error_dialog(context.app, "Open", "Failed to switch project: " + switched.error().display());
  }
}

// Unlike New and Open, a failed recent switch is only logged and shows no dialog.
boost::asio::awaitable<void> menu_switch_recent(ProjectActionContext context, std::string name) {
  auto switching = context.switch_project(name);
  Result<void> switched = co_await std::move(switching);
  if (!switched) {
    OVREL_LOG_ERROR("ovrel", "menu: switch project failed", ("error", switched.error()), ("project", name));
  }
}

boost::asio::awaitable<void> menu_save_project(ProjectActionContext context) {
  auto snapshotting = snapshot_active_project(context.project);
  Project snapshot = co_await std::move(snapshotting);
  // The name is copied before the snapshot is moved into write_project_file, so the log lines can
  // still use it.
  const std::string name = snapshot.name;
  auto write = persistence::write_project_file(context.blocking, std::move(snapshot));
  Result<void> written = co_await std::move(write);
  // Save shows no dialog either way; the result only goes to the log.
  if (written) {
    OVREL_LOG_INFO(kTarget, "menu: saved project", ("project", name));
  } else {
    OVREL_LOG_ERROR(kTarget, "menu: save failed", ("error", written.error()), ("project", name));
  }
}

boost::asio::awaitable<void> menu_save_as(ProjectActionContext context) {
  auto snapshotting = snapshot_active_project(context.project);
  Project snapshot = co_await std::move(snapshotting);
  // Serialised before the dialog is shown, so a serialisation failure ends the action without
  // asking for a file.
  Result<std::string> text = project_to_pretty_json(snapshot);
  if (!text) {
    OVREL_LOG_ERROR(kTarget, "menu: save as failed to serialize", ("error", text.error()));
    co_return;
  }
  FileDialog dialog = project_file_dialog();
  dialog.default_name = snapshot.name + ".json";
  auto asked = ask_for_file(context.app, std::move(dialog), FilePick::Save);
  std::optional<std::filesystem::path> chosen = co_await std::move(asked);
  if (!chosen) co_return;

  // An export: written wherever the user chose, beside files that are the user's; the open project, its
  // name and the settings stay as they are.
  const std::filesystem::path path = *chosen;
  // The serialised text is moved into the job, so the pool thread owns its copy.
  auto export_file = on_pool<void>(context.blocking, [path, content = std::move(*text)] {
    return persistence::blocking::export_file(path, content);
  });
  Result<void> written = co_await std::move(export_file);
  if (written) {
    OVREL_LOG_INFO(kTarget, "menu: save as exported", ("path", path));
  } else {
    OVREL_LOG_ERROR(kTarget, "menu: save as write failed", ("error", written.error()), ("path", path));
    show_error_dialog(context.app, "Save As", "Failed to save file: " + written.error().message());
  }
}

}  // namespace ovrel::shell

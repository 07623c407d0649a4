/*
 * Gives each blocking file operation an awaitable form that runs it through runtime::run_blocking
 * on the executor passed as `blocking`. Every wrapper takes its arguments by value and moves them
 * into the job's lambda, so the job owns what it works on for as long as it runs. on_pool hands
 * the job's Result back to the caller, letting only cancellation escape as an exception.
 */
#include "storage/persistence.h"

#include <utility>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "runtime/run_blocking.h"

namespace ovrel::persistence {
namespace {

// Runs one blocking operation on the pool. Cancellation of the awaiting task passes through; any other
// way the job can fail to give its answer becomes "background task failed".
template <class F>
auto on_pool(Blocking blocking, F fn) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  try {
    co_return co_await runtime::run_blocking(std::move(blocking), std::move(fn));
  } catch (const boost::system::system_error& e) {
    // operation_aborted is rethrown so a cancelled caller unwinds as cancelled; every other
    // system_error, and any other exception, falls through to the generic Io error below.
    if (e.code() == boost::asio::error::operation_aborted) throw;
  } catch (...) {
  }
  // R is the blocking function's Result type, built here from the AppError.
  co_return R(AppError::io("background task failed"));
}

}  // namespace

Task<void> atomic_write(Blocking blocking, std::filesystem::path path, std::string content) {
  // The string_view passed on refers to the lambda's own string, which lives as long as the job.
  return on_pool(std::move(blocking), [path = std::move(path), content = std::move(content)] {
    return blocking::atomic_write(path, content);
  });
}

Task<void> ensure_data_folders(Blocking blocking) {
  return on_pool(std::move(blocking), [] { return blocking::ensure_data_folders(); });
}

Task<Project> read_project_file(Blocking blocking, std::string name) {
  return on_pool(std::move(blocking), [name = std::move(name)] { return blocking::read_project_file(name); });
}

Task<void> write_project_file(Blocking blocking, Project project) {
  return on_pool(std::move(blocking),
                 [project = std::move(project)] { return blocking::write_project_file(project); });
}

Task<void> write_config(Blocking blocking, AppConfig config) {
  return on_pool(std::move(blocking), [config = std::move(config)] { return blocking::write_config(config); });
}

// The blocking load may itself write the default config, so that write also happens on the pool.
Task<AppConfig> load_config(Blocking blocking) {
  return on_pool(std::move(blocking), [] { return blocking::load_config(); });
}

// The active name only marks the matching entry; it does not filter the list.
Task<std::vector<ProjectInfo>> scan_project_files(Blocking blocking, std::string active_project) {
  return on_pool(std::move(blocking), [active = std::move(active_project)] {
    return blocking::scan_project_files(active);
  });
}

Task<void> create_project_file(Blocking blocking, std::string name) {
  return on_pool(std::move(blocking), [name = std::move(name)] { return blocking::create_project_file(name); });
}

Task<void> write_new_project_file(Blocking blocking, Project project) {
  return on_pool(std::move(blocking),
                 [project = std::move(project)] { return blocking::write_new_project_file(project); });
}

Task<FilePresence> project_file_presence(Blocking blocking, std::string name) {
  return on_pool(std::move(blocking),
                 [name = std::move(name)] { return blocking::project_file_presence(name); });
}

Task<Project> read_stored_project(Blocking blocking, std::string name) {
  return on_pool(std::move(blocking), [name = std::move(name)] { return blocking::read_stored_project(name); });
}

Task<void> remove_project_file(Blocking blocking, std::string name) {
  return on_pool(std::move(blocking), [name = std::move(name)] { return blocking::remove_project_file(name); });
}

}  // namespace ovrel::persistence

#pragma once

#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "storage/persistence_files.h"
#include "storage/project_files.h"

// The file operations as tasks on the runtime: each runs its file work as one job on the blocking pool
// (`blocking`, the runtime's blocking executor) while the calling task waits. A job that fails to
// report gives Io "background task failed".
namespace ovrel::persistence {

using Blocking = boost::asio::any_io_executor;
template <class T>
using Task = boost::asio::awaitable<Result<T>>;

Task<void> atomic_write(Blocking blocking, std::filesystem::path path, std::string content);
Task<void> ensure_data_folders(Blocking blocking);
Task<Project> read_project_file(Blocking blocking, std::string name);
Task<void> write_project_file(Blocking blocking, Project project);
Task<void> write_config(Blocking blocking, AppConfig config);
Task<AppConfig> load_config(Blocking blocking);
Task<std::vector<ProjectInfo>> scan_project_files(Blocking blocking, std::string active_project);
Task<void> create_project_file(Blocking blocking, std::string name);
Task<void> write_new_project_file(Blocking blocking, Project project);
Task<FilePresence> project_file_presence(Blocking blocking, std::string name);
Task<Project> read_stored_project(Blocking blocking, std::string name);
Task<void> remove_project_file(Blocking blocking, std::string name);

}  // namespace ovrel::persistence

/*
 * Implements the set of protected project names and the building and copying of the active
 * project's shared cells. ProtectedProjectFiles guards its set with a plain mutex, so any thread
 * may ask or change it. from_project moves a loaded project's parts into fresh cells with an empty
 * protection set and a new files mutex; snapshot_active_project copies them back out.
 */
#include "storage/active_project.h"

namespace ovrel {

void ProtectedProjectFiles::protect(std::string name) {
  std::lock_guard lock(mutex_);
  names_.insert(std::move(name));
}

void ProtectedProjectFiles::release(std::string_view name) {
  std::lock_guard lock(mutex_);
  if (auto it = names_.find(name); it != names_.end()) names_.erase(it);
}

bool ProtectedProjectFiles::contains(std::string_view name) const {
  std::lock_guard lock(mutex_);
  return names_.find(name) != names_.end();
}

ActiveProjectCells ActiveProjectCells::from_project(Project project) {
  return ActiveProjectCells{
      std::make_shared<runtime::AsyncRwLock<std::string>>(std::move(project.name)),
      std::make_shared<runtime::AsyncRwLock<std::vector<Control>>>(std::move(project.controls)),
      std::make_shared<runtime::AsyncRwLock<ParameterTemplates>>(std::move(project.parameter_templates)),
      std::make_shared<ProtectedProjectFiles>(),
      std::make_shared<runtime::AsyncMutex<>>(),
  };
}

boost::asio::awaitable<Project> snapshot_active_project(const ActiveProjectCells& cells) {
  Project project;
  // The read guards are taken in the header's order, name then controls then templates, and stay
  // held until the copies below are made.
  auto name = co_await cells.name->read();
  auto controls = co_await cells.controls->read();
  auto templates = co_await cells.parameter_templates->read();
  project.name = *name;
  project.controls = *controls;
  project.parameter_templates = *templates;
  project.version = 1;
  co_return project;
}

}  // namespace ovrel

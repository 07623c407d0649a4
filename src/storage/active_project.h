#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "models/control.h"
#include "models/parameter_metadata.h"
#include "models/project.h"
#include "runtime/async_mutex.h"
#include "runtime/async_rw_lock.h"

namespace ovrel {

// Project files that auto-save must leave alone in this run: an active project's file that could not be
// read at start and could not be kept aside either. Only a save the user asks for writes such a file,
// and it lifts the protection (`release`).
class ProtectedProjectFiles {
 public:
  void protect(std::string name);
  void release(std::string_view name);
  bool contains(std::string_view name) const;

 private:
  mutable std::mutex mutex_;
  std::set<std::string, std::less<>> names_;
};

// The active project as three shared cells: its name (the application state holds it), its Control
// list and its template map (the state worker's context holds those). Whoever takes more than one lock
// takes them in this order: files, name, controls, templates.
struct ActiveProjectCells {
  std::shared_ptr<runtime::AsyncRwLock<std::string>> name;
  std::shared_ptr<runtime::AsyncRwLock<std::vector<Control>>> controls;
  std::shared_ptr<runtime::AsyncRwLock<ParameterTemplates>> parameter_templates;
  std::shared_ptr<ProtectedProjectFiles> protected_files = std::make_shared<ProtectedProjectFiles>();
  // Held by whatever reads the open project to write a file, or moves the project between files (the
  // auto-save, switching, save-as, and creating, renaming, duplicating or deleting project files), so
  // that no write pairs a name with Controls that a switch or rename has meanwhile moved elsewhere.
  std::shared_ptr<runtime::AsyncMutex<>> files;

  static ActiveProjectCells from_project(Project project);
};

// A consistent copy of the three cells, as version 1; the locks are held only while copying.
boost::asio::awaitable<Project> snapshot_active_project(const ActiveProjectCells& cells);

}  // namespace ovrel

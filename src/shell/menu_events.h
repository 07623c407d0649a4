#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "app/app_state.h"
#include "shell/project_actions.h"

// What a click on a menu item does. The platform calls handle_menu_event on the main thread with the
// item's id; the handler starts the item's work and returns at once.
namespace ovrel::shell {

struct MenuEventContext {
  std::shared_ptr<AppState> state;
  boost::asio::any_io_executor executor;  // where the started actions run
  ProjectActionContext actions;
  // The interactive update check behind "Check for Updates..."; empty leaves the item without effect.
  std::function<void()> check_for_updates;
};

// Fixed ids are matched first, exactly; only an id that is none of them is tried as "recent:{name}".
// Anything else does nothing.
void handle_menu_event(const MenuEventContext& context, std::string_view id);

}  // namespace ovrel::shell

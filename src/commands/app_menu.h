#pragma once

#include <boost/asio/awaitable.hpp>

#include "events/app_handle.h"

namespace ovrel {

// Asks the host to rebuild the native menu (recent projects, view flags) and waits until it is in place.
// Without a host, or when the host drops the request, it returns at once.
boost::asio::awaitable<void> rebuild_app_menu(const AppHandle& app);

}  // namespace ovrel

#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "base/app_error.h"
#include "shell/desktop.h"

// The desktop on wxWidgets (GTK 3) with WebKitGTK web views. This header stays free of GUI headers.
namespace ovrel::shell::platform {

// Opens the window system once per process (later calls reuse it) and makes a desktop on it; fails with
// the reason when no display can be opened. Dialog completions run on `completions`.
Result<std::shared_ptr<Desktop>> make_wx_desktop(int& argc, char** argv, boost::asio::any_io_executor completions);

}  // namespace ovrel::shell::platform

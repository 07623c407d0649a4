#pragma once

#include <memory>
#include <string>

#include "events/app_handle.h"
#include "events/scheme_request.h"

// The program's URI schemes, registered with WebKit's default context (the one every wxWebView uses)
// before the first view. Requests arrive on the main thread; answers may come from any thread and are
// written back on the main thread through `poster`, with their status and headers.
namespace ovrel::shell::platform {

// Registers `name` as secure and CORS-enabled, so pages may load module scripts from it. A name registered
// again keeps WebKit's registration and takes the new handler and poster.
void register_webkit_scheme(const std::string& name, SchemeHandler handler, std::weak_ptr<MainThreadPoster> poster);

}  // namespace ovrel::shell::platform

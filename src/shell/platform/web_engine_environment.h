#pragma once

namespace ovrel::shell::platform {

// The environment WebKit and GTK are started with: the pages are drawn on the CPU. Values the user set
// are kept. Called before the first window; the web processes inherit it.
void set_web_engine_environment();

}  // namespace ovrel::shell::platform

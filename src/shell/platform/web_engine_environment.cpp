#include "shell/platform/web_engine_environment.h"

#include <cstdlib>

namespace ovrel::shell::platform {

void set_web_engine_environment() {
  // Ovrel runs beside a video mixer that needs the GPU: the panels are drawn on the CPU, so neither WebKit
  // nor GTK sets up OpenGL, and the window opens sooner.
  ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
  ::setenv("GDK_GL", "disable", 0);
  // CPU drawing shares no GPU buffers with the web process, so it needs no render node. Named, WebKit skips
  // opening an EGL display here just to look one up, which starts the GPU driver (Mesa's and LLVM's, without
  // a GPU) in this process on the main thread while the page loads.
  ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  ::setenv("WEBKIT_WEB_RENDER_DEVICE_FILE", "/dev/null", 0);
  // The web process allocates with the C library instead of WebKit's own allocator, whose scavenger wakes
  // ten times a second for ten seconds after any allocation and hands pages back that the next frame or
  // the next composition faults in again: with the status ring animating, that was half the web process's
  // CPU at rest, and a third of it per composition push. This process's allocator has chosen before
  // main() runs, so the setting reaches the processes WebKit starts.
  ::setenv("Malloc", "1", 0);
}

}  // namespace ovrel::shell::platform

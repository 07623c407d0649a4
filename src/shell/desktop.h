#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/app_error.h"
#include "events/app_handle.h"
#include "events/scheme_request.h"
#include "shell/menu_model.h"

// What the program needs of a desktop: web-view windows, a native menu, schemes, dialogs, the event loop.
// The platform folder implements it (wxWidgets and WebKitGTK here); the rest of the shell only sees this.
namespace ovrel::shell {

struct WindowLayout {
  std::string label;  // "main", "settings"
  std::string url;
  std::string title;
  int width = 0;  // the web view, in logical pixels
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  bool resizable = true;
  bool always_on_top = false;
};

WindowLayout main_window_layout();
WindowLayout settings_window_layout();

// As the page hands it over: the label of the window it came from, the address of the document that
// posted it (so messages from pages that are not ours can be told apart) and the posted text.
using PageMessageHandler =
    std::function<void(const std::string& window, const std::string& document_uri, std::string text)>;
// A window started loading a new document (its label).
using PageLoadHandler = std::function<void(const std::string& window)>;
using MenuHandler = std::function<void(std::string_view id)>;

// Event delivery reaches every window; posted work runs on the main thread in the order it was posted.
// Dialog completions run off the main thread.
class Desktop : public EventSink, public MainThreadPoster, public Dialogs {
 public:
  virtual bool on_main_thread() const = 0;

  // Before the first window. A name registered again keeps its first registration and takes the new
  // handler.
  virtual void register_scheme(const std::string& name, SchemeHandler handler) = 0;
  virtual void set_page_message_handler(PageMessageHandler handler) = 0;
  virtual void set_page_load_handler(PageLoadHandler handler) = 0;
  virtual void set_menu_handler(MenuHandler handler) = 0;

  // Main thread only; a window that is not open is left alone (and its title and size refused).
  virtual void run_script(const std::string& window, const std::string& script) = 0;
  // Calls the page's receive function with the message text as its argument, never as script source;
  // `event` names the event it carries (empty for a reply), for the log.
  virtual void deliver_message(const std::string& window, const std::string& message_json, std::string_view event) = 0;
  virtual Result<void> set_window_title(const std::string& window, const std::string& title) = 0;
  virtual Result<void> set_window_min_size(const std::string& window, unsigned width, unsigned height) = 0;

  // Main thread only. The menu bar goes on the main window, now or when it is made.
  virtual void install_menu(const MenuModel& model) = 0;
  // Creates and shows the window, or, when one with that label exists, shows, restores and focuses it.
  virtual Result<void> open_window(const WindowLayout& layout) = 0;

  // Runs the event loop until quit() or the last window closes; gives the loop's exit code.
  virtual int run() = 0;
  // From any thread: ends the loop.
  virtual void quit() = 0;
  // After run(): writes the windows' state and stops taking work; posts from now on are dropped.
  virtual void close() = 0;
};

}  // namespace ovrel::shell

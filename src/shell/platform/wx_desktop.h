/*
 * Declares the wxWidgets implementation of Desktop, which holds the program's top-level web
 * windows. WebWindow is a frame carrying one wxWebView, with a label and a way to reach the
 * underlying WebKitGTK view. WxDesktop implements every Desktop operation: posting work, dialogs,
 * menus, page scripts, custom schemes and windows. Its state lives in private fields: windows by
 * label, saved window states, the installed menu model with its wx command ids, the registered
 * handlers, and the dialogs still open. The public test hooks let the platform's tests swap how
 * windows are built and inspect windows and menu items.
 */
#pragma once

// The wxWidgets desktop itself. Only the platform folder and the platform's tests include this header.

#include <wx/frame.h>
#include <wx/menu.h>
#include <wx/webview.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "shell/desktop.h"
#include "shell/window_state.h"

// Forward declaration of WebKitGTK's view type, so this header needs no WebKit include;
// native_view hands it out.
typedef struct _WebKitWebView WebKitWebView;
// Only used through pointers here (run_modal, open_dialogs_), so a declaration is enough.
class wxDialog;

namespace ovrel::shell::platform {

// A top-level window holding one web view that fills it.
class WebWindow : public wxFrame {
 public:
  WebWindow(const WindowLayout& layout, long style);
  const std::string& label() const { return label_; }
  wxWebView* view() const { return view_; }
  WebKitWebView* native_view() const;
  void set_view(wxWebView* view) { view_ = view; }

 private:
  std::string label_;
  wxWebView* view_ = nullptr;
};

// enable_shared_from_this means an instance must be owned by a std::shared_ptr before
// shared_from_this is called; otherwise that call throws std::bad_weak_ptr.
class WxDesktop : public Desktop, public std::enable_shared_from_this<WxDesktop> {
 public:
  // Makes a window for a layout at a fitted geometry; the default builds a WebWindow.
  using WindowFactory = std::function<Result<void>(const WindowLayout& layout, const WindowGeometry& geometry)>;

  // The factory header states that dialog completions run on this executor.
  explicit WxDesktop(boost::asio::any_io_executor completions);
  ~WxDesktop() override;

  // Desktop
  Result<void> emit(std::string_view event, std::string payload_json) override;
  void post(std::function<void()> work) override;
  void show_message(MessageDialog dialog, MessageAnswer done) override;
  void pick_file_to_open(FileDialog dialog, FileAnswer done) override;
  void pick_file_to_save(FileDialog dialog, FileAnswer done) override;
  bool on_main_thread() const override;
  void register_scheme(const std::string& name, SchemeHandler handler) override;
  void set_page_message_handler(PageMessageHandler handler) override;
  void set_page_load_handler(PageLoadHandler handler) override;
  void run_script(const std::string& window, const std::string& script) override;
  void deliver_message(const std::string& window, const std::string& message_json, std::string_view event) override;
  Result<void> set_window_title(const std::string& window, const std::string& title) override;
  Result<void> set_window_min_size(const std::string& window, unsigned width, unsigned height) override;
  void set_menu_handler(MenuHandler handler) override;
  void install_menu(const MenuModel& model) override;
  Result<void> open_window(const WindowLayout& layout) override;
  int run() override;
  void quit() override;
  void close() override;

  // For the platform's own tests.
  WebWindow* window(std::string_view label) const;
  std::size_t window_count() const { return windows_.size(); }
  // The realised item of a menu id, or nullptr.
  wxMenuItem* menu_item(std::string_view id) const;
  // Replaces the default window builder; create_web_window is public so a test factory can still
  // build a real WebWindow.
  void set_window_factory(WindowFactory factory) { factory_ = std::move(factory); }
  // Builds the WebWindow for a layout at the given geometry; this is what the default factory
  // does.
  Result<void> create_web_window(const WindowLayout& layout, const WindowGeometry& geometry);
  // Called on the main thread for each script evaluation that finished in a page (event name, window).
  void set_delivery_observer(std::function<void(const std::string&, const std::string&)> observer) {
    delivery_observer_ = std::move(observer);
  }

  // Internal callbacks.
  void page_message(const std::string& window, const std::string& document_uri, std::string text);
  void page_load_started(const std::string& window);
  void script_delivered(const std::string& event, const std::string& window, bool ok);

 private:
  wxMenuBar* realise_menu(const MenuModel& model);
  void on_menu(wxCommandEvent& event);
  void on_window_close(WebWindow* window, wxCloseEvent& event);
  void remember_geometry(WebWindow* window);
  void save_states();
  void pick_file(FileDialog dialog, FileAnswer done, bool save);
  void run_modal(wxDialog* dialog, std::function<void(int)> finished);
  void end_dialogs();

  boost::asio::any_io_executor completions_;
  // Declared mutable so const members can lock it too.
  mutable std::mutex post_mutex_;
  bool closed_ = false;

  // Keyed by label; std::less<> enables heterogeneous lookup, so window(std::string_view) searches
  // without building a std::string.
  std::map<std::string, WebWindow*, std::less<>> windows_;
  WindowStates states_;
  WindowFactory factory_;
  MenuModel menu_model_;
  bool have_menu_ = false;
  // Keyed by wx command id, holding a menu model id as a string; next_menu_id_ is the counter
  // beside it.
  std::map<int, std::string> menu_ids_;
  int next_menu_id_ = 0;
  MenuHandler menu_handler_;
  PageMessageHandler page_handler_;
  PageLoadHandler load_handler_;
  std::function<void(const std::string&, const std::string&)> delivery_observer_;
  // Holds raw pointers to the dialogs currently shown, the same dialog type that run_modal and
  // end_dialogs take.
  std::set<wxDialog*> open_dialogs_;
  bool quitting_ = false;
  unsigned signal_sources_[2] = {0, 0};
};

}  // namespace ovrel::shell::platform

/*
 * Implements the desktop on wxWidgets over GTK and WebKit. open_window_system starts wx once;
 * WxDesktop then creates one frame per window label, each holding a wxWebView. The WebKit view
 * reports script messages and load starts back through small heap records that hold a weak pointer
 * to the desktop. Scripts and messages reach pages either by evaluating script or by an async
 * function call, and every completion reports to script_delivered. Work from other threads reaches
 * the main thread through post, and dialogs run modally there with answers sent to the completions
 * executor. quit waits for open dialogs; close saves window state and stops further posting.
 */
#include "shell/platform/wx_desktop.h"

#include <wx/app.h>
#include <wx/display.h>
#include <wx/filedlg.h>
#include <wx/init.h>
#include <wx/log.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <utility>

#include <boost/asio/post.hpp>

#include "logging/logger.h"
#include "app/bridge/receive_script.h"
#include "base/utf8.h"
#include "shell/platform/web_engine_environment.h"
#include "shell/platform/webkit_schemes.h"
#include "shell/platform/wx_desktop_factory.h"

namespace ovrel::shell::platform {
namespace {

constexpr std::string_view kTarget = "ovrel::shell";
// Generated menu ids run from 10000 up to 29999 and then wrap round to 10000.
constexpr int kFirstMenuId = 10000;
constexpr int kMenuIdSpan = 20000;
// Below this many bytes a message reaches the page as a script literal (see deliver_message).
constexpr std::size_t kLiteralMessageLimit = 16 * 1024;

std::string utf8(const wxString& text) { return std::string(text.utf8_str()); }

// OnInit returns true without creating any window, so CallOnInit succeeds and windows come only
// from open_window.
class OvrelWxApp : public wxApp {
 public:
  bool OnInit() override { return true; }
};

// wx's own messages go to our log, never to a modal box.
class LogToOurLog : public wxLog {
 protected:
  // wx's levels rise from fatal errors through errors and warnings to lesser messages, so errors
  // and warnings are logged as warnings and anything more verbose at debug.
  void DoLogTextAtLevel(wxLogLevel level, const wxString& text) override {
    if (level <= wxLOG_Warning) {
      OVREL_LOG_WARN(kTarget, "shell: wx", ("message", utf8(text)));
    } else {
      OVREL_LOG_DEBUG(kTarget, "shell: wx", ("message", utf8(text)));
    }
  }
};

// Installed as wx's assert handler, so a failed wx check is logged with its place and condition
// and the program carries on.
void log_assert(const wxString& file, int line, const wxString& func, const wxString& cond, const wxString& msg) {
  OVREL_LOG_WARN(kTarget, "shell: wx assertion", ("file", utf8(file)), ("line", line), ("function", utf8(func)),
                 ("condition", utf8(cond)), ("message", utf8(msg)));
}

Result<void> open_window_system(int& argc, char** argv) {
  // Opening happens once per process: a later call returns success at once, and the flag is set
  // only after every step below has succeeded.
  static bool opened = false;
  if (opened) return {};
  // The environment is set before wxEntryStart so GTK and WebKit read it as they start, and the
  // web processes they launch inherit it.
  set_web_engine_environment();
  wxApp::SetInstance(new OvrelWxApp);
  // Without a display wx would print its own line; the caller reports the failure in the program's words.
  wxLog::EnableLogging(false);
  const bool started = wxEntryStart(argc, argv);
  wxLog::EnableLogging(true);
  if (!started) {
    const char* display = std::getenv("DISPLAY");
    return AppError::internal(display != nullptr && display[0] != '\0'
                                  ? std::string("cannot open display ") + display
                                  : std::string("cannot open a display: DISPLAY is not set"));
  }
  wxLog::SetActiveTarget(new LogToOurLog);
  wxSetAssertHandler(log_assert);
  wxTheApp->CallOnInit();
  // Deleting the last frame must not end the loop by itself; on_window_close calls quit once
  // windows_ is empty.
  wxTheApp->SetExitOnFrameDelete(false);
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  opened = true;
  return {};
}

// For example the label "Save & Close" with accelerator "Ctrl+S" becomes "Save && Close\tCtrl+S";
// wx reads the text after the tab as the shortcut.
wxString menu_label(const MenuEntry& entry) {
  // Names are shown exactly: a "&" would otherwise mark a mnemonic.
  wxString label = wxString::FromUTF8(entry.label);
  label.Replace("&", "&&");
  if (!entry.accelerator.empty()) label += "\t" + wxString::FromUTF8(entry.accelerator);
  return label;
}

// Standard items use wx's stock ids, which on_menu handles after finding no model id; None maps to
// wxID_ANY.
int standard_id(StandardAction action) {
  switch (action) {
    case StandardAction::Undo: return wxID_UNDO;
    case StandardAction::Redo: return wxID_REDO;
    case StandardAction::Cut: return wxID_CUT;
    case StandardAction::Copy: return wxID_COPY;
    case StandardAction::Paste: return wxID_PASTE;
    case StandardAction::SelectAll: return wxID_SELECTALL;
    case StandardAction::Quit: return wxID_EXIT;
    case StandardAction::None: break;
  }
  return wxID_ANY;
}

// One per signal connection, deleted by that connection's destroy callback; the weak pointer makes
// a signal that outlives the desktop do nothing.
struct PageMessageTarget {
  std::weak_ptr<WxDesktop> desktop;
  std::string window;
};

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* target = static_cast<PageMessageTarget*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  // Only string messages are taken. The C string from jsc_value_to_string is copied and freed
  // before any early return.
  if (!jsc_value_is_string(value)) return;
  char* text = jsc_value_to_string(value);
  std::string message = text != nullptr ? text : "";
  g_free(text);
  auto desktop = target->desktop.lock();
  if (!desktop) return;
  // The document is the one the view shows when the message arrives: the messages of a page are
  // delivered before the next one replaces it.
  std::string document;
  if (WebWindow* window = desktop->window(target->window); window != nullptr && window->native_view() != nullptr) {
    const gchar* uri = webkit_web_view_get_uri(window->native_view());
    if (uri != nullptr) document = uri;
  }
  desktop->page_message(target->window, document, std::move(message));
}

// Only the start of a load is forwarded; every other load event is ignored.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_STARTED) return;
  auto* target = static_cast<PageMessageTarget*>(data);
  if (auto desktop = target->desktop.lock()) desktop->page_load_started(target->window);
}

// Allocated once per evaluation and owned by its completion callback, which frees it through
// unique_ptr whatever the outcome. run_script passes an empty event name.
struct Delivery {
  std::weak_ptr<WxDesktop> desktop;
  std::string event;
  std::string window;
};

void on_script_evaluated(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Delivery> delivery(static_cast<Delivery*>(data));
  GError* error = nullptr;
  // The returned value is unused; only whether an error came back matters, and both are released
  // here.
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value != nullptr) g_object_unref(value);
  const bool ok = error == nullptr;
  if (error != nullptr) g_error_free(error);
  if (auto desktop = delivery->desktop.lock()) desktop->script_delivered(delivery->event, delivery->window, ok);
}

void on_function_called(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Delivery> delivery(static_cast<Delivery*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value != nullptr) g_object_unref(value);
  const bool ok = error == nullptr;
  if (error != nullptr) g_error_free(error);
  if (auto desktop = delivery->desktop.lock()) desktop->script_delivered(delivery->event, delivery->window, ok);
}

// Returning G_SOURCE_CONTINUE keeps the source installed, so a second SIGTERM or SIGINT is also
// handled here.
gboolean on_stop_signal(gpointer data) {
  auto* desktop = static_cast<WxDesktop*>(data);
  OVREL_LOG_INFO(kTarget, "shell: stop signal received");
  desktop->quit();
  return G_SOURCE_CONTINUE;
}

// The geometry of every attached display, in wx's order, for fit_geometry to place windows within.
std::vector<ScreenRect> screens() {
  std::vector<ScreenRect> rects;
  for (unsigned i = 0; i < wxDisplay::GetCount(); ++i) {
    const wxRect r = wxDisplay(i).GetGeometry();
    rects.push_back({r.x, r.y, r.width, r.height});
  }
  return rects;
}

// Maps a dialog's result code to the index of its button. With three buttons, Yes, No and Cancel
// give 0, 1 and 2; with two, OK and Cancel give 0 and 1; with one, only OK gives 0. Any other
// code, such as Cancel on a one-button box, gives no answer.
std::optional<std::size_t> pressed_button(int code, std::size_t buttons) {
  if (code == wxID_OK || code == wxID_YES) return 0;
  if (buttons == 2 && code == wxID_CANCEL) return 1;
  if (buttons >= 3 && code == wxID_NO) return 1;
  if (buttons >= 3 && code == wxID_CANCEL) return 2;
  return std::nullopt;
}

}  // namespace

WebWindow::WebWindow(const WindowLayout& layout, long style)
    : wxFrame(nullptr, wxID_ANY, wxString::FromUTF8(layout.title), wxDefaultPosition, wxDefaultSize, style),
      label_(layout.label) {}

// The native backend is cast to a WebKitWebView; the result is null until set_view has been
// called.
WebKitWebView* WebWindow::native_view() const {
  return view_ != nullptr ? static_cast<WebKitWebView*>(view_->GetNativeBackend()) : nullptr;
}

Result<std::shared_ptr<Desktop>> make_wx_desktop(int& argc, char** argv, boost::asio::any_io_executor completions) {
  Result<void> opened = open_window_system(argc, argv);
  if (!opened) return std::move(opened).error();
  return std::shared_ptr<Desktop>(std::make_shared<WxDesktop>(std::move(completions)));
}

WxDesktop::WxDesktop(boost::asio::any_io_executor completions)
    : completions_(std::move(completions)), states_(load_window_states()) {
  // open_window creates windows through factory_, which starts out as create_web_window.
  factory_ = [this](const WindowLayout& layout, const WindowGeometry& geometry) { return create_web_window(layout, geometry); };
  // Stop signals end the loop like Quit; GLib turns them into main-loop callbacks.
  signal_sources_[0] = g_unix_signal_add(SIGTERM, on_stop_signal, this);
  signal_sources_[1] = g_unix_signal_add(SIGINT, on_stop_signal, this);
}

WxDesktop::~WxDesktop() {
  for (unsigned source : signal_sources_) {
    if (source != 0) g_source_remove(source);
  }
  // The windows' handlers point here, so they go first, and directly.
  auto windows = std::exchange(windows_, {});
  for (auto& [label, window] : windows) delete window;
}

bool WxDesktop::on_main_thread() const { return wxIsMainThread(); }

// Work is dropped when the desktop is closed or wx has no application object. post_mutex_ keeps
// the closed_ check and the queueing in step with close called from another thread.
void WxDesktop::post(std::function<void()> work) {
  std::lock_guard lock(post_mutex_);
  if (closed_ || wxTheApp == nullptr) return;
  // Work still queued when this desktop is gone is dropped.
  wxTheApp->CallAfter([alive = weak_from_this(), work = std::move(work)] {
    // The work runs only if some shared owner still holds this desktop when the main loop reaches
    // it.
    if (alive.lock()) work();
  });
}

// Callable from any thread. The message and script are built here, while the walk over windows_
// happens on the main thread inside the posted work. Each window with a view gets its own
// evaluation and its own Delivery, so script_delivered reports once per window.
Result<void> WxDesktop::emit(std::string_view event, std::string payload_json) {
  {
    std::lock_guard lock(post_mutex_);
    if (closed_) return AppError::internal("the windows are closed");
  }
  std::string message = "{\"kind\":\"event\",\"event\":" + bridge::js_string_literal(event) + ",\"payload\":";
  message += payload_json;
  message += '}';
  std::string script = bridge::receive_call(message);
  post([this, script = std::move(script), name = std::string(event)] {
    for (const auto& [label, window] : windows_) {
      WebKitWebView* view = window->native_view();
      if (view == nullptr) continue;
      webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                          nullptr, on_script_evaluated,
                                          new Delivery{weak_from_this(), name, label});
    }
  });
  return {};
}

// Called for every evaluation, including run_script's, whose empty event name keeps them out of
// the log. The observer sees all of them, and the ok flag reaches only the log.
void WxDesktop::script_delivered(const std::string& event, const std::string& window, bool ok) {
  if (!event.empty()) OVREL_LOG_TRACE(kTarget, "shell: event delivered", ("event", event), ("window", window), ("ok", ok));
  if (delivery_observer_) delivery_observer_(event, window);
}

void WxDesktop::page_message(const std::string& window, const std::string& document_uri, std::string text) {
  if (page_handler_) page_handler_(window, document_uri, std::move(text));
}

void WxDesktop::page_load_started(const std::string& window) {
  if (load_handler_) load_handler_(window);
}

void WxDesktop::set_page_load_handler(PageLoadHandler handler) { load_handler_ = std::move(handler); }

// Does nothing when the label has no window or the window has no view yet; completion reports to
// script_delivered with an empty event name.
void WxDesktop::run_script(const std::string& label, const std::string& script) {
  WebWindow* frame = window(label);
  WebKitWebView* view = frame != nullptr ? frame->native_view() : nullptr;
  if (view == nullptr) return;
  webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, on_script_evaluated, new Delivery{weak_from_this(), "", label});
}

// As in run_script, a missing window or view drops the message without notice.
void WxDesktop::deliver_message(const std::string& label, const std::string& message_json, std::string_view event) {
  WebWindow* frame = window(label);
  WebKitWebView* view = frame != nullptr ? frame->native_view() : nullptr;
  if (view == nullptr) return;
  // A short message goes as a string literal in a script, which WebKit runs sooner than a function call
  // with arguments; a long one as the function's argument, which spares the page parsing it as source.
  // Both keep their order: WebKit runs them in the order they were sent.
  if (message_json.size() <= kLiteralMessageLimit) {
    const std::string script = bridge::receive_call(message_json);
    webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, on_script_evaluated,
                                        new Delivery{weak_from_this(), std::string(event), label});
    return;
  }
  static constexpr std::string_view kBody = "window.__ovrelReceive(message);";
  // A GVariant string must be UTF-8; what is not becomes U+FFFD, as in the script form. The variant borrows
  // the checked text as it is, so a message of megabytes is copied once here, not three times.
  auto* text = new std::string(utf8::decode_lossy(message_json));
  // A variant string ends at its first NUL, as a C string would.
  if (const std::size_t nul = text->find('\0'); nul != std::string::npos) text->resize(nul);
  // The size includes the terminating NUL a serialized GVariant string carries. The destroy
  // callback deletes the copied text when the variant is freed.
  GVariant* argument = g_variant_new_from_data(G_VARIANT_TYPE_STRING, text->c_str(), text->size() + 1, TRUE,
                                               [](gpointer data) { delete static_cast<std::string*>(data); }, text);
  GVariantDict dict;
  // The dictionary becomes the function's named arguments; the body refers to the single one,
  // named message.
  g_variant_dict_init(&dict, nullptr);
  g_variant_dict_insert_value(&dict, "message", argument);
  // WebKit copies the arguments before the call returns and keeps no reference (it never sinks a floating
  // one), so the reference is ours to drop, and the message's text goes with it.
  GVariant* arguments = g_variant_ref_sink(g_variant_dict_end(&dict));
  webkit_web_view_call_async_javascript_function(view, kBody.data(), static_cast<gssize>(kBody.size()), arguments,
                                                 nullptr, nullptr, nullptr, on_function_called,
                                                 new Delivery{weak_from_this(), std::string(event), label});
  // Drops the reference taken by g_variant_ref_sink, which frees the arguments and, through the
  // destroy callback, the message text.
  g_variant_unref(arguments);
}

Result<void> WxDesktop::set_window_title(const std::string& label, const std::string& title) {
  WebWindow* frame = window(label);
  if (frame == nullptr) return AppError::internal("no window " + label);
  frame->SetTitle(wxString::FromUTF8(title));
  return {};
}

Result<void> WxDesktop::set_window_min_size(const std::string& label, unsigned width, unsigned height) {
  WebWindow* frame = window(label);
  if (frame == nullptr) return AppError::internal("no window " + label);
  frame->SetMinClientSize(wxSize(static_cast<int>(width), static_cast<int>(height)));
  return {};
}

void WxDesktop::register_scheme(const std::string& name, SchemeHandler handler) {
  // The desktop itself serves as the scheme's poster, held weakly so registered schemes do not
  // keep it alive. shared_from_this needs a shared_ptr owner already, which make_wx_desktop
  // provides.
  register_webkit_scheme(name, std::move(handler), std::weak_ptr<MainThreadPoster>(shared_from_this()));
}

void WxDesktop::set_page_message_handler(PageMessageHandler handler) { page_handler_ = std::move(handler); }

void WxDesktop::set_menu_handler(MenuHandler handler) { menu_handler_ = std::move(handler); }

// Rebuilds the table from generated ids to model ids from scratch. Each wxMenu made here passes to
// the returned bar or, for a submenu, to its parent menu. Separators and submenus take no
// generated id, and standard items use stock ids.
wxMenuBar* WxDesktop::realise_menu(const MenuModel& model) {
  menu_ids_.clear();
  std::function<void(wxMenu*, const std::vector<MenuEntry>&)> fill = [&](wxMenu* menu,
                                                                        const std::vector<MenuEntry>& entries) {
    for (const auto& entry : entries) {
      switch (entry.kind) {
        case MenuEntry::Kind::Separator:
          menu->AppendSeparator();
          break;
        case MenuEntry::Kind::Submenu: {
          auto* submenu = new wxMenu;
          fill(submenu, entry.children);
          menu->AppendSubMenu(submenu, menu_label(entry))->Enable(entry.enabled);
          break;
        }
        case MenuEntry::Kind::Standard:
          menu->Append(standard_id(entry.action), menu_label(entry));
          break;
        case MenuEntry::Kind::Item:
        case MenuEntry::Kind::Check: {
          // Ids keep counting across rebuilds, so a click queued against an old menu finds no new item.
          const int id = kFirstMenuId + next_menu_id_;
          // For example, with next_menu_id_ at 19999 this item gets 29999 and the counter wraps to
          // 0, so the next item gets 10000.
          next_menu_id_ = (next_menu_id_ + 1) % kMenuIdSpan;
          menu_ids_[id] = entry.id;
          wxMenuItem* item = entry.kind == MenuEntry::Kind::Check ? menu->AppendCheckItem(id, menu_label(entry))
                                                                  : menu->Append(id, menu_label(entry));
          if (entry.kind == MenuEntry::Kind::Check) item->Check(entry.checked);
          item->Enable(entry.enabled);
          break;
        }
      }
    }
  };
  auto* bar = new wxMenuBar;
  for (const auto& menu : model) {
    auto* realised = new wxMenu;
    fill(realised, menu.entries);
    bar->Append(realised, wxString::FromUTF8(menu.title));
  }
  return bar;
}

// The model is stored even when there is no main window yet, so create_web_window can give a main
// window opened later the same menu.
void WxDesktop::install_menu(const MenuModel& model) {
  menu_model_ = model;
  have_menu_ = true;
  WebWindow* main = window("main");
  if (main == nullptr) return;
  wxMenuBar* old = main->GetMenuBar();
  main->SetMenuBar(realise_menu(model));
  // The old bar is deleted only after the new one is set, so the frame never holds a freed bar.
  delete old;
}

// Finds a model id by a linear scan of the current table. Returns the live item from the main
// window's bar, or nullptr if the window, the bar or the id is missing.
wxMenuItem* WxDesktop::menu_item(std::string_view id) const {
  WebWindow* main = window("main");
  if (main == nullptr || main->GetMenuBar() == nullptr) return nullptr;
  for (const auto& [number, name] : menu_ids_) {
    if (name == id) return main->GetMenuBar()->FindItem(number);
  }
  return nullptr;
}

// Dispatch order is model items first, then Quit, then the editing commands; any other id is
// skipped so other handlers may take it.
void WxDesktop::on_menu(wxCommandEvent& event) {
  const int id = event.GetId();
  if (auto found = menu_ids_.find(id); found != menu_ids_.end()) {
    // A copy: the handler may rebuild the menu and with it this table.
    const std::string name = found->second;
    if (menu_handler_) menu_handler_(name);
    return;
  }
  if (id == wxID_EXIT) {
    quit();
    return;
  }
  // The editing commands act on the web view that has the focus, else on the main window's.
  wxWebView* view = nullptr;
  // Walks up from the focused window through its parents to the first WebWindow, so focus anywhere
  // inside a frame resolves to that frame's view.
  for (wxWindow* w = wxWindow::FindFocus(); w != nullptr && view == nullptr; w = w->GetParent()) {
    if (auto* web = dynamic_cast<WebWindow*>(w)) view = web->view();
  }
  if (view == nullptr) {
    if (WebWindow* main = window("main")) view = main->view();
  }
  if (view == nullptr) return;
  switch (id) {
    case wxID_UNDO: view->Undo(); break;
    case wxID_REDO: view->Redo(); break;
    case wxID_CUT: view->Cut(); break;
    case wxID_COPY: view->Copy(); break;
    case wxID_PASTE: view->Paste(); break;
    case wxID_SELECTALL: view->SelectAll(); break;
    default: event.Skip();
  }
}

WebWindow* WxDesktop::window(std::string_view label) const {
  auto found = windows_.find(label);
  return found == windows_.end() ? nullptr : found->second;
}

// If a window with this label is already open, it is shown, restored from iconified, raised and
// focused instead of opening a second one.
Result<void> WxDesktop::open_window(const WindowLayout& layout) {
  if (WebWindow* existing = window(layout.label)) {
    existing->Show();
    if (existing->IsIconized()) existing->Iconize(false);
    existing->Raise();
    if (existing->view() != nullptr) existing->view()->SetFocus();
    return {};
  }
  std::optional<WindowGeometry> saved;
  // Saved geometry is used only for labels whose state is kept. fit_geometry combines it, or the
  // layout's size, with the minimum size and the current screens.
  if (keeps_window_state(layout.label)) {
    if (auto found = states_.find(layout.label); found != states_.end()) saved = found->second;
  }
  WindowGeometry builtin;
  builtin.width = layout.width;
  builtin.height = layout.height;
  const WindowGeometry geometry = fit_geometry(saved, builtin, layout.min_width, layout.min_height, screens());
  return factory_(layout, geometry);
}

// Builds a frame, its web view and its handlers. The page must not load until the message handler,
// the load-changed signal and the windows_ entry all exist, so LoadURL comes last.
Result<void> WxDesktop::create_web_window(const WindowLayout& layout, const WindowGeometry& geometry) {
  long style = wxDEFAULT_FRAME_STYLE;
  if (!layout.resizable) style &= ~(wxRESIZE_BORDER | wxMAXIMIZE_BOX);
  if (layout.always_on_top) style |= wxSTAY_ON_TOP;
  auto* frame = new WebWindow(layout, style);
  // Only the window labelled "main" carries the menu bar, and only once install_menu has supplied
  // a model.
  if (layout.label == "main" && have_menu_) frame->SetMenuBar(realise_menu(menu_model_));

  // Nothing loads yet: the page-message handler must be in place before the page's scripts run.
  wxWebView* view = wxWebView::New(frame, wxID_ANY, "");
  // On failure the half-built frame is destroyed and nothing is added to windows_.
  if (view == nullptr) {
    frame->Destroy();
    return AppError::internal("the web view could not be created");
  }
  frame->set_view(view);
  WebKitWebView* native = frame->native_view();
  const GdkRGBA dark{0.094, 0.094, 0.106, 1.0};
  webkit_web_view_set_background_color(native, &dark);
  // The remote inspector reaches a page only with developer extras on; they stay off unless it is asked for.
  if (const char* inspector = std::getenv("WEBKIT_INSPECTOR_HTTP_SERVER"); inspector != nullptr && inspector[0] != '\0') {
    webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(native), TRUE);
  }
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(native);
  // Each connection owns its own PageMessageTarget, freed by the closure's destroy callback when
  // the signal is disconnected.
  g_signal_connect_data(content, "script-message-received::ovrelHost", G_CALLBACK(on_script_message),
                        new PageMessageTarget{weak_from_this(), layout.label},
                        [](gpointer data, GClosure*) { delete static_cast<PageMessageTarget*>(data); },
                        GConnectFlags(0));
  // The handler name is registered after the signal is connected, so a page's first posted message
  // already has a receiver.
  webkit_user_content_manager_register_script_message_handler(content, "ovrelHost");
  g_signal_connect_data(native, "load-changed", G_CALLBACK(on_load_changed),
                        new PageMessageTarget{weak_from_this(), layout.label},
                        [](gpointer data, GClosure*) { delete static_cast<PageMessageTarget*>(data); },
                        GConnectFlags(0));
  view->Bind(wxEVT_WEBVIEW_LOADED, [label = layout.label](wxWebViewEvent& event) {
    const std::string url = utf8(event.GetURL());
    if (url != "about:blank") OVREL_LOG_DEBUG(kTarget, "shell: page loaded", ("window", label), ("url", url));
  });

  auto* sizer = new wxBoxSizer(wxVERTICAL);
  sizer->Add(view, 1, wxEXPAND);
  frame->SetSizer(sizer);
  if (layout.min_width > 0 || layout.min_height > 0) frame->SetMinClientSize(wxSize(layout.min_width, layout.min_height));
  frame->SetClientSize(geometry.width, geometry.height);
  // The frame is moved only when both coordinates are known; otherwise its placement is left to
  // the window system.
  if (geometry.x && geometry.y) frame->Move(*geometry.x, *geometry.y);
  if (!geometry.decorated) gtk_window_set_decorated(GTK_WINDOW(frame->GetHandle()), FALSE);

  // Registered before the load starts, so messages and load events can find the window by its
  // label.
  windows_[layout.label] = frame;
  frame->Bind(wxEVT_MENU, [this](wxCommandEvent& event) { on_menu(event); });
  // The frame pointer is captured so on_window_close removes and destroys exactly this frame.
  frame->Bind(wxEVT_CLOSE_WINDOW, [this, frame](wxCloseEvent& event) { on_window_close(frame, event); });

  view->LoadURL(wxString::FromUTF8(layout.url));
  // An invisible saved state leaves the frame hidden; maximised and full-screen states are applied
  // after showing.
  if (geometry.visible) frame->Show();
  if (geometry.maximized) frame->Maximize();
  if (geometry.fullscreen) frame->ShowFullScreen(true);
  frame->Raise();
  view->SetFocus();
  OVREL_LOG_DEBUG(kTarget, "shell: window opened", ("window", layout.label), ("width", geometry.width),
                  ("height", geometry.height));
  return {};
}

// Starts from the stored geometry, so a maximised or full-screen window keeps the normal size and
// place recorded earlier. Labels that keep no state store nothing, and a zero or negative size is
// never stored.
void WxDesktop::remember_geometry(WebWindow* window) {
  if (!keeps_window_state(window->label())) return;
  WindowGeometry geometry;
  if (auto found = states_.find(window->label()); found != states_.end()) geometry = found->second;
  geometry.maximized = window->IsMaximized();
  geometry.fullscreen = window->IsFullScreen();
  geometry.visible = window->IsShown();
  geometry.decorated = gtk_window_get_decorated(GTK_WINDOW(window->GetHandle()));
  // A maximised or full-screen window keeps the size and place it returns to.
  if (!geometry.maximized && !geometry.fullscreen) {
    const wxSize size = window->GetClientSize();
    const wxPoint position = window->GetPosition();
    geometry.width = size.x;
    geometry.height = size.y;
    geometry.x = position.x;
    geometry.y = position.y;
  }
  if (geometry.width > 0 && geometry.height > 0) states_[window->label()] = geometry;
}

void WxDesktop::save_states() {
  if (Result<void> saved = save_window_states(states_); !saved) {
    OVREL_LOG_WARN(kTarget, "shell: failed to save window state", ("error", saved.error()));
  }
}

// The close is never vetoed. State is saved for labels that keep it, the frame leaves windows_ and
// is destroyed, and closing the last window quits.
void WxDesktop::on_window_close(WebWindow* window, wxCloseEvent&) {
  if (keeps_window_state(window->label())) {
    remember_geometry(window);
    save_states();
  }
  windows_.erase(window->label());
  window->Destroy();
  if (windows_.empty()) quit();
}

// Runs one dialog to completion and always destroys it after calling finished. While quitting, the
// dialog is never shown and finished gets wxID_CANCEL. open_dialogs_ lets quit reach every dialog
// still running, nested ones included.
void WxDesktop::run_modal(wxDialog* dialog, std::function<void(int)> finished) {
  if (quitting_) {
    finished(wxID_CANCEL);
    dialog->Destroy();
    return;
  }
  open_dialogs_.insert(dialog);
  const int code = dialog->ShowModal();
  open_dialogs_.erase(dialog);
  finished(code);
  dialog->Destroy();
  // A quit that came while the dialog was open ends the main loop now that the dialog's own loop is done.
  if (quitting_ && open_dialogs_.empty()) wxTheApp->ExitMainLoop();
}

void WxDesktop::end_dialogs() {
  // Every open dialog is cancelled: a wx message dialog backed by a GTK dialog gets a delete-event
  // response, any other dialog gets EndModal.
  for (wxDialog* dialog : open_dialogs_) {
    // GTK's own message dialogs run their own loop, which only a response ends.
    if (dynamic_cast<wxMessageDialog*>(dialog) != nullptr && GTK_IS_DIALOG(dialog->GetHandle())) {
      gtk_dialog_response(GTK_DIALOG(dialog->GetHandle()), GTK_RESPONSE_DELETE_EVENT);
    } else {
      dialog->EndModal(wxID_CANCEL);
    }
  }
}

// The box is built on the main thread, using at most three of the given buttons. One button gives
// OK, two give OK and Cancel, and three give Yes, No and Cancel, each relabelled with the given
// text. With none, the box keeps wx's own OK label.
void WxDesktop::show_message(MessageDialog dialog, MessageAnswer done) {
  post([this, dialog = std::move(dialog), done = std::move(done)] {
    long style = wxCENTRE;
    switch (dialog.kind) {
      case MessageKind::Info: style |= wxICON_INFORMATION; break;
      case MessageKind::Warning: style |= wxICON_WARNING; break;
      case MessageKind::Error: style |= wxICON_ERROR; break;
    }
    const std::size_t buttons = std::min<std::size_t>(dialog.buttons.size(), 3);
    style |= buttons <= 1 ? wxOK : buttons == 2 ? (wxOK | wxCANCEL) : (wxYES_NO | wxCANCEL);
    wxWindow* parent = dialog.parent_window ? window(*dialog.parent_window) : nullptr;
    auto* box = new wxMessageDialog(parent, wxString::FromUTF8(dialog.text), wxString::FromUTF8(dialog.title), style);
    const auto label = [&](std::size_t i) { return wxString::FromUTF8(dialog.buttons[i]); };
    if (buttons == 1) box->SetOKLabel(label(0));
    if (buttons == 2) box->SetOKCancelLabels(label(0), label(1));
    if (buttons == 3) box->SetYesNoCancelLabels(label(0), label(1), label(2));
    run_modal(box, [this, buttons, done](int code) {
      // A box with no buttons is treated as having one, so OK still answers 0. The answer runs on
      // the completions executor, not on the main thread.
      std::optional<std::size_t> answer = pressed_button(code, buttons == 0 ? 1 : buttons);
      if (done) boost::asio::post(completions_, [done, answer] { done(answer); });
    });
  });
}

void WxDesktop::pick_file(FileDialog dialog, FileAnswer done, bool save) {
  post([this, dialog = std::move(dialog), done = std::move(done), save] {
    wxString patterns;
    for (const auto& extension : dialog.extensions) {
      if (!patterns.empty()) patterns += ";";
      patterns += "*." + wxString::FromUTF8(extension);
    }
    // For example, filter "Text" with extensions txt and md gives "Text (*.txt;*.md)|*.txt;*.md".
    const wxString wildcard = wxString::FromUTF8(dialog.filter_name) + " (" + patterns + ")|" + patterns;
    const wxString folder = dialog.start_folder ? wxString::FromUTF8(dialog.start_folder->string()) : wxString();
    const wxString name = dialog.default_name ? wxString::FromUTF8(*dialog.default_name) : wxString();
    // Saving asks before overwriting an existing file; opening accepts only files that exist.
    const long style = save ? (wxFD_SAVE | wxFD_OVERWRITE_PROMPT) : (wxFD_OPEN | wxFD_FILE_MUST_EXIST);
    auto* chooser = new wxFileDialog(window("main"), wxFileSelectorPromptStr, folder, name, wildcard, style);
    run_modal(chooser, [this, chooser, done](int code) {
      std::optional<std::filesystem::path> chosen;
      // Any code other than OK leaves the answer empty.
      if (code == wxID_OK) chosen = std::filesystem::path(utf8(chooser->GetPath()));
      if (done) boost::asio::post(completions_, [done, chosen] { done(chosen); });
    });
  });
}

void WxDesktop::pick_file_to_open(FileDialog dialog, FileAnswer done) { pick_file(std::move(dialog), std::move(done), false); }

void WxDesktop::pick_file_to_save(FileDialog dialog, FileAnswer done) { pick_file(std::move(dialog), std::move(done), true); }

int WxDesktop::run() { return wxTheApp->OnRun(); }

// Posted, so any thread may call it; once close has run, post drops the work and quit has no
// effect. With dialogs open, only the dialogs are ended here, and run_modal ends the main loop
// once the last one returns.
void WxDesktop::quit() {
  post([this] {
    quitting_ = true;
    if (!open_dialogs_.empty()) {
      // A dialog's own loop is ended first; run_modal ends the main loop once it has returned.
      end_dialogs();
      return;
    }
    wxTheApp->ExitMainLoop();
  });
}

void WxDesktop::close() {
  for (const auto& [label, window] : windows_) remember_geometry(window);
  save_states();
  // Each id is zeroed after removal, so the destructor skips it.
  for (unsigned& source : signal_sources_) {
    if (source != 0) g_source_remove(source);
    source = 0;
  }
  // Set under post_mutex_, so from here on post and emit drop their work.
  std::lock_guard lock(post_mutex_);
  closed_ = true;
}

}  // namespace ovrel::shell::platform

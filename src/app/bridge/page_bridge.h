#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "app/bridge/receive_script.h"
#include "app/context/app_context.h"
#include "base/app_error.h"
#include "events/app_handle.h"

namespace ovrel::bridge {

// One window as the bridge sees it; the shell implements it around a web view. Called on the main thread.
class BridgeWindow {
 public:
  virtual ~BridgeWindow() = default;
  virtual std::string label() const = 0;
  // Runs the script in the page the window shows now.
  virtual void run_script(std::string script) = 0;
  // Hands one message (JSON text) to the page's receive function. A host that can pass the text as a value
  // rather than as script source overrides this.
  virtual void deliver(std::string message_json) { run_script(receive_call(message_json)); }
  virtual Result<void> set_title(std::string title) = 0;
  virtual Result<void> set_min_size(unsigned width, unsigned height) = 0;
};

// A command's answer: its result as JSON text, or its error text.
struct CommandAnswer {
  bool ok = false;
  std::string text;
};

// Runs a command by name with the page's arguments; `done` is called exactly once, from any thread.
using CommandInvoker =
    std::function<void(std::string command, boost::json::value args, std::function<void(CommandAnswer)> done)>;

// The host's side of the pages' bridge. Pages post JSON messages (invoke a command, listen to an event, stop
// listening, a host operation); every message gets one reply, and events reach each window that listens to
// them. Replies and events leave through the main-thread poster in the order they were produced, so an event
// emitted before a reply reaches the page before it. Everything but `emit_later` runs on the main thread.
class PageBridge : public std::enable_shared_from_this<PageBridge> {
 public:
  PageBridge(const AppContext& context, std::shared_ptr<MainThreadPoster> main_thread, CommandInvoker invoke);

  using WindowId = std::uint64_t;
  WindowId attach(std::shared_ptr<BridgeWindow> window);
  void detach(WindowId window);
  // A new document started loading: listen counts are forgotten and replies for the old page are dropped.
  void page_started(WindowId window);

  // A message posted by the page. Messages from documents that are not ours are dropped unanswered.
  void on_message(WindowId window, std::string_view document_uri, std::string_view text);

  // Delivers an event to every window listening to its name (main thread).
  void emit(std::string_view event, std::string_view payload_json);
  // From any thread: queues the event behind everything already on the main thread's queue.
  void emit_later(std::string event, std::string payload_json);

  static bool is_our_document(std::string_view uri);

 private:
  struct Window {
    std::shared_ptr<BridgeWindow> view;
    std::uint64_t page_generation = 0;
    std::map<std::string, int, std::less<>> listening;
  };

  void reply(WindowId window, std::uint64_t generation, std::string message_json);
  void reply_now(WindowId window, std::uint64_t generation, const std::string& message_json);

  const AppContext& context_;
  std::shared_ptr<MainThreadPoster> main_thread_;
  CommandInvoker invoke_;
  std::map<WindowId, Window> windows_;
  WindowId next_window_ = 1;
};

// The event sink of a desktop run: every event goes through the bridge, queued on the main thread.
class BridgeEventSink : public EventSink {
 public:
  explicit BridgeEventSink(std::weak_ptr<PageBridge> bridge) : bridge_(std::move(bridge)) {}
  Result<void> emit(std::string_view event, std::string payload_json) override;

 private:
  std::weak_ptr<PageBridge> bridge_;
};

}  // namespace ovrel::bridge

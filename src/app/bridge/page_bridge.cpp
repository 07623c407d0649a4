/*
 * Carries JSON messages between the application's pages and the host. on_message checks the
 * document's origin, parses the text, and then runs a command through the invoker, updates a
 * listen count, or performs a host operation. Each outcome becomes a reply that is posted to the
 * main thread and tagged with the window id and page generation seen when the message arrived.
 * reply_now drops a reply whose window was detached or whose page has reloaded since. emit sends
 * an event only to windows whose listen count for that name is positive. emit_later and
 * BridgeEventSink reach emit from other threads through the same main-thread poster.
 */
#include "app/bridge/page_bridge.h"

#include <variant>

#include <boost/json/serialize.hpp>

#include "app/bridge/page_message.h"
#include "app/bridge/receive_script.h"
#include "base/version.h"
#include "logging/logger.h"
#include "logging/text.h"

namespace ovrel::bridge {

namespace bj = boost::json;

// Log target for every bridge warning and debug line.
constexpr std::string_view kTarget = "ovrel::bridge";

namespace {

// Only documents whose URI starts with this prefix may talk to the bridge.
constexpr std::string_view kOurOrigin = "ovrel://localhost/";

// Builds the reply text by hand: callId and pageLoadId are serialized exactly as the page sent
// them, a success body is spliced in as raw JSON (empty becomes null), and an error is escaped as
// a JSON string. For example, call id 7, page load "a", ok, empty body gives
// {"kind":"reply","callId":7,"pageLoadId":"a","ok":true,"value":null}.
std::string reply_json(const bj::value& call_id, const bj::value& page_load_id, bool ok, std::string_view body) {
  std::string out = "{\"kind\":\"reply\",\"callId\":" + bj::serialize(call_id) +
                    ",\"pageLoadId\":" + bj::serialize(page_load_id);
  if (ok) {
    out += ",\"ok\":true,\"value\":";
    out += body.empty() ? std::string_view("null") : body;
  } else {
    out += ",\"ok\":false,\"error\":" + bj::serialize(bj::string(body));
  }
  out += '}';
  return out;
}

// A missing or non-string member reads as an empty view, which later compares unequal to every
// known kind or op.
std::string_view string_at(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string_view(v->get_string()) : std::string_view();
}

// Accepts only numbers from 0 to 100000. Doubles are truncated toward zero, so 640.9 gives 640;
// negatives, larger values and non-numbers give nullopt.
std::optional<unsigned> size_at(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  if (!v) return std::nullopt;
  if (v->is_int64() && v->get_int64() >= 0 && v->get_int64() <= 100000) return static_cast<unsigned>(v->get_int64());
  if (v->is_double() && v->get_double() >= 0 && v->get_double() <= 100000) return static_cast<unsigned>(v->get_double());
  return std::nullopt;
}

}  // namespace

PageBridge::PageBridge(const AppContext& context, std::shared_ptr<MainThreadPoster> main_thread, CommandInvoker invoke)
    : context_(context), main_thread_(std::move(main_thread)), invoke_(std::move(invoke)) {}

PageBridge::WindowId PageBridge::attach(std::shared_ptr<BridgeWindow> window) {
  // Ids start at 1 and only increase, so a detached window's id is never handed out again and its
  // late replies cannot reach a new window.
  WindowId id = next_window_++;
  windows_[id].view = std::move(window);
  return id;
}

// Replies still in flight for this window find no entry in reply_now and are dropped.
void PageBridge::detach(WindowId window) { windows_.erase(window); }

void PageBridge::page_started(WindowId window) {
  auto it = windows_.find(window);
  if (it == windows_.end()) return;
  // Bumping the generation invalidates every reply already queued for the old document.
  ++it->second.page_generation;
  it->second.listening.clear();
}

bool PageBridge::is_our_document(std::string_view uri) { return uri.starts_with(kOurOrigin); }

void PageBridge::on_message(WindowId id, std::string_view document_uri, std::string_view text) {
  auto it = windows_.find(id);
  if (it == windows_.end()) return;
  if (!is_our_document(document_uri)) {
    OVREL_LOG_WARN(kTarget, "bridge: message from a page that is not ours dropped", ("window", it->second.view->label()),
                   ("document", log::truncate_utf8(document_uri, 200)));
    return;
  }
  Window& window = it->second;
  // Captured now, so a reply produced after a reload carries the old generation and is discarded.
  const std::uint64_t generation = window.page_generation;
  const std::string label = window.view->label();
  auto parsed = parse_page_message(text);
  // A parse failure comes back as the error text in the variant.
  if (auto* unreadable = std::get_if<std::string>(&parsed)) {
    // The page waits for every call it made: answer whenever the ids can still be found.
    MessageIds ids = find_message_ids(text);
    OVREL_LOG_WARN(kTarget, "bridge: a message from the page could not be read", ("window", label),
                   ("error", *unreadable), ("answered", ids.call_id.has_value()), ("bytes", text.size()));
    // With no usable integer call id, the page cannot match any reply, so nothing is sent.
    if (ids.call_id) {
      reply(id, generation,
            reply_json(*ids.call_id, ids.page_load_id, false, "The host could not read the message: " + *unreadable));
    }
    return;
  }
  const bj::value& message = std::get<bj::value>(parsed);
  // Only an integer call id, signed or unsigned, is accepted; any other type, or a non-object
  // message, is dropped unanswered.
  const bj::value* call_id = message.is_object() ? message.get_object().if_contains("callId") : nullptr;
  if (!call_id || !(call_id->is_int64() || call_id->is_uint64())) {
    OVREL_LOG_WARN(kTarget, "bridge: a message from the page without a call id dropped", ("window", label),
                   ("bytes", text.size()));
    return;
  }
  const bj::object& m = message.get_object();
  // Echoed back unchanged; null when the page sent none.
  bj::value page_load_id = m.if_contains("pageLoadId") ? m.at("pageLoadId") : bj::value(nullptr);
  // These helpers capture locals by reference and are used only before on_message returns.
  auto answer = [&](bool ok, std::string_view body) {
    reply(id, generation, reply_json(*call_id, page_load_id, ok, body));
  };
  auto refused = [&](std::string_view operation) {
    answer(false, std::string(operation) + " is not allowed in the window " + label);
  };

  std::string_view kind = string_at(m, "kind");
  OVREL_LOG_DEBUG(kTarget, "bridge: message", ("window", label), ("kind", kind),
                  ("name", string_at(m, kind == "invoke" ? "command" : kind == "op" ? "op" : "event")));
  if (kind == "invoke") {
    std::string command(string_at(m, "command"));
    // A missing args member is passed as an empty object.
    bj::value args = m.if_contains("args") ? m.at("args") : bj::value(bj::object());
    std::string reply_prefix = bj::serialize(*call_id);
    // The completion may run on any thread and after the bridge is gone, so it holds only a weak
    // pointer and copies the ids it needs, since message does not outlive this call.
    auto self = weak_from_this();
    bj::value id_copy = *call_id;
    invoke_(std::move(command), std::move(args),
            [self, id, generation, id_copy, page_load_id](CommandAnswer result) {
              auto bridge = self.lock();
              if (!bridge) return;
              bridge->reply(id, generation, reply_json(id_copy, page_load_id, result.ok, result.text));
            });
  } else if (kind == "listen" || kind == "unlisten") {
    std::string_view operation = kind == "listen" ? kListenOperation : kUnlistenOperation;
    // Returning refused sends the denial as the reply; the listen count is left untouched.
    if (!host_operation_allowed(context_, operation, label, true)) return refused(operation);
    std::string event(string_at(m, "event"));
    // operator[] creates the count at zero on first use. Unlisten stops at zero, so after listen,
    // listen, unlisten the count is 1 and the window still receives the event.
    int& count = window.listening[event];
    count = kind == "listen" ? count + 1 : std::max(0, count - 1);
    answer(true, "null");
  } else if (kind == "op") {
    std::string_view op = string_at(m, "op");
    if (op == "appVersion") {
      if (!host_operation_allowed(context_, kAppVersionOperation, label, true)) return refused(kAppVersionOperation);
      answer(true, bj::serialize(bj::string(kAppVersion)));
    } else if (op == "setTitle") {
      if (!host_operation_allowed(context_, kSetTitleOperation, label, true)) return refused(kSetTitleOperation);
      auto done = window.view->set_title(std::string(string_at(m, "title")));
      // A failing window call becomes an error reply with the error's display text.
      done ? answer(true, "null") : answer(false, done.error().display());
    } else if (op == "setMinSize") {
      if (!host_operation_allowed(context_, kSetMinSizeOperation, label, true)) return refused(kSetMinSizeOperation);
      auto width = size_at(m, "width");
      auto height = size_at(m, "height");
      // Both dimensions must pass size_at; one missing or out of range refuses the whole
      // operation.
      if (!width || !height) return answer(false, "setMinSize needs a width and a height");
      auto done = window.view->set_min_size(*width, *height);
      done ? answer(true, "null") : answer(false, done.error().display());
    } else {
      answer(false, "Unknown host operation: " + std::string(op));
    }
  } else {
    answer(false, "Unknown message kind: " + std::string(kind));
  }
}

void PageBridge::reply(WindowId window, std::uint64_t generation, std::string message_json) {
  auto self = weak_from_this();
  // Posting keeps replies in order with events queued through emit_later on the same poster.
  main_thread_->post([self, window, generation, message = std::move(message_json)] {
    if (auto bridge = self.lock()) bridge->reply_now(window, generation, message);
  });
}

void PageBridge::reply_now(WindowId id, std::uint64_t generation, const std::string& message_json) {
  auto it = windows_.find(id);
  // Either the window was detached or its page reloaded after the message arrived.
  if (it == windows_.end() || it->second.page_generation != generation) return;  // closed or reloaded
  it->second.view->deliver(message_json, {});
}

void PageBridge::emit(std::string_view event, std::string_view payload_json) {
  std::string message;
  for (auto& [id, window] : windows_) {
    auto it = window.listening.find(event);
    // A count that fell back to zero leaves the entry in the map but receives nothing.
    if (it == window.listening.end() || it->second <= 0) continue;
    // The event text is built lazily, once, and only when at least one window listens; an empty
    // payload becomes null.
    if (message.empty()) {
      message = "{\"kind\":\"event\",\"event\":" + bj::serialize(bj::string(event)) + ",\"payload\":" +
                std::string(payload_json.empty() ? std::string_view("null") : payload_json) + "}";
    }
    window.view->deliver(message, event);
  }
}

void PageBridge::emit_later(std::string event, std::string payload_json) {
  auto self = weak_from_this();
  // The weak pointer lets the bridge be destroyed while posts are still queued; those posts then
  // do nothing.
  main_thread_->post([self, event = std::move(event), payload = std::move(payload_json)] {
    if (auto bridge = self.lock()) bridge->emit(event, payload);
  });
}

Result<void> BridgeEventSink::emit(std::string_view event, std::string payload_json) {
  auto bridge = bridge_.lock();
  // A missing bridge is reported to the emitter instead of silently dropping the event.
  if (!bridge) return AppError::internal("the pages' bridge is gone");
  bridge->emit_later(std::string(event), std::move(payload_json));
  return Result<void>();
}

}  // namespace ovrel::bridge

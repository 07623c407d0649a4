/*
 * Serves custom URI schemes on WebKit's default context. Each scheme name owns one SchemeEntry for
 * the life of the process. WebKit calls on_request with that entry, which snapshots the current
 * handler and poster, wraps the request in a PendingRequest and hands the handler a responder. The
 * first answer travels as a PostedAnswer to the main thread, where finish writes body, status and
 * headers back. That answer may be a 404 when no handler is set, or a 500 when the responder is
 * dropped unanswered.
 */
#include "shell/platform/webkit_schemes.h"

#include <webkit2/webkit2.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "logging/logger.h"

namespace ovrel::shell::platform {
namespace {

// Shared, and never erased from the registry, so the raw pointer WebKit holds stays valid. The
// mutex guards handler and poster, which a later registration may replace while on_request reads
// them.
struct SchemeEntry {
  std::mutex mutex;
  SchemeHandler handler;
  std::weak_ptr<MainThreadPoster> poster;
};

std::map<std::string, std::shared_ptr<SchemeEntry>>& registry() {
  static std::map<std::string, std::shared_ptr<SchemeEntry>> entries;
  return entries;
}

// Copies the body into a GLib buffer that the memory stream frees with g_free. An empty body still
// gets one byte so the data pointer is not null. Only the references taken in this function are
// dropped at its end.
void finish(WebKitURISchemeRequest* request, const SchemeResponse& answer) {
  const gsize length = answer.body.size();
  gpointer data = g_malloc(length > 0 ? length : 1);
  if (length > 0) memcpy(data, answer.body.data(), length);
  GInputStream* stream = g_memory_input_stream_new_from_data(data, static_cast<gssize>(length), g_free);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(length));
  webkit_uri_scheme_response_set_status(response, answer.status, nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : answer.headers) {
    if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0) {
      // WebKit takes the bare type here; the charset stays in the header.
      const std::string type = value.substr(0, value.find(';'));
      // For example "text/html; charset=utf-8" sets the content type to text/html, while the full
      // value still goes into the headers below.
      webkit_uri_scheme_response_set_content_type(response, type.c_str());
    }
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// Our reference to a request, with its answer, on its way to the main thread. Should the work carrying it be
// dropped unrun (its desktop closed before or after it was posted), the request is answered on GLib's main
// loop, which WebKit runs on too: our reference would otherwise keep WebKit's request alive to the end.
class PostedAnswer {
 public:
  PostedAnswer(WebKitURISchemeRequest* request, SchemeResponse response)
      : request_(request), response_(std::move(response)) {}
  PostedAnswer(const PostedAnswer&) = delete;
  PostedAnswer& operator=(const PostedAnswer&) = delete;
  // A PostedAnswer still holding its request was never delivered. Its request and response move
  // into a fresh heap copy that runs once from the GLib idle queue. That copy's deliver answers
  // the request, and its own destructor then finds request_ null and returns.
  ~PostedAnswer() {
    if (request_ == nullptr) return;
    g_idle_add_once(
        [](gpointer data) {
          std::unique_ptr<PostedAnswer> left(static_cast<PostedAnswer*>(data));
          left->deliver();
        },
        new PostedAnswer(std::exchange(request_, nullptr), std::move(response_)));
  }

  // On the main thread.
  void deliver() {
    // Exchanging the pointer makes deliver run at most once; the unref releases the reference
    // PendingRequest took in its constructor.
    WebKitURISchemeRequest* request = std::exchange(request_, nullptr);
    if (request == nullptr) return;
    finish(request, response_);
    g_object_unref(request);
  }

 private:
  WebKitURISchemeRequest* request_;
  SchemeResponse response_;
};

// One request until it is answered. A handler that drops its responder unanswered gets a 500 written for
// it, so the page never waits forever.
class PendingRequest {
 public:
  PendingRequest(WebKitURISchemeRequest* request, std::weak_ptr<MainThreadPoster> poster)
      : request_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))), poster_(std::move(poster)) {}
  PendingRequest(const PendingRequest&) = delete;
  PendingRequest& operator=(const PendingRequest&) = delete;
  ~PendingRequest() {
    if (!answered_) {
      SchemeResponse failed;
      failed.status = 500;
      send(std::move(failed));
    }
  }

  // The flag is set under the lock, so when several responders race, only the first one's response
  // is sent.
  void answer(SchemeResponse response) {
    {
      std::lock_guard lock(mutex_);
      if (answered_) return;
      answered_ = true;
    }
    send(std::move(response));
  }

 private:
  void send(SchemeResponse response) {
    WebKitURISchemeRequest* request = std::exchange(request_, nullptr);
    if (request == nullptr) return;
    // If the poster is gone, no work is posted and answer's last reference dies when send returns,
    // so PostedAnswer's destructor answers through the idle queue instead.
    auto answer = std::make_shared<PostedAnswer>(request, std::move(response));
    if (auto poster = poster_.lock()) poster->post([answer] { answer->deliver(); });
  }

  std::mutex mutex_;
  bool answered_ = false;
  WebKitURISchemeRequest* request_;
  std::weak_ptr<MainThreadPoster> poster_;
};

void on_request(WebKitURISchemeRequest* request, gpointer user_data) {
  auto* entry = static_cast<SchemeEntry*>(user_data);
  SchemeHandler handler;
  std::weak_ptr<MainThreadPoster> poster;
  {
    std::lock_guard lock(entry->mutex);
    handler = entry->handler;
    poster = entry->poster;
  }
  // The responder below captures this shared pointer, so the request stays open while any copy of
  // the responder lives, and gets its 500 when the last copy goes unanswered.
  auto pending = std::make_shared<PendingRequest>(request, std::move(poster));
  SchemeRequest incoming;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  incoming.method = method != nullptr ? method : "GET";
  incoming.uri = webkit_uri_scheme_request_get_uri(request);
  if (!handler) {
    SchemeResponse missing;
    missing.status = 404;
    pending->answer(std::move(missing));
    return;
  }
  handler(std::move(incoming), [pending](SchemeResponse response) { pending->answer(std::move(response)); });
}

}  // namespace

void register_webkit_scheme(const std::string& name, SchemeHandler handler, std::weak_ptr<MainThreadPoster> poster) {
  auto& entry = registry()[name];
  if (!entry) {
    entry = std::make_shared<SchemeEntry>();
    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(context, name.c_str(), on_request, entry.get(), nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, name.c_str());
  }
  std::lock_guard lock(entry->mutex);
  entry->handler = std::move(handler);
  entry->poster = std::move(poster);
}

}  // namespace ovrel::shell::platform

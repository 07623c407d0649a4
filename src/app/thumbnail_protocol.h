#pragma once

// The `ovrel-thumb` scheme: answers the pages' requests for clip thumbnails ("/clip/{id}", optionally
// followed by a cache key) with the picture fetched from Resolume. Free of any web view: the host hands
// over the method, the URI and a responder.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "app/app_state.h"
#include "events/scheme_request.h"

namespace ovrel {

inline constexpr std::string_view kThumbnailScheme = "ovrel-thumb";
inline constexpr std::string_view kThumbnailCacheForever = "public, max-age=31536000, immutable";
inline constexpr std::string_view kThumbnailRevalidate = "no-cache";

struct ThumbnailPath {
  std::int64_t clip_id = 0;
  bool has_cache_key = false;
};

// The path of a request URI ("ovrel-thumb://localhost/clip/12/key", "http://ovrel-thumb.localhost/...",
// or the path alone) by the scheme's grammar; its query is ignored and its host not examined. Nothing
// for a path outside the grammar.
std::optional<ThumbnailPath> parse_thumbnail_uri(std::string_view uri);

// The picture answer: Content-Type, Cache-Control, X-Content-Type-Options in this order.
SchemeResponse thumbnail_response(std::string content_type, std::string_view cache_control, std::string body);
// An error answer: the status, a plain-text type and "no-store", no body.
SchemeResponse thumbnail_error_response(unsigned status);

// Where the handler finds the application's state: nothing until start-up has built it.
using AppStateSource = std::function<std::shared_ptr<AppState>()>;

// Starts a task on `executor` that answers the request through `respond`, exactly once, and returns at
// once. A task ended by shutdown before its answer answers 503.
void handle_thumbnail_request(const boost::asio::any_io_executor& executor, AppStateSource state,
                              SchemeRequest request, SchemeResponder respond);

// handle_thumbnail_request bound to the runtime and the state, as the host registers it for the scheme.
SchemeHandler thumbnail_scheme_handler(boost::asio::any_io_executor executor, AppStateSource state);

}  // namespace ovrel

/*
 * Serves clip thumbnails on the thumbnail scheme by fetching them through the application's REST
 * client. The scheme handler passes each request to handle_thumbnail_request, which wraps the
 * responder in a shared Reply and spawns a task. That task parses the URI, checks the connection
 * status, copies the client, fetches the picture and passes the response to the Reply. The Reply
 * answers exactly once: with the task's response, or with 503 if the task is destroyed first.
 */
#include "app/thumbnail_protocol.h"

#include <charconv>
#include <utility>
#include <vector>

#include "base/utf8.h"
#include "logging/logger.h"
#include "resolume/rest.h"
#include "runtime/task.h"

namespace ovrel {

namespace {

constexpr std::string_view kTarget = "ovrel::thumbnail_protocol";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Every "%" must be followed by two hex digits, in either case, so "%41" becomes "A". A "%4" at
// the end, or "%zz", fails the whole path. "+" is kept as it is.
std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hex_value(text[i + 1]);
    const int low = hex_value(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

// The path part of a URI: after the scheme and authority, before the query or fragment.
std::string_view uri_path(std::string_view uri) {
  const std::size_t scheme_end = uri.find("://");
  if (scheme_end != std::string_view::npos) {
    uri.remove_prefix(scheme_end + 3);
    const std::size_t authority_end = uri.find_first_of("/?#");
    uri.remove_prefix(authority_end == std::string_view::npos ? uri.size() : authority_end);
  }
  return uri.substr(0, uri.find_first_of("?#"));
}

// Accepts one optional leading "+" followed by decimal digits only. "+12" gives 12. "++12", "12a"
// and an int64 overflow are rejected, and "0" and "-5" fail the value check.
std::optional<std::int64_t> clip_id(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // from_chars takes a "-" but no "+", and nothing but digits after the sign.
  if (text.empty() || text.front() == '+') return std::nullopt;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (value < 1) return std::nullopt;
  return value;
}

// Answers once: the task's answer, or 503 when the task is ended before it has one.
class Reply {
 public:
  explicit Reply(SchemeResponder respond) : respond_(std::move(respond)) {}
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  // This runs when the last owner, the spawned task, lets go. If send was never called, the
  // request still gets a 503.
  ~Reply() {
    if (respond_) send(thumbnail_error_response(503));
  }

  void send(SchemeResponse response) {
    // Clearing the member first makes any later send, and the destructor, do nothing.
    SchemeResponder respond = std::exchange(respond_, nullptr);
    if (respond) respond(std::move(response));
  }

 private:
  SchemeResponder respond_;
};

boost::asio::awaitable<SchemeResponse> thumbnail_answer(const AppStateSource& source, const SchemeRequest& request) {
  if (request.method != "GET" && request.method != "HEAD") co_return thumbnail_error_response(405);
  const auto path = parse_thumbnail_uri(request.uri);
  if (!path) co_return thumbnail_error_response(400);
  const std::string_view cache_control = path->has_cache_key ? kThumbnailCacheForever : kThumbnailRevalidate;
  // HEAD answers 200 from the URI alone, without checking the state or the connection.
  if (request.method == "HEAD") co_return thumbnail_response("image/png", cache_control, {});

  std::shared_ptr<AppState> state = source ? source() : nullptr;
  if (!state) co_return thumbnail_error_response(503);
  ConnectionStatus status = ConnectionStatus::Disconnected;
  {
    auto locked = co_await state->connection.status->lock();
    status = *locked;
  }
  if (status != ConnectionStatus::Connected) co_return thumbnail_error_response(503);
  // A copy, so a connect that changes the base meanwhile leaves this fetch alone.
  std::optional<RestClient> client;
  {
    auto rest = co_await state->rest_client->read();
    client.emplace(*rest);
  }

  auto fetching = get_clip_thumbnail(*client, path->clip_id);
  auto fetched = co_await std::move(fetching);
  // Any fetch failure becomes a 502, logged at debug level with the clip id.
  if (!fetched.ok()) {
    OVREL_LOG_DEBUG(kTarget, "thumbnail proxy fetch failed", ("clip_id", path->clip_id), ("error", fetched.error()));
    co_return thumbnail_error_response(502);
  }
  co_return thumbnail_response(std::move(fetched->content_type), cache_control, std::move(fetched->body));
}

// The source and the request are taken by value so they live in this frame while thumbnail_answer
// holds references to them.
boost::asio::awaitable<void> answer_thumbnail(AppStateSource source, SchemeRequest request, std::shared_ptr<Reply> reply) {
  auto answering = thumbnail_answer(source, request);
  SchemeResponse response = co_await std::move(answering);
  reply->send(std::move(response));
}

}  // namespace

std::optional<ThumbnailPath> parse_thumbnail_uri(std::string_view uri) {
  std::string_view path = uri_path(uri);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  auto decoded = percent_decode(path);
  if (!decoded || !utf8::is_valid(*decoded)) return std::nullopt;

  std::vector<std::string_view> segments;
  std::string_view rest = *decoded;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    // Empty segments are dropped, so "//clip//12/" reads the same as "/clip/12".
    if (!segment.empty()) segments.push_back(segment);
    rest.remove_prefix(slash == std::string_view::npos ? rest.size() : slash + 1);
  }
  if (segments.size() < 2 || segments[0] != "clip") return std::nullopt;
  auto id = clip_id(segments[1]);
  if (!id) return std::nullopt;
  // Any third segment counts as a cache key. "/clip/12/abc" gives {12, true}, and "/clip/12" gives
  // {12, false}.
  return ThumbnailPath{*id, segments.size() >= 3};
}

SchemeResponse thumbnail_response(std::string content_type, std::string_view cache_control, std::string body) {
  SchemeResponse response;
  response.status = 200;
  response.headers = {{"Content-Type", std::move(content_type)},
                      {"Cache-Control", std::string(cache_control)},
                      {"X-Content-Type-Options", "nosniff"}};
  response.body = std::move(body);
  return response;
}

SchemeResponse thumbnail_error_response(unsigned status) {
  SchemeResponse response;
  response.status = status;
  response.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"Cache-Control", "no-store"}};
  return response;
}

void handle_thumbnail_request(const boost::asio::any_io_executor& executor, AppStateSource state,
                              SchemeRequest request, SchemeResponder respond) {
  // The Reply is made before the spawn and moved into the task, so the task's lifetime decides
  // when the fallback 503 fires.
  auto reply = std::make_shared<Reply>(std::move(respond));
  runtime::spawn(executor, [state = std::move(state), request = std::move(request), reply = std::move(reply)]() mutable {
    return answer_thumbnail(std::move(state), std::move(request), std::move(reply));
  });
}

SchemeHandler thumbnail_scheme_handler(boost::asio::any_io_executor executor, AppStateSource state) {
  // Each request gets its own copy of the state source, because the handler may be called any
  // number of times.
  return [executor = std::move(executor), state = std::move(state)](SchemeRequest request, SchemeResponder respond) {
    handle_thumbnail_request(executor, state, std::move(request), std::move(respond));
  };
}

}  // namespace ovrel

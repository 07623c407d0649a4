/*
 * Builds requests for Resolume's REST API under "/api/v1" of a client's base URL, sends them
 * through send_http and turns every outcome into a Result. The GET helpers decode the body with a
 * reader passed in, while the PUT, POST and DELETE helpers only check the status. A transport
 * failure, an unreadable body or a decode failure becomes a connection error. A status outside 2xx
 * becomes a resolume_api error carrying the status and, when it was read, the body. The file also
 * derives the REST base from a WebSocket URL and prepares effect URIs and thumbnail content types.
 */
#include "resolume/rest.h"

#include <fmt/format.h>

#include <boost/asio/use_awaitable.hpp>

#include "json/writer.h"
#include "logging/logger.h"
#include "resolume/http_client.h"

namespace ovrel {

namespace {

constexpr std::string_view kTarget = "ovrel::resolume::rest";

// Scans left to right and resumes after each inserted text, so inserted text is never rescanned:
// replacing "a" with "aa" in "aa" gives "aaaa".
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
  return text;
}

std::string api_url(const RestClient& client, std::string_view path) {
  return fmt::format("{}/api/v1{}", client.base_url(), path);
}

// A response with a success status, or the error it stands for.
Result<HttpResponse> check_response(std::variant<HttpResponse, std::string> outcome) {
  // Alternative 1 is the transport's error text: no response arrived, so this is a connection
  // error, not an API error.
  if (outcome.index() == 1) return AppError::connection("HTTP error: " + std::get<1>(outcome));
  HttpResponse response = std::get<0>(std::move(outcome));
  // Only 200 to 299 count as success; a redirect status is an API error as well.
  if (response.status >= 200 && response.status <= 299) return response;
  // A body that failed to read is not passed on, so the API error then carries an empty body.
  std::string body = response.body_error ? std::string() : std::move(response.body);
  return AppError::resolume_api(static_cast<std::uint16_t>(response.status), std::move(body));
}

// The shared GET path. Errors are checked in this order: transport or status, then an unreadable
// body, then decoding by `read`. Any decode failure is reported as a connection error wrapping the
// JSON error's display text.
template <class T, class ReadFn>
boost::asio::awaitable<Result<T>> get_json(const RestClient& client, std::string path, ReadFn read,
                                           bool log_request = true,
                                           std::chrono::milliseconds timeout = kRequestTimeout) {
  HttpRequest request;
  request.method = "GET";
  request.url = api_url(client, path);
  request.timeout = timeout;
  if (log_request) OVREL_LOG_DEBUG(kTarget, "rest", ("method", "GET"), ("url", request.url));
  auto outcome = co_await send_http(std::move(request));
  auto checked = check_response(std::move(outcome));
  if (!checked.ok()) co_return std::move(checked).error();
  if (checked->body_error) co_return AppError::connection("Deserialize error: " + *checked->body_error);
  Result<T> record = read(checked->body);
  if (!record.ok()) {
    co_return AppError::connection("Deserialize error: error decoding response body: " +
                                   record.error().json_error().display());
  }
  co_return record;
}

boost::asio::awaitable<Result<void>> send_checked(HttpRequest request) {
  auto outcome = co_await send_http(std::move(request));
  auto checked = check_response(std::move(outcome));
  if (!checked.ok()) co_return std::move(checked).error();
  co_return Result<void>{};
}

}  // namespace

void RestClient::set_base_url(std::string_view base_url) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  base_url_ = std::string(base_url);
}

std::string rest_base_from_ws_url(std::string_view ws_url) {
  std::string base = replace_all(std::string(ws_url), "ws://", "http://");
  base = replace_all(std::move(base), "wss://", "https://");
  return replace_all(std::move(base), "/api/v1", "");
}

RestClient new_rest_client(std::string_view base_url) { return RestClient(base_url); }

void set_base_url(RestClient& client, std::string_view base_url) { client.set_base_url(base_url); }

std::string encode_effect_uri(std::string_view uri) {
  constexpr std::string_view prefix = "effect:///video/";
  if (uri.substr(0, prefix.size()) != prefix) return std::string(uri);
  std::string name(uri.substr(prefix.size()));
  name = replace_all(std::move(name), " ", "%20");
  name = replace_all(std::move(name), "[", "%5B");
  name = replace_all(std::move(name), "]", "%5D");
  return std::string(prefix) + name;
}

boost::asio::awaitable<Result<ProductInfo>> get_product_info(const RestClient& client) {
  // Product info is fetched without the debug log line and with its own shorter timeout.
  return get_json<ProductInfo>(client, "/product", read_product_info_bytes, false, kProductTimeout);
}

boost::asio::awaitable<Result<Composition>> get_composition(const RestClient& client) {
  return get_json<Composition>(client, "/composition", read_composition_bytes);
}

boost::asio::awaitable<Result<LayerGroup>> get_layer_group(const RestClient& client, std::int64_t id) {
  // The id goes into the by-id path: id 7 gives "/composition/layergroups/by-id/7".
  std::string path = fmt::format("/composition/layergroups/by-id/{}", id);
  co_return co_await get_json<LayerGroup>(client, std::move(path), read_layer_group_bytes);
}

boost::asio::awaitable<Result<Layer>> get_layer(const RestClient& client, std::int64_t id) {
  std::string path = fmt::format("/composition/layers/by-id/{}", id);
  co_return co_await get_json<Layer>(client, std::move(path), read_layer_bytes);
}

boost::asio::awaitable<Result<Clip>> get_clip(const RestClient& client, std::int64_t id) {
  std::string path = fmt::format("/composition/clips/by-id/{}", id);
  co_return co_await get_json<Clip>(client, std::move(path), read_clip_bytes);
}

boost::asio::awaitable<Result<Effects>> get_effects(const RestClient& client) {
  // Bounded like every other request, so a stalled catalogue cannot leave its command unanswered.
  return get_json<Effects>(client, "/effects", read_effects_bytes, true, kRequestTimeout);
}

boost::asio::awaitable<Result<void>> put_parameter(const RestClient& client, std::int64_t parameter_id,
                                                   const boost::json::value& value) {
  HttpRequest request;
  request.method = "PUT";
  // The URL is built here rather than with api_url but has the same form: id 42 gives
  // "{base}/api/v1/parameter/by-id/42".
  request.url = fmt::format("{}/api/v1/parameter/by-id/{}", client.base_url(), parameter_id);
  request.content_type = "application/json";
  json::Writer body;
  body.begin_object();
  body.key("value");
  body.value(value);
  body.end_object();
  request.body = body.take();
  OVREL_LOG_DEBUG(kTarget, "rest", ("method", "PUT"), ("url", request.url));
  co_return co_await send_checked(std::move(request));
}

boost::asio::awaitable<Result<void>> add_effect(const RestClient& client, std::string_view target_path,
                                                std::string_view effect_uri) {
  HttpRequest request;
  request.method = "POST";
  request.url = api_url(client, fmt::format("{}/effects/video/add", target_path));
  // The body is the encoded URI sent as plain text, not as JSON.
  request.content_type = "text/plain";
  request.body = encode_effect_uri(effect_uri);
  OVREL_LOG_DEBUG(kTarget, "rest", ("method", "POST"), ("url", request.url), ("body", request.body));
  co_return co_await send_checked(std::move(request));
}

boost::asio::awaitable<Result<void>> post_display_name(const RestClient& client, std::int64_t effect_instance_id,
                                                       std::string_view display_name) {
  HttpRequest request;
  request.method = "POST";
  request.url = api_url(client, fmt::format("/composition/effects/by-id/{}/set-display-name", effect_instance_id));
  request.content_type = "text/plain";
  request.body = std::string(display_name);
  OVREL_LOG_DEBUG(kTarget, "rest", ("method", "POST"), ("url", request.url), ("body", request.body));
  co_return co_await send_checked(std::move(request));
}

boost::asio::awaitable<Result<void>> delete_effect(const RestClient& client, std::string_view effect_path) {
  HttpRequest request;
  request.method = "DELETE";
  // effect_path is appended as given, so it must already begin with "/".
  request.url = api_url(client, effect_path);
  OVREL_LOG_DEBUG(kTarget, "rest", ("method", "DELETE"), ("url", request.url));
  co_return co_await send_checked(std::move(request));
}

// A header containing any control character other than tab, or any byte above 126, is treated as
// absent. The "image/" test ignores ASCII case, but the header is returned as received, so
// "Image/JPEG" passes as "Image/JPEG".
Result<std::string> thumbnail_content_type(const std::optional<std::string>& header) {
  if (!header) return std::string("image/png");
  for (unsigned char c : *header) {
    if (c != '\t' && (c < 32 || c > 126)) return std::string("image/png");
  }
  std::string lower = *header;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower.size() >= 6 && lower.compare(0, 6, "image/") == 0) return *header;
  return AppError::connection("Unexpected thumbnail content type: " + *header);
}

// Checks run in this order: status, then content type, then body read. So a wrong content type is
// reported even when the body also failed. kThumbnailBodyLimit (32 MiB) is handed to send_http as
// the body limit.
boost::asio::awaitable<Result<Thumbnail>> get_clip_thumbnail(const RestClient& client, std::int64_t clip_id) {
  HttpRequest request;
  request.method = "GET";
  request.url = fmt::format("{}/api/v1/composition/clips/by-id/{}/thumbnail", client.base_url(), clip_id);
  request.timeout = kThumbnailTimeout;
  request.body_limit = kThumbnailBodyLimit;
  OVREL_LOG_DEBUG(kTarget, "rest", ("method", "GET"), ("url", request.url));
  auto outcome = co_await send_http(std::move(request));
  auto checked = check_response(std::move(outcome));
  if (!checked.ok()) co_return std::move(checked).error();
  auto content_type = thumbnail_content_type(checked->content_type);
  if (!content_type.ok()) co_return std::move(content_type).error();
  if (checked->body_error) co_return AppError::connection("Read thumbnail body error: " + *checked->body_error);
  co_return Thumbnail{std::move(*content_type), std::move(checked->body)};
}

}  // namespace ovrel

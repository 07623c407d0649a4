#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "base/app_error.h"
#include "models/resolume_catalogue.h"
#include "models/resolume_composition.h"
#include "models/resolume_product.h"

namespace ovrel {

// The REST base of Resolume's webserver (scheme, host and port, no trailing "/", no "/api/v1").
class RestClient {
 public:
  explicit RestClient(std::string_view base_url) { set_base_url(base_url); }

  const std::string& base_url() const { return base_url_; }
  // Stores the base without its trailing slashes.
  void set_base_url(std::string_view base_url);

 private:
  std::string base_url_;
};

inline constexpr std::chrono::milliseconds kProductTimeout{3000};
inline constexpr std::chrono::milliseconds kThumbnailTimeout{5000};
// Every other request: long enough for a large composition on a LAN, short enough that a stalled
// Resolume cannot hold the state worker for good.
inline constexpr std::chrono::milliseconds kRequestTimeout{30000};
inline constexpr std::size_t kThumbnailBodyLimit = std::size_t{32} << 20;

// "ws://" -> "http://", "wss://" -> "https://", every "/api/v1" removed; nothing else changes.
std::string rest_base_from_ws_url(std::string_view ws_url);
RestClient new_rest_client(std::string_view base_url);
void set_base_url(RestClient& client, std::string_view base_url);

// The add-effect body: blanks and square brackets of an effect name percent-encoded.
std::string encode_effect_uri(std::string_view uri);

boost::asio::awaitable<Result<ProductInfo>> get_product_info(const RestClient& client);
boost::asio::awaitable<Result<Composition>> get_composition(const RestClient& client);
boost::asio::awaitable<Result<LayerGroup>> get_layer_group(const RestClient& client, std::int64_t id);
boost::asio::awaitable<Result<Layer>> get_layer(const RestClient& client, std::int64_t id);
boost::asio::awaitable<Result<Clip>> get_clip(const RestClient& client, std::int64_t id);
boost::asio::awaitable<Result<Effects>> get_effects(const RestClient& client);

// Sends the parameter object {"value": V}, the body Resolume reads.
boost::asio::awaitable<Result<void>> put_parameter(const RestClient& client, std::int64_t parameter_id,
                                                   const boost::json::value& value);
// target_path is "/composition/layergroups/by-id/{}", "/composition/layers/by-id/{}" or
// "/composition/clips/by-id/{}".
boost::asio::awaitable<Result<void>> add_effect(const RestClient& client, std::string_view target_path,
                                                std::string_view effect_uri);
boost::asio::awaitable<Result<void>> post_display_name(const RestClient& client, std::int64_t effect_instance_id,
                                                       std::string_view display_name);
// effect_path is the path under "/api/v1" of one effect by position.
boost::asio::awaitable<Result<void>> delete_effect(const RestClient& client, std::string_view effect_path);

struct Thumbnail {
  std::string content_type;
  std::string body;
};
boost::asio::awaitable<Result<Thumbnail>> get_clip_thumbnail(const RestClient& client, std::int64_t clip_id);

// The thumbnail's content type from its header: absent or unprintable -> "image/png", an image type as
// received, anything else an error.
Result<std::string> thumbnail_content_type(const std::optional<std::string>& header);

}  // namespace ovrel

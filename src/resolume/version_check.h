#pragma once

#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "models/connection_status.h"
#include "models/resolume_product.h"
#include "resolume/rest.h"

namespace ovrel {

inline constexpr std::int64_t kMinimumMajor = 7;
inline constexpr std::int64_t kMinimumMinor = 22;
inline constexpr std::string_view kMinimumVersionText = "7.22.0";

struct VersionSupported {};
struct VersionUnreachable {
  std::string message;
};
using VersionCheck = std::variant<VersionSupported, UnsupportedVersionPayload, VersionUnreachable>;

// Compares major and minor only; an absent major counts as 0, an absent minor of major 7 is too old.
VersionCheck judge_product_version(const ProductInfo& product);

// Reads /product and judges it. base_url_text names Resolume in the failure text as the caller gave it,
// less any user information ("***@").
boost::asio::awaitable<VersionCheck> check_resolume_version(const RestClient& client, std::string base_url_text);

}  // namespace ovrel

/*
 * Decides from the product info reported by Resolume whether its version is supported, and fetches
 * that info over REST.
 */
#include "resolume/version_check.h"

#include <fmt/format.h>

#include "logging/logger.h"
#include "logging/text.h"

namespace ovrel {

VersionCheck judge_product_version(const ProductInfo& product) {
  const std::int64_t major = product.major.value_or(0);
  // 7.22 and 8.0 pass. 7.21, or a major of 7 with no minor, does not.
  bool supported = major > kMinimumMajor ||
                   (major == kMinimumMajor && product.minor.has_value() && *product.minor >= kMinimumMinor);
  if (supported) return VersionSupported{};
  // Absent parts print as 0, so major 7 with no minor or micro reads "7.0.0".
  return UnsupportedVersionPayload{
      fmt::format("{}.{}.{}", major, product.minor.value_or(0), product.micro.value_or(0)),
      std::string(kMinimumVersionText)};
}

boost::asio::awaitable<VersionCheck> check_resolume_version(const RestClient& client, std::string base_url_text) {
  // Any failure of the request becomes `VersionUnreachable`, so no version judgement is made.
  auto product = co_await get_product_info(client);
  if (!product.ok()) {
    // Shown to the user and logged: no user information of the address, also where the error repeats it.
    co_return VersionUnreachable{log::redact_url_credentials(fmt::format(
        "Cannot reach Resolume at {}. Is 'Enable Webserver & REST API' on? ({})", base_url_text,
        product.error().display()))};
  }
  OVREL_LOG_INFO("ovrel::commands::connection", "Resolume product info",
                 ("product", product->name.value_or("Unknown")), ("major", product->major.value_or(0)),
                 ("minor", product->minor.value_or(0)), ("micro", product->micro.value_or(0)));
  co_return judge_product_version(*product);
}

}  // namespace ovrel

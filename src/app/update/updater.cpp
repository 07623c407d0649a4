/*
 * Fetches the release manifest over HTTPS, decides whether it offers a newer version for this
 * platform, and downloads and verifies the package. Updater::build validates the endpoint, the
 * public key and the running version once, so check and download can rely on them. check turns the
 * manifest into an AvailableUpdate carrying the parsed signature. download hands that signature
 * and the stored key to verify_minisign before wrapping the bytes in a VerifiedPackage.
 */
#include "app/update/updater.h"

#include <fmt/format.h>

#include <boost/url/parse.hpp>

#include "app/update/manifest.h"
#include "app/update/semver.h"
#include "app/update/updater_config.h"
#include "resolume/http_client.h"
#include "runtime/run_blocking.h"

namespace ovrel {

namespace {

// Manifest and package requests carry the same extra CAs, redirect cap and redirect check,
// refuse_unless_https. Only the URL, timeout and body limit differ.
HttpRequest https_get(const UpdaterSettings& settings, std::string url, std::chrono::milliseconds timeout,
                      std::size_t limit) {
  HttpRequest request;
  request.method = "GET";
  request.url = std::move(url);
  request.timeout = timeout;
  request.body_limit = limit;
  request.extra_trusted_ca_pem = settings.extra_trusted_ca_pem;
  request.max_redirects = settings.max_redirects;
  request.accept_redirect = refuse_unless_https;
  return request;
}

// The body of a successful answer, or the failure's text.
Result<std::string> body_of(std::variant<HttpResponse, std::string> outcome) {
  // A transport failure arrives as text and becomes a connection error unchanged.
  if (auto* failure = std::get_if<std::string>(&outcome)) return AppError::connection(std::move(*failure));
  HttpResponse& response = std::get<HttpResponse>(outcome);
  // Only 2xx counts as success: 200 and 299 pass, while 304 or 404 fail with the status in the
  // message.
  if (response.status < 200 || response.status > 299) {
    return AppError::connection(fmt::format("Update server answered HTTP {}", response.status));
  }
  // A body error is reported even when the status is 2xx.
  if (response.body_error) return AppError::connection(std::move(*response.body_error));
  return std::move(response.body);
}

}  // namespace

UpdaterSettings default_updater_settings() {
  UpdaterSettings settings;
  settings.endpoint = std::string(kUpdateEndpoint);
  settings.public_key = std::string(kUpdatePublicKey);
  return settings;
}

std::optional<std::string> refuse_unless_https(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (parsed && parsed->scheme() == "https" && parsed->has_authority() && !parsed->encoded_host().empty()) {
    return std::nullopt;
  }
  return "Update URL is not HTTPS: " + url;
}

Updater::Updater(UpdaterSettings settings, MinisignPublicKey key, std::string current_version)
    : settings_(std::move(settings)), key_(key), current_version_(std::move(current_version)) {}

Result<Updater> Updater::build(UpdaterSettings settings, std::string current_version) {
  // Checks run in the order endpoint, key, version, and the first failure is returned.
  if (auto refusal = refuse_unless_https(settings.endpoint)) return AppError::validation(std::move(*refusal));
  auto key = parse_minisign_public_key_base64(settings.public_key);
  if (!key.ok()) return std::move(key).error();
  // Validating the running version here is what lets check() dereference its parse without testing
  // it.
  if (!parse_semver(current_version)) return AppError::internal("Invalid current version: " + current_version);
  return Updater(std::move(settings), *key, std::move(current_version));
}

boost::asio::awaitable<Result<std::optional<AvailableUpdate>>> Updater::check() const {
  HttpRequest request = https_get(settings_, settings_.endpoint, settings_.manifest_timeout, settings_.manifest_limit);
  auto outcome = co_await send_http(std::move(request));
  auto body = body_of(std::move(outcome));
  if (!body.ok()) co_return std::move(body).error();

  auto manifest = parse_update_manifest(*body);
  if (!manifest.ok()) co_return std::move(manifest).error();
  auto offered = parse_semver(manifest->version);
  if (!offered) {
    co_return AppError::validation(
        fmt::format("Invalid update manifest: version `{}` is not a semantic version", manifest->version));
  }
  // Equal versions yield no update. A release above a running pre-release does: 1.2.0 offered
  // while 1.2.0-beta runs.
  if (compare_semver(*offered, *parse_semver(current_version_)) <= 0) co_return std::optional<AvailableUpdate>();

  // The platform entry is looked up only once the version is newer, so a manifest lacking this
  // platform is no error while nothing newer is offered.
  auto entry = manifest->platforms.find(std::string(update_platform_key()));
  if (entry == manifest->platforms.end()) {
    co_return AppError::validation(fmt::format("Update manifest has no entry for {}", update_platform_key()));
  }
  // The package URL must also be https, and this is checked before any download.
  if (auto refusal = refuse_unless_https(entry->second.url)) co_return AppError::validation(std::move(*refusal));
  auto signature = parse_minisign_signature_base64(entry->second.signature);
  if (!signature.ok()) co_return std::move(signature).error();
  co_return std::optional<AvailableUpdate>(
      AvailableUpdate{manifest->version, manifest->notes, entry->second.url, std::move(*signature)});
}

boost::asio::awaitable<Result<VerifiedPackage>> Updater::download(AvailableUpdate update,
                                                                  boost::asio::any_io_executor blocking) const {
  HttpRequest request = https_get(settings_, update.url, settings_.package_timeout, settings_.package_limit);
  auto outcome = co_await send_http(std::move(request));
  auto body = body_of(std::move(outcome));
  if (!body.ok()) co_return std::move(body).error();
  // Shared with the check, which outlives this frame if the runtime stops meanwhile.
  auto package = std::make_shared<std::string>(std::move(*body));
  auto check = [key = key_, signature = update.signature, package] { return verify_minisign(key, signature, *package); };
  Result<void> verified;
  // Without a blocking executor, hashing runs inline on the current task.
  if (blocking) {
    verified = co_await runtime::run_blocking(blocking, check);
  } else {
    verified = check();
  }
  if (!verified.ok()) co_return std::move(verified).error();
  // The version is the manifest's text as offered. The bytes leave the shared string only after
  // both signatures have held.
  co_return VerifiedPackage(std::move(update.version), std::move(*package));
}

}  // namespace ovrel

#pragma once

// Our own updater: reads the release manifest over HTTPS, decides whether its version is newer than the
// running one, downloads the package and checks its minisign signature. Installing is the Installer's.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "app/update/minisign.h"
#include "base/app_error.h"

namespace ovrel {

struct UpdaterSettings {
  std::string endpoint;    // https URL of the manifest
  std::string public_key;  // the minisign public key file, in base64
  // PEM certificates trusted beside the system's (tests' own authorities).
  std::vector<std::string> extra_trusted_ca_pem;
  std::chrono::milliseconds manifest_timeout{15000};
  std::size_t manifest_limit = std::size_t{1} << 20;
  std::chrono::milliseconds package_timeout{std::chrono::minutes(10)};
  std::size_t package_limit = std::size_t{512} << 20;
  unsigned max_redirects = 5;
};

// The build's settings (OVREL_UPDATE_ENDPOINT, OVREL_UPDATE_PUBKEY; defaults in app-config/updater.json).
UpdaterSettings default_updater_settings();

struct AvailableUpdate {
  std::string version;
  std::optional<std::string> notes;
  std::string url;
  MinisignSignature signature;
};

// A package whose signatures have been checked against the configured key; only the updater makes one.
class VerifiedPackage {
 public:
  const std::string& version() const { return version_; }
  const std::string& bytes() const { return bytes_; }
  std::string take_bytes() { return std::move(bytes_); }

 private:
  friend class Updater;
  VerifiedPackage(std::string version, std::string bytes) : version_(std::move(version)), bytes_(std::move(bytes)) {}
  std::string version_;
  std::string bytes_;
};

// "Update URL is not HTTPS: {}" unless the URL is an absolute https one.
std::optional<std::string> refuse_unless_https(const std::string& url);

class Updater {
 public:
  // Checks the settings' form and the running version. Errors: "Update URL is not HTTPS: {}", "Invalid
  // public key: {}", "Invalid current version: {}".
  static Result<Updater> build(UpdaterSettings settings, std::string current_version);

  // The update when the manifest's version is above the running one, nothing when it is not. Every text
  // of a failure is the one users see inside "Failed to check for updates: {}".
  boost::asio::awaitable<Result<std::optional<AvailableUpdate>>> check() const;

  // Downloads the package and checks both signatures (on `blocking` when given, so hashing hundreds of
  // megabytes holds up no network task); nothing of it is handed out before that.
  boost::asio::awaitable<Result<VerifiedPackage>> download(AvailableUpdate update,
                                                           boost::asio::any_io_executor blocking = {}) const;

  const UpdaterSettings& settings() const { return settings_; }

 private:
  Updater(UpdaterSettings settings, MinisignPublicKey key, std::string current_version);

  UpdaterSettings settings_;
  MinisignPublicKey key_;
  std::string current_version_;
};

}  // namespace ovrel

#pragma once

// Where a verified package goes. Windows' installer (and its restart) will stand behind this; on Linux
// installing is not offered.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "app/update/updater.h"
#include "base/app_error.h"

namespace ovrel {

class Installer {
 public:
  virtual ~Installer() = default;
  // The error's message is shown inside "Failed to install update: {}".
  virtual boost::asio::awaitable<Result<void>> install(VerifiedPackage package) = 0;
};

// This platform's installer; on Linux it fails with "Installing updates is not supported on Linux".
std::shared_ptr<Installer> platform_installer();

}  // namespace ovrel

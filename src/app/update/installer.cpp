/*
 * Supplies this build's installer, which fails every install with an internal error and does
 * nothing else.
 */
#include "app/update/installer.h"

namespace ovrel {

namespace {

class UnsupportedInstaller : public Installer {
 public:
  boost::asio::awaitable<Result<void>> install(VerifiedPackage package) override {
    co_return AppError::internal("Installing updates is not supported on Linux");
  }
};

}  // namespace

std::shared_ptr<Installer> platform_installer() { return std::make_shared<UnsupportedInstaller>(); }

}  // namespace ovrel

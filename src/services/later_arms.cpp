/*
 * Provides the state worker's arms for applying an added target, removing a target, adopting and
 * releasing. Each of these four returns an Internal error with the same text and leaves the
 * context untouched, while confirm_pending_target returns at once.
 */
#include "services/later_arms.h"

#include "services/service_context.h"

namespace ovrel {

namespace {
AppError not_implemented() { return AppError::internal("not implemented"); }
}  // namespace

boost::asio::awaitable<Result<Control>> apply_added_target(ServiceContext&, const mutation::ApplyAddedTarget&) {
  co_return not_implemented();
}

boost::asio::awaitable<Result<Control>> remove_target(ServiceContext&, const mutation::RemoveTarget&) {
  co_return not_implemented();
}

boost::asio::awaitable<Result<Control>> adopt_control(ServiceContext&, const mutation::Adopt&) {
  co_return not_implemented();
}

boost::asio::awaitable<Result<void>> release_control(ServiceContext&, const mutation::Release&) {
  co_return not_implemented();
}

boost::asio::awaitable<void> confirm_pending_target(ServiceContext&, const mutation::ConfirmPendingTarget&) {
  co_return;
}


}  // namespace ovrel

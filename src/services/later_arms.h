#pragma once

#include <cstdint>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app_error.h"
#include "models/control.h"
#include "services/state_mutation.h"

namespace ovrel {

struct ServiceContext;

// Arms whose services are not built yet. Each answers Internal "not implemented" (or, without a reply,
// does nothing) until its service replaces it; the signatures are the ones the worker dispatches to.
boost::asio::awaitable<Result<Control>> apply_added_target(ServiceContext& ctx, const mutation::ApplyAddedTarget& m);
boost::asio::awaitable<Result<Control>> remove_target(ServiceContext& ctx, const mutation::RemoveTarget& m);
boost::asio::awaitable<Result<Control>> adopt_control(ServiceContext& ctx, const mutation::Adopt& m);
boost::asio::awaitable<Result<void>> release_control(ServiceContext& ctx, const mutation::Release& m);
boost::asio::awaitable<void> confirm_pending_target(ServiceContext& ctx, const mutation::ConfirmPendingTarget& m);

}  // namespace ovrel

#pragma once

#include <boost/asio/awaitable.hpp>

#include "base/app_error.h"
#include "models/control.h"
#include "services/state_mutation.h"

namespace ovrel {

struct ServiceContext;

// The state worker's arms for adoption and release; each emits its own events before the answer.
// Adopt files the effect under a Control of the same name and effect, or a new one, once its stamp is
// set; an effect that Resolume answers 404 for is refused with that error and nothing changes.
boost::asio::awaitable<Result<Control>> adopt_control(ServiceContext& ctx, const mutation::Adopt& m);
// Release leaves the effects in Resolume under the Control's plain name and drops the Control.
boost::asio::awaitable<Result<void>> release_control(ServiceContext& ctx, const mutation::Release& m);

}  // namespace ovrel

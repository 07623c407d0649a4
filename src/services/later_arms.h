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
boost::asio::awaitable<Result<std::vector<Control>>> refresh_composition(ServiceContext& ctx,
                                                                         const mutation::RefreshComposition& m);
boost::asio::awaitable<Result<std::uint32_t>> remove_all_ovrel_effects(ServiceContext& ctx,
                                                                       const mutation::RemoveAllOvrelEffects& m);
boost::asio::awaitable<Result<void>> replace_project(ServiceContext& ctx, const mutation::ReplaceProject& m);
// For now only puts the broadcast's composition in the cache.
boost::asio::awaitable<void> apply_broadcast(ServiceContext& ctx, mutation::ApplyBroadcast& m);
boost::asio::awaitable<void> apply_broadcast_event(ServiceContext& ctx, const mutation::BroadcastEvent& m);

}  // namespace ovrel

#include "services/later_arms.h"

#include "services/service_context.h"

namespace ovrel {

namespace {
AppError not_implemented() { return AppError::internal("not implemented"); }
}  // namespace

boost::asio::awaitable<Result<std::vector<Control>>> refresh_composition(ServiceContext&,
                                                                         const mutation::RefreshComposition&) {
  co_return not_implemented();
}

boost::asio::awaitable<Result<std::uint32_t>> remove_all_ovrel_effects(ServiceContext&,
                                                                       const mutation::RemoveAllOvrelEffects&) {
  co_return not_implemented();
}

boost::asio::awaitable<Result<void>> replace_project(ServiceContext&, const mutation::ReplaceProject&) {
  co_return not_implemented();
}

boost::asio::awaitable<void> apply_broadcast(ServiceContext& ctx, mutation::ApplyBroadcast& m) {
  if (!m.composition) co_return;
  co_await ctx.cache->replace_composition(std::move(*m.composition));
}

boost::asio::awaitable<void> apply_broadcast_event(ServiceContext&, const mutation::BroadcastEvent&) { co_return; }

}  // namespace ovrel

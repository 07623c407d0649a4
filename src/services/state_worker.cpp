/*
 * Runs the single state worker. It takes messages off the queue, drops broadcast-driven ones of an
 * old session generation, merges runs of adjacent ApplyBroadcast messages, and hands each
 * remaining message to its service arm. Replying kinds go through answer, which turns any
 * exception into an Internal error sent on the reply. The three non-replying kinds go through
 * run_silent, which only logs. A cancellation (operation_aborted) is rethrown once the reply is
 * out, so the worker's task can end; every other failure is contained. Generations are checked at
 * dequeue and again at dispatch, because a reconnect can advance the generation while a message
 * waits.
 */
#include "services/state_worker.h"

#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "logging/logger.h"
#include "runtime/task.h"
#include "services/adoption_service.h"
#include "services/composition_manager.h"
#include "services/control_service.h"
#include "services/pending_confirmation.h"
#include "services/remove_all.h"
#include "services/service_context.h"
#include "services/target_service.h"

namespace ovrel {

namespace {

constexpr std::string_view kTarget = "ovrel::services::state_worker";

// Only a boost system_error carrying operation_aborted counts as cancellation; any other exception
// type, or another code, is an ordinary failure.
bool is_cancellation(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const boost::system::system_error& e) {
    return e.code() == boost::asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

// Logs the failure and builds the Internal error that becomes the answer, naming the kind, for
// example "state worker failed on RenameControl: ...".
AppError arm_failure(std::string_view mutation, const std::exception_ptr& failure) {
  const std::string what = runtime::describe_failure(failure);
  OVREL_LOG_ERROR(kTarget, "state_worker: mutation failed", ("mutation", mutation), ("error", what));
  return AppError::internal(fmt::format("state worker failed on {}: {}", mutation, what));
}

// Runs a replying arm; the answer goes out only after the arm (and every event it emits) has finished.
template <class Kind, class Arm>
boost::asio::awaitable<void> answer(ServiceContext& ctx, Kind& message, std::string_view name, Arm arm) {
  using Answer = typename decltype(arm(ctx, message))::value_type;
  std::optional<Answer> result;
  // The failure is kept and dealt with after the try block, so the reply can be sent before a
  // cancellation is rethrown.
  std::exception_ptr failure;
  try {
    auto running = arm(ctx, message);
    result.emplace(co_await std::move(running));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) result.emplace(arm_failure(name, failure));
  // Exactly one answer per message, success or failure. With no reply attached, the result is
  // simply dropped.
  if (message.reply) message.reply->send(std::move(*result));
  // Rethrown only after the send, so a requester is never left waiting on a worker that is being
  // cancelled.
  if (failure && is_cancellation(failure)) std::rethrow_exception(failure);
}

template <class Kind, class Arm>
boost::asio::awaitable<void> run_silent(ServiceContext& ctx, Kind& message, std::string_view name, Arm arm) {
  // Same failure handling as answer, for kinds that carry no reply.
  std::exception_ptr failure;
  try {
    auto running = arm(ctx, message);
    co_await std::move(running);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    (void)arm_failure(name, failure);
    if (is_cancellation(failure)) std::rethrow_exception(failure);
  }
}

template <class Kind>
bool is_stale(const Kind& message, std::uint64_t current_gen) {
  // Any difference counts as stale, whether the message's generation is older or newer than the
  // connection's.
  return message.session_gen != current_gen;
}

}  // namespace

// Both messages must be ApplyBroadcast, or as<> throws. Example with current_gen 5: cur 5 and next
// 5 gives next (last wins); cur 5 and next 4 keeps cur; cur 4 and next 5 gives next. When both are
// stale, next is kept anyway; it stays stale, and apply_mutation drops it at dispatch.
void coalesce_broadcasts(StateMutation& cur, StateMutation next, std::uint64_t current_gen) {
  const std::uint64_t cur_g = cur.as<mutation::ApplyBroadcast>().session_gen;
  const std::uint64_t next_g = next.as<mutation::ApplyBroadcast>().session_gen;
  const bool cur_fresh = cur_g == current_gen;
  const bool next_fresh = next_g == current_gen;
  if (cur_fresh && next_fresh) {
    OVREL_LOG_DEBUG(kTarget, "state_worker: coalesced ApplyBroadcast (fresh-vs-fresh, last wins)");
    cur = std::move(next);
  } else if (cur_fresh) {
    OVREL_LOG_DEBUG(kTarget, "state_worker: dropped stale next ApplyBroadcast, kept fresh cur", ("next_g", next_g),
                    ("current_gen", current_gen));
  } else if (next_fresh) {
    OVREL_LOG_DEBUG(kTarget, "state_worker: dropped stale cur ApplyBroadcast, kept fresh next", ("cur_g", cur_g),
                    ("current_gen", current_gen));
    cur = std::move(next);
  } else {
    OVREL_LOG_DEBUG(kTarget, "state_worker: dropped two stale ApplyBroadcasts during coalesce");
    cur = std::move(next);
  }
}

boost::asio::awaitable<void> apply_mutation(ServiceContext& ctx, StateMutation& message) {
  const std::string_view name = mutation_name(message);
  if (message.is<mutation::RefreshComposition>()) {
    auto& refresh = message.as<mutation::RefreshComposition>();
    const std::uint64_t current_gen = ctx.current_gen();
    // A non-recovery refresh of an old generation still runs. Only a recovery refresh is
    // superseded, and its requester gets a connection error instead of silence.
    if (refresh.recovery && is_stale(refresh, current_gen)) {
      OVREL_LOG_DEBUG(kTarget, "state_worker: dropped stale RefreshComposition (post-reconnect recovery)",
                      ("stale_gen", refresh.session_gen), ("current_gen", current_gen));
      if (refresh.reply) refresh.reply->send(AppError::connection("refresh superseded by newer session"));
      co_return;
    }
  } else if (message.is<mutation::ApplyBroadcast>()) {
    const auto& broadcast = message.as<mutation::ApplyBroadcast>();
    const std::uint64_t current_gen = ctx.current_gen();
    // Checked again here because the generation can change between dequeue and dispatch, and a
    // coalesced or peeked message never went through the dequeue check.
    if (is_stale(broadcast, current_gen)) {
      OVREL_LOG_DEBUG(kTarget, "state_worker: dropped stale ApplyBroadcast at dispatch",
                      ("stale_gen", broadcast.session_gen), ("current_gen", current_gen));
      co_return;
    }
  } else if (message.is<mutation::BroadcastEvent>()) {
    const auto& event = message.as<mutation::BroadcastEvent>();
    const std::uint64_t current_gen = ctx.current_gen();
    if (is_stale(event, current_gen)) {
      OVREL_LOG_DEBUG(kTarget, "state_worker: dropped stale BroadcastEvent at dispatch",
                      ("stale_gen", event.session_gen), ("current_gen", current_gen));
      co_return;
    }
  }

  // The case numbers are the variant's alternative indexes and must follow its order. Indexes 0 to
  // 11 reply; 12 to 14 never do. All fifteen are covered, so there is no default.
  switch (message.kind.index()) {
    case 0: co_await answer(ctx, message.as<mutation::CreateControl>(), name, create_control); break;
    case 1: co_await answer(ctx, message.as<mutation::DeleteControl>(), name, delete_control); break;
    case 2: co_await answer(ctx, message.as<mutation::RenameControl>(), name, rename_control); break;
    case 3: co_await answer(ctx, message.as<mutation::ResetControl>(), name, reset_control); break;
    case 4: co_await answer(ctx, message.as<mutation::ReorderControl>(), name, reorder_control); break;
    case 5: co_await answer(ctx, message.as<mutation::ApplyAddedTarget>(), name, apply_added_target); break;
    case 6: co_await answer(ctx, message.as<mutation::RemoveTarget>(), name, remove_target); break;
    case 7: co_await answer(ctx, message.as<mutation::Adopt>(), name, adopt_control); break;
    case 8: co_await answer(ctx, message.as<mutation::Release>(), name, release_control); break;
    case 9: co_await answer(ctx, message.as<mutation::RefreshComposition>(), name, refresh_composition); break;
    case 10: co_await answer(ctx, message.as<mutation::RemoveAllOvrelEffects>(), name, remove_all_ovrel_effects); break;
    case 11: co_await answer(ctx, message.as<mutation::ReplaceProject>(), name, replace_project); break;
    case 12: co_await run_silent(ctx, message.as<mutation::ConfirmPendingTarget>(), name, confirm_pending_target); break;
    case 13: co_await run_silent(ctx, message.as<mutation::ApplyBroadcast>(), name, apply_broadcast); break;
    case 14: co_await run_silent(ctx, message.as<mutation::BroadcastEvent>(), name, apply_broadcast_event); break;
  }
}

boost::asio::awaitable<void> state_worker(std::shared_ptr<ServiceContext> ctx, MutationReceiver rx) {
  OVREL_LOG_DEBUG(kTarget, "state_worker: started");
  for (;;) {
    std::optional<StateMutation> received = co_await rx.receive();
    if (!received) {
      OVREL_LOG_DEBUG(kTarget, "state_worker: channel closed, exiting");
      co_return;
    }
    StateMutation cur = std::move(*received);
    // The moved-from optional is cleared at once, so no empty shell of the message is held while
    // arms run.
    received.reset();

    if (cur.is<mutation::ApplyBroadcast>() || cur.is<mutation::BroadcastEvent>()) {
      // Dereferencing is sound here because both of these kinds carry a generation.
      // RefreshComposition is checked only at dispatch, where its recovery flag decides.
      const std::uint64_t stale_gen = *mutation_session_gen(cur);
      const std::uint64_t current_gen = ctx->current_gen();
      if (stale_gen != current_gen) {
        OVREL_LOG_DEBUG(kTarget, "state_worker: dropped stale mutation at dequeue", ("mutation", mutation_name(cur)),
                        ("stale_gen", stale_gen), ("current_gen", current_gen));
        continue;
      }
    }

    // Peeks at the queue without waiting. A burst of ApplyBroadcast messages collapses into the
    // one that coalescing keeps. Any other next message is applied right after cur, so queue order
    // still holds, and the outer loop then waits again.
    for (;;) {
      std::optional<StateMutation> next = rx.try_receive();
      if (!next) {
        co_await apply_mutation(*ctx, cur);
        break;
      }
      if (cur.is<mutation::ApplyBroadcast>() && next->is<mutation::ApplyBroadcast>()) {
        StateMutation later = std::move(*next);
        coalesce_broadcasts(cur, std::move(later), ctx->current_gen());
        continue;
      }
      co_await apply_mutation(*ctx, cur);
      co_await apply_mutation(*ctx, *next);
      break;
    }
  }
}

runtime::TaskHandle<void> start_state_worker(const boost::asio::any_io_executor& executor,
                                             std::shared_ptr<ServiceContext> ctx, MutationReceiver rx) {
  // The lambda holds the receiver only through a shared handle. The body moves it out as soon as
  // the coroutine starts, and state_worker takes both ctx and the receiver by value. They then
  // live in the worker's own frame for its whole run.
  auto receiver = std::make_shared<MutationReceiver>(std::move(rx));
  return runtime::spawn(executor, [ctx = std::move(ctx), receiver]() -> boost::asio::awaitable<void> {
    MutationReceiver owned = std::move(*receiver);
    co_await state_worker(ctx, std::move(owned));
  });
}

}  // namespace ovrel

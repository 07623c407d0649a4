/*
 * Confirms a just-added effect on a target. pending_add_confirmation queues one
 * ConfirmPendingTarget per step of the confirmation schedule, and the state worker handles each
 * one through confirm_pending_target. A message counts only while pending_adds still maps the
 * target key to its token and the Control's target with that effect id is still PendingAdd;
 * otherwise the pending entry is dropped. When the target's effect list shows the effect with an
 * id on its bypassed parameter, link marks the target Linked, subscribes it and delivers owed
 * values. On the final attempt without that, give_up removes the effect and the target; either
 * path then autosaves and emits the updated Control.
 */
#include "services/pending_confirmation.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "events/emitters.h"
#include "logging/logger.h"
#include "resolume/subscriptions.h"
#include "runtime/timer.h"
#include "services/effect_operations.h"
#include "services/parameter_service.h"
#include "services/service_context.h"
#include "services/target_service.h"
#include "storage/persistence_worker.h"

namespace ovrel {

namespace {

constexpr std::string_view kCleanupTarget = "ovrel::services::composition_manager";

// Matches kind, Resolume id and effect instance id, and only while the target is still PendingAdd,
// so a target that has meanwhile been linked or changed is left alone by both link and give_up.
bool is_pending(const ControlTarget& t, const mutation::ConfirmPendingTarget& m) {
  return t.kind == m.kind && t.resolume_id == m.resolume_id && t.effect_instance_id == m.effect_instance_id &&
         t.status == ControlTargetStatus::PendingAdd;
}

// Erases by Control, kind and Resolume id alone, whatever token the entry carries.
boost::asio::awaitable<void> forget_pending(ServiceContext& ctx, const mutation::ConfirmPendingTarget& m) {
  auto pending = co_await ctx.pending_adds.write();
  pending->erase(TargetKey{m.control_id, m.kind, m.resolume_id});
}

boost::asio::awaitable<void> forget_grace(ServiceContext& ctx, std::int64_t effect_instance_id) {
  auto grace = co_await ctx.effect_grace.write();
  grace->erase(effect_instance_id);
}

// Marks the target Linked and copies the Control under the write lock, so the awaits that follow
// run on the copy without holding the lock; nothing further happens when the Control or its
// pending target is gone.
boost::asio::awaitable<void> link(ServiceContext& ctx, const mutation::ConfirmPendingTarget& m) {
  std::optional<Control> updated;
  {
    auto controls = co_await ctx.controls->write();
    for (Control& control : *controls) {
      if (control.id != m.control_id) continue;
      const auto it = std::find_if(control.targets.begin(), control.targets.end(),
                                   [&](const ControlTarget& t) { return is_pending(t, m); });
      if (it != control.targets.end()) {
        it->status = ControlTargetStatus::Linked;
        updated = control;
      }
      break;
    }
  }
  if (!updated) co_return;
  co_await forget_grace(ctx, m.effect_instance_id);
  co_await forget_pending(ctx, m);
  // The read just cached the copy's parameters; no push may ever bring them (Resolume pushes on changes,
  // and the copy may have materialised after the push that followed the add).
  Result<void> subscribed = co_await subscribe_control(ctx.connection, *ctx.subscriptions, *ctx.cache, *updated);
  (void)subscribed;
  // The read that found the effect has made the copy's parameter ids known, so the values owed to
  // it can be sent now.
  co_await deliver_owed_values(ctx, *updated);
  request_autosave(ctx.autosave_tx);
  (void)emit_control_event(ctx.app, "ovrel:control-updated", *updated);
}

// A failed removal in Resolume is only logged; the target is still taken off the Control and its
// grace, pending and owed entries are dropped.
boost::asio::awaitable<void> give_up(ServiceContext& ctx, const mutation::ConfirmPendingTarget& m) {
  Result<RemovalOutcome> removed = co_await remove_effect(ctx, m.kind, m.resolume_id, m.effect_instance_id);
  if (!removed) {
    OVREL_LOG_WARN(kCleanupTarget, "pending add confirmation timed out; cleanup remove failed", ("error", removed.error()),
                   ("effect_instance_id", m.effect_instance_id), ("control_id", m.control_id),
                   ("target_kind", display_name(m.kind)), ("target_resolume_id", m.resolume_id));
  }
  co_await forget_grace(ctx, m.effect_instance_id);
  co_await forget_pending(ctx, m);
  // Dropped so that nothing owed is later sent to a copy that is going away.
  ctx.owed_values.forget_copy(m.control_id, m.effect_instance_id);
  std::optional<Control> updated;
  {
    auto controls = co_await ctx.controls->write();
    for (Control& control : *controls) {
      if (control.id != m.control_id) continue;
      const auto erased = std::erase_if(control.targets, [&](const ControlTarget& t) { return is_pending(t, m); });
      if (erased > 0) updated = control;
      break;
    }
  }
  if (!updated) co_return;
  // Routes are removed only when a pending target was actually erased from the Control.
  co_await remove_target_routes(*ctx.subscriptions, m.control_id, m.effect_instance_id);
  request_autosave(ctx.autosave_tx);
  (void)emit_control_event(ctx.app, "ovrel:control-updated", *updated);
}

}  // namespace

// The first effect with a matching id decides, and an effect without an id never matches. For
// example, with effects [{id 7, bypassed.id 12}], id 7 gives Materialised and id 8 gives Absent.
PendingEffectState pending_effect_state(const std::vector<VideoEffect>* effects, std::int64_t effect_instance_id) {
  if (!effects) return PendingEffectState::Absent;
  for (const VideoEffect& effect : *effects) {
    if (!effect.id || *effect.id != effect_instance_id) continue;
    return effect.bypassed && effect.bypassed->id ? PendingEffectState::Materialised : PendingEffectState::Unmaterialised;
  }
  return PendingEffectState::Absent;
}

boost::asio::awaitable<void> pending_add_confirmation(MutationSender tx, std::string control_id,
                                                      std::int64_t resolume_id, std::int64_t effect_instance_id,
                                                      std::uint64_t token, ControlTargetKind kind) {
  for (const ConfirmationStep& step : confirmation_schedule) {
    // A zero delay skips the sleep, so the first check is queued at once and the final one 500 ms
    // later.
    if (step.delay.count() != 0) co_await runtime::sleep_for(step.delay);
    mutation::ConfirmPendingTarget message{control_id, resolume_id, effect_instance_id, token, step.final_attempt, kind};
    StateMutation queued{std::move(message)};
    const bool sent = co_await tx.send(std::move(queued));
    // A closed queue means no worker will handle the later steps.
    if (!sent) co_return;
  }
}

boost::asio::awaitable<void> confirm_pending_target(ServiceContext& ctx, const mutation::ConfirmPendingTarget& m) {
  const TargetKey key{m.control_id, m.kind, m.resolume_id};
  {
    auto pending = co_await ctx.pending_adds.read();
    const auto it = pending->find(key);
    // A message whose token no longer matches, or whose add was already settled, is ignored.
    if (it == pending->end() || it->second != m.token) co_return;
  }
  bool still_pending = false;
  {
    auto controls = co_await ctx.controls->read();
    for (const Control& control : *controls) {
      if (control.id != m.control_id) continue;
      // Only the target carrying this effect id counts; its status is judged below.
      for (const ControlTarget& t : control.targets) {
        if (t.kind == m.kind && t.resolume_id == m.resolume_id && t.effect_instance_id == m.effect_instance_id) {
          still_pending = t.status == ControlTargetStatus::PendingAdd;
          break;
        }
      }
      break;
    }
  }
  // The target was linked, removed or replaced by other means, so only the pending entry is
  // cleared.
  if (!still_pending) {
    co_await forget_pending(ctx, m);
    co_return;
  }

  PendingEffectState state = PendingEffectState::Absent;
  // Composition targets are never read here, so they stay Absent: they are never linked by this
  // path and are removed on the final attempt.
  if (m.kind != ControlTargetKind::Composition) {
    Result<std::optional<std::vector<VideoEffect>>> read = co_await read_target_effects(ctx, m.kind, m.resolume_id, true);
    // A failed read leaves Absent, as does a target that shows no effect list (nullptr).
    if (read) state = pending_effect_state(*read ? &**read : nullptr, m.effect_instance_id);
  }

  if (state == PendingEffectState::Materialised) {
    co_await link(ctx, m);
    co_return;
  }
  // Before the final step, an effect that is absent or unmaterialised just waits for the next
  // message.
  if (!m.final_attempt) co_return;
  co_await give_up(ctx, m);
}

}  // namespace ovrel

/*
 * Adopts an existing Resolume effect into a Control, and releases a Control. Adoption first picks
 * a name and looks for a Control with the same name and effect URI to join. It then stamps the
 * effect's display name with that name and the chosen Control id, and files the target under that
 * Control or a new one. Release puts each of the Control's effects back under the Control's plain
 * name and then drops the Control. The Control list is locked separately for each read and write,
 * never across the Resolume calls.
 */
#include "services/adoption_service.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/uuid.h"
#include "events/emitters.h"
#include "logging/logger.h"
#include "resolume/composition_lookup.h"
#include "resolume/stamp.h"
#include "resolume/subscriptions.h"
#include "services/control_service.h"
#include "services/effect_operations.h"
#include "services/service_context.h"
#include "storage/persistence_worker.h"

namespace ovrel {

namespace {

constexpr std::string_view kTarget = "ovrel::services::adoption_service";

}  // namespace

boost::asio::awaitable<Result<Control>> adopt_control(ServiceContext& ctx, const mutation::Adopt& m) {
  const AdoptInput& input = m.input;
  // An invalid target kind is returned as the error before anything is read or changed.
  Result<void> valid = validate_target_kind(input.target_kind);
  if (!valid) co_return std::move(valid).error();

  const std::optional<std::string> effect_name = co_await ctx.cache->cached_effect_name(input.effect_instance_id);
  std::string name;
  if (input.name && !input.name->empty()) {
    name = *input.name;
  } else if (effect_name) {
    name = *effect_name;
  } else {
    name = "Adopted Effect";
  }
  const std::string fresh_id = new_uuid_v4();
  const std::string effect_uri = effect_name ? fmt::format("effect:///video/{}", *effect_name) : std::string();

  // A Control of the same name but another effect could never keep this copy in step with its own.
  std::optional<std::string> merge_into;
  {
    // Only a read lock, dropped before the stamp is set; the first Control whose name and effect
    // URI both match is the one joined.
    auto controls = co_await ctx.controls->read();
    for (const Control& control : *controls) {
      if (control.name == name && control.effect_uri == effect_uri) {
        merge_into = control.id;
        break;
      }
    }
  }

  ControlTarget target;
  target.kind = input.target_kind;
  target.resolume_id = input.target_resolume_id;
  target.effect_instance_id = input.effect_instance_id;
  target.status = ControlTargetStatus::Linked;
  {
    auto composition = co_await ctx.cache->composition.read();
    if (*composition) {
      // The target's shown name comes from the cached composition and stays empty when none is
      // cached or the lookup gives nothing.
      target.name = target_display_name(**composition, input.target_kind, input.target_resolume_id).value_or(std::string());
    }
  }

  // The stamp comes first: an effect that Resolume does not know is no Control's, and nothing is kept.
  const std::string control_id = merge_into.value_or(fresh_id);
  // When joining, the stamp carries the existing Control's id; otherwise it carries the fresh id,
  // which a new Control below also takes, so stamp and Control agree.
  std::string stamp = format_stamp(name, control_id);
  Result<void> stamped = co_await set_display_name(ctx, input.effect_instance_id, std::move(stamp));
  if (!stamped) {
    // Only a 404 from the Resolume API ends adoption, with no Control written; any other stamp
    // failure is logged and adoption goes on with the effect unstamped.
    if (stamped.error().kind() == AppError::Kind::ResolumeApi && stamped.error().status() == 404) {
      co_return std::move(stamped).error();
    }
    OVREL_LOG_WARN(kTarget, "adopt: failed to stamp Ovrel display_name", ("error", stamped.error()),
                   ("effect_instance_id", input.effect_instance_id));
  }

  Control adopted;
  {
    // The Control is found again by id under the write lock, since the list may have changed
    // across the awaits since the read; if it is gone, a new Control is made with that same id.
    auto controls = co_await ctx.controls->write();
    const auto existing = merge_into ? std::find_if(controls->begin(), controls->end(),
                                                    [&](const Control& c) { return c.id == *merge_into; })
                                     : controls->end();
    if (existing != controls->end()) {
      existing->targets.push_back(target);
      adopted = *existing;
    } else {
      Control control;
      // The id the effect was stamped with.
      control.id = control_id;
      control.name = name;
      control.effect_uri = effect_uri;
      control.targets.push_back(target);
      // A new Control goes last: with three Controls its order is 3.
      control.order = controls->size();
      controls->push_back(control);
      adopted = std::move(control);
    }
  }
  request_autosave(ctx.autosave_tx);

  // A failed subscription does not undo the adoption; the Control is still returned.
  Result<void> subscribed = co_await subscribe_control(ctx.connection, *ctx.subscriptions, *ctx.cache, adopted);
  (void)subscribed;
  (void)emit_control_event(ctx.app, "ovrel:control-adopted", adopted);
  (void)emit_control_event(ctx.app, "ovrel:control-created", adopted);
  co_return adopted;
}

boost::asio::awaitable<Result<void>> release_control(ServiceContext& ctx, const mutation::Release& m) {
  // An unknown id ends here with that error and nothing changed.
  Result<Control> found = co_await get_control(ctx, m.control_id);
  if (!found) co_return std::move(found).error();
  const Control control = std::move(*found);

  Result<void> unsubscribed = co_await unsubscribe_control(ctx.connection, *ctx.subscriptions, *ctx.cache, control);
  (void)unsubscribed;
  // On a failed refresh the stamped effects are looked up in the cache as it stands.
  Result<void> lists = co_await ensure_effect_lists(ctx);
  if (!lists) {
    OVREL_LOG_WARN(kTarget, "release_control: cache refresh failed, stripping with stale cache", ("error", lists.error()),
                   ("control_id", m.control_id));
  }
  const std::string prefix(short_id(control.id));
  for (const ControlTarget& target : control.targets) {
    std::vector<std::int64_t> ids;
    if (target.effect_instance_id) ids.push_back(*target.effect_instance_id);
    // When the effect is ambiguous or has no recorded id, effects on that target stamped with this
    // Control's short id are gathered as well.
    if (target.status == ControlTargetStatus::EffectAmbiguous || !target.effect_instance_id) {
      std::vector<std::int64_t> stamped = co_await ctx.cache->stamped_effects_on_target(target.kind, target.resolume_id, prefix);
      ids.insert(ids.end(), stamped.begin(), stamped.end());
    }
    // Sorting and removing duplicates restores each effect once: recorded 12 plus stamped 7 and 12
    // gives 7, 12.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    for (const std::int64_t id : ids) {
      // A failed restore is logged; the rest go on and the Control is removed anyway.
      Result<void> restored = co_await set_display_name(ctx, id, control.name);
      if (!restored) {
        OVREL_LOG_WARN(kTarget, "release_control: failed to restore display_name", ("error", restored.error()),
                       ("control_id", m.control_id), ("effect_instance_id", id), ("kind", display_name(target.kind)),
                       ("resolume_id", target.resolume_id));
      }
    }
  }
  {
    auto controls = co_await ctx.controls->write();
    std::erase_if(*controls, [&](const Control& c) { return c.id == m.control_id; });
  }
  request_autosave(ctx.autosave_tx);
  (void)emit_json_event(ctx.app, "ovrel:control-released", control_id_payload(m.control_id));
  (void)emit_json_event(ctx.app, "ovrel:control-deleted", control_id_payload(m.control_id));
  co_return Result<void>();
}

}  // namespace ovrel

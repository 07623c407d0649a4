/*
 * Carries out the state worker's Control operations: create, delete, rename, reset and reorder,
 * plus the detach that takes a Control's effects out of Resolume. Each operation holds the Control
 * list's write lock only for its own edit and releases it before any Resolume traffic. After a
 * successful edit it asks for an autosave. Delete and reset run detach_control first and stop if
 * it fails, so the Control stays listed. Create, delete and reorder call renumber after every
 * insert or erase, so each order equals its list index.
 */
#include "services/control_service.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/utf8.h"
#include "base/uuid.h"
#include "events/emitters.h"
#include "logging/logger.h"
#include "resolume/stamp.h"
#include "runtime/task.h"
#include "services/effect_operations.h"
#include "services/service_context.h"
#include "storage/persistence_worker.h"

namespace ovrel {

AppError control_not_found(std::string_view id) { return AppError::not_found(fmt::format("Control not found: {}", id)); }

namespace {

constexpr std::string_view kTarget = "ovrel::services::control_service";

// Sets each order to its index: inserting x at 1 into a(0), b(1) gives a(0), x(1), b(2).
void renumber(ControlList& controls) {
  for (std::size_t i = 0; i < controls.size(); ++i) controls[i].order = i;
}

ControlList::iterator find_control(ControlList& controls, std::string_view id) {
  return std::find_if(controls.begin(), controls.end(), [&](const Control& c) { return c.id == id; });
}

// Gives the bytes a code point takes in UTF-8, so counts of code points can be turned back into
// byte offsets in the original text. For example, U+3000 is below 0x10000 and takes 3 bytes.
std::size_t utf8_length(char32_t c) {
  if (c < 0x80) return 1;
  if (c < 0x800) return 2;
  if (c < 0x10000) return 3;
  return 4;
}

bool is_cached(const std::optional<Composition>& composition) { return composition.has_value(); }

// Sets each name concurrently and waits for all; the outcomes do not matter to a rename.
boost::asio::awaitable<void> stamp_all(ServiceContext& ctx, const std::vector<std::int64_t>& ids,
                                       const std::string& display_name) {
  const auto executor = co_await boost::asio::this_coro::executor;
  std::vector<runtime::TaskHandle<Result<void>>> tasks;
  tasks.reserve(ids.size());
  for (const std::int64_t id : ids) {
    // ctx is captured by reference and display_name by copy. Every task is joined below before
    // stamp_all returns, so no task outlives this call.
    auto body = [&ctx, id, display_name]() -> boost::asio::awaitable<Result<void>> {
      Result<void> stamped = co_await set_display_name(ctx, id, display_name);
      co_return stamped;
    };
    tasks.push_back(runtime::spawn(executor, std::move(body)));
  }
  for (auto& task : tasks) {
    // Joins are awaited in spawn order, but the tasks already run side by side, so the whole wait
    // lasts about as long as the slowest one.
    Result<Result<void>> finished = co_await task.join();
    (void)finished;
  }
}

}  // namespace

std::string trim_unicode_whitespace(std::string_view text) {
  const auto code_points = utf8::decode(text);
  // Text that does not decode as UTF-8 is trimmed byte by byte, of ASCII white space only.
  if (!code_points) {
    const auto first = text.find_first_not_of(" \t\n\v\f\r");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\n\v\f\r");
    return std::string(text.substr(first, last - first + 1));
  }
  std::size_t begin = 0;
  std::size_t lead = 0;
  while (lead < code_points->size() && utf8::is_white_space((*code_points)[lead])) {
    begin += utf8_length((*code_points)[lead]);
    ++lead;
  }
  std::size_t end = text.size();
  // Stopping at lead keeps the trailing loop from counting again the code points the leading loop
  // already took.
  for (std::size_t i = code_points->size(); i > lead && utf8::is_white_space((*code_points)[i - 1]); --i) {
    end -= utf8_length((*code_points)[i - 1]);
  }
  return std::string(text.substr(begin, end - begin));
}

// Searches under the list's read lock and returns a copy, so later edits to the list do not reach
// the caller.
boost::asio::awaitable<Result<Control>> get_control(ServiceContext& ctx, std::string control_id) {
  auto controls = co_await ctx.controls->read();
  for (const Control& control : *controls) {
    if (control.id == control_id) co_return Control(control);
  }
  co_return control_not_found(control_id);
}

boost::asio::awaitable<Result<void>> detach_control(ServiceContext& ctx, std::string control_id) {
  Result<Control> found = co_await get_control(ctx, control_id);
  if (!found) co_return std::move(found).error();
  const Control control = std::move(*found);

  // Without a cached composition Resolume has not been reached yet; such effects stay in Resolume, as when
  // it is unreachable, and are named once below.
  std::vector<std::string> left_in_resolume;
  for (const ControlTarget& target : control.targets) {
    if (target.effect_instance_id) {
      const std::int64_t effect_id = *target.effect_instance_id;
      bool cached = false;
      {
        // The cache's read lock ends with this block, before remove_effect, which takes the
        // composition's write lock when it forgets a removed effect.
        auto composition = co_await ctx.cache->composition.read();
        cached = is_cached(*composition);
      }
      if (!cached) {
        left_in_resolume.push_back(
            fmt::format("{} on {} {}", effect_id, display_name(target.kind), target.resolume_id));
        continue;
      }
      // A copy that Resolume no longer shows (the user deleted it, or an earlier removal did) is removed.
      Result<RemovalOutcome> removed = co_await remove_effect(ctx, target.kind, target.resolume_id, effect_id);
      if (removed) continue;
      const AppError& error = removed.error();
      // The Control stays as it was, its copies still following each other.
      if (error.kind() != AppError::Kind::Connection && error.kind() != AppError::Kind::WebSocket) co_return error;
      OVREL_LOG_WARN(kTarget, "detach_control: skipped remove_effect (Resolume unreachable)", ("error", error),
                     ("kind", display_name(target.kind)), ("resolume_id", target.resolume_id),
                     ("effect_instance_id", effect_id));
    } else if (target.status == ControlTargetStatus::EffectAmbiguous) {
      Result<void> removed = co_await remove_ovrel_effects_on_target(ctx, control_id, target.kind, target.resolume_id);
      if (removed) continue;
      const AppError& error = removed.error();
      if (error.kind() != AppError::Kind::Connection && error.kind() != AppError::Kind::WebSocket) co_return error;
      OVREL_LOG_WARN(kTarget, "detach_control: skipped ambiguous cleanup (Resolume unreachable)", ("error", error),
                     ("kind", display_name(target.kind)), ("resolume_id", target.resolume_id));
    }
  }
  if (!left_in_resolume.empty()) {
    OVREL_LOG_WARN(kTarget, "detach_control: no composition cached, effects left in Resolume",
                   ("control_id", control_id), ("effects", fmt::format("{}", fmt::join(left_in_resolume, ", "))));
  }
  {
    // Reached even when some effects stayed in Resolume, since only errors other than Connection
    // and WebSocket return early above.
    auto pending = co_await ctx.pending_adds.write();
    for (const ControlTarget& target : control.targets) pending->erase(TargetKey{control_id, target.kind, target.resolume_id});
  }
  // The outcome is ignored: the detach succeeds once the effects have been dealt with.
  Result<void> unsubscribed = co_await unsubscribe_control(ctx.connection, *ctx.subscriptions, *ctx.cache, control);
  (void)unsubscribed;
  ctx.owed_values.forget_control(control_id);
  co_return Result<void>();
}

// An insert_index past the end is clamped to an append: with 3 Controls, index 10 gives position
// 3. The returned copy is taken under the lock after renumber. The metadata stays empty when no
// template is stored for the effect URI.
boost::asio::awaitable<Result<CreateControlResult>> create_control(ServiceContext& ctx, const mutation::CreateControl& m) {
  Control created;
  {
    auto controls = co_await ctx.controls->write();
    const std::size_t count = controls->size();
    const std::size_t position = m.insert_index ? std::min(*m.insert_index, count) : count;
    Control control;
    control.id = new_uuid_v4();
    control.name = m.name;
    control.effect_uri = m.effect_uri;
    control.order = position;
    controls->insert(controls->begin() + static_cast<std::ptrdiff_t>(position), std::move(control));
    renumber(*controls);
    created = (*controls)[position];
  }
  request_autosave(ctx.autosave_tx);
  std::vector<ParameterMetadata> metadata;
  {
    auto templates = co_await ctx.parameter_templates->read();
    const auto it = templates->find(m.effect_uri);
    if (it != templates->end()) metadata = it->second;
  }
  co_return CreateControlResult{std::move(created), std::move(metadata)};
}

boost::asio::awaitable<Result<void>> delete_control(ServiceContext& ctx, const mutation::DeleteControl& m) {
  Result<void> detached = co_await detach_control(ctx, m.control_id);
  // A failed detach returns before the erase, so the Control stays listed with its targets.
  if (!detached) co_return detached;
  {
    auto controls = co_await ctx.controls->write();
    std::erase_if(*controls, [&](const Control& c) { return c.id == m.control_id; });
    renumber(*controls);
  }
  request_autosave(ctx.autosave_tx);
  (void)emit_json_event(ctx.app, "ovrel:control-deleted", control_id_payload(m.control_id));
  co_return Result<void>();
}

boost::asio::awaitable<Result<Control>> rename_control(ServiceContext& ctx, const mutation::RenameControl& m) {
  const std::string name = trim_unicode_whitespace(m.new_name);
  // Checked after trimming, so a name made only of white space, ASCII or not, is refused before
  // any lock is taken.
  if (name.empty()) co_return AppError::validation("Control name cannot be empty");

  Control renamed;
  {
    auto controls = co_await ctx.controls->write();
    const auto it = find_control(*controls, m.control_id);
    if (it == controls->end()) co_return control_not_found(m.control_id);
    it->name = name;
    renamed = *it;
  }
  request_autosave(ctx.autosave_tx);

  const std::string display = format_stamp(name, renamed.id);
  const std::string prefix(short_id(renamed.id));
  const bool any_ambiguous = std::any_of(renamed.targets.begin(), renamed.targets.end(), [](const ControlTarget& t) {
    return t.status == ControlTargetStatus::EffectAmbiguous;
  });
  // Ambiguous copies are found by their stamps in the cache, so the effect lists are made sure of
  // first. If that read fails, it is only logged and the stamps already cached are used.
  if (any_ambiguous) {
    Result<void> lists = co_await ensure_effect_lists(ctx);
    if (!lists) {
      OVREL_LOG_WARN(kTarget, "rename_control: cache refresh failed, re-stamping with stale cache",
                     ("error", lists.error()), ("control_id", m.control_id));
    }
  }
  std::vector<std::int64_t> ids;
  for (const ControlTarget& target : renamed.targets) {
    if (target.effect_instance_id) ids.push_back(*target.effect_instance_id);
    if (target.status == ControlTargetStatus::EffectAmbiguous) {
      std::vector<std::int64_t> stamped =
          co_await ctx.cache->stamped_effects_on_target(target.kind, target.resolume_id, prefix);
      ids.insert(ids.end(), stamped.begin(), stamped.end());
    }
  }
  // Sorted and deduplicated so that a copy both recorded and found by its stamp is named once; ids
  // [7, 3, 7] become [3, 7].
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  // stamp_all discards each outcome, so the rename succeeds and emits its event even when Resolume
  // was not reached.
  co_await stamp_all(ctx, ids, display);

  (void)emit_control_event(ctx.app, "ovrel:control-updated", renamed);
  co_return renamed;
}

boost::asio::awaitable<Result<Control>> reset_control(ServiceContext& ctx, const mutation::ResetControl& m) {
  // Effects are detached first; on failure the Control keeps its targets.
  Result<void> detached = co_await detach_control(ctx, m.control_id);
  if (!detached) co_return std::move(detached).error();
  Control reset;
  {
    // Looked up again, since the list was not locked while detach_control awaited and the Control
    // may be gone by now.
    auto controls = co_await ctx.controls->write();
    const auto it = find_control(*controls, m.control_id);
    if (it == controls->end()) co_return control_not_found(m.control_id);
    // Only targets and hidden parameters are cleared; id, name, effect URI and order stay.
    it->targets.clear();
    it->hidden_parameters.clear();
    reset = *it;
  }
  request_autosave(ctx.autosave_tx);
  (void)emit_control_event(ctx.app, "ovrel:control-updated", reset);
  co_return reset;
}

boost::asio::awaitable<Result<void>> reorder_control(ServiceContext& ctx, const mutation::ReorderControl& m) {
  {
    auto controls = co_await ctx.controls->write();
    const auto it = find_control(*controls, m.control_id);
    if (it == controls->end()) co_return control_not_found(m.control_id);
    const std::size_t count = controls->size();
    // new_index counts positions in the list as it stands and must be below count.
    if (m.new_index >= count) {
      co_return AppError::validation(fmt::format("Index {} out of range (len={})", m.new_index, count));
    }
    // Erasing then inserting leaves the Control at exactly new_index: moving a from [a, b, c] to 2
    // gives [b, c] and then [b, c, a].
    Control moved = std::move(*it);
    controls->erase(it);
    controls->insert(controls->begin() + static_cast<std::ptrdiff_t>(m.new_index), std::move(moved));
    renumber(*controls);
  }
  request_autosave(ctx.autosave_tx);
  co_return Result<void>();
}

}  // namespace ovrel

/*
 * Turns each Control command into a mutation message, sends it over the services' mutation channel
 * and awaits the state worker's reply, handing the worker's Result back as the command's answer.
 * Each function fills one message type, so the worker decides every outcome, including errors such
 * as an unknown id. get_controls is the exception on the read side: it copies the shared list
 * under its read lock instead of queueing a message. add_target_to_control goes through add_target
 * in the target service rather than building a message here.
 */
#include "commands/controls.h"

#include <utility>

#include "services/request_mutation.h"
#include "services/target_service.h"

// Every message is a named local handed over by move: GCC 12 mishandles temporaries built inside a
// co_await expression.
namespace ovrel::commands {

Answer<CreateControlResult> create_control(CommandContext ctx, std::string name, std::string effect_uri,
                                           std::optional<std::uint64_t> insert_index) {
  mutation::CreateControl message;
  // An absent index leaves the message's own default in place; a present one is narrowed to
  // size_t.
  if (insert_index) message.insert_index = static_cast<std::size_t>(*insert_index);
  message.name = std::move(name);
  message.effect_uri = std::move(effect_uri);
  // Suspends until the worker answers; name and URI were moved into the message, so the parameters
  // are empty afterwards.
  Result<CreateControlResult> created = co_await request_mutation(ctx.services->mutation_tx, std::move(message));
  co_return created;
}

Answer<void> delete_control(CommandContext ctx, std::string control_id) {
  mutation::DeleteControl message;
  message.control_id = std::move(control_id);
  Result<void> deleted = co_await request_mutation(ctx.services->mutation_tx, std::move(message));
  co_return deleted;
}

Answer<void> rename_target(CommandContext ctx, std::string control_id, std::string new_name) {
  mutation::RenameControl message;
  message.control_id = std::move(control_id);
  message.new_name = std::move(new_name);
  // The worker answers with the renamed Control, but the command drops it and keeps only success
  // or the error.
  Result<Control> renamed = co_await request_mutation(ctx.services->mutation_tx, std::move(message));
  // The error is moved out and converted into a failed Result<void>.
  if (!renamed) co_return std::move(renamed).error();
  co_return Result<void>{};
}

Answer<Control> reset_control(CommandContext ctx, std::string control_id) {
  mutation::ResetControl message;
  message.control_id = std::move(control_id);
  Result<Control> reset = co_await request_mutation(ctx.services->mutation_tx, std::move(message));
  co_return reset;
}

Answer<void> reorder_control(CommandContext ctx, std::string control_id, std::uint64_t new_index) {
  mutation::ReorderControl message;
  message.control_id = std::move(control_id);
  // The index is narrowed to size_t with no range check here; the worker receives it as given.
  message.new_index = static_cast<std::size_t>(new_index);
  Result<void> moved = co_await request_mutation(ctx.services->mutation_tx, std::move(message));
  co_return moved;
}

Answer<Control> remove_target_from_control(CommandContext ctx, std::string control_id,
                                           std::int64_t target_resolume_id) {
  mutation::RemoveTarget message;
  message.control_id = std::move(control_id);
  // The target is named by its external numeric id, not by its position inside the Control.
  message.resolume_id = target_resolume_id;
  Result<Control> updated = co_await request_mutation(ctx.services->mutation_tx, std::move(message));
  co_return updated;
}

Answer<std::vector<Control>> refresh_composition(CommandContext ctx) {
  // Not a recovery, so the generation is never looked at.
  mutation::RefreshComposition message;
  message.recovery = false;
  Result<std::vector<Control>> refreshed = co_await request_mutation(ctx.services->mutation_tx, std::move(message));
  co_return refreshed;
}

Answer<std::uint32_t> remove_all_ovrel_effects(CommandContext ctx) {
  mutation::RemoveAllOvrelEffects message;
  // The count comes straight from the worker's reply.
  Result<std::uint32_t> removed = co_await request_mutation(ctx.services->mutation_tx, std::move(message));
  co_return removed;
}

Answer<Control> adopt_control(CommandContext ctx, AdoptInput input) {
  mutation::Adopt message;
  // The decoded AdoptInput is moved whole into the message.
  message.input = std::move(input);
  Result<Control> adopted = co_await request_mutation(ctx.services->mutation_tx, std::move(message));
  co_return adopted;
}

Answer<void> release_control(CommandContext ctx, std::string control_id) {
  mutation::Release message;
  message.control_id = std::move(control_id);
  Result<void> released = co_await request_mutation(ctx.services->mutation_tx, std::move(message));
  co_return released;
}

Answer<std::vector<Control>> get_controls(CommandContext ctx) {
  std::vector<Control> copy;
  {
    // Copied under the read lock, which is released at the block's end, so no lock is held across
    // the co_return.
    auto controls = co_await ctx.services->controls->read();
    copy = *controls;
  }
  co_return copy;
}

Answer<Control> add_target_to_control(CommandContext ctx, std::string control_id, ControlTargetInput target) {
  // add_target receives the whole services handle; the target input is passed as an lvalue, not
  // moved.
  Result<Control> added = co_await add_target(ctx.services, std::move(control_id), target);
  co_return added;
}

}  // namespace ovrel::commands

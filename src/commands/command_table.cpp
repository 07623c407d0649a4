// The program's command table: every command the pages may call, in its fixed order, with its arguments,
// host context, result and body. The dispatcher and the type descriptions both read it.
#include "commands/command_table.h"

#include <utility>

#include "commands/command_types.h"
#include "commands/connection.h"
#include "commands/controls.h"
#include "commands/feedback.h"
#include "commands/persistence.h"
#include "commands/queries.h"
#include "commands/settings_window.h"
#include "json/writer.h"
#include "models/type_definitions.h"
#include "models/ui_records.h"

namespace ovrel {

namespace {

using T = TypeDescription;

// A row's context is a bitmask of CommandNeeds bits: kState is 1, kApp is 2, and kStateApp is 1 |
// 2 = 3, so the row asks for both the state and the application handle. CommandCall::state() and
// app() throw when the call was built without the matching pointer.
constexpr unsigned kState = kStateContext;
constexpr unsigned kApp = kAppContext;
constexpr unsigned kStateApp = kStateContext | kAppContext;

// Result describers in the DescribeType shape, so each can sit in a row's result field. Those that
// take the catalogue register the named types they reach before wrapping them in a list or a
// nullable. count ignores the catalogue and gives U32, matching count_json, which writes a
// std::uint32_t.
T list_of_controls(TypeCatalogue& c) { return T::list_of(control_type_definition(c)); }
T count(TypeCatalogue&) { return T::primitive(PrimitiveType::U32); }
T text(TypeCatalogue&) { return T::text(); }
// Nullable because get_last_unsupported_version answers nothing when no unsupported-version
// detection is pending.
T optional_unsupported_version(TypeCatalogue& c) { return T::nullable(unsupported_version_payload_type_definition(c)); }
T list_of_effect_definitions(TypeCatalogue& c) { return T::list_of(effect_definition_dto_type_definition(c)); }
T list_of_projects(TypeCatalogue& c) { return T::list_of(project_info_type_definition(c)); }
T list_of_adopt_candidates(TypeCatalogue& c) { return T::list_of(adopt_candidate_dto_type_definition(c)); }

// A body's result written with its record's writer, or its error's display text.
template <class T, class Write>
boost::asio::awaitable<CommandOutcome> answer(commands::Answer<T> work, Write write) {
  // The body's Answer is a move-only awaitable, so it is awaited by moving it in; the body runs
  // here, inside the task that awaits answer.
  Result<T> result = co_await std::move(work);
  // A failed Result goes out through the AppError overload of failure, so the page receives the
  // error's display text.
  if (!result.ok()) co_return CommandOutcome::failure(result.error());
  // On success the row's writer turns the value into JSON text. For example, count_json on 3 gives
  // the result text "3".
  co_return CommandOutcome::result(write(*result));
}

// Overload for bodies whose Result carries no value: success has nothing to write, so it answers
// JSON null. This matches the rows that give no result describer.
boost::asio::awaitable<CommandOutcome> answer(commands::Answer<void> work) {
  Result<void> result = co_await std::move(work);
  if (!result.ok()) co_return CommandOutcome::failure(result.error());
  co_return CommandOutcome::null();
}

// answer calls write(*result) with a single argument, so each of these adapters binds a record's
// writer to record_to_json, or formats the value directly.
std::string created_json(const CreateControlResult& created) {
  return record_to_json(created, write_create_control_result);
}
// A number is already valid JSON, so its decimal text is the whole result.
std::string count_json(std::uint32_t count) { return std::to_string(count); }
std::string config_json(const AppConfig& config) { return record_to_json(config, write_app_config); }
// A text result has to reach the page as a JSON string, so the text goes through
// json::append_quoted rather than being sent bare.
std::string text_json(const std::string& text) {
  std::string out;
  json::append_quoted(out, text);
  return out;
}

// The feedback body already turns every failure into the one text the page shows.
boost::asio::awaitable<CommandOutcome> feedback_answer(boost::asio::awaitable<FeedbackAnswer> work) {
  // FeedbackAnswer is filled only when sending failed. The text it holds is already the message
  // the page shows, so it is moved into the failure unchanged.
  FeedbackAnswer failed = co_await std::move(work);
  if (failed) co_return CommandOutcome::failure(std::move(*failed));
  co_return CommandOutcome::null();
}

// Argument specs shared by several rows: key is the camelCase name the page sends, name is the
// snake_case name the descriptions use, and type picks the decoder and the ArgValue alternative.
constexpr CommandArg kUrl{"url", "url", ArgType::Text};
constexpr CommandArg kControlId{"controlId", "control_id", ArgType::Text};
constexpr CommandArg kName{"name", "name", ArgType::Text};
constexpr CommandArg kNewName{"newName", "new_name", ArgType::Text};

// Rows are pushed in the table's fixed order, which rows() and collect_command_types follow, so
// moving a row reorders the descriptions. A body's c.arg<T>(i) must use the row's args position i
// and the type its ArgType decodes to. arg uses std::get and at(), so a wrong type or index
// throws.
std::vector<CommandRow> declare_commands() {
  std::vector<CommandRow> rows;
  // Bodies handed c.state() directly produce their CommandOutcome themselves. Bodies wrapped in
  // answer return a Result and take the CommandContext that command_context copies out of the
  // state.
  rows.push_back({
      .name = "connect",
      .args = {kUrl},
      .context = kStateApp,
      .body = [](CommandCall& c) { return commands::connect(c.state(), std::move(c.arg<std::string>(0))); },
  });
  rows.push_back({
      .name = "disconnect",
      .context = kStateApp,
      .body = [](CommandCall& c) { return commands::disconnect(c.state()); },
  });
  // With a result describer set, the descriptions give this row a success type; rows without one,
  // like connect and disconnect, are described as giving nothing.
  rows.push_back({
      .name = "get_connection_status",
      .context = kState,
      .result = connection_status_type_definition,
      .body = [](CommandCall& c) { return commands::get_connection_status(c.state()); },
  });
  rows.push_back({
      .name = "get_broadcast_state",
      .context = kState,
      .result = broadcast_ui_state_type_definition,
      .body = [](CommandCall& c) { return commands::get_broadcast_state(c.state()); },
  });
  // No context bits: the body needs only its url argument, and calling c.state() here would throw.
  rows.push_back({
      .name = "check_connection",
      .doc = " Pre-flight check: verify Resolume REST API is reachable.\n"
             " Returns product info on success.",
      .args = {kUrl},
      .result = product_info_type_definition,
      .body = [](CommandCall& c) { return commands::check_connection(std::move(c.arg<std::string>(0))); },
  });
  rows.push_back({
      .name = "get_last_unsupported_version",
      .doc = " Return the payload recorded by the last auto-connect that detected an\n"
             " unsupported Resolume version, or `None` if no such detection is pending.\n"
             " Frontend windows query this on mount so the toast survives the race where\n"
             " the event fires before the listener registers.",
      .context = kState,
      .result = optional_unsupported_version,
      .body = [](CommandCall& c) { return commands::get_last_unsupported_version(c.state()); },
  });
  rows.push_back({
      .name = "refresh_composition",
      .context = kState,
      .result = list_of_controls,
      .body = [](CommandCall& c) {
        // command_context copies only shared cells and executors out of the state, so the body
        // changes the same Controls and caches as the rest of the program.
        return answer(commands::refresh_composition(command_context(c.state())), controls_to_json);
      },
  });
  rows.push_back({
      .name = "remove_all_ovrel_effects",
      .context = kState,
      .result = count,
      .body = [](CommandCall& c) {
        // The body answers with the removed effect count, written as a bare number by count_json.
        return answer(commands::remove_all_ovrel_effects(command_context(c.state())), count_json);
      },
  });
  rows.push_back({
      .name = "get_composition_tree",
      .context = kState,
      .result = composition_tree_dto_type_definition,
      .body = [](CommandCall& c) { return commands::get_composition_tree(c.state()); },
  });
  rows.push_back({
      .name = "get_available_effects",
      .context = kState,
      .result = list_of_effect_definitions,
      .body = [](CommandCall& c) { return commands::get_available_effects(c.state()); },
  });
  rows.push_back({
      .name = "create_control",
      .args = {kName, {"effectUri", "effect_uri", ArgType::Text}, {"insertIndex", "insert_index", ArgType::OptionalUnsigned}},
      .context = kState,
      .result = create_control_result_type_definition,
      .body = [](CommandCall& c) {
        // insertIndex is OptionalUnsigned, so it is read as std::optional<std::uint64_t> and
        // copied. Each text argument is read exactly once, which is why it can be moved out of the
        // call.
        return answer(commands::create_control(command_context(c.state()), std::move(c.arg<std::string>(0)),
                                               std::move(c.arg<std::string>(1)),
                                               c.arg<std::optional<std::uint64_t>>(2)),
                      created_json);
      },
  });
  rows.push_back({
      .name = "delete_control",
      .args = {kControlId},
      .context = kState,
      .body = [](CommandCall& c) {
        // No writer is passed, so the Result<void> overload answers null on success.
        return answer(commands::delete_control(command_context(c.state()), std::move(c.arg<std::string>(0))));
      },
  });
  rows.push_back({
      .name = "rename_target",
      .doc = " Rename a Control and re-stamp the Ovrel marker on every Resolume effect\n"
             " that belongs to it. The frontend drives its optimistic UI update from the\n"
             " user-entered name, so the command returns `()` and the authoritative\n"
             " Control snapshot reaches the frontend later via the broadcast-driven\n"
             " `ovrel:controls-synced` event.",
      .args = {kControlId, kNewName},
      .context = kState,
      .body = [](CommandCall& c) {
        // Per the row's doc, only success or failure comes back; the renamed Control reaches the
        // page later by event.
        return answer(commands::rename_target(command_context(c.state()), std::move(c.arg<std::string>(0)),
                                              std::move(c.arg<std::string>(1))));
      },
  });
  rows.push_back({
      .name = "reset_control",
      .args = {kControlId},
      .context = kState,
      .result = control_type_definition,
      .body = [](CommandCall& c) {
        // The reset Control goes back as the result, written by control_to_json.
        return answer(commands::reset_control(command_context(c.state()), std::move(c.arg<std::string>(0))),
                      control_to_json);
      },
  });
  rows.push_back({
      .name = "reorder_control",
      .args = {kControlId, {"newIndex", "new_index", ArgType::Unsigned}},
      .context = kState,
      .body = [](CommandCall& c) {
        // newIndex is decoded as Unsigned into std::uint64_t, while the descriptions give it as
        // usize.
        return answer(commands::reorder_control(command_context(c.state()), std::move(c.arg<std::string>(0)),
                                                c.arg<std::uint64_t>(1)));
      },
  });
  rows.push_back({
      .name = "get_controls",
      .context = kState,
      .result = list_of_controls,
      .body = [](CommandCall& c) {
        return answer(commands::get_controls(command_context(c.state())), controls_to_json);
      },
  });
  rows.push_back({
      .name = "add_target_to_control",
      .args = {kControlId, {"target", "target", ArgType::ControlTargetInput}},
      .context = kState,
      .result = control_type_definition,
      .body = [](CommandCall& c) {
        // The target record is decoded into the ControlTargetInput alternative and moved into the
        // body.
        return answer(commands::add_target_to_control(command_context(c.state()), std::move(c.arg<std::string>(0)),
                                                      std::move(c.arg<ControlTargetInput>(1))),
                      control_to_json);
      },
  });
  rows.push_back({
      .name = "remove_target_from_control",
      .args = {kControlId, {"targetResolumeId", "target_resolume_id", ArgType::Signed64}},
      .context = kState,
      .result = control_type_definition,
      .body = [](CommandCall& c) {
        // targetResolumeId is Signed64, so it is read as std::int64_t and passed by value.
        return answer(commands::remove_target_from_control(command_context(c.state()),
                                                           std::move(c.arg<std::string>(0)), c.arg<std::int64_t>(1)),
                      control_to_json);
      },
  });
  rows.push_back({
      .name = "get_config",
      .doc = " Return the current application config.",
      .context = kState,
      .result = app_config_type_definition,
      .body = [](CommandCall& c) { return answer(commands::get_config(command_context(c.state())), config_json); },
  });
  rows.push_back({
      .name = "save_config",
      .doc = " Save updated config. Updates the in-memory state and persists to disk.",
      .args = {{"config", "config", ArgType::AppConfig}},
      .context = kState,
      .body = [](CommandCall& c) {
        // The decoded AppConfig is moved in; the row's doc says the body updates memory and disk.
        return answer(commands::save_config(command_context(c.state()), std::move(c.arg<AppConfig>(0))));
      },
  });
  rows.push_back({
      .name = "list_projects",
      .context = kState,
      .result = list_of_projects,
      .body = [](CommandCall& c) {
        // The project list is written as a JSON array by project_infos_to_json.
        return answer(commands::list_projects(command_context(c.state())), project_infos_to_json);
      },
  });
  // Every project body reaches the files, the settings and the open project through the state's cells.
  rows.push_back({
      .name = "create_project",
      .args = {kName},
      .context = kStateApp,
      .body = [](CommandCall& c) {
        // These rows also set the app bit, although the body reads only the state's cells.
        return answer(commands::create_project(command_context(c.state()), std::move(c.arg<std::string>(0))));
      },
  });
  rows.push_back({
      .name = "delete_project",
      .args = {kName},
      .context = kStateApp,
      .body = [](CommandCall& c) {
        return answer(commands::delete_project(command_context(c.state()), std::move(c.arg<std::string>(0))));
      },
  });
  rows.push_back({
      .name = "rename_project",
      .args = {{"oldName", "old_name", ArgType::Text}, kNewName},
      .context = kStateApp,
      .body = [](CommandCall& c) {
        return answer(commands::rename_project(command_context(c.state()), std::move(c.arg<std::string>(0)),
                                               std::move(c.arg<std::string>(1))));
      },
  });
  rows.push_back({
      .name = "duplicate_project",
      .args = {{"source", "source", ArgType::Text}, kNewName},
      .context = kStateApp,
      .body = [](CommandCall& c) {
        return answer(commands::duplicate_project(command_context(c.state()), std::move(c.arg<std::string>(0)),
                                                  std::move(c.arg<std::string>(1))));
      },
  });
  rows.push_back({
      .name = "get_active_project",
      .context = kState,
      .result = text,
      .body = [](CommandCall& c) {
        // The active project's name comes back as a quoted JSON string through text_json.
        return answer(commands::get_active_project(command_context(c.state())), text_json);
      },
  });
  rows.push_back({
      .name = "switch_project",
      .args = {kName},
      .context = kStateApp,
      .body = [](CommandCall& c) {
        // Switching goes through the same project cells as the other project bodies.
        return answer(commands::switch_project(command_context(c.state()), std::move(c.arg<std::string>(0))));
      },
  });
  rows.push_back({
      .name = "save_as_project",
      .doc = " Save current state as a new project and switch to it (File \u2192 Save As).",
      .args = {kName},
      .context = kStateApp,
      .body = [](CommandCall& c) {
        // Saves under the new name and switches to it, returning null on success.
        return answer(commands::save_as_project(command_context(c.state()), std::move(c.arg<std::string>(0))));
      },
  });
  rows.push_back({
      .name = "list_adopt_candidates",
      .context = kState,
      .result = list_of_adopt_candidates,
      .body = [](CommandCall& c) { return commands::list_adopt_candidates(c.state()); },
  });
  rows.push_back({
      .name = "adopt_control",
      .args = {{"input", "input", ArgType::AdoptInput}},
      .context = kState,
      .result = control_type_definition,
      .body = [](CommandCall& c) {
        // The adopted Control goes back through control_to_json.
        return answer(commands::adopt_control(command_context(c.state()), std::move(c.arg<AdoptInput>(0))),
                      control_to_json);
      },
  });
  rows.push_back({
      .name = "release_control",
      .args = {kControlId},
      .context = kState,
      .body = [](CommandCall& c) {
        // Success answers null.
        return answer(commands::release_control(command_context(c.state()), std::move(c.arg<std::string>(0))));
      },
  });
  rows.push_back({
      .name = "send_feedback",
      .args = {kName,
               {"email", "email", ArgType::Text},
               {"feedback", "feedback", ArgType::Text},
               {"includeLogs", "include_logs", ArgType::Boolean}},
      .context = kStateApp,  // the state brings the blocking pool, where the logs are read
      .body = [](CommandCall& c) {
        // Only the state's blocking executor is used here, not a CommandContext. The arguments
        // arrive in row order: name, email, feedback text, then the includeLogs flag.
        return feedback_answer(send_feedback(c.state().blocking, std::move(c.arg<std::string>(0)),
                                             std::move(c.arg<std::string>(1)), std::move(c.arg<std::string>(2)),
                                             c.arg<bool>(3)));
      },
  });
  // The one row with async false: it carries sync_body instead of body, so bound() checks
  // sync_body. collect_command_types gives it no success-or-error result form.
  rows.push_back({
      .name = "open_settings_window",
      .context = kApp,
      .async = false,
      .sync_body = [](CommandCall& c) { return commands::open_settings_window(c.app()); },
  });
  return rows;
}

}  // namespace

// Each row is indexed by name. The keys copy the rows' name views, so they point at the same
// characters as the rows, not into the vector. emplace does not overwrite, so a duplicate name
// would keep the earlier row's index and the later row could never be found.
CommandTable::CommandTable(std::vector<CommandRow> rows) : rows_(std::move(rows)) {
  for (std::size_t i = 0; i < rows_.size(); ++i) index_.emplace(rows_[i].name, i);
}

// The pointer addresses rows_ directly. Nothing after construction adds or removes rows, so it
// stays valid as long as the table does.
const CommandRow* CommandTable::find(std::string_view name) const {
  const auto it = index_.find(name);
  return it == index_.end() ? nullptr : &rows_[it->second];
}

// Mutable twin of find, used only by bind and bind_sync.
CommandRow* CommandTable::find_row(std::string_view name) {
  const auto it = index_.find(name);
  return it == index_.end() ? nullptr : &rows_[it->second];
}

// A missing name or a sync row is refused, so a sync row never receives an async body. An existing
// body is replaced.
bool CommandTable::bind(std::string_view name, CommandBody body) {
  CommandRow* row = find_row(name);
  if (!row || !row->async) return false;
  row->body = std::move(body);
  return true;
}

// Mirror of bind: only a non-async row takes a sync body.
bool CommandTable::bind_sync(std::string_view name, SyncCommandBody body) {
  CommandRow* row = find_row(name);
  if (!row || row->async) return false;
  row->sync_body = std::move(body);
  return true;
}

const CommandTable& command_table() {
  // A function-local static is built on the first call, with initialisation that the language
  // makes thread-safe. The table is const, so binding needs a copy.
  static const CommandTable table(declare_commands());
  return table;
}

}  // namespace ovrel

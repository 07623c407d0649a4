#pragma once

#include <cstddef>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "commands/command_call.h"
#include "models/type_description.h"

namespace ovrel {

// Argument types as the page sends them, each read with the JSON reader of its kind.
enum class ArgType {
  Text,
  Unsigned,          // a non-negative integer; an index
  OptionalUnsigned,  // the same, or null, or no key at all
  Signed64,
  Boolean,
  AppConfig,
  ControlTargetInput,
  AdoptInput,
};

struct CommandArg {
  std::string_view key;   // camelCase, as the page sends it
  std::string_view name;  // the parameter's own snake_case name, as the descriptions give it
  ArgType type;
};

// What the host adds besides the page's arguments.
enum CommandNeeds : unsigned { kNoContext = 0, kStateContext = 1, kAppContext = 2 };

// Describes a result, registering the named types it meets.
using DescribeType = TypeDescription (*)(TypeCatalogue& catalogue);

// One command: the dispatcher and the type descriptions both read these rows.
struct CommandRow {
  std::string_view name;
  std::string_view doc;  // source lines joined by line feeds, each beginning with one blank
  std::vector<CommandArg> args;
  unsigned context = kNoContext;
  DescribeType result = nullptr;  // null: nothing, answered as JSON null
  bool async = true;
  // Set per command by its own module; a row without one answers "Command {} not found".
  CommandBody body;
  SyncCommandBody sync_body;  // for the one row that is not async

  bool bound() const { return async ? static_cast<bool>(body) : static_cast<bool>(sync_body); }
};

// The program's commands, in their fixed order, found by exact name.
class CommandTable {
 public:
  explicit CommandTable(std::vector<CommandRow> rows);

  const std::vector<CommandRow>& rows() const { return rows_; }
  // Exact, whole, case-sensitive match; null for any other name.
  const CommandRow* find(std::string_view name) const;
  // Sets the body of the named row; false when no row has that name or the row is not async.
  bool bind(std::string_view name, CommandBody body);
  bool bind_sync(std::string_view name, SyncCommandBody body);

 private:
  CommandRow* find_row(std::string_view name);

  std::vector<CommandRow> rows_;
  std::unordered_map<std::string_view, std::size_t> index_;
};

// The 33 commands with the bodies bound so far. Built once; copy it to bind bodies of your own.
const CommandTable& command_table();

}  // namespace ovrel

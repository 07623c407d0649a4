#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "base/app_error.h"
#include "models/resolume_composition.h"

namespace ovrel {

// Where the reader of incoming messages hands on what the connection does not finish itself. The state
// worker and the parameter service sit above the connection, so they are plugged in here at start-up.
struct IncomingMessageSinks {
  // Queues ApplyBroadcast {broadcast_id, composition, session_gen} on the state worker's queue, waiting
  // for room; false when the queue is closed.
  using QueueApplyBroadcast = std::function<boost::asio::awaitable<bool>(
      std::optional<std::uint64_t> broadcast_id, std::unique_ptr<Composition> composition, std::uint64_t session_gen)>;
  // Copies a parameter change of one effect copy of a Control to its other copies. The reader calls it in
  // the order the updates arrived and awaits the result on a task of its own.
  using PropagateParameter = std::function<boost::asio::awaitable<Result<void>>(
      std::string control_id, std::string parameter_path, std::int64_t source_id, boost::json::value value)>;
  // Gives one copy of a Control's parameter the newest value of the user's back: the program's own older
  // write landed over the user's change of that copy. Ordered with the propagations, as they are.
  using RestoreParameter = std::function<boost::asio::awaitable<Result<void>>(
      std::string control_id, std::string parameter_path, std::int64_t parameter_id)>;
  // A new session's first answer for one copy of a Control's parameter shows the value it held before, or
  // one the program wrote there (`held`): the copy may have missed the program's last writes. It is given
  // the user's newest value of the parameter when it holds another.
  using ReconcileParameter = std::function<boost::asio::awaitable<Result<void>>(
      std::string control_id, std::string parameter_path, std::int64_t parameter_id, boost::json::value held)>;
  using ReadComposition = std::function<Result<Composition>(std::string_view text)>;

  QueueApplyBroadcast queue_apply_broadcast;  // empty: as a closed queue
  PropagateParameter propagate_parameter;     // empty: routed changes go nowhere
  RestoreParameter restore_parameter;         // empty: as propagate_parameter
  ReconcileParameter reconcile_parameter;     // empty: such copies are left as they are
  ReadComposition read_composition;           // empty: read_composition
};

}  // namespace ovrel

#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "resolume/connection_state.h"
#include "resolume/incoming_sinks.h"

namespace ovrel {

// What one incoming text message that is valid JSON is to the program.
struct IncomingMessage {
  enum class Kind { ParameterUpdate, TypeTagged, CompositionBroadcast, MutationResponse, Other };

  Kind kind = Kind::Other;
  boost::json::object message;        // ParameterUpdate: the whole message
  std::int64_t param_id = 0;          // ParameterUpdate
  std::string text;                   // TypeTagged: its "type"; MutationResponse: its "id"
  std::optional<std::string> error;   // MutationResponse: "error" when that is a string
};

IncomingMessage classify_incoming_message(boost::json::value value);

// A copy the program's older write landed on, over the user's change, or that a new session's answer shows
// without the user's newest value, gets it once it has held what was reported this long: never while a
// person is still moving it. A move a new session's answer shows is followed once this long has passed with
// no newer move on its parameter (another copy may be in a person's hands). It only delays that one round,
// and decides nothing about any report: it can start no loop.
inline constexpr std::chrono::milliseconds kRestoreAfterQuiet{250};

// Received text is cut to this many bytes (on a character boundary) in log fields.
inline constexpr std::size_t kReceivedFieldBytes = 200;

// The reader's handling of one text message of session `generation`, `ordinal` counting the session's
// text messages from 1: a complete composition broadcast is handed to its parse task unparsed, parameter
// updates are routed to propagation unless they echo the program's own write, mutation answers are
// logged, and everything else goes to the pages as "resolume-message". False: the session is stale and
// the reader stops.
boost::asio::awaitable<bool> handle_incoming_text(const ConnectionContext& context,
                                                  std::shared_ptr<const IncomingMessageSinks> sinks,
                                                  std::uint64_t generation, std::uint64_t ordinal, std::string text);

// The handler to plug into ConnectionServices::on_text_message.
TextMessageHandler make_incoming_message_handler(std::shared_ptr<const IncomingMessageSinks> sinks);

// Runs one routed parameter change (already placed in its order by the sink) as a coroutine of its own that
// nobody awaits, and logs its failure. The sinks are kept while it runs: the work may live in them.
boost::asio::awaitable<void> propagate_task(std::shared_ptr<const IncomingMessageSinks> sinks,
                                            boost::asio::awaitable<Result<void>> propagation,
                                            std::string control_id, std::string parameter_path);

}  // namespace ovrel

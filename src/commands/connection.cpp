/*
 * Implements the connection commands as coroutines over the shared CommandState. connect refuses
 * unless the status is Disconnected, probes the REST base derived from the websocket URL for a
 * supported version, and clears the remembered unsupported version. It then points the shared REST
 * client at the new base and starts the connection, putting the previous base back if starting
 * fails. The read commands copy the status, the derived broadcast UI state or the last unsupported
 * version under their locks, then serialize the copy. check_connection uses a client of its own.
 */
#include "commands/connection.h"

#include <fmt/format.h>

#include "logging/logger.h"
#include "logging/text.h"
#include "resolume/connection.h"
#include "resolume/rest.h"
#include "resolume/version_check.h"

namespace ovrel::commands {

namespace {

// Log target for the messages this file writes.
constexpr std::string_view kTarget = "ovrel::commands::connection";

// Renders a Result<void> for the debug log: "Ok(())" on success, otherwise the error's debug text
// wrapped in "Err(...)".
std::string debug_form(const Result<void>& result) {
  return result.ok() ? std::string("Ok(())") : "Err(" + result.error().debug() + ")";
}

}  // namespace

boost::asio::awaitable<CommandOutcome> connect(const CommandState& state, std::string url) {
  OVREL_LOG_INFO(kTarget, "cmd: connect called", ("url", url));
  // The REST base is derived once and used both for the version probe and as the shared client's
  // new base.
  const std::string base = rest_base_from_ws_url(url);
  {
    // The lock is held only for this check and dropped at the block's end, so the status can still
    // change before start_connection runs; the check refuses a call made while already connected
    // or connecting.
    auto status = co_await state.connection.status->lock();
    if (*status != ConnectionStatus::Disconnected) {
      co_return CommandOutcome::failure(AppError::connection("Already connected or connecting"));
    }
  }

  // A client of its own for the probe, so the shared client keeps its old base when the version
  // check fails.
  const RestClient probe = new_rest_client(base);
  auto checking = check_resolume_version(probe, base);
  VersionCheck verdict = co_await std::move(checking);
  // An unreachable server fails the call with the checker's message as it is; neither refusing
  // branch touches the shared client or the remembered unsupported version.
  if (auto* unreachable = std::get_if<VersionUnreachable>(&verdict)) {
    co_return CommandOutcome::failure(unreachable->message);
  }
  if (auto* unsupported = std::get_if<UnsupportedVersionPayload>(&verdict)) {
    co_return CommandOutcome::failure(fmt::format("{} Resolume {} is not supported. Ovrel requires Resolume {} or later.",
                                                  "UNSUPPORTED_VERSION:", unsupported->current, unsupported->minimum));
  }

  {
    // Only a supported version gets here, so the remembered unsupported version is cleared before
    // connecting.
    auto last = co_await state.last_unsupported_version->write();
    last->reset();
  }
  std::string previous;
  std::string stored;
  {
    // `stored` holds the base as the client reports it after the set, so the later comparison uses
    // the client's own form of it.
    auto client = co_await state.rest_client->write();
    previous = client->base_url();
    set_base_url(*client, base);
    stored = client->base_url();
  }
  auto starting = start_connection(url, state.connection, state.app, state.subscriptions);
  Result<void> started = co_await std::move(starting);
  OVREL_LOG_DEBUG(kTarget, "cmd: connect result", ("result", debug_form(started)));
  // Success answers null; on failure the base is restored below before the error is returned.
  if (started.ok()) co_return CommandOutcome::null();
  {
    // Put the old base back only when nobody has changed it since.
    auto client = co_await state.rest_client->write();
    if (client->base_url() == stored) set_base_url(*client, previous);
  }
  co_return CommandOutcome::failure(started.error());
}

boost::asio::awaitable<CommandOutcome> disconnect(const CommandState& state) {
  // Waits for the shared disconnect to finish and then answers null whatever happened; nothing it
  // yields is checked.
  auto disconnecting = ovrel::disconnect(state.connection, state.app);
  co_await std::move(disconnecting);
  co_return CommandOutcome::null();
}

boost::asio::awaitable<CommandOutcome> get_connection_status(const CommandState& state) {
  ConnectionStatus now;
  {
    // Copied out under the lock, so serialization runs without holding it.
    auto status = co_await state.connection.status->lock();
    now = *status;
  }
  json::Writer w;
  serialize_connection_status(w, now);
  co_return CommandOutcome::result(w.take());
}

boost::asio::awaitable<CommandOutcome> get_broadcast_state(const CommandState& state) {
  BroadcastUiState ui;
  {
    auto tracker = co_await state.connection.broadcast_state->read();
    // The session generation is loaded atomically while the tracker's read lock is held, and both
    // feed the derived UI state.
    ui = derive_broadcast_ui_state(*tracker, state.connection.session_gen->load());
  }
  co_return CommandOutcome::result(broadcast_ui_state_to_json(ui));
}

boost::asio::awaitable<CommandOutcome> check_connection(std::string url) {
  const std::string base = rest_base_from_ws_url(url);
  const RestClient probe = new_rest_client(base);
  Result<ProductInfo> product = co_await get_product_info(probe);
  // The failure text names the REST base and passes through redact_url_credentials, so credentials
  // embedded in the URL stay out of the answer.
  if (!product.ok()) {
    co_return CommandOutcome::failure(log::redact_url_credentials(fmt::format(
        "Cannot reach Resolume at {}. Is 'Enable Webserver & REST API' on? ({})", base, product.error().display())));
  }
  co_return CommandOutcome::result(product_info_to_json(*product));
}

boost::asio::awaitable<CommandOutcome> get_last_unsupported_version(const CommandState& state) {
  std::optional<UnsupportedVersionPayload> payload;
  {
    auto last = co_await state.last_unsupported_version->read();
    payload = *last;
  }
  // Null when no unsupported version is remembered, for example before any refused connect or
  // after a later connect passed the version check.
  co_return payload ? CommandOutcome::result(unsupported_version_payload_to_json(*payload)) : CommandOutcome::null();
}

}  // namespace ovrel::commands

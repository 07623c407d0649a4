/*
 * Runs the parse of each composition broadcast on its own spawned task, so that only the newest
 * parse per connection reaches the apply queue. dispatch_composition_broadcast locks the
 * connection's parse_slot and aborts any parse of the same or an older generation. It then spawns
 * parse_composition_broadcast and locks the slot again to record the new task and its generation.
 * The parse task reads the text, on a blocking executor when one is given, then checks the shared
 * session_gen counter and its abort token before queueing.
 */
#include "resolume/broadcast_dispatch.h"

#include <utility>

#include "logging/logger.h"
#include "runtime/run_blocking.h"

namespace ovrel {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "ovrel::resolume::connection";

// A sink's read_composition hook, when set, replaces the default reader.
Result<Composition> read_broadcast(const IncomingMessageSinks& sinks, std::string_view text) {
  if (sinks.read_composition) return sinks.read_composition(text);
  return read_composition(text);
}

}  // namespace

asio::awaitable<void> parse_composition_broadcast(std::shared_ptr<const IncomingMessageSinks> sinks,
                                                  std::shared_ptr<std::atomic<std::uint64_t>> session_gen,
                                                  std::string text, std::uint64_t generation,
                                                  std::optional<std::uint64_t> broadcast_id,
                                                  runtime::AbortToken token, asio::any_io_executor reading) {
  // Both branches below assign parsed before it is checked, so this initial error is never the one
  // that gets logged.
  Result<Composition> parsed = AppError::internal("not read");
  if (reading) {
    // The job owns what it reads: an aborted task stops waiting, but the job still runs to its end.
    auto source = std::make_shared<const std::string>(std::move(text));
    auto off_the_session =
        runtime::run_blocking(reading, [sinks, source] { return read_broadcast(*sinks, *source); });
    parsed = co_await std::move(off_the_session);
  } else {
    // Without a blocking executor the read runs inline, occupying this coroutine's executor until
    // the parse ends.
    parsed = read_broadcast(*sinks, text);
  }
  if (!parsed) {
    OVREL_LOG_ERROR(kTarget, "ws: failed to parse composition broadcast", ("error", parsed.error()));
    co_return;
  }
  // Releases the raw text's buffer, since only the parsed composition is needed from here on.
  // Swapping with an empty string frees the capacity, which clear() would keep.
  std::string().swap(text);
  // The generation is checked after the parse because the session may have been replaced while it
  // ran. A parse started at generation 4 that finishes after session_gen moved to 5 is dropped.
  const std::uint64_t current = session_gen->load();
  if (current != generation) {
    OVREL_LOG_DEBUG(kTarget, "ws: dropped stale composition broadcast after parse", ("session_gen", generation),
                    ("current_gen", current));
    co_return;
  }
  // The parse itself cannot be interrupted: a newer broadcast that superseded it wins here.
  if (token.aborted() || !sinks->queue_apply_broadcast) co_return;
  auto composition = std::make_unique<Composition>(std::move(*parsed));
  // A closed queue drops the broadcast without a word.
  asio::awaitable<bool> queueing = sinks->queue_apply_broadcast(broadcast_id, std::move(composition), generation);
  const bool queued = co_await std::move(queueing);
  (void)queued;
}

asio::awaitable<void> dispatch_composition_broadcast(std::optional<std::uint64_t> broadcast_id,
                                                     const ConnectionContext& context, std::string text,
                                                     std::uint64_t generation,
                                                     std::shared_ptr<const IncomingMessageSinks> sinks) {
  OVREL_LOG_DEBUG(kTarget, "ws: composition broadcast received", ("bytes", text.size()));
  {
    // The first lock clears out an older parse before spawning, so the superseded parse stops as
    // early as possible.
    auto slot = co_await context.parse_slot->lock();
    if (slot->task) {
      // A reader of an older session never aborts a newer session's parse: owner_gen 5 with
      // generation 4 returns here. Equal generations fall through, so a newer broadcast of the
      // same session supersedes the previous one.
      if (slot->owner_gen > generation) {
        OVREL_LOG_DEBUG(kTarget, "ws: stale reader skipped broadcast \u2014 slot owned by newer session",
                        ("session_gen", generation), ("owner_gen", slot->owner_gen));
        co_return;
      }
      // The handle is moved out and the slot emptied before abort, so the slot never keeps an
      // aborted task.
      runtime::TaskHandle<void> previous = std::move(*slot->task);
      slot->task.reset();
      previous.abort();
      OVREL_LOG_DEBUG(kTarget, "ws: aborted previous broadcast parse (superseded)");
    }
  }

  // The task is spawned while no lock is held, so the slot may change before the second lock; that
  // is why it is checked again below.
  runtime::TaskHandle<void> parse = runtime::spawn(
      context.services->executor,
      [sinks = std::move(sinks), session_gen = context.session_gen, text = std::move(text), generation,
       broadcast_id, reading = context.services->blocking_executor](runtime::AbortToken token) mutable {
        return parse_composition_broadcast(std::move(sinks), std::move(session_gen), std::move(text), generation,
                                           broadcast_id, std::move(token), std::move(reading));
      });

  auto slot = co_await context.parse_slot->lock();
  // Another reader may have claimed the slot with a newer generation while this one was spawning,
  // and then this parse is aborted. An equal or older owner does not trigger this.
  if (slot->task && slot->owner_gen > generation) {
    parse.abort();
    OVREL_LOG_DEBUG(kTarget, "ws: stale reader aborted self-spawned parse \u2014 newer session owns slot",
                    ("session_gen", generation), ("owner_gen", slot->owner_gen));
    co_return;
  }
  // A handle found here is let go without aborting its task.
  slot->owner_gen = generation;
  slot->task = std::move(parse);
}

}  // namespace ovrel

/*
 * Turns signals on a one-slot channel into debounced writes of the whole active project.
 * request_autosave posts a change signal without waiting. flush_autosave sends a signal that
 * carries a oneshot reply sender and awaits the reply. autosave_worker takes a first signal and
 * keeps taking more until the delay ends or a flush arrives. Then, under the files lock, it
 * snapshots the project and writes it when a change was signalled or the snapshot differs from
 * `saved`. Flush replies go out after that attempt, whether it wrote, skipped or failed.
 */
#include "storage/persistence_worker.h"

#include <vector>

#include "logging/logger.h"
#include "runtime/timer.h"
#include "storage/persistence.h"

namespace ovrel {

std::pair<AutosaveSender, AutosaveReceiver> make_autosave_channel() {
  return runtime::make_channel<AutosaveSignal>(kAutosaveChannelCapacity);
}

void request_autosave(AutosaveSender& tx) { (void)tx.try_send(AutosaveSignal{}); }

boost::asio::awaitable<void> flush_autosave(AutosaveSender tx) {
  // Named objects, not temporaries or structured bindings: GCC 12 mishandles both around co_await and
  // would drop the reply half early.
  auto reply = runtime::make_oneshot<bool>();
  runtime::OneshotReceiver<bool> done_rx = std::move(reply.second);
  AutosaveSignal request{std::move(reply.first)};
  // A failed send means the worker's receiving end is gone and nobody would answer, so return
  // instead of awaiting `done_rx`.
  const bool sent = co_await tx.send(std::move(request));
  if (!sent) co_return;
  co_await done_rx.receive();
}

namespace {

using Clock = std::chrono::steady_clock;
using Flushes = std::vector<runtime::OneshotSender<bool>>;

// Only flush signals carry a reply sender; a plain change signal adds nothing to `flushes`.
void collect(AutosaveSignal& signal, Flushes& flushes) {
  if (signal.flushed) flushes.push_back(std::move(*signal.flushed));
}

}  // namespace

boost::asio::awaitable<void> autosave_worker(AutosaveReceiver rx, ActiveProjectCells cells,
                                             boost::asio::any_io_executor blocking, AutosaveOptions options) {
  ProjectWriter write = options.write;
  if (!write) {
    write = [blocking](Project project) { return persistence::write_project_file(blocking, std::move(project)); };
  }

  // What the file holds as far as this run knows: the project as loaded, then each successful write.
  Project saved = co_await snapshot_active_project(cells);
  for (;;) {
    auto first = co_await rx.receive();
    // An empty receive means the channel is closed and drained, which ends the worker.
    if (!first) co_return;
    Flushes flushes;
    // A change signal always writes; a flush alone writes only what differs from the file.
    bool signalled = !first->flushed;
    collect(*first, flushes);

    // The delay, during which further signals are taken as they come; a flush ends it early.
    bool closed = false;
    const auto deadline = Clock::now() + options.delay;
    // The wait runs only while no flush is collected. With a 500 ms delay, a change at t=0 and a
    // flush at t=100 ms end the wait at 100 ms.
    while (flushes.empty()) {
      const auto remaining = deadline - Clock::now();
      if (remaining <= Clock::duration::zero()) break;
      auto next = co_await runtime::with_timeout(rx.receive(), remaining);
      // An empty `with_timeout` result means the remaining time ran out.
      if (!next) break;
      // A receive that completed empty means the channel closed; signals already taken are still
      // written before the worker returns.
      if (!*next) {
        closed = true;
        break;
      }
      signalled = signalled || !(**next).flushed;
      collect(**next, flushes);
    }
    // Signals that queued after the wait join this write instead of starting another delay.
    while (auto more = rx.try_receive()) {
      signalled = signalled || !more->flushed;
      collect(*more, flushes);
    }

    {
      // Snapshot and write both happen under the lock, so no other holder of this lock acts
      // between them.
      auto files = co_await cells.files->lock();
      Project project = co_await snapshot_active_project(cells);
      if (cells.protected_files->contains(project.name)) {
        OVREL_LOG_WARN("ovrel::persistence_worker", "auto-save skipped: project file left as found at start",
                       ("project", project.name));
      } else if (signalled || project != saved) {
        // A copy is kept because `project` is moved into `write`. `saved` changes only on success,
        // so after a failure a later flush still sees a difference and tries again.
        Project written = project;
        if (auto result = co_await write(std::move(project)); !result) {
          OVREL_LOG_ERROR("ovrel::persistence_worker", "auto-save failed", ("error", result.error()));
        } else {
          saved = std::move(written);
        }
      }
    }
    for (auto& flush : flushes) flush.send(true);
    // `closed` is acted on only after the replies, so flushers waiting at close are still
    // answered.
    if (closed) co_return;
  }
}

AutosaveWorker start_autosave_worker(const boost::asio::any_io_executor& executor,
                                     boost::asio::any_io_executor blocking, ActiveProjectCells cells,
                                     AutosaveOptions options) {
  auto [tx, rx] = make_autosave_channel();
  auto task = runtime::spawn(executor, [rx = std::move(rx), cells = std::move(cells), blocking = std::move(blocking),
                                        options = std::move(options)]() mutable {
    return autosave_worker(std::move(rx), std::move(cells), std::move(blocking), std::move(options));
  });
  return AutosaveWorker{std::move(tx), std::move(task)};
}

}  // namespace ovrel

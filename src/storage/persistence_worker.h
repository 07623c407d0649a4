#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/app_error.h"
#include "models/project.h"
#include "runtime/channel.h"
#include "runtime/oneshot.h"
#include "runtime/task.h"
#include "storage/active_project.h"

// Auto-save: bursts of changes to the active project become one write of the whole project, made by a
// long-lived worker so the code that changes the project never waits for the disk.
namespace ovrel {

inline constexpr std::chrono::milliseconds kAutosaveDelay{500};
inline constexpr std::size_t kAutosaveChannelCapacity = 1;

// A plain change signal, or (with `flushed`) a request to write at once and be told when it is done.
struct AutosaveSignal {
  std::optional<runtime::OneshotSender<bool>> flushed;
};
using AutosaveSender = runtime::Sender<AutosaveSignal>;
using AutosaveReceiver = runtime::Receiver<AutosaveSignal>;

std::pair<AutosaveSender, AutosaveReceiver> make_autosave_channel();

// Never waits and never fails: a signal already waiting stands for this one, and a closed channel means
// nobody is saving any more.
void request_autosave(AutosaveSender& tx);

// Writes the active project now if it has unsaved changes, cutting a pending delay short, and returns
// once that write (and any under way) is finished. For the program's close, so the last edits are not
// lost and an unchanged project is not written. Returns at once when the worker is gone.
boost::asio::awaitable<void> flush_autosave(AutosaveSender tx);

using ProjectWriter = std::function<boost::asio::awaitable<Result<void>>(Project)>;

struct AutosaveOptions {
  std::chrono::steady_clock::duration delay = kAutosaveDelay;
  // Empty: write_project_file on the blocking pool.
  ProjectWriter write;
};

// The worker's body; ends when the channel is closed and empty. Each signal: wait `delay`, take the
// signals that came meanwhile, then under the project-files lock copy the three cells and write them; a
// failure logs ERROR "auto-save failed" and waits for the next signal. A flush without a change signal
// writes only when the copy differs from the last one written (or, before any write, from the cells as
// the worker found them). A protected file (`ActiveProjectCells::protected_files`) is never written: WARN
// instead.
boost::asio::awaitable<void> autosave_worker(AutosaveReceiver rx, ActiveProjectCells cells,
                                             boost::asio::any_io_executor blocking, AutosaveOptions options = {});

// Creates the channel and starts the worker on `executor`; the sender is the one the state worker signals.
struct AutosaveWorker {
  AutosaveSender tx;
  runtime::TaskHandle<void> task;
};
AutosaveWorker start_autosave_worker(const boost::asio::any_io_executor& executor,
                                     boost::asio::any_io_executor blocking, ActiveProjectCells cells,
                                     AutosaveOptions options = {});

}  // namespace ovrel

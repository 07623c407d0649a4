/*
 * Runs the update flow as coroutines on the configured executor. It checks the manifest and shows
 * "Update Available"; if the user accepts, a spawned task downloads, verifies and installs the
 * package, then offers a restart. An atomic flag shared by every flow task admits one flow at a
 * time. The task that sets it wraps it in an InFlight guard, which passes by shared pointer
 * through the dialog completion and the install task. Whoever ends the flow releases the guard,
 * and dropping its last holder releases it too, so each exit path clears the flag.
 */
#include "app/update/update_check.h"

#include <atomic>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "logging/logger.h"
#include "runtime/task.h"

namespace ovrel {

namespace {

constexpr std::string_view kTarget = "ovrel::menu";
constexpr std::string_view kParentWindow = "main";

}  // namespace

struct UpdateFlow::Shared {
  explicit Shared(UpdateFlowOptions o) : options(std::move(o)) {}
  UpdateFlowOptions options;
  // Held by pointer so a guard can still clear it after the Shared it came from is gone.
  std::shared_ptr<std::atomic<bool>> update_in_flight = std::make_shared<std::atomic<bool>>(false);
};

namespace {

using Shared = UpdateFlow::Shared;

// Holds the in-flight flag for one flow and clears it once: when told to, or when the last holder is
// dropped (a dialog that could not be shown, a task ended by shutdown), so the flag can never stick.
class InFlight {
 public:
  explicit InFlight(std::shared_ptr<std::atomic<bool>> flag) : flag_(std::move(flag)) {}
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
  ~InFlight() { release(); }

  void release() {
    // The exchange makes release idempotent. An explicit release followed by the destructor stores
    // false only once, so it cannot clear the flag again after a later flow has set it.
    if (!released_.exchange(true)) flag_->store(false, std::memory_order_release);
  }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
  std::atomic<bool> released_{false};
};

using InFlightGuard = std::shared_ptr<InFlight>;

void show(const Shared& shared, MessageDialog dialog, MessageAnswer done = [](std::optional<std::size_t>) {}) {
  // Without a dialog service, the dialog and its completion are dropped unshown; a completion
  // holding the guard then frees it.
  if (shared.options.app.dialogs) shared.options.app.dialogs->show_message(std::move(dialog), std::move(done));
}

void show_update_error_dialog(const Shared& shared, std::string text) {
  show(shared, MessageDialog{"Update", std::move(text), MessageKind::Error, {}, std::string(kParentWindow)});
}

// Answer 0 is the first button, "Update" or "Restart Now". No answer counts as a refusal.
bool accepted(const std::optional<std::size_t>& answer) { return answer && *answer == 0; }

boost::asio::awaitable<void> install_update(std::shared_ptr<Shared> shared, std::shared_ptr<const Updater> updater,
                                            AvailableUpdate update, InFlightGuard guard) {
  // download verifies both signatures before returning, so install only ever receives a verified
  // package.
  auto downloading = updater->download(std::move(update), shared->options.blocking);
  auto package = co_await std::move(downloading);
  Result<void> installed;
  if (package.ok()) {
    auto installing = shared->options.installer->install(std::move(*package));
    installed = co_await std::move(installing);
  } else {
    installed = std::move(package).error();
  }

  if (installed.ok()) {
    OVREL_LOG_INFO(kTarget, "update: install succeeded");
    // Captures only the host, not Shared, so the open dialog keeps nothing of the flow alive.
    auto restart_on_confirm = [host = shared->options.app.host](std::optional<std::size_t> answer) {
      if (accepted(answer) && host) host->restart();
    };
    show(*shared,
         MessageDialog{"Update Ready", "Update installed. Restart now to apply.", MessageKind::Info,
                       {"Restart Now", "Later"}, std::string(kParentWindow)},
         std::move(restart_on_confirm));
  } else {
    const std::string error = installed.error().message();
    OVREL_LOG_ERROR(kTarget, "update: install failed", ("error", error));
    show_update_error_dialog(*shared, "Failed to install update: " + error);
  }
  // "Update Ready" stays open on its own: a new check may start while it is up.
  guard->release();
}

void offer_update(const std::shared_ptr<Shared>& shared, std::shared_ptr<const Updater> updater,
                  AvailableUpdate update, InFlightGuard guard) {
  const std::string text = fmt::format("Version {} is available. Download and install?", update.version);
  // The dialogs are the flow's own, so their completions hold it weakly: no cycle while one is open.
  auto on_update_answer = [weak = std::weak_ptr<Shared>(shared), updater,
                           update = std::make_shared<AvailableUpdate>(std::move(update)),
                           guard](std::optional<std::size_t> answer) {
    // If the flow is gone by the time the user answers, nothing is installed and the flag is
    // cleared.
    std::shared_ptr<Shared> shared = weak.lock();
    if (!accepted(answer) || !shared) {
      guard->release();
      return;
    }
    // The install runs as a task of its own with its own copy of the update. The guard travels
    // with it, so the flag stays set until installation ends.
    runtime::spawn(shared->options.executor, [shared, updater, update = *update, guard]() {
      return install_update(shared, updater, update, guard);
    });
  };
  show(*shared,
       MessageDialog{"Update Available", text, MessageKind::Info, {"Update", "Later"}, std::string(kParentWindow)},
       std::move(on_update_answer));
}

boost::asio::awaitable<void> check_for_updates_task(std::shared_ptr<Shared> shared, UpdateCheckMode mode) {
  // exchange returns the old value. True means another flow holds the flag, and this check ends
  // without touching it.
  if (shared->update_in_flight->exchange(true, std::memory_order_acq_rel)) {
    OVREL_LOG_INFO(kTarget, "update: check already in flight, skipping");
    co_return;
  }
  // Created only after winning the flag. Every co_return below drops the guard and so clears the
  // flag.
  auto guard = std::make_shared<InFlight>(shared->update_in_flight);
  const bool silent = mode == UpdateCheckMode::Silent;

  auto built = Updater::build(shared->options.settings, shared->options.current_version);
  if (!built.ok()) {
    const std::string error = built.error().message();
    if (silent) {
      OVREL_LOG_WARN(kTarget, "update: failed to build updater", ("error", error));
    } else {
      show_update_error_dialog(*shared, "Failed to check: " + error);
    }
    co_return;
  }
  // Held by shared pointer because the install task outlives this coroutine.
  auto updater = std::make_shared<const Updater>(std::move(*built));

  auto checked = co_await updater->check();
  if (!checked.ok()) {
    const std::string error = checked.error().message();
    if (silent) {
      OVREL_LOG_WARN(kTarget, "update: check failed", ("error", error));
    } else {
      show_update_error_dialog(*shared, "Failed to check for updates: " + error);
    }
    co_return;
  }
  // An ok result with no value means the manifest's version is not newer than the running one.
  if (!checked->has_value()) {
    if (silent) {
      OVREL_LOG_INFO(kTarget, "update: up to date");
    } else {
      show(*shared, MessageDialog{"Update", fmt::format("{} is up to date.", shared->options.product_name),
                                  MessageKind::Info, {}, std::string(kParentWindow)});
    }
    co_return;
  }
  // The guard passes on to the dialog's completion, so this coroutine's end no longer clears the
  // flag.
  offer_update(shared, std::move(updater), std::move(**checked), std::move(guard));
}

}  // namespace

UpdateFlow::UpdateFlow(UpdateFlowOptions options) : shared_(std::make_shared<Shared>(std::move(options))) {}

void UpdateFlow::check_for_updates(UpdateCheckMode mode) {
  runtime::spawn(shared_->options.executor, [shared = shared_, mode]() { return check_for_updates_task(shared, mode); });
}

boost::asio::awaitable<void> UpdateFlow::run_check(UpdateCheckMode mode) {
  // Awaited in the caller's own coroutine instead of spawned, so the caller resumes once the check
  // part ends.
  auto check = check_for_updates_task(shared_, mode);
  co_await std::move(check);
}

bool UpdateFlow::in_flight() const { return shared_->update_in_flight->load(std::memory_order_acquire); }

}  // namespace ovrel

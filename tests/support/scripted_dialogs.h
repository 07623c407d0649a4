#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "events/host_actions.h"

namespace ovrel::testing {

// Native dialogs as a test scripts them: every message dialog is recorded; one whose title has a script
// is answered at once, others stay open until the test answers them. Completions run on a thread of the
// fake's own, never on the caller's stack, as a native dialog's do. File pickers are cancelled.
class ScriptedDialogs : public Dialogs {
 public:
  ScriptedDialogs();
  ~ScriptedDialogs() override;

  // Dialogs with this title answer with the button at `answer` (0 accepts), or as closed (nothing).
  void script(std::string title, std::optional<std::size_t> answer);
  // Dialogs with this title are dropped unshown, their completion with them.
  void refuse(std::string title);

  void show_message(MessageDialog dialog, MessageAnswer done) override;
  void pick_file_to_open(FileDialog dialog, FileAnswer done) override;
  void pick_file_to_save(FileDialog dialog, FileAnswer done) override;

  std::vector<MessageDialog> shown() const;
  // "Title | text" per dialog shown, in order.
  std::vector<std::string> shown_lines() const;
  bool wait_for_shown(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Answers the oldest open dialog with this title; false when none is open.
  bool answer(const std::string& title, std::optional<std::size_t> answer);
  std::size_t open_count() const;
  // Forgets the open dialogs and their completions unanswered, as a host going away does.
  void drop_open();
  // Until every answer given so far has run its completion.
  bool wait_answered(std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  struct State {
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::map<std::string, std::optional<std::size_t>> scripts;
    std::vector<std::string> refused;
    std::vector<MessageDialog> shown;
    std::vector<std::pair<std::string, MessageAnswer>> open;
    std::deque<std::function<void()>> jobs;
    std::size_t running = 0;
    bool stopping = false;

    void deliver(MessageAnswer done, std::optional<std::size_t> answer);  // with `mutex` held
  };
  // Shared with the thread, which may outlive this object when a completion drops it.
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::thread thread_;
};

// Host actions that count what was asked of them.
class RecordingHostActions : public HostActions {
 public:
  void rebuild_menu(std::function<void()> done) override {
    ++rebuilds;
    if (done) done();
  }
  Result<void> show_settings_window() override {
    ++settings_windows;
    return {};
  }
  void restart() override { ++restarts; }

  std::atomic<int> rebuilds{0};
  std::atomic<int> settings_windows{0};
  std::atomic<int> restarts{0};
};

}  // namespace ovrel::testing

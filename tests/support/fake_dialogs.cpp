/*
 * Answers message dialogs from a script keyed by title, or keeps them open until a test answers
 * them by title, and runs every completion on one worker thread, never on the caller's stack. Each
 * show, answer and file call queues a job under mutex_. The thread started in the constructor pops
 * the jobs in order and runs them with the lock released. running_ and the condition variable let
 * a test wait until every delivered answer has run. File dialogs are always cancelled.
 */
#include "support/fake_dialogs.h"

#include <algorithm>

namespace ovrel::testing {

ScriptedDialogs::ScriptedDialogs() {
  thread_ = std::thread([this] {
    std::unique_lock lock(mutex_);
    for (;;) {
      // On stop the worker still runs every queued job, and returns only once the queue is empty.
      changed_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      ++running_;
      // Unlocked while the completion runs, so the completion may show another dialog, which takes
      // mutex_ again.
      lock.unlock();
      job();
      // Destroying the completion before running_ drops means wait_answered cannot return while it
      // still holds something.
      job = nullptr;  // what the completion held goes before the answer counts as delivered
      lock.lock();
      --running_;
      changed_.notify_all();
    }
  });
}

ScriptedDialogs::~ScriptedDialogs() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void ScriptedDialogs::script(std::string title, std::optional<std::size_t> answer) {
  std::lock_guard lock(mutex_);
  scripts_[std::move(title)] = answer;
}

void ScriptedDialogs::refuse(std::string title) {
  std::lock_guard lock(mutex_);
  refused_.push_back(std::move(title));
}

// Caller holds mutex_. The answer runs later on the worker, never inside show_message or answer.
void ScriptedDialogs::deliver(MessageAnswer done, std::optional<std::size_t> answer) {
  jobs_.push_back([done = std::move(done), answer] { done(answer); });
  changed_.notify_all();
}

void ScriptedDialogs::show_message(MessageDialog dialog, MessageAnswer done) {
  std::lock_guard lock(mutex_);
  // A refused title is neither recorded nor answered: its completion is dropped without being
  // called.
  if (std::find(refused_.begin(), refused_.end(), dialog.title) != refused_.end()) return;
  shown_.push_back(dialog);
  auto script = scripts_.find(dialog.title);
  if (script != scripts_.end()) {
    deliver(std::move(done), script->second);
  } else {
    // Unscripted dialogs stay open, in the order shown, until answer names their title or
    // drop_open discards them.
    open_.emplace_back(dialog.title, std::move(done));
  }
  changed_.notify_all();
}

void ScriptedDialogs::pick_file_to_open(FileDialog, FileAnswer done) {
  std::lock_guard lock(mutex_);
  jobs_.push_back([done = std::move(done)] { done(std::nullopt); });
  changed_.notify_all();
}

void ScriptedDialogs::pick_file_to_save(FileDialog, FileAnswer done) {
  std::lock_guard lock(mutex_);
  jobs_.push_back([done = std::move(done)] { done(std::nullopt); });
  changed_.notify_all();
}

std::vector<MessageDialog> ScriptedDialogs::shown() const {
  std::lock_guard lock(mutex_);
  return shown_;
}

std::vector<std::string> ScriptedDialogs::shown_lines() const {
  std::vector<std::string> lines;
  for (const auto& d : shown()) lines.push_back(d.title + " | " + d.text);
  return lines;
}

bool ScriptedDialogs::wait_for_shown(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return shown_.size() >= count; });
}

bool ScriptedDialogs::answer(const std::string& title, std::optional<std::size_t> answer) {
  std::lock_guard lock(mutex_);
  // With several open dialogs of one title, the earliest shown is answered first.
  auto it = std::find_if(open_.begin(), open_.end(), [&](const auto& o) { return o.first == title; });
  if (it == open_.end()) return false;
  deliver(std::move(it->second), answer);
  open_.erase(it);
  return true;
}

std::size_t ScriptedDialogs::open_count() const {
  std::lock_guard lock(mutex_);
  return open_.size();
}

// The completions are destroyed outside the lock, without being called, so nothing they own is
// released while mutex_ is held.
void ScriptedDialogs::drop_open() {
  std::vector<std::pair<std::string, MessageAnswer>> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(open_);
  }
}

bool ScriptedDialogs::wait_answered(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // True once no job is queued and none is running. An answer delivered after this returns needs a
  // new wait.
  return changed_.wait_for(lock, limit, [&] { return jobs_.empty() && running_ == 0; });
}

}  // namespace ovrel::testing

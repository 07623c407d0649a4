/*
 * Scripted message dialogs: show_message and answer queue completions as jobs, and one worker
 * thread started in the constructor runs them in order with the mutex released. The object and the
 * thread share State through a shared_ptr, so the thread can go on running a completion that
 * destroys this object. running counts the job in progress, so wait_answered sees a completion as
 * done only after it has returned and its captures are gone.
 */
#include "support/scripted_dialogs.h"

#include <algorithm>

namespace ovrel::testing {

ScriptedDialogs::ScriptedDialogs() {
  // Captures the shared state by value, not this, so the thread never touches the object after it
  // may be gone.
  thread_ = std::thread([state = state_] {
    std::unique_lock lock(state->mutex);
    for (;;) {
      state->changed.wait(lock, [&] { return state->stopping || !state->jobs.empty(); });
      // Reached with jobs empty only when stopping: jobs queued before the destructor still run
      // before the thread ends.
      if (state->jobs.empty()) return;
      auto job = std::move(state->jobs.front());
      state->jobs.pop_front();
      ++state->running;
      // Unlocked so a completion can call back into these dialogs without deadlocking on the
      // mutex.
      lock.unlock();
      job();
      job = nullptr;  // what the completion held goes before the answer counts as delivered
      lock.lock();
      --state->running;
      state->changed.notify_all();
    }
  });
}

ScriptedDialogs::~ScriptedDialogs() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->changed.notify_all();
  // A completion may drop the last owner of these dialogs on their own thread.
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

void ScriptedDialogs::State::deliver(MessageAnswer done, std::optional<std::size_t> answer) {
  jobs.push_back([done = std::move(done), answer] { done(answer); });
  changed.notify_all();
}

void ScriptedDialogs::script(std::string title, std::optional<std::size_t> answer) {
  std::lock_guard lock(state_->mutex);
  state_->scripts[std::move(title)] = answer;
}

void ScriptedDialogs::refuse(std::string title) {
  std::lock_guard lock(state_->mutex);
  state_->refused.push_back(std::move(title));
}

void ScriptedDialogs::show_message(MessageDialog dialog, MessageAnswer done) {
  std::lock_guard lock(state_->mutex);
  State& s = *state_;
  // A refused dialog is neither recorded nor answered; its completion is destroyed here uncalled.
  if (std::find(s.refused.begin(), s.refused.end(), dialog.title) != s.refused.end()) return;
  s.shown.push_back(dialog);
  auto script = s.scripts.find(dialog.title);
  if (script != s.scripts.end()) {
    s.deliver(std::move(done), script->second);
  } else {
    // Appended at the back, so answer() finds the oldest open dialog of a title first.
    s.open.emplace_back(dialog.title, std::move(done));
  }
  s.changed.notify_all();
}

// File pickers always answer as cancelled, through the same job queue as message answers.
void ScriptedDialogs::pick_file_to_open(FileDialog, FileAnswer done) {
  std::lock_guard lock(state_->mutex);
  state_->jobs.push_back([done = std::move(done)] { done(std::nullopt); });
  state_->changed.notify_all();
}

void ScriptedDialogs::pick_file_to_save(FileDialog, FileAnswer done) {
  std::lock_guard lock(state_->mutex);
  state_->jobs.push_back([done = std::move(done)] { done(std::nullopt); });
  state_->changed.notify_all();
}

std::vector<MessageDialog> ScriptedDialogs::shown() const {
  std::lock_guard lock(state_->mutex);
  return state_->shown;
}

std::vector<std::string> ScriptedDialogs::shown_lines() const {
  std::vector<std::string> lines;
  for (const auto& d : shown()) lines.push_back(d.title + " | " + d.text);
  return lines;
}

bool ScriptedDialogs::wait_for_shown(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, limit, [&] { return state_->shown.size() >= count; });
}

bool ScriptedDialogs::answer(const std::string& title, std::optional<std::size_t> answer) {
  std::lock_guard lock(state_->mutex);
  auto& open = state_->open;
  auto it = std::find_if(open.begin(), open.end(), [&](const auto& o) { return o.first == title; });
  if (it == open.end()) return false;
  state_->deliver(std::move(it->second), answer);
  open.erase(it);
  return true;
}

std::size_t ScriptedDialogs::open_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->open.size();
}

void ScriptedDialogs::drop_open() {
  std::vector<std::pair<std::string, MessageAnswer>> dropped;
  {
    std::lock_guard lock(state_->mutex);
    // Swapped out under the lock, the completions are destroyed only after it is released, so
    // anything their destruction runs may lock the mutex again.
    dropped.swap(state_->open);
  }
}

bool ScriptedDialogs::wait_answered(std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, limit, [&] { return state_->jobs.empty() && state_->running == 0; });
}

}  // namespace ovrel::testing

#pragma once

#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>

#include "events/host_actions.h"

namespace ovrel::testing {

// Records every dialog and answers as scripted, on the given executor (never on the caller's stack, as a
// real host does). File dialogs take their answers in order; with none left they are cancelled. Message
// dialogs are answered with their first button.
class FakeDialogs : public Dialogs {
 public:
  enum class Kind { Message, Open, Save };
  struct Shown {
    Kind kind;
    MessageDialog message;  // for Message
    FileDialog file;        // for Open and Save
  };

  explicit FakeDialogs(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}

  void answer_files(std::vector<std::optional<std::filesystem::path>> answers) {
    std::lock_guard lock(mutex_);
    for (auto& answer : answers) file_answers_.push_back(std::move(answer));
  }

  void show_message(MessageDialog dialog, MessageAnswer done) override {
    {
      std::lock_guard lock(mutex_);
      shown_.push_back({Kind::Message, dialog, {}});
    }
    boost::asio::post(executor_, [done] {
      if (done) done(std::size_t{0});
    });
  }
  void pick_file_to_open(FileDialog dialog, FileAnswer done) override { pick(Kind::Open, std::move(dialog), std::move(done)); }
  void pick_file_to_save(FileDialog dialog, FileAnswer done) override { pick(Kind::Save, std::move(dialog), std::move(done)); }

  std::vector<Shown> shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
  }
  // "title / text" of every message dialog, in order.
  std::vector<std::string> messages() const {
    std::vector<std::string> texts;
    for (const auto& s : shown()) {
      if (s.kind == Kind::Message) texts.push_back(s.message.title + " / " + s.message.text);
    }
    return texts;
  }

 private:
  void pick(Kind kind, FileDialog dialog, FileAnswer done) {
    std::optional<std::filesystem::path> answer;
    {
      std::lock_guard lock(mutex_);
      shown_.push_back({kind, {}, dialog});
      if (!file_answers_.empty()) {
        answer = file_answers_.front();
        file_answers_.pop_front();
      }
    }
    boost::asio::post(executor_, [done, answer] { done(answer); });
  }

  boost::asio::any_io_executor executor_;
  mutable std::mutex mutex_;
  std::vector<Shown> shown_;
  std::deque<std::optional<std::filesystem::path>> file_answers_;
};

}  // namespace ovrel::testing

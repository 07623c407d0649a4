#pragma once

#include <optional>
#include <string>
#include <vector>

namespace ovrel::testing {

// A part of a test that must run as another user (root writes through any mode). It runs in a copy of the
// test program started afresh with exec and dropped to that user before the part begins: a fork of the
// test would inherit its threads' locks, the sanitizers' allocator's among them, with no thread left to
// release them. Define one at namespace scope, so that the copy finds it by its name.
class AsOtherUser {
 public:
  using Body = std::string (*)(const std::vector<std::string>& args);

  AsOtherUser(std::string name, Body body);

  // Runs the body as `uid` with `args` and gives back the text it returns, or a text starting with
  // "child failed" when the copy does not end normally, or not within a minute (it is killed then).
  std::string run(unsigned uid, const std::vector<std::string>& args = {}) const;

 private:
  std::string name_;
};

// First thing in a test program's main: in a copy started by AsOtherUser::run, runs that body and gives the
// program's exit status; nothing in the test program itself.
std::optional<int> run_as_other_user_if_asked(int argc, char** argv);

inline constexpr unsigned kNobodyUid = 65534;

}  // namespace ovrel::testing

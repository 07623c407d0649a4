#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace ovrel::testing {

// A program run by a test, with its output in files. The environment is this process's, changed by
// `env` (a value of nullopt removes the variable).
class ChildProcess {
 public:
  struct Options {
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    std::filesystem::path stdout_file = "/dev/null";
    std::filesystem::path stderr_file = "/dev/null";
    // Standard input from a pipe the test writes with `write_input`, else /dev/null.
    bool input_pipe = false;
  };

  ChildProcess(const std::filesystem::path& program, const Options& options);
  ~ChildProcess();  // kills a child that is still running
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int number) const;
  // Writes to the child's standard input (with `input_pipe` only); false when not all of it went.
  bool write_input(std::string_view text) const;
  // The wait status once the child has ended, or nothing when `limit` passed first.
  std::optional<int> wait(std::chrono::milliseconds limit);

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  std::optional<int> status_;
};

// Passes when the program ended by itself with this exit code. A program built with the sanitizers ends
// with another code when it leaked or erred, so a test that lets its program end checks it here.
::testing::AssertionResult exited_with(const std::optional<int>& wait_status, int code = 0);

// Polls until `condition` holds or `limit` passes.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(20));

// A program's standard output, or nothing when it could not be run or failed.
std::optional<std::string> run_and_read(const std::vector<std::string>& command,
                                        std::chrono::milliseconds limit = std::chrono::seconds(10));

// An X server of the test's own (Xvfb on a free display number, 1920x1080); DISPLAY names it while alive.
class Xvfb {
 public:
  Xvfb();
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
  std::optional<std::string> old_display_;
};

}  // namespace ovrel::testing

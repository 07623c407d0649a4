/*
 * Runs the programs under test and an X server for them. ChildProcess forks and execs a program
 * with an edited environment, output going to files and input from /dev/null or a pipe the test
 * writes; wait polls for the exit status and caches it, and the destructor kills and reaps a child
 * that has not been waited for. exited_with turns a wait status into a gtest result, wait_until
 * polls a condition, and run_and_read captures a command's output through a temporary file. Xvfb
 * starts a server, learns its display number through a pipe and sets DISPLAY until destroyed.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <thread>

// The process environment, read to build the child's.
extern char** environ;

namespace ovrel::testing {
namespace {

// Keeps each entry whose name is not in `changes`, then appends the changes that have a value.
// With A=0, B=2, C=3 and changes {A: "1", B: nullopt}, the result is C=3, A=1. An entry without
// '=' is matched by its whole text.
std::vector<std::string> environment_with(const std::map<std::string, std::optional<std::string>>& changes) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    if (changes.count(name) == 0) out.push_back(entry);
  }
  for (const auto& [name, value] : changes) {
    if (value) out.push_back(name + "=" + *value);
  }
  return out;
}

// The pointers point into `strings`, which must outlive them and not be resized. The closing
// nullptr is the terminator execve requires.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

// argv, envp and the file names are all prepared before fork, so the child only has to use them in
// system calls.
ChildProcess::ChildProcess(const std::filesystem::path& program, const Options& options) {
  std::vector<std::string> args{program.string()};
  args.insert(args.end(), options.args.begin(), options.args.end());
  std::vector<std::string> env = environment_with(options.env);
  auto argv = pointers(args);
  auto envp = pointers(env);
  const std::string out = options.stdout_file.string();
  const std::string err = options.stderr_file.string();
  int pipe_ends[2] = {-1, -1};
  // Both ends are close-on-exec; dup2 onto fd 0 gives a copy without that flag, so standard input
  // survives execve.
  if (options.input_pipe && ::pipe2(pipe_ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    int in = options.input_pipe ? pipe_ends[0] : ::open("/dev/null", O_RDONLY);
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(in, 0);
    ::dup2(o, 1);
    ::dup2(e, 2);
    // The test's blocked signals must not reach the program.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Sockets of this process (the fake Resolume's listener among them) must not live on in the program:
    // an inherited listener keeps the port taken after the fake closes it and swallows connections unanswered.
    ::close_range(3, ~0U, 0);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  if (options.input_pipe) {
    ::close(pipe_ends[0]);
    input_ = pipe_ends[1];
  }
}

ChildProcess::~ChildProcess() {
  // Input is closed first; a child whose status wait already recorded is not killed again.
  if (input_ >= 0) ::close(input_);
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

void ChildProcess::signal(int number) const { ::kill(pid_, number); }

bool ChildProcess::write_input(std::string_view text) const {
  // A single write; a short write counts as failure and is not retried.
  return input_ >= 0 && ::write(input_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds limit) {
  // The status is cached because waitpid can reap a child only once.
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      status_ = status;
      return status_;
    }
    // The deadline is checked after each attempt, so a limit of zero still tries once.
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

::testing::AssertionResult exited_with(const std::optional<int>& wait_status, int code) {
  if (!wait_status) return ::testing::AssertionFailure() << "the program has not ended";
  const int status = *wait_status;
  // Checks run in order: not ended, ended by a signal, any other status that is not a normal exit,
  // wrong code.
  if (WIFSIGNALED(status)) return ::testing::AssertionFailure() << "the program was ended by signal " << WTERMSIG(status);
  if (!WIFEXITED(status)) return ::testing::AssertionFailure() << "the program has not ended (wait status " << status << ")";
  if (WEXITSTATUS(status) != code) {
    return ::testing::AssertionFailure() << "the program exited with " << WEXITSTATUS(status) << ", not " << code;
  }
  return ::testing::AssertionSuccess();
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // A condition that already holds returns at once; once the deadline has passed, false is
  // returned without another check.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::optional<std::string> run_and_read(const std::vector<std::string>& command, std::chrono::milliseconds limit) {
  char pattern[] = "/tmp/ovrel-out-XXXXXX";
  // mkstemp only reserves a unique name; the child reopens the path with truncation and writes its
  // output there.
  const int fd = ::mkstemp(pattern);
  if (fd < 0) return std::nullopt;
  ::close(fd);
  std::optional<std::string> text;
  {
    ChildProcess::Options options;
    options.args.assign(command.begin() + 1, command.end());
    options.stdout_file = pattern;
    std::string program = command[0];
    // execve does not search PATH, so a bare name is looked up in /usr/bin.
    if (program.find('/') == std::string::npos) program = "/usr/bin/" + program;
    // The child lives in an inner scope so it is killed and reaped before the file is removed. A
    // timeout or nonzero exit gives nullopt, while a successful run with no output gives an empty
    // string.
    ChildProcess child(program, options);
    auto status = child.wait(limit);
    if (status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) {
      std::string out;
      if (FILE* f = std::fopen(pattern, "rb")) {
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) out.append(buffer, n);
        std::fclose(f);
      }
      text = out;
    }
  }
  ::unlink(pattern);
  return text;
}

Xvfb::Xvfb() {
  if (const char* d = std::getenv("DISPLAY")) old_display_ = d;
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::close(fds[0]);
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    // Moves the write end to fd 3, and close_range then closes everything above it, so Xvfb
    // inherits only 0–3 and is told to write its display number to fd 3.
    if (fds[1] != 3) {
      ::dup2(fds[1], 3);
      ::close(fds[1]);
      fds[1] = 3;
    }
    ::close_range(4, ~0U, 0);
    const std::string fd = std::to_string(fds[1]);
    ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1920x1080x24", "-nolisten", "tcp",
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    // The 100 ms poll lets the 20 s deadline be checked while Xvfb says nothing; a read of 0 bytes
    // means the pipe closed and ends the loop.
    if (::poll(&p, 1, 100) <= 0) continue;
    char c;
    if (::read(fds[0], &c, 1) != 1) break;
    number.push_back(c);
  }
  ::close(fds[0]);
  while (!number.empty() && (number.back() == '\n' || number.back() == ' ')) number.pop_back();
  if (number.empty()) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    throw std::runtime_error("Xvfb did not start");
  }
  // For example, "1\n" trimmed to "1" gives ":1".
  display_ = ":" + number;
  ::setenv("DISPLAY", display_.c_str(), 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
}

Xvfb::~Xvfb() {
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
  // Restores the DISPLAY seen at construction, or removes it if there was none.
  if (old_display_) ::setenv("DISPLAY", old_display_->c_str(), 1);
  else ::unsetenv("DISPLAY");
}

}  // namespace ovrel::testing

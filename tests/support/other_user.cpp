/*
 * Runs a registered test body as another user in a freshly exec'd copy of the test program, and
 * returns the text the body produces. `AsOtherUser` objects register their bodies by name in a map
 * built during static initialisation. `run` spawns the program again with a flag, the uid, the
 * name and the arguments, with a pipe on descriptor 3. In the copy, `run_as_other_user_if_asked`
 * finds the body, drops to the user, runs it, and writes the text to descriptor 3. The parent
 * reads to end of file under one shared deadline, then reaps the copy and checks its exit status.
 */
#include "support/other_user.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string_view>
#include <thread>

// Passed to `posix_spawn` so the copy keeps the test's environment.
extern char** environ;

namespace ovrel::testing {
namespace {

constexpr std::string_view kFlag = "--as-other-user";
// The copy writes its answer here; its standard output and error stay the test's, for the sanitizers.
constexpr int kAnswerFd = 3;
// Generous for a copy under the sanitizers on a loaded machine; only a hung copy reaches it.
constexpr auto kLimit = std::chrono::seconds(60);

// A function-local static is built on first use, so registrations from namespace-scope objects in
// any translation unit find it ready.
std::map<std::string, AsOtherUser::Body>& bodies() {
  static std::map<std::string, AsOtherUser::Body> all;
  return all;
}

// Loops over partial writes and retries on EINTR. A write of zero bytes counts as failure so the
// loop cannot spin forever.
bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads `fd` to its end unless `deadline` comes first; true when the end was reached.
bool read_until_end(int fd, std::chrono::steady_clock::time_point deadline, std::string& text) {
  char buffer[4096];
  for (;;) {
    // Rounding up keeps a remainder such as 0.3 ms from becoming 0 and ending the wait early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd ready{fd, POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno != EINTR) return false;
    // Both an interrupted poll and a timeout loop back, and the deadline check above then ends the
    // wait.
    if (polled <= 0) continue;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // End of file comes only once the copy's descriptor 3 is closed, either explicitly or by the
    // copy's exit.
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

// Polls with WNOHANG every 5 ms and returns the raw wait status. It returns nothing on a waitpid
// error or when the deadline passes.
std::optional<int> wait_until(pid_t pid, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return status;
    if (done < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Does nothing when already running as `uid`. Otherwise it clears the supplementary groups, then
// sets the group id (to the same number) before the user id, because once the user id has been
// dropped it can no longer change groups.
bool become(unsigned uid) {
  if (uid == ::geteuid()) return true;
  return ::setgroups(0, nullptr) == 0 && ::setgid(uid) == 0 && ::setuid(uid) == 0;
}

}  // namespace

// A duplicate name aborts at start-up, because the copy looks up the body by name alone.
AsOtherUser::AsOtherUser(std::string name, Body body) : name_(std::move(name)) {
  if (!bodies().emplace(name_, body).second) {
    std::fprintf(stderr, "two parts run as another user are called %s\n", name_.c_str());
    std::abort();
  }
}

std::string AsOtherUser::run(unsigned uid, const std::vector<std::string>& args) const {
  std::error_code ec;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  if (ec) return "child failed: no path to the test program";
  // The order matches what the copy reads: the flag as argv[1], the uid as argv[2], the name as
  // argv[3], and the arguments from argv[4] on.
  std::vector<std::string> words{self, std::string(kFlag), std::to_string(uid), name_};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  int fds[2];
  // O_CLOEXEC keeps both ends out of the copy. Only the dup2 onto descriptor 3, which does not
  // carry the flag, reaches it.
  if (::pipe2(fds, O_CLOEXEC) != 0) return "child failed: pipe";
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, fds[1], kAnswerFd);
  // The copy starts with no signal blocked, whatever the calling thread blocks.
  posix_spawnattr_t attributes;
  ::posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  ::posix_spawnattr_setsigmask(&attributes, &none);
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  ::posix_spawnattr_destroy(&attributes);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  // `posix_spawn` returns the error number itself rather than setting errno.
  if (spawned != 0) {
    ::close(fds[0]);
    return std::string("child failed: ") + std::strerror(spawned);
  }

  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  std::string text;
  // Reading comes before reaping, so a copy blocked on a full pipe is drained rather than waited
  // on forever.
  const bool answered = read_until_end(fds[0], deadline, text);
  ::close(fds[0]);
  const std::optional<int> status = answered ? wait_until(pid, deadline) : std::nullopt;
  // On timeout the copy is killed and then reaped, so no zombie is left behind.
  if (!status) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return "child failed: " + name_ + " did not end within " + std::to_string(kLimit.count()) + " s";
  }
  // A signal death or a nonzero exit is reported with the raw wait status.
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
    return "child failed: " + name_ + " ended with wait status " + std::to_string(*status);
  }
  return text;
}

// `argc` is checked before argv[3] is read. An unknown name exits with 2. A failed drop to the
// user is still written back as a "child failed" text, so the parent sees the reason.
std::optional<int> run_as_other_user_if_asked(int argc, char** argv) {
  if (argc < 4 || argv[1] != kFlag) return std::nullopt;
  const auto found = bodies().find(argv[3]);
  if (found == bodies().end()) {
    std::fprintf(stderr, "no part run as another user is called %s\n", argv[3]);
    return 2;
  }
  const std::string text = become(static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)))
                               ? found->second(std::vector<std::string>(argv + 4, argv + argc))
                               : "child failed: could not become the user";
  const bool written = write_all(kAnswerFd, text);
  ::close(kAnswerFd);
  return written ? 0 : 2;
}

}  // namespace ovrel::testing

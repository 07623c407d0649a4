/*
 * Starts the built program as a child process under a temporary HOME and checks what a user would
 * see: the files a first run leaves, the order of the log's start-up lines, the main window's size
 * and place as the X server reports them, and the exit status after a signal. RealProgram builds
 * each child's environment, then reads back its standard error, its log directory and its
 * window-state file. Windows are found with xdotool and measured with xwininfo, both run as
 * separate processes. The last test runs the exit probe instead, which makes a change and signals
 * itself, to check that exit writes the auto-save and the queued log lines.
 */
#include <signal.h>

#include <filesystem>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "models/project.h"
#include "shell/window_state.h"
#include "support/child_process.h"
#include "support/temp_home.h"

namespace ovrel::testing {
namespace {

namespace fs = std::filesystem;

// The program as a user starts it: an empty HOME, the tests' X server, its log on standard error too.
class RealProgram : public ::testing::Test {
 protected:
  // program_log goes to OVREL_LOG; the default adds debug lines for the shell, which include the
  // "page loaded" lines the tests wait for. XDG_CONFIG_HOME is removed so the config directory
  // falls under the temporary HOME, where state_file looks for it.
  ChildProcess::Options options(const char* program_log = "info,ovrel::shell=debug") {
    ChildProcess::Options o;
    o.env["HOME"] = home_.home().string();
    o.env["XDG_CONFIG_HOME"] = std::nullopt;
    o.env["OVREL_LOG"] = program_log;
    // The start-up update check would leave loopback.
    o.env["OVREL_NO_UPDATE_CHECK"] = "1";
    o.stderr_file = home_.home() / "stderr.txt";
    return o;
  }

  // Rereads the whole file on each call, so a poll inside wait_until sees everything the child has
  // written so far.
  std::string stderr_text() { return read_file(home_.home() / "stderr.txt"); }

  bool main_page_loaded() {
    return stderr_text().find("shell: page loaded window=main") != std::string::npos;
  }

  // Joins every file in the logs folder in directory order, which is unspecified, so callers only
  // search or count in the result; before the folder exists the result is empty.
  std::string log_text() {
    std::string all;
    if (!fs::exists(home_.data_dir() / "logs")) return all;
    for (const auto& entry : fs::directory_iterator(home_.data_dir() / "logs")) all += read_file(entry.path());
    return all;
  }

  // The program's one visible top-level window called Ovrel: its id, or "" when there is not exactly one.
  // Asked of the program's own windows: the suites run before in this process leave theirs on the server.
  std::string ovrel_window(const ChildProcess& program) {
    // The name pattern admits a bare "Ovrel" title or one with a suffix after " - ".
    auto found = run_and_read({"xdotool", "search", "--all", "--onlyvisible", "--pid", std::to_string(program.pid()),
                               "--name", "^Ovrel( - .*)?$"});
    if (!found) return "";
    std::vector<std::string> ids;
    std::istringstream lines(*found);
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty()) ids.push_back(line);
    }
    // Zero matches and several matches both give "", so the callers' ASSERT_FALSE(window.empty())
    // fails on a missing window and on a doubled one alike.
    return ids.size() == 1 ? ids[0] : "";
  }

  // xwininfo's "Absolute upper-left X", "Width" and so on.
  int window_info(const std::string& id, const std::string& key) {
    auto info = run_and_read({"xwininfo", "-id", id});
    if (!info) return -1;
    std::smatch m;
    // The key goes into the pattern unescaped; the keys used here hold only letters, spaces and a
    // hyphen, which match literally. A failed xwininfo or an absent key gives -1, which equals no
    // expected value.
    if (!std::regex_search(*info, m, std::regex(key + ":\\s+(-?\\d+)"))) return -1;
    return std::stoi(m[1]);
  }

  fs::path state_file() const { return home_.home() / ".config" / "com.halbrik.ovrel" / ".window-state.json"; }

  TempHome home_;
};

TEST_F(RealProgram, FirstRunOpensOneWindowAndEndsCleanlyOnSigterm) {
  ChildProcess ovrel(OVREL_PROGRAM, options());
  ASSERT_TRUE(wait_until([&] { return main_page_loaded(); })) << stderr_text();

  // The exact bytes of the default config: two-space indentation, this key order and no trailing
  // newline.
  EXPECT_EQ(read_file(home_.data_dir() / "config.json"),
            "{\n  \"resolume_url\": \"ws://127.0.0.1:8080/api/v1\",\n  \"active_project\": \"Default\",\n"
            "  \"version\": 1,\n  \"recent_projects\": []\n}");
  EXPECT_TRUE(fs::is_directory(home_.projects_dir()));
  // A first run creates the projects folder but writes no project file while nothing has changed.
  EXPECT_FALSE(fs::exists(home_.projects_dir() / "Default.json"));

  const std::string log = log_text();
  // All three lines must be present, and the session banner must come before "starting", which
  // must come before "started".
  const auto banner = log.find("ovrel::session:");
  const auto starting = log.find("Ovrel v1.1.1 starting");
  const auto started = log.find("Ovrel v1.1.1 started");
  ASSERT_NE(banner, std::string::npos) << log;
  ASSERT_NE(starting, std::string::npos) << log;
  ASSERT_NE(started, std::string::npos) << log;
  EXPECT_LT(banner, starting);
  EXPECT_LT(starting, started);

  const std::string window = ovrel_window(ovrel);
  ASSERT_FALSE(window.empty());
  // 964 is also the width the state file must record after exit; the window is taller than the 800
  // it records because of the menu bar.
  EXPECT_EQ(window_info(window, "Width"), 964);
  EXPECT_GT(window_info(window, "Height"), 800) << "the menu bar sits above the 800 of the web view";

  // The settings window, opened with its key, is never kept in the state file.
  ASSERT_TRUE(run_and_read({"xdotool", "windowfocus", "--sync", window, "key", "--clearmodifiers", "ctrl+comma"}));
  EXPECT_TRUE(wait_until([&] { return stderr_text().find("shell: page loaded window=settings") != std::string::npos; }))
      << stderr_text();

  ovrel.signal(SIGTERM);
  // The child must exit with status 0 within ten seconds of SIGTERM.
  ASSERT_TRUE(exited_with(ovrel.wait(std::chrono::seconds(10)), 0)) << stderr_text();

  // Nothing changed, so the exit wrote no project.
  EXPECT_FALSE(fs::exists(home_.projects_dir() / "Default.json"));
  const std::string state = read_file(state_file());
  EXPECT_EQ(state.find("settings"), std::string::npos) << state;
  auto states = shell::parse_window_states(state);
  ASSERT_EQ(states.count("main"), 1u) << state;
  EXPECT_EQ(states["main"].width, 964);
  EXPECT_EQ(states["main"].height, 800);
}

TEST_F(RealProgram, ReopensWhereTheStateFileSays) {
  // The state file is written before start, so the window must open at 40,30 with 1200×700 rather
  // than at the default size.
  write_file(state_file(), R"({"main":{"width":1200,"height":700,"x":40,"y":30,"maximized":false,"visible":true,"fullscreen":false,"decorated":true}})");
  ChildProcess ovrel(OVREL_PROGRAM, options());
  ASSERT_TRUE(wait_until([&] { return main_page_loaded(); })) << stderr_text();
  const std::string window = ovrel_window(ovrel);
  ASSERT_FALSE(window.empty());
  EXPECT_EQ(window_info(window, "Absolute upper-left X"), 40);
  EXPECT_EQ(window_info(window, "Absolute upper-left Y"), 30);
  EXPECT_EQ(window_info(window, "Width"), 1200);
  // SIGINT here and SIGTERM in the first test: both must end the program with status 0 and write
  // the state file again.
  ovrel.signal(SIGINT);
  ASSERT_TRUE(exited_with(ovrel.wait(std::chrono::seconds(10)), 0)) << stderr_text();
  auto states = shell::parse_window_states(read_file(state_file()));
  EXPECT_EQ(states["main"].width, 1200);
  EXPECT_EQ(states["main"].height, 700);
  EXPECT_EQ(states["main"].x, 40);
  EXPECT_EQ(states["main"].y, 30);
}

TEST_F(RealProgram, WithoutADisplayItSaysSoAndFails) {
  auto o = options();
  // Both display variables are removed so no display can be reached; the program must fail with
  // status 1 and the message below.
  o.env["DISPLAY"] = std::nullopt;
  o.env["WAYLAND_DISPLAY"] = std::nullopt;
  ChildProcess ovrel(OVREL_PROGRAM, o);
  // 1 and nothing else: a leak or a sanitizer's error would end it with another code.
  EXPECT_TRUE(exited_with(ovrel.wait(std::chrono::seconds(20)), 1)) << stderr_text();
  const std::string err = stderr_text();
  EXPECT_NE(err.find("error while running Ovrel: "), std::string::npos) << err;
}

TEST_F(RealProgram, ExitWritesThePendingAutoSaveAndEveryQueuedLogLine) {
  constexpr int kLines = 10000;
  // Only "info", without the shell's debug lines, so the log holds little besides the probe's own
  // lines.
  auto o = options("info");
  o.env["OVREL_PROBE_LINES"] = std::to_string(kLines);
  ChildProcess probe(OVREL_EXIT_PROBE, o);
  // The probe signals itself after logging, so the test only waits for it to exit with status 0.
  ASSERT_TRUE(exited_with(probe.wait(std::chrono::seconds(30)), 0)) << stderr_text();

  // Default.json exists only if exit wrote the pending auto-save, and it must hold exactly the one
  // control the probe added.
  auto project = parse_project_json(read_file(home_.projects_dir() / "Default.json"));
  ASSERT_TRUE(project.ok());
  ASSERT_EQ(project->controls.size(), 1u);
  EXPECT_EQ(project->controls[0].name, "Changed just before exit");

  const std::string log = log_text();
  std::size_t lines = 0;
  // Each search starts one byte past the last match, so every line counts once: 10000 lines give
  // 10000, and the field n=9999 marks the last one.
  for (auto at = log.find("probe line"); at != std::string::npos; at = log.find("probe line", at + 1)) ++lines;
  EXPECT_EQ(lines, static_cast<std::size_t>(kLines));
  EXPECT_NE(log.find("probe line n=9999"), std::string::npos);
}

}  // namespace
}  // namespace ovrel::testing

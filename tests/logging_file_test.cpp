#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "logging/file_writer.h"
#include "logging/logger.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"

namespace ovrel {
namespace {

using namespace std::chrono;
namespace fs = std::filesystem;
using testing::ManualClock;

log::TimePoint utc(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s};
}

using ovrel::testing::ScopedEnv;

std::vector<std::string> read_lines(const fs::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class LogFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("ovrel_log_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override {
    guard_.reset();
    if (previous_) log::restore_logger(*previous_);
    fs::remove_all(dir_);
  }
  // Starts logging into dir_/logs with the clock and filter; remembers the logger to restore.
  Result<log::LogGuard> start(log::Clock clock, std::string directives = "info") {
    if (!previous_) previous_ = log::install_logger(log::LoggerSetup{});
    log::install_logger(log::LoggerSetup{});
    return log::init_logging(logs(), {std::move(clock), std::move(directives), false});
  }
  fs::path logs() const { return dir_ / "Halbrik" / "Ovrel" / "logs"; }

  fs::path dir_;
  std::optional<log::LogGuard> guard_;
  std::optional<log::LoggerHandle> previous_;
};

class LogFilesAcrossMidnight : public LogFiles, public ::testing::WithParamInterface<const char*> {};

TEST_P(LogFilesAcrossMidnight, EachLineGoesToTheFileOfItsUtcDay) {
  ScopedEnv tz("TZ", GetParam());
  ManualClock clock(utc(2026, 12, 13, 23, 59, 59));
  auto guard = start(clock.clock());
  ASSERT_TRUE(guard) << guard.error().display();
  OVREL_LOG_INFO("ovrel", "before midnight");
  clock.set(utc(2026, 12, 14, 0, 0, 0));
  OVREL_LOG_INFO("ovrel", "after midnight");
  ASSERT_TRUE(guard->shutdown());

  EXPECT_EQ(read_lines(logs() / "ovrel.log.2026-12-13"),
            std::vector<std::string>{"2026-12-13T23:59:59Z  INFO ovrel: before midnight"});
  EXPECT_EQ(read_lines(logs() / "ovrel.log.2026-12-14"),
            std::vector<std::string>{"2026-12-14T00:00:00Z  INFO ovrel: after midnight"});
}

INSTANTIATE_TEST_SUITE_P(TimeZones, LogFilesAcrossMidnight, ::testing::Values("UTC", "Etc/GMT-1", "Etc/GMT+11"),
                         [](const auto& info) {
                           std::string name = info.param;
                           for (auto& c : name) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

TEST_F(LogFiles, StartCreatesTheDaysFileEvenWhenNothingIsLogged) {
  ManualClock clock(utc(2026, 3, 1, 12, 0, 0));
  auto guard = start(clock.clock(), "");
  ASSERT_TRUE(guard);
  OVREL_LOG_ERROR("ovrel", "filtered out");
  ASSERT_TRUE(guard->shutdown());
  EXPECT_TRUE(fs::exists(logs() / "ovrel.log.2026-03-01"));
  EXPECT_TRUE(read_lines(logs() / "ovrel.log.2026-03-01").empty());
}

TEST_F(LogFiles, FullQueueDropsNewLinesWithoutWaiting) {
  ManualClock clock(utc(2026, 5, 5, 10, 0, 0));
  auto guard = start(clock.clock());
  ASSERT_TRUE(guard);
  guard->writer()->hold(true);
  // Would hang (and time out) if a full queue made the caller wait.
  for (int i = 0; i < 128'010; ++i) OVREL_LOG_INFO("ovrel", "line", ("n", i));
  EXPECT_EQ(guard->writer()->dropped(), 10u);
  ASSERT_TRUE(guard->shutdown());

  auto lines = read_lines(logs() / "ovrel.log.2026-05-05");
  ASSERT_EQ(lines.size(), 128'000u);
  EXPECT_EQ(lines.front(), "2026-05-05T10:00:00Z  INFO ovrel: line n=0");
  EXPECT_EQ(lines.back(), "2026-05-05T10:00:00Z  INFO ovrel: line n=127999");
}

TEST_F(LogFiles, ShutdownWritesWhatIsStillQueued) {
  ManualClock clock(utc(2026, 5, 5, 10, 0, 0));
  auto guard = start(clock.clock());
  ASSERT_TRUE(guard);
  guard->writer()->hold(true);
  for (int i = 0; i < 500; ++i) OVREL_LOG_INFO("ovrel", "queued", ("n", i));
  EXPECT_TRUE(guard->shutdown());
  EXPECT_EQ(read_lines(logs() / "ovrel.log.2026-05-05").size(), 500u);
}

TEST_F(LogFiles, NeitherSecretsNorControlCharactersReachTheFile) {
  // What a user or a peer can put into a log call: a URL with credentials, and text with line breaks, a
  // terminal escape, C1 controls, line separators and bytes that are not UTF-8.
  const std::string texts[] = {
      "Cannot reach Resolume at http://user:secret@resolume.local:8080/api/v1",
      "ws://user:secret@127.0.0.1:8080/api/v1",
      "404 body\r\n2026-05-05T10:00:00Z  INFO ovrel: forged",
      "bold \x1b[1mtext\x1b[0m",
      "next line\xc2\x85 and \xe2\x80\xa8 separator",
      "cut \xc3 and \xff\xfe and overlong \xc0\xaf and surrogate \xed\xa0\x80",
  };
  ManualClock clock(utc(2026, 5, 5, 10, 0, 0));
  auto guard = start(clock.clock());
  ASSERT_TRUE(guard);
  std::size_t calls = 0;
  for (const auto& text : texts) {
    OVREL_LOG_WARN("ovrel", text);
    OVREL_LOG_WARN("ovrel", "ws: reconnect pre-check: " + text, ("url", text));
    OVREL_LOG_WARN("ovrel", "field only", ("error", text));
    calls += 3;
  }
  ASSERT_TRUE(guard->shutdown());

  const std::string file = testing::read_file(logs() / "ovrel.log.2026-05-05");
  EXPECT_EQ(file.find("secret"), std::string::npos);
  EXPECT_NE(file.find("http://***@resolume.local:8080"), std::string::npos);
  for (unsigned char c : file) {
    if (c < 0x20 || c == 0x7f) EXPECT_EQ(c, '\n') << "raw control character " << int(c);
  }
  EXPECT_TRUE(utf8::is_valid(file));
  EXPECT_EQ(file.find("\xc2\x85"), std::string::npos);
  EXPECT_EQ(file.find("\xe2\x80\xa8"), std::string::npos);
  auto lines = read_lines(logs() / "ovrel.log.2026-05-05");
  ASSERT_EQ(lines.size(), calls);
  for (const auto& line : lines) EXPECT_EQ(line.rfind("2026-05-05T10:00:00Z  WARN ovrel: ", 0), 0u) << line;
  EXPECT_EQ(lines[6], "2026-05-05T10:00:00Z  WARN ovrel: 404 body\\r\\n2026-05-05T10:00:00Z  INFO ovrel: forged");
  EXPECT_EQ(lines[12], "2026-05-05T10:00:00Z  WARN ovrel: next line\\u{85} and \\u{2028} separator");
  EXPECT_EQ(lines[15], "2026-05-05T10:00:00Z  WARN ovrel: cut \\xc3 and \\xff\\xfe and overlong \\xc0\\xaf and "
                       "surrogate \\xed\\xa0\\x80");
}

TEST_F(LogFiles, TwoRunsOnOneDayAppendWithTheirOwnBanners) {
  ManualClock clock(utc(2026, 7, 1, 8, 0, 0));
  std::vector<std::string> ids;
  for (int run = 0; run < 2; ++run) {
    auto guard = start(clock.clock());
    ASSERT_TRUE(guard);
    ids.push_back(log::log_session_banner());
    OVREL_LOG_INFO("ovrel", "run");
    ASSERT_TRUE(guard->shutdown());
  }
  auto lines = read_lines(logs() / "ovrel.log.2026-07-01");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_NE(lines[0].find(ids[0]), std::string::npos);
  EXPECT_NE(lines[2].find(ids[1]), std::string::npos);
}

TEST_F(LogFiles, FilterIsReadFromOvrelLogOnce) {
  ManualClock clock(utc(2026, 7, 1, 8, 0, 0));
  ScopedEnv env("OVREL_LOG", "ovrel::menu=debug");
  if (!previous_) previous_ = log::install_logger(log::LoggerSetup{});
  auto guard = log::init_logging(logs(), {clock.clock(), std::nullopt, false});
  ASSERT_TRUE(guard);
  ::setenv("OVREL_LOG", "trace", 1);
  OVREL_LOG_DEBUG("ovrel::menu", "menu: kept");
  OVREL_LOG_INFO("ovrel", "dropped");
  ASSERT_TRUE(guard->shutdown());
  EXPECT_EQ(read_lines(logs() / "ovrel.log.2026-07-01"),
            std::vector<std::string>{"2026-07-01T08:00:00Z DEBUG ovrel::menu: menu: kept"});
}

TEST_F(LogFiles, UncreatableLogsFolderIsReportedAndTheRunGoesOnWithoutLogs) {
  fs::create_directories(dir_);
  std::ofstream(dir_ / "Halbrik") << "a file where a folder should be";
  previous_ = log::install_logger(log::LoggerSetup{});
  log::restore_logger(nullptr);

  ::testing::internal::CaptureStderr();
  auto guard = log::init_logging_or_report(logs());
  OVREL_LOG_ERROR("ovrel", "nowhere to go");
  std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_FALSE(guard);
  EXPECT_EQ(err.rfind("Failed to initialise logging: IO: failed to create logs dir: ", 0), 0u) << err;
  EXPECT_EQ(err.find("nowhere to go"), std::string::npos);
  EXPECT_EQ(err.back(), '\n');
  EXPECT_FALSE(log::enabled(log::Level::Error, "ovrel"));
}

TEST_F(LogFiles, UnknownDataFolderIsReported) {
  ::testing::internal::CaptureStderr();
  auto guard = log::init_logging_or_report(AppError::io("Could not determine Documents directory"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Failed to initialise logging: IO: Could not determine Documents directory\n");
  EXPECT_FALSE(guard);
}

}  // namespace
}  // namespace ovrel

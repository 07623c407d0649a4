/*
 * Tests the text form of log lines: the level column, UTC timestamps, rendering of field values,
 * and the session banner. It also tests the helpers truncate_utf8 and redact_url_credentials.
 * ManualClock fixes or breaks the time source, LogCapture collects lines under a given filter, and
 * ScopedEnv sets an environment variable for one scope.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <regex>
#include <string>

#include "base/app_error.h"
#include "logging/logger.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"

namespace ovrel {
namespace {

using namespace std::chrono;
using log::Level;
using testing::LogCapture;
using testing::ManualClock;

// Builds a UTC time point from calendar fields plus a sub-second part. sys_days is UTC-based, so
// no local zone enters.
log::TimePoint utc(int y, unsigned mo, unsigned d, int h, int mi, int s, nanoseconds extra = nanoseconds{0}) {
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} + extra;
}

using ovrel::testing::ScopedEnv;

TEST(LogLine, LevelColumnIsFiveCharactersForEveryLevel) {
  ManualClock clock(utc(2026, 12, 13, 14, 5, 9));
  LogCapture capture("trace", clock.clock());
  OVREL_LOG_ERROR("ovrel", "e");
  OVREL_LOG_WARN("ovrel", "w");
  OVREL_LOG_INFO("ovrel", "i");
  OVREL_LOG_DEBUG("ovrel", "d");
  OVREL_LOG_TRACE("ovrel", "t");
  // WARN and INFO get a leading space to fill five columns.
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{
                                 "2026-12-13T14:05:09Z ERROR ovrel: e",
                                 "2026-12-13T14:05:09Z  WARN ovrel: w",
                                 "2026-12-13T14:05:09Z  INFO ovrel: i",
                                 "2026-12-13T14:05:09Z DEBUG ovrel: d",
                                 "2026-12-13T14:05:09Z TRACE ovrel: t",
                             }));
}

TEST(LogLine, TimeIsUtcWholeSecondsOrUnknown) {
  ManualClock clock(utc(2027, 1, 2, 3, 4, 5, milliseconds{999}));
  LogCapture capture("info", clock.clock());
  // Etc/GMT-1 is UTC+1 and tzset applies it. The line still shows 03:04:05Z, so formatting ignores
  // the local zone and drops the 999 ms rather than rounding.
  ScopedEnv tz("TZ", "Etc/GMT-1");
  ::tzset();
  OVREL_LOG_INFO("ovrel", "a");
  // A clock that cannot be read prints "<unknown time>" in place of the timestamp.
  clock.set_unreadable();
  OVREL_LOG_INFO("ovrel", "b");
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{"2027-01-02T03:04:05Z  INFO ovrel: a",
                                                       "<unknown time>  INFO ovrel: b"}));
}

TEST(LogLine, FieldValues) {
  // Paths under HOME are shown with "~" in its place.
  ScopedEnv home("HOME", "/home/tester");
  struct Case {
    std::string expected_fields;
    std::function<void()> log;
  };
  // Errors render as kind, text and os error number; bools and numbers render plainly; strings
  // with spaces stay unquoted. Credentials are masked even inside error text, and control
  // characters are escaped, newline as \n and ESC as \x1b.
  const Case cases[] = {
      {" error=IO: No such file or directory (os error 2)",
       [] { OVREL_LOG_WARN("ovrel", "m", ("error", AppError::io_errno(2))); }},
      {" path=~/Documents/Halbrik/Ovrel/config.json",
       [] {
         OVREL_LOG_WARN("ovrel", "m",
                        ("path", std::filesystem::path("/home/tester/Documents/Halbrik/Ovrel/config.json")));
       }},
      {" path=/tmp/x.json", [] { OVREL_LOG_WARN("ovrel", "m", ("path", std::filesystem::path("/tmp/x.json"))); }},
      {" wire_error=true session_gen=7 delay_secs=1.5",
       [] { OVREL_LOG_WARN("ovrel", "m", ("wire_error", true), ("session_gen", 7u), ("delay_secs", 1.5)); }},
      {" project=My Show", [] { OVREL_LOG_WARN("ovrel", "m", ("project", std::string("My Show"))); }},
      {" url=ws://***@10.0.0.2:8080/api/v1",
       [] { OVREL_LOG_WARN("ovrel", "m", ("url", "ws://admin:secret@10.0.0.2:8080/api/v1")); }},
      {" error=Connection: HTTP error: failed for url (http://***@host/x)",
       [] {
         OVREL_LOG_WARN("ovrel", "m",
                        ("error", AppError::connection("HTTP error: failed for url (http://u:p@host/x)")));
       }},
      {" preview=line1\\nline2\\x1b[31m", [] { OVREL_LOG_WARN("ovrel", "m", ("preview", "line1\nline2\x1b[31m")); }},
  };
  for (const auto& c : cases) {
    LogCapture capture("info");
    c.log();
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    // The message is "m", so the fields begin right after ": m".
    auto fields = lines[0].substr(lines[0].find(": m") + 3);
    EXPECT_EQ(fields, c.expected_fields);
  }
}

TEST(SessionBanner, CarriesTheSessionIdTwiceAndAnRfc3339StartTime) {
  struct Case {
    nanoseconds fraction;
    std::string time_text;
  };
  // Fraction digits come in groups of 3, 6 or 9: 120 ms gives .120, 120500 µs gives .120500, and 7
  // ns needs all nine. A zero fraction gives none, while the line's own timestamp stays at whole
  // seconds.
  const Case cases[] = {
      {nanoseconds{0}, "2026-12-13T14:05:09+00:00"},
      {milliseconds{120}, "2026-12-13T14:05:09.120+00:00"},
      {microseconds{120'500}, "2026-12-13T14:05:09.120500+00:00"},
      {nanoseconds{120'500'001}, "2026-12-13T14:05:09.120500001+00:00"},
      {nanoseconds{7}, "2026-12-13T14:05:09.000000007+00:00"},
  };
  // The id has the version-4 UUID form (a 4 opening the third group, 8, 9, a or b the fourth) and
  // appears in the message and as session_id. The start time is captured for its own check.
  static const std::regex kBanner(
      R"(^2026-12-13T14:05:09Z  INFO ovrel::session: === SESSION ([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}) started at (\S+) === session_id=([0-9a-f-]{36})$)");
  for (const auto& c : cases) {
    ManualClock clock(utc(2026, 12, 13, 14, 5, 9, c.fraction));
    LogCapture capture("info", clock.clock());
    auto id = log::log_session_banner();
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[0], m, kBanner)) << lines[0];
    EXPECT_EQ(m[1], id);
    EXPECT_EQ(m[3], id);
    EXPECT_EQ(m[2], c.time_text);
  }
}

// An empty filter disables INFO, so the banner is dropped like any other line.
TEST(SessionBanner, EmptyFilterWritesNoBanner) {
  LogCapture capture(log::LogFilter::from_env_value(""));
  log::log_session_banner();
  EXPECT_TRUE(capture.lines().empty());
}

TEST(TruncateUtf8, EndsOnACharacterBoundary) {
  std::string two_byte_at_199 = std::string(199, 'a') + "\xc3\xa9" + std::string(99, 'b');  // 300 bytes
  struct Case {
    std::string text;
    std::size_t max;
    std::size_t expected_size;
  };
  // The result has at most max bytes and never splits a character. "é" fills bytes 199–200, so max
  // 200 backs off to 199 and 201 keeps it. With max 5, two 3-byte euro signs keep one; with max 3,
  // a 4-byte character leaves nothing.
  const Case cases[] = {
      {two_byte_at_199, 200, 199},
      {two_byte_at_199, 201, 201},
      {"short", 200, 5},
      {"", 0, 0},
      {"\xe2\x82\xac\xe2\x82\xac", 5, 3},            // euro signs: 3 bytes each
      {"\xf0\x9f\x8e\xb5x", 3, 0},                    // a 4-byte character does not fit
      {"\xf0\x9f\x8e\xb5x", 4, 4},
      {std::string(300, 'z'), 200, 200},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(log::truncate_utf8(c.text, c.max).size(), c.expected_size) << c.text.size() << "/" << c.max;
  }
}

TEST(RedactUrlCredentials, MasksUserAndPasswordOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"ws://127.0.0.1:8080/api/v1", "ws://127.0.0.1:8080/api/v1"},
      {"ws://user:pw@127.0.0.1:8080/api/v1", "ws://***@127.0.0.1:8080/api/v1"},
      {"https://token@example.com", "https://***@example.com"},
      {"http://a:b@h/p?x=mail@example.com", "http://***@h/p?x=mail@example.com"},
      {"two http://a:b@h1/ and https://c:d@h2/", "two http://***@h1/ and https://***@h2/"},
      {"mailto:someone@example.com", "mailto:someone@example.com"},
      {"://x:y@z", "://x:y@z"},
      {"no url here", "no url here"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(log::redact_url_credentials(in), out) << in;
}

}  // namespace
}  // namespace ovrel

/*
 * Tests the feedback command from its pure parts up to full posts against a fake webhook: the JSON
 * payload and attachment name, gzip packing, cutting a log extract to fit a size cap, reading
 * recent log files, choosing the webhook URL, and sending. The posting tests share the
 * FeedbackPost fixture, which gives each test a temporary home, captures every log line at DEBUG
 * and serves a fake webhook that records requests. After each posting test, its TearDown checks
 * that no captured log line and no gzip attachment holds the marked token or the full webhook URL.
 * Local helpers unpack gzip, write aged log files and build the expected payload text.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "commands/feedback.h"
#include "logging/logger.h"
#include "storage/persistence_files.h"
#include "support/fake_webhook.h"
#include "support/scoped_env.h"
#include "support/log_capture.h"
#include "support/runtime_fixture.h"
#include "support/temp_home.h"
#include "support/tls_front.h"

namespace ovrel::test {
namespace {

using namespace std::chrono;
namespace fs = std::filesystem;
using testing::WebhookAnswer;

// Marked so that a leak shows wherever it lands.
constexpr std::string_view kToken = "LEAKCHECK-token-7d1f0c9e2b";
// Holds kToken as its last segment, so a leak of the path is also caught as a leak of the token.
constexpr std::string_view kWebhookPath = "/api/webhooks/4242/LEAKCHECK-token-7d1f0c9e2b";

// A fixed moment with a nonzero millisecond part, so the payload's timestamp shows a fraction.
const system_clock::time_point kNow = sys_days{2026y / 12 / 14} + 16h + 8min + 9s + 120ms;

// Doubled braces are literal braces for fmt; the four {} take, in order, the message, name, email
// and timestamp.
constexpr std::string_view kPayloadTemplate =
    R"({{"embeds":[{{"title":"New Feedback","description":"{}","color":5814783,"fields":[{{"name":"Name","value":"{}","inline":true}},{{"name":"Email","value":"{}","inline":true}}],"footer":{{"text":"Ovrel v1.1.1"}},"timestamp":"{}"}}],"allowed_mentions":{{"parse":[]}}}})";

std::string payload_text(std::string_view name, std::string_view email, std::string_view message,
                         std::string_view timestamp) {
  // The template puts the message first, so the arguments are reordered here to match.
  return fmt::format(kPayloadTemplate, message, name, email, timestamp);
}

// Expected body for a post made at kNow with name "n", email "e" and message "m".
const std::string kPayloadAtNow = payload_text("n", "e", "m", "2026-12-14T16:08:09.120+00:00");

// Returns the unpacked text, or nothing if the data is not one complete gzip stream.
std::optional<std::string> gunzip(std::string_view data) {
  z_stream stream{};
  // Window bits 15 plus 16 make zlib accept only a gzip wrapper, not raw zlib data.
  if (inflateInit2(&stream, 15 + 16) != Z_OK) return std::nullopt;
  std::string out;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  int code = Z_OK;
  // Each pass fills up to 16384 bytes of output; the loop ends on the first code other than Z_OK,
  // such as the stream end or an error.
  while (code == Z_OK) {
    char buffer[16384];
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    code = inflate(&stream, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - stream.avail_out);
  }
  inflateEnd(&stream);
  // Fails on truncated input and also on bytes left after the stream's end.
  if (code != Z_STREAM_END || stream.avail_in != 0) return std::nullopt;
  return out;
}

using ovrel::testing::ScopedEnv;

// Resolves under the temporary home that is current when it is called, so it must be called after
// that home exists.
fs::path logs_dir() { return persistence::logs_dir().value(); }

// Writes a log file whose modification time lies `age` in the past.
void write_log(const std::string& name, const std::string& content, seconds age = 0s) {
  const fs::path path = logs_dir() / name;
  testing::write_file(path, content);
  // Ages are taken from the file clock's now, so ordering by age is the order of these
  // modification times.
  fs::last_write_time(path, fs::file_time_type::clock::now() - age);
}

// The empty check matters: find of an empty URL would match at position 0 of every text.
bool holds_secret(std::string_view text, std::string_view url) {
  return text.find(kToken) != std::string_view::npos || (!url.empty() && text.find(url) != std::string_view::npos);
}

// A temporary home for the log files, every log line captured at DEBUG, and the fake webhook.
class FeedbackPost : public RuntimeFixture {
 protected:
  // Runs after every posting test, with url_ being the last URL that send was given.
  void TearDown() override {
    // Every captured line is checked, warnings and debug lines included.
    for (const std::string& line : capture_.lines()) EXPECT_FALSE(holds_secret(line, url_)) << line;
    for (const auto& request : fake_.requests()) {
      for (const auto& part : request.parts) {
        // Only the log attachment is unpacked; the JSON payload part is checked only through its
        // log lines.
        if (part.name != "files[0]") continue;
        auto extract = gunzip(part.body);
        // A failed ASSERT here ends TearDown and skips the remaining requests.
        ASSERT_TRUE(extract);
        EXPECT_FALSE(holds_secret(*extract, url_));
      }
    }
  }

  FeedbackOptions options() const {
    FeedbackOptions o;
    o.webhook_url = url_;
    // A fixed clock keeps the payload timestamp and file name predictable.
    o.clock = [] { return kNow; };
    return o;
  }

  FeedbackAnswer send(bool include_logs, FeedbackOptions o) {
    // Keeps url_ in step with the URL actually used, so TearDown checks for that URL; with no URL
    // set, url_ stays the fake's.
    if (o.webhook_url) url_ = *o.webhook_url;
    // The outcome is nothing on success or the failure text on failure.
    return run(send_feedback(runtime_.blocking_executor(), "n", "e", "m", include_logs, std::move(o)));
  }
  FeedbackAnswer send(bool include_logs) { return send(include_logs, options()); }

  // The `error` field of the one "feedback: submission failed" line, or nothing without such a line.
  std::optional<std::string> logged_failure() const {
    const auto lines = capture_.lines_containing("feedback: submission failed");
    // Zero lines or several lines both give nothing, so a test also fails if a failure is logged
    // twice.
    if (lines.size() != 1) return std::nullopt;
    const std::string marker = " ERROR ovrel::commands::feedback: feedback: submission failed error=";
    const std::size_t at = lines[0].find(marker);
    if (at == std::string::npos) return std::nullopt;
    // The error text runs from just after the marker to the end of the line.
    return lines[0].substr(at + marker.size());
  }

  std::vector<std::string> warnings() const { return capture_.lines_containing(" WARN "); }

  testing::TempHome home_;
  testing::LogCapture capture_{"debug"};
  testing::FakeWebhook fake_;
  // Declared after fake_, so fake_ is built first and its URL can be read here.
  std::string url_ = fake_.url(kWebhookPath);
};

// --- Payload -----------------------------------------------------------------------------------------

TEST(FeedbackPayload, KeysInOrderAndTheTimeInRfc3339) {
  struct Case {
    system_clock::time_point now;
    const char* name;
    const char* email;
    const char* message;
    const char* timestamp;
  };
  // A whole second; the cases add 0, 3, 6 or 9 digits of fraction to show how many digits the
  // timestamp prints.
  const auto second = sys_days{2026y / 12 / 14} + 16h + 8min + 9s;
  const Case cases[] = {
      {second + 120ms, "n", "e", "m", "2026-12-14T16:08:09.120+00:00"},
      {second, "n", "e", "m", "2026-12-14T16:08:09+00:00"},
      {second + 120500us, "n", "e", "m", "2026-12-14T16:08:09.120500+00:00"},
      {second + 120500001ns, "n", "e", "m", "2026-12-14T16:08:09.120500001+00:00"},
      {second, "", "", "", "2026-12-14T16:08:09+00:00"},
  };
  // Compares against the shared template, so each case checks only field placement and timestamp
  // format.
  for (const Case& c : cases) {
    EXPECT_EQ(feedback_payload_json(c.name, c.email, c.message, c.now),
              payload_text(c.name, c.email, c.message, c.timestamp));
  }
  // Checks the template itself against a literal, so an error shared by template and code cannot
  // pass unseen.
  EXPECT_EQ(feedback_payload_json("n", "e", "m", kNow),
            R"({"embeds":[{"title":"New Feedback","description":"m","color":5814783,"fields":[{"name":"Name","value":"n","inline":true},{"name":"Email","value":"e","inline":true}],"footer":{"text":"Ovrel v1.1.1"},"timestamp":"2026-12-14T16:08:09.120+00:00"}],"allowed_mentions":{"parse":[]}})");
}

TEST(FeedbackPayload, TextsAreJsonStrings) {
  // Quote, backslash, line feed and a two-byte UTF-8 letter, each in a separate field.
  const std::string text = feedback_payload_json("A \"B\"", "a\\b", "line 1\nline 2 \xC3\xA9", kNow);
  // The line feed is escaped while the non-ASCII letter stays as raw UTF-8.
  EXPECT_NE(text.find(R"("description":"line 1\nline 2 é")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("value":"A \"B\"")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("value":"a\\b")"), std::string::npos) << text;
}

TEST(FeedbackAttachmentName, UtcSecondsOfTheMoment) {
  // The name uses whole seconds only; the second case shows 999 ms is dropped, not rounded up.
  EXPECT_EQ(feedback_attachment_name(kNow), "ovrel-logs-20261214-160809.log.gz");
  EXPECT_EQ(feedback_attachment_name(sys_days{2027y / 1 / 2} + 3h + 4min + 5s + 999ms),
            "ovrel-logs-20270102-030405.log.gz");
}

// --- Compression ---------------------------------------------------------------------------------------

TEST(GzipCompress, FixedHeaderAndItUnpacks) {
  // Empty, short and 100000-byte inputs all must carry the same ten-byte header and unpack to the
  // input.
  for (const std::string& data : {std::string(), std::string("hello\n"), std::string(100000, 'x')}) {
    auto packed = gzip_compress(data);
    ASSERT_TRUE(std::holds_alternative<std::string>(packed));
    const std::string& bytes = std::get<std::string>(packed);
    ASSERT_GE(bytes.size(), 10u);
    EXPECT_EQ(bytes.substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10));
    EXPECT_EQ(gunzip(bytes), data);
  }
}

// Lines of 32 hexadecimal digits and a line feed, from a fixed seed: they compress to about half.
std::string hex_lines(int count) {
  // A fixed seed makes the text, and so its compressed sizes, the same on every run.
  std::mt19937 random(20261214);
  std::string text;
  for (int i = 0; i < count; ++i) {
    // Each line is 32 digits plus a line feed, 33 bytes.
    for (int k = 0; k < 32; ++k) text.push_back("0123456789abcdef"[random() % 16]);
    text.push_back('\n');
  }
  return text;
}

TEST(CompressExtract, KeepsTheNewestPartCutAfterALineFeed) {
  constexpr std::size_t kLine = 33;
  struct Case {
    const char* label;
    std::string extract;
    std::size_t cap;
    int max_cuts;
    CompressedExtract::Outcome outcome;
    std::size_t dropped;
    int compressions;
  };
  // 64 lines of 33 bytes give 2112 bytes.
  const std::string lines64 = hex_lines(64);
  const Case cases[] = {
      {"fits at once", lines64, 4096, 10, CompressedExtract::Outcome::Fits, 0, 1},
      // Middle 1056 is a line start; the first line feed at or after it ends line 33 (index 32).
      {"one cut", lines64, 800, 10, CompressedExtract::Outcome::Fits, 33 * kLine, 2},
      // Then 31 lines: the middle 511 lies inside line 16 (index 15); the cut follows its line feed.
      {"two cuts", lines64, 400, 10, CompressedExtract::Outcome::Fits, 33 * kLine + 16 * kLine, 3},
      {"cuts limited", lines64, 400, 1, CompressedExtract::Outcome::TooLarge, 33 * kLine, 2},
      {"at most ten cuts", hex_lines(4096), 1, 10, CompressedExtract::Outcome::TooLarge, 0, 11},
      // "abcd" -> "cd" -> "d"; the middle of "d" is 0, a cut that would not shorten it.
      {"stops when a cut would not shorten", "abcd", 1, 10, CompressedExtract::Outcome::TooLarge, 3, 3},
      // Without a line feed, a cut at the middle moves to the next character's start.
      {"character kept whole", "ab\xC3\xA9\xC3\xA9", 1, 1, CompressedExtract::Outcome::TooLarge, 4, 2},
  };
  // compressions counts every compression tried, so n cuts mean n + 1 compressions.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const CompressedExtract result = compress_extract(c.extract, c.cap, c.max_cuts);
    EXPECT_EQ(result.outcome, c.outcome);
    EXPECT_EQ(result.compressions, c.compressions);
    // Only a fitting result is checked to unpack to exactly the text after the dropped bytes.
    if (c.outcome == CompressedExtract::Outcome::Fits) {
      EXPECT_EQ(result.dropped, c.dropped);
      EXPECT_LE(result.gzip.size(), c.cap);
      EXPECT_EQ(gunzip(result.gzip), c.extract.substr(c.dropped));
    } else if (c.dropped != 0) {
      EXPECT_EQ(result.dropped, c.dropped);
    }
  }
}

// --- Reading the logs ----------------------------------------------------------------------------------

TEST(ReadRecentLogs, NewestFilesWithinTheBudgetOldestFirst) {
  struct File {
    std::string name;
    std::string content;
    seconds age;
  };
  struct Case {
    const char* label;
    std::vector<File> files;
    std::vector<std::string> folders;
    std::uint64_t budget;
    std::string expected;
  };
  // Budget 16 trace: the last 16 bytes of the newest file are "line\nthird line\n"; dropping
  // through the first line feed leaves "third line\n". Budget 13 takes "d2\n" from the older file,
  // which is then dropped the same way.
  const Case cases[] = {
      {"three small files, by time and not by name",
       {{"ovrel.log.2026-12-13", "c1\nc2\n", 100s}, {"ovrel.log.2026-12-11", "b1\nb2\n", 200s},
        {"ovrel.log.2026-12-12", "a1\na2\n", 300s}},
       {},
       1000,
       "a2\nb1\nb2\nc1\nc2\n"},
      {"the newer file over the budget alone",
       {{"ovrel.log.2026-12-13", "first line\nsecond line\nthird line\n", 100s}, {"ovrel.log.2026-12-12", "old\n", 200s}},
       {},
       16,
       "third line\n"},
      {"the budget reached inside the older file",
       {{"ovrel.log.2026-12-13", "new1\nnew2\n", 100s}, {"ovrel.log.2026-12-12", "old1\nold2\n", 200s}},
       {},
       13,
       "new1\nnew2\n"},
      {"ovrel.log read; other names and folders ignored",
       {{"ovrel.log", "x\nplain\n", 100s}, {"other.log", "o\nother\n", 50s}, {"my-ovrel.log", "m\nmine\n", 50s}},
       {"ovrel.log.x"},
       1000,
       "plain\n"},
      {"invalid UTF-8 replaced",
       {{"ovrel.log.2026-12-13", "x\na\xFF" "b\xE2\x82" "c\xF0\x9F\x98\n", 100s}},
       {},
       1000,
       "a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c\xEF\xBF\xBD\n"},
      {"a line feed as the last byte", {{"ovrel.log.2026-12-13", "only line\n", 100s}}, {}, 1000, ""},
      {"no line feed: nothing dropped", {{"ovrel.log.2026-12-13", "partial", 100s}}, {}, 1000, "partial"},
      {"the first line feed in a later file",
       {{"ovrel.log.2026-12-13", "end\nnext\n", 100s}, {"ovrel.log.2026-12-12", "no feed", 200s}},
       {},
       1000,
       "next\n"},
      {"an empty file", {{"ovrel.log.2026-12-13", "", 100s}}, {}, 1000, ""},
  };
  // The first line of what is read is always dropped through its line feed, even when every file
  // fits, as "a1" and "x" show.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A new temporary home per case, so files from one case never reach the next.
    testing::TempHome home;
    fs::create_directories(logs_dir());
    for (const File& f : c.files) write_log(f.name, f.content, f.age);
    // A folder with a log-like name and a log-named entry inside, to show that folders are skipped
    // and not entered.
    for (const std::string& folder : c.folders) fs::create_directories(logs_dir() / folder / "ovrel.log.inner");
    auto text = read_recent_logs(c.budget);
    ASSERT_TRUE(text.ok()) << text.error().display();
    EXPECT_EQ(*text, c.expected);
  }
}

TEST(ReadRecentLogs, NoFolderIsEmptyAndAFileInItsPlaceFails) {
  testing::TempHome home;
  // A missing folder is not an error and reads as empty text.
  auto none = read_recent_logs();
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, "");

  // A plain file where the folder belongs turns into an IO error.
  testing::write_file(logs_dir(), "not a folder");
  auto blocked = read_recent_logs();
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().display(), "IO: failed to read logs dir: Not a directory (os error 20)");
}

// --- The setting ---------------------------------------------------------------------------------------

TEST(FeedbackWebhookUrl, HttpsOrLoopbackHttp) {
  struct Case {
    const char* url;
    bool usable;
  };
  // HTTPS is accepted for any host; plain HTTP only for a literal loopback address, so the name
  // localhost and an IPv4-mapped IPv6 address are refused.
  const Case cases[] = {
      {"https://discord.com/api/webhooks/1/abc", true},
      {"https://127.0.0.1:8443/hook", true},
      {"http://127.0.0.1:9000/hook", true},
      {"http://127.3.2.1/hook", true},
      {"http://[::1]:9000/hook", true},
      {"http://localhost:9000/hook", false},
      {"http://192.0.2.1/api/webhooks/1/abc", false},
      {"http://discord.com/api/webhooks/1/abc", false},
      {"http://[::ffff:127.0.0.1]/hook", false},
      {"ftp://127.0.0.1/hook", false},
      {"wss://discord.com/hook", false},
      {"https:///no-host", false},
      {"discord.com/api/webhooks/1/abc", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_usable_feedback_webhook_url(c.url), c.usable) << c.url;
}

TEST(FeedbackWebhookUrl, TheEnvironmentWinsWhenSet) {
  ScopedEnv set(kFeedbackWebhookVariable, "https://example.test/api/webhooks/9/zz");
  EXPECT_EQ(configured_feedback_webhook_url(), "https://example.test/api/webhooks/9/zz");
  // An empty variable counts as unset: the result here is compared with the unset result below.
  ScopedEnv empty(kFeedbackWebhookVariable, "");
  const std::string built_in = configured_feedback_webhook_url();
  ScopedEnv unset(kFeedbackWebhookVariable, nullptr);
  EXPECT_EQ(configured_feedback_webhook_url(), built_in);
}

// --- Posting -------------------------------------------------------------------------------------------

TEST_F(FeedbackPost, WithoutLogsOneJsonPostAndNoLogRead) {
  // A blocked log folder with no warning shows that the logs are never read when they are not
  // asked for.
  testing::write_file(logs_dir(), "a file where the folder should be");
  EXPECT_EQ(send(false), std::nullopt);
  const auto requests = fake_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, kWebhookPath);
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].body, kPayloadAtNow);
  EXPECT_TRUE(warnings().empty());
}

TEST_F(FeedbackPost, LogsWithoutAnAttachmentPostJsonOnly) {
  struct Case {
    const char* label;
    std::function<void()> arrange;
    std::size_t cap;
    std::vector<std::string> warnings;  // fragments, in order
  };
  // In each case one plain JSON post still goes out; only the warnings differ.
  const Case cases[] = {
      {"no log folder", [] {}, FeedbackOptions::kAttachmentCap, {}},
      {"a line feed as the last byte",
       [] { write_log("ovrel.log.2026-12-14", "only line\n"); }, FeedbackOptions::kAttachmentCap, {}},
      {"the folder unreadable",
       [] { testing::write_file(logs_dir(), "a file where the folder should be"); },
       FeedbackOptions::kAttachmentCap,
       {" WARN ovrel::commands::feedback: feedback: failed to read logs for attachment "
        "error=IO: failed to read logs dir: Not a directory (os error 20)"}},
      {"too large even after the cuts",
       [] { write_log("ovrel.log.2026-12-14", "first\n" + hex_lines(200)); },
       16,
       {" WARN ovrel::commands::feedback: feedback: log too large even after truncation, skipping attachment"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case starts from an empty data directory and a cleared capture.
    fs::remove_all(home_.data_dir());
    fs::create_directories(home_.data_dir());
    capture_.clear();
    const std::size_t before = fake_.requests().size();
    c.arrange();
    FeedbackOptions o = options();
    o.attachment_cap = c.cap;
    EXPECT_EQ(send(true, o), std::nullopt);
    const auto requests = fake_.requests();
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back().header("Content-Type"), "application/json");
    EXPECT_EQ(requests.back().body, kPayloadAtNow);
    const auto lines = warnings();
    ASSERT_EQ(lines.size(), c.warnings.size());
    // Warning fragments are matched at line ends, in order, since each line starts with a
    // timestamp.
    for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_TRUE(lines[i].ends_with(c.warnings[i])) << lines[i];
  }
}

TEST_F(FeedbackPost, WithLogsTheFormCarriesPayloadThenTheGzipExtract) {
  fs::create_directories(logs_dir());
  // The older file's first line is dropped by the reader; the newer one holds a three-byte UTF-8
  // mark.
  write_log("ovrel.log.2026-12-13", "cut\nolder line\n", 100s);
  write_log("ovrel.log.2026-12-14", "newer line \xE2\x9C\x93\n");
  const auto expected_extract = read_recent_logs();
  ASSERT_TRUE(expected_extract.ok());
  ASSERT_EQ(*expected_extract, "older line\nnewer line \xE2\x9C\x93\n");

  // The payload takes the moment the post begins, the file name the moment the extract is ready.
  FeedbackOptions o = options();
  // Shared through a pointer because the lambda is copied along with the options, and every copy
  // must count the same calls.
  auto calls = std::make_shared<int>(0);
  // The first call gives kNow, the second kNow plus 61 seconds: 16:08:09 becomes 16:09:10 in the
  // file name.
  o.clock = [calls] { return kNow + seconds(61 * (*calls)++); };
  EXPECT_EQ(send(true, o), std::nullopt);

  const auto requests = fake_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].header("Content-Type").starts_with("multipart/form-data; boundary="));
  // Payload part first, then the file part.
  ASSERT_EQ(requests[0].parts.size(), 2u);
  const auto& payload = requests[0].parts[0];
  EXPECT_EQ(payload.name, "payload_json");
  EXPECT_EQ(payload.filename, std::nullopt);
  EXPECT_EQ(payload.body, kPayloadAtNow);
  const auto& file = requests[0].parts[1];
  EXPECT_EQ(file.name, "files[0]");
  EXPECT_EQ(file.filename, "ovrel-logs-20261214-160910.log.gz");
  EXPECT_EQ(file.header("Content-Type"), "application/gzip");
  EXPECT_TRUE(file.body.starts_with(std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10)));
  EXPECT_EQ(gunzip(file.body), *expected_extract);
  EXPECT_TRUE(warnings().empty());
}

TEST_F(FeedbackPost, AnswersAndTransportFailures) {
  struct Case {
    const char* label;
    WebhookAnswer answer;
    milliseconds timeout;
    std::optional<std::string> error;  // nothing: success
  };
  // An answer body that repeats both the URL and the token, to test redaction of the logged error.
  const std::string echo = fmt::format(R"({{"message":"Unknown Webhook","url":"{}","token":"{}"}})", url_, kToken);
  const Case cases[] = {
      {"200", {200, R"({"id":"1"})"}, 10s, std::nullopt},
      {"204", {204, ""}, 10s, std::nullopt},
      {"400", {400, R"({"message":"Cannot send an empty message","code":50006})"}, 10s,
       R"(Connection: Discord API error (HTTP 400 Bad Request): {"message":"Cannot send an empty message","code":50006})"},
      {"429", {429, R"({"retry_after":1.5})"}, 10s,
       R"(Connection: Discord API error (HTTP 429 Too Many Requests): {"retry_after":1.5})"},
      {"599", {599, "odd"}, 10s, "Connection: Discord API error (HTTP 599 <unknown status code>): odd"},
      {"unreadable body", {400, R"({"message":"half"})", WebhookAnswer::Fault::CloseMidAnswer}, 10s,
       "Connection: Discord API error (HTTP 400 Bad Request): "},
      {"body echoing the URL", {404, echo}, 10s,
       R"(Connection: Discord API error (HTTP 404 Not Found): {"message":"Unknown Webhook","url":"***","token":"***"})"},
      {"stall", {200, "", WebhookAnswer::Fault::Stall}, 200ms,
       "Connection: Discord webhook request failed: error sending request: operation timed out"},
  };
  // Each case scripts one answer and checks the request count rose by exactly one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    capture_.clear();
    const std::size_t before = fake_.requests().size();
    fake_.script({c.answer});
    FeedbackOptions o = options();
    // The stall case waits only 200 ms, so the test does not hang.
    o.request_timeout = c.timeout;
    const FeedbackAnswer answer = send(false, o);
    EXPECT_EQ(fake_.requests().size(), before + 1) << "sent once, never retried";
    if (!c.error) {
      EXPECT_EQ(answer, std::nullopt);
      EXPECT_EQ(logged_failure(), std::nullopt);
      continue;
    }
    EXPECT_EQ(answer, std::string(kFeedbackFailureText));
    EXPECT_EQ(logged_failure(), c.error);
  }
}

TEST_F(FeedbackPost, RefusedConnection) {
  fake_.refuse_connections();
  EXPECT_EQ(send(false), std::string(kFeedbackFailureText));
  EXPECT_EQ(logged_failure(), "Connection: Discord webhook request failed: error sending request: Connection refused");
}

TEST_F(FeedbackPost, HttpsReachesTheWebhookOnlyWithItsCertificateTrusted) {
  // Forwards TLS traffic to the fake webhook's plain port.
  testing::TlsFront front(fake_.port());
  FeedbackOptions o = options();
  o.webhook_url = fmt::format("https://127.0.0.1:{}{}", front.port(), kWebhookPath);

  // Without the front's certificate trusted the handshake fails, so the fake sees no request.
  EXPECT_EQ(send(false, o), std::string(kFeedbackFailureText));
  EXPECT_TRUE(fake_.requests().empty());
  const auto refused = logged_failure();
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->starts_with("Connection: Discord webhook request failed: error sending request: ")) << *refused;

  capture_.clear();
  // Adding the front's certificate lets the same URL succeed.
  o.extra_trusted_ca_pem = {front.certificate_pem()};
  EXPECT_EQ(send(false, o), std::nullopt);
  const auto requests = fake_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, kWebhookPath);
  EXPECT_EQ(requests[0].body, kPayloadAtNow);
}

TEST_F(FeedbackPost, WithoutAUsableUrlNothingIsSent) {
  const std::string loopback_by_name = fmt::format("http://localhost:{}{}", fake_.port(), kWebhookPath);
  const std::string elsewhere = fmt::format("http://192.0.2.1{}", kWebhookPath);
  // Empty, non-loopback HTTP, and loopback by name: each is refused before any connection.
  for (const std::string& url : {std::string(), elsewhere, loopback_by_name}) {
    SCOPED_TRACE(url);
    capture_.clear();
    FeedbackOptions o = options();
    o.webhook_url = url;
    EXPECT_EQ(send(true, o), std::string(kFeedbackFailureText));
    EXPECT_EQ(logged_failure(), "Connection: Feedback webhook is not configured");
  }
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(FeedbackPost, TheSettingFromTheEnvironment) {
  FeedbackOptions o = options();
  // With no URL in the options, the URL is taken from the environment or the built-in value.
  o.webhook_url.reset();
  {
    ScopedEnv env(kFeedbackWebhookVariable, url_.c_str());
    EXPECT_EQ(send(false, o), std::nullopt);
    EXPECT_EQ(fake_.requests().size(), 1u);
  }
  ScopedEnv env(kFeedbackWebhookVariable, nullptr);
  // The unset check only holds when the build carries no URL of its own.
  if (!configured_feedback_webhook_url().empty()) GTEST_SKIP() << "this build has a webhook URL of its own";
  EXPECT_EQ(send(false, o), std::string(kFeedbackFailureText));
  EXPECT_EQ(logged_failure(), "Connection: Feedback webhook is not configured");
  EXPECT_EQ(fake_.requests().size(), 1u);
}

// The log files that a later post attaches hold what earlier failures logged, without the secret.
TEST_F(FeedbackPost, FailuresLoggedToTheFilesLeaveTheSecretOut) {
  // Keeps the capturing logger so it can be put back once file logging ends.
  const log::LoggerHandle capture = log::install_logger(log::LoggerSetup{});
  {
    auto guard = log::init_logging(logs_dir(), {[] { return std::optional<log::TimePoint>(kNow); }, "debug", false});
    ASSERT_TRUE(guard.ok()) << guard.error().display();
    const std::string echo = fmt::format(R"({{"url":"{}"}})", url_);
    // Three failures: the URL echoed, a stall, and the token as a 500 body.
    fake_.script({{400, echo}, {200, "", WebhookAnswer::Fault::Stall}, {500, std::string(kToken)}});
    FeedbackOptions o = options();
    o.request_timeout = 200ms;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(send(false, o), std::string(kFeedbackFailureText));
    // Flushing and shutting down before reading makes sure the failure lines are on disk.
    ASSERT_TRUE(log::flush_logging(5s));
    guard->shutdown();
  }
  log::restore_logger(capture);

  // The fourth post attaches the log files written by the three failures.
  EXPECT_EQ(send(true), std::nullopt);
  const auto requests = fake_.requests();
  ASSERT_EQ(requests.size(), 4u);
  ASSERT_EQ(requests.back().parts.size(), 2u);
  const auto extract = gunzip(requests.back().parts[1].body);
  ASSERT_TRUE(extract);
  EXPECT_NE(extract->find("feedback: submission failed"), std::string::npos) << *extract;
  // Shows the token body was logged only in redacted form.
  EXPECT_NE(extract->find("(HTTP 500 Internal Server Error): ***"), std::string::npos) << *extract;
  EXPECT_FALSE(holds_secret(*extract, url_));
}

}  // namespace
}  // namespace ovrel::test

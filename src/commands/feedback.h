#pragma once

// The feedback command: a message from the settings window, posted to the makers' Discord webhook with,
// on request, a gzip extract of the recent log files attached.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/app_error.h"

namespace ovrel {

// The one text the page gets for every failure; the cause goes to the log only.
inline constexpr std::string_view kFeedbackFailureText = "Failed to send feedback. Please try again later.";

// The build's setting and the run-time variable that overrides it.
inline constexpr const char* kFeedbackWebhookVariable = "OVREL_FEEDBACK_WEBHOOK_URL";

struct FeedbackOptions {
  static constexpr std::uint64_t kLogBudget = 52'428'800;
  static constexpr std::size_t kAttachmentCap = 7'340'032;
  static constexpr int kMaxCuts = 10;
  static constexpr std::chrono::milliseconds kRequestTimeout{15'000};

  std::uint64_t log_budget = kLogBudget;   // bytes of log text read at most
  std::size_t attachment_cap = kAttachmentCap;  // largest compressed attachment sent
  int max_cuts = kMaxCuts;
  std::chrono::milliseconds request_timeout = kRequestTimeout;  // the whole exchange
  // The system clock when empty; also read on the blocking pool, when the attachment is ready.
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  Clock clock;
  std::optional<std::string> webhook_url;  // nothing: the configured setting
  std::vector<std::string> extra_trusted_ca_pem;  // beside the system's, for tests' own authorities
};

// The answer of `send_feedback`: nothing on success (the command answers null), else the failure text.
using FeedbackAnswer = std::optional<std::string>;

// The command. Runs the post with `post_feedback`; a failure is logged at ERROR with its cause and
// answered with kFeedbackFailureText. `blocking` is the runtime's blocking pool, where the logs are read
// and compressed.
boost::asio::awaitable<FeedbackAnswer> send_feedback(boost::asio::any_io_executor blocking, std::string name,
                                                     std::string email, std::string feedback, bool include_logs,
                                                     FeedbackOptions options = {});

// Posts the feedback; every failure is Connection and names neither the webhook URL nor its token.
boost::asio::awaitable<Result<void>> post_feedback(boost::asio::any_io_executor blocking, std::string name,
                                                   std::string email, std::string feedback, bool include_logs,
                                                   FeedbackOptions options = {});

// The webhook URL in force: the environment variable when set and not empty, else the build's setting
// (empty when neither is given).
std::string configured_feedback_webhook_url();

// HTTPS to any host; plain HTTP only to a loopback address (127.0.0.0/8, [::1]) for tests and manual runs.
bool is_usable_feedback_webhook_url(std::string_view url);

// The JSON document posted to the webhook: compact, its keys in a fixed order.
std::string feedback_payload_json(std::string_view name, std::string_view email, std::string_view feedback,
                                  std::chrono::system_clock::time_point now);

// "ovrel-logs-YYYYmmdd-HHMMSS.log.gz" in UTC.
std::string feedback_attachment_name(std::chrono::system_clock::time_point now);

// The tail of the newest log files, oldest first, at most `budget` bytes, less the first (possibly cut)
// line, as UTF-8 text with U+FFFD for ill-formed bytes. No logs folder: empty text.
Result<std::string> read_recent_logs(std::uint64_t budget = FeedbackOptions::kLogBudget);

struct GzipFailure {
  std::string text;  // "gzip write: ..." or "gzip finish: ..."
};

// The data in gzip form: deflate level 6, a header with time 0, no flags, extra flags 0 and system 255.
std::variant<std::string, GzipFailure> gzip_compress(std::string_view data);

// The extract compressed and, while too large for `cap`, cut to its newer half (just after the first
// line feed at or after the middle) and compressed again, at most `max_cuts` times.
struct CompressedExtract {
  enum class Outcome { Fits, TooLarge, Failed };
  Outcome outcome = Outcome::TooLarge;
  std::string gzip;   // when it fits
  std::string error;  // when a compression failed
  std::size_t dropped = 0;  // bytes cut from the front of the extract
  int compressions = 0;
};
CompressedExtract compress_extract(std::string_view extract, std::size_t cap, int max_cuts);

// The attachment: the recent logs read and compressed within the cap, or nothing (no logs, or a WARN
// logged: unreadable folder, failed compression, too large after the cuts). Blocking: about a second for
// 50 MiB of logs.
std::optional<std::string> prepare_log_attachment(std::uint64_t budget = FeedbackOptions::kLogBudget,
                                                  std::size_t cap = FeedbackOptions::kAttachmentCap,
                                                  int max_cuts = FeedbackOptions::kMaxCuts);

}  // namespace ovrel

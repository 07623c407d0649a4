/*
 * Sends user feedback to a webhook, optionally with a gzip attachment of the newest log bytes.
 * send_feedback wraps post_feedback and, after logging any failure, answers only a fixed text.
 * post_feedback checks the webhook URL, builds the JSON payload and, when logs are wanted, runs
 * log_form on the blocking executor. There gather_recent_logs reads the tails of the newest log
 * files back to front into one mapped buffer, the partial first line is dropped, and
 * compress_extract halves the extract until its gzip fits the cap. The request goes out as JSON
 * alone or as a multipart form, and both error texts pass through WebhookSecret to mask the
 * webhook token.
 */
#include "commands/feedback.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <limits>
#include <memory>
#include <new>
#include <utility>

#include <fmt/format.h>

#include <boost/url/parse.hpp>

#include "base/utf8.h"
#include "base/uuid.h"
#include "base/version.h"
#include "commands/feedback_webhook_url.h"
#include "json/writer.h"
#include "logging/log_time.h"
#include "logging/logger.h"
#include "resolume/http_client.h"
#include "runtime/run_blocking.h"
#include "storage/persistence_files.h"

namespace ovrel {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "ovrel::commands::feedback";
// Only directory entries whose names start with this prefix count as log files.
constexpr std::string_view kLogFilePrefix = "ovrel.log";
constexpr std::string_view kAttachmentType = "application/gzip";
constexpr std::int64_t kEmbedColour = 5814783;
// A refusal's body goes into the error text and the log; Discord's are a few hundred bytes.
constexpr std::size_t kAnswerBodyLimit = std::size_t{1} << 20;
// A last path segment shorter than this is not taken for a token: masking it would garble unrelated text.
constexpr std::size_t kShortestMaskedToken = 8;

// A supplied clock replaces the system clock for both the payload timestamp and the attachment
// name.
std::chrono::system_clock::time_point now_from(const FeedbackOptions::Clock& clock) {
  return clock ? clock() : std::chrono::system_clock::now();
}

// The search resumes after the inserted replacement, so a replacement containing the needle is not
// replaced again; an empty needle would match everywhere and is ignored.
void replace_all(std::string& text, std::string_view needle, std::string_view replacement) {
  if (needle.empty()) return;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + replacement.size())) {
    text.replace(at, needle.size(), replacement);
  }
}

// The webhook URL carries its token: texts that may reach the log or the user pass through here.
class WebhookSecret {
 public:
  // The token is the last non-empty path segment, still percent-encoded; for the path
  // /api/webhooks/123/abcdefgh it is "abcdefgh". A URL that does not parse leaves the token empty,
  // so only the whole URL is masked.
  explicit WebhookSecret(std::string url) : url_(std::move(url)) {
    auto parsed = boost::urls::parse_uri(url_);
    if (!parsed) return;
    for (auto segment : parsed->encoded_segments()) {
      if (!segment.empty()) token_ = std::string(segment);
    }
    // An empty token makes the token replacement in conceal a no-op.
    if (token_.size() < kShortestMaskedToken) token_.clear();
  }

  const std::string& url() const { return url_; }

  // The HTTP client names the URL as "... for url (URL): ..."; the text keeps its cause without it.
  std::string conceal(std::string text) const {
    // The phrase goes before the bare URL: in the other order the phrase would become " for url
    // (***)" and remain in the text.
    if (!url_.empty()) {
      replace_all(text, fmt::format(" for url ({})", url_), "");
      replace_all(text, url_, "***");
    }
    replace_all(text, token_, "***");
    return text;
  }

 private:
  std::string url_;
  std::string token_;
};

// Standard reason phrases for the status shown in the error text; an unlisted status gives
// "<unknown status code>".
std::string_view standard_reason(unsigned status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

// --- Log files -------------------------------------------------------------------------------------

struct LogFile {
  fs::path path;
  fs::file_time_type modified;
};

// Anonymous memory that asks for huge pages: otherwise the first touch of each 4 KiB page costs a fault,
// dear on virtual machines (measured here: reading 50 MiB into fresh memory 170-300 ms, with huge pages
// 19 ms).
class MappedBytes {
 public:
  MappedBytes() = default;
  // A zero size maps nothing and leaves data() null; a failed mapping throws std::bad_alloc like a
  // failed allocation. The madvise result is ignored, since the memory works without huge pages.
  explicit MappedBytes(std::size_t size) : size_(size) {
    if (size_ == 0) return;
    void* mapped = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    (void)::madvise(mapped, size_, MADV_HUGEPAGE);
    data_ = static_cast<char*>(mapped);
  }
  MappedBytes(MappedBytes&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  // Swapping hands the old mapping to `other`, whose destructor unmaps it.
  MappedBytes& operator=(MappedBytes&& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    return *this;
  }
  ~MappedBytes() {
    if (data_ != nullptr) ::munmap(data_, size_);
  }

  char* data() const { return data_; }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
};

// The newest log bytes, oldest first, gathered back to front in one buffer: 50 MiB are written once,
// straight from the files, with no zero fill and no joining copy.
class LogTail {
 public:
  // The buffer starts at the expected size, so when the files do not grow no reallocation happens.
  explicit LogTail(std::size_t expected) { make_room(expected); }

  // Puts the last `budget_left` bytes of the file (all of a shorter one) in front of what is held; the
  // count, or nothing when the file cannot be opened, measured, positioned or read.
  std::optional<std::size_t> prepend_tail(const fs::path& path, std::uint64_t budget_left) {
    // O_CLOEXEC keeps the descriptor out of any child process started meanwhile.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::optional<std::size_t> placed;
    struct stat info {};
    // The size is taken once, so bytes appended after fstat are not read and a growing file gives
    // its tail as of that moment.
    if (::fstat(fd, &info) == 0 && info.st_size >= 0) {
      const auto length = static_cast<std::uint64_t>(info.st_size);
      // For example, a 30 MiB file with 20 MiB of budget left gives its last 20 MiB, read from
      // offset 10 MiB.
      const auto count = static_cast<std::size_t>(std::min(budget_left, length));
      make_room(count);
      // The file's bytes go directly in front of those already held, filling the buffer back to
      // front.
      char* to = data_.data() + begin_ - count;
      std::size_t done = 0;
      while (done < count) {
        const ssize_t got = ::pread(fd, to + done, count - done, static_cast<off_t>(length - count + done));
        // Interrupted reads are retried. An error or end of file before `count` bytes leaves
        // begin_ unchanged, so the partial bytes are discarded and the file counts as unreadable.
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        done += static_cast<std::size_t>(got);
      }
      if (done == count) {
        begin_ -= count;
        placed = count;
      }
    }
    ::close(fd);
    return placed;
  }

  std::string_view bytes() const { return {data_.data() + begin_, capacity_ - begin_}; }

 private:
  // Grows to at least double, copying the held bytes to the end of the new buffer so prepends can
  // continue at its front; capacity 100 holding 60 with a request for 50 gives capacity 200 and
  // begin_ 140.
  void make_room(std::size_t count) {
    if (begin_ >= count) return;
    const std::size_t held = capacity_ - begin_;
    const std::size_t capacity = std::max(capacity_ * 2, held + count);
    MappedBytes data(capacity);
    if (held != 0) std::memcpy(data.data() + capacity - held, data_.data() + begin_, held);
    data_ = std::move(data);
    capacity_ = capacity;
    begin_ = capacity - held;
  }

  MappedBytes data_;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;  // the bytes held are [begin_, capacity_)
};

// The tails of the newest log files within the budget, oldest first.
Result<std::optional<LogTail>> gather_recent_logs(std::uint64_t budget) {
  // An error locating the directory is returned; a directory that does not exist gives no tail at
  // all rather than an error.
  auto dir = persistence::logs_dir();
  if (!dir) return std::move(dir).error();
  std::error_code ec;
  if (!fs::exists(*dir, ec)) return std::optional<LogTail>();

  fs::directory_iterator listing(*dir, ec);
  if (ec) return AppError::io(fmt::format("failed to read logs dir: {}", AppError::io(ec).message()));
  std::vector<LogFile> files;
  std::uint64_t listed_bytes = 0;
  // An error while advancing ends the listing early, keeping the files already found.
  for (; listing != fs::directory_iterator(); listing.increment(ec)) {
    if (ec) break;
    const fs::directory_entry& entry = *listing;
    const std::string name = entry.path().filename().string();
    // Names that are not valid UTF-8 or lack the prefix are skipped, and so are symlinks and other
    // non-regular entries, since symlink_status does not follow links.
    if (!utf8::is_valid(name) || !name.starts_with(kLogFilePrefix)) continue;
    std::error_code entry_ec;
    const fs::file_status status = entry.symlink_status(entry_ec);
    if (entry_ec || status.type() != fs::file_type::regular) continue;
    const auto modified = entry.last_write_time(entry_ec);
    if (entry_ec) continue;
    files.push_back({entry.path(), modified});
    // A size that cannot be read only lowers the buffer's first size estimate; the file is still
    // read.
    const std::uintmax_t size = entry.file_size(entry_ec);
    if (!entry_ec) listed_bytes += size;
  }
  // Newest first, and stable so files with equal times keep their listing order; because the loop
  // prepends, the buffer ends up oldest first.
  std::stable_sort(files.begin(), files.end(),
                   [](const LogFile& a, const LogFile& b) { return a.modified > b.modified; });

  // The newest file may grow while it is read; the buffer then grows once.
  LogTail tail(static_cast<std::size_t>(std::min(budget, listed_bytes)));
  std::uint64_t total = 0;
  for (const LogFile& file : files) {
    // Once the budget is spent, the remaining older files are skipped.
    if (total >= budget) continue;
    // An unreadable file adds nothing, and the next older file gets the same remaining budget.
    if (auto placed = tail.prepend_tail(file.path, budget - total)) total += *placed;
  }
  return std::optional<LogTail>(std::move(tail));
}

// The oldest chunk may begin inside a line: everything up to the first line feed goes.
std::string_view after_first_line(std::string_view bytes) {
  // A chunk with no line feed at all is kept whole.
  const std::size_t feed = bytes.find('\n');
  return feed == std::string_view::npos ? bytes : bytes.substr(feed + 1);
}

// --- Compression -----------------------------------------------------------------------------------

struct Deflated {
  std::string bytes;
  // Set when the output passed the limit; the bytes are then incomplete and not meant to be sent.
  bool over_limit = false;
  // When set, `bytes` has been cleared.
  std::optional<std::string> failure;
};

// Prefers the stream's own message, then zlib's text for the code, then the bare number.
std::string zlib_error(int code, const z_stream& stream) {
  if (stream.msg != nullptr) return stream.msg;
  const char* text = zError(code);
  return text != nullptr ? text : fmt::format("zlib error {}", code);
}

// gzip_compress that gives up as soon as the output passes `limit` (such a result is never sent) or
// `abandon` is set.
Deflated deflate_gzip(std::string_view data, std::size_t limit, const std::atomic<bool>* abandon = nullptr) {
  Deflated out;
  z_stream stream{};
  // Window bits 15 + 16 ask zlib for a gzip wrapper instead of a zlib one.
  int code = deflateInit2(&stream, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  if (code != Z_OK) {
    out.failure = fmt::format("gzip write: {}", zlib_error(code, stream));
    return out;
  }
  gz_header header{};
  // A zero time and the "unknown" OS code keep the header the same whenever and wherever it is
  // made.
  header.time = 0;
  header.os = 255;
  code = deflateSetHeader(&stream, &header);
  if (code != Z_OK) {
    out.failure = fmt::format("gzip write: {}", zlib_error(code, stream));
    deflateEnd(&stream);
    return out;
  }

  // Fed a megabyte at a time, so that an abandoned compression stops soon.
  constexpr std::size_t kFeed = std::size_t{1} << 20;
  // deflateBound is asked about at most 1 GiB so the size fits uLong; the bound only caps the
  // first buffer size.
  const std::size_t bound = deflateBound(&stream, static_cast<uLong>(std::min(data.size(), std::size_t{1} << 30)));
  // Grown as the output comes, so a small result touches little memory.
  const std::size_t room_for_limit = limit < std::numeric_limits<std::size_t>::max() - 64 ? limit + 64 : limit;
  // The first buffer is the smallest of the bound, the limit plus slack, and 1 MiB.
  out.bytes.resize(std::min({bound, room_for_limit, std::size_t{1} << 20}));
  std::size_t fed = 0;
  for (;;) {
    // New input is given only after zlib has taken the whole previous piece, and the abandon flag
    // is checked only at these points.
    if (stream.avail_in == 0 && fed < data.size()) {
      if (abandon != nullptr && abandon->load(std::memory_order_relaxed)) {
        out.failure = "gzip write: abandoned";
        break;
      }
      const std::size_t piece = std::min(data.size() - fed, kFeed);
      stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + fed));
      stream.avail_in = static_cast<uInt>(piece);
      fed += piece;
    }
    // Z_FINISH is passed from the call that holds the last piece onward, until zlib reports the
    // stream end.
    const bool finishing = fed == data.size();
    // A full buffer grows to twice its size plus 1 KiB, so 1 MiB becomes 2 MiB + 1 KiB; the resize
    // may move it, so next_out is set anew each round.
    if (stream.total_out == out.bytes.size()) out.bytes.resize(out.bytes.size() * 2 + 1024);
    // avail_out is a uInt, so at most 1 GiB is offered per call.
    const std::size_t room = std::min<std::size_t>(out.bytes.size() - stream.total_out, std::size_t{1} << 30);
    stream.next_out = reinterpret_cast<Bytef*>(out.bytes.data() + stream.total_out);
    stream.avail_out = static_cast<uInt>(room);
    code = deflate(&stream, finishing ? Z_FINISH : Z_NO_FLUSH);
    if (code == Z_STREAM_END) break;
    // Z_BUF_ERROR only means no progress was possible in this call and is not treated as a
    // failure.
    if (code != Z_OK && code != Z_BUF_ERROR) {
      out.failure = fmt::format("{}: {}", finishing ? "gzip finish" : "gzip write", zlib_error(code, stream));
      break;
    }
    // Checked after every deflate call, so compression stops soon after the output passes the
    // limit.
    if (stream.total_out > limit) {
      out.over_limit = true;
      break;
    }
  }
  const std::size_t produced = stream.total_out;
  deflateEnd(&stream);
  if (out.failure) {
    out.bytes.clear();
  } else {
    out.bytes.resize(produced);
    // The final size is checked again, since the loop can end at the stream's end with output
    // already over the limit.
    out.over_limit = out.over_limit || produced > limit;
  }
  return out;
}

// --- The post --------------------------------------------------------------------------------------

// A boundary that occurs in neither part, as the form requires.
std::string form_boundary(std::string_view payload, std::string_view attachment) {
  // Fresh UUIDs are drawn until one appears in neither part.
  for (;;) {
    std::string boundary = "ovrel-" + new_uuid_v4();
    if (payload.find(boundary) == std::string_view::npos && attachment.find(boundary) == std::string_view::npos) {
      return boundary;
    }
  }
}

std::string multipart_form(std::string_view boundary, std::string_view payload, std::string_view file_name,
                           std::string_view attachment) {
  std::string form;
  form.reserve(payload.size() + attachment.size() + 512);
  // The JSON goes in the payload_json field and the log in files[0] with the gzip content type;
  // parts are separated by CRLF, and the closing boundary ends with "--".
  form += fmt::format("--{}\r\nContent-Disposition: form-data; name=\"payload_json\"\r\n\r\n", boundary);
  form += payload;
  form += fmt::format("\r\n--{}\r\nContent-Disposition: form-data; name=\"files[0]\"; filename=\"{}\"\r\n"
                      "Content-Type: {}\r\n\r\n",
                      boundary, file_name, kAttachmentType);
  form += attachment;
  form += fmt::format("\r\n--{}--\r\n", boundary);
  return form;
}

struct Form {
  std::string content_type;
  std::string body;
};

// The blocking job: the logs read and compressed and, with the payload, the whole form, so that no
// megabyte-sized copy is left for the runtime's threads. Nothing when no attachment is to be sent.
std::optional<Form> log_form(const std::string& payload, std::uint64_t budget, std::size_t cap, int max_cuts,
                             const FeedbackOptions::Clock& clock) {
  // A missing, empty, failed or still too large attachment gives no form, and the feedback is then
  // sent without logs.
  std::optional<std::string> attachment = prepare_log_attachment(budget, cap, max_cuts);
  if (!attachment) return std::nullopt;
  const std::string file_name = feedback_attachment_name(now_from(clock));
  const std::string boundary = form_boundary(payload, *attachment);
  return Form{fmt::format("multipart/form-data; boundary={}", boundary),
              multipart_form(boundary, payload, file_name, *attachment)};
}

}  // namespace

// The environment variable overrides the built-in URL only when it is set and non-empty.
std::string configured_feedback_webhook_url() {
  const char* value = std::getenv(kFeedbackWebhookVariable);
  if (value != nullptr && value[0] != '\0') return value;
  return std::string(kBuiltInFeedbackWebhookUrl);
}

bool is_usable_feedback_webhook_url(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  // Requires a parsed URI with a non-empty host. HTTPS is accepted for any host, plain HTTP only
  // for a literal loopback IPv4 or IPv6 address, so a host name such as localhost is refused.
  if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty()) return false;
  if (parsed->scheme() == "https") return true;
  if (parsed->scheme() != "http") return false;
  switch (parsed->host_type()) {
    case boost::urls::host_type::ipv4: return parsed->host_ipv4_address().is_loopback();
    case boost::urls::host_type::ipv6: return parsed->host_ipv6_address().is_loopback();
    default: return false;
  }
}

std::string feedback_payload_json(std::string_view name, std::string_view email, std::string_view feedback,
                                  std::chrono::system_clock::time_point now) {
  json::Writer w;
  w.begin_object();
  w.key("embeds");
  w.begin_array();
  w.begin_object();
  w.key("title");
  w.string("New Feedback");
  w.key("description");
  w.string(feedback);
  w.key("color");
  w.i64(kEmbedColour);
  w.key("fields");
  w.begin_array();
  // Name and Email become two inline fields, written even when empty.
  for (auto [label, value] : {std::pair{"Name", name}, std::pair{"Email", email}}) {
    w.begin_object();
    w.key("name");
    w.string(label);
    w.key("value");
    w.string(value);
    w.key("inline");
    w.boolean(true);
    w.end_object();
  }
  w.end_array();
  w.key("footer");
  w.begin_object();
  w.key("text");
  w.string(fmt::format("Ovrel v{}", kAppVersion));
  w.end_object();
  w.key("timestamp");
  w.string(log::format_rfc3339(now));
  w.end_object();
  w.end_array();
  // An empty parse list in allowed_mentions keeps the webhook from turning mentions in the text
  // into notifications.
  w.key("allowed_mentions");
  w.begin_object();
  w.key("parse");
  w.begin_array();
  w.end_array();
  w.end_object();
  w.end_object();
  return w.take();
}

std::string feedback_attachment_name(std::chrono::system_clock::time_point now) {
  // Floored to whole seconds, then split into a civil UTC date and a time of day, each part
  // zero-padded, as ovrel-logs-YYYYMMDD-HHMMSS.log.gz.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(now);
  const auto day = std::chrono::floor<std::chrono::days>(seconds);
  const std::chrono::year_month_day date{day};
  const std::chrono::hh_mm_ss time{seconds - day};
  return fmt::format("ovrel-logs-{:04}{:02}{:02}-{:02}{:02}{:02}.log.gz", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), time.hours().count(),
                     time.minutes().count(), time.seconds().count());
}

Result<std::string> read_recent_logs(std::uint64_t budget) {
  auto tail = gather_recent_logs(budget);
  if (!tail) return std::move(tail).error();
  // A log directory that does not exist gives an empty string rather than an error.
  if (!*tail) return std::string();
  // Ill-formed UTF-8 is replaced lossily after the partial first line is dropped.
  return utf8::decode_lossy(std::string(after_first_line((*tail)->bytes())));
}

std::variant<std::string, GzipFailure> gzip_compress(std::string_view data) {
  // With no limit, the only failure left is a zlib error.
  Deflated deflated = deflate_gzip(data, std::numeric_limits<std::size_t>::max());
  if (deflated.failure) return GzipFailure{std::move(*deflated.failure)};
  return std::move(deflated.bytes);
}

CompressedExtract compress_extract(std::string_view extract, std::size_t cap, int max_cuts) {
  // Where each candidate begins: the whole extract, then each cut of the one before. The newer half
  // survives, from the start of a line where there is one, else from the start of a character.
  std::vector<std::size_t> starts{0};
  // At most max_cuts halvings give up to max_cuts + 1 candidates; max_cuts 2 on 100 bytes without
  // line feeds gives starts 0, 50 and 75.
  while (static_cast<int>(starts.size()) <= max_cuts) {
    const std::string_view kept = extract.substr(starts.back());
    std::size_t cut = kept.size() / 2;
    // The search starts at the midpoint, so the cut lands just after the first line feed there or
    // later, and at most half is kept.
    if (const std::size_t feed = kept.find('\n', cut); feed != std::string_view::npos) {
      cut = feed + 1;
    } else {
      while (cut < kept.size() && (static_cast<unsigned char>(kept[cut]) & 0xC0) == 0x80) ++cut;
    }
    // cut is 0 only when at most one byte is left, so the list ends early.
    if (cut == 0) break;
    starts.push_back(starts.back() + cut);
  }

  // The candidates are judged in order, but compressed two at a time: a 50 MiB extract needs one cut,
  // and compressing its newer half alongside the whole keeps the time near that of one compression.
  CompressedExtract result;
  std::atomic<bool> abandon{false};
  for (std::size_t i = 0; i < starts.size(); i += 2) {
    std::future<Deflated> ahead;
    if (i + 1 < starts.size()) {
      // launch::async | deferred lets the library run the task on another thread or defer it until
      // get; its result is used only if the current candidate does not fit.
      ahead = std::async(std::launch::async | std::launch::deferred,
                         [kept = extract.substr(starts[i + 1]), cap, &abandon] { return deflate_gzip(kept, cap, &abandon); });
    }
    Deflated current = deflate_gzip(extract.substr(starts[i]), cap);
    for (std::size_t k = i; k < std::min(i + 2, starts.size()); ++k) {
      // For the second candidate, get waits for the compression running alongside.
      if (k != i) current = ahead.get();
      ++result.compressions;
      // `dropped` records how many leading bytes of the extract this candidate leaves out.
      result.dropped = starts[k];
      if (current.failure) {
        result.outcome = CompressedExtract::Outcome::Failed;
        result.error = std::move(*current.failure);
      } else if (!current.over_limit) {
        result.outcome = CompressedExtract::Outcome::Fits;
        result.gzip = std::move(current.bytes);
      } else {
        continue;
      }
      abandon = true;  // the one compressed alongside is not needed; its future waits for it to stop
      return result;
    }
  }
  // Reached when the gzip of every candidate exceeds the cap.
  result.outcome = CompressedExtract::Outcome::TooLarge;
  return result;
}

std::optional<std::string> prepare_log_attachment(std::uint64_t budget, std::size_t cap, int max_cuts) {
  auto tail = gather_recent_logs(budget);
  if (!tail) {
    OVREL_LOG_WARN(kTarget, "feedback: failed to read logs for attachment", ("error", tail.error()));
    return std::nullopt;
  }
  if (!*tail) return std::nullopt;
  std::string_view extract = after_first_line((*tail)->bytes());
  // Nothing is attached when only a partial first line was read.
  if (extract.empty()) return std::nullopt;
  std::string repaired;  // only when the logs hold ill-formed UTF-8
  if (!utf8::is_valid(extract)) {
    repaired = utf8::decode_lossy(std::string(extract));
    extract = repaired;
  }
  CompressedExtract compressed = compress_extract(extract, cap, max_cuts);
  switch (compressed.outcome) {
    case CompressedExtract::Outcome::Fits:
      return std::move(compressed.gzip);
    case CompressedExtract::Outcome::Failed:
      OVREL_LOG_WARN(kTarget, "feedback: log compression failed", ("error", compressed.error));
      return std::nullopt;
    case CompressedExtract::Outcome::TooLarge:
      break;
  }
  OVREL_LOG_WARN(kTarget, "feedback: log too large even after truncation, skipping attachment");
  return std::nullopt;
}

boost::asio::awaitable<Result<void>> post_feedback(boost::asio::any_io_executor blocking, std::string name,
                                                   std::string email, std::string feedback, bool include_logs,
                                                   FeedbackOptions options) {
  // A webhook URL in the options takes the place of the configured one.
  const WebhookSecret secret(options.webhook_url ? *options.webhook_url : configured_feedback_webhook_url());
  // Refused before anything is read or sent; the error text does not contain the URL.
  if (!is_usable_feedback_webhook_url(secret.url())) {
    co_return AppError::connection("Feedback webhook is not configured");
  }
  // Built once and used either as the whole JSON body or as the form's payload_json part.
  const std::string payload = feedback_payload_json(name, email, feedback, now_from(options.clock));

  std::optional<Form> form;
  if (include_logs) {
    // Reading up to 50 MiB and compressing it takes about a second: off the runtime's threads.
    auto prepare = [payload, budget = options.log_budget, cap = options.attachment_cap, cuts = options.max_cuts,
                    clock = options.clock] { return log_form(payload, budget, cap, cuts, clock); };
    auto preparing = runtime::run_blocking(blocking, std::move(prepare));
    // A form that is not there sends the feedback as JSON without logs, so a log problem never
    // fails the post.
    form = co_await std::move(preparing);
  }

  HttpRequest request;
  request.method = "POST";
  request.url = secret.url();
  request.timeout = options.request_timeout;
  // Caps the response body kept for error texts.
  request.body_limit = kAnswerBodyLimit;
  request.extra_trusted_ca_pem = options.extra_trusted_ca_pem;
  if (form) {
    request.content_type = std::move(form->content_type);
    request.body = std::move(form->body);
  } else {
    request.content_type = "application/json";
    request.body = payload;
  }

  auto sending = send_http(std::move(request));
  auto outcome = co_await std::move(sending);
  if (const auto* failure = std::get_if<std::string>(&outcome)) {
    // Transport failures are wrapped and concealed, since the client's text may name the URL.
    co_return AppError::connection(secret.conceal(fmt::format("Discord webhook request failed: {}", *failure)));
  }
  const HttpResponse& response = std::get<HttpResponse>(outcome);
  // Any 2xx status counts as success, and the body is then ignored.
  if (response.status >= 200 && response.status <= 299) co_return Result<void>();
  // A body that could not be read is left out; otherwise it is decoded lossily as UTF-8.
  const std::string body = response.body_error ? std::string() : utf8::decode_lossy(response.body);
  co_return AppError::connection(secret.conceal(fmt::format("Discord API error (HTTP {} {}): {}", response.status,
                                                            standard_reason(response.status), body)));
}

boost::asio::awaitable<FeedbackAnswer> send_feedback(boost::asio::any_io_executor blocking, std::string name,
                                                     std::string email, std::string feedback, bool include_logs,
                                                     FeedbackOptions options) {
  auto posting = post_feedback(std::move(blocking), std::move(name), std::move(email), std::move(feedback),
                               include_logs, std::move(options));
  Result<void> posted = co_await std::move(posting);
  // Success answers nullopt; a failure is logged in full, and the caller gets only
  // kFeedbackFailureText.
  if (posted.ok()) co_return std::nullopt;
  OVREL_LOG_ERROR(kTarget, "feedback: submission failed", ("error", posted.error()));
  co_return std::string(kFeedbackFailureText);
}

}  // namespace ovrel

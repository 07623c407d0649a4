#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/app_error.h"
#include "logging/log_time.h"

namespace ovrel::log {

// Appends lines to one file per UTC day ("ovrel.log.YYYY-MM-DD") on a thread of its own, behind a bounded
// queue. Pushing never waits: when the queue is full the new line is dropped.
class DailyFileWriter : public std::enable_shared_from_this<DailyFileWriter> {
 public:
  static constexpr std::size_t kDefaultCapacity = 128'000;

  // Opens (appending) the file of `today` in `dir` and starts the writer thread.
  static Result<std::shared_ptr<DailyFileWriter>> start(std::filesystem::path dir, std::chrono::sys_days today,
                                                        std::size_t capacity = kDefaultCapacity);
  ~DailyFileWriter();
  DailyFileWriter(const DailyFileWriter&) = delete;
  DailyFileWriter& operator=(const DailyFileWriter&) = delete;

  static std::string file_name(std::chrono::sys_days day);

  // Queues a line (with its line break) for the file of `day`, or of the current file when the line's
  // time is unknown. False when the line was dropped.
  bool push(std::string_view line, std::optional<std::chrono::sys_days> day);

  // Waits until every line queued before the call is written and flushed, at most `timeout`.
  bool flush(std::chrono::milliseconds timeout);
  // Writes what is queued, then ends the thread; gives up waiting after `timeout` and leaves the
  // thread to finish alone. Later pushes are dropped. True when everything was written.
  bool shutdown(std::chrono::milliseconds timeout);

  // While held, the thread takes no lines (tests use this to fill the queue).
  void hold(bool held);
  std::uint64_t dropped() const;

 private:
  struct Item {
    std::string line;
    std::optional<std::chrono::sys_days> day;
  };

  static constexpr std::chrono::milliseconds kGatherPause{2};

  DailyFileWriter(std::filesystem::path dir, std::size_t capacity);
  Result<void> open_day(std::chrono::sys_days day);
  void run();
  void write(const Item& item);

  const std::filesystem::path dir_;
  const std::size_t capacity_;

  mutable std::mutex mutex_;
  std::condition_variable wake_writer_;
  std::condition_variable progress_;
  std::deque<Item> queue_;
  std::uint64_t queued_total_ = 0;
  std::uint64_t written_total_ = 0;
  std::uint64_t dropped_ = 0;
  bool stopping_ = false;
  bool finished_ = false;
  bool held_ = false;
  bool writer_sleeping_ = false;

  // Owned by the writer thread once it runs.
  std::FILE* file_ = nullptr;
  std::chrono::sys_days file_day_{};

  std::thread thread_;
};

}  // namespace ovrel::log

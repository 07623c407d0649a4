/*
 * Queues log lines in a bounded buffer and writes them on a background thread into an append-mode
 * file per UTC day. push is the producer side: it drops lines when the queue is full or stopping,
 * and wakes the writer only when it has gone to sleep. run takes up to 1024 lines per batch,
 * writes them outside the lock, flushes, then advances written_total_ and signals progress_, on
 * which flush and shutdown wait. hold pauses writing while lines keep queueing; shutdown sets
 * stopping_ and waits for run to drain the queue and close the file.
 */
#include "logging/file_writer.h"

#include <fmt/format.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace ovrel::log {

DailyFileWriter::DailyFileWriter(std::filesystem::path dir, std::size_t capacity)
    : dir_(std::move(dir)), capacity_(capacity) {}

// The writer thread holds its own reference, so this destructor may run on that thread, where
// joining would fail; detaching also avoids destroying a joinable thread.
DailyFileWriter::~DailyFileWriter() {
  if (thread_.joinable()) thread_.detach();
  if (file_ != nullptr) std::fclose(file_);
}

std::string DailyFileWriter::file_name(std::chrono::sys_days day) { return "ovrel.log." + format_utc_date(day); }

// The new file is opened before the old one is closed, so a failed open leaves the previous file
// and file_day_ in use.
Result<void> DailyFileWriter::open_day(std::chrono::sys_days day) {
  std::FILE* opened = std::fopen((dir_ / file_name(day)).c_str(), "ab");
  if (opened == nullptr) return AppError::io_errno(errno);
  if (file_ != nullptr) std::fclose(file_);
  file_ = opened;
  file_day_ = day;
  return {};
}

Result<std::shared_ptr<DailyFileWriter>> DailyFileWriter::start(std::filesystem::path dir,
                                                                std::chrono::sys_days today, std::size_t capacity) {
  std::shared_ptr<DailyFileWriter> writer(new DailyFileWriter(std::move(dir), capacity));
  auto opened = writer->open_day(today);
  if (!opened) {
    // The folder may have gone between its creation and the open.
    std::error_code ignored;
    std::filesystem::create_directories(writer->dir_, ignored);
    opened = writer->open_day(today);
  }
  if (!opened) return AppError::io("failed to open log file: " + opened.error().message());
  try {
    // The lambda keeps a shared_ptr, so the object stays alive while run is active even if every
    // caller drops theirs.
    writer->thread_ = std::thread([keep = writer] { keep->run(); });
  } catch (const std::system_error& e) {
    return AppError::io(fmt::format("failed to start log writer: {}", e.what()));
  }
  return writer;
}

// Returns false for a dropped line; dropped_ counts them, and a capacity of zero drops every line.
// Clearing writer_sleeping_ under the lock means only one caller notifies per sleep.
bool DailyFileWriter::push(std::string_view line, std::optional<std::chrono::sys_days> day) {
  Item item{std::string(line), day};  // allocate outside the lock
  bool wake;
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || queue_.size() >= capacity_) {
      ++dropped_;
      return false;
    }
    queue_.push_back(std::move(item));
    ++queued_total_;
    wake = writer_sleeping_;
    writer_sleeping_ = false;
  }
  if (wake) wake_writer_.notify_one();
  return true;
}

void DailyFileWriter::write(const Item& item) {
  // A line with no day goes to whichever file is open.
  if (item.day && *item.day != file_day_) {
    // The line's own date picks the file, so a line and its file always name the same UTC day.
    auto opened = open_day(*item.day);
    if (!opened) {
      auto message = fmt::format("Couldn't create writer for logs: {}\n", opened.error().message());
      std::fwrite(message.data(), 1, message.size(), stderr);
      // file_ still holds the previous file, since open_day closes it only on success, so lines
      // keep going there for the rest of that day.
      file_day_ = *item.day;  // one complaint per day, not per line
    }
  }
  std::fwrite(item.line.data(), 1, item.line.size(), file_);
}

void DailyFileWriter::run() {
  static constexpr std::size_t kBatch = 1024;
  std::vector<Item> batch;
  batch.reserve(kBatch);
  std::unique_lock lock(mutex_);
  while (true) {
    // A held writer waits even with lines queued; when stopping, it exits only once the queue is
    // empty.
    auto ready = [this] { return (!held_ && !queue_.empty()) || (stopping_ && queue_.empty()); };
    if (!ready()) {
      // A short nap before sleeping lets a busy stretch of logging gather into batches, so callers
      // rarely pay for waking this thread.
      lock.unlock();
      std::this_thread::sleep_for(kGatherPause);
      lock.lock();
      // Waiting in a loop covers spurious wakeups; writer_sleeping_ is set on each pass because
      // push and hold clear it.
      while (!ready()) {
        writer_sleeping_ = true;
        wake_writer_.wait(lock);
      }
      writer_sleeping_ = false;
    }
    if (queue_.empty() && stopping_) break;
    // Taking at most kBatch lines per pass retakes the lock between batches, so flush and shutdown
    // see progress during a long backlog.
    while (!queue_.empty() && batch.size() < kBatch) {
      batch.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    lock.unlock();
    // Writing without the lock lets push proceed during file I/O.
    for (const auto& item : batch) write(item);
    std::fflush(file_);
    lock.lock();
    // Counted only after fflush, so a flush that sees its target reached knows those lines were
    // handed to the file.
    written_total_ += batch.size();
    batch.clear();
    progress_.notify_all();
  }
  if (file_ != nullptr) {
    std::fclose(file_);
    file_ = nullptr;
  }
  finished_ = true;
  progress_.notify_all();
}

bool DailyFileWriter::flush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Only lines queued before this call are awaited. finished_ ends the wait early, and the second
  // comparison then decides the result.
  auto target = queued_total_;
  return progress_.wait_for(lock, timeout, [&] { return written_total_ >= target || finished_; }) &&
         written_total_ >= target;
}

bool DailyFileWriter::shutdown(std::chrono::milliseconds timeout) {
  bool finished;
  {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    // Clearing held_ lets a held writer drain what is queued before it exits; stopping_ makes push
    // drop every new line.
    held_ = false;
    writer_sleeping_ = false;
    wake_writer_.notify_all();
    finished = progress_.wait_for(lock, timeout, [&] { return finished_; });
  }
  if (thread_.joinable()) {
    if (finished) {
      thread_.join();
    } else {
      // On timeout the thread is left running detached, still holding its own reference to this
      // object.
      thread_.detach();
    }
  }
  return finished;
}

void DailyFileWriter::hold(bool held) {
  {
    std::lock_guard lock(mutex_);
    held_ = held;
    // Clearing the flag here, before notify_all wakes the writer anyway, spares the next push a
    // needless notify.
    writer_sleeping_ = false;
  }
  wake_writer_.notify_all();
}

std::uint64_t DailyFileWriter::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

}  // namespace ovrel::log

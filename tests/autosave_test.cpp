/*
 * These tests cover the worker that saves the active project once changes have settled for a
 * delay. start builds the project cells, a RecordingWriter that records each write before handing
 * it to the real project file writer, and the worker itself. change_controls imitates the state
 * worker: it replaces the controls under the write lock and then signals. rename_project changes
 * only the name. Tests watch the recorder and the files on disk, polling with wait_until. TearDown
 * closes the channel and joins the worker, so it stops before the runtime and the temporary home
 * are destroyed.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/block_on.h"
#include "runtime/runtime.h"
#include "runtime/timer.h"
#include "storage/persistence.h"
#include "storage/persistence_worker.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

namespace ovrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Every write the worker makes, recorded on its way to the real file.
class RecordingWriter {
 public:
  // Records when a write began and the exact project snapshot the worker handed over.
  struct Write {
    Clock::time_point started;
    Project project;
  };

  // extra_time makes every write slower by that amount, so a test can act while a write is still
  // under way.
  RecordingWriter(boost::asio::any_io_executor blocking, Clock::duration extra_time = {})
      : state_(std::make_shared<State>()), blocking_(std::move(blocking)), extra_time_(extra_time) {}

  ProjectWriter writer() {
    // The lambda holds State through a shared_ptr, so the worker's copy of the writer keeps the
    // record alive on its own.
    return [state = state_, blocking = blocking_, extra = extra_time_](Project project) -> boost::asio::awaitable<Result<void>> {
      {
        std::lock_guard lock(state->mutex);
        state->writes.push_back(Write{Clock::now(), project});
        // std::exchange empties the hook before calling it, so it fires for one write only. It
        // runs under the mutex, so it must not call writes() or on_next_start, which lock the same
        // std::mutex.
        if (state->on_start) std::exchange(state->on_start, {})();
      }
      // The pause comes before the real write, so the file changes only after the extra time has
      // passed.
      if (extra > Clock::duration::zero()) co_await runtime::sleep_for(extra);
      co_return co_await persistence::write_project_file(blocking, std::move(project));
    };
  }

  std::vector<Write> writes() const {
    std::lock_guard lock(state_->mutex);
    // Returns a copy taken under the lock, so the caller can inspect it while the worker keeps
    // appending.
    return state_->writes;
  }
  // Called once, when the next write begins.
  void on_next_start(std::function<void()> fn) {
    std::lock_guard lock(state_->mutex);
    state_->on_start = std::move(fn);
  }

 private:
  struct State {
    mutable std::mutex mutex;
    std::vector<Write> writes;
    std::function<void()> on_start;
  };
  std::shared_ptr<State> state_;
  boost::asio::any_io_executor blocking_;
  Clock::duration extra_time_;
};

// Gives distinct controls: for example, 3 gives id "id-3" and name "c3".
Control numbered_control(int i) {
  return Control{.id = "id-" + std::to_string(i), .name = "c" + std::to_string(i), .effect_uri = "effect:///video/Blur"};
}

template <class Predicate>
bool wait_until(Predicate done, Clock::duration limit = 5s) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class Autosave : public ::testing::Test {
 protected:
  void SetUp() override {
    // The runtime must run before anything in the tests uses its executors.
    rt_.start();
    ASSERT_TRUE(persistence::blocking::ensure_data_folders().ok());
  }
  void TearDown() override {
    // Tests that never called start have no worker to stop.
    if (!worker_) return;
    worker_->tx.close();
    // The task is invalid when a test has already joined it and cleared it.
    if (worker_->task.valid()) {
      auto joined = runtime::block_on(rt_, worker_->task.join());
      EXPECT_TRUE(joined.ok()) << joined.error().display();
    }
  }

  void start(Clock::duration extra_write_time = {}, std::string name = "Show",
             Clock::duration delay = kAutosaveDelay) {
    cells_ = ActiveProjectCells::from_project(Project{.name = std::move(name)});
    recorder_ = std::make_unique<RecordingWriter>(rt_.blocking_executor(), extra_write_time);
    worker_ = start_autosave_worker(rt_.executor(), rt_.blocking_executor(), cells_,
                                    AutosaveOptions{.delay = delay, .write = recorder_->writer()});
  }

  // A change as the state worker makes it: the list under its write lock, then the signal.
  void change_controls(std::vector<Control> controls) {
    runtime::block_on(rt_, [](ActiveProjectCells cells, std::vector<Control> controls) -> boost::asio::awaitable<void> {
      auto guard = co_await cells.controls->write();
      *guard = std::move(controls);
    }(cells_, std::move(controls)));
    // The signal goes out only after the lambda's guard is released, so the worker reads the new
    // list.
    request_autosave(worker_->tx);
  }

  // No signal is sent: the next change decides which file the write goes to.
  void rename_project(std::string name) {
    runtime::block_on(rt_, [](ActiveProjectCells cells, std::string name) -> boost::asio::awaitable<void> {
      auto guard = co_await cells.name->write();
      *guard = std::move(name);
    }(cells_, std::move(name)));
  }

  std::vector<Control> file_controls(const std::string& name) {
    auto read = persistence::blocking::read_project_file(name);
    EXPECT_TRUE(read.ok()) << read.error().display();
    // On a failed read it returns an empty list, so the comparison fails next to the logged error.
    return read.ok() ? read->controls : std::vector<Control>{};
  }

  testing::TempHome home_;
  runtime::Runtime rt_{2, 2};
  ActiveProjectCells cells_;
  std::unique_ptr<RecordingWriter> recorder_;
  std::optional<AutosaveWorker> worker_;
};

TEST_F(Autosave, BurstOfChangesGivesOneDelayedWriteOfTheLastState) {
  start();
  const auto first = Clock::now();
  // Ten changes about 10 ms apart all fall inside the delay, so they must merge into one write
  // holding control 9.
  for (int i = 0; i < 10; ++i) {
    change_controls({numbered_control(i)});
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(wait_until([&] { return !recorder_->writes().empty(); }));
  std::this_thread::sleep_for(900ms);  // room for a second write that must not come

  auto writes = recorder_->writes();
  ASSERT_EQ(writes.size(), 1u);
  const auto after = writes[0].started - first;
  // The 450 ms bound sits below the 500 ms delay and holds whether the delay counts from the first
  // change or the last.
  EXPECT_GE(after, 450ms);
  EXPECT_EQ(file_controls("Show"), std::vector<Control>{numbered_control(9)});
  EXPECT_EQ(writes[0].project.version, 1u);
}

TEST_F(Autosave, NothingChangedNothingWritten) {
  start();
  // The wait is longer than the delay: with no signal, there must be neither a write nor a file.
  std::this_thread::sleep_for(700ms);
  EXPECT_TRUE(recorder_->writes().empty());
  EXPECT_FALSE(fs::exists(home_.projects_dir() / "Show.json"));
}

TEST_F(Autosave, ChangeDuringASlowWriteGivesExactlyOneMoreWrite) {
  start(/*extra_write_time=*/400ms);
  std::promise<void> writing;
  // The promise resolves as soon as the first write begins, so the following changes land during
  // its 400 ms.
  recorder_->on_next_start([&writing] { writing.set_value(); });
  change_controls({numbered_control(1)});
  ASSERT_EQ(writing.get_future().wait_for(5s), std::future_status::ready);

  const auto during = Clock::now();
  for (int i = 2; i <= 4; ++i) change_controls({numbered_control(i)});

  ASSERT_TRUE(wait_until([&] { return recorder_->writes().size() >= 2; }));
  // Room for a third write that must not come.
  std::this_thread::sleep_for(1200ms);
  auto writes = recorder_->writes();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].project.controls, std::vector<Control>{numbered_control(1)});
  // The three changes made during the write merge into one, holding only the last state.
  EXPECT_EQ(writes[1].project.controls, std::vector<Control>{numbered_control(4)});
  // The second one waits for the first to end (400 ms) and then its own delay (500 ms).
  EXPECT_GE(writes[1].started - during, 450ms);
  EXPECT_EQ(file_controls("Show"), std::vector<Control>{numbered_control(4)});
}

TEST_F(Autosave, FailedWriteIsLoggedOnceAndRetriedOnlyOnTheNextChange) {
  testing::LogCapture capture("info");
  // "a/b" fails name validation, so every write attempt fails.
  start({}, "a/b");
  change_controls({numbered_control(1)});
  const std::string line = "ERROR ovrel::persistence_worker: auto-save failed "
                           "error=Validation: Project name contains invalid characters";
  ASSERT_TRUE(wait_until([&] { return capture.contains("auto-save failed"); }));
  // The wait is longer than the delay: a failure alone must not start a retry loop.
  std::this_thread::sleep_for(900ms);
  auto lines = capture.lines_containing("auto-save failed");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(line), std::string::npos) << lines[0];

  change_controls({numbered_control(2)});
  // A new change brings a new attempt and a second log line.
  ASSERT_TRUE(wait_until([&] { return capture.lines_containing("auto-save failed").size() == 2; }));
}

TEST_F(Autosave, WritesGoToTheFileOfTheCurrentName) {
  start();
  change_controls({numbered_control(1)});
  ASSERT_TRUE(wait_until([&] { return fs::exists(home_.projects_dir() / "Show.json"); }));
  // The worker takes the file name from the name cell at write time, so the old file keeps control
  // 1.
  rename_project("Other");
  change_controls({numbered_control(2)});
  ASSERT_TRUE(wait_until([&] { return fs::exists(home_.projects_dir() / "Other.json"); }));
  EXPECT_EQ(file_controls("Other"), std::vector<Control>{numbered_control(2)});
  EXPECT_EQ(file_controls("Show"), std::vector<Control>{numbered_control(1)});
}

TEST_F(Autosave, FlushWritesPendingChangesAtOnce) {
  // A delay no test outlives: the flush returning at all shows it cut the delay short.
  start({}, "Show", /*delay=*/24h);
  change_controls({numbered_control(7)});
  runtime::block_on(rt_, flush_autosave(worker_->tx));
  EXPECT_EQ(file_controls("Show"), std::vector<Control>{numbered_control(7)});
  // The flush produced exactly one write; the pending delay left no second one.
  ASSERT_EQ(recorder_->writes().size(), 1u);
}

TEST_F(Autosave, FlushWaitsForAWriteUnderWay) {
  start(/*extra_write_time=*/300ms);
  std::promise<void> writing;
  recorder_->on_next_start([&writing] { writing.set_value(); });
  change_controls({numbered_control(1)});
  ASSERT_EQ(writing.get_future().wait_for(5s), std::future_status::ready);
  change_controls({numbered_control(2)});  // lands during the write
  // Flush waits for the slow write of control 1 to end, then writes the pending change at once.
  runtime::block_on(rt_, flush_autosave(worker_->tx));
  EXPECT_EQ(file_controls("Show"), std::vector<Control>{numbered_control(2)});
}

TEST_F(Autosave, ClosingTheChannelEndsTheWorkerAndFlushReturns) {
  start();
  worker_->tx.close();
  auto joined = runtime::block_on(rt_, worker_->task.join());
  EXPECT_TRUE(joined.ok());
  // The sender is copied after the worker has ended, to show that a sender left over afterwards is
  // harmless.
  AutosaveSender tx = worker_->tx;
  runtime::block_on(rt_, flush_autosave(tx));  // worker gone: returns at once
  request_autosave(tx);                        // and signals are dropped silently
  EXPECT_TRUE(recorder_->writes().empty());
  // The task is cleared so that TearDown does not join it a second time.
  worker_->task = {};
}

}  // namespace
}  // namespace ovrel

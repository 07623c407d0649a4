#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "commands/command_context.h"
#include "events/host_actions.h"
#include "models/project.h"
#include "runtime/task.h"
#include "services/service_context.h"
#include "storage/persistence_worker.h"
#include "support/fake_resolume.h"
#include "support/log_capture.h"
#include "support/recording_event_sink.h"
#include "support/runtime_fixture.h"
#include "support/temp_home.h"

namespace ovrel::test {

// A host that installs every menu at once and notes, per rebuild, how many events had been emitted by then.
class RecordingHost : public HostActions {
 public:
  explicit RecordingHost(std::shared_ptr<testing::RecordingEventSink> events) : events_(std::move(events)) {}

  void rebuild_menu(std::function<void()> done) override {
    {
      std::lock_guard lock(mutex_);
      rebuilds_.push_back(events_->events().size());
    }
    done();
  }
  Result<void> show_settings_window() override { return {}; }
  void restart() override {}

  // For each rebuild, the number of events emitted before it.
  std::vector<std::size_t> rebuilds() const {
    std::lock_guard lock(mutex_);
    return rebuilds_;
  }

 private:
  std::shared_ptr<testing::RecordingEventSink> events_;
  mutable std::mutex mutex_;
  std::vector<std::size_t> rebuilds_;
};

// The project and settings commands on a temporary home: real files, the real auto-save worker (whose
// writes can be slowed down), the state worker against a started fake Resolume, an event recorder and a
// menu recorder. Nothing runs until start().
class CommandFixture : public RuntimeFixture {
 protected:
  struct Options {
    std::chrono::milliseconds autosave_delay{20};
    // Added to every auto-save write, before it reaches the disk.
    std::chrono::milliseconds slow_autosave{0};
  };

  CommandFixture();
  ~CommandFixture() override;

  // Opens `open` (read from its file when there is one) with these settings, as start-up would.
  void start(AppConfig config, std::string open, Options options);
  void start(AppConfig config, std::string open) { start(std::move(config), std::move(open), Options{}); }
  void stop_worker();

  CommandContext ctx() const;

  template <class T>
  Result<T> call(boost::asio::awaitable<Result<T>> command) {
    return run(std::move(command));
  }

  // Writes and waits for the auto-save of the open project.
  void flush_autosave();
  void set_connected();

  std::filesystem::path project_file(const std::string& name) const;
  void write_project(const std::string& name, std::vector<Control> controls);
  // The project as its file holds it; nullopt when the file is missing or unreadable.
  std::optional<Project> stored_project(const std::string& name) const;
  std::string config_text() const;
  AppConfig memory_config();
  std::string open_name();
  std::vector<Control> open_controls();
  // The project files' names, sorted, temporary and corrupt copies included.
  std::vector<std::string> files_in_projects() const;
  // The payloads of every "ovrel:project-switched" so far.
  std::vector<std::string> switch_events() const;

  testing::TempHome home_;
  testing::LogCapture logs_{"info"};
  testing::FakeResolume fake_;
  std::shared_ptr<testing::RecordingEventSink> events_ = std::make_shared<testing::RecordingEventSink>();
  std::shared_ptr<RecordingHost> host_ = std::make_shared<RecordingHost>(events_);
  std::shared_ptr<runtime::AsyncRwLock<AppConfig>> config_;
  ActiveProjectCells project_;
  std::shared_ptr<ServiceContext> services_;
  runtime::TaskHandle<void> autosave_task_;
  runtime::TaskHandle<void> worker_;
};

// A Control of the given id, with one target of each status so statuses are seen to survive a copy.
Control stored_control(std::string id, std::string name);

}  // namespace ovrel::test

/*
 * Builds the command tests' world on a temporary home. The constructor starts the fake Resolume
 * and creates the data folders. start() loads or names the project, writes the settings, starts
 * the auto-save worker and then the state worker, and the destructor stops them in the reverse
 * order. The remaining helpers read back what commands left behind: the settings and project cells
 * in memory, through short coroutines run to completion, the files on disk, and the recorded
 * switch events.
 */
#include "support/command_fixture.h"

#include <algorithm>

#include "resolume/rest.h"
#include "runtime/timer.h"
#include "services/state_worker.h"
#include "storage/persistence.h"

namespace ovrel::test {

namespace fs = std::filesystem;
namespace blocking = persistence::blocking;

CommandFixture::CommandFixture() {
  fake_.start();
  // A failure to create the folders is recorded as a test failure but does not stop construction.
  if (auto created = blocking::ensure_data_folders(); !created) ADD_FAILURE() << created.error().display();
}

CommandFixture::~CommandFixture() {
  // start() was never called, so there are no workers to stop or join.
  if (!services_) return;
  // The state worker is joined first and only then is the auto-save channel closed and its task
  // joined, so saves the state worker sends while draining still reach the auto-save worker.
  stop_worker();
  services_->autosave_tx.close();
  (void)run(autosave_task_.join());
}

void CommandFixture::start(AppConfig config, std::string open, Options options) {
  auto loaded = blocking::read_project_file(open);
  // A missing or unreadable file starts an empty project; the name is then forced to `open` either
  // way, so a file whose stored name differs still opens under the requested name.
  Project project = loaded ? std::move(*loaded) : Project{.name = open};
  project.name = open;
  // The settings go to disk before the in-memory cell is made, so config_text() and
  // memory_config() start out agreeing.
  if (auto written = blocking::write_config(config); !written) ADD_FAILURE() << written.error().display();
  config_ = std::make_shared<runtime::AsyncRwLock<AppConfig>>(std::move(config));
  project_ = ActiveProjectCells::from_project(std::move(project));

  AutosaveOptions autosave;
  autosave.delay = options.autosave_delay;
  // With slow_autosave at zero the write goes straight to disk; with 200 ms every save first
  // sleeps 200 ms, widening the window in which a test can race commands against a pending save.
  autosave.write = [blocking = runtime_.blocking_executor(), slow = options.slow_autosave](Project p)
      -> boost::asio::awaitable<Result<void>> {
    if (slow > std::chrono::milliseconds::zero()) co_await runtime::sleep_for(slow);
    Result<void> written = co_await persistence::write_project_file(blocking, std::move(p));
    co_return written;
  };
  // The worker's task is kept for the destructor's join, and its sender goes into the service
  // context below.
  AutosaveWorker worker = start_autosave_worker(runtime_.executor(), runtime_.blocking_executor(), project_, autosave);
  autosave_task_ = std::move(worker.task);

  auto channel = make_mutation_channel();
  services_ = make_service_context(ServiceContext::Inputs{
      AppHandle{events_, nullptr, host_, nullptr},
      std::make_shared<runtime::AsyncRwLock<RestClient>>(RestClient(fake_.base_url())),
      ConnectionState(ConnectionServices{}),
      std::make_shared<SubscriptionRegistry>(),
      std::make_shared<CompositionCache>(),
      project_,
      std::move(worker.tx),
      std::move(channel.first),
  });
  // A scale of 0.01 on retry pauses keeps retrying paths short in tests.
  services_->retry_pause_scale = 0.01;
  // The state worker takes the receiving end of the mutation channel; closing
  // services_->mutation_tx in stop_worker() is what lets its join return.
  worker_ = start_state_worker(runtime_.executor(), services_, std::move(channel.second));
}

void CommandFixture::stop_worker() {
  services_->mutation_tx.close();
  // The join runs only when the handle holds a task.
  if (worker_.valid()) (void)run(worker_.join());
}

CommandContext CommandFixture::ctx() const {
  return CommandContext{services_->app, services_, config_, project_, runtime_.blocking_executor()};
}

// Blocks until the auto-save worker has handled the flush, so the files on disk reflect the open
// project afterwards.
void CommandFixture::flush_autosave() { run(::ovrel::flush_autosave(services_->autosave_tx)); }

void CommandFixture::set_connected() {
  // Marks the connection as connected without any handshake, by locking the status cell and
  // overwriting it.
  run([](ServiceContext& ctx) -> boost::asio::awaitable<void> {
    auto status = co_await ctx.connection.status->lock();
    *status = ConnectionStatus::Connected;
  }(*services_));
}

fs::path CommandFixture::project_file(const std::string& name) const { return home_.projects_dir() / (name + ".json"); }

void CommandFixture::write_project(const std::string& name, std::vector<Control> controls) {
  Project project{.name = name, .controls = std::move(controls)};
  if (auto written = blocking::write_project_file(project); !written) ADD_FAILURE() << written.error().display();
}

// Any read error, a missing file included, becomes nullopt.
std::optional<Project> CommandFixture::stored_project(const std::string& name) const {
  auto stored = blocking::read_stored_project(name);
  if (!stored) return std::nullopt;
  return std::move(*stored);
}

std::string CommandFixture::config_text() const { return testing::read_file(home_.data_dir() / "config.json"); }

AppConfig CommandFixture::memory_config() {
  // Copies the settings out under a read lock, for comparison with config_text().
  return run([](std::shared_ptr<runtime::AsyncRwLock<AppConfig>> cell) -> boost::asio::awaitable<AppConfig> {
    auto config = co_await cell->read();
    co_return *config;
  }(config_));
}

std::string CommandFixture::open_name() {
  return run([](ActiveProjectCells cells) -> boost::asio::awaitable<std::string> {
    auto name = co_await cells.name->read();
    co_return *name;
  }(project_));
}

std::vector<Control> CommandFixture::open_controls() {
  return run([](ActiveProjectCells cells) -> boost::asio::awaitable<std::vector<Control>> {
    auto controls = co_await cells.controls->read();
    co_return *controls;
  }(project_));
}

std::vector<std::string> CommandFixture::files_in_projects() const {
  std::vector<std::string> names;
  // Every entry is listed, whatever its name or extension; sorting makes the result independent of
  // directory order.
  for (const auto& entry : fs::directory_iterator(home_.projects_dir())) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> CommandFixture::switch_events() const {
  std::vector<std::string> payloads;
  for (const auto& event : events_->events()) {
    // Only project-switch events are kept, in the order the sink recorded them.
    if (event.name == "ovrel:project-switched") payloads.push_back(event.payload);
  }
  return payloads;
}

Control stored_control(std::string id, std::string name) {
  Control control{.id = std::move(id), .name = std::move(name), .effect_uri = "effect:///video/Blur"};
  // One target per status, five in all, with resolume ids 10 to 14 and effect instance ids 100 to
  // 140; for example the third is EffectMissing, id 12, instance 120, named "Layer 12".
  const ControlTargetStatus statuses[] = {ControlTargetStatus::Linked, ControlTargetStatus::PendingAdd,
                                          ControlTargetStatus::EffectMissing, ControlTargetStatus::TargetMissing,
                                          ControlTargetStatus::EffectAmbiguous};
  std::int64_t resolume_id = 10;
  for (ControlTargetStatus status : statuses) {
    control.targets.push_back(ControlTarget{.kind = ControlTargetKind::Layer,
                                            .resolume_id = resolume_id,
                                            .effect_instance_id = resolume_id * 10,
                                            .name = "Layer " + std::to_string(resolume_id),
                                            .status = status});
    ++resolume_id;
  }
  return control;
}

}  // namespace ovrel::test

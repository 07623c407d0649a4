/*
 * Test plumbing for services: a running fake Resolume, a project cell, an autosave worker whose
 * writes go to an in-memory log, and a service context wired to all of them. The state worker is
 * created unstarted, its mutation receiver held until start_worker; teardown stops it before
 * ending propagation, then closes and joins autosave.
 */
#include "support/service_fixture.h"

#include <fmt/format.h>

#include <boost/json/parse.hpp>

#include "models/resolume_composition.h"
#include "services/parameter_service.h"

namespace ovrel::test {

// Composition-level effects 100 and 101; layer 10 with effect 110 and clip 30 holding 300 and 301;
// layer 11 with Blurs 120, 121 and 123 around Hue 122; group 20 with effect 200 and inner layer 21
// with 210; group 22 with 220 and 221.
std::string sample_composition_json() {
  return R"({
    "video": {"effects": [{"id": 100, "name": "Blur"}, {"id": 101, "name": "Hue"}]},
    "layers": [
      {"id": 10, "video": {"effects": [{"id": 110, "name": "Blur"}]},
       "clips": [{"id": 30, "video": {"effects": [{"id": 300, "name": "Blur"}, {"id": 301, "name": "Hue"}]}}]},
      {"id": 11, "video": {"effects": [{"id": 120, "name": "Blur"}, {"id": 121, "name": "Blur"},
                                       {"id": 122, "name": "Hue"}, {"id": 123, "name": "Blur"}]}, "clips": []}
    ],
    "layergroups": [
      {"id": 20, "video": {"effects": [{"id": 200, "name": "Blur"}]},
       "layers": [{"id": 21, "video": {"effects": [{"id": 210, "name": "Blur"}]}}]},
      {"id": 22, "video": {"effects": [{"id": 220, "name": "Blur"}, {"id": 221, "name": "Hue"}]}}
    ]
  })";
}

void ProjectWriteLog::record(Project project) {
  std::lock_guard lock(mutex_);
  writes_.push_back({std::chrono::steady_clock::now(), std::move(project)});
}

std::vector<ProjectWriteLog::Write> ProjectWriteLog::writes() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

ServiceFixture::ServiceFixture() : project_(ActiveProjectCells::from_project(Project{"Test", {}, 1, {}})) {
  fake_.start();
  AutosaveOptions options;
  // Autosave writes only append the project to the shared log with a timestamp and always succeed,
  // so tests can inspect what would have been saved.
  options.write = [log = write_log_](Project project) -> boost::asio::awaitable<Result<void>> {
    log->record(std::move(project));
    co_return Result<void>();
  };
  AutosaveWorker autosave = start_autosave_worker(runtime_.executor(), runtime_.blocking_executor(), project_, options);
  autosave_task_ = std::move(autosave.task);

  auto channel = make_mutation_channel();
  pending_rx_.emplace(std::move(channel.second));
  ctx_ = make_service_context(ServiceContext::Inputs{
      AppHandle{events_, nullptr},
      std::make_shared<runtime::AsyncRwLock<RestClient>>(RestClient(fake_.base_url())),
      ConnectionState(ConnectionServices{}),
      std::make_shared<SubscriptionRegistry>(),
      std::make_shared<CompositionCache>(),
      project_,
      std::move(autosave.tx),
      std::move(channel.first),
  });
  ctx_->retry_pause_scale = 0.01;
}

ServiceFixture::~ServiceFixture() {
  // The state worker is closed and joined first, then propagation is ended with a 5 s limit, and
  // autosave is closed last so its task can finish and be joined.
  stop_worker();
  (void)run(end_propagation(*ctx_, std::chrono::milliseconds(5000)));
  ctx_->autosave_tx.close();
  (void)run(autosave_task_.join());
}

void ServiceFixture::start_worker() {
  // Starts at most once: the receiver is moved into the worker and cleared, and after stop_worker
  // there is none left to start with.
  if (!pending_rx_) return;
  worker_ = start_state_worker(runtime_.executor(), ctx_, std::move(*pending_rx_));
  pending_rx_.reset();
}

void ServiceFixture::stop_worker() {
  ctx_->mutation_tx.close();
  pending_rx_.reset();
  // A worker never started is not valid and has nothing to join.
  if (worker_.valid()) (void)run(worker_.join());
}

void ServiceFixture::load_composition(const std::string& json_text) {
  // The fake and the cache get the same text, so both hold one composition; a failed ASSERT
  // returns from this function early.
  ASSERT_TRUE(fake_.set_composition(json_text));
  auto composition = read_composition(json_text);
  ASSERT_TRUE(composition.ok());
  run(ctx_->cache->replace_composition(std::move(*composition)));
}

void ServiceFixture::set_controls(std::vector<Control> controls) {
  auto cell = project_.controls;
  // The cell and the list are coroutine parameters, not lambda captures, so the coroutine frame
  // owns them after the temporary lambda is gone.
  run([](std::shared_ptr<runtime::AsyncRwLock<ControlList>> cell, std::vector<Control> list) -> boost::asio::awaitable<void> {
    auto guard = co_await cell->write();
    *guard = std::move(list);
  }(cell, std::move(controls)));
}

std::vector<Control> ServiceFixture::controls() {
  auto cell = project_.controls;
  return run([](std::shared_ptr<runtime::AsyncRwLock<ControlList>> cell) -> boost::asio::awaitable<std::vector<Control>> {
    auto guard = co_await cell->read();
    co_return *guard;
  }(cell));
}

std::vector<std::int64_t> ServiceFixture::fake_effect_ids(std::string_view target_path) const {
  std::vector<std::int64_t> ids;
  const auto effects = fake_.effects_of(target_path);
  // Empty when the fake has no such target or its effects are not an array.
  if (!effects || !effects->is_array()) return ids;
  for (const auto& effect : effects->as_array()) ids.push_back(effect.as_object().at("id").to_number<std::int64_t>());
  return ids;
}

std::size_t ServiceFixture::requests_matching(const testing::RequestPredicate& match) const {
  std::size_t count = 0;
  for (const auto& request : fake_.requests()) count += match(request) ? 1 : 0;
  return count;
}

Control make_control(std::string name, int seed, std::vector<ControlTarget> targets) {
  Control control;
  // Seed 5 gives a0000005-0000-4000-8000-000000000000; distinct seeds from 0 below 0x60000000 give
  // distinct ids.
  control.id = fmt::format("{:08x}-0000-4000-8000-000000000000", 0xa0000000u + static_cast<unsigned>(seed));
  control.name = std::move(name);
  control.effect_uri = "effect:///video/Blur";
  control.targets = std::move(targets);
  return control;
}

ControlTarget linked_target(ControlTargetKind kind, std::int64_t resolume_id, std::int64_t effect_instance_id) {
  ControlTarget target;
  target.kind = kind;
  target.resolume_id = resolume_id;
  target.effect_instance_id = effect_instance_id;
  // The target starts with its status set to Linked.
  target.status = ControlTargetStatus::Linked;
  return target;
}

}  // namespace ovrel::test

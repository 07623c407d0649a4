#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/control.h"
#include "models/project.h"
#include "runtime/task.h"
#include "services/request_mutation.h"
#include "services/service_context.h"
#include "services/state_worker.h"
#include "storage/active_project.h"
#include "storage/persistence_worker.h"
#include "support/fake_resolume.h"
#include "support/log_capture.h"
#include "support/recording_event_sink.h"
#include "support/runtime_fixture.h"

namespace ovrel::test {

// A composition with known ids: effects on the composition, two layers (one with a clip), and two layer
// groups (the first holding a layer of its own).
//   composition effects 100, 101
//   layer 10 (position 1): effects 110; clip 30: effects 300, 301
//   layer 11 (position 2): effects 120, 121, 122, 123
//   group 20 (position 1): effects 200; inner layer 21: effects 210
//   group 22 (position 2): effects 220, 221
std::string sample_composition_json();

// Project writes seen by the auto-save worker.
class ProjectWriteLog {
 public:
  struct Write {
    std::chrono::steady_clock::time_point at;
    Project project;
  };
  void record(Project project);
  std::vector<Write> writes() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Write> writes_;
};

// The state worker on a live runtime, wired to a started fake Resolume, a recording event sink and an
// auto-save worker that records its writes instead of touching the disk.
class ServiceFixture : public RuntimeFixture {
 protected:
  ServiceFixture();
  ~ServiceFixture() override;

  // Starts the state worker on the context's queue (tests that fill the queue first call it late).
  void start_worker();
  // Closes the queue and waits for the worker to end.
  void stop_worker();

  template <class Kind, class T = typename ovrel::detail::ReplyValue<decltype(Kind::reply)>::type>
  Result<T> ask(Kind payload) {
    return run(request_mutation(ctx_->mutation_tx, std::move(payload)));
  }

  // Gives the fake this composition and puts the same composition in the cache.
  void load_composition(const std::string& json_text);
  void set_controls(std::vector<Control> controls);
  std::vector<Control> controls();
  // The ids of the effects the fake now holds on a target ("/composition/layers/by-id/11", ...).
  std::vector<std::int64_t> fake_effect_ids(std::string_view target_path) const;
  std::size_t requests_matching(const testing::RequestPredicate& match) const;

  testing::LogCapture logs_{"debug"};
  testing::FakeResolume fake_;
  std::shared_ptr<testing::RecordingEventSink> events_ = std::make_shared<testing::RecordingEventSink>();
  ActiveProjectCells project_;
  std::shared_ptr<ProjectWriteLog> write_log_ = std::make_shared<ProjectWriteLog>();
  runtime::TaskHandle<void> autosave_task_;
  std::shared_ptr<ServiceContext> ctx_;
  std::optional<MutationReceiver> pending_rx_;
  runtime::TaskHandle<void> worker_;
};

// A Control with targets as given; its id is a fixed UUID built from `seed`.
Control make_control(std::string name, int seed, std::vector<ControlTarget> targets = {});
ControlTarget linked_target(ControlTargetKind kind, std::int64_t resolume_id, std::int64_t effect_instance_id);

}  // namespace ovrel::test

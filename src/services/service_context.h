#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "events/app_handle.h"
#include "models/control.h"
#include "models/parameter_metadata.h"
#include "resolume/cache.h"
#include "resolume/connection_state.h"
#include "resolume/rest.h"
#include "resolume/subscriptions.h"
#include "runtime/after_quiet.h"
#include "runtime/async_mutex.h"
#include "runtime/async_rw_lock.h"
#include "services/fanout_plans.h"
#include "services/owed_values.h"
#include "services/propagation_lanes.h"
#include "services/state_mutation.h"
#include "storage/active_project.h"
#include "storage/persistence_worker.h"

namespace ovrel {

using SharedRestClient = std::shared_ptr<runtime::AsyncRwLock<RestClient>>;
// A copy of the shared client taken under its read lock, which is released before any request is sent:
// a stalled request must not hold a change of the base URL (connect, auto-connect) waiting behind it.
boost::asio::awaitable<RestClient> copy_rest_client(const SharedRestClient& client);
using ControlList = std::vector<Control>;
// Effect instance id -> broadcasts it is still treated as present.
using EffectGrace = std::map<std::int64_t, std::uint32_t>;
// The token of the newest add of each target.
using PendingAdds = std::map<TargetKey, std::uint64_t>;
using AddLockKey = std::pair<ControlTargetKind, std::int64_t>;
using AddLocks = std::map<AddLockKey, std::shared_ptr<runtime::AsyncMutex<>>>;

// What the state worker, the Control services and the commands share for the whole run. Created once
// and held by reference counting; the Control list and the templates are the active project's own cells,
// so the auto-save writes what the worker changes.
struct ServiceContext : std::enable_shared_from_this<ServiceContext> {
  struct Inputs {
    AppHandle app;
    SharedRestClient rest_client;
    ConnectionState connection;
    std::shared_ptr<SubscriptionRegistry> subscriptions;
    std::shared_ptr<CompositionCache> cache;
    ActiveProjectCells project;
    AutosaveSender autosave_tx;
    MutationSender mutation_tx;
  };

  explicit ServiceContext(Inputs inputs);
  ServiceContext(const ServiceContext&) = delete;
  ServiceContext& operator=(const ServiceContext&) = delete;

  AppHandle app;
  SharedRestClient rest_client;
  ConnectionState connection;
  std::shared_ptr<SubscriptionRegistry> subscriptions;
  std::shared_ptr<CompositionCache> cache;
  // The active project's name; changed only together with the Control list and the templates, so the
  // auto-save never pairs one project's name with another's Controls.
  std::shared_ptr<runtime::AsyncRwLock<std::string>> project_name;
  std::shared_ptr<runtime::AsyncRwLock<ControlList>> controls;
  AutosaveSender autosave_tx;
  std::shared_ptr<runtime::AsyncRwLock<ParameterTemplates>> parameter_templates;
  MutationSender mutation_tx;
  runtime::AsyncRwLock<EffectGrace> effect_grace;
  runtime::AsyncRwLock<PendingAdds> pending_adds;
  std::atomic<std::uint64_t> add_token_counter{1};
  runtime::AsyncRwLock<AddLocks> add_locks;

  // Propagations in flight, one lane per Control and parameter path.
  PropagationLanes propagation_lanes;
  // Values kept for copies whose parameter ids were not known when they were propagated.
  OwedValues owed_values;
  // Where each lane's rounds go while the Controls and the subscriptions stay as they are.
  FanoutPlans fanout_plans;
  // Scales every retry pause; tests shrink it.
  double retry_pause_scale = 1.0;
  // Hands freed memory back to the system once compositions have stopped arriving for a while: while
  // they come, each reuses the pages the last one left. None without a runtime.
  std::shared_ptr<runtime::AfterQuiet> memory_return;

  // The WebSocket session generation now; messages of another generation are stale.
  std::uint64_t current_gen() const { return connection.session_gen->load(); }
};

std::shared_ptr<ServiceContext> make_service_context(ServiceContext::Inputs inputs);

}  // namespace ovrel

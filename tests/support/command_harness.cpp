/*
 * Runs the app core for tests without a window. The constructor may rewrite the Resolume URL in
 * config.json, then starts the runtime, builds an Outbox whose deliveries all go to an
 * OutboxRecorder, initialises the app state and builds the command registry. send() takes a fresh
 * id from a mutex-guarded counter and dispatches the call with a responder tied to that id. The
 * answer comes back through the outbox into the recorder, where wait_answer() blocks on a
 * condition variable until that id has been counted. The destructor shuts the app state down
 * before stopping the runtime.
 */
#include "support/command_harness.h"

#include <boost/json/parse.hpp>

#include "app/app_commands.h"
#include "app/shutdown.h"
#include "resolume/connection.h"
#include "storage/persistence_files.h"

namespace ovrel::testing {

namespace {

// Stands in for the window thread: each delivery runs as it is posted, one at a time.
class InlineMainThread : public MainThreadPoster {
 public:
  // Work runs on the posting thread under the mutex, so posts from several threads are serialised
  // and deliveries reach the recorder one at a time.
  void post(std::function<void()> work) override {
    std::lock_guard lock(mutex_);
    work();
  }

 private:
  std::mutex mutex_;
};

}  // namespace

// A success gives an empty string. A failure payload that parses as a JSON string is decoded, so a
// quoted message comes back without its quotes; an object or text that is not JSON is returned as
// it stands.
std::string Answer::error() const {
  if (ok) return {};
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(json, ec);
  if (ec || !v.is_string()) return json;
  return std::string(v.as_string());
}

void OutboxRecorder::record(Outbox::Delivery delivery) {
  // The listener is copied under the lock and called after the lock is released, so a listener
  // that reads the recorder back does not block on the mutex; waiters are woken before it runs.
  std::function<void(const Outbox::Delivery&)> listener;
  {
    std::lock_guard lock(mutex_);
    // Only answers are counted per call id; a second answer to the same id makes the count 2,
    // which answers_to() exposes.
    if (delivery.kind == Outbox::Delivery::Kind::Answer) ++answer_counts_[delivery.call_id];
    deliveries_.push_back(delivery);
    listener = listener_;
  }
  answered_.notify_all();
  if (listener) listener(delivery);
}

std::vector<Outbox::Delivery> OutboxRecorder::deliveries() const {
  std::lock_guard lock(mutex_);
  return deliveries_;
}

std::vector<std::string> OutboxRecorder::events(std::string_view name) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& d : deliveries_) {
    if (d.kind == Outbox::Delivery::Kind::Event && d.name == name) out.push_back(d.payload_json);
  }
  return out;
}

std::optional<Answer> OutboxRecorder::answer(std::uint64_t call_id) const {
  std::lock_guard lock(mutex_);
  for (const auto& d : deliveries_) {
    // The first answer recorded for the id wins; later duplicates show only through answers_to()
    // and deliveries().
    if (d.kind == Outbox::Delivery::Kind::Answer && d.call_id == call_id) return Answer{d.ok, d.payload_json};
  }
  return std::nullopt;
}

std::size_t OutboxRecorder::answers_to(std::uint64_t call_id) const {
  std::lock_guard lock(mutex_);
  const auto it = answer_counts_.find(call_id);
  return it == answer_counts_.end() ? 0 : it->second;
}

std::optional<Answer> OutboxRecorder::wait_answer(std::uint64_t call_id, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The predicate also covers answers that arrived before the wait began; on timeout the lookup
  // below simply finds nothing.
  answered_.wait_for(lock, timeout, [&] { return answer_counts_.contains(call_id); });
  // Released because answer() takes the same mutex.
  lock.unlock();
  return answer(call_id);
}

void OutboxRecorder::on_delivery(std::function<void(const Outbox::Delivery&)> listener) {
  std::lock_guard lock(mutex_);
  listener_ = std::move(listener);
}

CommandHarness::CommandHarness(Options options)
    : runtime_(options.io_threads), recorder_(std::make_shared<OutboxRecorder>()) {
  // With a URL given, an existing config.json is loaded and only its resolume_url is replaced; a
  // missing or unreadable config starts from defaults, and failures of the folder creation and of
  // the write are ignored.
  if (options.resolume_url) {
    (void)persistence::blocking::ensure_data_folders();
    AppConfig config;
    if (auto loaded = persistence::blocking::load_config(); loaded.ok()) config = *loaded;
    config.resolume_url = *options.resolume_url;
    (void)persistence::blocking::write_config(config);
  }
  runtime_.start();
  outbox_ = std::make_shared<Outbox>(std::make_shared<InlineMainThread>(),
                                     [recorder = recorder_](Outbox::Delivery d) { recorder->record(std::move(d)); });
  AppHandle app{outbox_, nullptr, options.host, nullptr};
  // Initialisation runs after the config write above and is waited for before the registry is
  // built from the resulting state.
  state_ = runtime::block_on(runtime_, init_app_state(app, runtime_.executor(), runtime_.blocking_executor()));
  registry_ = make_app_command_registry(*state_, options.table ? *options.table : command_table());
}

CommandHarness::~CommandHarness() {
  // The app state is shut down while the runtime still runs, since the shutdown is itself awaited
  // on it.
  if (state_) runtime::block_on(runtime_, shutdown_app_state(state_));
  runtime_.stop();
}

std::uint64_t CommandHarness::send(std::string_view name, CommandPayload payload) {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(ids_mutex_);
    // Ids start at 1 and increase by one per call, so each send in a harness gets its own id.
    id = next_call_id_++;
  }
  IpcCall call{std::string(name), std::move(payload), outbox_->responder(id, std::string(name))};
  dispatch_call(registry_.invoke_handler, std::move(call));
  return id;
}

std::uint64_t CommandHarness::send(std::string_view name, std::string_view args_json) {
  return send(name, CommandPayload::json(std::string(args_json)));
}

std::optional<Answer> CommandHarness::wait_answer(std::uint64_t call_id, std::chrono::milliseconds timeout) {
  return recorder_->wait_answer(call_id, timeout);
}

Answer CommandHarness::invoke(std::string_view name, CommandPayload payload) {
  const std::uint64_t id = send(name, std::move(payload));
  std::optional<Answer> answer = wait_answer(id);
  // After the wait times out, an Internal failure is encoded as a JSON string so that error()
  // decodes it like any other failure.
  if (!answer) return Answer{false, "\"Internal: no answer from the harness\""};
  return *answer;
}

Answer CommandHarness::invoke(std::string_view name, std::string_view args_json) {
  return invoke(name, CommandPayload::json(std::string(args_json)));
}

runtime::TaskHandle<void> CommandHarness::start_auto_connect() {
  // The shared state is copied into the task so that the task holds its own reference.
  std::shared_ptr<AppState> state = state_;
  return runtime::spawn(runtime_.executor(), [state]() { return auto_connect(state); });
}

}  // namespace ovrel::testing

/*
 * Tests the state worker, the single consumer of the mutation queue. It applies messages one at a
 * time in queue order and coalesces adjacent ApplyBroadcasts. It drops messages from an older
 * session both at dequeue and at dispatch, and it turns a closed queue, a dropped reply or a
 * throwing arm into an error answer. The StateWorker fixture queues raw messages while no worker
 * runs, then starts the worker and waits on a sentinel CreateControl to learn that everything
 * ahead of it was handled. The cached effect id, the cache's replacement count and the captured
 * log lines show what was applied.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "models/resolume_composition.h"
#include "services/connection_wiring.h"
#include "services/request_mutation.h"
#include "services/state_worker.h"
#include "support/service_fixture.h"

namespace ovrel {
namespace {

using namespace std::chrono_literals;
using testing::request_under;

// The session generation the fixture stores as current; a message carrying a lower one, such as
// kGen - 1 = 4, is stale.
constexpr std::uint64_t kGen = 5;

// Builds a whole-composition broadcast for session gen whose only video effect has id marker, so
// the cache later shows which broadcast won. For example, marker 2 yields {"video": {"effects":
// [{"id": 2}]}}, where the doubled braces are fmt escapes.
StateMutation broadcast(std::int64_t marker, std::uint64_t gen) {
  auto composition = read_composition(fmt::format(R"({{"video": {{"effects": [{{"id": {}}}]}}}})", marker));
  mutation::ApplyBroadcast message;
  message.composition = std::make_unique<Composition>(std::move(*composition));
  message.session_gen = gen;
  return StateMutation{std::move(message)};
}

StateMutation create(std::string name) {
  return StateMutation{mutation::CreateControl{std::nullopt, std::move(name), "effect:///video/Blur", {}}};
}

class StateWorker : public test::ServiceFixture {
 protected:
  StateWorker() { ctx_->connection.session_gen->store(kGen); }

 public:
  // Puts a message straight on the queue without waiting; the assertion fails if the queue is full
  // or closed.
  void queue(StateMutation message) { ASSERT_EQ(ctx_->mutation_tx.try_send(std::move(message)), runtime::SendStatus::Sent); }

 protected:

  // Queues a CreateControl behind what is queued, starts the worker and waits for that Control: all
  // messages before it have then been handled.
  void drain_through_worker() {
    // The size before the sentinel is sent, so the wait below knows when the sentinel itself has
    // been queued behind everything else.
    const std::size_t queued = pending_rx_->size();
    auto sentinel = runtime::spawn(runtime_.executor(), [ctx = ctx_]() -> boost::asio::awaitable<Result<CreateControlResult>> {
      mutation::CreateControl payload{std::nullopt, "sentinel", "", {}};
    Result<CreateControlResult> made = co_await request_mutation(ctx->mutation_tx, std::move(payload));
      co_return made;
    });
    // Starting the worker only after the sentinel is queued keeps it last, so its answer means
    // every earlier message was handled.
    ASSERT_TRUE(run(test::eventually([&] { return pending_rx_->size() == queued + 1; })));
    start_worker();
    Result<Result<CreateControlResult>> done = run(sentinel.join());
    ASSERT_TRUE(done.ok());
    // Both layers must succeed: the task finished, and the CreateControl itself was accepted.
    ASSERT_TRUE(done->ok());
  }

  std::optional<std::int64_t> cached_marker() {
    // The cache goes in as a coroutine parameter, so the frame holds its own shared_ptr while run
    // drives it.
    return run([](std::shared_ptr<CompositionCache> cache) -> boost::asio::awaitable<std::optional<std::int64_t>> {
      auto composition = co_await cache->composition.read();
      // No composition yet, or one without video effects, reads as no marker.
      if (!*composition || !(*composition)->video || !(*composition)->video->effects) co_return std::nullopt;
      co_return (*(*composition)->video->effects)[0].id;
    }(ctx_->cache));
  }

  std::size_t log_count(std::string_view text) { return logs_.lines_containing(text).size(); }
};

TEST_F(StateWorker, CoalescesAdjacentBroadcasts) {
  const std::string fresh_fresh = "state_worker: coalesced ApplyBroadcast (fresh-vs-fresh, last wins)";
  const std::string stale_next = "state_worker: dropped stale next ApplyBroadcast, kept fresh cur";
  // Per the table, a CreateControl ahead of two fresh broadcasts leaves them applied one by one:
  // two replacements, neither a coalesce line nor a drop line, and marker 2 left last.
  struct Case {
    std::string name;
    std::function<void(StateWorker&)> fill;
    std::int64_t applied;  // the marker left in the cache
    // How many times the cache was replaced during the case; fresh broadcasts that were coalesced
    // count as one.
    std::uint64_t replacements;
    std::vector<std::pair<std::string, std::size_t>> lines;
  } cases[] = {
      {"two fresh", [](StateWorker& t) { t.queue(broadcast(1, kGen)); t.queue(broadcast(2, kGen)); }, 2, 1,
       {{fresh_fresh, 1}}},
      {"three fresh",
       [](StateWorker& t) { t.queue(broadcast(1, kGen)); t.queue(broadcast(2, kGen)); t.queue(broadcast(3, kGen)); }, 3,
       1, {{fresh_fresh, 2}}},
      {"fresh then stale", [](StateWorker& t) { t.queue(broadcast(1, kGen)); t.queue(broadcast(2, kGen - 1)); }, 1, 1,
       {{stale_next, 1}, {fresh_fresh, 0}}},
      {"create then two", [](StateWorker& t) { t.queue(create("c")); t.queue(broadcast(1, kGen)); t.queue(broadcast(2, kGen)); },
       2, 2, {{fresh_fresh, 0}, {"state_worker: dropped", 0}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case's worker is stopped before its queue is swapped out.
    stop_worker();
    // A fresh queue for every case: the worker of the last case is gone with its receiver.
    auto channel = make_mutation_channel();
    ctx_->mutation_tx = std::move(channel.first);
    pending_rx_.emplace(std::move(channel.second));
    // Clears the old worker handle, so the next drain starts a new worker on the new receiver.
    worker_ = {};
    // The replacement count is cumulative, so each case compares against its own starting value.
    const std::uint64_t before = ctx_->cache->replacements();
    logs_.clear();

    c.fill(*this);
    drain_through_worker();
    EXPECT_EQ(cached_marker(), c.applied);
    EXPECT_EQ(ctx_->cache->replacements() - before, c.replacements);
    // An entry with count 0 asserts that no such coalesce or drop happened.
    for (const auto& [text, count] : c.lines) EXPECT_EQ(log_count(text), count) << text;
  }
}

// Calls coalesce_broadcasts alone, with cur holding marker 1, next holding marker 2, and the
// current generation kGen = 5. The survivor is left in cur. When both are stale, as with
// generations 3 and 4, next's marker 2 is what remains.
TEST(CoalesceBroadcasts, KeepsTheFreshOrTheLast) {
  testing::LogCapture logs("debug");
  struct Case {
    std::uint64_t cur_gen;
    std::uint64_t next_gen;
    std::int64_t survivor;
    std::string line;
  } cases[] = {
      {kGen, kGen, 2, "state_worker: coalesced ApplyBroadcast (fresh-vs-fresh, last wins)"},
      {kGen, 3, 1, "state_worker: dropped stale next ApplyBroadcast, kept fresh cur next_g=3 current_gen=5"},
      {3, kGen, 2, "state_worker: dropped stale cur ApplyBroadcast, kept fresh next cur_g=3 current_gen=5"},
      {3, 4, 2, "state_worker: dropped two stale ApplyBroadcasts during coalesce"},
  };
  for (const auto& c : cases) {
    logs.clear();
    StateMutation cur = broadcast(1, c.cur_gen);
    coalesce_broadcasts(cur, broadcast(2, c.next_gen), kGen);
    EXPECT_EQ((*cur.as<mutation::ApplyBroadcast>().composition->video->effects)[0].id, c.survivor) << c.line;
    // Each call logs exactly one line, whichever branch it takes.
    ASSERT_EQ(logs.lines().size(), 1u);
    EXPECT_NE(logs.lines()[0].find(c.line), std::string::npos) << logs.lines()[0];
  }
}

TEST_F(StateWorker, DropsMessagesOfAnOldSession) {
  // At dequeue.
  queue(StateMutation{mutation::BroadcastEvent{BroadcastMonitorEvent::reset(), kGen - 1}});
  // Generations 4 and 3 are both below the current 5, so the worker drops both before dispatch and
  // the cache stays empty.
  queue(broadcast(7, kGen - 2));
  drain_through_worker();
  EXPECT_EQ(log_count("state_worker: dropped stale mutation at dequeue mutation=BroadcastEvent stale_gen=4 current_gen=5"), 1u);
  EXPECT_EQ(log_count("state_worker: dropped stale mutation at dequeue mutation=ApplyBroadcast stale_gen=3"), 1u);
  EXPECT_EQ(cached_marker(), std::nullopt);

  // At dispatch: the session changed after the message was taken.
  StateMutation stale_broadcast = broadcast(8, kGen - 1);
  // apply_mutation skips the queue and reaches the dispatch-time check, which covers a session
  // that changed after the message was taken.
  run(apply_mutation(*ctx_, stale_broadcast));
  EXPECT_EQ(log_count("state_worker: dropped stale ApplyBroadcast at dispatch stale_gen=4 current_gen=5"), 1u);
  EXPECT_EQ(cached_marker(), std::nullopt);
  StateMutation stale_event{mutation::BroadcastEvent{BroadcastMonitorEvent::reset(), 2}};
  run(apply_mutation(*ctx_, stale_event));
  EXPECT_EQ(log_count("state_worker: dropped stale BroadcastEvent at dispatch stale_gen=2"), 1u);

  // A recovery refresh of an old session is refused; the command's refresh ignores the generation.
  Result<std::vector<Control>> recovery = ask(mutation::RefreshComposition{true, kGen - 1, {}});
  // The recovery refresh, the one flagged true, carries generation 4 and is refused.
  ASSERT_FALSE(recovery.ok());
  EXPECT_EQ(recovery.error().display(), "Connection: refresh superseded by newer session");
  EXPECT_EQ(log_count("state_worker: dropped stale RefreshComposition (post-reconnect recovery) stale_gen=4"), 1u);
  Result<std::vector<Control>> command = ask(mutation::RefreshComposition{false, kGen - 1, {}});
  // The command refresh may still fail for other reasons, but never with the superseded error.
  EXPECT_TRUE(command.ok() || command.error().display() != "Connection: refresh superseded by newer session");
}

// The rename's display-name POST is answered 412 twice, so its arm pauses; the Delete queued behind it
// must not reach Resolume before the rename is done.
TEST_F(StateWorker, AppliesMessagesOneAtATimeInQueueOrder) {
  // Scales retry pauses down so the two 412 retries finish quickly.
  ctx_->retry_pause_scale = 0.2;
  load_composition(test::sample_composition_json());
  Control control = test::make_control("C", 1, {test::linked_target(ControlTargetKind::Layer, 11, 121)});
  set_controls({control});
  fake_.clear_records();
  // The next two POSTs are answered 412, so the rename needs a third attempt.
  fake_.fail_next(2, 412, "busy", request_under("POST", ""));

  auto rename = runtime::spawn(runtime_.executor(), [ctx = ctx_, id = control.id]() -> boost::asio::awaitable<Result<Control>> {
    mutation::RenameControl payload{id, "Renamed", {}};
    Result<Control> r = co_await request_mutation(ctx->mutation_tx, std::move(payload));
    co_return r;
  });
  // The Delete is sent only after the rename sits in the queue, which fixes their order; the
  // worker starts only once both are queued.
  ASSERT_TRUE(run(test::eventually([&] { return pending_rx_->size() == 1; })));
  auto remove = runtime::spawn(runtime_.executor(), [ctx = ctx_, id = control.id]() -> boost::asio::awaitable<Result<void>> {
    mutation::DeleteControl payload{id, {}};
    Result<void> r = co_await request_mutation(ctx->mutation_tx, std::move(payload));
    co_return r;
  });
  ASSERT_TRUE(run(test::eventually([&] { return pending_rx_->size() == 2; })));
  start_worker();
  Result<Result<Control>> renamed = run(rename.join());
  Result<Result<void>> removed = run(remove.join());
  ASSERT_TRUE(renamed.ok() && renamed->ok());
  ASSERT_TRUE(removed.ok() && removed->ok());

  const auto requests = fake_.requests();
  std::vector<std::string> order;
  for (const auto& r : requests) order.push_back(r.method);
  // The Delete reads the layer right before it deletes by position.
  EXPECT_EQ(order, (std::vector<std::string>{"POST", "POST", "POST", "GET", "DELETE"}));
  const auto events = events_->events();
  // One event per applied message, in queue order: the update for the rename, then the delete.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "ovrel:control-updated");
  EXPECT_EQ(events[1].name, "ovrel:control-deleted");
}

TEST_F(StateWorker, BurstOfRenamesGivesOneProjectWrite) {
  start_worker();
  set_controls({test::make_control("C", 1)});
  const auto started = std::chrono::steady_clock::now();
  // Ten renames of the same Control, each awaited, so they arrive in quick succession.
  for (int i = 0; i < 10; ++i) {
    Result<Control> renamed = ask(mutation::RenameControl{test::make_control("", 1).id, fmt::format("Name {}", i), {}});
    ASSERT_TRUE(renamed.ok());
  }
  ASSERT_TRUE(run(test::eventually([&] { return !write_log_->writes().empty(); }, 5s)));
  // Waits past the first write to make sure no second write follows for the same burst.
  run(runtime::sleep_for(800ms));
  const auto writes = write_log_->writes();
  ASSERT_EQ(writes.size(), 1u);
  ASSERT_EQ(writes[0].project.controls.size(), 1u);
  // The single write carries the last name, so it was made after the final rename.
  EXPECT_EQ(writes[0].project.controls[0].name, "Name 9");
  // The write comes no sooner than 450 ms after the burst began.
  EXPECT_GE(writes[0].at - started, 450ms);
  // Every rename still emits its own event; only the project write is merged.
  EXPECT_EQ(events_->events().size(), 10u);
}

TEST_F(StateWorker, RequestFailsWhenTheQueueIsClosed) {
  auto channel = make_mutation_channel();
  MutationSender tx = std::move(channel.first);
  { MutationReceiver gone = std::move(channel.second); }
  // The receiver was dropped in the block above, so the request finds the queue closed.
  Result<void> answer = run(request_mutation(tx, mutation::DeleteControl{"x", {}}));
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().display(), "Internal: state worker channel closed");
}

TEST_F(StateWorker, RequestFailsWhenTheReplyIsDropped) {
  auto channel = make_mutation_channel();
  MutationSender tx = std::move(channel.first);
  auto rx = std::make_unique<MutationReceiver>(std::move(channel.second));
  auto request = runtime::spawn(runtime_.executor(), [tx]() -> boost::asio::awaitable<Result<void>> {
    mutation::DeleteControl payload{"x", {}};
    Result<void> r = co_await request_mutation(tx, std::move(payload));
    co_return r;
  });
  // Waits until the request is queued, so dropping the receiver discards a message that is already
  // in flight.
  ASSERT_TRUE(run(test::eventually([&] { return rx->size() == 1; })));
  rx.reset();  // the queued message and its reply channel go with the receiver
  Result<Result<void>> answer = run(request.join());
  ASSERT_TRUE(answer.ok());
  ASSERT_FALSE(answer->ok());
  EXPECT_EQ(answer->error().display(), "Internal: state worker dropped reply");
}

TEST_F(StateWorker, SenderWaitsForRoomWhenTheQueueIsFull) {
  // Fills the queue to kStateWorkerQueueCapacity while no worker runs.
  for (std::size_t i = 0; i < kStateWorkerQueueCapacity; ++i) queue(create(fmt::format("c{}", i)));
  EXPECT_EQ(ctx_->mutation_tx.try_send(create("refused")), runtime::SendStatus::Full);
  // Unlike try_send, request_mutation waits for room instead of failing.
  auto last = runtime::spawn(runtime_.executor(), [ctx = ctx_]() -> boost::asio::awaitable<Result<CreateControlResult>> {
    mutation::CreateControl payload{std::nullopt, "last", "", {}};
    Result<CreateControlResult> r = co_await request_mutation(ctx->mutation_tx, std::move(payload));
    co_return r;
  });
  run(runtime::sleep_for(200ms));
  EXPECT_FALSE(last.is_finished());
  // The waiting request has not been added, so the queue still holds exactly its capacity.
  EXPECT_EQ(pending_rx_->size(), kStateWorkerQueueCapacity);
  start_worker();
  Result<Result<CreateControlResult>> made = run(last.join());
  ASSERT_TRUE(made.ok() && made->ok());
  const auto list = controls();
  ASSERT_EQ(list.size(), kStateWorkerQueueCapacity + 1);
  EXPECT_EQ(list.back().name, "last");
  // The late request was applied last: with capacity N it is control N + 1, and its order is N.
  EXPECT_EQ(list.back().order, kStateWorkerQueueCapacity);
}

TEST_F(StateWorker, MessageIsAppliedAfterItsRequesterStoppedWaiting) {
  auto request = runtime::spawn(runtime_.executor(), [ctx = ctx_]() -> boost::asio::awaitable<Result<CreateControlResult>> {
    mutation::CreateControl payload{std::nullopt, "orphan", "", {}};
    Result<CreateControlResult> r = co_await request_mutation(ctx->mutation_tx, std::move(payload));
    co_return r;
  });
  ASSERT_TRUE(run(test::eventually([&] { return pending_rx_->size() == 1; })));
  // Aborting the requester drops only its wait for the reply; the queued message stays in the
  // queue.
  request.abort();
  Result<Result<CreateControlResult>> gone = run(request.join());
  EXPECT_FALSE(gone.ok());
  start_worker();
  // No task awaits the orphan's answer, so the test thread polls for the control, with a 10 s
  // bound.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (controls().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(controls().size(), 1u);
  EXPECT_EQ(controls()[0].name, "orphan");
}

// An event sink whose emit always throws, used to drive an exception through a worker arm.
class ExplodingSink : public EventSink {
 public:
  Result<void> emit(std::string_view, std::string) override { throw std::runtime_error("sink exploded"); }
};

TEST_F(StateWorker, AnExceptionInAnArmBecomesAnInternalAnswer) {
  ctx_->app.events = std::make_shared<ExplodingSink>();
  start_worker();
  set_controls({test::make_control("C", 1)});
  Result<Control> renamed = ask(mutation::RenameControl{test::make_control("", 1).id, "New", {}});
  ASSERT_FALSE(renamed.ok());
  // The answer names the arm and carries the exception text.
  EXPECT_EQ(renamed.error().display(), "Internal: state worker failed on RenameControl: sink exploded");
  EXPECT_EQ(logs_.lines_containing("state_worker: mutation failed mutation=RenameControl").size(), 1u);
  // The worker goes on.
  Result<void> moved = ask(mutation::ReorderControl{test::make_control("", 1).id, 0, {}});
  // A later message still gets applied, so the exception did not stop the worker.
  EXPECT_TRUE(moved.ok());
}

// The connection reaches the queue through these two: monitor events and the refresh after a reconnect.
TEST_F(StateWorker, ConnectionWiringQueuesTheRightKinds) {
  BroadcastEventSender events = broadcast_event_sender(ctx_->mutation_tx);
  // The event is queued as a BroadcastEvent tagged with the generation passed here; the checks
  // below run before any worker starts.
  ASSERT_EQ(events.try_send(BroadcastMonitorEvent::receive_started(3, 40), kGen), runtime::SendStatus::Sent);
  std::optional<StateMutation> queued = pending_rx_->try_receive();
  ASSERT_TRUE(queued.has_value());
  ASSERT_TRUE(queued->is<mutation::BroadcastEvent>());
  EXPECT_EQ(queued->as<mutation::BroadcastEvent>().event, BroadcastMonitorEvent::receive_started(3, 40));
  EXPECT_EQ(queued->as<mutation::BroadcastEvent>().session_gen, kGen);

  start_worker();
  RecoveryRefreshRequest refresh = recovery_refresh_request(ctx_->mutation_tx);
  auto channel = runtime::make_oneshot<RefreshReply>();
  runtime::OneshotReceiver<RefreshReply> reply = std::move(channel.second);
  // With the stale generation kGen - 1, the call still reports the request as queued, and the
  // worker answers on the oneshot with the superseded error.
  ASSERT_TRUE(run(refresh(kGen - 1, std::move(channel.first))));
  std::optional<RefreshReply> answer = run(reply.receive());
  ASSERT_TRUE(answer.has_value());
  ASSERT_FALSE(answer->ok());
  EXPECT_EQ(answer->error().display(), "Connection: refresh superseded by newer session");
}

TEST(MutationNames, MatchTheKinds) {
  EXPECT_EQ(mutation_name(create("x")), "CreateControl");
  EXPECT_EQ(mutation_name(broadcast(1, 1)), "ApplyBroadcast");
  EXPECT_EQ(mutation_name(StateMutation{mutation::BroadcastEvent{}}), "BroadcastEvent");
  EXPECT_EQ(mutation_name(StateMutation{mutation::RemoveAllOvrelEffects{}}), "RemoveAllOvrelEffects");
  // Only kinds that carry a generation report one; CreateControl has none.
  EXPECT_EQ(mutation_session_gen(broadcast(1, 9)), std::optional<std::uint64_t>(9));
  EXPECT_EQ(mutation_session_gen(create("x")), std::nullopt);
}

}  // namespace
}  // namespace ovrel

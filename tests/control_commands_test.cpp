/*
 * Drives the Control commands as command functions, the way the app's callers invoke them, against
 * the target fixture's state worker and fake Resolume. Mutating commands go through the worker's
 * queue, and their answers and emitted events are checked together. get_controls reads the list
 * directly, so it keeps answering while the queue is blocked or the worker is stopped.
 * add_target_to_control does its Resolume work before it reaches the worker. The fixture starts
 * with the single Control hue_.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "commands/controls.h"
#include "support/target_fixture.h"

namespace ovrel {
namespace {

using testing::request_under;

// The Control commands, called as the table rows will call them, against the worker and the fake.
class ControlCommands : public test::TargetFixture {
 protected:
  // Each call builds a fresh context with its own empty AppConfig lock. It shares the fixture's
  // service context, project and blocking executor.
  CommandContext cmd() const {
    return CommandContext{ctx_->app, ctx_, std::make_shared<runtime::AsyncRwLock<AppConfig>>(), project_,
                          runtime_.blocking_executor()};
  }

  // Drives the command's awaitable to completion on the fixture's runtime and hands back its
  // Result unchanged.
  template <class T>
  Result<T> call(boost::asio::awaitable<Result<T>> command) {
    return run(std::move(command));
  }

  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& c : controls()) out.push_back(c.name);
    return out;
  }
};

// Turns a Result into "ok" or the error's display text, so success and each refusal can be
// compared as plain strings.
std::string failure(const Result<void>& r) { return r.ok() ? "ok" : r.error().display(); }
template <class T>
std::string failure(const Result<T>& r) {
  return r.ok() ? "ok" : r.error().display();
}

// Each case restarts from the one Control hue_. An index past the end is clamped to an append, and
// orders are renumbered 0..n-1 after the insert.
TEST_F(ControlCommands, CreatePlacesTheControlAndRenumbers) {
  struct Case {
    const char* what;
    std::optional<std::uint64_t> insert_index;
    std::vector<std::string> expected;
  } cases[] = {
      {"no index appends", std::nullopt, {"Hue", "New"}},
      {"index 0 goes first", 0, {"New", "Hue"}},
      {"index beyond the end appends", 7, {"Hue", "New"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    set_controls({hue_});
    // take() drains events left over from earlier cases, so the emptiness check below sees only
    // what this create emitted.
    events_->take();
    Result<CreateControlResult> created = call(commands::create_control(cmd(), "New", "effect:///video/Blur", c.insert_index));
    ASSERT_TRUE(created.ok()) << created.error().display();
    EXPECT_EQ(created->control.name, "New");
    EXPECT_TRUE(created->parameter_metadata.empty());  // no templates for this effect
    EXPECT_EQ(names(), c.expected);
    const auto list = controls();
    for (std::size_t i = 0; i < list.size(); ++i) EXPECT_EQ(list[i].order, i);
    EXPECT_TRUE(events_->events().empty());  // the caller inserts the Control itself
  }

  // Create accepts an empty name, while rename rejects blank names.
  Result<CreateControlResult> unnamed = call(commands::create_control(cmd(), "", "effect:///video/Blur", std::nullopt));
  ASSERT_TRUE(unnamed.ok());
  EXPECT_EQ(unnamed->control.name, "");
}

// Every case must fail with its exact text, leave the list equal to before, and emit no event.
// Validation runs before any change is made.
TEST_F(ControlCommands, RefusalsChangeNothingAndEmitNothing) {
  Control linked = hue_;
  linked.targets = {test::linked_target(ControlTargetKind::Layer, 11, 123), test::linked_target(ControlTargetKind::Clip, 30, 300)};
  Control second = test::make_control("B", 2);
  Control third = test::make_control("C", 3);
  set_controls({linked, second, third});
  const auto before = controls();
  const std::string missing = "0badc0de-0000-4000-8000-000000000000";
  // Adopting a Composition target is refused even though effect 100 is given.
  const AdoptInput on_composition{100, ControlTargetKind::Composition, 0, std::nullopt};
  struct Case {
    const char* what;
    std::function<std::string()> act;
    std::string expected;
  } cases[] = {
      {"reorder to the length", [&] { return failure(call(commands::reorder_control(cmd(), hue_.id, 3))); },
       "Validation: Index 3 out of range (len=3)"},
      {"remove a target it lacks", [&] { return failure(call(commands::remove_target_from_control(cmd(), hue_.id, 5))); },
       "Not found: Target not found: 5"},
      {"rename to blanks", [&] { return failure(call(commands::rename_target(cmd(), hue_.id, "  \t"))); },
       "Validation: Control name cannot be empty"},
      {"adopt on the composition", [&] { return failure(call(commands::adopt_control(cmd(), on_composition))); },
       "Validation: Composition cannot be registered as a target"},
      {"add the composition",
       [&] { return failure(call(commands::add_target_to_control(cmd(), hue_.id, {ControlTargetKind::Composition, 0}))); },
       "Validation: Composition cannot be registered as a target"},
      {"delete", [&] { return failure(call(commands::delete_control(cmd(), missing))); }, "Not found: Control not found: " + missing},
      {"rename", [&] { return failure(call(commands::rename_target(cmd(), missing, "x"))); }, "Not found: Control not found: " + missing},
      {"reset", [&] { return failure(call(commands::reset_control(cmd(), missing))); }, "Not found: Control not found: " + missing},
      {"reorder", [&] { return failure(call(commands::reorder_control(cmd(), missing, 0))); }, "Not found: Control not found: " + missing},
      {"remove target", [&] { return failure(call(commands::remove_target_from_control(cmd(), missing, 11))); },
       "Not found: Control not found: " + missing},
      {"release", [&] { return failure(call(commands::release_control(cmd(), missing))); }, "Not found: Control not found: " + missing},
      {"add target", [&] { return failure(call(commands::add_target_to_control(cmd(), missing, {ControlTargetKind::Layer, 10}))); },
       "Not found: Control not found: " + missing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    events_->take();
    EXPECT_EQ(c.act(), c.expected);
    EXPECT_EQ(controls(), before);
    EXPECT_TRUE(events_->events().empty());
  }
}

TEST_F(ControlCommands, RenameAnswersNothingAndTheEventCarriesTheName) {
  // Drain earlier events so that exactly one event is expected.
  events_->take();
  Result<void> renamed = call(commands::rename_target(cmd(), hue_.id, "  Glow "));
  ASSERT_TRUE(renamed.ok()) << renamed.error().display();
  // Already emitted when the answer arrives.
  const auto events = events_->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "ovrel:control-updated");
  // The payload carries the trimmed name, so "  Glow " is stored as "Glow".
  EXPECT_NE(events[0].payload.find(R"("name":"Glow")"), std::string::npos) << events[0].payload;
}

TEST_F(ControlCommands, EventsOfAdoptReleaseAndDelete) {
  // Each entry is the event name, a space, then the payload, and the queue is drained each time.
  const auto event_sequence = [&] {
    std::vector<std::string> out;
    for (const auto& e : events_->take()) out.push_back(e.name + " " + e.payload);
    return out;
  };
  events_->take();
  Result<Control> adopted = call(commands::adopt_control(cmd(), AdoptInput{122, ControlTargetKind::Layer, 11, "Mine"}));
  ASSERT_TRUE(adopted.ok()) << adopted.error().display();
  const auto adopt_events = event_sequence();
  ASSERT_EQ(adopt_events.size(), 2u);
  EXPECT_EQ(adopt_events[0].substr(0, adopt_events[0].find(' ')), "ovrel:control-adopted");
  EXPECT_EQ(adopt_events[1].substr(0, adopt_events[1].find(' ')), "ovrel:control-created");
  // Adopted and created carry the same payload text after the name.
  EXPECT_EQ(adopt_events[0].substr(adopt_events[0].find(' ')), adopt_events[1].substr(adopt_events[1].find(' ')));

  ASSERT_TRUE(call(commands::release_control(cmd(), adopted->id)).ok());
  // Release and delete carry only the id as payload, and release is followed by a deleted event
  // for the same id.
  const std::string id_payload = R"({"id":")" + adopted->id + R"("})";
  EXPECT_EQ(event_sequence(), (std::vector<std::string>{"ovrel:control-released " + id_payload,
                                                        "ovrel:control-deleted " + id_payload}));

  ASSERT_TRUE(call(commands::delete_control(cmd(), hue_.id)).ok());
  EXPECT_EQ(event_sequence(), (std::vector<std::string>{R"(ovrel:control-deleted {"id":")" + hue_.id + R"("})"}));
}

TEST_F(ControlCommands, AnswersOfTheOtherCommands) {
  Result<CreateControlResult> created = call(commands::create_control(cmd(), "Second", "effect:///video/Blur", std::nullopt));
  ASSERT_TRUE(created.ok());
  // Reordering the new Control to 0 moves it ahead of hue_.
  ASSERT_TRUE(call(commands::reorder_control(cmd(), created->control.id, 0)).ok());
  EXPECT_EQ(names(), (std::vector<std::string>{"Second", "Hue"}));

  Result<Control> added = call(commands::add_target_to_control(cmd(), hue_.id, {ControlTargetKind::Layer, 10}));
  ASSERT_TRUE(added.ok()) << added.error().display();
  ASSERT_EQ(added->targets.size(), 1u);
  EXPECT_EQ(added->targets[0].resolume_id, 10);
  // Linking happens after the answer, so the test waits for target 10 to reach Linked before
  // relying on it.
  ASSERT_TRUE(wait_for_status(10, ControlTargetStatus::Linked));

  // Already linked: the Control as it is, nothing sent to Resolume.
  const Control linked = control();
  // Records are cleared so that any request made by the repeated add would show up.
  fake_.clear_records();
  Result<Control> again = call(commands::add_target_to_control(cmd(), hue_.id, {ControlTargetKind::Layer, 10}));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, linked);
  EXPECT_TRUE(fake_.requests().empty());

  Result<Control> without = call(commands::remove_target_from_control(cmd(), hue_.id, 10));
  ASSERT_TRUE(without.ok()) << without.error().display();
  EXPECT_TRUE(without->targets.empty());

  Result<Control> reset = call(commands::reset_control(cmd(), created->control.id));
  ASSERT_TRUE(reset.ok());
  EXPECT_EQ(reset->id, created->control.id);

  events_->take();
  // Refresh answers with the whole Control list, and its last event is controls-synced.
  Result<std::vector<Control>> refreshed = call(commands::refresh_composition(cmd()));
  ASSERT_TRUE(refreshed.ok()) << refreshed.error().display();
  EXPECT_EQ(*refreshed, controls());
  ASSERT_FALSE(events_->events().empty());
  EXPECT_EQ(events_->events().back().name, "ovrel:controls-synced");

  // Zero is counted here, because the target added above was removed again.
  Result<std::uint32_t> removed = call(commands::remove_all_ovrel_effects(cmd()));
  ASSERT_TRUE(removed.ok()) << removed.error().display();
  EXPECT_EQ(*removed, 0u);

  Result<std::vector<Control>> listed = call(commands::get_controls(cmd()));
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(*listed, controls());
}

TEST_F(ControlCommands, GetControlsNeverWaitsBehindTheQueue) {
  // The worker is stuck on a refresh whose composition read cannot get the REST client.
  auto rest_busy = run([](SharedRestClient rest) -> boost::asio::awaitable<runtime::AsyncRwLock<RestClient>::WriteGuard> {
    auto guard = co_await rest->write();
    co_return guard;
  }(ctx_->rest_client));
  // Both commands are spawned at once, so the worker takes whichever reaches the queue first.
  auto stuck = runtime::spawn(runtime_.executor(), [c = cmd()]() { return commands::refresh_composition(c); });
  auto queued = runtime::spawn(runtime_.executor(),
                               [c = cmd()]() { return commands::create_control(c, "Queued", "effect:///video/Blur", std::nullopt); });

  // get_controls must answer while the refresh is still blocked. The list may or may not already
  // hold the queued Control, hence the bound of 2.
  Result<std::vector<Control>> listed = call(commands::get_controls(cmd()));
  ASSERT_TRUE(listed.ok());
  // The refresh cannot end while the REST client is held, so the list came while it was still pending. The
  // two tasks race to the queue: the create may have been taken before the refresh.
  EXPECT_FALSE(stuck.is_finished());
  EXPECT_EQ(listed->front(), hue_);
  EXPECT_LE(listed->size(), 2u);

  // Releasing the guard lets the refresh finish, and then the queued create runs.
  rest_busy.unlock();
  ASSERT_TRUE(run(stuck.join()).ok());
  auto created = run(queued.join());
  ASSERT_TRUE(created.ok() && created->ok());
  EXPECT_EQ(names(), (std::vector<std::string>{"Hue", "Queued"}));
}

TEST_F(ControlCommands, StoppedWorker) {
  // With the worker stopped, every queued command fails with the closed-channel error.
  stop_worker();
  const std::string closed = "Internal: state worker channel closed";
  EXPECT_EQ(failure(call(commands::create_control(cmd(), "x", "effect:///video/Blur", std::nullopt))), closed);
  EXPECT_EQ(failure(call(commands::delete_control(cmd(), hue_.id))), closed);
  EXPECT_EQ(failure(call(commands::rename_target(cmd(), hue_.id, "x"))), closed);
  EXPECT_EQ(failure(call(commands::reset_control(cmd(), hue_.id))), closed);
  EXPECT_EQ(failure(call(commands::reorder_control(cmd(), hue_.id, 0))), closed);
  EXPECT_EQ(failure(call(commands::remove_target_from_control(cmd(), hue_.id, 11))), closed);
  EXPECT_EQ(failure(call(commands::refresh_composition(cmd()))), closed);
  EXPECT_EQ(failure(call(commands::remove_all_ovrel_effects(cmd()))), closed);
  EXPECT_EQ(failure(call(commands::adopt_control(cmd(), AdoptInput{122, ControlTargetKind::Layer, 11, std::nullopt}))), closed);
  EXPECT_EQ(failure(call(commands::release_control(cmd(), hue_.id))), closed);

  // Reading the list does not need the worker.
  Result<std::vector<Control>> listed = call(commands::get_controls(cmd()));
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(*listed, std::vector<Control>{hue_});

  // The add does its work in Resolume first and only then finds the worker gone.
  fake_.clear_records();
  // The POST of the effect to layer 10 is made once before the closed channel is found, so the
  // error does not mean Resolume was left untouched.
  EXPECT_EQ(failure(call(commands::add_target_to_control(cmd(), hue_.id, {ControlTargetKind::Layer, 10}))), closed);
  EXPECT_EQ(requests_matching(request_under("POST", "/api/v1/composition/layers/by-id/10/effects")), 1u);
}

}  // namespace
}  // namespace ovrel

/*
 * Sends mutations straight to the control service's worker and checks the resulting Control list,
 * the fake Resolume's requests and effects, the log lines and the events. The fixture starts the
 * worker and provides ask to await a mutation's answer. set_controls and load_composition seed
 * state, and fake_.clear_records() isolates the requests a mutation makes. Across the tests,
 * create and reorder emit no events, while rename, reset and delete emit one event before the
 * answer. Deleting a Control needs Resolume only when it is reachable.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "models/control.h"
#include "resolume/stamp.h"
#include "services/control_service.h"
#include "support/service_fixture.h"

namespace ovrel {
namespace {

using namespace std::chrono_literals;
using testing::request_under;

class ControlOperations : public test::ServiceFixture {
 protected:
  // The worker starts before any test body, so each ask has a running worker to answer it.
  ControlOperations() { start_worker(); }

  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& c : controls()) out.push_back(c.name);
    return out;
  }
  std::vector<std::uint64_t> orders() {
    std::vector<std::uint64_t> out;
    for (const auto& c : controls()) out.push_back(c.order);
    return out;
  }
  // The seeds 1, 2 and 3 match those that ReorderMoves uses to rebuild the ids of A, B and C.
  void three_controls() {
    set_controls({test::make_control("A", 1), test::make_control("B", 2), test::make_control("C", 3)});
  }
};

// Insertion clamps the index to the list length. Orders are renumbered to match positions, and the
// new Control has a fresh id and no targets.
TEST_F(ControlOperations, CreateInsertsAtTheClampedIndex) {
  struct Case {
    std::size_t existing;
    std::optional<std::size_t> index;
    std::vector<std::string> names;
  } cases[] = {
      {3, 0, {"New", "A", "B", "C"}},
      {3, 1, {"A", "New", "B", "C"}},
      {2, 99, {"A", "B", "New"}},
      {2, std::nullopt, {"A", "B", "New"}},
      {0, 5, {"New"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} controls, index {}", c.existing, c.index ? std::to_string(*c.index) : "none"));
    std::vector<Control> existing;
    const char* letters[] = {"A", "B", "C"};
    // Controls are seeded 0..existing-1, and each case starts from a fresh list.
    for (std::size_t i = 0; i < c.existing; ++i) existing.push_back(test::make_control(letters[i], int(i)));
    set_controls(existing);

    Result<CreateControlResult> created = ask(mutation::CreateControl{c.index, "New", "effect:///video/Blur", {}});
    ASSERT_TRUE(created.ok()) << created.error().display();
    EXPECT_EQ(names(), c.names);
    std::vector<std::uint64_t> expected_orders;
    for (std::size_t i = 0; i < c.names.size(); ++i) expected_orders.push_back(i);
    EXPECT_EQ(orders(), expected_orders);

    const Control& made = created->control;
    // The expected position is where "New" sits in the case's names, and the reply's order must
    // equal it.
    const auto position = std::find(c.names.begin(), c.names.end(), "New") - c.names.begin();
    EXPECT_EQ(made.order, static_cast<std::uint64_t>(position));
    EXPECT_EQ(made, controls()[position]);
    // The id has the 36-character UUID text form with version digit 4 at index 14.
    EXPECT_EQ(made.id.size(), 36u);
    EXPECT_EQ(made.id[14], '4');
    EXPECT_TRUE(made.targets.empty());
    EXPECT_TRUE(created->parameter_metadata.empty());
  }
  EXPECT_TRUE(events_->events().empty());
}

TEST_F(ControlOperations, CreateAnswersTheTemplateOfTheExactUri) {
  ParameterMetadata opacity;
  opacity.name = "Opacity";
  // Installs one template under the exact URI, holding the write lock while it does.
  run([](std::shared_ptr<runtime::AsyncRwLock<ParameterTemplates>> cell, ParameterMetadata m) -> boost::asio::awaitable<void> {
    auto guard = co_await cell->write();
    (*guard)["effect:///video/Blur"] = {m};
  }(ctx_->parameter_templates, opacity));

  Result<CreateControlResult> blur = ask(mutation::CreateControl{std::nullopt, "B", "effect:///video/Blur", {}});
  ASSERT_TRUE(blur.ok());
  ASSERT_EQ(blur->parameter_metadata.size(), 1u);
  EXPECT_EQ(blur->parameter_metadata[0].name, "Opacity");
  // Template lookup is by exact string, so a lowercase "blur" finds nothing.
  Result<CreateControlResult> other = ask(mutation::CreateControl{std::nullopt, "B", "effect:///video/blur", {}});
  ASSERT_TRUE(other.ok());
  EXPECT_TRUE(other->parameter_metadata.empty());
}

// Seeds 1..3 rebuild the ids of A..C through make_control, so the mutation addresses them without
// reading the list.
TEST_F(ControlOperations, ReorderMovesToTheIndexOrRefuses) {
  struct Case {
    int seed;  // 1..3 for A..C, 9 for an unknown id
    std::size_t index;
    std::string outcome;  // empty: success
    std::vector<std::string> names;
  } cases[] = {
      {1, 2, "", {"B", "C", "A"}},
      {3, 0, "", {"C", "A", "B"}},
      {2, 1, "", {"A", "B", "C"}},
      {1, 3, "Validation: Index 3 out of range (len=3)", {"A", "B", "C"}},
      {9, 7, "Not found: Control not found: " + test::make_control("", 9).id, {"A", "B", "C"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} to {}", c.seed, c.index));
    three_controls();
    // Moving seed 2 (B) to index 1 leaves the list unchanged but still succeeds. A refusal leaves
    // names as they were.
    Result<void> moved = ask(mutation::ReorderControl{test::make_control("", c.seed).id, c.index, {}});
    EXPECT_EQ(moved.ok() ? std::string() : moved.error().display(), c.outcome);
    EXPECT_EQ(names(), c.names);
    if (c.outcome.empty()) {
      EXPECT_EQ(orders(), (std::vector<std::uint64_t>{0, 1, 2}));
    }
  }
  EXPECT_TRUE(events_->events().empty());
}

// The name is trimmed, and each linked target's effect receives the new stamp as its display name.
TEST_F(ControlOperations, RenameTrimsAndStampsEveryEffect) {
  load_composition(test::sample_composition_json());
  Control control = test::make_control("Old", 1,
                                       {test::linked_target(ControlTargetKind::Layer, 11, 121),
                                        test::linked_target(ControlTargetKind::Clip, 30, 300),
                                        test::linked_target(ControlTargetKind::LayerGroup, 22, 220)});
  set_controls({control});
  fake_.clear_records();

  std::vector<testing::RecordingEventSink::Event> seen_at_reply;
  // Events are read right after the reply arrives, so the check shows the update was emitted
  // before the answer.
  Result<Control> renamed = run([](std::shared_ptr<ServiceContext> ctx, std::string id,
                                   std::shared_ptr<testing::RecordingEventSink> events,
                                   std::vector<testing::RecordingEventSink::Event>& seen) -> boost::asio::awaitable<Result<Control>> {
    mutation::RenameControl payload{id, "\u00a0 Blur \t", {}};
    Result<Control> answer = co_await request_mutation(ctx->mutation_tx, std::move(payload));
    seen = events->events();
    co_return answer;
  }(ctx_, control.id, events_, seen_at_reply));

  ASSERT_TRUE(renamed.ok()) << renamed.error().display();
  EXPECT_EQ(renamed->name, "Blur");
  EXPECT_EQ(controls()[0].name, "Blur");
  // The stamp is the trimmed name followed by the bracketed tag built from the Control's id.
  const std::string stamp = format_stamp("Blur", control.id);
  EXPECT_EQ(stamp, "Blur [Ovrel:a0000001]");
  std::vector<std::string> posted;
  for (const auto& request : fake_.requests()) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.body, stamp);
    posted.push_back(request.target);
  }
  // Requests are sorted because the three POSTs are not checked for order.
  std::sort(posted.begin(), posted.end());
  EXPECT_EQ(posted, (std::vector<std::string>{"/api/v1/composition/effects/by-id/121/set-display-name",
                                              "/api/v1/composition/effects/by-id/220/set-display-name",
                                              "/api/v1/composition/effects/by-id/300/set-display-name"}));
  ASSERT_EQ(seen_at_reply.size(), 1u);
  EXPECT_EQ(seen_at_reply[0].name, "ovrel:control-updated");
  EXPECT_EQ(seen_at_reply[0].payload, control_to_json(*renamed));
}

// Whitespace-only names, including an ideographic space with a newline, are refused. An unknown id
// is refused too, with no request and no event.
TEST_F(ControlOperations, RenameToBlanksChangesNothing) {
  load_composition(test::sample_composition_json());
  set_controls({test::make_control("Old", 1, {test::linked_target(ControlTargetKind::Layer, 11, 121)})});
  fake_.clear_records();
  for (std::string blank : {"   ", "", "\u3000\n"}) {
    Result<Control> renamed = ask(mutation::RenameControl{test::make_control("", 1).id, blank, {}});
    ASSERT_FALSE(renamed.ok());
    EXPECT_EQ(renamed.error().display(), "Validation: Control name cannot be empty");
  }
  Result<Control> unknown = ask(mutation::RenameControl{"nope", "Name", {}});
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().display(), "Not found: Control not found: nope");
  EXPECT_EQ(controls()[0].name, "Old");
  EXPECT_TRUE(fake_.requests().empty());
  EXPECT_TRUE(events_->events().empty());
}

// Both effects of the Control sit on layer 11 between the user's own effects 120 and 122.
TEST_F(ControlOperations, DeleteRemovesExactlyTheControlsEffects) {
  // Seeds 0, 1 and 2 are used, so Doomed is in the middle and the renumbering of the others is
  // visible.
  load_composition(test::sample_composition_json());
  Control doomed = test::make_control("Doomed", 1,
                                      {test::linked_target(ControlTargetKind::Layer, 11, 121),
                                       test::linked_target(ControlTargetKind::Layer, 11, 123)});
  // Moves the second target onto layer 11, so both of the Control's effects, 121 and 123, are
  // removed from one layer.
  doomed.targets[1].resolume_id = 11;
  set_controls({test::make_control("Keep", 0), doomed, test::make_control("Also", 2)});

  Result<void> deleted = ask(mutation::DeleteControl{doomed.id, {}});
  ASSERT_TRUE(deleted.ok()) << deleted.error().display();
  EXPECT_EQ(fake_effect_ids("/composition/layers/by-id/11"), (std::vector<std::int64_t>{120, 122}));
  EXPECT_EQ(names(), (std::vector<std::string>{"Keep", "Also"}));
  EXPECT_EQ(orders(), (std::vector<std::uint64_t>{0, 1}));
  const auto events = events_->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "ovrel:control-deleted");
  EXPECT_EQ(events[0].payload, fmt::format(R"({{"id":"{}"}})", doomed.id));
}

// A Resolume error on the DELETE aborts the mutation: the error text is passed through, the
// Control stays, and no event is sent.
TEST_F(ControlOperations, DeleteKeepsTheControlWhenResolumeRefuses) {
  load_composition(test::sample_composition_json());
  Control control = test::make_control("C", 1, {test::linked_target(ControlTargetKind::Layer, 11, 121)});
  set_controls({control});
  fake_.fail_next(1, 404, "No effect found at the given offset", request_under("DELETE", ""));
  Result<void> deleted = ask(mutation::DeleteControl{control.id, {}});
  ASSERT_FALSE(deleted.ok());
  EXPECT_EQ(deleted.error().display(), "Resolume API 404: No effect found at the given offset");
  EXPECT_EQ(controls(), std::vector<Control>{control});
  EXPECT_TRUE(events_->events().empty());
}

// With Resolume refusing connections, the delete still succeeds and emits its event, leaving a
// warning in the log.
TEST_F(ControlOperations, DeleteWhileResolumeCannotBeReachedStillRemovesTheControl) {
  struct Case {
    bool cached;
    std::string warning;
  } cases[] = {
      {false, "detach_control: no composition cached, effects left in Resolume"},
      {true, "detach_control: skipped remove_effect (Resolume unreachable)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.warning);
    // The uncached case must run first, since nothing unloads the composition once loaded.
    if (c.cached) load_composition(test::sample_composition_json());
    Control control = test::make_control("C", 1,
                                         {test::linked_target(ControlTargetKind::Layer, 11, 121),
                                          test::linked_target(ControlTargetKind::Clip, 30, 301)});
    set_controls({control});
    events_->take();
    logs_.clear();
    fake_.refuse_connections(true);
    Result<void> deleted = ask(mutation::DeleteControl{control.id, {}});
    fake_.refuse_connections(false);
    ASSERT_TRUE(deleted.ok()) << deleted.error().display();
    EXPECT_TRUE(controls().empty());
    ASSERT_EQ(events_->events().size(), 1u);
    EXPECT_EQ(events_->events()[0].name, "ovrel:control-deleted");
    // Without a cache one line lists every effect left behind. With a cache one line is logged per
    // skipped removal, two here.
    const auto lines = logs_.lines_containing(c.warning);
    if (c.cached) {
      EXPECT_EQ(lines.size(), 2u);
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find("121 on Layer 11, 301 on Clip 30"), std::string::npos) << lines[0];
    }
  }
}

// Reset keeps the id, name, effect URI and order, drops every target and hidden parameter, and
// removes the effect from group 20.
TEST_F(ControlOperations, ResetKeepsIdentityAndEmptiesTargets) {
  load_composition(test::sample_composition_json());
  Control control = test::make_control("C", 1, {test::linked_target(ControlTargetKind::LayerGroup, 20, 200)});
  control.hidden_parameters = {"mixer.Opacity"};
  set_controls({test::make_control("First", 0), control});
  // Forces orders 0 and 1, so the check that reset keeps order 1 does not depend on what
  // make_control assigns.
  run([](std::shared_ptr<runtime::AsyncRwLock<ControlList>> cell) -> boost::asio::awaitable<void> {
    auto guard = co_await cell->write();
    (*guard)[0].order = 0;
    (*guard)[1].order = 1;
  }(ctx_->controls));

  Result<Control> reset = ask(mutation::ResetControl{control.id, {}});
  ASSERT_TRUE(reset.ok()) << reset.error().display();
  EXPECT_EQ(reset->id, control.id);
  EXPECT_EQ(reset->name, "C");
  EXPECT_EQ(reset->effect_uri, control.effect_uri);
  EXPECT_EQ(reset->order, 1u);
  EXPECT_TRUE(reset->targets.empty());
  EXPECT_TRUE(reset->hidden_parameters.empty());
  EXPECT_EQ(controls()[1], *reset);
  EXPECT_TRUE(fake_effect_ids("/composition/layergroups/by-id/20").empty());
  ASSERT_EQ(events_->events().size(), 1u);
  EXPECT_EQ(events_->events()[0].name, "ovrel:control-updated");

  // An unknown id is refused before anything happens.
  Result<Control> unknown = ask(mutation::ResetControl{"nope", {}});
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().display(), "Not found: Control not found: nope");
}

// Whitespace is cut from both ends, including the no-break space, em space and ideographic space.
// Inner spaces are kept, and an all-blank string becomes empty.
TEST(TrimUnicodeWhitespace, CutsBothEnds) {
  EXPECT_EQ(trim_unicode_whitespace("  Blur  "), "Blur");
  EXPECT_EQ(trim_unicode_whitespace("\u00a0\u2003Hue Rotate\u3000"), "Hue Rotate");
  EXPECT_EQ(trim_unicode_whitespace("\t\n "), "");
  EXPECT_EQ(trim_unicode_whitespace("a b"), "a b");
}

}  // namespace
}  // namespace ovrel

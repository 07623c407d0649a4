/*
 * Tests the services that delete effects, run against a fake Resolume that records every HTTP
 * request and keeps its own effect lists. Each test loads a composition into the fake and clears
 * its records. It then runs one operation and checks the recorded requests and the effect ids the
 * fake still holds. The checks cover the offset taken from a fresh read rather than the cache,
 * retrying 412 answers with doubling pauses, lost answers, and repeated removals on one target.
 * They also cover stamped duplicates, when ensure_effect_lists reads the composition, joining
 * error messages and the retry pause formula.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "models/resolume_composition.h"
#include "resolume/stamp.h"
#include "services/effect_operations.h"
#include "services/retry.h"
#include "support/service_fixture.h"

namespace ovrel {
namespace {

using namespace std::chrono_literals;
using testing::request_to;
using testing::request_under;

class EffectOperations : public test::ServiceFixture {
 protected:
  // Drives remove_effect to completion on the fixture's runtime and hands back its result
  // unchanged.
  Result<RemovalOutcome> remove(ControlTargetKind kind, std::int64_t target, std::int64_t effect) {
    return run(remove_effect(*ctx_, kind, target, effect));
  }
  // Collects the targets of DELETE requests in the order recorded since the last clear_records, so
  // a test can compare the exact offsets sent.
  std::vector<std::string> deletes() const {
    std::vector<std::string> targets;
    for (const auto& r : fake_.requests()) {
      if (r.method == "DELETE") targets.push_back(r.target);
    }
    return targets;
  }
};

// One removal case: the first request must be a GET of "/api/v1" + read. When path is set, the
// only other request must be a DELETE of "/api/v1" + path.
struct DeleteCase {
  ControlTargetKind kind;
  std::int64_t target;
  std::int64_t effect;
  std::string read;  // the fresh read of the target
  std::string path;  // empty: the read does not show the effect, nothing is deleted
  // Path passed to fake_effect_ids to confirm the removed effect id is gone from the fake
  // afterwards.
  std::string fake_target;
};

// The last index in each path is the effect's zero-based position in the fresh read. For example,
// the composition holds 100 and 101, so 101 sits at 1; layer 11 holds 120 to 123, so 120 sits at
// 0.
const DeleteCase kDeleteCases[] = {
    {ControlTargetKind::Composition, 0, 101, "/composition", "/composition/effects/video/1", "/composition"},
    {ControlTargetKind::LayerGroup, 22, 221, "/composition/layergroups/by-id/22",
     "/composition/layergroups/by-id/22/effects/video/1", "/composition/layergroups/by-id/22"},
    {ControlTargetKind::Layer, 11, 120, "/composition/layers/by-id/11", "/composition/layers/by-id/11/effects/video/0",
     "/composition/layers/by-id/11"},
    {ControlTargetKind::Layer, 10, 110, "/composition/layers/by-id/10", "/composition/layers/by-id/10/effects/video/0",
     "/composition/layers/by-id/10"},
    {ControlTargetKind::Clip, 30, 301, "/composition/clips/by-id/30", "/composition/clips/by-id/30/effects/video/1",
     "/composition/clips/by-id/30"},
    // A layer that lies only inside a group is read and addressed by its id like any other.
    {ControlTargetKind::Layer, 21, 210, "/composition/layers/by-id/21", "/composition/layers/by-id/21/effects/video/0",
     "/composition/layers/by-id/21"},
    // An effect of another target, an unknown target.
    {ControlTargetKind::Layer, 11, 110, "/composition/layers/by-id/11", "", ""},
    {ControlTargetKind::Clip, 99, 300, "/composition/clips/by-id/99", "", ""},
};

TEST_F(EffectOperations, DeletesAtThePositionAFreshReadShows) {
  for (const auto& c : kDeleteCases) {
    SCOPED_TRACE(c.path.empty() ? fmt::format("not there: {} on {}", c.effect, c.target) : c.path);
    // Reloading on every pass keeps one case's deletion from shifting the positions seen by the
    // next.
    load_composition(test::sample_composition_json());
    // Clearing here makes requests[0] the read done by the removal itself, not the load.
    fake_.clear_records();
    const Result<RemovalOutcome> removed = remove(c.kind, c.target, c.effect);
    ASSERT_TRUE(removed.ok()) << removed.error().display();
    const auto requests = fake_.requests();
    ASSERT_GE(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/api/v1" + c.read);
    // An effect the fresh read does not list yields NotThere, and no DELETE is sent.
    if (c.path.empty()) {
      EXPECT_EQ(*removed, RemovalOutcome::NotThere);
      EXPECT_TRUE(deletes().empty());
      continue;
    }
    EXPECT_EQ(*removed, RemovalOutcome::Removed);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].method, "DELETE");
    EXPECT_EQ(requests[1].target, "/api/v1" + c.path);
    const auto left = fake_effect_ids(c.fake_target);
    EXPECT_EQ(std::count(left.begin(), left.end(), c.effect), 0);
  }
}

// What the cache shows (nothing, or a list from before the user put an effect in front of ours) never
// decides the position: the right effect goes and the user's stays.
TEST_F(EffectOperations, NeitherAnEmptyNorAStaleCacheMovesThePosition) {
  // Runs once with the cache emptied and once with the cache still holding the list from before
  // the insert below.
  for (const bool cached : {false, true}) {
    SCOPED_TRACE(cached ? "stale cache" : "empty cache");
    load_composition(test::sample_composition_json());
    if (!cached) {
      // Resets the cached composition under its write guard, so the removal has no cached list at
      // all.
      run([](std::shared_ptr<CompositionCache> cache) -> boost::asio::awaitable<void> {
        auto guard = co_await cache->composition.write();
        guard->reset();
      }(ctx_->cache));
    }
    // Inserts effect 999 at index 2 of the second layer, layer 11, in the fake only. The fresh
    // list becomes 120, 121, 999, 122, 123, so 122 moves from index 2 to index 3.
    fake_.modify_composition([](boost::json::value& c) {
      auto& effects = c.at("layers").at(1).at("video").at("effects").as_array();
      effects.insert(effects.begin() + 2, boost::json::object{{"id", 999}, {"name", "Mirror"}});
    }, false);
    fake_.clear_records();
    const Result<RemovalOutcome> removed = remove(ControlTargetKind::Layer, 11, 122);
    ASSERT_TRUE(removed.ok()) << removed.error().display();
    EXPECT_EQ(*removed, RemovalOutcome::Removed);
    // Index 3 is where 122 sits in the fresh list; the cached list would have named 2, which now
    // holds 999.
    EXPECT_EQ(deletes(), std::vector<std::string>{"/api/v1/composition/layers/by-id/11/effects/video/3"});
    EXPECT_EQ(fake_effect_ids("/composition/layers/by-id/11"), (std::vector<std::int64_t>{120, 121, 999, 123}));
  }
}

// Every answer after the pauses of 500, 1000 and 2000 ms, at real time.
TEST_F(EffectOperations, RetriesA412AfterGrowingPauses) {
  // A scale of 1.0 keeps the retry pauses at full length, so the measured gaps can be compared
  // with the policy values.
  ctx_->retry_pause_scale = 1.0;
  load_composition(test::sample_composition_json());
  fake_.clear_records();
  // The first three DELETEs of any path answer 412; the fourth reaches the fake and succeeds.
  fake_.fail_next(3, 412, "the composition is locked", request_under("DELETE", ""));
  // Spawned rather than run so the test thread can time each DELETE arrival while the removal is
  // still retrying.
  auto task = runtime::spawn(runtime_.executor(), [this]() -> boost::asio::awaitable<Result<RemovalOutcome>> {
    Result<RemovalOutcome> removed = co_await remove_effect(*ctx_, ControlTargetKind::Layer, 11, 122);
    co_return removed;
  });
  const auto is_delete = request_under("DELETE", "/api/v1/composition/layers/by-id/11/effects/video/");
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  // Four arrivals give three gaps, one per pause between attempts.
  for (std::size_t n = 1; n <= 4; ++n) {
    ASSERT_TRUE(fake_.wait_for_requests(is_delete, n, 15s));
    arrivals.push_back(std::chrono::steady_clock::now());
  }
  Result<Result<RemovalOutcome>> outcome = run(task.join());
  ASSERT_TRUE(outcome.ok());
  EXPECT_TRUE(outcome->ok());
  const std::chrono::milliseconds expected[] = {500ms, 1000ms, 2000ms};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(arrivals[i + 1] - arrivals[i]);
    // The lower bound allows 60 ms of timer slack; the upper bound allows a slow scheduler.
    EXPECT_GE(gap, expected[i] - 60ms) << "pause " << i;
    EXPECT_LE(gap, expected[i] + 1500ms) << "pause " << i;
  }
  EXPECT_EQ(fake_effect_ids("/composition/layers/by-id/11"), (std::vector<std::int64_t>{120, 121, 123}));
}

// Four 412s exhaust the retries after four DELETEs. A 404 or a 500 fails after one DELETE, and
// every error display carries the status and the fake's message.
TEST_F(EffectOperations, GivesUpOnTheFourth412AndNeverRetriesOtherStatuses) {
  struct Case {
    int failures;
    unsigned status;
    std::size_t deletes;
    std::string error;
  } cases[] = {
      {4, 412, 4, "Resolume API 412: the composition is locked"},
      {1, 404, 1, "Resolume API 404: the composition is locked"},
      {1, 500, 1, "Resolume API 500: the composition is locked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    load_composition(test::sample_composition_json());
    fake_.clear_records();
    fake_.fail_next(c.failures, c.status, "the composition is locked", request_under("DELETE", "/api/v1/"));
    const Result<RemovalOutcome> removed = remove(ControlTargetKind::Composition, 0, 100);
    ASSERT_FALSE(removed.ok());
    EXPECT_EQ(removed.error().display(), c.error);
    EXPECT_EQ(requests_matching(request_under("DELETE", "/api/v1/")), c.deletes);
    // None of the failed deletions reached the fake, so both composition effects remain.
    EXPECT_EQ(fake_effect_ids("/composition"), (std::vector<std::int64_t>{100, 101}));
  }
}

// Two removals on one target without any composition read between them: the second offset must take the
// first removal into account, or it would hit the user's effect 122.
TEST_F(EffectOperations, SecondRemovalOnATargetUsesTheUpdatedList) {
  // Layer 11 starts as 120, 121, 122, 123. Removing 121 at index 1 leaves 120, 122, 123, so 123
  // must then be deleted at index 2.
  load_composition(test::sample_composition_json());
  fake_.clear_records();
  ASSERT_TRUE(remove(ControlTargetKind::Layer, 11, 121).ok());
  ASSERT_TRUE(remove(ControlTargetKind::Layer, 11, 123).ok());
  EXPECT_EQ(deletes(), (std::vector<std::string>{"/api/v1/composition/layers/by-id/11/effects/video/1",
                                                 "/api/v1/composition/layers/by-id/11/effects/video/2"}));
  EXPECT_EQ(fake_effect_ids("/composition/layers/by-id/11"), (std::vector<std::int64_t>{120, 122}));
}

// A removal whose answer never came may or may not have happened. The next removal on that target reads it
// again and deletes the effect it means, never the one that moved into its old place.
TEST_F(EffectOperations, ARemovalWithoutAnAnswerDoesNotMisleadTheNext) {
  load_composition(test::sample_composition_json());
  // Holds every DELETE so the connection can be cut before the fake answers.
  fake_.hold_requests(request_under("DELETE", ""));
  auto first = runtime::spawn(runtime_.executor(), [this]() -> boost::asio::awaitable<Result<RemovalOutcome>> {
    Result<RemovalOutcome> removed = co_await remove_effect(*ctx_, ControlTargetKind::Layer, 11, 121);
    co_return removed;
  });
  ASSERT_TRUE(fake_.wait_for_request(request_under("DELETE", "")));
  // Dropping the connections first means the held DELETE is applied by the fake while its reply is
  // lost, and the removal ends with a Connection error.
  fake_.drop_all_connections();
  fake_.release_held();  // Resolume carries it out; the answer is lost
  Result<Result<RemovalOutcome>> lost = run(first.join());
  ASSERT_TRUE(lost.ok());
  ASSERT_FALSE(lost->ok());
  EXPECT_EQ(lost->error().kind(), AppError::Kind::Connection);
  fake_.clear_records();

  // 121 really is gone, so a fresh read places 123 at index 2, and 122 stays untouched.
  ASSERT_TRUE(remove(ControlTargetKind::Layer, 11, 123).ok());
  EXPECT_EQ(deletes(), std::vector<std::string>{"/api/v1/composition/layers/by-id/11/effects/video/2"});
  EXPECT_EQ(fake_effect_ids("/composition/layers/by-id/11"), (std::vector<std::int64_t>{120, 122}));
}

// Layer 10 holds an unstamped Blur, id 500, plus copies 501 and up whose display names carry the
// stamp for control_id. Only the stamped copies may be removed.
TEST_F(EffectOperations, RemovesEveryStampedCopyOnATarget) {
  const std::string control_id = "c0ffee00-1111-4222-8333-444444444444";
  const std::string stamped = format_stamp("Blur", control_id);
  struct Case {
    int copies;
    bool succeeds;
  } cases[] = {{2, true}, {16, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.copies);
    std::string effects = R"({"id": 500, "name": "Blur", "display_name": "Blur"})";
    for (int i = 0; i < c.copies; ++i) {
      effects += fmt::format(R"(, {{"id": {}, "name": "Blur", "display_name": "{}"}})", 501 + i, stamped);
    }
    load_composition(fmt::format(R"({{"layers": [{{"id": 10, "video": {{"effects": [{}]}}}}]}})", effects));
    fake_.clear_records();
    const Result<void> removed =
        run(remove_ovrel_effects_on_target(*ctx_, control_id, ControlTargetKind::Layer, 10));
    // Each copy costs one composition GET and one DELETE, so both counts equal the number of
    // copies.
    EXPECT_EQ(requests_matching(request_under("DELETE", "")), static_cast<std::size_t>(c.copies));
    EXPECT_EQ(requests_matching(request_to("GET", "/api/v1/composition")), static_cast<std::size_t>(c.copies));
    EXPECT_EQ(fake_effect_ids("/composition/layers/by-id/10"), (std::vector<std::int64_t>{500}));
    if (c.succeeds) {
      EXPECT_TRUE(removed.ok());
    } else {
      ASSERT_FALSE(removed.ok());
      EXPECT_EQ(removed.error().display(),
                "Internal: remove_ovrel_effects_on_target: exceeded 16 rounds — duplicates may remain");
    }
  }
}

// A case expects a composition read when the cached lists show no effect. The cases are an effect
// on a clip inside a layer, which needs no read, an effect only on a layer inside a group, and
// only empty lists; the last two each read once.
TEST_F(EffectOperations, EnsureEffectListsReadsOnlyWhenNoTopLevelListHasAnEffect) {
  struct Case {
    std::string cached;
    bool reads;
  } cases[] = {
      {R"({"layers": [{"id": 1, "clips": [{"id": 2, "video": {"effects": [{"id": 3}]}}]}]})", false},
      {R"({"layergroups": [{"id": 1, "layers": [{"id": 2, "video": {"effects": [{"id": 3}]}}]}]})", true},
      {R"({"video": {"effects": []}, "layers": [{"id": 1, "video": {"effects": []}}]})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cached);
    load_composition(c.cached);
    fake_.clear_records();
    ASSERT_TRUE(run(ensure_effect_lists(*ctx_)).ok());
    EXPECT_EQ(requests_matching(request_to("GET", "/api/v1/composition")), c.reads ? 1u : 0u);
  }
}

// All successes join to success. Failures are joined in order with "; ", and the result takes the
// kind of the resolume_api failure, Connection.
TEST(JoinErrorMessages, JoinsFailuresInOrder) {
  EXPECT_TRUE(join_error_messages({Result<void>(), Result<void>()}).ok());
  const Result<void> joined = join_error_messages(
      {Result<void>(), AppError::resolume_api(404, "gone"), AppError::not_found("Control not found: x")});
  ASSERT_FALSE(joined.ok());
  EXPECT_EQ(joined.error().kind(), AppError::Kind::Connection);
  EXPECT_EQ(joined.error().display(), "Connection: Resolume API 404: gone; Not found: Control not found: x");
}

// The default policy doubles the pause with each attempt: 500 ms at attempt 0, 1000 ms at 1, 2000
// ms at 2.
TEST(RetryPause, DoublesFromTheBase) {
  const RetryPolicy policy;
  EXPECT_EQ(retry_pause(policy, 0), std::chrono::milliseconds(500));
  EXPECT_EQ(retry_pause(policy, 1), std::chrono::milliseconds(1000));
  EXPECT_EQ(retry_pause(policy, 2), std::chrono::milliseconds(2000));
}

}  // namespace
}  // namespace ovrel

/*
 * Plays two cases in which a dropped link leaves some of the program's writes unread, or read but
 * applied only after the new session began, then checks that the user's later moves still reach
 * every copy. `bring_to` first sets every copy to a known value, and `drop_link` forces exactly
 * one reconnect. `expect_unread` confirms that the program sent a write which the fake never
 * recorded, and `check_moved_back` moves one copy away and back and counts the writes that follow.
 * Each case runs the same order: prepare, clear the records, hold Resolume back, make the user's
 * move, drop the link, wait until quiet, sleep `later`, then run the later checks.
 */
#include "support/lost_writes_cases.h"

#include <thread>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "resolume/echo_ledger.h"
#include "resolume/subscriptions.h"
#include "services/service_context.h"

namespace ovrel::test {

namespace bj = boost::json;
using namespace std::chrono_literals;

namespace {

// The stall length is also handed to `quiet_after`, so the wait for quiet allows for writes that
// land when the stall ends.
constexpr auto kStall = 4000ms;

}  // namespace

// Steps by 0.0137 and wraps down by 0.9 once past 0.95, so the values stay in a band and two calls
// in a row never match; for example 0.94 becomes 0.9537, which wraps to 0.0537.
double LostWritesCases::fresh_value() {
  fresh_ += 0.0137;
  if (fresh_ > 0.95) fresh_ -= 0.9;
  return fresh_;
}

// Moves copy 0 only when it differs from `value`, and returns at once when every copy already
// holds it. The final wait for quiet keeps trailing writes out of the records that the caller
// clears next. An ASSERT here only leaves this method, which is why callers check
// `HasFatalFailure`.
void LostWritesCases::bring_to(const std::vector<std::int64_t>& ids, const bj::value& value) {
  if (all_hold(ids, value)) return;
  if (!same(value_of(ids[0]), value)) {
    ASSERT_TRUE(fake_.change_parameter(ids[0], value));
  }
  ASSERT_TRUE(wait_until([&] { return all_hold(ids, value); }, 30s)) << values_of(ids) << ", not " << value;
  ASSERT_TRUE(quiet(quiet_after(0ms))) << recent_traffic();
}

// Connections are refused while the clients are dropped, so the program cannot reconnect until the
// old link is gone. The wait then asks for one session beyond the count taken before the drop.
void LostWritesCases::drop_link() {
  const std::size_t sessions = fake_.ws_connections_accepted();
  fake_.refuse_connections(true);
  fake_.drop_clients();
  fake_.refuse_connections(false);
  ASSERT_TRUE(fake_.wait_for_ws_accepted(sessions + 1, 30s));
}

// A nonzero count of awaited echoes in the current session's generation shows that the program did
// write to the copy. A zero count of recorded "set" and "trigger" writes shows that the fake never
// read that write.
void LostWritesCases::expect_unread(const std::vector<std::int64_t>& ids) {
  EchoLedger& ledger = *state_->services->subscriptions->echoes;
  for (std::int64_t id : ids) {
    ASSERT_TRUE(wait_until([&] { return ledger.awaiting(state_->services->current_gen(), id) > 0; }))
        << "the program never wrote to " << id << "\n" << recent_traffic();
    ASSERT_EQ(writes_to(id, "set") + writes_to(id, "trigger"), 0u) << "Resolume read a write to " << id << " it was not to read";
  }
}

// The trace names the control and its values, so a failure inside tells which copy and which move
// it concerns. EXPECT is used for the checks that should let the remaining copies still run.
void LostWritesCases::check_moved_back(const Kept& kept, std::size_t copy) {
  SCOPED_TRACE(fmt::format("{}: copy {} to {} and back to {}", kept.name, copy, bj::serialize(kept.away),
                           bj::serialize(kept.lost)));
  ASSERT_TRUE(fake_.change_parameter(kept.ids[copy], kept.away));
  EXPECT_TRUE(wait_until([&] { return all_hold(kept.ids, kept.away); }, 30s))
      << "the move away was not followed: " << values_of(kept.ids) << "\n" << recent_traffic();
  ASSERT_TRUE(quiet(quiet_after(0ms))) << "the program never stopped writing; " << recent_traffic();
  // After this clear, `writes_to` at the end counts only writes made after the move back to
  // `lost`.
  fake_.clear_records();
  ASSERT_TRUE(fake_.change_parameter(kept.ids[copy], kept.lost));
  ASSERT_TRUE(quiet(quiet_after(0ms))) << "the program never stopped writing; " << recent_traffic();
  EXPECT_TRUE(all_hold(kept.ids, kept.lost)) << "the move back to the lost value: " << values_of(kept.ids) << "\n"
                                             << recent_traffic();
  EXPECT_EQ(writes_to(kept.ids[copy]), 0u) << "the copy the user moved was written after the move\n" << recent_traffic();
}

// The spare Blur exists only to absorb the one read Resolume still has pending. The second `Kept`
// entry uses the spare's switch copies as its ids. `before` is read from copy 0 for the range, and
// `lost` and `away` come from two successive fresh values, so all three differ.
void LostWritesCases::check_writes_lost_with_the_link(std::chrono::milliseconds later) {
  SCOPED_TRACE(fmt::format("writes lost with the link, moves {} ms after the reconnect", later.count()));
  const BlurCopies& spare = blur_on(2);
  const std::vector<std::int64_t> two = spare.bypassed;
  prompt_move();
  std::vector<Kept> kept = {
      {"a switch of three", bypassed_, false, true, false},
      {"a switch of two", two, false, true, false},
      {"an option", quality_, "Low", "High", "Medium"},
      {"a range", radius_, value_of(radius_[0]), fresh_value(), fresh_value()},
  };
  for (const Kept& k : kept) bring_to(k.ids, k.before);
  // `bring_to` reports a failed assertion only through `HasFatalFailure`, so the case stops here
  // instead of playing on a control in an unknown state.
  if (HasFatalFailure()) return;

  fake_.clear_records();
  fake_.stop_reading();
  // The read Resolume has waiting takes the next message, and only it: a move of a range no case looks at.
  ASSERT_TRUE(fake_.change_parameter(spare.radius[0], fresh_value()));
  // A recorded write to the spare's other copy shows that the pending read has been used up, so
  // the writes that follow stay unread.
  ASSERT_TRUE(wait_until([&] { return writes_to(spare.radius[1]) > 0; })) << recent_traffic();
  for (const Kept& k : kept) ASSERT_TRUE(fake_.change_parameter(k.ids[0], k.lost));
  ASSERT_TRUE(fake_.trigger_parameter(retrigger_[0]));
  // Checks every copy after copy 0, the copy the user moved.
  for (const Kept& k : kept) expect_unread(std::vector<std::int64_t>(k.ids.begin() + 1, k.ids.end()));
  expect_unread({retrigger_[1], retrigger_[2]});
  if (HasFatalFailure()) return;

  drop_link();
  // Only the new session can carry the lost values to these copies, so this checks that it does.
  for (const Kept& k : kept) {
    EXPECT_TRUE(wait_until([&] { return all_hold(k.ids, k.lost); }, 30s))
        << k.name << ": the copies that missed the writes never got the user's move: " << values_of(k.ids);
  }
  ASSERT_TRUE(quiet(quiet_after(0ms))) << "the program never stopped writing; " << recent_traffic();

  // Varying `later` tests moves made at different distances from the reconnect.
  std::this_thread::sleep_for(later);
  for (const Kept& k : kept) {
    // Starts at copy 1 because copy 0 received the user's own move, not a lost write.
    for (std::size_t copy = 1; copy < k.ids.size(); ++copy) check_moved_back(k, copy);
  }

  SCOPED_TRACE("taps on trigger copies 1 and 2");
  fake_.clear_records();
  // The result is taken before the taps and passed on, so the expected fire counts can depend on
  // whether a dropped link's trigger was still awaited.
  const bool unburdened = this->unburdened(retrigger_[1]) && this->unburdened(retrigger_[2]);
  EXPECT_TRUE(unburdened) << "a trigger of the dropped link still awaited on a copy the new session answered";
  for (const std::size_t copy : {1u, 2u}) {
    ASSERT_TRUE(fake_.trigger_parameter(retrigger_[copy]));
    ASSERT_TRUE(quiet(quiet_after(0ms))) << "the program never stopped firing; " << recent_traffic();
  }
  expect_fires_for_taps(fires(), {2, 1, 1}, 1, recent_traffic(), unburdened);
}

// The switch is brought to off first, so the user's "on" and the program's write to copy 1 are
// real changes. The quiet wait allows `kStall` so that both late "on" writes have landed. Copy 1
// is then moved to off and back to on.
void LostWritesCases::check_write_landing_beside_the_new_sessions(std::chrono::milliseconds later) {
  SCOPED_TRACE(fmt::format("a write of the dropped link landing with the new session's, moves {} ms later", later.count()));
  const std::vector<std::int64_t> two = switches_on(2);
  prompt_move();
  bring_to(two, false);
  if (HasFatalFailure()) return;

  fake_.clear_records();
  fake_.stall_applying(kStall);
  ASSERT_TRUE(fake_.change_parameter(two[0], true));
  ASSERT_TRUE(wait_until([&] { return writes_to(two[1]) > 0; })) << "Resolume never read the program's set\n"
                                                                  << recent_traffic();
  drop_link();
  ASSERT_TRUE(wait_until([&] { return all_hold(two, true); }, 30s)) << values_of(two) << "\n" << recent_traffic();
  ASSERT_TRUE(quiet(quiet_after(kStall))) << "the program never stopped writing; " << recent_traffic();

  std::this_thread::sleep_for(later);
  check_moved_back({"a switch of two", two, false, true, false}, 1);
}

}  // namespace ovrel::test

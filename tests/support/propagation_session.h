#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "support/live_app_fixture.h"

namespace ovrel::test {

using Answers = testing::FakeResolume::SubscriptionAnswers;

// One way Resolume may behave where it is not documented.
struct ResolumeMode {
  Answers answers = Answers::InOrder;
  bool echo_triggers = false;
  bool echo_unchanged = false;
};
// Subscriptions answered in turn and first, triggers reported back and not, unchanged sets echoed and not.
std::vector<ResolumeMode> every_resolume_mode();
// Both answer orders, triggers reported back and not.
std::vector<ResolumeMode> answer_and_trigger_modes();
// "answered in turn, triggers reported back", ...
std::string describe(const ResolumeMode& mode);
// "InOrder_TriggersEchoed", ...: for test names.
std::string name_of(const ResolumeMode& mode);

// The whole app against the fake Resolume with two Controls on the first three layers: Blur (a range, an
// option and an on/off switch) and Stutter (a trigger). Sessions are started in a given mode, and a case
// ends once everything is quiet.
class PropagationSession : public LiveAppFixture {
 protected:
  explicit PropagationSession(std::vector<std::int64_t> layers = {10, 11, 12})
      : LiveAppFixture(layers), layers_(std::move(layers)) {}

  void SetUp() override;

  // A session of its own: the fake behaves so from the first message of a new connection on.
  void new_session(const ResolumeMode& mode, std::chrono::milliseconds apply_delay = std::chrono::milliseconds(0),
                   std::chrono::microseconds apply_cost = std::chrono::microseconds(0));
  // Until the fake has applied and reported everything it was sent, and then the program has sent nothing
  // for `quiet`; false when that never happens within `limit` (the program never stops writing).
  bool quiet(std::chrono::milliseconds quiet, std::chrono::seconds limit = std::chrono::seconds(60));
  // The quiet after a case of a Resolume this late: twice its lateness and 600 ms.
  static std::chrono::milliseconds quiet_after(std::chrono::milliseconds lateness) { return 2 * lateness + std::chrono::milliseconds(600); }
  // For a case that never went quiet: the fake's unapplied work and the newest messages it was sent, each
  // with how long ago and the copy it names.
  std::string recent_traffic(std::size_t count = 40);

  std::size_t writes_to(std::int64_t param, std::string_view action = "set");
  std::vector<double> sets_to(std::int64_t param);
  static bool same(const boost::json::value& a, const boost::json::value& b);
  static bool same(double a, double b);
  bool all_hold(const std::vector<std::int64_t>& ids, const boost::json::value& value);
  std::string values_of(const std::vector<std::int64_t>& ids);

  // The user moves copy 0 of the range to a value never used before, and the program's sets to the other
  // copies follow, each echoed before anything else happens: whatever a case before left behind, Resolume
  // has just shown itself prompt.
  void prompt_move();
  // The program's triggers to each copy since the fake's records were cleared.
  std::vector<std::size_t> fires();
  // Whether nothing of the program's is awaited on that copy: a tap there is surely the user's.
  bool unburdened(std::int64_t param);
  // The program's triggers `fired` to each copy against what the user's taps owe them. When Resolume reports
  // the program's triggers back and none was awaited on the copies as the taps began (`unburdened`), exactly
  // that. Otherwise a tap on a copy whose trigger from the program went unreported reads as that trigger's
  // report (nothing tells them apart, and reading it as the user's could fire without end): no copy fires
  // more often than owed, and the first tap, on a copy `first_unburdened`, reaches every other copy.
  void expect_fires_for_taps(const std::vector<std::size_t>& fired, const std::vector<std::size_t>& owed,
                             std::optional<std::size_t> first_unburdened, const std::string& traffic,
                             bool unburdened = true);
  std::vector<std::size_t> fires(const std::vector<std::int64_t>& ids);
  // The trigger of a Stutter Control of its own on the first `copies` layers, linked the first time it is
  // asked for: for cases that need another number of copies than three.
  const std::vector<std::int64_t>& triggers_on(std::size_t copies);
  // Likewise the on/off switch (`bypassed`) of a Blur Control of its own on the first `copies` layers.
  const std::vector<std::int64_t>& switches_on(std::size_t copies);
  // As triggers_on, but a Control new to the program, in place of the one linked before (deleted): no
  // trigger of the program's to it can be awaited still.
  const std::vector<std::int64_t>& renew_triggers_on(std::size_t copies);
  // The radius and the on/off switch of a Blur Control of its own on the first `copies` layers, linked the
  // first time it is asked for.
  struct BlurCopies {
    std::vector<std::int64_t> radius;
    std::vector<std::int64_t> bypassed;
  };
  const BlurCopies& blur_on(std::size_t copies);
  // A new Control of the effect linked on the first `copies` layers; its id.
  std::string control_on(std::size_t copies, const std::string& name, const std::string& effect_uri = "effect:///video/Blur");
  // Until the links' structural changes have been pushed and everything sent has been applied.
  void settle_links();

  std::vector<std::int64_t> layers_;
  // How the fake was told to behave by the newest new_session.
  ResolumeMode mode_;

  std::string blur_;
  std::string stutter_;
  std::vector<std::int64_t> radius_;
  std::vector<std::int64_t> bypassed_;
  std::vector<std::int64_t> quality_;
  std::vector<std::int64_t> retrigger_;
  std::map<std::size_t, std::vector<std::int64_t>> more_triggers_;
  std::map<std::size_t, std::string> more_trigger_controls_;
  std::map<std::size_t, BlurCopies> more_blurs_;
  double fresh_ = 0.01;
};

}  // namespace ovrel::test

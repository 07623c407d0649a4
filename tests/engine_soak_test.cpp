// A long run against a fake Resolume that behaves as documented: 16 copies of an effect with 8 range
// parameters, the whole composition pushed every 100 ms, and the user moving parameters of random copies.
// It runs OVREL_SOAK_SECONDS seconds (8 by default; 60 for the full soak) with 1,000 moves a minute.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "support/live_app_fixture.h"

namespace ovrel {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

constexpr std::int64_t kFirstLayer = 201;
constexpr int kCopies = 16;
const std::vector<std::string> kPaths = {"Position X", "Position Y", "Scale",      "Rotation X",
                                         "Rotation Y", "Rotation Z", "mixer.Opacity", "effect.Mix"};

std::chrono::seconds soak_duration() {
  if (const char* text = std::getenv("OVREL_SOAK_SECONDS")) {
    const int seconds = std::atoi(text);
    if (seconds > 0) return std::chrono::seconds(seconds);
  }
  return 8s;
}

std::vector<std::int64_t> soak_layers() {
  std::vector<std::int64_t> layers;
  for (int i = 0; i < kCopies; ++i) layers.push_back(kFirstLayer + i);
  return layers;
}

class EngineSoak : public test::LiveAppFixture {
 protected:
  EngineSoak() : LiveAppFixture(soak_layers()) {}

  // The id of a parameter of a copy: "mixer.X" and "effect.X" name those groups, anything else "params".
  std::int64_t soak_parameter(std::int64_t effect_id, const std::string& path) {
    const auto effect = fake_.find_object(effect_id);
    if (!effect) return 0;
    std::string group = "params";
    std::string key = path;
    if (const auto dot = path.find('.'); dot != std::string::npos) {
      group = path.substr(0, dot);
      key = path.substr(dot + 1);
    }
    return effect->at(group).at(key).at("id").as_int64();
  }
};

bool near(const bj::value& value, double wanted) {
  return value.is_number() && std::abs(value.to_number<double>() - wanted) < 1e-9;
}

// A value the user gave, allowing for the digits a JSON round trip may change.
bool among(const std::set<double>& values, double value) {
  const auto it = values.lower_bound(value - 1e-9);
  return it != values.end() && *it <= value + 1e-9;
}

struct Move {
  std::size_t path = 0;
  double value = 0;
};

TEST_F(EngineSoak, CopiesStayInStepThroughPushesAndMoves) {
  connect();
  const std::vector<std::int64_t> layers = soak_layers();
  std::map<std::int64_t, std::int64_t> users;  // layer -> the user's own effect
  for (std::int64_t layer : layers) users[layer] = *fake_.user_add_effect(layer_path(layer), "Mirror");
  const std::string id = create_control("Transform", "effect:///video/Transform");
  ASSERT_TRUE(link(id, layers));
  settle();

  const std::vector<std::int64_t> ours = copies(id);
  // parameter id -> path index, for every copy
  std::map<std::int64_t, std::size_t> path_of;
  std::vector<std::vector<std::int64_t>> ids(ours.size());
  for (std::size_t c = 0; c < ours.size(); ++c) {
    for (std::size_t p = 0; p < kPaths.size(); ++p) {
      const std::int64_t parameter = soak_parameter(ours[c], kPaths[p]);
      ASSERT_NE(parameter, 0);
      ids[c].push_back(parameter);
      path_of[parameter] = p;
    }
  }
  fake_.clear_records();

  std::atomic<bool> stop{false};
  std::thread pusher([&] {
    while (!stop) {
      fake_.push_composition();
      std::this_thread::sleep_for(100ms);
    }
  });

  const auto duration = soak_duration();
  const int moves = static_cast<int>(1000 * duration / 60s);
  const auto interval = std::chrono::duration_cast<std::chrono::microseconds>(duration) / moves;
  std::mt19937 random(20240515);
  std::uniform_int_distribution<std::size_t> any_copy(0, ours.size() - 1);
  std::vector<std::set<double>> moved_to(kPaths.size());
  std::vector<double> last(kPaths.size(), -1);
  const auto start = std::chrono::steady_clock::now();
  for (int k = 0; k < moves; ++k) {
    std::this_thread::sleep_until(start + interval * k);
    // Parameters take turns, so that two moves of one parameter are never a split second apart (two
    // people moving two copies at once leave no single last value).
    const Move move{static_cast<std::size_t>(k) % kPaths.size(), (k + 1.0) / (moves + 2.0)};
    const std::size_t copy = any_copy(random);
    moved_to[move.path].insert(move.value);
    last[move.path] = move.value;
    ASSERT_TRUE(fake_.change_parameter(ids[copy][move.path], move.value));
  }
  stop = true;
  pusher.join();

  auto in_step = [&] {
    for (std::size_t c = 0; c < ours.size(); ++c) {
      for (std::size_t p = 0; p < kPaths.size(); ++p) {
        if (last[p] >= 0 && !near(value_of(ids[c][p]), last[p])) return false;
      }
    }
    return true;
  };
  EXPECT_TRUE(wait_until(in_step, 20s)) << "copies not on the last values";
  settle();

  // Every set the app sent carries a value the user gave that parameter on some copy.
  std::size_t sets = 0;
  std::size_t stray = 0;
  const auto is_set = testing::action_message("set");
  for (const auto& m : fake_.messages()) {
    if (!is_set(m)) continue;
    ++sets;
    const bj::value message = bj::parse(m.data);
    const std::string parameter(message.at("parameter").as_string());
    const std::int64_t target = std::stoll(parameter.substr(parameter.rfind('/') + 1));
    const auto found = path_of.find(target);
    const bj::value& value = message.at("value");
    if (found == path_of.end() || !value.is_number() || !among(moved_to[found->second], value.to_number<double>())) {
      ++stray;
    }
  }
  EXPECT_GT(sets, 0u);
  EXPECT_EQ(stray, 0u) << "sets not caused by a move";
  EXPECT_EQ(messages_with_action("subscribe"), 0u);
  for (std::int64_t layer : layers) {
    const auto effects = layer_effects(layer);
    EXPECT_TRUE(std::find(effects.begin(), effects.end(), users[layer]) != effects.end()) << layer;
  }
  const auto requests = fake_.requests();
  EXPECT_EQ(std::count_if(requests.begin(), requests.end(), [](const auto& r) { return r.method == "DELETE"; }), 0);
}

}  // namespace
}  // namespace ovrel

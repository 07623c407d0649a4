#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/json/value.hpp>

#include "support/fake_resolume.h"

namespace ovrel::testing::fake {

enum class TargetKind { Composition, LayerGroup, Layer, Clip };

struct TargetRef {
  TargetKind kind = TargetKind::Composition;
  std::int64_t id = 0;  // 0 for the composition
};

// An effect whose add was answered but which is not complete in the composition yet.
struct PendingEffect {
  TargetRef target;
  boost::json::object full;
  EffectArrival arrival = EffectArrival::Immediate;
};

// Outcome of writing a value to a parameter: Unchanged when it already held that value.
enum class SetOutcome { Unknown, Ignored, Unchanged, Applied };

// The composition as the fake holds it, with Resolume's quirks: a grouped layer (and so its clips, effects
// and parameters) exists twice, and every change is made to every copy. Not thread-safe.
class CompositionState {
 public:
  CompositionState();

  void set(boost::json::value composition);
  const boost::json::value& value() const { return root_; }
  // For edits from outside; every lookup is rebuilt afterwards.
  boost::json::value& edit();
  std::string text() const;

  // The target a REST path names: "/composition", "/composition/layergroups/by-id/N",
  // "/composition/layers/by-id/N", "/composition/clips/by-id/N", "/composition/clips/N", and the
  // 1-based positional forms "/composition/layergroups/P", "/composition/layers/P",
  // "/composition/layers/P/clips/C". Absent when the path has another shape or nothing is there.
  std::optional<TargetRef> resolve_target(std::string_view path);
  // Every copy of the target's object, the top-level copy first.
  std::vector<boost::json::object*> copies(const TargetRef& target);

  const boost::json::object* find_parameter(std::int64_t id);
  // A layer group, layer, clip, effect or other object with an id that is not a parameter.
  const boost::json::object* find_object(std::int64_t id);
  // The effect with this instance id, with the number of copies changed.
  int set_effect_display_name(std::int64_t effect_id, std::string_view name);
  // `by_client`: a client's set (REST or WebSocket), not the user's own change.
  SetOutcome set_parameter(std::int64_t id, const boost::json::value& value, bool by_client = true);
  // Range values clients set from now on are kept at single precision.
  void set_single_precision(bool single) { single_precision_ = single; }

  std::int64_t next_id();
  // A new effect of a catalogue entry with fresh ids throughout.
  boost::json::object make_effect(const boost::json::object& catalogue_entry);
  // Appends the effect (complete, provisional or not at all, as the arrival says) to every copy of the
  // target; false when the target has no effect list.
  bool add_effect(const TargetRef& target, const boost::json::object& full, EffectArrival arrival);
  // Inserts a complete effect at this offset of every copy's list (past the end: appends).
  bool insert_effect(const TargetRef& target, const boost::json::object& full, std::size_t offset);
  // The offset of an effect in the target's list (its first copy).
  std::optional<std::size_t> effect_offset(const TargetRef& target, std::int64_t effect_id);
  // Makes a pending effect complete where it is (or appends it, if it was absent and the target still exists).
  void materialise(const PendingEffect& pending);
  // Removes the effect at this 0-based offset from every copy; false when there is none.
  bool remove_effect(const TargetRef& target, std::size_t offset);

 private:
  void index();

  boost::json::value root_;
  bool indexed_ = false;
  std::unordered_map<std::int64_t, std::vector<boost::json::object*>> parameters_;
  std::unordered_map<std::int64_t, std::vector<boost::json::object*>> objects_;
  std::int64_t last_id_ = 0;
  bool single_precision_ = false;
};

// Whether a parameter object is fired rather than set (a trigger or an event).
bool is_trigger(const boost::json::object& parameter);

// The video effect list of a composition, group, layer or clip object, if it has one.
boost::json::array* effect_list(boost::json::object& owner);

// The catalogue served at first: a handful of Resolume's effects, one with brackets in its name.
boost::json::value default_effect_catalogue();
// The catalogue entry an add body names ("effect:///video/Name" or ".../Name/Preset", percent-encoded);
// also found by the instance name Resolume gives the effect (the name without blanks).
const boost::json::object* find_catalogue_entry(const boost::json::value& catalogue, std::string_view name);
// The name in an add body; absent when the body is not an effect URI Resolume would take (raw blanks or
// brackets, wrong scheme, bad escapes).
std::optional<std::string> effect_name_from_uri(std::string_view body);

// A 1x1 PNG.
std::string tiny_png();

}  // namespace ovrel::testing::fake

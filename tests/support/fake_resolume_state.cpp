/*
 * Keeps a Resolume-style composition as one JSON tree and edits it in place for a fake server.
 * Lookups by id go through an index of raw object pointers that index() builds lazily; every step
 * that may move members drops it by clearing indexed_, so the next lookup rebuilds it first. A
 * grouped layer's objects appear twice, so the index maps each id to all its copies in document
 * order, and edits write to each copy. New effects are built from a fixed table of shapes with ids
 * from next_id; they can be added provisionally and completed later by materialise, while free
 * helpers parse effect URIs and search the catalogue.
 */
#include "support/fake_resolume_state.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "json/writer.h"

namespace ovrel::testing::fake {

namespace bj = boost::json;

namespace {

// Empty segments are dropped, so "/composition//layers/2/" gives {"composition", "layers", "2"}.
// The views point into the caller's string, which must outlive them.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    if (path.front() == '/') {
      path.remove_prefix(1);
      continue;
    }
    const auto end = path.find('/');
    parts.push_back(path.substr(0, end));
    if (end == std::string_view::npos) break;
    path.remove_prefix(end);
  }
  return parts;
}

// Accepts only a whole decimal integer: "", "12a" and out-of-range text give nullopt, while "-3"
// gives -3.
std::optional<std::int64_t> parse_int(std::string_view text) {
  std::int64_t n = 0;
  const auto* end = text.data() + text.size();
  const auto r = std::from_chars(text.data(), end, n);
  if (text.empty() || r.ec != std::errc() || r.ptr != end) return std::nullopt;
  return n;
}

// A large id may parse as unsigned; one above INT64_MAX counts as no id.
std::optional<std::int64_t> object_id(const bj::object& o) {
  if (const auto* id = o.if_contains("id")) {
    if (id->is_int64()) return id->as_int64();
    if (id->is_uint64() && id->as_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
      return static_cast<std::int64_t>(id->as_uint64());
    }
  }
  return std::nullopt;
}

std::optional<std::int64_t> id_of(const bj::value& v) {
  const auto* o = v.if_object();
  return o ? object_id(*o) : std::nullopt;
}

// Null when the key is missing or does not hold an array.
bj::array* array_at(bj::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  return v ? v->if_array() : nullptr;
}

// The layer objects of the composition: the top-level ones, then those inside groups.
std::vector<bj::object*> all_layers(bj::value& root) {
  std::vector<bj::object*> out;
  auto* comp = root.if_object();
  if (!comp) return out;
  if (auto* layers = array_at(*comp, "layers")) {
    for (auto& l : *layers) {
      if (auto* o = l.if_object()) out.push_back(o);
    }
  }
  if (auto* groups = array_at(*comp, "layergroups")) {
    for (auto& g : *groups) {
      auto* go = g.if_object();
      if (!go) continue;
      if (auto* layers = array_at(*go, "layers")) {
        for (auto& l : *layers) {
          if (auto* o = l.if_object()) out.push_back(o);
        }
      }
    }
  }
  return out;
}

// Any object with a valuetype key counts as a parameter; index() files its id under parameters_,
// and other objects with ids go to objects_.
bool is_parameter(const bj::object& o) { return o.contains("valuetype"); }

// The effect's own id is kept so materialise can still find this provisional copy; only the ids
// inside bypassed and the mixer, params and effect groups are removed.
void strip_parameter_ids(bj::object& effect) {
  if (auto* b = effect.if_contains("bypassed"); b && b->is_object()) b->as_object().erase("id");
  for (std::string_view group : {"mixer", "params", "effect"}) {
    auto* g = effect.if_contains(group);
    if (!g || !g->is_object()) continue;
    for (auto& p : g->as_object()) {
      if (p.value().is_object()) p.value().as_object().erase("id");
    }
  }
}

bj::object view(std::string_view suffix, double step, double multiplier, std::string_view units, std::string_view control) {
  return {{"suffix", suffix}, {"step", step}, {"multiplier", multiplier}, {"display_units", units}, {"control_type", control}};
}

// Drops blanks and brackets, so "Wave Warp [Legacy]" becomes "WaveWarpLegacy".
std::string instance_name(std::string_view catalogue_name) {
  std::string out;
  for (char c : catalogue_name) {
    if (c != ' ' && c != '[' && c != ']') out += c;
  }
  return out;
}

struct ParamShape {
  std::string_view name;
  char kind;  // r range, b boolean, c choice, k color, n number, t trigger
};

struct EffectShape {
  std::string_view idstring;
  std::string_view name;
  std::vector<ParamShape> params;
  std::vector<std::string_view> presets;
};

// Built once on first use. make_effect looks shapes up by the catalogue entry's name, so these
// names must match the catalogue for an effect to get its parameters.
const std::vector<EffectShape>& effect_shapes() {
  static const std::vector<EffectShape> shapes = {
      {"A101", "Blur", {{"Radius", 'r'}, {"Quality", 'c'}}, {"Soft", "Heavy"}},
      {"A102", "Hue Rotate", {{"Hue Rotate", 'r'}, {"Saturation", 'r'}, {"Brightness", 'r'}}, {}},
      {"A103", "Colorize", {{"Color", 'k'}, {"Amount", 'r'}, {"Saturation", 'r'}, {"Lightness", 'r'}}, {"Sepia"}},
      {"A104", "Kaleidoscope", {{"Segments", 'n'}, {"Rotation", 'r'}, {"Center X", 'r'}, {"Center Y", 'r'}, {"Zoom", 'r'}}, {}},
      {"A105", "Mirror", {{"Horizontal", 'b'}, {"Vertical", 'b'}}, {}},
      {"A106", "Edge Detection", {{"Threshold", 'r'}, {"Invert", 'b'}, {"Amount", 'r'}}, {}},
      {"A107", "Strobe", {{"Rate", 'r'}, {"Duty Cycle", 'r'}, {"Color", 'k'}}, {}},
      {"A108", "Wave Warp [Legacy]", {{"Amplitude", 'r'}, {"Frequency", 'r'}}, {}},
      {"A109", "Transform", {{"Position X", 'r'}, {"Position Y", 'r'}, {"Scale", 'r'}, {"Rotation X", 'r'},
                             {"Rotation Y", 'r'}, {"Rotation Z", 'r'}}, {}},
      {"A110", "Stutter", {{"Length", 'r'}, {"Retrigger", 't'}}, {}},
  };
  return shapes;
}

// Matches the display name exactly, blanks and brackets included.
const EffectShape* shape_named(std::string_view name) {
  for (const auto& s : effect_shapes()) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

// Returns -1 for anything that is not a hexadecimal digit.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// set_parameter refuses writes to either of these types.
bool is_trigger(const bj::object& parameter) {
  const auto* type = parameter.if_contains("valuetype");
  return type != nullptr && type->is_string() && (type->get_string() == "ParamTrigger" || type->get_string() == "ParamEvent");
}

// Null unless the owner has a "video" object that holds an "effects" array.
bj::array* effect_list(bj::object& owner) {
  auto* video = owner.if_contains("video");
  if (!video || !video->is_object()) return nullptr;
  return array_at(video->as_object(), "effects");
}

CompositionState::CompositionState() : root_(bj::object{}) {}

// The index is rebuilt at once after the tree is replaced.
void CompositionState::set(bj::value composition) {
  root_ = std::move(composition);
  indexed_ = false;
  index();
}

// The caller may reshape the tree through this reference, so the stored pointers are dropped and
// rebuilt on the next lookup.
bj::value& CompositionState::edit() {
  indexed_ = false;
  return root_;
}

std::string CompositionState::text() const { return json::to_compact(root_); }

// Walks the whole tree depth-first with an explicit stack and files every object that has an id
// under that id. The copies of a grouped layer land in the same vector.
void CompositionState::index() {
  if (indexed_) return;
  parameters_.clear();
  objects_.clear();
  std::int64_t max_id = 0;
  std::vector<bj::value*> stack{&root_};
  while (!stack.empty()) {
    bj::value* v = stack.back();
    stack.pop_back();
    if (auto* o = v->if_object()) {
      if (const auto id = id_of(*v)) {
        (is_parameter(*o) ? parameters_ : objects_)[*id].push_back(o);
        max_id = std::max(max_id, *id);
      }
      // Reversed so that the walk meets copies in document order: top-level layers before grouped ones.
      for (auto it = o->end(); it != o->begin();) {
        --it;
        if (it->value().is_structured()) stack.push_back(&it->value());
      }
    } else if (auto* a = v->if_array()) {
      for (auto it = a->end(); it != a->begin();) {
        --it;
        if (it->is_structured()) stack.push_back(&*it);
      }
    }
  }
  // last_id_ never goes down and never starts below this floor. Fresh ids therefore stay above
  // every id in the tree, even after set() loads a tree with smaller ones.
  last_id_ = std::max({last_id_, max_id, std::int64_t{1'700'000'000'000}});
  indexed_ = true;
}

// Steps by 1 to 7, chosen by the current id's remainder by 7. For example, from 1'700'000'000'000
// (remainder 1) the next id is 1'700'000'000'002, and from there (remainder 3) it is
// 1'700'000'000'006.
std::int64_t CompositionState::next_id() {
  index();
  last_id_ += 1 + (last_id_ % 7);
  return last_id_;
}

// Example: "/composition/layers/2/clips/3" takes the second top-level layer and its third clip,
// and returns that clip's id as a Clip target. "/composition/clips/5" is read as id 5, not as a
// position.
std::optional<TargetRef> CompositionState::resolve_target(std::string_view path) {
  const auto parts = split_path(path);
  if (parts.empty() || parts[0] != "composition") return std::nullopt;
  if (parts.size() == 1) return TargetRef{TargetKind::Composition, 0};
  auto* comp = root_.if_object();
  if (!comp) return std::nullopt;

  const std::string_view kind = parts[1];
  std::optional<TargetRef> ref;
  // by-id forms take the id as given; only the copies() check at the end tests whether it exists.
  if (parts.size() == 4 && parts[2] == "by-id") {
    const auto id = parse_int(parts[3]);
    if (!id) return std::nullopt;
    if (kind == "layergroups") ref = TargetRef{TargetKind::LayerGroup, *id};
    if (kind == "layers") ref = TargetRef{TargetKind::Layer, *id};
    if (kind == "clips") ref = TargetRef{TargetKind::Clip, *id};
  } else if (parts.size() == 3 || parts.size() == 5) {
    const auto position = parse_int(parts[2]);
    if (!position) return std::nullopt;
    if (kind == "clips" && parts.size() == 3) {
      ref = TargetRef{TargetKind::Clip, *position};  // the published form without "by-id"
    } else {
      if (kind != "layers" && kind != "layergroups") return std::nullopt;
      auto* list = array_at(*comp, kind);
      // Positions are 1-based and count only top-level entries, so grouped layers cannot be
      // reached by position.
      if (!list || *position < 1 || static_cast<std::size_t>(*position) > list->size()) return std::nullopt;
      bj::value& item = (*list)[static_cast<std::size_t>(*position - 1)];
      const auto id = id_of(item);
      if (!id) return std::nullopt;
      if (parts.size() == 3) {
        ref = TargetRef{kind == "layers" ? TargetKind::Layer : TargetKind::LayerGroup, *id};
      } else {
        if (kind != "layers" || parts[3] != "clips") return std::nullopt;
        const auto column = parse_int(parts[4]);
        auto* clips = item.is_object() ? array_at(item.as_object(), "clips") : nullptr;
        if (!column || !clips || *column < 1 || static_cast<std::size_t>(*column) > clips->size()) return std::nullopt;
        const auto clip_id = id_of((*clips)[static_cast<std::size_t>(*column - 1)]);
        if (!clip_id) return std::nullopt;
        ref = TargetRef{TargetKind::Clip, *clip_id};
      }
    }
  }
  // A path that parses but finds no object in the tree counts as absent.
  if (!ref || copies(*ref).empty()) return std::nullopt;
  return ref;
}

// Layer groups are searched only at top level. Layers and clips are also searched inside groups,
// top-level copies first, through all_layers.
std::vector<bj::object*> CompositionState::copies(const TargetRef& target) {
  std::vector<bj::object*> out;
  auto* comp = root_.if_object();
  if (!comp) return out;
  switch (target.kind) {
    case TargetKind::Composition:
      out.push_back(comp);
      break;
    case TargetKind::LayerGroup:
      if (auto* groups = array_at(*comp, "layergroups")) {
        for (auto& g : *groups) {
          // id_of returns nothing for a non-object, so a match means g is an object.
          if (id_of(g) == target.id) out.push_back(&g.as_object());
        }
      }
      break;
    case TargetKind::Layer:
      for (auto* layer : all_layers(root_)) {
        if (object_id(*layer) == target.id) out.push_back(layer);
      }
      break;
    case TargetKind::Clip:
      for (auto* layer : all_layers(root_)) {
        auto* clips = array_at(*layer, "clips");
        if (!clips) continue;
        for (auto& c : *clips) {
          if (id_of(c) == target.id) out.push_back(&c.as_object());
        }
      }
      break;
  }
  return out;
}

// Returns the first copy in document order, or null when no parameter has this id.
const bj::object* CompositionState::find_parameter(std::int64_t id) {
  index();
  const auto it = parameters_.find(id);
  return it == parameters_.end() ? nullptr : it->second.front();
}

const bj::object* CompositionState::find_object(std::int64_t id) {
  index();
  const auto it = objects_.find(id);
  return it == objects_.end() ? nullptr : it->second.front();
}

// Writes to every indexed copy with this id, so an effect on a grouped layer is renamed in both
// places. Returns 0 when no non-parameter object has the id.
int CompositionState::set_effect_display_name(std::int64_t effect_id, std::string_view name) {
  index();
  const auto it = objects_.find(effect_id);
  if (it == objects_.end()) return 0;
  int changed = 0;
  for (auto* o : it->second) {
    // Only effects carry a display name next to a plain-text name.
    if (o->contains("display_name") || (o->contains("name") && o->at("name").is_string())) {
      (*o)["display_name"] = name;
      ++changed;
    }
  }
  // Adding the key may move the object's members, and the index points into them.
  if (changed > 0) indexed_ = false;
  return changed;
}

// The value to store is chosen from the first copy's valuetype and then written to every copy.
// at() finds valuetype because only objects that have it are filed as parameters.
SetOutcome CompositionState::set_parameter(std::int64_t id, const bj::value& value, bool by_client) {
  index();
  const auto it = parameters_.find(id);
  if (it == parameters_.end()) return SetOutcome::Unknown;
  const bj::object& first = *it->second.front();
  const auto* type_value = first.at("valuetype").if_string();
  const std::string_view type = type_value ? std::string_view(*type_value) : std::string_view{};

  // What the parameter would hold afterwards; absent when Resolume ignores a value of the wrong type.
  std::optional<bj::value> stored;
  std::optional<std::int64_t> index_value;
  if (type == "ParamRange") {
    if (value.is_number()) {
      const double number = value.to_number<double>();
      // When single precision is on, client sets are rounded through float, so 0.1 is stored as
      // 0.10000000149011612.
      stored = single_precision_ && by_client ? static_cast<double>(static_cast<float>(number)) : number;
    }
  } else if (type == "ParamNumber") {
    if (value.is_number()) stored = value;
  } else if (type == "ParamBoolean") {
    if (value.is_bool()) stored = value;
  } else if (type == "ParamString" || type == "ParamText" || type == "ParamColor") {
    if (value.is_string()) stored = value;
  } else if (type == "ParamChoice" || type == "ParamState") {
    const auto* options = first.if_contains("options");
    const auto* list = options ? options->if_array() : nullptr;
    // A string must equal one of the options. A number is read as a 0-based option index, so 2 on
    // Low/Medium/High stores "High" with index 2. Anything else, or an index out of range, is
    // ignored.
    if (list && value.is_string()) {
      for (std::size_t i = 0; i < list->size(); ++i) {
        // The loop does not stop at a match, so with duplicate options the last index wins.
        if ((*list)[i] == value) {
          stored = value;
          index_value = static_cast<std::int64_t>(i);
        }
      }
    } else if (list && value.is_int64() && value.as_int64() >= 0 && static_cast<std::size_t>(value.as_int64()) < list->size()) {
      stored = (*list)[static_cast<std::size_t>(value.as_int64())];
      index_value = value.as_int64();
    }
  } else if (type == "ParamEvent" || type == "ParamTrigger") {
    return SetOutcome::Ignored;
  } else {
    // Types not listed here store the value as given, whatever its JSON type.
    stored = value;
  }
  if (!stored) return SetOutcome::Ignored;
  // Only the first copy is compared, since every write goes to all copies alike.
  if (const auto* now = first.if_contains("value"); now && *now == *stored) return SetOutcome::Unchanged;
  for (auto* p : it->second) {
    (*p)["value"] = *stored;
    if (index_value) (*p)["index"] = *index_value;
  }
  return SetOutcome::Applied;
}

// Ids are taken in building order: the parameters first, then the effect itself, its bypass, blend
// mode, opacity and mix. The effect's id is therefore above its own parameters' ids.
bj::object CompositionState::make_effect(const bj::object& entry) {
  const auto* name_value = entry.if_contains("name");
  // An entry without a string name becomes "Effect", which matches no shape and so gets the single
  // Amount range.
  const std::string display = name_value && name_value->is_string() ? std::string(name_value->as_string()) : "Effect";
  const EffectShape* shape = shape_named(display);

  // Every range runs from 0 to 1, starts at the given value and gets its own view object.
  auto range = [this](double value, bj::object v) {
    return bj::object{{"valuetype", "ParamRange"}, {"id", next_id()}, {"min", 0.0}, {"max", 1.0},
                      {"in", 0.0}, {"out", 1.0}, {"value", value}, {"view", std::move(v)}};
  };
  auto percent = [] { return view("%", 1.0, 100.0, "percent", "slider"); };

  bj::object params;
  const std::vector<ParamShape> fallback = {{"Amount", 'r'}};
  for (const ParamShape& p : shape ? shape->params : fallback) {
    switch (p.kind) {
      case 'b':
        params[p.name] = bj::object{{"valuetype", "ParamBoolean"}, {"id", next_id()}, {"value", false}};
        break;
      case 'c':
        params[p.name] = bj::object{{"valuetype", "ParamChoice"}, {"id", next_id()}, {"value", "Medium"},
                                    {"index", 1}, {"options", bj::array{"Low", "Medium", "High"}}};
        break;
      case 'k':
        params[p.name] = bj::object{{"valuetype", "ParamColor"}, {"id", next_id()}, {"value", "#ffffffff"},
                                    {"palette", bj::array{"#ffffffff", "#ff0000ff", "#00ff00ff", "#0000ffff"}}};
        break;
      case 'n':
        params[p.name] = bj::object{{"valuetype", "ParamNumber"}, {"id", next_id()}, {"value", 4}};
        break;
      case 't':
        params[p.name] = bj::object{{"valuetype", "ParamTrigger"}, {"id", next_id()}};
        break;
      default:
        // 'r' and any unknown kind become a range that starts at 0.5.
        params[p.name] = range(0.5, percent());
    }
  }

  bj::object effect;
  effect["id"] = next_id();
  effect["name"] = instance_name(display);
  effect["display_name"] = display;
  effect["bypassed"] = bj::object{{"valuetype", "ParamBoolean"}, {"id", next_id()}, {"value", false}};
  bj::array modes{"Add", "Alpha", "Lighten", "Multiply", "Screen"};
  effect["mixer"] = bj::object{
      {"Blend Mode", bj::object{{"valuetype", "ParamChoice"}, {"id", next_id()}, {"value", "Alpha"}, {"index", 1}, {"options", std::move(modes)}}},
      {"Opacity", range(1.0, percent())}};
  effect["params"] = std::move(params);
  effect["effect"] = bj::object{{"Mix", range(1.0, percent())}};
  return effect;
}

// Every copy is checked for an effect list before any is changed, so a false return leaves the
// tree as it was.
bool CompositionState::add_effect(const TargetRef& target, const bj::object& full, EffectArrival arrival) {
  auto owners = copies(target);
  if (owners.empty()) return false;
  for (auto* o : owners) {
    if (!effect_list(*o)) return false;
  }
  // With Absent nothing is appended, yet the call still succeeds; the effect appears only when
  // materialise runs.
  if (arrival != EffectArrival::Absent) {
    bj::object shown = full;
    if (arrival == EffectArrival::WithoutBypassId) strip_parameter_ids(shown);
    for (auto* o : owners) effect_list(*o)->push_back(shown);
  }
  // Appending can reallocate the arrays the index points into.
  indexed_ = false;
  return true;
}

// Unlike add_effect, this always inserts the full effect, ids included.
bool CompositionState::insert_effect(const TargetRef& target, const bj::object& full, std::size_t offset) {
  auto owners = copies(target);
  if (owners.empty()) return false;
  for (auto* o : owners) {
    if (!effect_list(*o)) return false;
  }
  for (auto* o : owners) {
    auto* list = effect_list(*o);
    // An offset past the end appends: offset 9 on a three-entry list inserts at 3.
    const std::size_t at = std::min(offset, list->size());
    list->insert(list->begin() + static_cast<std::ptrdiff_t>(at), full);
  }
  indexed_ = false;
  return true;
}

std::optional<std::size_t> CompositionState::effect_offset(const TargetRef& target, std::int64_t effect_id) {
  auto owners = copies(target);
  if (owners.empty()) return std::nullopt;
  // Only the first copy's list is searched; the edit methods here keep all copies in the same
  // order.
  const auto* list = effect_list(*owners.front());
  if (!list) return std::nullopt;
  for (std::size_t i = 0; i < list->size(); ++i) {
    if (id_of((*list)[i]) == effect_id) return i;
  }
  return std::nullopt;
}

// With Absent the full effect is appended to each copy; otherwise each entry with the effect's id
// is replaced by the full object. If the target is gone, copies() is empty and nothing changes.
void CompositionState::materialise(const PendingEffect& pending) {
  const auto effect_id = object_id(pending.full);
  for (auto* o : copies(pending.target)) {
    auto* list = effect_list(*o);
    if (!list) continue;
    if (pending.arrival == EffectArrival::Absent) {
      list->push_back(pending.full);
      continue;
    }
    for (auto& e : *list) {
      if (id_of(e) != effect_id) continue;
      // A rename made while the effect was still arriving stays.
      bj::object complete = pending.full;
      if (const auto* name = e.as_object().if_contains("display_name")) complete["display_name"] = *name;
      e = std::move(complete);
    }
  }
  indexed_ = false;
}

// The offset is checked against the first copy only; any other copy that is too short is skipped
// rather than failing the call.
bool CompositionState::remove_effect(const TargetRef& target, std::size_t offset) {
  auto owners = copies(target);
  if (owners.empty()) return false;
  auto* first = effect_list(*owners.front());
  if (!first || offset >= first->size()) return false;
  for (auto* o : owners) {
    auto* list = effect_list(*o);
    if (list && offset < list->size()) list->erase(list->begin() + static_cast<std::ptrdiff_t>(offset));
  }
  indexed_ = false;
  return true;
}

// Preset ids are pre-incremented, so the first preset gets 2'026'888'401 and each later one the
// next integer, counting across all effects.
bj::value default_effect_catalogue() {
  bj::array video;
  std::int64_t preset_id = 2'026'888'400;
  for (const auto& s : effect_shapes()) {
    bj::array presets;
    for (auto p : s.presets) presets.push_back(bj::object{{"id", ++preset_id}, {"name", p}});
    video.push_back(bj::object{{"idstring", s.idstring}, {"name", s.name}, {"presets", std::move(presets)}});
  }
  return bj::object{{"video", std::move(video)}};
}

// Returns the first entry whose name equals the given one or reduces to it through instance_name,
// so "WaveWarpLegacy" finds "Wave Warp [Legacy]".
const bj::object* find_catalogue_entry(const bj::value& catalogue, std::string_view name) {
  const auto* o = catalogue.if_object();
  const auto* video = o ? o->if_contains("video") : nullptr;
  if (!video || !video->is_array()) return nullptr;
  for (const auto& e : video->as_array()) {
    const auto* entry = e.if_object();
    const auto* n = entry ? entry->if_contains("name") : nullptr;
    if (!n || !n->is_string()) continue;
    if (n->as_string() == name || instance_name(n->as_string()) == name) return entry;
  }
  return nullptr;
}

std::optional<std::string> effect_name_from_uri(std::string_view body) {
  constexpr std::string_view prefix = "effect:///video/";
  if (!body.starts_with(prefix)) return std::nullopt;
  body.remove_prefix(prefix.size());
  // A URI may not hold these unescaped; Resolume refuses them.
  if (body.find_first_of(" []\"<>\\^`{|}\t\r\n") != std::string_view::npos) return std::nullopt;
  std::string decoded;
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '%') {
      // A truncated escape, such as a trailing "%2", is refused.
      if (i + 2 >= body.size()) return std::nullopt;
      const int hi = hex_digit(body[i + 1]);
      const int lo = hex_digit(body[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      decoded += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      decoded += body[i];
    }
  }
  // "Name/Preset" names a preset of the effect.
  decoded = decoded.substr(0, decoded.find('/'));
  if (decoded.empty()) return std::nullopt;
  return decoded;
}

std::string tiny_png() {
  static const unsigned char bytes[] = {
      0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48, 0x44, 0x52, 0x00,
      0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1F, 0x15, 0xC4, 0x89, 0x00,
      0x00, 0x00, 0x0D, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9C, 0x63, 0xF8, 0xCF, 0xC0, 0xF0, 0x1F, 0x00, 0x05,
      0x00, 0x01, 0xFF, 0x89, 0x99, 0x3D, 0x1D, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42,
      0x60, 0x82};
  // Built with an explicit length because the bytes contain zeros, which would end a C string
  // early.
  return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

}  // namespace ovrel::testing::fake

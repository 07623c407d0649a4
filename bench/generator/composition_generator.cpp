/*
 * Builds a synthetic composition as a Boost.JSON tree from a CompositionShape and a seed, and
 * picks a shape whose compact text reaches a requested size. One Builder per call owns a 64-bit
 * Mersenne Twister and an id counter. Each helper that makes a parameter draws the next id, and
 * many also draw a random number, so the order of calls fixes the whole output and the same shape
 * and seed give the same tree. composition() first decides which clip slots are filled, then
 * builds layers, groups that copy runs of those layers, columns and the top-level parameters.
 * shape_for_size measures generated text and rescales layers and columns twice.
 */
#include "generator/composition_generator.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <random>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "json/writer.h"

namespace ovrel::generator {

namespace {

namespace bj = boost::json;

// One effect type: its name, its shown name and up to six parameter names. effect() stops at the
// first empty name; a kind with six names (Strobe) ends at the array's end.
struct EffectKind {
  std::string_view name;
  std::string_view display_name;
  std::array<std::string_view, 6> params;  // empty names end the list
};

// Effect types that effect() chooses among by rng_() modulo their count. The parameter names also
// steer effect_param, which gives Color, the four boolean names, Mode, Quality and Segments their
// own value types.
constexpr EffectKind kEffectKinds[] = {
    {"HueRotate", "Hue Rotate", {"Hue Rotate", "Saturation", "Brightness"}},
    {"Blur", "Blur", {"Radius", "Quality"}},
    {"Colorize", "Colorize", {"Color", "Amount", "Saturation", "Lightness"}},
    {"Kaleidoscope", "Kaleidoscope", {"Segments", "Rotation", "Center X", "Center Y", "Zoom"}},
    {"Mirror", "Mirror", {"Horizontal", "Vertical", "Center X", "Center Y"}},
    {"EdgeDetection", "Edge Detection", {"Threshold", "Invert", "Amount"}},
    {"Strobe", "Strobe", {"Rate", "Duty Cycle", "Color", "Sync", "Opacity", "Mode"}},
};

// Transform parameters that follow Opacity. transform() starts every name beginning with Scale at
// 100 and the others at 0.
constexpr std::string_view kTransformParams[] = {"Scale",      "Scale W",    "Scale H",    "Position X",
                                                  "Position Y", "Rotation X", "Rotation Y", "Rotation Z",
                                                  "Anchor X",   "Anchor Y",   "Anchor Z"};

// Options of every Blend Mode choice. blend_mode() picks one at random, so each mixer draws one
// number from rng_.
constexpr std::string_view kBlendModes[] = {"Add", "Alpha", "Difference", "Lighten", "Multiply", "Screen",
                                            "Darken", "Overlay", "Subtract", "Static", "Luma Key"};

// Options of the connected state of clips and columns. Index 0 (Empty) marks an empty slot or a
// column; 1 to 4 mark a filled clip.
constexpr std::string_view kConnectedStates[] = {"Empty", "Disconnected", "Previewing", "Connected",
                                                 "Connected & previewing"};

// Builds one composition. A fresh Builder is made per call, so its random stream and ids start
// over from the seed.
class Builder {
 public:
  explicit Builder(const CompositionShape& shape) : shape_(shape), rng_(shape.seed) {
    // Ids start at a random 13-digit value: 1,600,000,000,000 plus less than 100,000,000,000. With
    // steps of at most 97, more than 85 billion ids fit before reaching 14 digits.
    next_id_ = 1'600'000'000'000 + static_cast<std::int64_t>(rng_() % 100'000'000'000ULL);
  }

  bj::value composition() {
    // Negative layer or column counts give zero slots. The product is taken in size_t, so a large
    // shape doesn't overflow int.
    const std::size_t slots = static_cast<std::size_t>(std::max(shape_.layers, 0)) * static_cast<std::size_t>(std::max(shape_.columns, 0));
    filled_.assign(slots, false);
    // Filled slots are the slots times the clamped ratio, rounded. With the default 18 by 14 and
    // 0.12, 252 × 0.12 = 30.24 gives 30 filled clips.
    const auto filled_count = static_cast<std::size_t>(std::lround(static_cast<double>(slots) * std::clamp(shape_.filled_ratio, 0.0, 1.0)));
    std::fill_n(filled_.begin(), filled_count, true);
    // Marking the first filled_count slots and then shuffling picks exactly that many slots at
    // random. This must run before layer(), which reads filled_.
    std::shuffle(filled_.begin(), filled_.end(), rng_);

    std::vector<bj::value> layers;
    layers.reserve(static_cast<std::size_t>(std::max(shape_.layers, 0)));
    // Layers are built before the groups because the groups take copies of them.
    for (int i = 0; i < shape_.layers; ++i) layers.push_back(layer(i));

    bj::array groups;
    const int group_count = std::max(shape_.groups, 0);
    for (int g = 0; g < group_count; ++g) {
      // Splits the layers into contiguous runs by integer division: 18 layers in 3 groups give
      // 0–6, 6–12 and 12–18. With more groups than layers some runs are empty; for example, 2
      // layers in 3 groups leave the first group empty.
      const int first = shape_.layers * g / group_count;
      const int last = shape_.layers * (g + 1) / group_count;
      bj::array members;
      // push_back copies the layer value, so a grouped layer carries the same ids in its group as
      // in the top-level list.
      for (int i = first; i < last; ++i) members.push_back(layers[static_cast<std::size_t>(i)]);
      groups.push_back(layer_group(g, std::move(members)));
    }

    bj::array columns;
    for (int c = 0; c < shape_.columns; ++c) columns.push_back(column(c));

    bj::object o;
    o["audio"] = audio_track();
    o["bypassed"] = boolean(false);
    o["clipbeatsnap"] = choice({"None", "8 Bars", "4 Bars", "2 Bars", "1 Bar", "1/2 Bar", "1/4 Bar"}, 0);
    o["cliptarget"] = choice({"Layer Target", "Selected Layer"}, 0);
    o["cliptriggerstyle"] = choice({"Normal", "Toggle", "Flash", "Piano"}, 0);
    o["columns"] = std::move(columns);
    o["crossfader"] = crossfader();
    o["dashboard"] = dashboard();
    o["decks"] = decks();
    o["layergroups"] = std::move(groups);
    // The layers are moved out only here, after every group has copied its members.
    o["layers"] = bj::array(std::make_move_iterator(layers.begin()), std::make_move_iterator(layers.end()));
    o["master"] = range(unit(), 0.0, 1.0, percent_view());
    o["name"] = string_param("Composition");
    o["selected"] = boolean(false);
    o["speed"] = range(1.0, 0.0, 10.0, percent_view());
    o["tempocontroller"] = tempo_controller();
    // The composition's own video chain holds only the extra effects, with no Transform.
    o["video"] = video_track(effects(shape_.effects_per_layer, false), true);
    return o;
  }

 private:
  std::int64_t id() {
    // Each id is 1 to 97 above the last, so ids within a composition strictly increase and never
    // repeat, while the gaps vary with the seed.
    next_id_ += 1 + static_cast<std::int64_t>(rng_() % 97);
    return next_id_;
  }

  // A uniform draw in [0, 1).
  double unit() { return std::uniform_real_distribution<double>(0.0, 1.0)(rng_); }
  // Rounds to `digits` decimal places; for example, rounded(0.73849, 3) = round(738.49) / 1000 =
  // 0.738.
  double rounded(double v, int digits) {
    const double scale = std::pow(10.0, digits);
    return std::round(v * scale) / scale;
  }

  bj::object view(std::string_view suffix, double step, double multiplier, std::string_view units,
                  std::string_view control) {
    return {{"suffix", suffix}, {"step", step}, {"multiplier", multiplier}, {"display_units", units},
            {"control_type", control}};
  }
  bj::object percent_view() { return view("%", 1.0, 100.0, "percent", "slider"); }

  // A ParamRange whose in and out span the whole min to max. An empty view (the default) leaves
  // the view key out.
  bj::object range(double value, double min, double max, bj::object v = {}) {
    bj::object o{{"valuetype", "ParamRange"}, {"id", id()}, {"min", min}, {"max", max},
                 {"in", min},                 {"out", max}, {"value", value}};
    if (!v.empty()) o["view"] = std::move(v);
    return o;
  }
  bj::object boolean(bool value) { return {{"valuetype", "ParamBoolean"}, {"id", id()}, {"value", value}}; }
  bj::object string_param(std::string_view value) {
    return {{"valuetype", "ParamString"}, {"id", id()}, {"value", value}};
  }
  bj::object event() { return {{"valuetype", "ParamEvent"}, {"id", id()}}; }
  // Copies the option names into a JSON array and defers to choice_of.
  bj::object choice(std::initializer_list<std::string_view> options, std::size_t index,
                    std::string_view valuetype = "ParamChoice") {
    bj::array list;
    for (std::string_view o : options) list.emplace_back(o);
    return choice_of(std::move(list), index, valuetype);
  }
  bj::object choice_of(bj::array options, std::size_t index, std::string_view valuetype = "ParamChoice") {
    // at() checks the index against the options and throws for an index past the end. The value is
    // copied before the array is moved into the result.
    bj::value current = options.at(index);
    return {{"valuetype", valuetype}, {"id", id()}, {"value", std::move(current)},
            {"index", static_cast<std::int64_t>(index)}, {"options", std::move(options)}};
  }
  // Every colour parameter gets the same fixed value and six-entry palette; it draws an id but no
  // random number.
  bj::object color() {
    return {{"valuetype", "ParamColor"},
            {"id", id()},
            {"value", "#ffffffff"},
            {"palette", bj::array{"#ffffffff", "#ff0000ff", "#00ff00ff", "#0000ffff", "#ffff00ff", "#000000ff"}}};
  }
  bj::object blend_mode() {
    bj::array options;
    for (std::string_view m : kBlendModes) options.emplace_back(m);
    // rng_() modulo 11 chooses the current mode.
    return choice_of(std::move(options), rng_() % std::size(kBlendModes));
  }

  bj::object dashboard() {
    bj::object o;
    // Eight dashboard links, Link 1 to Link 8, each a 0 to 1 range rounded to three places and
    // without a view.
    for (int i = 1; i <= 8; ++i) {
      o["Link " + std::to_string(i)] = range(rounded(unit(), 3), 0.0, 1.0);
    }
    return o;
  }

  // Chooses the value type from the parameter name alone, so a name shared by several effects
  // (Color in Colorize and Strobe) gets the same kind. Names not listed fall through to a 0 to 1
  // percent range.
  bj::object effect_param(std::string_view name) {
    if (name == "Color") return color();
    if (name == "Invert" || name == "Sync" || name == "Horizontal" || name == "Vertical") return boolean(rng_() % 2);
    if (name == "Mode" || name == "Quality") return choice({"Low", "Medium", "High"}, rng_() % 3);
    if (name == "Segments") {
      // Segments is a plain number from 2 to 11.
      return {{"valuetype", "ParamNumber"}, {"id", id()}, {"value", static_cast<std::int64_t>(2 + rng_() % 10)}};
    }
    return range(rounded(unit(), 3), 0.0, 1.0, percent_view());
  }

  bj::object transform(bool bypassable) {
    bj::object params;
    params["Opacity"] = range(1.0, 0.0, 1.0, percent_view());
    for (std::string_view p : kTransformParams) {
      // Scale, Scale W and Scale H start at 100, and the positions, rotations and anchors at 0.
      // All lie within ±10000 with a real-valued view.
      params[p] = range(p.starts_with("Scale") ? 100.0 : 0.0, -10000.0, 10000.0, view("", 1.0, 1.0, "real", "slider"));
    }
    bj::object o{{"id", id()}, {"name", "Transform"}, {"display_name", "Transform"}};
    // A non-bypassable Transform sends bypassed as null rather than as a parameter.
    o["bypassed"] = bypassable ? bj::value(boolean(false)) : bj::value(nullptr);
    o["mixer"] = bj::object{{"Blend Mode", blend_mode()}};
    o["params"] = std::move(params);
    o["effect"] = bj::object{};
    return o;
  }

  bj::object effect() {
    const EffectKind& kind = kEffectKinds[rng_() % std::size(kEffectKinds)];
    bj::object params;
    for (std::string_view p : kind.params) {
      // An empty name ends a kind's shorter parameter list.
      if (p.empty()) break;
      params[p] = effect_param(p);
    }
    bj::object o{{"id", id()}, {"name", kind.name}, {"display_name", kind.display_name}};
    o["bypassed"] = boolean(false);
    o["mixer"] = bj::object{{"Blend Mode", blend_mode()}, {"Opacity", range(1.0, 0.0, 1.0, percent_view())}};
    o["params"] = std::move(params);
    o["effect"] = bj::object{{"Mix", range(rounded(unit(), 3), 0.0, 1.0, percent_view())}};
    return o;
  }

  // The Transform, when asked for, comes first. A zero or negative count adds no effects.
  bj::array effects(int extra, bool with_transform) {
    bj::array list;
    if (with_transform) list.push_back(transform(false));
    for (int i = 0; i < extra; ++i) list.push_back(effect());
    return list;
  }

  bj::object video_track(bj::array fx, bool sized) {
    bj::object o;
    // Width and height (1920 by 1080, within 1 to 16384) appear only on sized tracks; layer groups
    // pass false.
    if (sized) {
      o["width"] = range(1920.0, 1.0, 16384.0);
      o["height"] = range(1080.0, 1.0, 16384.0);
    }
    o["opacity"] = range(1.0, 0.0, 1.0, percent_view());
    o["mixer"] = bj::object{{"Blend Mode", blend_mode()}};
    o["effects"] = std::move(fx);
    return o;
  }

  bj::object audio_track() {
    return {{"volume", range(0.0, -60.0, 12.0, view("dB", 0.1, 1.0, "decibels", "slider"))},
            {"pan", range(0.0, -1.0, 1.0)},
            {"effects", bj::array{}}};
  }

  bj::object transport() {
    bj::object controls;
    controls["playdirection"] = choice({"<", "||", ">"}, 2);
    controls["playmode"] = choice({"Loop", "Bounce", "Random", "Play Once & Clear", "Play Once & Hold"}, 0);
    controls["playmodeaway"] = choice({"Continue", "Pause", "Restart"}, 0);
    // Duration is 5 to 65 seconds at six decimals; position is 0 to 20000 ms, unrounded.
    controls["duration"] = range(rounded(5.0 + unit() * 60.0, 6), 0.001, 100000.0);
    controls["speed"] = range(1.0, 0.0, 10.0, percent_view());
    return {{"position", range(unit() * 20000.0, 0.0, 20000.0, view("", 1.0, 1.0, "milliseconds", "slider"))},
            {"controls", std::move(controls)}};
  }

  // Real installations also send the picture's path, which the published schema leaves out.
  bj::object thumbnail(std::int64_t clip_id, bool filled) {
    // Filled clips get a size of 20000 to 59999 and a random 13-digit last_update as text. Empty
    // slots get a fixed 1639 and "0" and count as default.
    return {{"size", static_cast<std::int64_t>(filled ? 20000 + rng_() % 40000 : 1639)},
            {"last_update", std::to_string(filled ? 1'700'000'000'000 + rng_() % 10'000'000'000ULL : 0)},
            {"is_default", !filled},
            {"path", "/api/v1/composition/clips/by-id/" + std::to_string(clip_id) + "/thumbnail"}};
  }

  // One clip slot. An empty slot still carries all its parameters, but with null audio and video.
  bj::object clip(int layer, int column, bool filled) {
    bj::object o;
    o["id"] = id();
    // Filled names are one-based; for example, layer index 1 and column index 2 give "Clip 2-3".
    // Empty slots get an empty name.
    o["name"] = string_param(filled ? "Clip " + std::to_string(layer + 1) + "-" + std::to_string(column + 1) : "");
    o["colorid"] = choice({"None", "Red", "Orange", "Yellow", "Green", "Blue", "Purple"}, 0);
    o["selected"] = boolean(false);
    bj::array states;
    for (std::string_view s : kConnectedStates) states.emplace_back(s);
    // Filled clips take a random connected state from 1 to 4; empty ones take Empty.
    o["connected"] = choice_of(std::move(states), filled ? 1 + rng_() % 4 : 0, "ParamState");
    o["target"] = choice({"Own Layer", "Selected Layer"}, 0);
    o["triggerstyle"] = choice({"Layer", "Normal", "Toggle", "Flash", "Piano"}, 0);
    o["ignorecolumntrigger"] = choice({"Off", "On"}, 0);
    o["faderstart"] = choice({"Layer", "Off", "On"}, 0);
    o["beatsnap"] = choice({"Composition", "None", "8 Bars", "4 Bars", "2 Bars", "1 Bar"}, 0);
    o["transporttype"] = choice({"Timeline", "BPM Sync", "SMPTE Timecode"}, 0);
    o["transport"] = transport();
    o["dashboard"] = dashboard();
    if (filled) {
      o["audio"] = nullptr;
      // Filled clips carry a Transform plus effects_per_clip effects.
      bj::object video = video_track(effects(shape_.effects_per_clip, true), true);
      // The description and file info depend only on the column, so every filled clip in a column
      // names the same file.
      video["description"] = "Clip" + std::to_string(column + 1) + ".mov\nDXV 3.0 Normal Quality, 1920x1080, 30.00 Fps";
      video["fileinfo"] = bj::object{{"path", "/Users/vj/Videos/Clip" + std::to_string(column + 1) + ".mov"},
                                     {"exists", true},
                                     {"duration", "00:00:19.06"},
                                     {"duration_ms", 19269.249999999996},
                                     {"framerate", bj::object{{"num", 30}, {"denom", 1}}},
                                     {"width", 1920},
                                     {"height", 1080}};
      video["resize"] = choice({"Fill", "Fit", "Stretch", "Original"}, 0);
      video["r"] = boolean(true);
      video["g"] = boolean(true);
      video["b"] = boolean(true);
      video["a"] = boolean(true);
      video["sourceparams"] = bj::object{};
      o["video"] = std::move(video);
    } else {
      o["audio"] = nullptr;
      o["video"] = nullptr;
    }
    // Reads back the clip's own id, so the thumbnail path points to this clip.
    o["thumbnail"] = thumbnail(o["id"].as_int64(), filled);
    return o;
  }

  bj::value layer(int index) {
    bj::object o;
    o["id"] = id();
    o["name"] = string_param("Layer #");
    o["colorid"] = choice({"None", "Red", "Orange", "Yellow", "Green", "Blue", "Purple"}, 0);
    // Only the first layer is selected.
    o["selected"] = boolean(index == 0);
    o["bypassed"] = boolean(false);
    o["solo"] = boolean(false);
    o["crossfadergroup"] = choice({"None", "A", "B"}, 0);
    o["master"] = range(1.0, 0.0, 1.0, percent_view());
    o["maskmode"] = choice({"None", "Mask", "Inverted Mask"}, 0);
    o["ignorecolumntrigger"] = boolean(false);
    o["faderstart"] = boolean(false);
    o["dashboard"] = dashboard();
    o["audio"] = audio_track();
    bj::object video = video_track(effects(shape_.effects_per_layer, true), true);
    video["autosize"] = choice({"Off", "Fill", "Fit", "Stretch"}, 0);
    o["video"] = std::move(video);
    o["transition"] = bj::object{{"duration", range(0.0, 0.0, 10.0)}, {"blend_mode", blend_mode()}};
    bj::array clips;
    // The slot index is layer times columns plus column, matching filled_'s layer-by-layer order;
    // with 14 columns, layer 2 and column 3 read slot 31.
    for (int c = 0; c < shape_.columns; ++c) clips.push_back(clip(index, c, filled_[static_cast<std::size_t>(index * shape_.columns + c)]));
    o["clips"] = std::move(clips);
    o["autopilot"] = bj::object{{"target", choice({"Off", "Next", "Previous", "Random", "First", "Last"}, 0)}};
    return o;
  }

  // A group is built like a layer but without clips, with an unsized video track and no Transform.
  // Its layers are the copied members.
  bj::object layer_group(int index, bj::array members) {
    bj::object o;
    o["id"] = id();
    o["name"] = string_param("Group #");
    o["colorid"] = choice({"None", "Red", "Orange", "Yellow", "Green", "Blue", "Purple"}, 0);
    o["selected"] = boolean(false);
    o["bypassed"] = boolean(false);
    o["solo"] = boolean(false);
    o["crossfadergroup"] = choice({"None", "A", "B"}, 0);
    o["master"] = range(1.0, 0.0, 1.0, percent_view());
    o["speed"] = range(1.0, 0.0, 10.0, percent_view());
    o["ignorecolumntrigger"] = boolean(false);
    o["dashboard"] = dashboard();
    o["audio"] = audio_track();
    o["video"] = video_track(effects(shape_.effects_per_layer, false), false);
    o["layers"] = std::move(members);
    return o;
  }

  // Every column starts Empty, and only the first is selected.
  bj::object column(int index) {
    bj::array states;
    for (std::string_view s : kConnectedStates) states.emplace_back(s);
    return {{"id", id()},
            {"name", string_param("Column #")},
            {"colorid", choice({"None", "Red", "Orange", "Yellow", "Green", "Blue", "Purple"}, 0)},
            {"connected", choice_of(std::move(states), 0, "ParamState")},
            {"selected", boolean(index == 0)}};
  }

  bj::object crossfader() {
    return {{"id", id()},
            {"phase", range(0.0, -1.0, 1.0)},
            {"behaviour", choice({"Move", "Fade"}, 0)},
            {"curve", choice({"Linear", "Smooth", "Sharp"}, 0)},
            {"sidea", event()},
            {"sideb", event()},
            {"mixer", bj::object{{"Blend Mode", blend_mode()}}}};
  }

  // Always three decks, with the first selected.
  bj::array decks() {
    bj::array list;
    for (int d = 0; d < 3; ++d) {
      list.push_back(bj::object{{"id", id()},
                                {"closed", false},
                                {"name", string_param("Deck " + std::to_string(d + 1))},
                                {"colorid", choice({"None", "Red", "Orange", "Yellow"}, 0)},
                                {"selected", boolean(d == 0)},
                                {"scrollx", bj::object{{"valuetype", "ParamNumber"}, {"id", id()}, {"value", 0}}}});
    }
    return list;
  }

  bj::object tempo_controller() {
    // Tempo starts at 120 BPM within 20 to 500, shown in a spinner stepping by 0.01.
    return {{"tempo", range(120.0, 20.0, 500.0, view("BPM", 0.01, 1.0, "real", "spinner"))},
            {"tempo_pull", event()},
            {"tempo_push", event()},
            {"tempo_tap", event()},
            {"resync", event()}};
  }

  CompositionShape shape_;
  std::mt19937_64 rng_;
  std::int64_t next_id_ = 0;
  std::vector<bool> filled_;  // per slot, layer by layer
};

}  // namespace

// Makes a temporary Builder per call, so repeated calls with the same shape and seed give the same
// value.
bj::value generate_composition_value(const CompositionShape& shape) { return Builder(shape).composition(); }

std::string generate_composition(const CompositionShape& shape) {
  return json::to_compact(generate_composition_value(shape));
}

CompositionShape shape_for_size(std::size_t bytes, std::uint64_t seed) {
  // Grows layers and columns together from the reference show (18 layers, 3 groups, 14 columns); the
  // text grows with their product, so one correction after a first try lands close.
  CompositionShape shape;
  shape.seed = seed;
  // factor scales both layers and columns, so the slot count grows with its square; hence each
  // pass multiplies it by the square root of the size ratio.
  double factor = 1.0;
  // The first pass scales from the default shape; the second re-measures the scaled shape and
  // corrects it. The final shape is not measured again.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const double size = static_cast<double>(generate_composition(shape).size());
    // Example: a first text a quarter of the target gives factor 2, so 36 layers, 6 groups and 28
    // columns. If that text comes out at 0.9 of the target, factor becomes about 2.108, giving 38
    // layers, 6 groups and 30 columns.
    factor *= std::sqrt(static_cast<double>(bytes) / size);
    // Each count stays at least 1, so a zero-byte target ends at one layer, one group and one
    // column.
    shape.layers = std::max(1, static_cast<int>(std::lround(18 * factor)));
    // About six layers per group, rounded: 38 layers give 6 groups.
    shape.groups = std::max(1, static_cast<int>(std::lround(shape.layers / 6.0)));
    shape.columns = std::max(1, static_cast<int>(std::lround(14 * factor)));
  }
  return shape;
}

}  // namespace ovrel::generator

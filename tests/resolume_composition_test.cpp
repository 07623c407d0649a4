/*
 * Checks that the composition generator gives text with the structure and size of a real show,
 * that the same shape and seed always give the same text, and that the composition readers agree
 * with each other and reject bad UTF-8 and truncated input.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include <boost/json/object.hpp>

#include "generator/composition_generator.h"
#include "models/resolume_composition.h"

namespace ovrel {
namespace {

using generator::CompositionShape;
using generator::generate_composition;

// True only for ids from 1,000,000,000,000 to 9,999,999,999,999.
bool has_13_digits(std::int64_t id) { return id >= 1'000'000'000'000 && id <= 9'999'999'999'999; }

// The default shape gives 18 layers in 3 groups, with 14 clips per layer. That is 18 × 14 = 252
// clip slots, and 30 of them are filled.
TEST(GeneratedComposition, ReferenceShowIsShapedLikeAReadOne) {
  const std::string text = generate_composition(CompositionShape{});
  // A real show of this shape measured 2,258,982 bytes.
  EXPECT_GT(text.size(), 1'800'000u);
  EXPECT_LT(text.size(), 2'800'000u);

  auto c = read_composition(text);
  ASSERT_TRUE(c) << c.error().display();
  ASSERT_EQ(c->layers->size(), 18u);
  ASSERT_EQ(c->layergroups->size(), 3u);

  // Every grouped layer appears again at the top level, whole.
  std::size_t grouped = 0;
  // The layers of the groups, taken in order, match the top-level layers one by one, so the groups
  // together hold all 18 layers.
  for (const LayerGroup& g : *c->layergroups) {
    EXPECT_TRUE(has_13_digits(*g.id));
    for (const Layer& l : *g.layers) {
      EXPECT_EQ(l, c->layers->at(grouped));
      ++grouped;
    }
  }
  EXPECT_EQ(grouped, 18u);

  std::size_t slots = 0, filled = 0;
  std::set<std::int64_t> ids;
  for (const Layer& l : *c->layers) {
    // One set holds both layer ids and clip ids, so any id shared between them, or repeated,
    // fails.
    EXPECT_TRUE(ids.insert(*l.id).second);
    ASSERT_EQ(l.clips->size(), 14u);
    // The first effect is the transform, which has a mixer, params and an effect but no bypassed
    // parameter. The last effect has a bypassed parameter with an id.
    const VideoEffect& transform = l.video->effects->at(0);
    EXPECT_FALSE(transform.bypassed.has_value());
    EXPECT_TRUE(transform.mixer && transform.params && transform.effect);
    for (const VideoEffect& e : *l.video->effects) EXPECT_TRUE(has_13_digits(*e.id));
    EXPECT_TRUE(l.video->effects->back().bypassed->id.has_value());
    for (const Clip& clip : *l.clips) {
      ++slots;
      EXPECT_TRUE(ids.insert(*clip.id).second);
      ASSERT_TRUE(clip.connected && clip.connected->value && clip.thumbnail);
      // An empty slot has no video and uses the default thumbnail. A filled slot has video and a
      // thumbnail of its own.
      const bool empty = *clip.connected->value == "Empty";
      EXPECT_EQ(clip.video.has_value(), !empty);
      EXPECT_EQ(*clip.thumbnail->is_default, empty);
      EXPECT_EQ(clip.thumbnail->path, "/api/v1/composition/clips/by-id/" + std::to_string(*clip.id) + "/thumbnail");
      if (!empty) ++filled;
      // Every leaf is a parameter object with an id.
      EXPECT_TRUE(clip.name->id && clip.connected->options);
    }
    for (const auto& entry : *l.dashboard) EXPECT_TRUE(entry.value().as_object().contains("id"));
  }
  EXPECT_EQ(slots, 252u);
  EXPECT_EQ(filled, 30u);
}

// Output depends only on the shape, including its seed, so equal shapes give equal text, and
// changing only the seed changes it.
TEST(GeneratedComposition, SeedDecidesTheText) {
  CompositionShape shape{.layers = 3, .groups = 1, .columns = 3};
  EXPECT_EQ(generate_composition(shape), generate_composition(shape));
  CompositionShape other = shape;
  other.seed = 2;
  EXPECT_NE(generate_composition(shape), generate_composition(other));
}

// The size target is met within ten percent either way.
TEST(GeneratedComposition, ShapeForSizeLandsNearTheSize) {
  const std::string text = generate_composition(generator::shape_for_size(6'000'000));
  EXPECT_GT(text.size(), 5'400'000u);
  EXPECT_LT(text.size(), 6'600'000u);
}

// The message-text reader and the byte reader must build equal records from the same valid text.
TEST(CompositionRead, BytesAndMessageTextGiveTheSameRecord) {
  const std::string text = generate_composition(CompositionShape{.layers = 4, .groups = 2, .columns = 4});
  auto from_message = read_composition(text);
  auto from_body = read_composition_bytes(text);
  ASSERT_TRUE(from_message && from_body);
  EXPECT_EQ(*from_message, *from_body);
}

TEST(CompositionRead, OneInvalidByteInAStringFailsTheBody) {
  std::string text = generate_composition(CompositionShape{.layers = 2, .groups = 1, .columns = 2});
  const std::size_t at = text.find("Transform");
  ASSERT_NE(at, std::string::npos);
  // A 0xFF byte inside a string is not valid UTF-8, so the byte reader fails with a serialization
  // error.
  text[at + 2] = '\xff';
  auto c = read_composition_bytes(text);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind(), AppError::Kind::Serialization);
  EXPECT_EQ(c.error().json_error().message, "invalid unicode code point");
}

// A truncated document must fail as a serialization error whose message mentions EOF, wherever it
// is cut.
TEST(CompositionRead, EveryTruncationFails) {
  const std::string text = generate_composition(CompositionShape{.layers = 3, .groups = 1, .columns = 3});
  ASSERT_TRUE(read_composition(text));
  // A few hundred cuts spread over the text, and every cut near both ends.
  std::set<std::size_t> cuts;
  // 400 cuts spread evenly over the text, plus every cut among the first and last 64 bytes. The
  // set removes repeats, and the largest cut is size−1, so the full text is never used.
  for (std::size_t i = 0; i < 400; ++i) cuts.insert(i * text.size() / 400);
  for (std::size_t i = 0; i < 64 && i < text.size(); ++i) {
    cuts.insert(i);
    cuts.insert(text.size() - 1 - i);
  }
  for (std::size_t cut : cuts) {
    // Cut 0 gives an empty view, which must also fail with an EOF message.
    auto c = read_composition(std::string_view(text).substr(0, cut));
    ASSERT_FALSE(c) << "cut at " << cut;
    EXPECT_EQ(c.error().kind(), AppError::Kind::Serialization);
    EXPECT_NE(c.error().json_error().message.find("EOF"), std::string::npos)
        << "cut at " << cut << ": " << c.error().display();
  }
}

}  // namespace
}  // namespace ovrel

/*
 * Tests the REST client in two parts. Table-driven cases check the pure helpers: base URL from the
 * WebSocket URL, effect URI encoding, thumbnail content type and version judgement. A started
 * FakeResolume then covers real requests: reading records, turning HTTP failures and bad bodies
 * into AppError, timeouts and refused connections, request bodies and headers on the wire,
 * thumbnails, and the version check's log line.
 */
#include <gtest/gtest.h>

#include <chrono>

#include <boost/json/parse.hpp>

#include "resolume/rest.h"
#include "resolume/version_check.h"
#include "support/fake_resolume.h"
#include "support/log_capture.h"
#include "support/runtime_fixture.h"

namespace ovrel {
namespace {

using testing::FakeResolume;

TEST(RestBase, DerivedFromTheWebSocketUrl) {
  struct Case {
    std::string ws;
    std::string derived;
    std::string stored;
  } cases[] = {
      {"ws://127.0.0.1:8080/api/v1", "http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"wss://h/api/v1/", "https://h/", "https://h"},
      {"http://host:9080", "http://host:9080", "http://host:9080"},
      {"ws://h/api/v1/api/v1", "http://h", "http://h"},
      {"ws://h:1///", "http://h:1///", "http://h:1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rest_base_from_ws_url(c.ws), c.derived) << c.ws;
    EXPECT_EQ(new_rest_client(rest_base_from_ws_url(c.ws)).base_url(), c.stored) << c.ws;
  }
}

TEST(RestBodies, EffectUriEncoding) {
  // Spaces and brackets are percent-encoded in video effect URIs only; the audio URI is returned
  // as is.
  EXPECT_EQ(encode_effect_uri("effect:///video/Hue Rotate [HD]"), "effect:///video/Hue%20Rotate%20%5BHD%5D");
  EXPECT_EQ(encode_effect_uri("effect:///video/Blur"), "effect:///video/Blur");
  EXPECT_EQ(encode_effect_uri("effect:///audio/Hue Rotate"), "effect:///audio/Hue Rotate");
}

// A missing header defaults to image/png, and case and parameters are kept as sent. Non-image
// types and a bare "image" are errors, and a header holding a control byte falls back to
// image/png.
TEST(RestBodies, ThumbnailContentType) {
  struct Case {
    std::optional<std::string> header;
    std::string outcome;
  } cases[] = {
      {std::nullopt, "image/png"},
      {"IMAGE/JPEG", "IMAGE/JPEG"},
      {"image/png; q=1", "image/png; q=1"},
      {"text/html", "Connection: Unexpected thumbnail content type: text/html"},
      {"image", "Connection: Unexpected thumbnail content type: image"},
      {std::string("image/\x01png"), "image/png"},
  };
  for (const auto& c : cases) {
    auto r = thumbnail_content_type(c.header);
    EXPECT_EQ(r.ok() ? *r : r.error().display(), c.outcome);
  }
}

// Only major and minor are compared with 7.22, so 7.22.0 passes and 7.21.9 fails. A missing minor
// counts as 0, so 8 passes and 7 is reported as 7.0.0; an empty product reads 0.0.0.
TEST(VersionJudgement, MajorAndMinorOnly) {
  struct Case {
    ProductInfo product;
    std::string outcome;
  } cases[] = {
      {{"Arena", 7, 22, 0, 1}, "supported"},
      {{"Arena", 7, 23, 2, 1}, "supported"},
      {{"Arena", 8, 0, std::nullopt, 1}, "supported"},
      {{"Arena", 8, std::nullopt, std::nullopt, 1}, "supported"},
      {{"Arena", 7, 21, 9, 1}, "7.21.9"},
      {{"Arena", 7, std::nullopt, std::nullopt, 1}, "7.0.0"},
      {{"Avenue", 6, 30, 1, 1}, "6.30.1"},
      {{}, "0.0.0"},
  };
  for (const auto& c : cases) {
    auto verdict = judge_product_version(c.product);
    if (std::holds_alternative<VersionSupported>(verdict)) {
      EXPECT_EQ("supported", c.outcome);
    } else {
      auto payload = std::get<UnsupportedVersionPayload>(verdict);
      EXPECT_EQ(payload.current, c.outcome);
      EXPECT_EQ(payload.minimum, "7.22.0");
    }
  }
}

class RestAgainstFake : public test::RuntimeFixture {
 protected:
  RestAgainstFake() {
    fake_.start();
    // No push delay, so requests are answered at once.
    fake_.set_push_delay(std::chrono::milliseconds(0));
  }
  RestClient client() const { return new_rest_client(fake_.base_url()); }

  FakeResolume fake_;
};

TEST_F(RestAgainstFake, ReadsRecordsAndMapsErrors) {
  auto composition = run(get_composition(client()));
  ASSERT_TRUE(composition.ok()) << composition.error().display();
  ASSERT_TRUE(composition->layers && !composition->layers->empty());
  const std::int64_t layer_id = *composition->layers->front().id;
  auto layer = run(get_layer(client(), layer_id));
  ASSERT_TRUE(layer.ok()) << layer.error().display();
  EXPECT_EQ(layer->id, layer_id);

  // No layer has id 42 in the fake, so the 404 comes back as a ResolumeApi error carrying its
  // status.
  auto missing = run(get_layer(client(), 42));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), AppError::Kind::ResolumeApi);
  EXPECT_EQ(missing.error().status(), 404);

  // Only the next request fails, with status 412 and this body as the message.
  fake_.fail_next(1, 412, "the composition is locked");
  auto locked = run(get_clip(client(), 1));
  ASSERT_FALSE(locked.ok());
  EXPECT_EQ(locked.error().display(), "Resolume API 412: the composition is locked");

  // "[]" is valid JSON of the wrong shape; both it and "not json" surface as Deserialize errors.
  fake_.set_product_body("[]");
  auto product = run(get_product_info(client()));
  ASSERT_FALSE(product.ok());
  EXPECT_EQ(product.error().display().rfind("Connection: Deserialize error: ", 0), 0u) << product.error().display();
  fake_.set_product_body("not json");
  EXPECT_EQ(run(get_product_info(client())).error().display().rfind("Connection: Deserialize error: ", 0), 0u);
}

TEST_F(RestAgainstFake, UnreachableAndSilentResolume) {
  const std::string base = fake_.base_url();
  // With REST stalled, the client gives up on its own; the bounds allow about 3s, well short of
  // 10s.
  fake_.stall_rest(true);
  const auto started = std::chrono::steady_clock::now();
  auto silent = run(get_product_info(client()));
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(silent.ok());
  EXPECT_EQ(silent.error().display().rfind("Connection: HTTP error: ", 0), 0u) << silent.error().display();
  EXPECT_GE(waited, std::chrono::milliseconds(2900));
  EXPECT_LT(waited, std::chrono::seconds(10));

  fake_.stop();
  auto refused = run(get_product_info(new_rest_client(base)));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display().rfind("Connection: HTTP error: ", 0), 0u);
  auto verdict = run(check_resolume_version(new_rest_client(base), base + "/"));
  ASSERT_TRUE(std::holds_alternative<VersionUnreachable>(verdict));
  // The message repeats the URL as given, trailing slash included, and ends with the HTTP error
  // text.
  EXPECT_EQ(std::get<VersionUnreachable>(verdict).message,
            "Cannot reach Resolume at " + base + "/. Is 'Enable Webserver & REST API' on? (" +
                refused.error().display() + ")");
}

TEST_F(RestAgainstFake, RequestsOnTheWire) {
  testing::LogCapture log("ovrel=debug");
  auto composition = *run(get_composition(client()));
  const std::int64_t layer_id = *composition.layers->front().id;
  const std::string target = "/composition/layers/by-id/" + std::to_string(layer_id);
  ASSERT_TRUE(run(add_effect(client(), target, "effect:///video/Wave Warp [Legacy]")).ok());
  auto add = fake_.wait_for_request(testing::request_to("POST", "/api/v1" + target + "/effects/video/add"));
  ASSERT_TRUE(add);
  // The effect URI travels as a percent-encoded plain text body.
  EXPECT_EQ(add->body, "effect:///video/Wave%20Warp%20%5BLegacy%5D");
  EXPECT_EQ(add->header("Content-Type"), "text/plain");

  auto effects = fake_.effects_of(target);
  ASSERT_TRUE(effects && effects->is_array() && !effects->as_array().empty());
  const std::int64_t effect_id = effects->as_array().back().at("id").to_number<std::int64_t>();
  // Quotes and non-ASCII text go into the body unchanged.
  const std::string display = "Wave Warp [Ovrel:3f2a9c1e] \"é\"";
  ASSERT_TRUE(run(post_display_name(client(), effect_id, display)).ok());
  auto rename = fake_.wait_for_request(testing::request_under("POST", "/api/v1/composition/effects/by-id/"));
  ASSERT_TRUE(rename);
  EXPECT_EQ(rename->body, display);

  const std::int64_t bypass_id = effects->as_array().back().at("bypassed").at("id").to_number<std::int64_t>();
  struct Put {
    boost::json::value value;
    std::string body;
  } puts[] = {{true, R"({"value":true})"}, {0.5, R"({"value":0.5})"}, {"Add", R"({"value":"Add"})"}};
  for (const auto& p : puts) {
    // Clearing the records makes wait_for_request find this put rather than the previous one.
    fake_.clear_records();
    ASSERT_TRUE(run(put_parameter(client(), bypass_id, p.value)).ok());
    auto put = fake_.wait_for_request(testing::request_under("PUT", "/api/v1/parameter/by-id/"));
    ASSERT_TRUE(put);
    EXPECT_EQ(put->body, p.body);
    EXPECT_EQ(put->header("Content-Type"), "application/json");
  }

  EXPECT_TRUE(log.contains("ovrel::resolume::rest: rest method=POST url=" + fake_.base_url() + "/api/v1" + target +
                           "/effects/video/add body=effect:///video/Wave%20Warp%20%5BLegacy%5D"))
      << ::testing::PrintToString(log.lines());
  EXPECT_TRUE(log.contains("rest method=GET url=" + fake_.base_url() + "/api/v1/composition"));
  // No request in this test goes to /product, so the log must not mention it.
  EXPECT_FALSE(log.contains("/product"));
}

TEST_F(RestAgainstFake, Thumbnails) {
  auto composition = *run(get_composition(client()));
  const std::int64_t clip_id = *composition.layers->front().clips->front().id;
  // Without a content type the thumbnail is reported as image/png, with the body passed through
  // unchanged.
  fake_.set_thumbnail("PNGDATA", std::nullopt);
  auto plain = run(get_clip_thumbnail(client(), clip_id));
  ASSERT_TRUE(plain.ok()) << plain.error().display();
  EXPECT_EQ(plain->content_type, "image/png");
  EXPECT_EQ(plain->body, "PNGDATA");
  fake_.set_thumbnail("<html>", "text/html");
  auto html = run(get_clip_thumbnail(client(), clip_id));
  ASSERT_FALSE(html.ok());
  EXPECT_EQ(html.error().display(), "Connection: Unexpected thumbnail content type: text/html");
}

TEST_F(RestAgainstFake, VersionCheckAgainstTheFake) {
  struct Case {
    std::int64_t major, minor, micro;
    std::string outcome;
  } cases[] = {{7, 22, 0, "supported"}, {7, 23, 2, "supported"}, {7, 21, 9, "7.21.9"}, {6, 5, 0, "6.5.0"}};
  testing::LogCapture log("info");
  for (const auto& c : cases) {
    fake_.set_version(c.major, c.minor, c.micro);
    auto verdict = run(check_resolume_version(client(), fake_.base_url()));
    if (auto* unsupported = std::get_if<UnsupportedVersionPayload>(&verdict)) {
      EXPECT_EQ(unsupported->current, c.outcome);
    } else {
      EXPECT_TRUE(std::holds_alternative<VersionSupported>(verdict));
      EXPECT_EQ(c.outcome, "supported");
    }
  }
  // The product info line is logged at info for the first case, 7.22.0.
  EXPECT_TRUE(log.contains("ovrel::commands::connection: Resolume product info product=Arena major=7 minor=22 micro=0"))
      << ::testing::PrintToString(log.lines());
}

}  // namespace
}  // namespace ovrel

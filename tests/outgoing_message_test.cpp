#include <cmath>
#include <limits>
#include <string>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "json/writer.h"
#include "resolume/outgoing_message.h"

namespace ovrel {
namespace {

// A message's text is what the compact writer makes of the same object, whatever the value is.
TEST(OutgoingMessage, TextIsTheCompactFormOfTheMessage) {
  const struct Case {
    const char* name;
    OutgoingMessage message;
  } cases[] = {
      {"fraction", {"set", "/parameter/by-id/502", boost::json::value(0.25)}},
      {"whole double", {"set", "/parameter/by-id/502", boost::json::value(1.0)}},
      {"tiny double", {"set", "/parameter/by-id/502", boost::json::value(1.5e-7)}},
      {"negative zero", {"set", "/parameter/by-id/502", boost::json::value(-0.0)}},
      {"not finite", {"set", "/parameter/by-id/502", boost::json::value(std::numeric_limits<double>::infinity())}},
      {"integer", {"set", "/parameter/by-id/502", boost::json::value(-7)}},
      {"unsigned", {"set", "/parameter/by-id/502", boost::json::value(std::numeric_limits<std::uint64_t>::max())}},
      {"boolean", {"set", "/parameter/by-id/502", boost::json::value(true)}},
      {"text to escape", {"set", "/parameter/by-id/502", boost::json::value("a \"b\"\\\n\x01")}},
      {"object", {"set", "/parameter/by-id/502", boost::json::parse(R"({"r":1,"g":[0.5,"x"]})")}},
      {"null value", {"set", "/parameter/by-id/502", boost::json::value(nullptr)}},
      {"no value", {"trigger", "/parameter/by-id/601", std::nullopt}},
      {"subscribe", {"subscribe", "/parameter/by-id/1", std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    boost::json::object expected{{"action", c.message.action}, {"parameter", c.message.parameter}};
    if (c.message.value) expected["value"] = *c.message.value;
    EXPECT_EQ(outgoing_message_to_json(c.message), json::to_compact(expected));
    std::string appended = "[";
    append_outgoing_message(appended, c.message);
    EXPECT_EQ(appended, "[" + json::to_compact(expected));
  }
}

// One text keeps a value's form from message to message only where it is the same text.
TEST(OutgoingMessage, ASequenceOfMessagesKeepsEachItsOwnText) {
  const std::string path = "/parameter/by-id/502";
  const OutgoingMessage sequence[] = {
      {"set", path, boost::json::value(0.5)},
      {"set", "/parameter/by-id/503", boost::json::value(0.5)},
      {"set", path, boost::json::value(0.0)},
      {"set", path, boost::json::value(-0.0)},
      {"set", path, boost::json::value(1)},
      {"set", path, boost::json::value(1.0)},
      {"set", path, boost::json::value(std::uint64_t{1})},
      {"set", path, boost::json::value(true)},
      {"trigger", "/parameter/by-id/601", std::nullopt},
      {"set", path, boost::json::value(true)},
      {"set", path, boost::json::value("x")},
      {"set", path, boost::json::value("y")},
      {"set", path, boost::json::parse(R"([0.5])")},
      {"set", path, boost::json::value(0.5)},
      {"set", path, boost::json::value(nullptr)},
      {"subscribe", "/parameter/by-id/1", std::nullopt},
  };
  OutgoingText texts;
  for (const OutgoingMessage& message : sequence) {
    SCOPED_TRACE(outgoing_message_to_json(message));
    EXPECT_EQ(texts.of(message), outgoing_message_to_json(message));
  }
}

TEST(OutgoingMessage, ParameterPathsAreById) {
  EXPECT_EQ(parameter_path_for_id(0), "/parameter/by-id/0");
  EXPECT_EQ(parameter_path_for_id(1747816496812), "/parameter/by-id/1747816496812");
  EXPECT_EQ(parameter_path_for_id(-3), "/parameter/by-id/-3");
}

}  // namespace
}  // namespace ovrel

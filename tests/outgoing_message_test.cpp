/*
 * Checks how outgoing control messages become JSON text. outgoing_message_to_json and
 * append_outgoing_message must match the compact writer's output for an object of action,
 * parameter path and optional value. One OutgoingText reused over a sequence must give each
 * message's own text, and actions and paths are checked against exact strings.
 */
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
  // The values cover forms that print differently: whole, tiny, negative-zero and infinite
  // doubles, the largest unsigned, escapes, nested containers, and a JSON null set apart from no
  // value.
  const struct Case {
    const char* name;
    OutgoingMessage message;
  } cases[] = {
      {"fraction", {OutgoingAction::Set, 502, boost::json::value(0.25)}},
      {"whole double", {OutgoingAction::Set, 502, boost::json::value(1.0)}},
      {"tiny double", {OutgoingAction::Set, 502, boost::json::value(1.5e-7)}},
      {"negative zero", {OutgoingAction::Set, 502, boost::json::value(-0.0)}},
      {"not finite", {OutgoingAction::Set, 502, boost::json::value(std::numeric_limits<double>::infinity())}},
      {"integer", {OutgoingAction::Set, 502, boost::json::value(-7)}},
      {"unsigned", {OutgoingAction::Set, 502, boost::json::value(std::numeric_limits<std::uint64_t>::max())}},
      {"boolean", {OutgoingAction::Set, 502, boost::json::value(true)}},
      {"text to escape", {OutgoingAction::Set, 502, boost::json::value("a \"b\"\\\n\x01")}},
      {"object", {OutgoingAction::Set, 502, boost::json::parse(R"({"r":1,"g":[0.5,"x"]})")}},
      {"null value", {OutgoingAction::Set, 502, boost::json::value(nullptr)}},
      {"no value", {OutgoingAction::Trigger, 601, std::nullopt}},
      {"subscribe", {OutgoingAction::Subscribe, 1, std::nullopt}},
      {"unsubscribe, a long id", {OutgoingAction::Unsubscribe, 1747816496812, std::nullopt}},
      {"negative id", {OutgoingAction::Set, -3, boost::json::value(0.5)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built from action_name and parameter_path_for_id, so this test checks only how the object is
    // assembled and written.
    boost::json::object expected{{"action", action_name(c.message.action)},
                                 {"parameter", parameter_path_for_id(c.message.parameter_id)}};
    // A JSON null still writes "value", while an empty optional leaves the key out.
    if (c.message.value) expected["value"] = *c.message.value;
    EXPECT_EQ(outgoing_message_to_json(c.message), json::to_compact(expected));
    // Starting with "[" shows that append adds to the end of the text it is given and keeps what
    // was there.
    std::string appended = "[";
    append_outgoing_message(appended, c.message);
    EXPECT_EQ(appended, "[" + json::to_compact(expected));
  }
}

// One text keeps a value's form from message to message only where it is the same text.
TEST(OutgoingMessage, ASequenceOfMessagesKeepsEachItsOwnText) {
  constexpr std::int64_t id = 502;
  // Neighbouring entries are alike in value or print form (0.0 and -0.0; 1, 1.0 and unsigned 1;
  // true repeated around a trigger), so text carried over from an earlier message would give a
  // wrong result.
  const OutgoingMessage sequence[] = {
      {OutgoingAction::Set, id, boost::json::value(0.5)},
      {OutgoingAction::Set, 503, boost::json::value(0.5)},
      {OutgoingAction::Set, id, boost::json::value(0.0)},
      {OutgoingAction::Set, id, boost::json::value(-0.0)},
      {OutgoingAction::Set, id, boost::json::value(1)},
      {OutgoingAction::Set, id, boost::json::value(1.0)},
      {OutgoingAction::Set, id, boost::json::value(std::uint64_t{1})},
      {OutgoingAction::Set, id, boost::json::value(true)},
      {OutgoingAction::Trigger, 601, std::nullopt},
      {OutgoingAction::Set, id, boost::json::value(true)},
      {OutgoingAction::Set, id, boost::json::value("x")},
      {OutgoingAction::Set, id, boost::json::value("y")},
      {OutgoingAction::Set, id, boost::json::parse(R"([0.5])")},
      {OutgoingAction::Set, id, boost::json::value(0.5)},
      {OutgoingAction::Set, id, boost::json::value(nullptr)},
      {OutgoingAction::Subscribe, 1, std::nullopt},
  };
  // One OutgoingText is used for every message in order, and each result must equal a fresh
  // conversion.
  OutgoingText texts;
  for (const OutgoingMessage& message : sequence) {
    SCOPED_TRACE(outgoing_message_to_json(message));
    EXPECT_EQ(texts.of(message), outgoing_message_to_json(message));
  }
}

// The four actions and the path, as Resolume reads them.
TEST(OutgoingMessage, ActionsAndPathsAreWrittenAsResolumeReadsThem) {
  // Exact texts fix the key order: action, then parameter, then value when present.
  const struct Case {
    OutgoingMessage message;
    const char* text;
  } cases[] = {
      {{OutgoingAction::Subscribe, 7, std::nullopt}, R"({"action":"subscribe","parameter":"/parameter/by-id/7"})"},
      {{OutgoingAction::Unsubscribe, 7, std::nullopt}, R"({"action":"unsubscribe","parameter":"/parameter/by-id/7"})"},
      {{OutgoingAction::Trigger, 1747816496812, std::nullopt},
       R"({"action":"trigger","parameter":"/parameter/by-id/1747816496812"})"},
      {{OutgoingAction::Set, 42, boost::json::value(0.5)}, R"({"action":"set","parameter":"/parameter/by-id/42","value":0.5})"},
  };
  OutgoingText texts;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(outgoing_message_to_json(c.message), c.text);
    EXPECT_EQ(texts.of(c.message), c.text);
  }
}

TEST(OutgoingMessage, ParameterPathsAreById) {
  // Ids are written in plain decimal, including zero, a 13-digit id and a negative one.
  EXPECT_EQ(parameter_path_for_id(0), "/parameter/by-id/0");
  EXPECT_EQ(parameter_path_for_id(1747816496812), "/parameter/by-id/1747816496812");
  EXPECT_EQ(parameter_path_for_id(-3), "/parameter/by-id/-3");
}

}  // namespace
}  // namespace ovrel

// The Control, settings, project and feedback rows called by name as the pages call them: arguments
// decoded by key, results written as the pages read them, failures as the texts they show.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "commands/command_table.h"
#include "commands/feedback.h"
#include "support/command_harness.h"
#include "support/scoped_env.h"
#include "support/fake_resolume.h"
#include "support/fake_webhook.h"
#include "support/temp_home.h"

namespace ovrel {
namespace {

namespace bj = boost::json;
using testing::Answer;
using testing::CommandHarness;

// A host whose actions all succeed without doing anything; rebuild_menu runs its callback at once,
// so a row waiting for the menu to be rebuilt still finishes.
class QuietHost : public HostActions {
 public:
  void rebuild_menu(std::function<void()> done) override { done(); }
  Result<void> show_settings_window() override { return {}; }
  void restart() override {}
};

// Sets an environment variable for one test and puts the old value back.
using ovrel::testing::ScopedEnv;

// home_ is declared first, so it is built before the fake and the harness and destroyed after
// them. The harness only gets the fake's WebSocket URL as its Resolume address; it stays
// unconnected until a test calls connect.
class BoundRowsTest : public ::testing::Test {
 protected:
  BoundRowsTest() {
    fake_.start();
    CommandHarness::Options options;
    options.resolume_url = fake_.ws_url();
    options.host = std::make_shared<QuietHost>();
    harness_ = std::make_unique<CommandHarness>(std::move(options));
  }

  // The result of a call that must succeed, parsed.
  bj::value result(std::string_view name, std::string_view args = "{}") {
    const Answer answer = harness_->invoke(name, args);
    EXPECT_TRUE(answer.ok) << name << " " << args << ": " << answer.json;
    if (!answer.ok) return nullptr;
    return bj::parse(answer.json);
  }
  // The failure is recorded but the test goes on; the returned text is whatever error() gives for
  // that answer.
  std::string failure(std::string_view name, std::string_view args) {
    const Answer answer = harness_->invoke(name, args);
    EXPECT_FALSE(answer.ok) << name << " " << args << ": " << answer.json;
    return answer.error();
  }
  // as_array throws if the answer is not an array, including the null that result() gives when
  // get_controls fails.
  bj::array controls() { return result("get_controls").as_array(); }
  std::vector<std::string> control_names() {
    std::vector<std::string> names;
    for (const bj::value& c : controls()) names.emplace_back(c.at("name").as_string());
    return names;
  }
  // Creates a control with no insertIndex, so it goes after the existing ones. Returns only the
  // generated id, read from control.id in the answer.
  std::string create(std::string_view name) {
    const bj::object args{{"name", name}, {"effectUri", "effect:///video/Blur"}};
    const bj::value created = result("create_control", bj::serialize(args));
    return std::string(created.at("control").at("id").as_string());
  }

  testing::TempHome home_;
  testing::FakeResolume fake_;
  std::unique_ptr<CommandHarness> harness_;
};

// Calling each row with an empty object tells an unbound row apart from a bound one. A row without
// a body answers "Command <name> not found".
TEST_F(BoundRowsTest, EveryRowOfTheTableHasItsBody) {
  for (const CommandRow& row : command_table().rows()) {
    SCOPED_TRACE(std::string(row.name));
    EXPECT_TRUE(row.bound());
    // A row with arguments is refused at its first key, so no body runs; the others run against a
    // program that is not connected.
    const Answer answer = harness_->invoke(row.name, "{}");
    EXPECT_NE(answer.error(), "Command " + std::string(row.name) + " not found");
    // For connect, for example, the expected text is "invalid args `url` for command `connect`:
    // command connect missing required key url". Only the first declared key is named, even when
    // several are missing.
    if (!row.args.empty()) {
      const std::string key(row.args.front().key);
      EXPECT_EQ(answer.error(), "invalid args `" + key + "` for command `" + std::string(row.name) + "`: command " +
                                    std::string(row.name) + " missing required key " + key);
    }
  }
}

// The arguments come in camelCase but the answer is written in snake_case, with a fixed key order,
// so the whole text is compared.
TEST_F(BoundRowsTest, CreateAnswersTheControlWithItsTemplatesAndTouchesNoResolume) {
  const std::vector<std::string> before = control_names();
  // The escaped quotes in the name check that the answer writes them back escaped.
  const Answer answer = harness_->invoke(
      "create_control", R"({"name":"Strobe \"1\"","effectUri":"effect:///video/Strobe","insertIndex":0})");
  ASSERT_TRUE(answer.ok) << answer.json;
  const bj::value created = bj::parse(answer.json);
  const std::string id(created.at("control").at("id").as_string());
  // The id is generated, so it is read from the parsed answer and spliced into the expected text.
  EXPECT_EQ(answer.json, R"({"control":{"id":")" + id +
                             R"(","name":"Strobe \"1\"","effect_uri":"effect:///video/Strobe","targets":[],"order":0,)"
                             R"("hidden_parameters":[]},"parameter_metadata":[]})");

  const bj::array list = controls();
  ASSERT_EQ(list.size(), before.size() + 1);
  EXPECT_EQ(list.front(), created.at("control"));
  // With insertIndex 0 the new control takes order 0 and every other control is renumbered, so
  // order always equals the list position.
  for (std::size_t i = 0; i < list.size(); ++i) EXPECT_EQ(list[i].at("order"), i);
  // Creating a control while unconnected sends no request to Resolume.
  EXPECT_TRUE(fake_.requests().empty());
}

// A and B are appended, giving [..., A, B]. Moving B to index 0 gives [B, ..., A]. The new name "
// Alpha " is stored trimmed, as "Alpha".
TEST_F(BoundRowsTest, RenameReorderResetAndDelete) {
  const std::string a = create("A");
  const std::string b = create("B");
  const std::size_t count = controls().size();
  const auto id_args = [](const std::string& id) { return bj::serialize(bj::object{{"controlId", id}}); };

  EXPECT_EQ(result("rename_target", bj::serialize(bj::object{{"controlId", a}, {"newName", "  Alpha "}})), nullptr);
  EXPECT_EQ(result("reorder_control", bj::serialize(bj::object{{"controlId", b}, {"newIndex", 0}})), nullptr);
  std::vector<std::string> names = control_names();
  ASSERT_EQ(names.size(), count);
  EXPECT_EQ(names.front(), "B");
  EXPECT_EQ(names.back(), "Alpha");

  // reset answers the control as it now stands, which equals A's entry in the list.
  const bj::value reset = result("reset_control", id_args(a));
  EXPECT_EQ(reset, controls().back());

  // delete answers null, removes one entry and emits exactly one control-deleted event.
  EXPECT_EQ(result("delete_control", id_args(b)), nullptr);
  EXPECT_EQ(controls().size(), count - 1);
  EXPECT_EQ(harness_->outbox().events("ovrel:control-deleted").size(), 1u);
}

TEST_F(BoundRowsTest, RefusalsAnswerTheirTexts) {
  const std::string a = create("A");
  const std::size_t count = controls().size();
  struct Case {
    std::string name;
    std::string args;
    std::string expected;
  };
  // Each refusal has an exact text. Rule breaches are prefixed "Validation: " or "Not found: ".
  // Decoding failures name the key and the expected type. Valid reorder indices run from 0 to
  // count-1, so with 2 controls newIndex 2 answers "Index 2 out of range (len=2)". A negative
  // index fails at decoding, before the range check.
  const std::vector<Case> cases = {
      {"delete_control", R"({"controlId":"nope"})", "Not found: Control not found: nope"},
      {"rename_target", R"({"controlId":")" + a + R"(","newName":"   "})", "Validation: Control name cannot be empty"},
      {"reorder_control", R"({"controlId":")" + a + R"(","newIndex":)" + std::to_string(count) + "}",
       "Validation: Index " + std::to_string(count) + " out of range (len=" + std::to_string(count) + ")"},
      {"reorder_control", R"({"controlId":")" + a + R"(","newIndex":-1})",
       "invalid args `newIndex` for command `reorder_control`: invalid value: integer `-1`, expected u64"},
      {"remove_target_from_control", R"({"controlId":")" + a + R"(","targetResolumeId":5})",
       "Not found: Target not found: 5"},
      {"remove_target_from_control", R"({"controlId":")" + a + R"(","targetResolumeId":"5"})",
       "invalid args `targetResolumeId` for command `remove_target_from_control`: invalid type: string \"5\", "
       "expected i64"},
      {"add_target_to_control", R"({"controlId":")" + a + R"(","target":["composition",0]})",
       "Validation: Composition cannot be registered as a target"},
      {"adopt_control", R"({"input":{"effect_instance_id":1,"target_kind":"composition","target_resolume_id":0}})",
       "Validation: Composition cannot be registered as a target"},
      {"release_control", R"({"controlId":"nope"})", "Not found: Control not found: nope"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.args);
    EXPECT_EQ(failure(c.name, c.args), c.expected);
  }
  // No refused call added or removed a control.
  EXPECT_EQ(controls().size(), count);
}

// Only after connect do the target rows reach the fake Resolume.
TEST_F(BoundRowsTest, ConnectedRowsAnswerControlsAndACount) {
  ASSERT_EQ(result("connect", bj::serialize(bj::object{{"url", fake_.ws_url()}})), nullptr);
  const std::string a = create("A");
  // The layer id is taken from the fake's composition rather than written into the test.
  const std::int64_t layer = fake_.composition().at("layers").at(0).at("id").as_int64();

  // The target in the array form the record reader also takes.
  const bj::value added = result("add_target_to_control",
                                 bj::serialize(bj::object{{"controlId", a}, {"target", bj::array{"layer", layer}}}));
  // The answer is the updated control, with the target written as an object with kind and
  // resolume_id, not in the array form it was sent in.
  ASSERT_EQ(added.at("targets").as_array().size(), 1u);
  EXPECT_EQ(added.at("targets").at(0).at("kind"), "layer");
  EXPECT_EQ(added.at("targets").at(0).at("resolume_id"), layer);

  // refresh_composition answers the same list that get_controls gives.
  const bj::value refreshed = result("refresh_composition");
  EXPECT_EQ(refreshed, bj::value(controls()));
  // remove_all_ovrel_effects answers a bare number rather than an object; here it is 1.
  const Answer removed = harness_->invoke("remove_all_ovrel_effects");
  EXPECT_TRUE(removed.ok);
  EXPECT_EQ(removed.json, "1");
}

// get_config returns the saved config text with its key order kept.
TEST_F(BoundRowsTest, SavedConfigReadsBackAsWritten) {
  const std::string config =
      R"({"resolume_url":"ws://127.0.0.1:9/api/v1","active_project":"Default","version":1,"recent_projects":["B","A"]})";
  EXPECT_EQ(result("save_config", R"({"config":)" + config + "}"), nullptr);
  EXPECT_EQ(harness_->invoke("get_config").json, config);

  // Keys left out of the saved object take their defaults: active_project "Default", version 1 and
  // an empty recent_projects list.
  EXPECT_EQ(result("save_config", R"({"config":{"resolume_url":"ws://127.0.0.1:7/api/v1"}})"), nullptr);
  EXPECT_EQ(harness_->invoke("get_config").json,
            R"({"resolume_url":"ws://127.0.0.1:7/api/v1","active_project":"Default","version":1,"recent_projects":[]})");

  // A field of the wrong type refuses the whole config argument, and the stored config keeps the
  // previous URL.
  const std::string refused = failure("save_config", R"({"config":{"version":"one"}})");
  EXPECT_TRUE(refused.starts_with("invalid args `config` for command `save_config`: ")) << refused;
  EXPECT_EQ(bj::parse(harness_->invoke("get_config").json).at("resolume_url"), "ws://127.0.0.1:7/api/v1");
}

// Project names are checked against the existing ones and for forbidden characters. Once Copy has
// been renamed to Tour, renaming Copy again is answered as not found.
TEST_F(BoundRowsTest, ProjectsAreCreatedListedAndSwitched) {
  EXPECT_EQ(harness_->invoke("get_active_project").json, R"("Default")");
  EXPECT_EQ(result("create_project", R"({"name":"Gig"})"), nullptr);
  EXPECT_EQ(failure("create_project", R"({"name":"Gig"})"), "Validation: Project already exists: Gig");
  EXPECT_EQ(failure("create_project", R"({"name":"a/b"})"), "Validation: Project name contains invalid characters");
  EXPECT_EQ(result("duplicate_project", R"({"source":"Gig","newName":"Copy"})"), nullptr);
  EXPECT_EQ(result("rename_project", R"({"oldName":"Copy","newName":"Tour"})"), nullptr);
  EXPECT_EQ(failure("rename_project", R"({"oldName":"Copy","newName":"Other"})"),
            "Not found: Project not found: Copy");
  // The open project has no file until it is first saved.
  EXPECT_EQ(harness_->invoke("list_projects").json,
            R"([{"name":"Gig","is_active":false},{"name":"Tour","is_active":false}])");

  // send returns the call id without waiting for the answer, so the order of deliveries in the
  // outbox can be examined afterwards.
  const std::uint64_t call = harness_->send("switch_project", R"({"name":"Gig"})");
  const std::optional<Answer> switched = harness_->wait_answer(call);
  ASSERT_TRUE(switched && switched->ok) << (switched ? switched->json : "no answer");
  EXPECT_EQ(switched->json, "null");
  std::optional<std::size_t> event_at;
  std::optional<std::size_t> answer_at;
  // The deliveries come in the order they were sent out; the project-switched event must come
  // before the switch's answer.
  const auto deliveries = harness_->outbox().deliveries();
  for (std::size_t i = 0; i < deliveries.size(); ++i) {
    const auto& d = deliveries[i];
    if (d.kind == Outbox::Delivery::Kind::Event && d.name == "ovrel:project-switched") {
      EXPECT_EQ(d.payload_json, R"("Gig")");
      event_at = i;
    }
    if (d.kind == Outbox::Delivery::Kind::Answer && d.call_id == call) answer_at = i;
  }
  ASSERT_TRUE(event_at && answer_at);
  EXPECT_LT(*event_at, *answer_at);

  EXPECT_EQ(harness_->invoke("get_active_project").json, R"("Gig")");
  EXPECT_EQ(bj::parse(harness_->invoke("get_config").json).at("recent_projects").at(0), "Gig");
  // Default now appears in the list, so leaving it for Gig wrote its file. The "is_active" flag
  // follows the switch.
  EXPECT_EQ(harness_->invoke("list_projects").json,
            R"([{"name":"Default","is_active":false},{"name":"Gig","is_active":true},)"
            R"({"name":"Tour","is_active":false}])");
  // Deleting Tour a second time finds nothing.
  EXPECT_EQ(result("delete_project", R"({"name":"Tour"})"), nullptr);
  EXPECT_EQ(failure("delete_project", R"({"name":"Tour"})"), "Not found: Project not found: Tour");
}

// Save-as also makes the new name the active project.
TEST_F(BoundRowsTest, TheBareTextsOfTheProjectRows) {
  // Save-as refuses a taken name without the variant's prefix the other project rows put before it.
  EXPECT_EQ(failure("save_as_project", R"({"name":"Default"})"), "Project already exists: Default");
  EXPECT_EQ(result("save_as_project", R"({"name":"Solo"})"), nullptr);
  EXPECT_EQ(harness_->invoke("get_active_project").json, R"("Solo")");
  // The open project never saved under its old name, the new one is the only file.
  EXPECT_EQ(harness_->invoke("list_projects").json, R"([{"name":"Solo","is_active":true}])");
  // With one project left, deletion is refused, again without a prefix.
  EXPECT_EQ(failure("delete_project", R"({"name":"Solo"})"), "Cannot delete the only project");
}

// The webhook is scripted to answer 204 and then 500. The first send succeeds; the second is
// answered with the single fixed failure text. The third is refused while decoding includeLogs, so
// it posts nothing, leaving two requests.
TEST_F(BoundRowsTest, FeedbackIsPostedOrAnswersTheOneFailureText) {
  testing::FakeWebhook webhook;
  // env restores the variable's previous value when the test ends.
  const ScopedEnv env(kFeedbackWebhookVariable, webhook.url("/api/webhooks/1/token"));
  const std::string args =
      R"({"name":"Ann","email":"ann@example.test","feedback":"Hi \u00e9","includeLogs":false})";
  webhook.script({{204, ""}, {500, "down"}});

  EXPECT_EQ(result("send_feedback", args), nullptr);
  const auto requests = webhook.requests();
  ASSERT_EQ(requests.size(), 1u);
  // With includeLogs false the post carries no attached parts, only the JSON body.
  EXPECT_TRUE(requests[0].parts.empty());
  const bj::value posted = bj::parse(requests[0].body);
  // The feedback text becomes the embed description; fields 0 and 1 carry the name and the email.
  EXPECT_EQ(posted.at("embeds").at(0).at("description"), "Hi \u00e9");
  EXPECT_EQ(posted.at("embeds").at(0).at("fields").at(0).at("value"), "Ann");
  EXPECT_EQ(posted.at("embeds").at(0).at("fields").at(1).at("value"), "ann@example.test");

  EXPECT_EQ(failure("send_feedback", args), std::string(kFeedbackFailureText));
  EXPECT_EQ(failure("send_feedback", R"({"name":"Ann","email":"e","feedback":"f","includeLogs":"no"})"),
            "invalid args `includeLogs` for command `send_feedback`: invalid type: string \"no\", expected a boolean");
  EXPECT_EQ(webhook.requests().size(), 2u);
}

}  // namespace
}  // namespace ovrel

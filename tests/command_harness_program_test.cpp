/*
 * Runs the built command harness as a child process against a FakeResolume, with a script on stdin
 * and one JSON object per stdout line. The test first makes a temporary home with data folders and
 * a config pointing at the fake's WebSocket URL. It then splits the output lines into
 * connection-status events and answers keyed by id. It notes how many status events came before
 * the connect answer, to check their relative order.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "models/project.h"
#include "storage/persistence_files.h"
#include "support/fake_resolume.h"
#include "support/temp_home.h"

namespace ovrel {
namespace {

namespace bj = boost::json;

// The harness program end to end: command lines in, one JSON line per event and answer out, in the order
// they left for the pages.
TEST(CommandHarnessProgram, AnswersEveryLineAndPrintsEventsBeforeTheirAnswers) {
  testing::TempHome home;
  testing::FakeResolume fake;
  fake.start();
  // The data folders and the config must be written before the harness starts, since it reads them
  // from the temporary home.
  ASSERT_TRUE(persistence::blocking::ensure_data_folders().ok());
  AppConfig config;
  config.resolume_url = fake.ws_url();
  ASSERT_TRUE(persistence::blocking::write_config(config).ok());

  const auto input = home.home() / "commands.txt";
  const auto output = home.home() / "out.jsonl";
  // The comment and blank lines get no answer. "connect" becomes answer 1, the misspelled
  // "Connect" becomes answer 2, and the last line's arguments do not parse.
  testing::write_file(input,
                      "# a comment, then a blank line\n"
                      "\n"
                      "connect {\"url\":\"" + fake.ws_url() + "\"}\n"
                      "Connect\n"
                      "get_available_effects {not json\n");
  // Auto-connect is turned off, so the only connection is the one the script asks for. Paths are
  // single-quoted for the shell, and stderr is discarded.
  const std::string command = std::string(OVREL_COMMAND_HARNESS) + " --no-auto-connect < '" + input.string() +
                              "' > '" + output.string() + "' 2>/dev/null";
  // Zero means the shell and the harness both exited normally.
  ASSERT_EQ(std::system(command.c_str()), 0);

  std::vector<bj::object> lines;
  std::istringstream text(testing::read_file(output));
  for (std::string line; std::getline(text, line);) {
    // A line that is not JSON throws here, which fails the test.
    bj::value v = bj::parse(line);
    ASSERT_TRUE(v.is_object()) << line;
    lines.push_back(v.as_object());
  }
  std::map<std::int64_t, bj::object> answers;
  std::vector<std::string> statuses;
  std::size_t connect_answer_at = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const bj::object& line = lines[i];
    if (const auto* event = line.if_contains("event")) {
      if (*event == "ovrel:connection-changed") statuses.push_back(bj::serialize(line.at("payload")));
    } else if (const auto* id = line.if_contains("answer")) {
      answers[id->as_int64()] = line;
      // Records how many status events were printed before the connect answer.
      if (line.at("command") == "connect") connect_answer_at = statuses.size();
    }
  }
  // Only two answers: the line whose arguments did not parse gets a harness_error line instead of
  // an answer.
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[1].at("ok"), true);
  EXPECT_EQ(answers[1].at("result"), nullptr);
  EXPECT_EQ(answers[2].at("ok"), false);
  EXPECT_EQ(answers[2].at("error"), "Command Connect not found");
  // Both status changes of the connect went out before its answer.
  EXPECT_EQ(connect_answer_at, 2u);
  ASSERT_GE(statuses.size(), 2u);
  EXPECT_EQ(statuses[0], R"({"status":"connecting"})");
  EXPECT_EQ(statuses[1], R"({"status":"connected"})");
  bool reported = false;
  // Finds the harness_error line produced by the line with bad JSON arguments.
  for (const auto& line : lines) reported = reported || line.contains("harness_error");
  EXPECT_TRUE(reported);
}

}  // namespace
}  // namespace ovrel

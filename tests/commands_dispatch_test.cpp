/*
 * Exercises the dispatcher between a call's name and payload and a row's body: lookup by exact
 * name, decoding of arguments by key into typed values, the exact failure texts, and exactly one
 * answer per call. Tables are copies of the program's table edited with edited_table and bind.
 * Echo bodies report what they decoded and count their runs in a shared counter, which shows
 * whether a refused call ever reached its body. Other tests send calls from many threads and use
 * bodies that throw or never finish.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "commands/command_table.h"
#include "commands/connection.h"
#include "json/writer.h"
#include "runtime/timer.h"
#include "support/command_harness.h"
#include "support/fake_resolume.h"
#include "support/temp_home.h"

namespace ovrel {
namespace {

using testing::Answer;
using testing::CommandHarness;

// The host's settings window, as far as the command sees it: calls counted, opening always fails.
class RecordingHost : public HostActions {
 public:
  void rebuild_menu(std::function<void()> done) override { done(); }
  // Every call is counted but opening fails; the test expects open_settings_window to answer null
  // anyway.
  Result<void> show_settings_window() override {
    ++opened;
    return AppError::internal("no display");
  }
  void restart() override {}

  // Atomic, because the count is read from the test thread.
  std::atomic<int> opened{0};
};

// Echoes what the dispatcher decoded, so a test sees the arguments as the body receives them.
boost::asio::awaitable<CommandOutcome> echo_create(std::string name, std::string effect_uri,
                                                   std::optional<std::uint64_t> insert_index,
                                                   std::shared_ptr<std::atomic<int>> runs) {
  // The run count rises only when decoding succeeded. An absent or null insertIndex is written as
  // null.
  ++*runs;
  json::Writer w;
  w.begin_object();
  w.key("name");
  w.string(name);
  w.key("effect_uri");
  w.string(effect_uri);
  w.key("insert_index");
  w.nullable(insert_index);
  w.end_object();
  co_return CommandOutcome::result(w.take());
}

// Answers the index as a bare number text, so "2" is the whole expected result.
boost::asio::awaitable<CommandOutcome> echo_reorder(std::string control_id, std::uint64_t new_index,
                                                    std::shared_ptr<std::atomic<int>> runs) {
  ++*runs;
  co_return CommandOutcome::result(std::to_string(new_index));
}

// The program's table with one row changed.
CommandTable edited_table(std::string_view name, const std::function<void(CommandRow&)>& edit) {
  // Works on a copy of the rows, so the program's own table is left unchanged; a name matching no
  // row leaves the copy as it was.
  std::vector<CommandRow> rows = command_table().rows();
  for (CommandRow& row : rows) {
    if (row.name == name) edit(row);
  }
  return CommandTable(std::move(rows));
}

// The 1 ms sleep makes the throw happen after the coroutine has suspended once, not on the call
// that starts it.
boost::asio::awaitable<CommandOutcome> throwing_body() {
  co_await runtime::sleep_for(std::chrono::milliseconds(1));
  throw std::runtime_error("the body gave up");
}

// Sleeps far longer than any test runs, so only tearing down the runtime ends it.
boost::asio::awaitable<CommandOutcome> endless_body() {
  co_await runtime::sleep_for(std::chrono::hours(1));
  co_return CommandOutcome::null();
}

class CommandDispatchTest : public ::testing::Test {
 protected:
  // Each test calls start() before using harness_.
  CommandDispatchTest() { fake_.start(); }

  // The table and the number of I/O threads are chosen per test.
  void start(CommandTable table = command_table(), std::size_t io_threads = 1) {
    CommandHarness::Options options;
    options.io_threads = io_threads;
    options.resolume_url = fake_.ws_url();
    options.host = host_;
    options.table = std::move(table);
    harness_ = std::make_unique<CommandHarness>(std::move(options));
  }

  // The program's table with echoing bodies on two rows, and get_controls without its body.
  CommandTable echo_table() {
    // get_controls keeps its row but loses its body, so it must answer "not found" like an unknown
    // name.
    CommandTable table = edited_table("get_controls", [](CommandRow& row) { row.body = nullptr; });
    auto runs = body_runs_;
    table.bind("create_control", [runs](CommandCall& c) {
      // Argument positions follow the row's declared order: 0 is name, 1 is effectUri and 2 is
      // insertIndex.
      return echo_create(c.arg<std::string>(0), c.arg<std::string>(1), c.arg<std::optional<std::uint64_t>>(2), runs);
    });
    table.bind("reorder_control", [runs](CommandCall& c) {
      return echo_reorder(c.arg<std::string>(0), c.arg<std::uint64_t>(1), runs);
    });
    return table;
  }

  testing::TempHome home_;
  testing::FakeResolume fake_;
  std::shared_ptr<RecordingHost> host_ = std::make_shared<RecordingHost>();
  std::shared_ptr<std::atomic<int>> body_runs_ = std::make_shared<std::atomic<int>>(0);
  std::unique_ptr<CommandHarness> harness_;
};

TEST_F(CommandDispatchTest, NamesArgumentsAndAnswers) {
  start(echo_table());
  struct Case {
    std::string name;
    CommandPayload payload;
    bool ok;
    std::string expected;  // the result's JSON, or the failure's text
  };
  const std::string missing_url =
      "invalid args `url` for command `connect`: command connect missing required key url";
  // Names match exactly: case and a trailing space matter. A payload that is not an object is read
  // as missing the first key, and a bytes payload gets its own text. Keys no argument reads are
  // ignored even when they hold bad escapes or numbers out of range. A bad value under a key an
  // argument reads is refused. A payload cut off mid-string is answered as missing name, although
  // name comes before the cut.
  const std::vector<Case> cases = {
      {"Connect", CommandPayload::json("{}"), false, "Command Connect not found"},
      {"connect ", CommandPayload::json(R"({"url":"ws://127.0.0.1:1"})"), false, "Command connect  not found"},
      {"", CommandPayload::json("{}"), false, "Command  not found"},
      // A row without a body.
      {"get_controls", CommandPayload::json("{}"), false, "Command get_controls not found"},
      {"connect", CommandPayload::json("{}"), false, missing_url},
      {"connect", CommandPayload::json(R"(["ws://127.0.0.1:1"])"), false, missing_url},
      {"connect", CommandPayload::json(R"("ws://127.0.0.1:1")"), false, missing_url},
      {"connect", CommandPayload::bytes("ws://127.0.0.1:1"), false,
       "invalid args `url` for command `connect`: command connect expected a value for key url but the IPC call "
       "used a bytes payload"},
      {"connect", CommandPayload::json(R"({"url":5})"), false,
       "invalid args `url` for command `connect`: invalid type: integer `5`, expected a string"},
      {"create_control", CommandPayload::json("{}"), false,
       "invalid args `name` for command `create_control`: command create_control missing required key name"},
      {"create_control", CommandPayload::json(R"({"name":"A","effectUri":"effect:///video/Blur","insertIndex":-1})"),
       false, "invalid args `insertIndex` for command `create_control`: invalid value: integer `-1`, expected u64"},
      {"reorder_control", CommandPayload::json(R"({"controlId":"c","newIndex":2.5})"), false,
       "invalid args `newIndex` for command `reorder_control`: invalid type: floating point `2.5`, expected u64"},
      {"create_control", CommandPayload::json(R"({"extra":[1,{"name":"x"}],"name":"","effectUri":"e"})"), true,
       R"({"name":"","effect_uri":"e","insert_index":null})"},
      // A value nobody reads hides no key; one an argument names says why it cannot be read.
      {"create_control", CommandPayload::json(R"({"bad":"\ud800","name":"A","odd":["\x",{"k":"\udc00"}],"effectUri":"e"})"),
       true, R"({"name":"A","effect_uri":"e","insert_index":null})"},
      {"create_control", CommandPayload::json(R"({"name":"A\ud800","effectUri":"e"})"), false,
       "invalid args `name` for command `create_control`: unexpected end of hex escape"},
      {"create_control", CommandPayload::json(R"({"name":"A","effectUri":"e","bad":"\ud800)"), false,
       "invalid args `name` for command `create_control`: command create_control missing required key name"},
      {"create_control", CommandPayload::json(R"({"name":"A","effectUri":"e","insertIndex":null})"), true,
       R"({"name":"A","effect_uri":"e","insert_index":null})"},
      {"create_control", CommandPayload::json(R"({"insertIndex":3,"effectUri":"e","name":"A"})"), true,
       R"({"name":"A","effect_uri":"e","insert_index":3})"},
      {"reorder_control", CommandPayload::json(R"({"controlId":"c","newIndex":2})"), true, "2"},
      // Beyond a double's range: refused where an argument reads it, passed over where none does.
      {"reorder_control", CommandPayload::json(R"({"controlId":"c","newIndex":1e400})"), false,
       "invalid args `newIndex` for command `reorder_control`: number out of range"},
      {"create_control", CommandPayload::json(R"({"x":-1e400,"name":"A","y":[{"z":1e400}],"effectUri":"e"})"), true,
       R"({"name":"A","effect_uri":"e","insert_index":null})"},
      {"disconnect", CommandPayload::json("[]"), true, "null"},
      {"open_settings_window", CommandPayload::json("{}"), true, "null"},
  };
  // Counts the cases expected to reach an echo body, for the check against body_runs_.
  int successes = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("command '" + c.name + "' with " + c.payload.data);
    const Answer answer = harness_->invoke(c.name, c.payload);
    EXPECT_EQ(answer.ok, c.ok);
    EXPECT_EQ(answer.ok ? answer.json : answer.error(), c.expected);
    if (c.ok && (c.name == "create_control" || c.name == "reorder_control")) ++successes;
  }
  // A call refused at its arguments never reached its body.
  EXPECT_EQ(body_runs_->load(), successes);
  // The window's own failure is not the command's.
  EXPECT_EQ(host_->opened.load(), 1);
}

// 8 threads each send 125 calls, 1000 in all, cycling through the mix, with 4 I/O threads serving
// them.
TEST_F(CommandDispatchTest, ManyCallsFromManyThreadsAreAnsweredOnceEach) {
  start(command_table(), 4);
  struct Call {
    const char* name;
    const char* args;
  };
  const std::vector<Call> mix = {
      {"get_connection_status", "{}"},
      {"get_broadcast_state", "{}"},
      {"get_last_unsupported_version", "{}"},
      {"disconnect", "{}"},
      {"Connect", "{}"},
      {"connect", "{}"},
      {"get_composition_tree", "{}"},
      {"list_adopt_candidates", "{}"},
      {"open_settings_window", "{}"},
      {"save_config", "{}"},
  };
  constexpr int kThreads = 8;
  constexpr int kCallsPerThread = 125;
  std::vector<std::vector<std::uint64_t>> ids(kThreads);
  std::atomic<int> settings_answered_late{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCallsPerThread; ++i) {
        // Thread t starts the mix at offset t, so the threads interleave different rows; thread 3,
        // for example, starts with disconnect.
        const Call& call = mix[static_cast<std::size_t>(t + i) % mix.size()];
        const std::uint64_t id = harness_->send(call.name, call.args);
        ids[static_cast<std::size_t>(t)].push_back(id);
        // The outbox is checked right after send returns; a settings call not yet answered there
        // counts as late.
        if (std::string_view(call.name) == "open_settings_window" && !harness_->outbox().answer(id)) {
          ++settings_answered_late;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();

  // All answers are awaited before any counting, so a duplicate answer that came late is still
  // seen.
  for (const auto& per_thread : ids) {
    for (std::uint64_t id : per_thread) {
      ASSERT_TRUE(harness_->wait_answer(id).has_value()) << "call " << id;
    }
  }
  std::size_t answered = 0;
  for (const auto& per_thread : ids) {
    for (std::uint64_t id : per_thread) {
      EXPECT_EQ(harness_->outbox().answers_to(id), 1u) << "call " << id;
      ++answered;
    }
  }
  // 8 × 125 = 1000 calls, each answered.
  EXPECT_EQ(answered, std::size_t{kThreads * kCallsPerThread});
  // The settings window opens on the caller's thread, before the call returns.
  EXPECT_EQ(settings_answered_late.load(), 0);

  // Every disconnect's event leaves before its answer: at the k-th disconnect answer, at least k
  // "disconnected" events have gone out.
  std::size_t events = 0;
  // Walks the deliveries in order, keeping a running count of connection-changed events.
  std::size_t disconnects = 0;
  for (const auto& d : harness_->outbox().deliveries()) {
    if (d.kind == Outbox::Delivery::Kind::Event && d.name == "ovrel:connection-changed") ++events;
    // An answer delivery carries the command's name, which picks out the disconnect answers.
    if (d.kind == Outbox::Delivery::Kind::Answer && d.name == "disconnect") {
      ++disconnects;
      EXPECT_GE(events, disconnects);
    }
  }
  // At least one disconnect must be present, or the ordering check above checked nothing.
  EXPECT_GT(disconnects, 0u);
}

TEST_F(CommandDispatchTest, ABodyThatThrowsOrIsDroppedStillAnswersOnce) {
  // The row gives its body the application handle only.
  CommandTable table = edited_table("create_project", [](CommandRow& row) { row.context = kAppContext; });
  // The runtime turns the exception into an Internal failure that carries its message.
  table.bind("get_controls", [](CommandCall&) { return throwing_body(); });
  table.bind("get_config", [](CommandCall&) { return endless_body(); });
  // The body asks for state that its row's context does not give, and the dispatcher answers with
  // an Internal text instead of running it.
  table.bind("create_project", [](CommandCall& c) { return commands::get_connection_status(c.state()); });
  start(std::move(table));

  EXPECT_EQ(harness_->invoke("create_project", R"({"name":"Show"})").error(),
            "Internal: command create_project takes no application state");

  const Answer thrown = harness_->invoke("get_controls");
  EXPECT_FALSE(thrown.ok);
  EXPECT_EQ(thrown.error(), "Internal: the body gave up");

  // No answer arrives within 50 ms, because the body is asleep.
  const std::uint64_t endless = harness_->send("get_config");
  EXPECT_FALSE(harness_->wait_answer(endless, std::chrono::milliseconds(50)).has_value());
  // The shared outbox outlives the harness, so the answer written during teardown can still be
  // read.
  const std::shared_ptr<testing::OutboxRecorder> outbox = harness_->shared_outbox();
  harness_.reset();  // stops the runtime: the suspended body's task is destroyed with it
  // Destroying the unfinished body yields one final Internal answer, and no other answer is given
  // to that call.
  const std::optional<Answer> dropped = outbox->answer(endless);
  ASSERT_TRUE(dropped.has_value());
  EXPECT_EQ(dropped->error(), "Internal: command get_config ended without an answer");
  EXPECT_EQ(outbox->answers_to(endless), 1u);
}

}  // namespace
}  // namespace ovrel

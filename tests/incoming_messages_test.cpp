/*
 * Tests how the connection's incoming text messages are classified and handled: parameter updates
 * routed to propagation or restore, echoes of the program's own writes, mutation answers,
 * composition broadcasts parsed and queued for the state worker, and everything else forwarded raw
 * to the pages. IncomingFixture builds one ConnectionState whose sinks are recorders: the state
 * worker's queue is a channel the tests drain in order, propagate and restore calls are appended
 * to lists under one mutex, and every broadcast parse passes through a ParseGate that can hold it.
 * Tests either call handle_incoming_text and dispatch_composition_broadcast directly with a
 * session generation, or connect to a fake server and let the connection's reader drive them.
 * Adding to session_gen is how a test makes a reader or a parse stale.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value_to.hpp>

#include "generator/composition_generator.h"
#include "json/reader.h"
#include "resolume/broadcast_dispatch.h"
#include "resolume/connection.h"
#include "resolume/incoming.h"
#include "resolume/subscriptions.h"
#include "runtime/channel.h"
#include "services/incoming_wiring.h"
#include "support/fake_resolume.h"
#include "support/log_capture.h"
#include "support/recording_event_sink.h"
#include "support/runtime_fixture.h"
#include "support/ws_frames.h"

namespace ovrel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Kind = IncomingMessage::Kind;
using testing::FakeResolume;

// ---- Classification ------------------------------------------------------------------------------

IncomingMessage classify_text(std::string_view text) {
  // read_value and finish must both succeed, so text with trailing bytes fails the expectation
  // instead of being classified.
  json::Reader reader(text);
  boost::json::value value;
  EXPECT_TRUE(reader.read_value(value) && reader.finish()) << text;
  return classify_incoming_message(std::move(value));
}

// The defaults describe an Other message: no parameter id, empty text and no error.
struct ClassifyCase {
  const char* text;
  Kind kind;
  std::int64_t param_id = 0;
  const char* field = "";  // the "type" or the mutation's "id"
  std::optional<std::string> error = std::nullopt;
};

// The cases show the order of the tests: an integer id with "value" or "valuenorm" is an update
// even when a type is present; a fractional id or one beyond the int64 range falls through to the
// type tag; "layers" and "columns" together make a broadcast whatever their values; an "error" key
// with a string id makes a mutation answer, which keeps the error only when it is a string.
TEST(IncomingClassification, FirstMatchingTestDecides) {
  const ClassifyCase cases[] = {
      {R"({"id":5,"value":0.5})", Kind::ParameterUpdate, 5},
      {R"({"id":-7,"valuenorm":0.25})", Kind::ParameterUpdate, -7},
      {R"({"id":5,"value":null})", Kind::ParameterUpdate, 5},
      {R"({"id":9223372036854775807,"value":1})", Kind::ParameterUpdate, 9223372036854775807},
      {R"({"type":"parameter_update","id":12,"value":true})", Kind::ParameterUpdate, 12},
      {R"({"id":1.5,"value":1,"type":"parameter_update"})", Kind::TypeTagged, 0, "parameter_update"},
      {R"({"id":9223372036854775808,"value":1,"type":"x"})", Kind::TypeTagged, 0, "x"},
      {R"({"id":"5","value":1})", Kind::Other},
      {R"({"id":5,"type":"sources_update"})", Kind::TypeTagged, 0, "sources_update"},
      {R"({"type":3,"layers":[],"columns":[]})", Kind::CompositionBroadcast},
      {R"({"layers":null,"columns":0,"error":"x","id":"m"})", Kind::CompositionBroadcast},
      {R"({"layers":[]})", Kind::Other},
      {R"({"error":"bad","id":7})", Kind::Other},
      {R"({"error":null,"id":"req-1"})", Kind::MutationResponse, 0, "req-1"},
      {R"({"error":{"code":3},"id":"req-2"})", Kind::MutationResponse, 0, "req-2"},
      {R"({"error":"locked","id":"req-3"})", Kind::MutationResponse, 0, "req-3", "locked"},
      {R"([{"id":5,"value":1}])", Kind::Other},
      {R"("text")", Kind::Other},
      {"42", Kind::Other},
  };
  // All four fields are checked for every case, with the text as the failure message.
  for (const ClassifyCase& c : cases) {
    const IncomingMessage m = classify_text(c.text);
    EXPECT_EQ(m.kind, c.kind) << c.text;
    EXPECT_EQ(m.param_id, c.param_id) << c.text;
    EXPECT_EQ(m.text, c.field) << c.text;
    EXPECT_EQ(m.error, c.error) << c.text;
  }
}

// ---- Fixture: one connection whose state worker queue and propagation are recorders ------------------

struct Applied {
  // broadcast_id is empty for a broadcast recognised without an id; layers counts the parsed
  // composition's layers, and is 0 when it has none.
  std::optional<std::uint64_t> broadcast_id;
  std::uint64_t session_gen = 0;
  std::size_t layers = 0;
  friend bool operator==(const Applied&, const Applied&) = default;
};
// What the state worker's queue would receive, in its order.
using Queued = std::variant<BroadcastEventMessage, Applied>;

// value holds the serialized JSON, so a double such as 0.75 compares as "7.5E-1"; restorations
// leave it empty.
struct Propagation {
  std::string control_id;
  std::string path;
  std::int64_t source_id = 0;
  std::string value;  // as JSON
  friend bool operator==(const Propagation&, const Propagation&) = default;
};

// Holds broadcast parses while closed, so that a test can overtake one.
class ParseGate {
 public:
  // Each call counts itself and wakes waiters before it blocks while the gate is closed, so
  // wait_entered can see that a parse started even while it is held; read_composition then runs
  // outside the lock.
  Result<Composition> read(std::string_view text) {
    {
      std::unique_lock lock(mutex_);
      ++entered_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return open_; });
    }
    return read_composition(text);
  }
  // Closing notifies no one: it holds only parses that enter afterwards, and a parse already past
  // the wait keeps running.
  void close() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  int entered() {
    std::lock_guard lock(mutex_);
    return entered_;
  }
  // Waits up to 20 seconds for the total number of entries since construction, which is why a test
  // that has already seen the connect broadcast waits for 2.
  bool wait_entered(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] { return entered_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = true;
  int entered_ = 0;
};

// Checks the condition before the deadline, so one that already holds returns at once; otherwise
// it polls every 2 ms until limit passes.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Two columns and no groups; only the layer count varies, so Applied.layers tells which broadcast
// reached the queue.
std::string small_composition(int layers) {
  generator::CompositionShape shape;
  shape.layers = layers;
  shape.groups = 0;
  shape.columns = 2;
  return generator::generate_composition(shape);
}

class IncomingFixture : public test::RuntimeFixture {
 public:
  // `read_apart`: broadcasts are read on the blocking pool, as the program does.
  using test::RuntimeFixture::run;

  // Members are built in declaration order, which this list follows: gate_ and the recorders exist
  // before make_sinks captures them and queue_.first, and sinks_ exists before make_services wires
  // the message handler to it. read_apart gives the services a blocking executor for parsing.
  explicit IncomingFixture(bool read_apart = false)
      : queue_(runtime::make_channel<Queued>(1024)),
        sinks_(make_sinks()),
        connection_(make_services(read_apart)),
        subscriptions_(std::make_shared<SubscriptionRegistry>()),
        context_(app_, connection_, subscriptions_) {}

  // The gate is opened first so no held parse can block the teardown; disconnect runs only after a
  // successful connect.
  ~IncomingFixture() override {
    gate_->open();
    if (connected_) run(disconnect(connection_, app_));
  }

  std::shared_ptr<IncomingMessageSinks> make_sinks() {
    auto sinks = std::make_shared<IncomingMessageSinks>();
    // The queue receives an Applied summary in place of the composition, which is dropped here;
    // the sink returns whether the channel took the item, and the channel holds 1024.
    sinks->queue_apply_broadcast = [tx = queue_.first](std::optional<std::uint64_t> id,
                                                       std::unique_ptr<Composition> composition,
                                                       std::uint64_t gen) mutable -> asio::awaitable<bool> {
      const std::size_t layers = composition->layers ? composition->layers->size() : 0;
      Queued item = Applied{id, gen, layers};
      const bool sent = co_await tx.send(std::move(item));
      co_return sent;
    };
    // Every call is recorded, then fails with not_found while fail_propagation_ is set, so a test
    // can check the failure's log line.
    sinks->propagate_parameter = [this](std::string control_id, std::string path, std::int64_t source_id,
                                        boost::json::value value) -> asio::awaitable<Result<void>> {
      std::lock_guard lock(mutex_);
      propagations_.push_back({control_id, path, source_id, boost::json::serialize(value)});
      if (fail_propagation_) co_return AppError::not_found("Control not found: " + control_id);
      co_return Result<void>();
    };
    // Restorations reuse Propagation with an empty value.
    sinks->restore_parameter = [this](std::string control_id, std::string path,
                                      std::int64_t id) -> asio::awaitable<Result<void>> {
      std::lock_guard lock(mutex_);
      restorations_.push_back({control_id, path, id, ""});
      co_return Result<void>();
    };
    // The sink holds its own reference to the gate, so it remains valid for as long as the sink is
    // kept.
    sinks->read_composition = [gate = gate_](std::string_view text) { return gate->read(text); };
    return sinks;
  }

  ConnectionServices make_services(bool read_apart) {
    ConnectionServices services;
    services.executor = runtime_.executor();
    if (read_apart) services.blocking_executor = runtime_.blocking_executor();
    // The connection's monitor events go into the same queue as the applied broadcasts, each
    // tagged with its generation, so one drained list shows their relative order.
    services.mutation_tx = BroadcastEventSender(queue_.first, [](const BroadcastMonitorEvent& event, std::uint64_t gen) {
      return Queued(BroadcastEventMessage{event, gen});
    });
    // The handler is the program's own, over the recording sinks.
    services.on_text_message = make_incoming_message_handler(sinks_);
    // A 10 ms unit keeps reconnects in the fault tests quick.
    services.reconnect_delay_unit = 10ms;
    return services;
  }

  // Everything queued so far, kept in order.
  std::vector<Queued> queued() {
    std::lock_guard lock(mutex_);
    while (std::optional<Queued> item = queue_.second.try_receive()) received_.push_back(std::move(*item));
    return received_;
  }
  std::vector<Applied> applied() {
    std::vector<Applied> out;
    for (const Queued& q : queued()) {
      if (const Applied* a = std::get_if<Applied>(&q)) out.push_back(*a);
    }
    return out;
  }
  std::vector<Propagation> restorations() {
    std::lock_guard lock(mutex_);
    return restorations_;
  }
  std::vector<Propagation> propagations() {
    std::lock_guard lock(mutex_);
    return propagations_;
  }
  // Each event payload is a JSON string holding the raw text, decoded here back to that text.
  std::vector<std::string> forwarded() {
    std::vector<std::string> out;
    for (const auto& event : events_->events()) {
      if (event.name == "resolume-message") out.push_back(boost::json::value_to<std::string>(boost::json::parse(event.payload)));
    }
    return out;
  }

  // Uses the current generation, so only a stale-session test expects false; the ordinal defaults
  // to 1000.
  bool handle(std::string text, std::uint64_t ordinal = 1000) {
    return run(handle_incoming_text(context_, sinks_, connection_.session_gen->load(), ordinal, std::move(text)));
  }
  // Writes the route under the registry's write lock, the same lock the handler's route lookup
  // waits on.
  void add_route(std::int64_t id, std::string control_id, std::string path) {
    run([](SubscriptionRegistry& registry, std::int64_t id, ParameterRoute route) -> asio::awaitable<void> {
      auto routes = co_await registry.routes->write();
      (*routes)[id] = std::move(route);
    }(*subscriptions_, id, ParameterRoute{std::move(control_id), std::move(path)}));
  }
  // Records one written value in the current session's echo ledger, as the program does when it
  // sends a write; the returned value is ignored.
  void set_by_us(std::int64_t id, boost::json::value value) {
    (void)subscriptions_->echoes->record(connection_.session_gen->load(), {WrittenValue{id, std::move(value)}}, {});
  }

  // start returns the fake's port, and 0 means it did not start.
  void connect(FakeResolume& fake) {
    ASSERT_NE(fake.start(), 0);
    Result<void> opened = run(start_connection(fake.ws_url(), connection_, app_, subscriptions_));
    ASSERT_TRUE(opened) << opened.error().display();
    connected_ = true;
  }
  std::uint64_t generation() const { return connection_.session_gen->load(); }

  testing::LogCapture log_{"debug"};
  std::shared_ptr<testing::RecordingEventSink> events_ = std::make_shared<testing::RecordingEventSink>();
  AppHandle app_{events_, nullptr};
  std::shared_ptr<ParseGate> gate_ = std::make_shared<ParseGate>();
  std::mutex mutex_;
  std::vector<Propagation> propagations_;
  std::vector<Propagation> restorations_;
  bool fail_propagation_ = false;
  std::vector<Queued> received_;
  std::pair<runtime::Sender<Queued>, runtime::Receiver<Queued>> queue_;
  std::shared_ptr<IncomingMessageSinks> sinks_;
  ConnectionState connection_;
  std::shared_ptr<SubscriptionRegistry> subscriptions_;
  ConnectionContext context_;
  bool connected_ = false;
};

// ---- Forwarding and logging of what the program does not handle itself -------------------------------

TEST_F(IncomingFixture, TextsTheProgramDoesNotHandleGoToThePagesRaw) {
  // Each text fails every test of an update, a broadcast and a mutation answer, and the first two
  // are not even one JSON value; all five reach the pages unchanged, and only the type-tagged one
  // is also logged.
  const std::vector<std::string> texts = {
      "not json at all",
      R"({"id":1} trailing)",
      R"({"type":"sources_update","value":{}})",
      R"({"error":"bad","id":7})",
      R"([1,2,3])",
  };
  for (const std::string& text : texts) EXPECT_TRUE(handle(text));
  EXPECT_EQ(forwarded(), texts);
  EXPECT_EQ(log_.lines_containing("ws: type-tagged message msg_type=sources_update").size(), 1u);
}

TEST_F(IncomingFixture, MutationAnswersAreLoggedAndNotForwarded) {
  // A null error is logged as an ok answer, and a string error as a warning that carries its text
  // and id.
  EXPECT_TRUE(handle(R"({"error":null,"id":"req-1"})"));
  EXPECT_TRUE(handle(R"({"error":"the composition is locked","id":"req-2"})"));
  EXPECT_TRUE(forwarded().empty());
  EXPECT_TRUE(log_.contains("ws: mutation ok id=req-1"));
  const auto warn = log_.lines_containing("ws: mutation error");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_NE(warn[0].find("WARN"), std::string::npos);
  EXPECT_NE(warn[0].find("id=req-2"), std::string::npos);
  EXPECT_NE(warn[0].find("the composition is locked"), std::string::npos);
}

TEST_F(IncomingFixture, ReceivedTextInLogFieldsIsCutOnACharacterBoundary) {
  // 199 ASCII bytes, then a two-byte character across the 200-byte limit.
  const std::string type = std::string(199, 't') + "\xC3\xA9" + std::string(50, 'u');
  EXPECT_TRUE(handle(R"({"type":")" + type + R"("})"));
  const auto lines = log_.lines_containing("ws: type-tagged message");
  ASSERT_EQ(lines.size(), 1u);
  // The cut keeps the 199 ASCII bytes and drops the whole two-byte character instead of leaving
  // its lead byte.
  EXPECT_NE(lines[0].find("msg_type=" + std::string(199, 't')), std::string::npos);
  EXPECT_EQ(lines[0].find("\xC3"), std::string::npos);
  // "tu" would appear only if the character were removed and the text after it kept, rather than
  // the field ending at the cut.
  EXPECT_EQ(lines[0].find("tu"), std::string::npos);
}

// ---- Parameter updates ---------------------------------------------------------------------------------

TEST_F(IncomingFixture, RoutedUpdateStartsPropagationWithValueElseValuenorm) {
  add_route(11, "ctl-a", "video/effects/blur/amount");
  add_route(12, "ctl-b", "video/opacity");
  // With both keys present, value wins (0.75); with only valuenorm, 0.25 is used. Propagations run
  // in tasks of their own, so the test waits for both and sorts them by source id before
  // comparing.
  EXPECT_TRUE(handle(R"({"type":"parameter_update","id":11,"value":0.75,"valuenorm":0.1})"));
  EXPECT_TRUE(handle(R"({"id":12,"valuenorm":0.25})"));
  ASSERT_TRUE(wait_until([&] { return propagations().size() == 2; }));
  auto calls = propagations();
  std::sort(calls.begin(), calls.end(), [](const auto& a, const auto& b) { return a.source_id < b.source_id; });
  EXPECT_EQ(calls[0], (Propagation{"ctl-a", "video/effects/blur/amount", 11, "7.5E-1"}));
  EXPECT_EQ(calls[1], (Propagation{"ctl-b", "video/opacity", 12, "2.5E-1"}));
  EXPECT_TRUE(forwarded().empty());
  EXPECT_TRUE(log_.contains("ws: parameter_update routed, spawning propagate param_id=11 control_id=ctl-a"));
}

// Updates are read off the text without building the whole message; what that reading turns down goes
// the general way, so a near-update that is not one still reaches the pages raw.
TEST_F(IncomingFixture, NearUpdatesAreForwardedAndRepeatedKeysTakeTheLaterValue) {
  add_route(11, "ctl", "p");
  // Trailing text, a repeated id whose later value is a string, a fractional id, a cut-off value
  // and a misspelled key: each is turned down by the quick reading and so reaches the pages
  // unchanged, although route 11 exists.
  const std::vector<std::string> not_updates = {
      R"({"id":11,"value":0.5} x)",
      R"({"id":11,"value":0.5,"id":"eleven"})",
      R"({"id":11.0,"value":0.5})",
      R"({"id":11,"value":[1,{"a":)",
      R"({"id":11,"valu":0.5})",
  };
  for (const std::string& text : not_updates) EXPECT_TRUE(handle(text));
  EXPECT_EQ(forwarded(), not_updates);

  // The later keys win, so id is 11 and value 2; the nested object's keys do not count.
  EXPECT_TRUE(handle(R"({"id":"x","value":1,"id":11,"value":2,"nested":{"id":3,"value":[4]}})"));
  ASSERT_TRUE(wait_until([&] { return propagations().size() == 1; }));
  EXPECT_EQ(propagations()[0], (Propagation{"ctl", "p", 11, "2"}));
}

TEST_F(IncomingFixture, UpdateWithoutRouteIsForwardedRaw) {
  const std::string text = R"({"id":99,"value":1})";
  EXPECT_TRUE(handle(text));
  EXPECT_EQ(forwarded(), std::vector<std::string>{text});
  EXPECT_TRUE(log_.contains("ws: parameter_update lookup miss, forwarding raw param_id=99"));
  EXPECT_TRUE(propagations().empty());
}

// An update carrying a value the program wrote is its echo however late it comes; one carrying another
// value is a change however soon after the write it comes.
TEST_F(IncomingFixture, AnEchoIsKnownByItsValueNotByItsTime) {
  // All three ids record a write of 0.5; 21 and 22 get 0.5 back and are echoes, 23 gets 0.75 and
  // is a change, and only the change propagates.
  add_route(21, "ctl", "p");
  add_route(22, "ctl", "p");
  add_route(23, "ctl", "p");
  set_by_us(21, 0.5);
  set_by_us(22, 0.5);
  set_by_us(23, 0.5);
  EXPECT_TRUE(handle(R"({"id":21,"value":0.5})"));
  EXPECT_TRUE(handle(R"({"id":22,"value":0.5})"));
  EXPECT_TRUE(handle(R"({"id":23,"value":0.75})"));
  EXPECT_TRUE(log_.contains("ws: parameter_update received param_id=21 is_echo=true"));
  EXPECT_TRUE(log_.contains("ws: parameter_update received param_id=22 is_echo=true"));
  EXPECT_TRUE(log_.contains("ws: parameter_update received param_id=23 is_echo=false"));
  ASSERT_TRUE(wait_until([&] { return !propagations().empty(); }));
  // The pause gives any propagation wrongly started for an echo time to show before the count is
  // checked.
  std::this_thread::sleep_for(50ms);
  const auto calls = propagations();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].source_id, 23);
  EXPECT_TRUE(forwarded().empty());
}

// The echo of a write that Resolume applied after the user's change of that copy: the copy is restored
// to the user's newest value, and the echo goes nowhere else.
TEST_F(IncomingFixture, AnEchoThatLandedOverTheUsersChangeRestoresThatCopy) {
  // 0.7 comes first and propagates as the user's change; the later 0.5 matches the recorded write,
  // so it is an echo that landed over that change, and the copy is restored instead of propagated.
  add_route(61, "ctl", "p");
  set_by_us(61, 0.5);
  EXPECT_TRUE(handle(R"({"id":61,"value":0.7})"));
  EXPECT_TRUE(handle(R"({"id":61,"value":0.5})"));
  ASSERT_TRUE(wait_until([&] { return !restorations().empty(); }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(restorations(), (std::vector<Propagation>{{"ctl", "p", 61, ""}}));
  EXPECT_EQ(propagations(), (std::vector<Propagation>{{"ctl", "p", 61, "7E-1"}}));
}

// Each report of a copy's trigger is the report of one of the program's triggers to that copy while any is
// unmatched, whatever the round's other copies report; beyond those it is the user's tap and propagates at once.
// A subscription's answer for a trigger (no value) is no update and reaches the pages as before.
TEST_F(IncomingFixture, ATriggersReportIsTheProgramsWhileOneOfItsTriggersThereIsUnmatched) {
  // Four copies of one control's trigger and two recorded rounds of written triggers, 62 with 63
  // and 64 with 65, each left unmatched until its copy reports.
  for (std::int64_t id : {62, 63, 64, 65}) add_route(id, "ctl", "go");
  const std::uint64_t session = generation();
  EchoLedger& ledger = *subscriptions_->echoes;
  (void)ledger.record(session, {WrittenValue{62, nullptr}, WrittenValue{63, nullptr}}, {});
  (void)ledger.record(session, {WrittenValue{64, nullptr}, WrittenValue{65, nullptr}}, {});
  // The first report of 62 and the report of 64 each match a written trigger; the second report of
  // 62 finds none left for that copy and propagates at once as a tap with a null value.
  EXPECT_TRUE(handle(R"({"id":62,"value":null})"));
  EXPECT_TRUE(handle(R"({"id":64,"value":null})"));
  EXPECT_TRUE(handle(R"({"id":62,"value":null})"));
  ASSERT_TRUE(wait_until([&] { return !propagations().empty(); }));
  EXPECT_EQ(propagations(), (std::vector<Propagation>{{"ctl", "go", 62, "null"}}));

  // The answer carries an id but no value, so it is no update and goes to the pages unchanged.
  const std::string answer = R"({"type":"parameter_subscribed","path":"/parameter/by-id/62","id":62,"valuetype":"ParamTrigger"})";
  EXPECT_TRUE(handle(answer));
  EXPECT_EQ(forwarded(), std::vector<std::string>{answer});
}

TEST_F(IncomingFixture, FailedPropagationIsLoggedAndTheReaderGoesOn) {
  fail_propagation_ = true;
  add_route(31, "gone", "p");
  EXPECT_TRUE(handle(R"({"id":31,"value":1})"));
  // The handler returns true before the propagation task fails, so the failure shows only in the
  // log line, which names the error, the control and the path.
  ASSERT_TRUE(wait_until([&] { return log_.contains("ws: propagate failed"); }));
  const auto line = log_.lines_containing("ws: propagate failed")[0];
  EXPECT_NE(line.find("Control not found: gone"), std::string::npos);
  EXPECT_NE(line.find("control_id=gone"), std::string::npos);
  EXPECT_NE(line.find("param=p"), std::string::npos);
}

TEST_F(IncomingFixture, StaleSessionStopsTheReaderBeforeAnyHandling) {
  add_route(41, "ctl", "p");
  // After the bump, old_gen is stale: every kind of text is refused with false before any
  // handling, so nothing is forwarded or propagated.
  const std::uint64_t old_gen = generation();
  connection_.session_gen->fetch_add(1);
  for (const char* text : {R"({"id":41,"value":1})", "not json", R"({"type":"x"})"}) {
    EXPECT_FALSE(run(handle_incoming_text(context_, sinks_, old_gen, 1000, text))) << text;
  }
  EXPECT_TRUE(forwarded().empty());
  EXPECT_TRUE(propagations().empty());
}

TEST_F(IncomingFixture, SessionReplacedDuringRouteLookupDropsOnlyThatUpdate) {
  add_route(51, "ctl", "p");
  const std::uint64_t gen = generation();
  // The route lookup waits behind a writer; the session changes meanwhile.
  const bool go_on = run([](IncomingFixture& f, asio::any_io_executor executor, std::uint64_t gen) -> asio::awaitable<bool> {
    auto routes = co_await f.subscriptions_->routes->write();
    runtime::TaskHandle<bool> reading = runtime::spawn(executor, [&f, gen]() {
      return handle_incoming_text(f.context_, f.sinks_, gen, 1000, R"({"id":51,"value":1})");
    });
    const bool seen = co_await test::eventually([&f] { return f.log_.contains("ws: parameter_update received"); });
    EXPECT_TRUE(seen);
    f.connection_.session_gen->fetch_add(1);
    routes.unlock();
    Result<bool> ended = co_await reading.join();
    co_return ended && *ended;
  }(*this, runtime_.executor(), gen));
  EXPECT_TRUE(go_on);
  EXPECT_TRUE(log_.contains(fmt::format(
      "ws: parameter_update abandoned after lookup (stale session) param_id=51 session_gen={} current_gen={}", gen, gen + 1)));
  std::this_thread::sleep_for(50ms);
  // The pause gives a wrongly started propagation time to show.
  EXPECT_TRUE(propagations().empty());
  EXPECT_TRUE(forwarded().empty());
}

// ---- Composition broadcasts ---------------------------------------------------------------------------

// A parse still running when a newer broadcast arrives is aborted; only the newer one is applied.
void newer_broadcast_supersedes_a_parse_still_running(IncomingFixture& f) {
  // With the gate closed, broadcast 1's parse enters and blocks; its task is then read from the
  // parse slot so the test can join it once it is aborted.
  f.gate_->close();
  const std::uint64_t gen = f.generation();
  f.run(dispatch_composition_broadcast(1, f.context_, small_composition(1), gen, f.sinks_));
  ASSERT_TRUE(f.gate_->wait_entered(1));
  std::optional<runtime::TaskHandle<void>> first = f.run([](ConnectionContext& c) -> asio::awaitable<std::optional<runtime::TaskHandle<void>>> {
    auto slot = co_await c.parse_slot->lock();
    co_return slot->task;
  }(f.context_));
  ASSERT_TRUE(first.has_value());

  // Broadcast 2 aborts the held parse; after the gate opens and the first task is joined, only
  // broadcast 2, with its two layers, reaches the queue.
  f.run(dispatch_composition_broadcast(2, f.context_, small_composition(2), gen, f.sinks_));
  EXPECT_TRUE(f.log_.contains("ws: aborted previous broadcast parse (superseded)"));
  f.gate_->open();
  (void)f.run(first->join());
  ASSERT_TRUE(wait_until([&] { return !f.applied().empty(); }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(f.applied(), (std::vector<Applied>{{2, gen, 2}}));
}

TEST_F(IncomingFixture, NewerBroadcastSupersedesAParseStillRunning) {
  newer_broadcast_supersedes_a_parse_still_running(*this);
}

class IncomingReadApart : public IncomingFixture {
 public:
  // read_apart set: broadcasts are parsed on the blocking executor.
  IncomingReadApart() : IncomingFixture(true) {}
};

// Read on the blocking pool, the aborted parse still finishes there with what it owns.
TEST_F(IncomingReadApart, NewerBroadcastSupersedesAParseStillRunning) {
  newer_broadcast_supersedes_a_parse_still_running(*this);
}

TEST_F(IncomingFixture, BroadcastParsedAfterTheSessionChangedIsDropped) {
  // The generation changes while the parse is held, so its result is dropped after parsing and the
  // log line names both generations.
  gate_->close();
  const std::uint64_t gen = generation();
  run(dispatch_composition_broadcast(7, context_, small_composition(1), gen, sinks_));
  ASSERT_TRUE(gate_->wait_entered(1));
  connection_.session_gen->fetch_add(1);
  gate_->open();
  ASSERT_TRUE(wait_until([&] { return log_.contains("ws: dropped stale composition broadcast after parse"); }));
  EXPECT_TRUE(log_.contains(fmt::format("session_gen={} current_gen={}", gen, gen + 1)));
  EXPECT_TRUE(applied().empty());
}

TEST_F(IncomingFixture, StaleReaderLeavesTheSlotOfANewerSessionAlone) {
  // A sleeping task is put into the parse slot with an owner generation five ahead; a dispatch
  // from one generation earlier must leave that task running, start no parse and queue nothing.
  const std::uint64_t newer = generation() + 5;
  runtime::TaskHandle<void> running = runtime::spawn(runtime_.executor(), []() -> asio::awaitable<void> {
    co_await runtime::sleep_for(60s);
  });
  run([](ConnectionContext& c, runtime::TaskHandle<void> task, std::uint64_t gen) -> asio::awaitable<void> {
    auto slot = co_await c.parse_slot->lock();
    slot->owner_gen = gen;
    slot->task = std::move(task);
  }(context_, running, newer));

  run(dispatch_composition_broadcast(3, context_, small_composition(1), newer - 1, sinks_));
  EXPECT_TRUE(log_.contains(fmt::format(
      "ws: stale reader skipped broadcast \u2014 slot owned by newer session session_gen={} owner_gen={}", newer - 1, newer)));
  EXPECT_FALSE(running.is_finished());
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(gate_->entered(), 0);
  EXPECT_TRUE(applied().empty());
  // Aborts the sleeping task so it does not outlast the test.
  running.abort();
}

TEST_F(IncomingFixture, BroadcastThatIsNotACompositionIsLoggedAndDropped) {
  // "layers" is a number, so the parse fails with an error line and nothing is queued.
  run(dispatch_composition_broadcast(std::nullopt, context_, R"({"layers":7,"columns":[]})", generation(), sinks_));
  ASSERT_TRUE(wait_until([&] { return log_.contains("ws: failed to parse composition broadcast"); }));
  EXPECT_NE(log_.lines_containing("ws: failed to parse composition broadcast")[0].find("ERROR"), std::string::npos);
  EXPECT_TRUE(applied().empty());
}

TEST_F(IncomingFixture, UnrecognisedBroadcastIsParsedAndQueuedWithoutId) {
  // A broadcast handled without an id is still parsed and queued, with an empty broadcast_id.
  EXPECT_TRUE(handle(small_composition(3)));
  ASSERT_TRUE(wait_until([&] { return !applied().empty(); }));
  EXPECT_EQ(applied(), (std::vector<Applied>{{std::nullopt, generation(), 3}}));
}

TEST_F(IncomingFixture, ParsedBroadcastReachesTheStateWorkerQueueAsApplyBroadcast) {
  // Uses the program's own sinks over a real mutation channel instead of the recorders, to check
  // the message type and fields the state worker receives.
  auto [tx, rx] = make_mutation_channel();
  const std::shared_ptr<const IncomingMessageSinks> wired = incoming_message_sinks(tx, {});
  run(dispatch_composition_broadcast(9, context_, small_composition(2), generation(), wired));
  std::optional<StateMutation> message = run(rx.receive());
  ASSERT_TRUE(message && message->is<mutation::ApplyBroadcast>());
  const mutation::ApplyBroadcast& apply = message->as<mutation::ApplyBroadcast>();
  EXPECT_EQ(apply.broadcast_id, std::optional<std::uint64_t>(9));
  EXPECT_EQ(apply.session_gen, generation());
  ASSERT_TRUE(apply.composition && apply.composition->layers);
  EXPECT_EQ(apply.composition->layers->size(), 2u);
}

// ---- Against the fake Resolume -------------------------------------------------------------------------

std::vector<BroadcastMonitorEvent> events_of(const std::vector<Queued>& queued, std::uint64_t gen) {
  std::vector<BroadcastMonitorEvent> out;
  for (const Queued& q : queued) {
    if (const auto* e = std::get_if<BroadcastEventMessage>(&q); e != nullptr && e->session_gen == gen) {
      out.push_back(e->event);
    }
  }
  return out;
}

TEST_F(IncomingFixture, TwentyMegabyteBroadcastInContinuationFrames) {
  FakeResolume fake;
  // The composition is shaped to about 20 MiB (20 << 20 bytes); 64 KiB fragments turn it into many
  // continuation frames that the reader must join into one text message.
  const std::string big = generator::generate_composition(generator::shape_for_size(20u << 20));
  ASSERT_TRUE(fake.set_composition(big));
  const std::size_t layers = read_composition(big)->layers->size();
  fake.set_ws_fragment_size(64 * 1024);
  connect(fake);
  const std::uint64_t gen = generation();

  // The composition Resolume sends on connect is text message 1 of the session.
  ASSERT_TRUE(wait_until([&] { return !applied().empty(); }, 60s));
  EXPECT_EQ(applied(), (std::vector<Applied>{{1, gen, layers}}));
  const std::vector<BroadcastMonitorEvent> events = events_of(queued(), gen);
  // The monitor events start with a reset, then the start and the finish of receiving broadcast 1.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[0], BroadcastMonitorEvent::reset());
  EXPECT_EQ(events[1].kind, BroadcastMonitorEvent::Kind::ReceiveStarted);
  EXPECT_EQ(events[1].broadcast_id, 1u);
  EXPECT_EQ(events[2], BroadcastMonitorEvent::receive_finished(1));
  // One received-bytes line shows the fragments were taken as a single message.
  EXPECT_EQ(log_.lines_containing("ws: composition broadcast received bytes=").size(), 1u);
}

TEST_F(IncomingFixture, ParameterUpdateAndBroadcastInOneWriteAreBothHandled) {
  FakeResolume fake;
  connect(fake);
  const std::uint64_t gen = generation();
  // Connect brings three text messages: the composition and two type-tagged ones.
  ASSERT_TRUE(wait_until([&] { return !applied().empty() && forwarded().size() == 2; }));
  add_route(5001, "ctl", "video/opacity");

  // Both frames go out in one write; after the three texts of the connect, the update is text 4
  // and the composition text 5, hence broadcast id 5.
  fake.push_raw(testing::ws_text(R"({"type":"parameter_update","id":5001,"value":0.5})") +
                testing::ws_text(small_composition(4)));
  ASSERT_TRUE(wait_until([&] { return applied().size() == 2 && propagations().size() == 1; }));
  EXPECT_EQ(applied()[1], (Applied{5, gen, 4}));
  EXPECT_EQ(propagations()[0], (Propagation{"ctl", "video/opacity", 5001, "5E-1"}));
  // Still only the connect's two type-tagged messages were forwarded; neither new text was.
  EXPECT_EQ(forwarded().size(), 2u);
}

TEST_F(IncomingFixture, PreviewOfReceivedTextEndsOnACharacterBoundary) {
  FakeResolume fake;
  connect(fake);
  // 199 + 2 + 99 = 300 bytes, with the character across the 200-byte preview limit.
  const std::string text = std::string(199, 'a') + "\xC3\xA9" + std::string(99, 'b');
  ASSERT_EQ(text.size(), 300u);
  // The client can finish its handshake before the fake has taken the session in; push only after that.
  ASSERT_TRUE(wait_until([&] { return fake.ws_connections_accepted() == 1; }));
  fake.push_text(text);
  ASSERT_TRUE(wait_until([&] {
    const auto f = forwarded();
    return std::find(f.begin(), f.end(), text) != f.end();
  }));
  const auto lines = log_.lines_containing("ws: recv bytes=300");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("preview=" + std::string(199, 'a')), std::string::npos);
  EXPECT_EQ(lines[0].find("\xC3"), std::string::npos);
  EXPECT_EQ(lines[0].find("ab"), std::string::npos);
}

TEST_F(IncomingFixture, ParseOverlappingAReconnectIsDroppedAsStale) {
  FakeResolume fake;
  connect(fake);
  ASSERT_TRUE(wait_until([&] { return !applied().empty(); }));
  const std::uint64_t gen = generation();
  // The connect broadcast was the gate's first entry, so the pushed composition is the second;
  // dropping the clients makes the connection reconnect under a new generation while that parse is
  // held.
  gate_->close();
  fake.push_composition();
  ASSERT_TRUE(gate_->wait_entered(2));
  fake.drop_clients();
  ASSERT_TRUE(wait_until([&] { return fake.ws_connections_accepted() == 2 && generation() > gen; }));
  gate_->open();
  EXPECT_TRUE(wait_until([&] {
    return log_.contains(fmt::format("ws: dropped stale composition broadcast after parse session_gen={}", gen));
  }));
  // The held broadcast was text 4 of the old session and must never be applied under that
  // generation.
  for (const Applied& a : applied()) EXPECT_TRUE(a.broadcast_id != 4u || a.session_gen != gen);
}

// Parameter 0 sends an oversized frame and 1 bytes that are no frame; both must end the session
// with a warning and be followed by a second accepted connection.
class SessionEndingFault : public IncomingFixture, public ::testing::WithParamInterface<int> {};

TEST_P(SessionEndingFault, EndsTheSessionWithRecvErrorAndReconnects) {
  FakeResolume fake;
  connect(fake);
  ASSERT_TRUE(wait_until([&] { return !applied().empty(); }));
  if (GetParam() == 0) {
    fake.push_oversized_frame();
  } else {
    fake.push_raw("\x0F\x0F garbage, not a WebSocket frame");
  }
  ASSERT_TRUE(wait_until([&] { return log_.contains("ws: recv error"); }));
  EXPECT_NE(log_.lines_containing("ws: recv error")[0].find("WARN"), std::string::npos);
  EXPECT_TRUE(wait_until([&] { return fake.ws_connections_accepted() == 2; }));
}

INSTANTIATE_TEST_SUITE_P(Faults, SessionEndingFault, ::testing::Values(0, 1),
                         [](const auto& info) { return info.param == 0 ? "Oversized" : "Garbage"; });

}  // namespace
}  // namespace ovrel

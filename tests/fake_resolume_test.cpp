#include "support/fake_resolume.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "support/fake_resolume_lateness.h"

namespace ovrel::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace bj = boost::json;
using tcp = asio::ip::tcp;

struct Reply {
  unsigned status = 0;
  std::string content_type;
  std::string body;
};

Reply call(std::uint16_t port, http::verb method, const std::string& target, const std::string& body = {},
           const std::string& content_type = {}) {
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  http::request<http::string_body> req(method, target, 11);
  req.set(http::field::host, "127.0.0.1");
  if (!content_type.empty()) req.set(http::field::content_type, content_type);
  req.body() = body;
  req.prepare_payload();
  http::write(stream, req);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(stream, buffer, res);
  return {res.result_int(), std::string(res[http::field::content_type]), res.body()};
}

// A WebSocket client whose reads give up after a generous time instead of hanging the test.
class WsClient {
 public:
  explicit WsClient(std::uint16_t port) {
    beast::get_lowest_layer(ws_).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/api/v1");
  }

  std::optional<std::string> read(std::chrono::seconds timeout = std::chrono::seconds(10)) {
    beast::flat_buffer buffer;
    std::optional<std::string> out;
    bool done = false;
    ws_.async_read(buffer, [&](beast::error_code ec, std::size_t) {
      done = true;
      if (!ec) out = beast::buffers_to_string(buffer.data());
    });
    ioc_.restart();
    ioc_.run_for(timeout);
    if (!done) {
      beast::get_lowest_layer(ws_).socket().close();
      ioc_.restart();
      ioc_.run();
    }
    return out;
  }

  // The next message that `wanted` takes (given the message and its "type", if any), skipping others.
  std::optional<bj::object> next_where(const std::function<bool(const bj::object&, const bj::value*)>& wanted) {
    for (int i = 0; i < 50; ++i) {
      const auto text = read();
      if (!text) return std::nullopt;
      bj::value v = bj::parse(*text);
      auto& o = v.as_object();
      if (wanted(o, o.if_contains("type"))) return o;
    }
    return std::nullopt;
  }

  // The next message of this "type" (or, with an empty type, the next composition), skipping others.
  std::optional<bj::object> next(std::string_view type) {
    return next_where([&](const bj::object& o, const bj::value* t) {
      return type.empty() ? (!t && o.contains("layers") && o.contains("columns"))
                          : (t && t->is_string() && t->as_string() == type);
    });
  }

  // The next message about parameters (an answer, an update or an error), skipping pushes.
  std::optional<bj::object> next_about_parameters() {
    return next_where([](const bj::object& o, const bj::value* t) {
      return o.contains("error") || (t && t->is_string() && t->as_string().starts_with("parameter_"));
    });
  }

  void send(const std::string& text) { ws_.write(asio::buffer(text)); }

 private:
  asio::io_context ioc_;
  websocket::stream<beast::tcp_stream> ws_{ioc_};
};

void collect_ids(const bj::value& v, std::multiset<std::int64_t>& ids) {
  if (const auto* o = v.if_object()) {
    if (const auto* id = o->if_contains("id"); id && id->is_int64()) ids.insert(id->as_int64());
    for (const auto& kv : *o) collect_ids(kv.value(), ids);
  } else if (const auto* a = v.if_array()) {
    for (const auto& e : *a) collect_ids(e, ids);
  }
}

const bj::object& last_effect(const bj::value& layer) { return layer.at("video").at("effects").as_array().back().as_object(); }

std::string subscribe_message(std::int64_t id) {
  return R"({"action":"subscribe","parameter":"/parameter/by-id/)" + std::to_string(id) + R"("})";
}
std::string unsubscribe_message(std::int64_t id) {
  return R"({"action":"unsubscribe","parameter":"/parameter/by-id/)" + std::to_string(id) + R"("})";
}
std::string set_message(std::int64_t id, const bj::value& value) {
  return R"({"action":"set","parameter":"/parameter/by-id/)" + std::to_string(id) + R"(","value":)" +
         bj::serialize(value) + "}";
}
std::string trigger_message(std::int64_t id) {
  return R"({"action":"trigger","parameter":"/parameter/by-id/)" + std::to_string(id) + R"("})";
}

class FakeResolumeTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(fake.start(), 0); }

  std::int64_t grouped_layer_id() const {
    return fake.composition().at("layergroups").at(0).at("layers").at(0).at("id").as_int64();
  }
  std::string layer_path(std::int64_t id) const { return "/api/v1/composition/layers/by-id/" + std::to_string(id); }

  FakeResolume fake;
};

// Three parameters under short names: the composition's master and speed, and a trigger of an effect put
// on a layer. A client's parameter messages read as "update master 0.25", "subscribed speed 1", "error".
class FakeResolumeOrderTest : public FakeResolumeTest {
 protected:
  void SetUp() override {
    FakeResolumeTest::SetUp();
    master = fake.composition().at("master").at("id").as_int64();
    speed = fake.composition().at("speed").at("id").as_int64();
    const auto stutter = fake.user_add_effect(layer_path(grouped_layer_id()).substr(7), "Stutter");
    ASSERT_TRUE(stutter);
    retrigger = fake.find_object(*stutter)->at("params").at("Retrigger").at("id").as_int64();
    names = {{master, "master"}, {speed, "speed"}, {retrigger, "retrigger"}};
    ASSERT_TRUE(fake.change_parameter(master, 0.0));
  }

  std::string describe(const std::optional<bj::object>& message) const {
    if (!message) return "nothing";
    if (message->contains("error")) return "error";
    std::ostringstream out;
    out << std::string_view(message->at("type").as_string()).substr(std::string_view("parameter_").size());
    const auto name = names.find(message->at("id").as_int64());
    out << ' ' << (name == names.end() ? "?" : name->second) << ' ';
    const bj::value& value = message->at("value");
    if (value.is_number()) {
      out << value.to_number<double>();
    } else {
      out << bj::serialize(value);
    }
    return out.str();
  }
  // The client's next `count` parameter messages, described.
  std::vector<std::string> next_described(WsClient& client, std::size_t count) const {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < count; ++i) out.push_back(describe(client.next_about_parameters()));
    return out;
  }
  // A client past its connection's pushes, already subscribed to what it is given.
  std::unique_ptr<WsClient> connect(std::initializer_list<std::int64_t> subscribed = {}) {
    auto client = std::make_unique<WsClient>(fake.port());
    EXPECT_TRUE(client->next("effects_update"));
    for (const std::int64_t id : subscribed) {
      client->send(subscribe_message(id));
      EXPECT_TRUE(client->next("parameter_subscribed"));
    }
    return client;
  }

  std::int64_t master = 0;
  std::int64_t speed = 0;
  std::int64_t retrigger = 0;
  std::map<std::int64_t, std::string> names;
};

using Strings = std::vector<std::string>;

// However late the writes are applied, one parameter's reports come in the order applied and carry the values
// applied; a set that changes nothing is applied (and recorded) without a report.
TEST_F(FakeResolumeOrderTest, LateAppliesKeepEachParametersOrderAndValues) {
  const struct {
    const char* name;
    std::chrono::milliseconds apply_delay;
    std::chrono::microseconds apply_cost;
    std::chrono::milliseconds connection_delay;
    std::chrono::microseconds read_pace;
  } cases[] = {
      {"at once", 0ms, 0us, 0ms, 0us},
      {"delay", 150ms, 0us, 0ms, 0us},
      {"cost", 0ms, 40ms, 0ms, 0us},
      {"delay and cost", 100ms, 30ms, 0ms, 0us},
      {"delay, cost, slow link and slow reader", 100ms, 10ms, 100ms, 5ms},
  };
  fake.set_echo_triggers(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fake.change_parameter(master, 0.0));
    fake.clear_records();
    auto setter = connect();
    auto watcher = connect({master});
    fake.set_apply_delay(c.apply_delay);
    fake.set_apply_cost(c.apply_cost);
    fake.delay_connection(c.connection_delay);
    fake.set_read_pace(c.read_pace);
    for (const double value : {0.25, 0.5}) setter->send(set_message(master, value));
    setter->send(trigger_message(retrigger));
    for (const double value : {0.5, 0.75}) setter->send(set_message(master, value));

    EXPECT_EQ(next_described(*setter, 4),
              (Strings{"update master 0.25", "update master 0.5", "update retrigger null", "update master 0.75"}));
    EXPECT_EQ(next_described(*watcher, 3), (Strings{"update master 0.25", "update master 0.5", "update master 0.75"}));
    EXPECT_EQ(fake.client_sets_applied(master), (std::vector<bj::value>{0.25, 0.5, 0.5, 0.75}));
    EXPECT_EQ(fake.client_triggers_applied(retrigger), 1u);
    fake.set_apply_delay(0ms);
    fake.set_apply_cost(0us);
    fake.delay_connection(0ms);
    fake.set_read_pace(0us);
  }
}

// The user's change is applied and reported at once, before a set read earlier that then lands over it: however
// its lateness is given, a set is not applied before the least of it.
TEST_F(FakeResolumeOrderTest, AUsersChangeIsReportedBeforeALateSetThatLandsOverIt) {
  const struct {
    const char* name;
    std::chrono::milliseconds connection_delay;
    std::function<void(FakeResolume&)> make_late;
  } cases[] = {
      {"fast link", 0ms, [](FakeResolume& f) { f.set_apply_delay(500ms); }},
      {"slow link", 100ms, [](FakeResolume& f) { f.set_apply_delay(500ms); }},
      {"seeded range", 0ms, [](FakeResolume& f) { f.set_apply_lateness(500ms, 800ms, 3); }},
      {"schedule", 0ms, [](FakeResolume& f) { f.set_apply_schedule({500ms, 0ms}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fake.change_parameter(master, 0.0));
    auto client = connect({master});
    c.make_late(fake);
    fake.delay_connection(c.connection_delay);
    const std::size_t messages = fake.message_count();
    client->send(set_message(master, 0.25));
    ASSERT_TRUE(fake.wait_for_messages(messages + 1));
    ASSERT_TRUE(fake.change_parameter(master, 0.75));
    EXPECT_EQ(next_described(*client, 2), (Strings{"update master 0.75", "update master 0.25"}));
    EXPECT_EQ(fake.find_parameter(master)->at("value"), 0.25);
    fake.set_apply_delay(0ms);
    fake.set_apply_lateness(0ms, 0ms, 0);
    fake.delay_connection(0ms);
  }
}

// A subscription answered in its turn carries what the client's earlier sets applied; one answered first
// carries the value of the moment it was read, before the sets still waiting.
TEST_F(FakeResolumeOrderTest, SubscriptionsAreAnsweredInTurnOrFirst) {
  using Answers = FakeResolume::SubscriptionAnswers;
  const struct {
    const char* name;
    Answers answers;
    std::chrono::milliseconds apply_delay;
    std::chrono::microseconds apply_cost;
    Strings expected;
  } cases[] = {
      {"in order, late", Answers::InOrder, 300ms, 0us,
       {"update master 0.25", "update master 0.5", "update master 0.75", "subscribed master 0.75"}},
      {"in order, one at a time", Answers::InOrder, 0ms, 200ms,
       {"update master 0.25", "update master 0.5", "update master 0.75", "subscribed master 0.75"}},
      {"first, late", Answers::AnswersFirst, 300ms, 0us,
       {"subscribed master 0", "update master 0.25", "update master 0.5", "update master 0.75"}},
      // The first write costs nothing yet: it is applied when read, before the subscription.
      {"first, one at a time", Answers::AnswersFirst, 0ms, 300ms,
       {"update master 0.25", "subscribed master 0.25", "update master 0.5", "update master 0.75"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fake.change_parameter(master, 0.0));
    auto client = connect();
    fake.set_subscription_answers(c.answers);
    fake.set_apply_delay(c.apply_delay);
    fake.set_apply_cost(c.apply_cost);
    for (const double value : {0.25, 0.5, 0.75}) client->send(set_message(master, value));
    client->send(subscribe_message(master));
    EXPECT_EQ(next_described(*client, 4), c.expected);
    fake.set_apply_delay(0ms);
    fake.set_apply_cost(0us);
  }
  fake.set_subscription_answers(Answers::InOrder);
}

// A repeated subscription is answered or not as asked, whether it waits for its turn or not; the set after it
// shows that nothing else came.
TEST_F(FakeResolumeOrderTest, ARepeatedSubscriptionIsAnsweredOnlyWhenAsked) {
  const struct {
    bool answer_repeated;
    std::chrono::milliseconds apply_delay;
    Strings expected;
  } cases[] = {
      {true, 0ms, {"update master 0.25", "subscribed master 0.25", "subscribed master 0.25", "update master 0.5"}},
      {false, 0ms, {"update master 0.25", "subscribed master 0.25", "update master 0.5"}},
      {true, 200ms, {"update master 0.25", "subscribed master 0.25", "subscribed master 0.25", "update master 0.5"}},
      {false, 200ms, {"update master 0.25", "subscribed master 0.25", "update master 0.5"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.answer_repeated << ", " << c.apply_delay.count() << " ms");
    ASSERT_TRUE(fake.change_parameter(master, 0.0));
    auto client = connect();
    fake.set_answer_repeated_subscriptions(c.answer_repeated);
    fake.set_apply_delay(c.apply_delay);
    client->send(set_message(master, 0.25));
    client->send(subscribe_message(master));
    client->send(subscribe_message(master));
    client->send(set_message(master, 0.5));
    EXPECT_EQ(next_described(*client, c.expected.size()), c.expected);
    fake.set_apply_delay(0ms);
  }
  fake.set_answer_repeated_subscriptions(true);
}

// An unsubscription takes effect when read: a subscription still waiting for its turn is answered but
// reports nothing after.
TEST_F(FakeResolumeOrderTest, AnUnsubscriptionTakesEffectWhenRead) {
  auto client = connect();
  fake.set_apply_delay(300ms);
  client->send(set_message(master, 0.25));
  client->send(subscribe_message(master));
  client->send(unsubscribe_message(master));
  EXPECT_EQ(next_described(*client, 2), (Strings{"update master 0.25", "subscribed master 0.25"}));
  fake.set_apply_delay(0ms);
  ASSERT_TRUE(fake.change_parameter(master, 0.75));
  client->send(set_message(speed, 2.0));
  EXPECT_EQ(describe(client->next_about_parameters()), "update speed 2");
}

// Held reports of clients' writes leave late, after the user's change made later; outside the window
// they leave at once.
TEST_F(FakeResolumeOrderTest, HeldReportsComeAfterLaterOnes) {
  const struct {
    const char* name;
    std::chrono::milliseconds window;
    Strings expected;
  } cases[] = {
      {"held", 10s, {"update master 0.75", "update master 0.25"}},
      {"window over", 0ms, {"update master 0.25", "update master 0.75"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fake.change_parameter(master, 0.0));
    auto client = connect({master});
    fake.hold_client_reports(500ms, c.window);
    const std::size_t messages = fake.message_count();
    client->send(set_message(master, 0.25));
    ASSERT_TRUE(fake.wait_for_messages(messages + 1));
    ASSERT_TRUE(fake.change_parameter(master, 0.75));
    EXPECT_EQ(next_described(*client, 2), c.expected);
    EXPECT_EQ(fake.find_parameter(master)->at("value"), 0.75);
    fake.hold_client_reports(0ms, 0ms);
  }
}

// A parameter's later reports wait behind its held one, as Resolume keeps each parameter's order, even once
// the window is over; another parameter's leave at once.
TEST_F(FakeResolumeOrderTest, AHeldReportKeepsItsParametersLaterOnesBehindIt) {
  ASSERT_TRUE(fake.change_parameter(master, 0.0));
  auto client = connect({master, speed});
  fake.hold_client_reports(500ms, 10s);
  const std::size_t messages = fake.message_count();
  client->send(set_message(master, 0.25));
  ASSERT_TRUE(fake.wait_for_messages(messages + 1));
  fake.hold_client_reports(0ms, 0ms);
  client->send(set_message(speed, 2.5));
  client->send(set_message(master, 0.5));
  EXPECT_EQ(next_described(*client, 3), (Strings{"update speed 2.5", "update master 0.25", "update master 0.5"}));
}

// Messages read while clients are silenced are recorded and applied or dropped, and never answered or
// reported; the user's changes still are. Once the silence is over, everything is answered again.
TEST_F(FakeResolumeOrderTest, SilencedClientsAreNeverAnswered) {
  const struct {
    bool apply;
    Strings after_silence;
  } cases[] = {
      {true, {"update speed 4", "update master 0.5"}},
      {false, {"update master 0.5"}},
  };
  fake.set_echo_triggers(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.apply);
    ASSERT_TRUE(fake.change_parameter(master, 0.0));
    ASSERT_TRUE(fake.change_parameter(speed, 1.0));
    fake.clear_records();
    auto client = connect({master});
    const std::size_t messages = fake.message_count();
    const auto silence_over = std::chrono::steady_clock::now() + 1s;
    fake.silence_clients(1s, c.apply);
    client->send(set_message(master, 0.25));
    client->send(subscribe_message(speed));
    client->send(set_message(12345, 0.5));
    client->send(trigger_message(retrigger));
    ASSERT_TRUE(fake.wait_for_messages(messages + 4));
    EXPECT_EQ(fake.find_parameter(master)->at("value"), c.apply ? 0.25 : 0.0);
    EXPECT_EQ(fake.client_sets_applied(master).size(), c.apply ? 1u : 0u);
    EXPECT_EQ(fake.client_triggers_applied(retrigger), c.apply ? 1u : 0u);
    ASSERT_TRUE(fake.change_parameter(master, 0.75));
    EXPECT_EQ(describe(client->next_about_parameters()), "update master 0.75");

    std::this_thread::sleep_until(silence_over + 100ms);
    client->send(set_message(speed, 3.0));
    EXPECT_EQ(describe(client->next_about_parameters()), "update speed 3");
    // Reported to the client only if the silenced subscription took effect.
    ASSERT_TRUE(fake.change_parameter(speed, 4.0));
    client->send(set_message(master, 0.5));
    EXPECT_EQ(next_described(*client, c.after_silence.size()), c.after_silence);
  }
}

// A dropped client's writes already read still land, and reach the other subscribers when applied.
TEST_F(FakeResolumeOrderTest, ADroppedClientsWaitingWritesStillLand) {
  auto watcher = connect({master});
  auto setter = connect();
  ASSERT_TRUE(fake.wait_for_ws_clients(2));
  const std::uint64_t setter_id = fake.ws_clients().back();
  fake.set_apply_delay(300ms);
  const std::size_t messages = fake.message_count();
  setter->send(set_message(master, 0.25));
  setter->send(set_message(master, 0.5));
  ASSERT_TRUE(fake.wait_for_messages(messages + 2));
  fake.drop_clients(setter_id);
  EXPECT_EQ(next_described(*watcher, 2), (Strings{"update master 0.25", "update master 0.5"}));
  EXPECT_EQ(fake.client_sets_applied(master), (std::vector<bj::value>{0.25, 0.5}));
  EXPECT_EQ(fake.ws_clients().size(), 1u);
}

// The records count clients' writes that were applied, over the WebSocket or REST, and nothing of the
// user's; they are read while the server runs.
TEST_F(FakeResolumeOrderTest, RecordsCountTheClientsAppliedWrites) {
  for (const auto apply_delay : {0ms, 150ms}) {
    SCOPED_TRACE(apply_delay.count());
    fake.clear_records();
    ASSERT_TRUE(fake.change_parameter(master, 0.0));
    ASSERT_TRUE(fake.change_parameter(speed, 1.0));
    auto client = connect();
    fake.set_apply_delay(apply_delay);
    client->send(trigger_message(retrigger));
    client->send(trigger_message(retrigger));
    client->send(set_message(master, 0.25));
    client->send(set_message(master, 0.25));
    client->send(set_message(master, "loud"));
    client->send(set_message(speed, 2.0));
    ASSERT_TRUE(fake.trigger_parameter(retrigger));
    ASSERT_TRUE(fake.change_parameter(master, 0.125));
    EXPECT_EQ(call(fake.port(), http::verb::put, "/api/v1/parameter/by-id/" + std::to_string(master), R"({"value":0.5})",
                   "application/json").status, 204u);
    // The last write's echo: everything before it has been applied.
    while (true) {
      const auto update = client->next("parameter_update");
      ASSERT_TRUE(update);
      if (update->at("id") == speed) break;
    }
    EXPECT_EQ(fake.client_triggers_applied(retrigger), 2u);
    EXPECT_EQ(fake.client_triggers_applied(master), 0u);
    const std::vector<bj::value> sets = fake.client_sets_applied(master);
    ASSERT_EQ(sets.size(), 3u);
    // The REST set is applied when it is read, and so may come before the late WebSocket sets.
    EXPECT_EQ(std::count(sets.begin(), sets.end(), bj::value(0.25)), 2);
    EXPECT_EQ(std::count(sets.begin(), sets.end(), bj::value(0.5)), 1);
    EXPECT_EQ(fake.client_sets_applied(speed), (std::vector<bj::value>{2.0}));
    fake.set_apply_delay(0ms);
  }
}

// A client's writes under every kind of lateness: however each one's lateness is drawn, scheduled or stalled, the
// reports come in the order the writes were sent, each carrying its own value, and then nothing is left pending.
TEST_F(FakeResolumeOrderTest, LateWritesAreAppliedInTheOrderRead) {
  const struct {
    const char* name;
    std::function<void(FakeResolume&)> make_late;
  } cases[] = {
      {"seeded range", [](FakeResolume& f) { f.set_apply_lateness(0ms, 300ms, 7); }},
      {"seeded range and cost", [](FakeResolume& f) {
         f.set_apply_lateness(50ms, 250ms, 11);
         f.set_apply_cost(5ms);
       }},
      // The first write scheduled late, every later one at once: none may pass it.
      {"schedule, late first", [](FakeResolume& f) { f.set_apply_schedule({400ms, 0ms}); }},
      {"schedule, each earlier than the one before", [](FakeResolume& f) {
         f.set_apply_schedule({330ms, 300ms, 270ms, 240ms, 210ms, 180ms, 150ms, 120ms, 90ms, 60ms, 30ms, 0ms});
       }},
      {"seeded range through a stall", [](FakeResolume& f) {
         f.set_apply_lateness(0ms, 100ms, 5);
         f.stall_applying(300ms);
       }},
  };
  fake.set_echo_triggers(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fake.change_parameter(master, 0.0));
    ASSERT_TRUE(fake.change_parameter(speed, 1.0));
    fake.clear_records();
    auto client = connect();
    c.make_late(fake);
    // Binary fractions: each value reads back as written.
    Strings expected;
    std::vector<bj::value> master_sets;
    for (int i = 0; i < 12; ++i) {
      std::ostringstream description;
      const double step = i / 3 + 1;
      if (i % 3 == 0) {
        client->send(set_message(master, step / 16));
        master_sets.emplace_back(step / 16);
        description << "update master " << step / 16;
      } else if (i % 3 == 1) {
        client->send(set_message(speed, 1 + step / 8));
        description << "update speed " << 1 + step / 8;
      } else {
        client->send(trigger_message(retrigger));
        description << "update retrigger null";
      }
      expected.push_back(description.str());
    }
    EXPECT_EQ(next_described(*client, expected.size()), expected);
    EXPECT_EQ(fake.client_sets_applied(master), master_sets);
    EXPECT_TRUE(fake.wait_for_no_pending_client_work());
    fake.set_apply_lateness(0ms, 0ms, 0);
    fake.set_apply_cost(0us);
  }
}

// A stall applies nothing of a client's, however long its writes have waited, while the user's change is applied
// and reported at once; a subscription answered first is answered during it, one answered in order waits its
// turn, even with nothing before it. Ended now or sooner than set, the backlog lands in order at once, each change
// reported, and a write read after goes on at once. Each stall is set long and then cut short: the checks during it
// hold by events.
TEST_F(FakeResolumeOrderTest, AStallHoldsEveryClientsWriteThenAppliesTheBacklogInOrder) {
  using Answers = FakeResolume::SubscriptionAnswers;
  const struct {
    const char* name;
    Answers answers;
    bool subscribe_first;       // the subscription read before the writes of the stall, not after the sets of master
    bool write_waiting_before;  // a set read before the stall, 30 s late
    std::chrono::milliseconds end_after;  // the stall cut to end this long after the checks during it
    Strings during;
    Strings after;
  } cases[] = {
      {"in order, ended now", Answers::InOrder, false, false, 0ms,
       {"update master 0.75"},
       {"update master 0.25", "update retrigger null", "update master 0.5", "subscribed speed 1", "update speed 2"}},
      {"answers first, ended now", Answers::AnswersFirst, false, false, 0ms,
       {"subscribed speed 1", "update master 0.75"},
       {"update master 0.25", "update retrigger null", "update master 0.5", "update speed 2"}},
      {"in order, ending by itself, a write waiting before", Answers::InOrder, false, true, 300ms,
       {"update master 0.75"},
       {"update master 0.125", "update master 0.25", "update retrigger null", "update master 0.5", "subscribed speed 1",
        "update speed 2"}},
      {"answers first, ending by itself, a write waiting before", Answers::AnswersFirst, false, true, 300ms,
       {"subscribed speed 1", "update master 0.75"},
       {"update master 0.125", "update master 0.25", "update retrigger null", "update master 0.5", "update speed 2"}},
      {"in order, nothing waiting before the subscription", Answers::InOrder, true, false, 0ms,
       {"update master 0.75"},
       {"subscribed speed 1", "update master 0.25", "update retrigger null", "update master 0.5", "update speed 2"}},
  };
  fake.set_echo_triggers(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fake.change_parameter(master, 0.0));
    ASSERT_TRUE(fake.change_parameter(speed, 1.0));
    fake.clear_records();
    auto client = connect({master});
    fake.set_subscription_answers(c.answers);
    std::size_t messages = fake.message_count();
    if (c.write_waiting_before) {
      fake.set_apply_delay(30s);
      client->send(set_message(master, 0.125));
      ASSERT_TRUE(fake.wait_for_messages(++messages));
      fake.set_apply_delay(0ms);
    }
    fake.stall_applying(60s);
    if (c.subscribe_first) client->send(subscribe_message(speed));
    client->send(set_message(master, 0.25));
    client->send(trigger_message(retrigger));
    client->send(set_message(master, 0.5));
    if (!c.subscribe_first) client->send(subscribe_message(speed));
    client->send(set_message(speed, 2.0));
    ASSERT_TRUE(fake.wait_for_messages(messages + 5));
    const std::size_t waiting = 4 + (c.write_waiting_before ? 1 : 0) + (c.answers == Answers::InOrder ? 1 : 0);
    EXPECT_EQ(fake.pending_client_work(), waiting);

    ASSERT_TRUE(fake.change_parameter(master, 0.75));
    EXPECT_EQ(next_described(*client, c.during.size()), c.during);
    EXPECT_EQ(fake.find_parameter(master)->at("value"), 0.75);
    EXPECT_EQ(fake.pending_client_work(), waiting);
    EXPECT_TRUE(fake.client_sets_applied(master).empty());

    fake.stall_applying(c.end_after);
    EXPECT_EQ(next_described(*client, c.after.size()), c.after);
    std::vector<bj::value> master_sets{0.25, 0.5};
    if (c.write_waiting_before) master_sets.insert(master_sets.begin(), 0.125);
    EXPECT_EQ(fake.client_sets_applied(master), master_sets);
    EXPECT_EQ(fake.client_triggers_applied(retrigger), 1u);
    EXPECT_EQ(fake.find_parameter(master)->at("value"), 0.5);
    EXPECT_TRUE(fake.wait_for_no_pending_client_work());

    client->send(set_message(master, 1.0));
    EXPECT_EQ(describe(client->next_about_parameters()), "update master 1");
  }
  fake.set_subscription_answers(Answers::InOrder);
}

// Whatever holds a client's work back counts until it is done: a write applied late, a report held, a message on
// a slow link. Once the count is 0 the report has been handed to the socket.
TEST_F(FakeResolumeOrderTest, PendingClientWorkCountsWhatIsStillHeldBack) {
  const struct {
    const char* name;
    std::function<void(FakeResolume&)> hold_back;
  } cases[] = {
      {"write applied late", [](FakeResolume& f) { f.set_apply_delay(1s); }},
      {"report held", [](FakeResolume& f) { f.hold_client_reports(1s, 10s); }},
      {"slow link", [](FakeResolume& f) { f.delay_connection(1s); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fake.change_parameter(master, 0.0));
    auto client = connect();
    ASSERT_TRUE(fake.wait_for_no_pending_client_work());
    EXPECT_EQ(fake.pending_client_work(), 0u);
    c.hold_back(fake);
    const std::size_t messages = fake.message_count();
    client->send(set_message(master, 0.25));
    ASSERT_TRUE(fake.wait_for_messages(messages + 1));
    EXPECT_EQ(fake.pending_client_work(), 1u);
    EXPECT_TRUE(fake.wait_for_no_pending_client_work());
    EXPECT_EQ(describe(client->next_about_parameters()), "update master 0.25");
    EXPECT_EQ(fake.pending_client_work(), 0u);
    fake.set_apply_delay(0ms);
    fake.hold_client_reports(0ms, 0ms);
    fake.delay_connection(0ms);
  }
}

// A round of writes read at once lands in parts of `every` with the pause between them, in the order sent, whatever
// else makes the writes late: no part comes before the pauses ahead of it, and a part's writes come together.
TEST_F(FakeResolumeOrderTest, ARoundOfWritesLandsInPartsWithPausesBetween) {
  const struct {
    const char* name;
    std::size_t every;
    std::chrono::milliseconds pause;
    std::function<void(FakeResolume&)> make_late;
    std::chrono::milliseconds least_lateness;
    std::vector<std::size_t> parts;
  } cases[] = {
      {"two at a time", 2, 300ms, [](FakeResolume&) {}, 0ms, {2, 2, 1}},
      {"one at a time", 1, 200ms, [](FakeResolume&) {}, 0ms, {1, 1, 1, 1, 1}},
      {"three at a time, all after a delay", 3, 300ms, [](FakeResolume& f) { f.set_apply_delay(300ms); }, 300ms, {3, 2}},
      {"two at a time, each drawn late", 2, 300ms, [](FakeResolume& f) { f.set_apply_lateness(0ms, 60ms, 5); }, 0ms,
       {2, 2, 1}},
      {"one at a time, a cost shorter than the pause", 1, 200ms, [](FakeResolume& f) { f.set_apply_cost(50ms); }, 0ms,
       {1, 1, 1, 1, 1}},
      {"every 0: no parts", 0, 2s, [](FakeResolume&) {}, 0ms, {5}},
      {"a pause of 0: no parts", 2, 0ms, [](FakeResolume&) {}, 0ms, {5}},
  };
  const bj::value composition = fake.composition();
  std::vector<std::int64_t> ids{master};
  for (std::size_t i = 0; i < 4; ++i) {
    ids.push_back(composition.at("layers").at(i).at("master").at("id").as_int64());
    names[ids.back()] = "layer" + std::to_string(i + 1);
  }
  // Timers fire a little late: a part may come that much sooner after one that came late.
  constexpr auto kTimerSlack = 40ms;
  const auto ms = [](std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::int64_t id : ids) ASSERT_TRUE(fake.change_parameter(id, 0.0));
    fake.clear_records();
    auto client = connect();
    fake.set_apply_pause(c.every, c.pause);
    c.make_late(fake);
    Strings expected;
    std::vector<bj::value> sent;
    const auto sent_at = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const double value = 0.125 * static_cast<double>(i + 1);
      client->send(set_message(ids[i], value));
      sent.emplace_back(value);
      std::ostringstream description;
      description << "update " << names[ids[i]] << ' ' << value;
      expected.push_back(description.str());
    }
    Strings got;
    std::vector<std::chrono::steady_clock::time_point> arrived;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      got.push_back(describe(client->next_about_parameters()));
      arrived.push_back(std::chrono::steady_clock::now());
    }
    ASSERT_EQ(got, expected);
    // Without parts, "together" only needs to tell the writes from a pause.
    const auto together = c.every > 0 && c.pause > 0ms ? c.pause / 2 : std::chrono::milliseconds(1s);
    std::size_t first = 0;
    for (std::size_t part = 0; part < c.parts.size(); ++part) {
      SCOPED_TRACE(::testing::Message() << "part " << part + 1);
      // Each write's turn is counted from when it was read, after it was sent.
      EXPECT_GE(ms(arrived[first] - sent_at), ms(c.least_lateness + static_cast<int>(part) * c.pause));
      if (part > 0) {
        EXPECT_GE(ms(arrived[first] - arrived[first - 1]), ms(c.pause - kTimerSlack));
      }
      for (std::size_t i = first + 1; i < first + c.parts[part]; ++i) {
        EXPECT_LT(ms(arrived[i] - arrived[i - 1]), ms(together));
      }
      first += c.parts[part];
    }
    EXPECT_EQ(first, ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(fake.client_sets_applied(ids[i]), (std::vector<bj::value>{sent[i]}));
    EXPECT_TRUE(fake.wait_for_no_pending_client_work());
    fake.set_apply_pause(0, 0ms);
    fake.set_apply_delay(0ms);
    fake.set_apply_lateness(0ms, 0ms, 0);
    fake.set_apply_cost(0us);
  }
}

// A write waiting for its part is pending work, and an InOrder subscription waits behind it; a stall holds the parts
// like any write and then applies the backlog at once, in order, whatever its parts.
TEST_F(FakeResolumeOrderTest, WritesWaitingForTheirPartArePendingAndAStallsBacklogLandsAtOnce) {
  auto client = connect();
  ASSERT_TRUE(fake.wait_for_no_pending_client_work());
  fake.set_apply_pause(1, 2s);
  const std::size_t read_before = fake.message_count();
  client->send(set_message(master, 0.25));
  client->send(set_message(master, 0.5));
  client->send(subscribe_message(speed));
  ASSERT_TRUE(fake.wait_for_messages(read_before + 3));
  EXPECT_EQ(describe(client->next_about_parameters()), "update master 0.25");
  EXPECT_EQ(fake.pending_client_work(), 2u) << "the second set and the subscription behind it";
  EXPECT_EQ(next_described(*client, 2), (Strings{"update master 0.5", "subscribed speed 1"}));
  EXPECT_TRUE(fake.wait_for_no_pending_client_work());

  // Pauses far longer than the client's reads wait: the backlog comes whole or the reads give up.
  fake.set_apply_pause(2, 60s);
  fake.stall_applying(60s);
  const std::size_t messages = fake.message_count();
  Strings expected;
  for (int i = 1; i <= 5; ++i) {
    std::ostringstream description;
    description << "update speed " << 1 + i / 8.0;
    client->send(set_message(speed, 1 + i / 8.0));
    expected.push_back(description.str());
  }
  ASSERT_TRUE(fake.wait_for_messages(messages + 5));
  EXPECT_EQ(fake.pending_client_work(), 5u);
  fake.stall_applying(0ms);
  EXPECT_EQ(next_described(*client, expected.size()), expected);
  EXPECT_TRUE(fake.wait_for_no_pending_client_work());
  fake.set_apply_pause(0, 0ms);
}

// A muted parameter's client writes are applied but reported to no one, all of them or as many as asked, an unchanged
// set taking its share; ended, they are reported again. Another parameter's writes are reported throughout.
TEST_F(FakeResolumeOrderTest, MutedClientWritesAreAppliedButNotReported) {
  using Mute = std::function<void(FakeResolume&, std::int64_t master, std::int64_t speed)>;
  const struct {
    const char* name;
    Mute mute;
    std::vector<double> sets;
    Strings expected;
  } cases[] = {
      {"all from now on", [](FakeResolume& f, std::int64_t m, std::int64_t) { f.unreport_client_writes(m); },
       {0.25, 0.5}, {"update speed 2"}},
      {"all from now on, applied late",
       [](FakeResolume& f, std::int64_t m, std::int64_t) {
         f.set_apply_delay(150ms);
         f.unreport_client_writes(m);
       },
       {0.25, 0.5}, {"update speed 2"}},
      {"the next one", [](FakeResolume& f, std::int64_t m, std::int64_t) { f.unreport_client_writes(m, 1); },
       {0.25, 0.5}, {"update master 0.5", "update speed 2"}},
      {"an unchanged set takes its share",
       [](FakeResolume& f, std::int64_t m, std::int64_t) { f.unreport_client_writes(m, 2); },
       {0.25, 0.25, 0.5}, {"update master 0.5", "update speed 2"}},
      {"a count of 0 mutes nothing", [](FakeResolume& f, std::int64_t m, std::int64_t) { f.unreport_client_writes(m, 0); },
       {0.25, 0.5}, {"update master 0.25", "update master 0.5", "update speed 2"}},
      {"a new call replaces the one before",
       [](FakeResolume& f, std::int64_t m, std::int64_t) {
         f.unreport_client_writes(m);
         f.unreport_client_writes(m, 1);
       },
       {0.25, 0.5}, {"update master 0.5", "update speed 2"}},
      {"ended for the parameter",
       [](FakeResolume& f, std::int64_t m, std::int64_t s) {
         f.unreport_client_writes(m);
         f.unreport_client_writes(s);
         f.report_client_writes(m);
       },
       {0.25, 0.5}, {"update master 0.25", "update master 0.5"}},
      {"ended for every parameter",
       [](FakeResolume& f, std::int64_t m, std::int64_t s) {
         f.unreport_client_writes(m);
         f.unreport_client_writes(s, 5);
         f.report_client_writes();
       },
       {0.25, 0.5}, {"update master 0.25", "update master 0.5", "update speed 2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fake.change_parameter(master, 0.0));
    ASSERT_TRUE(fake.change_parameter(speed, 1.0));
    fake.clear_records();
    auto setter = connect();
    auto watcher = connect({master, speed});
    c.mute(fake, master, speed);
    for (const double value : c.sets) setter->send(set_message(master, value));
    setter->send(set_message(speed, 2.0));
    // Answered in its turn: whatever the writes before it made has been sent by then, and a user's change after.
    setter->send(subscribe_message(speed));
    Strings expected = c.expected;
    expected.push_back("subscribed speed 2");
    EXPECT_EQ(next_described(*setter, expected.size()), expected);
    EXPECT_EQ(fake.find_parameter(master)->at("value"), c.sets.back());
    EXPECT_EQ(fake.find_parameter(speed)->at("value"), 2.0);
    EXPECT_EQ(fake.client_sets_applied(master), std::vector<bj::value>(c.sets.begin(), c.sets.end()));
    ASSERT_TRUE(fake.change_parameter(speed, 3.0));
    expected = c.expected;
    expected.push_back("update speed 3");
    EXPECT_EQ(next_described(*watcher, expected.size()), expected);
    fake.report_client_writes();
    fake.set_apply_delay(0ms);
  }
}

// A muted trigger is applied and counted but reported to no one, while another trigger's are; the user's own changes
// of a muted parameter and the answers to subscriptions still come, and its REST sets go unreported too.
TEST_F(FakeResolumeOrderTest, AMutedParametersUserChangesAndAnswersStillCome) {
  const auto second_stutter = fake.user_add_effect(layer_path(grouped_layer_id()).substr(7), "Stutter");
  ASSERT_TRUE(second_stutter);
  const std::int64_t other = fake.find_object(*second_stutter)->at("params").at("Retrigger").at("id").as_int64();
  names[other] = "other";
  fake.set_echo_triggers(true);
  fake.unreport_client_writes(retrigger);
  fake.unreport_client_writes(master);
  auto client = connect({retrigger, other, master});
  auto watcher = connect({retrigger, other, master});
  for (int i = 0; i < 2; ++i) {
    client->send(trigger_message(retrigger));
    client->send(trigger_message(other));
  }
  client->send(set_message(master, 0.25));
  client->send(subscribe_message(master));
  EXPECT_EQ(next_described(*client, 3), (Strings{"update other null", "update other null", "subscribed master 0.25"}));
  EXPECT_EQ(call(fake.port(), http::verb::put, "/api/v1/parameter/by-id/" + std::to_string(master), R"({"value":0.5})",
                 "application/json").status, 204u);
  ASSERT_TRUE(fake.trigger_parameter(retrigger));
  ASSERT_TRUE(fake.change_parameter(master, 0.75));
  const Strings users = {"update retrigger null", "update master 0.75"};
  EXPECT_EQ(next_described(*client, 2), users);
  EXPECT_EQ(next_described(*watcher, 4), (Strings{"update other null", "update other null", users[0], users[1]}));
  EXPECT_EQ(fake.client_triggers_applied(retrigger), 2u);
  EXPECT_EQ(fake.client_triggers_applied(other), 2u);
  EXPECT_EQ(fake.client_sets_applied(master), (std::vector<bj::value>{0.25, 0.5}));

  fake.report_client_writes();
  client->send(trigger_message(retrigger));
  client->send(set_message(master, 1.0));
  EXPECT_EQ(next_described(*client, 2), (Strings{"update retrigger null", "update master 1"}));
  fake.set_echo_triggers(false);
}

// A write's lateness comes from the setting made last: fixed, drawn from a seeded range, or the n-th of a schedule
// (its last entry kept after); turning a range or a schedule off goes back to the fixed delay.
TEST(FakeResolumeLatenessTest, EachWritesLatenessComesFromTheSettingMadeLast) {
  using Lateness = std::vector<std::int64_t>;  // in ms: a failure prints them
  const struct {
    const char* name;
    std::function<void(fake::ApplyLateness&)> set;
    Lateness expected;
  } cases[] = {
      {"fixed", [](fake::ApplyLateness& l) { l.set_fixed(250ms); }, {250, 250, 250}},
      {"schedule, its last kept", [](fake::ApplyLateness& l) { l.set_schedule({300ms, 0ms, 100ms}); },
       {300, 0, 100, 100, 100}},
      {"schedule set again starts again", [](fake::ApplyLateness& l) {
         l.set_schedule({300ms, 0ms});
         l.next();
         l.set_schedule({50ms, 20ms});
       },
       {50, 20, 20}},
      {"a range of one value", [](fake::ApplyLateness& l) { l.set_range(70ms, 70ms, 9); }, {70, 70}},
      {"range turned off", [](fake::ApplyLateness& l) {
         l.set_fixed(40ms);
         l.set_range(100ms, 200ms, 3);
         l.set_range(0ms, 0ms, 3);
       },
       {40, 40}},
      {"schedule turned off", [](fake::ApplyLateness& l) {
         l.set_fixed(40ms);
         l.set_schedule({7ms});
         l.set_schedule({});
       },
       {40, 40}},
      {"schedule after a range", [](fake::ApplyLateness& l) {
         l.set_range(100ms, 200ms, 3);
         l.set_schedule({5ms});
       },
       {5, 5}},
      {"the fixed delay waits while a schedule holds", [](fake::ApplyLateness& l) {
         l.set_schedule({5ms});
         l.set_fixed(900ms);
       },
       {5, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake::ApplyLateness lateness;
    c.set(lateness);
    Lateness got;
    for (std::size_t i = 0; i < c.expected.size(); ++i) got.push_back(lateness.next().count());
    EXPECT_EQ(got, c.expected);
  }
}

// Draws from a range stay within it and reach both ends; the same seed draws the same on every standard library,
// another seed not; setting the range again starts its draws again.
TEST(FakeResolumeLatenessTest, RangeDrawsRepeatWithTheSeed) {
  using Lateness = std::vector<std::int64_t>;  // in ms: a failure prints them
  const auto draws = [](std::chrono::milliseconds low, std::chrono::milliseconds high, std::uint64_t seed,
                        std::size_t count) {
    fake::ApplyLateness lateness;
    lateness.set_range(low, high, seed);
    Lateness out;
    for (std::size_t i = 0; i < count; ++i) out.push_back(lateness.next().count());
    return out;
  };
  const Lateness small = draws(2ms, 5ms, 42, 400);
  EXPECT_EQ(small, draws(2ms, 5ms, 42, 400));
  EXPECT_EQ(small, draws(5ms, 2ms, 42, 400)) << "bounds either way round";
  EXPECT_NE(small, draws(2ms, 5ms, 43, 400));
  std::map<std::int64_t, std::size_t> seen;
  for (const std::int64_t d : small) ++seen[d];
  EXPECT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen.begin()->first, 2);
  EXPECT_EQ(seen.rbegin()->first, 5);

  fake::ApplyLateness again;
  again.set_range(2ms, 5ms, 42);
  again.next();
  again.set_range(2ms, 5ms, 42);
  Lateness restarted;
  for (int i = 0; i < 20; ++i) restarted.push_back(again.next().count());
  EXPECT_EQ(restarted, Lateness(small.begin(), small.begin() + 20));

  const Lateness wide = draws(0ms, 2500ms, 7, 1000);
  EXPECT_TRUE(std::all_of(wide.begin(), wide.end(), [](std::int64_t d) { return d >= 0 && d <= 2500; }));
  // std::mt19937_64 is the same everywhere, and so is the draw: a run's latenesses can be told by its seed.
  EXPECT_EQ(Lateness(wide.begin(), wide.begin() + 5), (Lateness{716, 907, 896, 2202, 1239}));
}


TEST_F(FakeResolumeTest, ProductAnswersTheSettableVersion) {
  const Reply product = call(fake.port(), http::verb::get, "/api/v1/product");
  EXPECT_EQ(product.status, 200u);
  EXPECT_EQ(product.content_type, "application/json");
  EXPECT_EQ(product.body, R"({"name":"Arena","major":7,"minor":23,"micro":2,"revision":51094})");

  fake.set_version(7, 21, 9);
  EXPECT_EQ(call(fake.port(), http::verb::get, "/api/v1/product").body,
            R"({"name":"Arena","major":7,"minor":21,"micro":9,"revision":51094})");
}

TEST_F(FakeResolumeTest, AddedEffectAppearsInBothCopiesOfAGroupedLayerWithFreshIds) {
  const std::int64_t layer = grouped_layer_id();
  std::multiset<std::int64_t> before;
  collect_ids(bj::parse(call(fake.port(), http::verb::get, "/api/v1/composition").body), before);

  const Reply raw = call(fake.port(), http::verb::post, layer_path(layer) + "/effects/video/add",
                         "effect:///video/Wave Warp [Legacy]", "text/plain");
  EXPECT_EQ(raw.status, 400u);
  const Reply added = call(fake.port(), http::verb::post, layer_path(layer) + "/effects/video/add",
                           "effect:///video/Wave%20Warp%20%5BLegacy%5D", "text/plain");
  EXPECT_EQ(added.status, 204u);
  EXPECT_EQ(added.body, "");

  const bj::value composition = bj::parse(call(fake.port(), http::verb::get, "/api/v1/composition").body);
  const bj::value* top = nullptr;
  for (const auto& l : composition.at("layers").as_array()) {
    if (l.at("id") == layer) top = &l;
  }
  ASSERT_NE(top, nullptr);
  const bj::value& grouped = composition.at("layergroups").at(0).at("layers").at(0);
  const bj::object& effect = last_effect(*top);
  EXPECT_EQ(effect, last_effect(grouped));
  EXPECT_EQ(effect.at("name"), "WaveWarpLegacy");
  EXPECT_EQ(effect.at("display_name"), "Wave Warp [Legacy]");
  ASSERT_TRUE(effect.at("bypassed").is_object());

  std::multiset<std::int64_t> fresh;
  collect_ids(effect, fresh);
  EXPECT_GE(fresh.size(), 4u);  // the effect, its bypass and at least one parameter of each group
  for (const std::int64_t id : fresh) {
    EXPECT_EQ(std::to_string(id).size(), 13u) << id;
    EXPECT_EQ(before.count(id), 0u) << id;
    EXPECT_EQ(fresh.count(id), 1u) << id;
  }

  // The layer read by id is the same object.
  const bj::value by_id = bj::parse(call(fake.port(), http::verb::get, layer_path(layer)).body);
  EXPECT_EQ(last_effect(by_id), effect);
}

TEST_F(FakeResolumeTest, FailsTheNextMatchingCallsThenAnswersAgain) {
  const std::string layer = layer_path(grouped_layer_id());
  const std::size_t effects = fake.effects_of(layer.substr(7))->as_array().size();
  ASSERT_GE(effects, 2u);
  fake.fail_next(2, 412, "the composition is locked", request_under("DELETE", "/api/v1/composition"));

  EXPECT_EQ(call(fake.port(), http::verb::get, layer).status, 200u);  // not matched, not counted
  for (int i = 0; i < 2; ++i) {
    const Reply r = call(fake.port(), http::verb::delete_, layer + "/effects/video/1");
    EXPECT_EQ(r.status, 412u);
    EXPECT_EQ(r.content_type, "text/plain");
    EXPECT_EQ(r.body, "the composition is locked");
  }
  EXPECT_EQ(fake.effects_of(layer.substr(7))->as_array().size(), effects);
  EXPECT_EQ(call(fake.port(), http::verb::delete_, layer + "/effects/video/1").status, 204u);
  EXPECT_EQ(fake.effects_of(layer.substr(7))->as_array().size(), effects - 1);
  EXPECT_EQ(call(fake.port(), http::verb::delete_, layer + "/effects/video/9").status, 404u);

  fake.fail_always(request_to("GET", "/api/v1/product"));
  EXPECT_EQ(call(fake.port(), http::verb::get, "/api/v1/product").status, 404u);
  fake.clear_failures();
  EXPECT_EQ(call(fake.port(), http::verb::get, "/api/v1/product").status, 200u);
}

TEST_F(FakeResolumeTest, ParameterPutTakesAParameterObject) {
  const std::int64_t id = fake.composition().at("master").at("id").as_int64();
  const std::string target = "/api/v1/parameter/by-id/" + std::to_string(id);
  const struct {
    std::string target;
    std::string body;
    unsigned status;
    double value_after;
  } cases[] = {
      {target, R"({"value":0.75})", 204, 0.75},
      {target, R"({"value":"loud"})", 204, 0.75},  // wrong type: accepted, nothing changes
      {target, "0.5", 400, 0.75},                   // a bare value is no parameter object
      {target, "{", 400, 0.75},
      {"/api/v1/parameter/by-id/12345", R"({"value":0.5})", 404, 0.75},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(call(fake.port(), http::verb::put, c.target, c.body, "application/json").status, c.status);
    EXPECT_EQ(fake.find_parameter(id)->at("value"), c.value_after);
  }
}

TEST_F(FakeResolumeTest, RecordsTheRequestBytesOfAnAdd) {
  const std::string target = layer_path(grouped_layer_id()) + "/effects/video/add";
  call(fake.port(), http::verb::post, target, "effect:///video/Blur", "text/plain");
  const auto request = fake.wait_for_request(request_to("POST", target));
  ASSERT_TRUE(request);
  EXPECT_EQ(request->body, "effect:///video/Blur");
  EXPECT_EQ(request->header("content-type"), "text/plain");
  EXPECT_EQ(request->header("Content-Length"), "20");
  EXPECT_FALSE(request->websocket_upgrade);
}

TEST_F(FakeResolumeTest, EffectsMaterialiseLate) {
  const std::string layer = layer_path(grouped_layer_id()).substr(7);
  std::size_t pushes = 0;
  for (const EffectArrival arrival : {EffectArrival::WithoutBypassId, EffectArrival::Absent}) {
    SCOPED_TRACE(static_cast<int>(arrival));
    fake.set_effect_arrival(arrival, std::chrono::hours(1));
    const std::size_t count = fake.effects_of(layer)->as_array().size();
    ASSERT_EQ(call(fake.port(), http::verb::post, "/api/v1" + layer + "/effects/video/add", "effect:///video/Mirror").status, 204u);

    const bj::array early = fake.effects_of(layer)->as_array();
    if (arrival == EffectArrival::Absent) {
      EXPECT_EQ(early.size(), count);
    } else {
      ASSERT_EQ(early.size(), count + 1);
      EXPECT_TRUE(early.back().at("id").is_int64());
      EXPECT_FALSE(early.back().at("bypassed").as_object().contains("id"));
    }

    ASSERT_TRUE(fake.wait_for_composition_pushes(pushes + 1));
    fake.materialise_pending_effects();
    ASSERT_TRUE(fake.wait_for_materialised());
    const bj::array late = fake.effects_of(layer)->as_array();
    ASSERT_EQ(late.size(), count + 1);
    EXPECT_EQ(late.back().at("name"), "Mirror");
    EXPECT_TRUE(late.back().at("bypassed").at("id").is_int64());
    // Only the add pushes: a client learns of the materialised effect by reading it again.
    EXPECT_FALSE(fake.wait_for_composition_pushes(pushes + 2, std::chrono::milliseconds(300)));
    pushes = fake.composition_pushes();
  }
}

TEST_F(FakeResolumeTest, UserEditsArePushedLikeAnyStructuralChange) {
  const std::string layer = layer_path(grouped_layer_id()).substr(7);
  const std::size_t count = fake.effects_of(layer)->as_array().size();
  const auto added = fake.user_add_effect(layer, "Mirror", 0);
  ASSERT_TRUE(added);
  const bj::array after_add = fake.effects_of(layer)->as_array();
  ASSERT_EQ(after_add.size(), count + 1);
  EXPECT_EQ(after_add.front().at("id"), *added);
  EXPECT_TRUE(after_add.front().at("bypassed").at("id").is_int64());
  ASSERT_TRUE(fake.wait_for_composition_pushes(1));

  EXPECT_FALSE(fake.user_add_effect(layer, "No Such Effect"));
  EXPECT_FALSE(fake.user_add_effect("/composition/layers/by-id/1", "Mirror"));
  EXPECT_TRUE(fake.user_remove_effect(layer, *added));
  EXPECT_EQ(fake.effects_of(layer)->as_array().size(), count);
  EXPECT_FALSE(fake.user_remove_effect(layer, *added));
  ASSERT_TRUE(fake.wait_for_composition_pushes(2));
  EXPECT_TRUE(fake.requests().empty());
}

// A held call changes nothing until it is released; then it is answered against the composition as it is.
TEST_F(FakeResolumeTest, HeldCallsAreAnsweredOnRelease) {
  const std::int64_t id = fake.composition().at("master").at("id").as_int64();
  const std::string target = "/api/v1/parameter/by-id/" + std::to_string(id);
  fake.hold_requests(request_to("PUT", target));
  Reply reply;
  std::thread caller(
      [&] { reply = call(fake.port(), http::verb::put, target, R"({"value":0.125})", "application/json"); });
  ASSERT_TRUE(fake.wait_for_request(request_to("PUT", target)));
  EXPECT_EQ(call(fake.port(), http::verb::get, "/api/v1/product").status, 200u);
  EXPECT_NE(fake.find_parameter(id)->at("value"), 0.125);
  fake.release_held();
  caller.join();
  EXPECT_EQ(reply.status, 204u);
  EXPECT_EQ(fake.find_parameter(id)->at("value"), 0.125);
}

TEST_F(FakeResolumeTest, ASetThatChangesNothingIsEchoedOnlyWhenAskedTo) {
  const std::int64_t id = fake.composition().at("master").at("id").as_int64();
  const std::string path = "/parameter/by-id/" + std::to_string(id);
  for (const bool echo_unchanged : {false, true}) {
    SCOPED_TRACE(echo_unchanged);
    fake.set_echo_unchanged(echo_unchanged);
    WsClient client(fake.port());
    ASSERT_TRUE(client.next(""));
    client.send(R"({"action":"subscribe","parameter":")" + path + R"("})");
    const auto answer = client.next("parameter_subscribed");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->at("id"), id);
    const bj::value now = answer->at("value");
    client.send(R"({"action":"set","parameter":")" + path + R"(","value":)" + bj::serialize(now) + "}");
    client.send(R"({"action":"set","parameter":")" + path + R"(","value":0.375})");
    const auto update = client.next("parameter_update");
    ASSERT_TRUE(update);
    EXPECT_EQ(update->at("value"), echo_unchanged ? now : bj::value(0.375));
    ASSERT_TRUE(fake.change_parameter(id, now));
  }
}

// A Resolume that lags delays everything it sends a client, in the order it made it: the answer, the echo
// of the client's set, the user's change after it.
TEST_F(FakeResolumeTest, ADelayedConnectionKeepsResolumesOrder) {
  const std::int64_t id = fake.composition().at("master").at("id").as_int64();
  const std::string path = "/parameter/by-id/" + std::to_string(id);
  WsClient client(fake.port());
  ASSERT_TRUE(client.next(""));
  fake.delay_connection(300ms);
  const auto sent = std::chrono::steady_clock::now();
  client.send(R"({"action":"subscribe","parameter":")" + path + R"("})");
  client.send(R"({"action":"set","parameter":")" + path + R"(","value":0.375})");
  ASSERT_TRUE(fake.wait_for_messages(2));
  ASSERT_TRUE(fake.change_parameter(id, 0.625));
  const auto answer = client.next("parameter_subscribed");
  ASSERT_TRUE(answer);
  EXPECT_GE(std::chrono::steady_clock::now() - sent, 300ms);
  const auto echo = client.next("parameter_update");
  const auto change = client.next("parameter_update");
  ASSERT_TRUE(echo && change);
  EXPECT_EQ(echo->at("value"), 0.375);
  EXPECT_EQ(change->at("value"), 0.625);
  fake.delay_connection(0ms);
}

// Each report carries the value its own change applied, whichever of a client's set and the user's change
// lands first: the echo holds the client's value, and a subscriber sees both values, the parameter's final
// one last. Half the rounds change the value the moment the set has been applied.
TEST_F(FakeResolumeTest, AChangeRacingAClientsSetIsReportedWithItsOwnValue) {
  const std::int64_t id = fake.composition().at("master").at("id").as_int64();
  const std::string path = "/parameter/by-id/" + std::to_string(id);
  ASSERT_TRUE(fake.change_parameter(id, 0.0));
  WsClient setter(fake.port());
  WsClient watcher(fake.port());
  ASSERT_TRUE(setter.next(""));
  ASSERT_TRUE(watcher.next(""));
  watcher.send(R"({"action":"subscribe","parameter":")" + path + R"("})");
  ASSERT_TRUE(watcher.next("parameter_subscribed"));
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    // Binary fractions: the values come back exactly as written.
    const double set_value = (round + 1) / 1024.0;
    const double user_value = 0.5 + (round + 1) / 1024.0;
    const std::size_t messages = fake.message_count();
    setter.send(R"({"action":"set","parameter":")" + path + R"(","value":)" + bj::serialize(bj::value(set_value)) + "}");
    if (round % 2 == 1) ASSERT_TRUE(fake.wait_for_messages(messages + 1));
    ASSERT_TRUE(fake.change_parameter(id, user_value));

    const auto echo = setter.next("parameter_update");
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->at("value"), set_value);
    const auto first = watcher.next("parameter_update");
    const auto second = watcher.next("parameter_update");
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->at("value"), second->at("value"));
    EXPECT_EQ(second->at("value"), fake.find_parameter(id)->at("value"));
    if (::testing::Test::HasFailure()) break;
  }
}

// Where Resolume's behaviour is not known, the fake does either: a client's trigger is reported back or
// not; a client's range value is kept as a double or at single precision (the user's keeps its own).
TEST_F(FakeResolumeTest, TriggersAndSinglePrecisionAsAsked) {
  const std::optional<std::int64_t> stutter = fake.user_add_effect(layer_path(grouped_layer_id()).substr(7), "Stutter");
  ASSERT_TRUE(stutter);
  const std::int64_t trigger = fake.find_object(*stutter)->at("params").at("Retrigger").at("id").as_int64();
  const std::int64_t master = fake.composition().at("master").at("id").as_int64();
  const std::string trigger_path = "/parameter/by-id/" + std::to_string(trigger);
  const std::string master_path = "/parameter/by-id/" + std::to_string(master);
  WsClient client(fake.port());
  ASSERT_TRUE(client.next(""));
  client.send(R"({"action":"subscribe","parameter":")" + trigger_path + R"("})");
  const auto answer = client.next("parameter_subscribed");
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->contains("value")) << "a trigger holds no value";
  client.send(R"({"action":"subscribe","parameter":")" + master_path + R"("})");
  ASSERT_TRUE(client.next("parameter_subscribed"));

  for (const bool echo : {false, true}) {
    SCOPED_TRACE(echo);
    fake.set_echo_triggers(echo);
    fake.set_single_precision(echo);
    client.send(R"({"action":"trigger","parameter":")" + trigger_path + R"("})");
    client.send(R"({"action":"set","parameter":")" + master_path + R"(","value":0.1})");
    auto next = client.next("parameter_update");
    ASSERT_TRUE(next);
    if (echo) {
      EXPECT_EQ(next->at("id"), trigger);
      EXPECT_TRUE(next->at("value").is_null());
      next = client.next("parameter_update");
      ASSERT_TRUE(next);
    }
    EXPECT_EQ(next->at("id"), master);
    EXPECT_EQ(next->at("value"), echo ? static_cast<double>(0.1f) : 0.1);
    ASSERT_TRUE(fake.change_parameter(master, 0.3));
    ASSERT_TRUE(client.next("parameter_update"));
  }
  ASSERT_TRUE(fake.trigger_parameter(trigger));
  const auto fired = client.next("parameter_update");
  ASSERT_TRUE(fired);
  EXPECT_EQ(fired->at("id"), trigger);
  EXPECT_TRUE(fired->at("value").is_null());
  ASSERT_TRUE(fake.change_parameter(master, 0.123456789));
  EXPECT_EQ(client.next("parameter_update")->at("value"), 0.123456789) << "the user's change keeps its double";
  fake.set_single_precision(false);
  fake.set_echo_triggers(false);
}

TEST_F(FakeResolumeTest, WebSocketGetsTheCompositionOnConnectAndAfterAStructuralChange) {
  WsClient client(fake.port());
  const auto first = client.read();
  ASSERT_TRUE(first);
  const bj::value pushed = bj::parse(*first);
  EXPECT_FALSE(pushed.as_object().contains("type"));
  EXPECT_TRUE(*first == fake.composition_text());
  EXPECT_EQ(client.read(), R"({"type":"sources_update","value":{}})");
  EXPECT_EQ(client.read(), R"({"type":"effects_update","value":{}})");
  ASSERT_TRUE(fake.wait_for_ws_clients(1));

  const std::int64_t layer = grouped_layer_id();
  ASSERT_EQ(call(fake.port(), http::verb::post, layer_path(layer) + "/effects/video/add", "effect:///video/Strobe").status, 204u);
  const auto after = client.next("");
  ASSERT_TRUE(after);
  EXPECT_EQ(last_effect(after->at("layergroups").at(0).at("layers").at(0)).at("name"), "Strobe");
  EXPECT_EQ(fake.composition_pushes(), 1u);
}

TEST_F(FakeResolumeTest, SetIsAppliedAndEchoedToTheSenderAndSubscribers) {
  const std::int64_t id = fake.composition().at("master").at("id").as_int64();
  const std::string path = "/parameter/by-id/" + std::to_string(id);
  WsClient setter(fake.port());
  WsClient watcher(fake.port());
  ASSERT_TRUE(setter.next(""));
  ASSERT_TRUE(watcher.next(""));

  watcher.send(R"({"action":"subscribe","parameter":")" + path + R"("})");
  const auto subscribed = watcher.next("parameter_subscribed");
  ASSERT_TRUE(subscribed);
  EXPECT_EQ(subscribed->at("path").as_string(), path);
  EXPECT_EQ(subscribed->at("id"), id);
  EXPECT_EQ(subscribed->at("valuetype"), "ParamRange");

  setter.send(R"({"action":"set","parameter":")" + path + R"(","value":0.25})");
  for (WsClient* client : {&setter, &watcher}) {
    const auto update = client->next("parameter_update");
    ASSERT_TRUE(update);
    EXPECT_EQ(update->at("id"), id);
    EXPECT_EQ(update->at("value"), 0.25);
  }
  EXPECT_EQ(fake.find_parameter(id)->at("value"), 0.25);
  EXPECT_TRUE(fake.wait_for_message(action_message("set", path)));

  setter.send(R"({"action":"subscribe","parameter":"/parameter/by-id/1"})");
  const auto error = setter.read();
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, R"({"path":"/parameter/by-id/1","error":"Invalid parameter path"})");
}

TEST_F(FakeResolumeTest, WebSocketFaultsBreakTheClientsRead) {
  const struct {
    const char* name;
    std::function<void(FakeResolume&, std::uint64_t)> fault;
  } cases[] = {
      {"close mid-message", [](FakeResolume& f, std::uint64_t c) { f.close_mid_message(c); }},
      {"drop", [](FakeResolume& f, std::uint64_t c) { f.drop_clients(c); }},
      {"oversized frame", [](FakeResolume& f, std::uint64_t c) { f.push_oversized_frame(c, std::uint64_t{1} << 62); }},
      {"close frame", [](FakeResolume& f, std::uint64_t c) { f.close_clients(1001, c); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WsClient client(fake.port());
    ASSERT_TRUE(client.next("effects_update"));
    ASSERT_TRUE(fake.wait_for_ws_clients(1));
    const std::uint64_t id = fake.ws_clients().back();
    fake.push_text("not json {", id);
    EXPECT_EQ(client.read(), "not json {");
    c.fault(fake, id);
    EXPECT_EQ(client.read(), std::nullopt);
  }
}

// A stopped reader still takes the message its waiting read gets, and nothing after it until it resumes.
TEST_F(FakeResolumeTest, AStoppedReaderTakesOnlyTheMessageItsWaitingReadGets) {
  const std::int64_t master = fake.composition().at("master").at("id").as_int64();
  WsClient client(fake.port());
  ASSERT_TRUE(client.next("effects_update"));
  ASSERT_TRUE(fake.wait_for_ws_clients(1));
  const std::size_t before = fake.message_count();
  fake.stop_reading();
  for (const double value : {0.25, 0.5, 0.75}) client.send(set_message(master, value));
  ASSERT_TRUE(fake.wait_for_messages(before + 1));
  // Runs on the server's thread, after the read that took the first message: no read is left to take more.
  fake.stop_reading();
  EXPECT_EQ(fake.message_count(), before + 1);
  EXPECT_EQ(fake.find_parameter(master)->at("value"), 0.25);

  fake.resume_reading();
  ASSERT_TRUE(fake.wait_for_messages(before + 3));
  EXPECT_EQ(fake.find_parameter(master)->at("value"), 0.75);
}

TEST_F(FakeResolumeTest, RefusesConnectionsOnDemand) {
  fake.refuse_connections(true);
  asio::io_context ioc;
  tcp::socket socket(ioc);
  beast::error_code ec;
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), fake.port()), ec);
  EXPECT_EQ(ec, asio::error::connection_refused);

  fake.refuse_connections(false);
  EXPECT_EQ(call(fake.port(), http::verb::get, "/api/v1/product").status, 200u);
}

}  // namespace
}  // namespace ovrel::testing

// The host side of the pages' bridge: replies, events, grants, reloads and closed windows.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <deque>
#include <regex>
#include <string>

#include "app/bridge/page_bridge.h"
#include "app/bridge/page_message.h"
#include "app/bridge/receive_script.h"
#include "app/context/app_context.h"
#include "app/pages/asset_table.h"
#include "support/log_capture.h"

namespace ovrel::bridge {
namespace {

namespace bj = boost::json;

// The main thread's queue, run by hand so each interleaving is written as it happens.
struct QueuedPoster : MainThreadPoster {
  // Work posted to the main thread waits here until run() is called, so a test decides exactly
  // when replies and events reach the windows.
  std::deque<std::function<void()>> queue;
  void post(std::function<void()> work) override { queue.push_back(std::move(work)); }
  // run() drains in FIFO order and loops until the deque is empty, so work that a drained item
  // posts also runs before it returns.
  void run() {
    while (!queue.empty()) {
      // The item is moved out and popped before it is called, so the deque stays consistent if the
      // work posts more items.
      auto work = std::move(queue.front());
      queue.pop_front();
      work();
    }
  }
};

// A fake window that records every script, title and minimum size the bridge pushes to it; both
// setters always succeed.
struct RecordingWindow : BridgeWindow {
  explicit RecordingWindow(std::string label) : label_(std::move(label)) {}
  std::string label() const override { return label_; }
  void run_script(std::string script) override { scripts.push_back(std::move(script)); }
  Result<void> set_title(std::string title) override {
    titles.push_back(title);
    return {};
  }
  Result<void> set_min_size(unsigned width, unsigned height) override {
    sizes.emplace_back(width, height);
    return {};
  }
  // The messages the page received, parsed back the way the page does it.
  std::vector<bj::object> received() const {
    // Each recorded script must be exactly one receive call with one string literal, and a
    // mismatch fails the test and shows the script.
    std::vector<bj::object> out;
    static const std::regex call(R"(^window\.__ovrelReceive\(("(?:[^"\\]|\\.)*")\)$)");
    for (const std::string& s : scripts) {
      std::smatch m;
      EXPECT_TRUE(std::regex_match(s, m, call)) << s;
      bj::value literal = bj::parse(m[1].str());  // a JS string literal of ours is also a JSON string
      // The unwrapped string is itself JSON, and as_object() throws unless the page would get an
      // object, so tests compare structure rather than text.
      out.push_back(bj::parse(literal.as_string()).as_object());
    }
    return out;
  }
  std::string label_;
  std::vector<std::string> scripts;
  std::vector<std::string> titles;
  std::vector<std::pair<unsigned, unsigned>> sizes;
};

// A command the bridge handed to the host, kept so a test can answer it later and in any order
// through done.
struct HeldCall {
  std::string command;
  bj::value args;
  std::function<void(CommandAnswer)> done;
};

class PageBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The handler only records the call and answers nothing, which lets tests interleave answers
    // with events, reloads and detaches.
    bridge = std::make_shared<PageBridge>(context, poster, [this](std::string c, bj::value a, auto done) {
      calls.push_back({std::move(c), std::move(a), std::move(done)});
    });
    // Both windows are attached before any test runs; each test addresses them by these ids.
    main_id = bridge->attach(main);
    settings_id = bridge->attach(settings);
  }
  // Messages default to the index page's URI, so the settings window's messages must pass the
  // settings page URI.
  void post(PageBridge::WindowId id, std::string_view text, std::string_view uri = "ovrel://localhost/index.html") {
    bridge->on_message(id, uri, text);
  }

  // The real embedded pages build the context, so grants and version are the built-in ones; the
  // dereference assumes the build succeeds.
  AppContext context = *build_app_context(pages::embedded_pages());
  std::shared_ptr<QueuedPoster> poster = std::make_shared<QueuedPoster>();
  std::vector<HeldCall> calls;
  std::shared_ptr<PageBridge> bridge;
  // The labels matter because grants are looked up by window label, and the "other" window in one
  // test holds none.
  std::shared_ptr<RecordingWindow> main = std::make_shared<RecordingWindow>("main");
  std::shared_ptr<RecordingWindow> settings = std::make_shared<RecordingWindow>("settings");
  PageBridge::WindowId main_id = 0, settings_id = 0;
};

TEST_F(PageBridgeTest, ACommandIsAnsweredOnceWithItsResultOrItsPlainError) {
  post(main_id, R"({"kind":"invoke","callId":1,"pageLoadId":"p1","command":"get_controls","args":{"a":1}})");
  post(main_id, R"({"kind":"invoke","callId":2,"pageLoadId":"p1","command":"x"})");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].command, "get_controls");
  EXPECT_EQ(calls[0].args, bj::parse(R"({"a":1})"));
  // A call without args reaches the handler as an empty object, not null.
  EXPECT_EQ(calls[1].args, bj::object());
  // Answering the second call first shows replies go out in answer order, each carrying its own
  // callId and pageLoadId.
  calls[1].done({false, "Command x not found"});
  // A success's text is JSON and is embedded as the reply's value, while a failure's text becomes
  // the error string as it stands.
  calls[0].done({true, R"([{"id":"c"}])"});
  // Nothing reaches the window until the posted work runs.
  poster->run();
  auto got = main->received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], bj::parse(R"({"kind":"reply","callId":2,"pageLoadId":"p1","ok":false,"error":"Command x not found"})"));
  EXPECT_EQ(got[1], bj::parse(R"({"kind":"reply","callId":1,"pageLoadId":"p1","ok":true,"value":[{"id":"c"}]})"));
}

TEST_F(PageBridgeTest, AnEventEmittedBeforeAnAnswerArrivesBeforeIt) {
  // The listen gets a reply of its own, so three messages arrive: that reply, the event, then the
  // command's reply.
  post(main_id, R"({"kind":"listen","callId":1,"pageLoadId":"p","event":"ovrel:control-created"})");
  poster->run();
  post(main_id, R"({"kind":"invoke","callId":2,"pageLoadId":"p","command":"create_control","args":{}})");
  // emit_later queues the event behind work already posted, and the answer is queued after it, so
  // the page sees the event first.
  bridge->emit_later("ovrel:control-created", R"({"id":"c"})");
  calls[0].done({true, R"({"id":"c"})"});
  poster->run();
  auto got = main->received();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1].at("kind"), "event");
  EXPECT_EQ(got[1].at("payload"), bj::parse(R"({"id":"c"})"));
  EXPECT_EQ(got[2].at("callId"), 2);
}

TEST_F(PageBridgeTest, EventsReachOnlyWindowsThatListen) {
  post(main_id, R"({"kind":"listen","callId":1,"pageLoadId":"p","event":"a"})");
  post(settings_id, R"({"kind":"listen","callId":1,"pageLoadId":"s","event":"a"})", "ovrel://localhost/settings.html");
  post(settings_id, R"({"kind":"listen","callId":2,"pageLoadId":"s","event":"b"})", "ovrel://localhost/settings.html");
  post(settings_id, R"({"kind":"unlisten","callId":3,"pageLoadId":"s","event":"b"})", "ovrel://localhost/settings.html");
  poster->run();
  // The listen and unlisten replies are cleared so only events are counted.
  main->scripts.clear();
  settings->scripts.clear();
  // These emits deliver without running the queue. main listens to a only; settings listened to a
  // and b but dropped b; no one listens to the third name.
  bridge->emit("a", "1");
  bridge->emit("b", "2");
  bridge->emit("resolume-message", "\"flood\"");
  EXPECT_EQ(main->received().size(), 1u);
  ASSERT_EQ(settings->received().size(), 1u);
  EXPECT_EQ(settings->received()[0].at("event"), "a");
}

TEST_F(PageBridgeTest, HostOperationsFollowTheWindowsGrants) {
  // setTitle and setMinSize are granted to main only, appVersion answers with the context version,
  // and a label without grants is refused even listen.
  post(main_id, R"({"kind":"op","op":"setTitle","callId":1,"pageLoadId":"p","title":"Ovrel - Show A"})");
  post(settings_id, R"({"kind":"op","op":"setTitle","callId":1,"pageLoadId":"s","title":"x"})",
       "ovrel://localhost/settings.html");
  post(main_id, R"({"kind":"op","op":"setMinSize","callId":2,"pageLoadId":"p","width":648,"height":500})");
  post(main_id, R"({"kind":"op","op":"appVersion","callId":3,"pageLoadId":"p"})");
  auto other = std::make_shared<RecordingWindow>("other");
  auto other_id = bridge->attach(other);
  post(other_id, R"({"kind":"listen","callId":1,"pageLoadId":"o","event":"a"})");
  post(other_id, R"({"kind":"invoke","callId":2,"pageLoadId":"o","command":"get_controls"})");
  poster->run();
  EXPECT_EQ(main->titles, std::vector<std::string>{"Ovrel - Show A"});
  EXPECT_TRUE(settings->titles.empty());
  EXPECT_EQ(main->sizes, (std::vector<std::pair<unsigned, unsigned>>{{648, 500}}));
  auto got = main->received();
  // The third reply on main is the appVersion answer, after the two op replies.
  EXPECT_EQ(got[2].at("value"), "1.1.1");
  // The settings window's setTitle is refused with ok false, and no title is applied.
  EXPECT_EQ(settings->received()[0].at("ok"), false);
  // The first reply to other answers its listen, refused because its label holds no grant.
  EXPECT_EQ(other->received()[0].at("ok"), false);
  // Its invoke still reaches the handler, so the one held call is the one from other.
  EXPECT_EQ(calls.size(), 1u) << "commands are open to every window";
}

TEST_F(PageBridgeTest, AnswersForAReloadedOrClosedPageAreDropped) {
  post(main_id, R"({"kind":"invoke","callId":1,"pageLoadId":"old","command":"get_controls"})");
  post(settings_id, R"({"kind":"invoke","callId":1,"pageLoadId":"s","command":"get_config"})",
       "ovrel://localhost/settings.html");
  post(main_id, R"({"kind":"listen","callId":2,"pageLoadId":"old","event":"a"})");
  poster->run();
  main->scripts.clear();
  // page_started marks a new load of main, so answers and listeners tied to the old pageLoadId no
  // longer apply.
  bridge->page_started(main_id);
  // detach forgets settings, so its pending answer has nowhere to go.
  bridge->detach(settings_id);
  calls[0].done({true, "[]"});
  calls[1].done({true, "{}"});
  poster->run();
  // The listen from the old load went with page_started, so this event is not delivered either.
  bridge->emit("a", "1");
  EXPECT_TRUE(main->scripts.empty());
  EXPECT_TRUE(settings->scripts.size() == 0);
}

// A call whose args are `depth` arrays deep, the page's own ids last as the page writes them.
std::string nested_call(int call_id, std::size_t depth) {
  // Writes depth opening brackets, then depth closing ones, then the ids, so the bridge must find
  // callId and pageLoadId after a part it may refuse to read.
  return R"({"kind":"invoke","command":"get_controls","args":{"deep":)" + std::string(depth, '[') +
         std::string(depth, ']') + R"(},"callId":)" + std::to_string(call_id) + R"(,"pageLoadId":"p"})";
}

TEST_F(PageBridgeTest, ALoneSurrogateEscapeReadsAsTheReplacementCharacter) {
  struct Case {
    std::string escaped;   // as JSON.stringify writes it
    std::string expected;  // the text the command receives
  };
  // A lone high or low surrogate becomes U+FFFD, a valid pair after a lone high surrogate still
  // decodes, and an escaped backslash leaves the text literal.
  const std::vector<Case> cases = {
      {R"(a\ud800b)", "a\uFFFDb"},
      {R"(\udc00)", "\uFFFD"},
      {R"(\ud800\ud800\udc00)", "\uFFFD\U00010000"},
      {R"(\udc00\ud83d\ude00\ud83d)", "\uFFFD\U0001F600\uFFFD"},
      {R"(\\ud800)", R"(\ud800)"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Each case becomes the newName of its own call, with callId i+1 so answers stay apart.
    post(main_id, R"({"kind":"invoke","command":"rename_target","args":{"controlId":"c","newName":")" +
                      cases[i].escaped + R"("},"callId":)" + std::to_string(i + 1) + R"(,"pageLoadId":"p"})");
  }
  ASSERT_EQ(calls.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(calls[i].args.at("newName").as_string(), cases[i].expected) << cases[i].escaped;
    // Every call is answered, so the reply count confirms none was refused.
    calls[i].done({true, "null"});
  }
  poster->run();
  EXPECT_EQ(main->received().size(), cases.size());
}

TEST_F(PageBridgeTest, AMessageThatCannotBeReadIsAnsweredWhenItsIdsCanBeFound) {
  testing::LogCapture log("warn");
  // Counting the message and args as two levels, depth kMaxMessageDepth-2 reaches exactly the
  // limit and is accepted, and one more level exceeds it.
  post(main_id, nested_call(1, kMaxMessageDepth - 2));  // the message and its args are two levels of it
  post(main_id, nested_call(2, kMaxMessageDepth - 1));
  // A depth far past the limit still yields a reply, so the ids are found without reading the
  // whole nest.
  post(main_id, nested_call(3, 100000));
  // The args hold bytes that are not valid UTF-8, so the read fails, but callId and pageLoadId
  // stay readable and an error reply goes back.
  post(main_id, "{\"kind\":\"invoke\",\"command\":\"x\",\"args\":{\"a\":\"\xff\x01\"},\"callId\":4,\"pageLoadId\":\"p\"}");
  poster->run();
  ASSERT_EQ(calls.size(), 1u);
  // The accepted call's deep array holds one nested array at its top level.
  EXPECT_EQ(calls[0].args.at("deep").as_array().size(), 1u);
  auto got = main->received();
  ASSERT_EQ(got.size(), 3u);
  const std::string too_deep = "The host could not read the message: it is nested deeper than " +
                               std::to_string(kMaxMessageDepth) + " levels";
  // Replies come in message order, because only call 1 waits on the handler and it is never
  // answered.
  EXPECT_EQ(got[0], bj::parse(R"({"kind":"reply","callId":2,"pageLoadId":"p","ok":false,"error":")" + too_deep + "\"}"));
  EXPECT_EQ(got[1].at("callId"), 3);
  EXPECT_EQ(got[1].at("error").as_string(), too_deep);
  EXPECT_EQ(got[2].at("callId"), 4);
  EXPECT_EQ(got[2].at("pageLoadId"), "p");
  EXPECT_EQ(got[2].at("ok"), false);
  // Each of the three unreadable messages logs one warning.
  EXPECT_EQ(log.lines_containing("could not be read").size(), 3u);
}

TEST_F(PageBridgeTest, AMessageWithoutAReadableCallIdIsLoggedOnceAndDropped) {
  // Each message lacks a callId usable for a reply: not JSON, broken JSON, a string id, no id, a
  // top-level array, or a nest too deep before the id.
  const std::vector<std::string> messages = {
      "not json",
      R"({"kind":"invoke","command":"x","args":{"a":tru},"callId":1,"pageLoadId":"p"})",
      R"({"kind":"invoke","command":"x","callId":"1","pageLoadId":"p"})",
      R"({"kind":"invoke","command":"x","pageLoadId":"p"})",
      R"([{"callId":1,"pageLoadId":"p"}])",
      std::string(R"({"kind":"invoke","args":)") + std::string(200, '[') + R"(,"callId":1})",
  };
  for (const std::string& message : messages) {
    // A fresh capture per message shows each is logged exactly once.
    testing::LogCapture log("warn");
    post(main_id, message);
    poster->run();
    EXPECT_EQ(log.lines().size(), 1u) << message;
  }
  EXPECT_TRUE(calls.empty());
  EXPECT_TRUE(main->scripts.empty());
}

TEST_F(PageBridgeTest, MessagesFromOtherDocumentsAreDropped) {
  // None of these is the localhost host of the ovrel scheme, including a host that only begins
  // with it, so nothing is dispatched or answered.
  for (std::string_view uri : {"https://example.test/index.html", "about:blank", "ovrel://evil/index.html",
                               "ovrel://localhost.evil/index.html"}) {
    post(main_id, R"({"kind":"invoke","callId":1,"pageLoadId":"p","command":"delete_control"})", uri);
  }
  poster->run();
  EXPECT_TRUE(calls.empty());
  EXPECT_TRUE(main->scripts.empty());
}

TEST(ReceiveScriptTest, HostileTextStaysText) {
  struct Case {
    std::string text;
  };
  // Covers quotes, backslashes, markup, the line and paragraph separators, control bytes, invalid
  // UTF-8 and an inline handler attribute.
  const std::string hostile[] = {
      "\"quoted\"", "back\\slash", "</script><script>alert(1)</script>", "line\u2028sep\u2029para",
      "ctl\x01\n\r\t\x7f", std::string("bad\xff\xfe utf8 \xc3", 12), "<img src=x onerror=\"window.__hit=1\">",
  };
  for (const std::string& text : hostile) {
    std::string literal = js_string_literal(text);
    // The literal may hold no '<', no raw U+2028 and no byte below 0x20, so it stays one line of
    // plain script text.
    EXPECT_EQ(literal.find('<'), std::string::npos) << text;
    EXPECT_EQ(literal.find("\u2028"), std::string::npos) << text;
    for (char c : literal) EXPECT_GE(static_cast<unsigned char>(c), 0x20) << text;
    bj::value back = bj::parse(literal);  // the page sees exactly the text (invalid bytes as U+FFFD)
    std::string expected = text;
    // The length 12 keeps the trailing bytes, and each invalid byte, including the lone trailing
    // lead byte, reads back as one U+FFFD.
    if (text.starts_with("bad")) expected = "bad\uFFFD\uFFFD utf8 \uFFFD";
    EXPECT_EQ(back.as_string(), expected) << text;
  }
  // receive_call wraps the message as the one argument of window.__ovrelReceive, the form
  // received() parses back.
  EXPECT_EQ(receive_call("{}"), "window.__ovrelReceive(\"{}\")");
}

}  // namespace
}  // namespace ovrel::bridge

/*
 * Loads real pages into the desktop's web windows against a test scheme handler and records every
 * text a page posts back. This checks scheme answers, emitted events and delivered messages from
 * end to end. SetUp serves the same echo page at both window paths. Each window therefore posts
 * its probe results once on load, then answers every text the host delivers with "got " followed
 * by that text. Messages are stored as "window: text", so one list serves every window.
 */
#include <thread>

#include "gui/gui_fixture.h"

namespace ovrel::testing {
namespace {

// A page that hands every text the host delivers straight back through the page-to-host handler, and on
// load reports what a few requests to its own scheme answered.
constexpr std::string_view kEchoPage = R"(<!doctype html><html><head><script src="/echo.js"></script></head><body></body></html>)";
// Each probe line reads path, status, X-Probe header or "-", then body. A fetch that throws gives
// "path failed" instead.
constexpr std::string_view kEchoScript = R"(
const post = (text) => window.webkit.messageHandlers.ovrelHost.postMessage(text);
window.__ovrelReceive = (text) => post("got " + text);
const probe = async (path) => {
  try {
    const answer = await fetch(path);
    return path + " " + answer.status + " " + (answer.headers.get("X-Probe") || "-") + " " + (await answer.text());
  } catch (e) {
    return path + " failed";
  }
};
Promise.all(["/missing", "/late", "/dropped"].map(probe)).then((lines) => post("probes " + lines.join("|")));
)";

class DesktopPages : public DesktopFixture {
 protected:
  void SetUp() override {
    DesktopFixture::SetUp();
    // /late is answered after 100 ms from a detached thread, /dropped never calls its responder,
    // and any other unknown path gets a 404 with its own header and body.
    desktop_->register_scheme("ovrel", [](SchemeRequest request, SchemeResponder respond) {
      const std::string_view path = pages::request_path(request.uri);
      SchemeResponse response;
      if (path == "/index.html" || path == "/settings.html") {
        response.headers = {{"Content-Type", "text/html; charset=utf-8"}};
        response.body = std::string(kEchoPage);
      } else if (path == "/echo.js") {
        response.headers = {{"Content-Type", "text/javascript"}};
        response.body = std::string(kEchoScript);
      } else if (path == "/late") {
        // Answered later, from another thread.
        std::thread([respond] {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          respond(SchemeResponse{202, {{"X-Probe", "from a thread"}}, "late"});
        }).detach();
        return;
      } else if (path == "/dropped") {
        return;  // the responder goes unanswered
      } else {
        response.status = 404;
        response.headers = {{"X-Probe", "not here"}};
        response.body = "nothing";
      }
      respond(std::move(response));
    });
    // The lock pairs with the one in messages_of, which reads the same vector while the test
    // pumps.
    desktop_->set_page_message_handler([this](const std::string& window, const std::string&, std::string text) {
      std::lock_guard lock(mutex_);
      messages_.push_back(window + ": " + text);
    });
  }

  // The prefix must match at position 0, and matches come back in arrival order.
  std::vector<std::string> messages_of(const std::string& prefix) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> found;
    for (const auto& m : messages_) {
      if (m.rfind(prefix, 0) == 0) found.push_back(m);
    }
    return found;
  }

  std::vector<std::string> messages_;
};

TEST_F(DesktopPages, SchemeAnswersCarryTheirStatusAndHeadersWhenEverTheyCome) {
  open_main();
  ASSERT_TRUE(pump_until([&] { return !messages_of("main: probes").empty(); }));
  EXPECT_EQ(messages_of("main: probes")[0],
            "main: probes /missing 404 not here nothing|/late 202 from a thread late|/dropped 500 - ");
}

TEST_F(DesktopPages, EventsReachEveryWindowAsTheDataTheyWere) {
  open_main();
  ASSERT_TRUE(host_->show_settings_window().ok());
  // Waiting for both probe lines means both pages have loaded and set their receivers before any
  // event is emitted.
  ASSERT_TRUE(pump_until([&] { return messages_of("main: probes").size() == 1 && messages_of("settings: probes").size() == 1; }));

  // Each payload is JSON text that must appear verbatim inside the event envelope, including
  // quotes, a closing script tag, both an escaped and a raw U+2028, and an escaped backslash.
  const std::vector<std::pair<std::string, std::string>> events = {
      {"ovrel:toggle-effects", "false"},
      {"ovrel:project-switched", R"("Rock \"&\" Roll </script>")"},
      {"resolume-message", "\"line\\u2028sep \xE2\x80\xA8 caf\xC3\xA9\""},
      {"ovrel:controls-synced", R"([{"id":"a","name":"\\"}])"},
  };
  for (const auto& [name, payload] : events) ASSERT_TRUE(desktop_->emit(name, payload).ok());
  ASSERT_TRUE(pump_until([&] {
    return messages_of("main: got").size() == events.size() && messages_of("settings: got").size() == events.size();
  }));
  // Every window must receive every event, in the order emitted.
  for (const std::string window : {"main", "settings"}) {
    auto got = messages_of(window + ": got ");
    for (std::size_t i = 0; i < events.size(); ++i) {
      EXPECT_EQ(got[i], window + ": got {\"kind\":\"event\",\"event\":\"" + events[i].first + "\",\"payload\":" +
                            events[i].second + "}");
    }
  }
}

TEST_F(DesktopPages, DeliveredMessagesReachThePageAsTheTextTheyWere) {
  open_main();
  ASSERT_TRUE(pump_until([&] { return messages_of("main: probes").size() == 1; }));
  // Each case pairs the text sent with what the page must see. Text returns unchanged, except that
  // the invalid byte 0xFF becomes U+FFFD. The 64 KiB and 1 MiB cases sit around the short cases,
  // so order is checked across both sizes.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"kind":"event","payload":"Rock \"&\" Roll </script>"})", R"({"kind":"event","payload":"Rock \"&\" Roll </script>"})"},
      // Short and long messages travel by different means and must keep their order either way.
      {std::string(64 << 10, 'y'), std::string(64 << 10, 'y')},
      {"line\xE2\x80\xA8sep caf\xC3\xA9 `${x}` \\ '", "line\xE2\x80\xA8sep caf\xC3\xA9 `${x}` \\ '"},
      {std::string("bad \xFF byte"), "bad \xEF\xBF\xBD byte"},
      {std::string(1 << 20, 'x'), std::string(1 << 20, 'x')},
  };
  for (const auto& [sent, seen] : cases) desktop_->deliver_message("main", sent, "");
  ASSERT_TRUE(pump_until([&] { return messages_of("main: got ").size() == cases.size(); }));
  const auto got = messages_of("main: got ");
  // Order is checked index by index, so a long message overtaking a short one fails here.
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(got[i], "main: got " + cases[i].second) << i;
}

TEST_F(DesktopPages, NothingReachesTheWindowsOnceTheDesktopIsClosed) {
  open_main();
  ASSERT_TRUE(pump_until([&] { return messages_of("main: probes").size() == 1; }));
  // After close, emit must fail, and 300 ms of pumping gives any late delivery the chance to show
  // up, yet none may arrive.
  desktop_->close();
  EXPECT_FALSE(desktop_->emit("ovrel:toggle-effects", "true").ok());
  pump_until([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_TRUE(messages_of("main: got").empty());
}

}  // namespace
}  // namespace ovrel::testing

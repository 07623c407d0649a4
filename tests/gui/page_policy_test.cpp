// The pages' content security policy as WebKit itself enforces it: what a page of ours may load and run.
#include <boost/json.hpp>

#include "gui/gui_fixture.h"

namespace ovrel::testing {
namespace {

constexpr std::string_view kProbePage =
    R"(<!doctype html><html><head><script type="module" src="/probe.js"></script></head><body></body></html>)";

// Tries each thing the policy must refuse or admit, reports every violation as it is dispatched, then the
// outcome of each try.
constexpr std::string_view kProbeScript = R"(
const post = (text) => window.webkit.messageHandlers.ovrelHost.postMessage(text);
document.addEventListener("securitypolicyviolation", (e) =>
  post("violation " + e.effectiveDirective + " " + (e.blockedURI || "-")));
const outcome = {};
try { eval("1"); outcome.eval = "ran"; } catch (e) { outcome.eval = "blocked"; }
const inline = document.createElement("script");
inline.textContent = "window.__inline = 1";
document.head.appendChild(inline);
outcome.inline = window.__inline === 1 ? "ran" : "blocked";
outcome.fetch = await fetch("http://127.0.0.1:9/api/v1/product").then(() => "ran", () => "blocked");
const image = (src) => new Promise((done) => {
  const img = new Image();
  img.onload = () => done("loaded");
  img.onerror = () => done("failed");
  img.src = src;
});
outcome.foreignImage = await image("http://127.0.0.1:9/picture.png");
outcome.thumbnail = await image("ovrel-thumb://localhost/clip/1");
post("outcome " + JSON.stringify(outcome));
)";

// A 1×1 PNG.
const std::string kPixel(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52"
    "\x00\x00\x00\x01\x00\x00\x00\x01\x08\x06\x00\x00\x00\x1f\x15\xc4"
    "\x89\x00\x00\x00\x0b\x49\x44\x41\x54\x78\x9c\x63\x60\x00\x02\x00"
    "\x00\x05\x00\x01\x7a\x5e\xab\x3f\x00\x00\x00\x00\x49\x45\x4e\x44"
    "\xae\x42\x60\x82",
    68);

class PagePolicy : public DesktopFixture {
 protected:
  void SetUp() override {
    DesktopFixture::SetUp();
    const AppContext context = build_app_context(pages::embedded_pages()).value();
    // The header a page of ours is served with, minus the hashes of inline scripts (this page has none).
    const std::string policy = context.security_policy + "; script-src 'self'";
    desktop_->register_scheme("ovrel", [policy](SchemeRequest request, SchemeResponder respond) {
      const std::string_view path = pages::request_path(request.uri);
      SchemeResponse response;
      if (path == "/index.html") {
        response.headers = {{"Content-Type", "text/html; charset=utf-8"}, {"Content-Security-Policy", policy}};
        response.body = std::string(kProbePage);
      } else if (path == "/probe.js") {
        response.headers = {{"Content-Type", "text/javascript; charset=utf-8"}};
        response.body = std::string(kProbeScript);
      } else {
        response.status = 404;
      }
      respond(std::move(response));
    });
    desktop_->register_scheme("ovrel-thumb", [](SchemeRequest, SchemeResponder respond) {
      respond(SchemeResponse{200, {{"Content-Type", "image/png"}}, kPixel});
    });
    desktop_->set_page_message_handler([this](const std::string&, const std::string&, std::string text) {
      std::lock_guard lock(mutex_);
      messages_.push_back(std::move(text));
    });
  }

  std::vector<std::string> messages_starting(std::string_view prefix) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> found;
    for (const auto& m : messages_) {
      if (m.starts_with(prefix)) found.push_back(m.substr(prefix.size()));
    }
    return found;
  }

  std::vector<std::string> messages_;
};

TEST_F(PagePolicy, ModuleScriptsRunAndEverythingElseOfOtherOriginsIsRefused) {
  open_main();
  ASSERT_TRUE(pump_until([&] { return !messages_starting("outcome ").empty(); }));
  const boost::json::value outcome = boost::json::parse(messages_starting("outcome ")[0]);
  EXPECT_EQ(outcome.at("eval"), "blocked");
  EXPECT_EQ(outcome.at("inline"), "blocked");
  EXPECT_EQ(outcome.at("fetch"), "blocked");
  EXPECT_EQ(outcome.at("foreignImage"), "failed");
  EXPECT_EQ(outcome.at("thumbnail"), "loaded");

  // One report per refusal; violation events are dispatched as tasks of their own, so they may trail.
  const std::vector<std::string> expected = {"script-src", "script-src", "connect-src http://127.0.0.1:9",
                                             "img-src http://127.0.0.1:9"};
  auto reported = [&](const std::string& what) {
    for (const auto& v : messages_starting("violation ")) {
      if (v.starts_with(what)) return true;
    }
    return false;
  };
  ASSERT_TRUE(pump_until([&] { return messages_starting("violation ").size() >= expected.size(); }))
      << messages_starting("violation ").size();
  for (const auto& what : expected) EXPECT_TRUE(reported(what)) << what;
  for (const auto& v : messages_starting("violation ")) EXPECT_EQ(v.find("ovrel-thumb"), std::string::npos) << v;
}

}  // namespace
}  // namespace ovrel::testing

#pragma once

// A small client of WebKit's remote inspector (the HTTP server that WEBKIT_INSPECTOR_HTTP_SERVER opens):
// lists the pages a program shows and runs script in one of them, collecting what its console says.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ovrel::testing {

using namespace std::chrono_literals;

// One inspectable page as the target list shows it: its WebSocket path ("/socket/1/1/WebPage") and the
// text the list gives it (title and address).
struct InspectorTarget {
  std::string socket_path;
  std::string description;
};

// The targets on the list page of 127.0.0.1:port; nothing when the page could not be read.
std::optional<std::vector<InspectorTarget>> list_inspector_targets(std::uint16_t port,
                                                                   std::chrono::milliseconds limit = 5s);

// What an evaluation gave: the JSON text of the value (awaited when it is a promise), or the error.
struct Evaluation {
  bool ok = false;
  std::string json;   // "undefined" for a value JSON has no text for
  std::string error;  // the exception's text, or why no answer came
};

// One WebSocket to one page. Console lines and securitypolicyviolation reports are collected from the
// moment it connects (the console's earlier lines too, as the inspector replays them).
class InspectorPage {
 public:
  // Connects; ok() tells whether it did.
  InspectorPage(std::uint16_t port, const std::string& socket_path, std::chrono::milliseconds limit = 5s);
  ~InspectorPage();
  InspectorPage(const InspectorPage&) = delete;
  InspectorPage& operator=(const InspectorPage&) = delete;

  bool ok() const;
  const std::string& error() const;

  // Evaluates an expression in the page and returns its value as JSON text.
  Evaluation evaluate(const std::string& expression, std::chrono::milliseconds limit = 10s);
  // The expression's value as JSON text, or "error: ..." (handy inside polls and failure messages).
  std::string value(const std::string& expression, std::chrono::milliseconds limit = 10s);

  // "level: text" for every console message so far.
  std::vector<std::string> console_lines() const;
  // The securitypolicyviolation reports seen by the page since connecting ("directive blocked-uri").
  std::vector<std::string> policy_violations();

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The JavaScript string literal of a text (JSON's quoting), for splicing test data into an expression.
std::string js_string(const std::string& text);

}  // namespace ovrel::testing

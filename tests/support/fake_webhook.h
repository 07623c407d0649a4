#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ovrel::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

// One part of a multipart/form-data body.
struct FormPart {
  Headers headers;
  std::string name;                     // from Content-Disposition
  std::optional<std::string> filename;  // from Content-Disposition
  std::string body;

  std::string header(std::string_view name) const;
};

// One request as the webhook received it.
struct WebhookRequest {
  std::string method;
  std::string target;  // path and query as sent
  Headers headers;     // in arrival order
  std::string body;
  // A multipart/form-data body split at its boundary; empty for other bodies or a malformed form.
  std::vector<FormPart> parts;

  std::string header(std::string_view name) const;
};

// How the webhook answers one request.
struct WebhookAnswer {
  enum class Fault {
    None,
    Stall,           // reads the request and never answers
    CloseMidAnswer,  // sends the head and half the body it announces, then closes
  };
  unsigned status = 204;
  std::string body;
  Fault fault = Fault::None;
};

// A stand-in for a Discord webhook: a Boost.Beast server on 127.0.0.1 (any free port) that records every
// request and answers from a script, one answer per request, then 204 without a body. Serves on a thread
// of its own; every method may be called from any thread.
class FakeWebhook {
 public:
  FakeWebhook();
  ~FakeWebhook();
  FakeWebhook(const FakeWebhook&) = delete;
  FakeWebhook& operator=(const FakeWebhook&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:PORT" followed by the path.
  std::string url(std::string_view path) const;

  void script(std::vector<WebhookAnswer> answers);
  std::vector<WebhookRequest> requests() const;

  // Closes the listening socket: from now on connections are refused.
  void refuse_connections();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Splits a multipart/form-data body; nothing when the body does not follow the form's layout.
std::optional<std::vector<FormPart>> split_form(std::string_view body, std::string_view boundary);

}  // namespace ovrel::testing

#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ovrel {

// A request to one of the program's own URI schemes, as the web view hands it over, and the one answer the
// host writes back. The host keeps the request alive until `respond` has been called.
struct SchemeResponse {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order they are sent
  std::string body;
};

using SchemeResponder = std::function<void(SchemeResponse)>;

struct SchemeRequest {
  std::string method;  // "GET", "HEAD", ...
  std::string uri;     // as the web view gives it, still percent-encoded
};

// Answers one request; `respond` is called exactly once, from any thread.
using SchemeHandler = std::function<void(SchemeRequest request, SchemeResponder respond)>;

}  // namespace ovrel

#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ovrel::testing {

// A fake release server: plain HTTP/1.1 on 127.0.0.1 behind a TlsFront, so clients reach it over HTTPS
// with an authority made at start-up. Paths answer as set; unknown paths answer 404. Every connection
// carries one request. Methods may be called from any thread.
class FakeUpdateServer {
 public:
  struct Answer {
    unsigned status = 200;
    std::string content_type = "application/octet-stream";  // empty: no Content-Type header
    std::string body;
    std::optional<std::string> location;
    // Announces this many bytes more than it sends, then closes: a body cut off.
    std::size_t missing_bytes = 0;
  };

  FakeUpdateServer();
  ~FakeUpdateServer();
  FakeUpdateServer(const FakeUpdateServer&) = delete;
  FakeUpdateServer& operator=(const FakeUpdateServer&) = delete;

  // "https://127.0.0.1:PORT" + path, through the TLS front; http_url is the plain server itself.
  std::string https_url(std::string_view path) const;
  std::string http_url(std::string_view path) const;
  const std::string& authority_pem() const;

  void set(std::string path, Answer answer);
  void serve(std::string path, std::string body, std::string content_type = "application/octet-stream");
  void redirect(std::string path, std::string location, unsigned status = 302);

  // Requests for the path are read but not answered until release(path); a path never released stalls.
  void hold(std::string path);
  void release(const std::string& path);

  // The paths requested so far, in arrival order.
  std::vector<std::string> requested() const;
  // Until the path has been requested `count` times; false after the limit.
  bool wait_for_request(const std::string& path, std::size_t count = 1,
                        std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace ovrel::testing

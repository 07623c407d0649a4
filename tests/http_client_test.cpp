/*
 * Tests send_http against a fake update server over TLS: authorities trusted per request, how
 * redirects are followed and limited, and the accept_redirect hook that can refuse a hop. get
 * builds a GET request that by default trusts the server's authority, and outcome runs it to
 * completion and reduces the result to one string that can be compared. The server's requested()
 * list shows which paths actually reached it, so a test can tell a refusal before a request from
 * one after it.
 */
#include <optional>
#include <string>
#include <variant>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "resolume/http_client.h"
#include "support/fake_update_server.h"
#include "support/runtime_fixture.h"
#include "support/tls_front.h"

namespace ovrel {
namespace {

class HttpClientTest : public test::RuntimeFixture {
 protected:
  // With trusted set, only this fake server's authority is added for the request; the timeout is
  // ten seconds.
  HttpRequest get(std::string url, bool trusted = true) {
    HttpRequest request;
    request.method = "GET";
    request.url = std::move(url);
    request.timeout = std::chrono::seconds(10);
    if (trusted) request.extra_trusted_ca_pem = {server_.authority_pem()};
    return request;
  }

  // "200 body", "302 -> location" or the client's error text.
  std::string outcome(HttpRequest request) {
    auto result = run(send_http(std::move(request)));
    if (auto* failure = std::get_if<std::string>(&result)) return "error: " + *failure;
    const HttpResponse& response = std::get<HttpResponse>(result);
    if (response.location) return fmt::format("{} -> {}", response.status, *response.location);
    return fmt::format("{} {}", response.status, response.body);
  }

  testing::FakeUpdateServer server_;
};

TEST_F(HttpClientTest, PerRequestAuthoritiesAreTrustedForThatRequestOnly) {
  server_.serve("/file", "contents");
  EXPECT_EQ(outcome(get(server_.https_url("/file"))), "200 contents");
  const std::string untrusted = outcome(get(server_.https_url("/file"), false));
  EXPECT_TRUE(untrusted.starts_with("error: ")) << untrusted;
  // The error text carries the TLS library's own verification message.
  EXPECT_NE(untrusted.find("certificate verify failed"), std::string::npos) << untrusted;
  // Another front's authority does not vouch for this one.
  testing::TlsFront other(1);
  HttpRequest wrong = get(server_.https_url("/file"), false);
  wrong.extra_trusted_ca_pem = {other.certificate_pem()};
  EXPECT_TRUE(outcome(std::move(wrong)).starts_with("error: "));
  // Only the trusted request reached the server as HTTP; both refused handshakes ended before any
  // path was sent.
  EXPECT_EQ(server_.requested(), std::vector<std::string>{"/file"});
}

TEST_F(HttpClientTest, RedirectsAreFollowedOnlyWhenAskedAndWithinTheLimit) {
  server_.serve("/end", "arrived");
  server_.redirect("/a", "/b", 301);
  server_.redirect("/b", server_.https_url("/c"), 302);  // absolute
  server_.redirect("/c", "d", 307);                      // relative to /c
  server_.redirect("/d", "/end?x=1#fragment", 308);
  server_.redirect("/loop", "/loop", 302);
  server_.redirect("/nowhere", "http://[bad", 302);

  // /a reaches /end after four redirects (/a to /b, /b to /c, /c to /d, /d to /end), so limits of
  // 4 and 5 arrive and 3 fails; with 0 the first 301 comes back as a response, not as an error.
  struct Case {
    const char* name;
    std::string path;
    unsigned max_redirects;
    std::string expected;
  } cases[] = {
      {"not asked to follow", "/a", 0, "301 -> /b"},
      {"four hops within four", "/a", 4, "200 arrived"},
      {"four hops within five", "/a", 5, "200 arrived"},
      {"four hops past three", "/a", 3, "error: too many redirects (more than 3)"},
      {"a loop", "/loop", 5, "error: too many redirects (more than 5)"},
      {"an unreadable location", "/nowhere", 5, "error: invalid redirect location"},
  };
  // Each case builds a fresh request, so max_redirects is set only for that case.
  for (const auto& c : cases) {
    HttpRequest request = get(server_.https_url(c.path));
    request.max_redirects = c.max_redirects;
    EXPECT_EQ(outcome(std::move(request)), c.expected) << c.name;
  }
}

TEST_F(HttpClientTest, EachRedirectIsAskedBeforeItIsFollowed) {
  server_.serve("/end", "arrived");
  server_.redirect("/a", "/end", 302);
  server_.redirect("/plain", server_.http_url("/end"), 302);
  std::vector<std::string> asked;
  // The hook receives the absolute target of each hop; returned text refuses the hop and becomes
  // the error text, while nullopt lets it go on. Here every plain-http target is refused.
  auto ask = [&](const std::string& url) -> std::optional<std::string> {
    asked.push_back(url);
    if (url.starts_with("http://")) return "refused " + url;
    return std::nullopt;
  };
  std::vector<std::string> outcomes;
  for (const char* path : {"/a", "/plain"}) {
    HttpRequest request = get(server_.https_url(path));
    request.max_redirects = 5;
    request.accept_redirect = ask;
    outcomes.push_back(outcome(std::move(request)));
  }
  EXPECT_EQ(outcomes, (std::vector<std::string>{"200 arrived", "error: refused " + server_.http_url("/end")}));
  // The relative "/end" reaches the hook in its absolute https form, so the hook sees resolved
  // targets and never raw Location values.
  EXPECT_EQ(asked, (std::vector<std::string>{server_.https_url("/end"), server_.http_url("/end")}));
  // The refused hop was never requested.
  EXPECT_EQ(server_.requested(), (std::vector<std::string>{"/a", "/end", "/plain"}));
}

}  // namespace
}  // namespace ovrel

// The embedded pages, the policy they are served under, and the host-operation grants.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>

#include "app/context/app_context.h"
#include "app/pages/page_scheme.h"

namespace ovrel {
namespace {

namespace fs = std::filesystem;

// The base policy the built context must carry; for HTML pages serve_page appends script-src with
// the table's hashes.
constexpr std::string_view kPolicy =
    "default-src 'self'; img-src 'self' asset: https://asset.localhost ovrel-thumb: http://ovrel-thumb.localhost "
    "https://ovrel-thumb.localhost; style-src 'self' 'unsafe-inline'; font-src 'self' data:; connect-src ipc: "
    "http://ipc.localhost";

// Reads the whole file in binary so its bytes compare exactly with the table's.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Builds a CSP hash source. The 32-byte digest encodes to 44 base64 characters, so with the
// "'sha256-" prefix and closing quote a source is 53 characters long.
std::string sha256_source(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  // 64 characters hold the 44 encoded ones plus the terminator EVP_EncodeBlock writes; resize
  // trims to the length it returns.
  std::string b64(64, '\0');
  b64.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest, length));
  return "'sha256-" + b64 + "'";
}

// Built once and shared by every test in the file; the dereference assumes the build succeeds.
const AppContext& context() {
  static const AppContext c = *build_app_context(pages::embedded_pages());
  return c;
}

// Returns the first header with exactly this name, or an empty string, so a missing header and an
// empty one look alike.
std::string header(const SchemeResponse& r, std::string_view name) {
  for (const auto& [k, v] : r.headers) {
    if (k == name) return v;
  }
  return {};
}

TEST(AppContextTest, IdentityWindowAndPolicyAreTheBuiltInOnes) {
  const AppContext& c = context();
  EXPECT_EQ(c.product_name, "Ovrel");
  EXPECT_EQ(c.version, "1.1.1");
  EXPECT_EQ(c.identifier, "com.halbrik.ovrel");
  EXPECT_EQ(c.security_policy, kPolicy);
  // The length pins the exact policy text.
  EXPECT_EQ(c.security_policy.size(), 233u);
  ASSERT_EQ(c.windows.size(), 1u);
  const WindowSettings& w = c.windows[0];
  EXPECT_EQ(std::tie(w.label, w.url, w.title), std::make_tuple("main", "index.html", "Ovrel"));
  EXPECT_EQ(std::tie(w.width, w.height, w.min_width, w.min_height), std::make_tuple(964u, 800u, 964u, 500u));
  EXPECT_TRUE(w.dark);
  EXPECT_EQ(c.package_info.description, "Global effect controller for Resolume Arena/Avenue");
  EXPECT_EQ(c.default_window_icon.size(), 4096u);
}

TEST(AppContextTest, GrantsHoldTheBuiltInTable) {
  const AppContext& c = context();
  // Keys are "service:operation"; every grant must be local and go either to both main and
  // settings or to main alone.
  EXPECT_EQ(c.allowed_operations.size(), 102u);
  std::map<std::string, int> both, main_only;
  for (const auto& [key, grants] : c.allowed_operations) {
    std::set<std::string> windows;
    for (const OperationGrant& g : grants) {
      EXPECT_TRUE(g.local) << key;
      windows.insert(g.window);
    }
    // The service is the text before the first colon; a key without a colon counts under its whole
    // name.
    std::string service = key.substr(0, key.find(':'));
    if (windows == std::set<std::string>{"main", "settings"}) ++both[service];
    else if (windows == std::set<std::string>{"main"}) ++main_only[service];
    else ADD_FAILURE() << key << " is granted to neither both windows nor the main one alone";
  }
  EXPECT_EQ(both, (std::map<std::string, int>{{"app", 7}, {"event", 4}, {"image", 5}, {"menu", 22}, {"path", 8},
                                              {"resources", 1}, {"shell", 1}, {"tray", 11}, {"webview", 4},
                                              {"window", 26}}));
  EXPECT_EQ(main_only, (std::map<std::string, int>{{"dialog", 3}, {"updater", 4}, {"window-state", 3}, {"window", 3}}));
}

TEST(AppContextTest, HostOperationsFollowTheGrants) {
  struct Case {
    std::string_view operation;
    std::string_view window;
    bool local;
    bool allowed;
  };
  // Only main holds setTitle and setMinSize, both windows may listen and unlisten, and an unknown
  // label, a remote caller or an unknown operation is refused.
  const Case cases[] = {
      {kSetTitleOperation, "main", true, true},
      {kSetTitleOperation, "settings", true, false},
      {kSetMinSizeOperation, "settings", true, false},
      {kListenOperation, "main", true, true},
      {kListenOperation, "settings", true, true},
      {kUnlistenOperation, "settings", true, true},
      {kAppVersionOperation, "main", true, true},
      {kListenOperation, "other", true, false},
      {kListenOperation, "main", false, false},
      {"window:no_such_operation", "main", true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(host_operation_allowed(context(), c.operation, c.window, c.local), c.allowed)
        << c.operation << " from " << c.window << (c.local ? "" : " (remote)");
  }
}

TEST(PageTableTest, LookupIsExactAndEntriesAreTheBuiltFiles) {
  const pages::AssetTable& table = pages::embedded_pages();
  // Lookup is exact: a different case, a missing leading slash or a trailing slash all miss.
  EXPECT_NE(table.find("/index.html"), nullptr);
  EXPECT_NE(table.find("/settings.html"), nullptr);
  EXPECT_EQ(table.find("/Index.html"), nullptr);
  EXPECT_EQ(table.find("index.html"), nullptr);
  EXPECT_EQ(table.find("/index.html/"), nullptr);
  const fs::path dist = OVREL_UI_DIST_DIR;
  std::size_t files = 0;
  // Every built file under the dist directory must be in the table with the same bytes, and the
  // final count check rules out extra entries.
  for (const auto& entry : fs::recursive_directory_iterator(dist)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    std::string path = "/" + fs::relative(entry.path(), dist).generic_string();
    auto bytes = table.read(path);
    ASSERT_TRUE(bytes.has_value()) << path;
    EXPECT_EQ(*bytes, read_file(entry.path())) << path;
  }
  EXPECT_EQ(table.entries.size(), files);
}

TEST(PageTableTest, ScriptHashesAreTheServedScriptsEntriesFirst) {
  const pages::AssetTable& table = pages::embedded_pages();
  std::vector<std::string> expected;
  // Collects each page's script sources in order without duplicates; those hashes must lead
  // script_hashes in that order, and the list covers every .js entry.
  std::regex script(R"re(<script[^>]*\bsrc="([^"]+)")re");
  for (const char* page : {"/index.html", "/settings.html"}) {
    std::string html = *table.read(page);
    for (std::sregex_iterator it(html.begin(), html.end(), script), end; it != end; ++it) {
      std::string hash = sha256_source(*table.read((*it)[1].str()));
      if (std::find(expected.begin(), expected.end(), hash) == expected.end()) expected.push_back(hash);
    }
  }
  // At least two distinct entry scripts must be found.
  ASSERT_GE(expected.size(), 2u);
  std::size_t scripts = 0;
  for (const pages::AssetEntry& e : table.entries) scripts += e.path.ends_with(".js");
  ASSERT_EQ(table.script_hashes.size(), scripts);
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(table.script_hashes[i], expected[i]);
  for (std::string_view hash : table.script_hashes) EXPECT_EQ(hash.size(), 53u);
}

TEST(PageSchemeTest, AnswersFromTheTable) {
  const pages::AssetTable& table = pages::embedded_pages();
  struct Case {
    std::string method;
    std::string uri;
    unsigned status;
    std::string content_type;
  };
  // The query and fragment are ignored, case must match, the root does not map to index.html,
  // percent escapes are not decoded, and POST gets 405.
  const Case cases[] = {
      {"GET", "ovrel://localhost/index.html", 200, "text/html; charset=utf-8"},
      {"GET", "ovrel://localhost/settings.html?tab=1#top", 200, "text/html; charset=utf-8"},
      {"GET", "ovrel://localhost/ovrel.svg", 200, "image/svg+xml"},
      {"GET", "ovrel://localhost/Index.html", 404, "text/plain; charset=utf-8"},
      {"GET", "ovrel://localhost/", 404, "text/plain; charset=utf-8"},
      {"GET", "ovrel://localhost/assets/none.js", 404, "text/plain; charset=utf-8"},
      {"GET", "ovrel://localhost/%69ndex.html", 404, "text/plain; charset=utf-8"},
      {"POST", "ovrel://localhost/index.html", 405, "text/plain; charset=utf-8"},
  };
  for (const Case& c : cases) {
    SchemeResponse r = pages::serve_page(table, kPolicy, {c.method, c.uri});
    EXPECT_EQ(r.status, c.status) << c.uri;
    EXPECT_EQ(header(r, "Content-Type"), c.content_type) << c.uri;
    // Error responses carry no body.
    if (c.status != 200) EXPECT_TRUE(r.body.empty()) << c.uri;
  }
  SchemeResponse page = pages::serve_page(table, kPolicy, {"GET", "ovrel://localhost/index.html"});
  EXPECT_EQ(page.body, *table.read("/index.html"));
  // The page policy is the base policy plus script-src 'self' and every script hash, separated by
  // spaces.
  std::string expected_policy = std::string(kPolicy) + "; script-src 'self'";
  for (std::string_view hash : table.script_hashes) expected_policy += " " + std::string(hash);
  EXPECT_EQ(header(page, "Content-Security-Policy"), expected_policy);
  EXPECT_EQ(expected_policy.find("unsafe-eval"), std::string::npos);

  for (const pages::AssetEntry& e : table.entries) {
    if (!e.path.ends_with(".js")) continue;
    SchemeResponse script = pages::serve_page(table, kPolicy, {"GET", "ovrel://localhost" + std::string(e.path)});
    EXPECT_EQ(header(script, "Content-Type"), "text/javascript; charset=utf-8");
    // Scripts are served without a policy header.
    EXPECT_EQ(header(script, "Content-Security-Policy"), "") << "only pages carry the policy";
    // Each served script's hash appears in the page policy, so the browser will run it.
    EXPECT_NE(expected_policy.find(sha256_source(script.body)), std::string::npos) << e.path;
  }
  // HEAD answers 200 like GET but with an empty body.
  SchemeResponse head = pages::serve_page(table, kPolicy, {"HEAD", "ovrel://localhost/index.html"});
  EXPECT_EQ(head.status, 200u);
  EXPECT_TRUE(head.body.empty());
}

}  // namespace
}  // namespace ovrel

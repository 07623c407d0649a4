/*
 * Drives UpdateFlow end to end against a fake HTTPS release server, a minisign test key, scripted
 * dialogs, a recording host and a fake installer, then checks what each run shows, logs,
 * downloads, installs and restarts. World assembles one such setup and publishes a signed manifest
 * and package. rows() lists scenarios that alter it before a run, each tagged with an Ending, and
 * expected_for turns that ending and the check mode into the dialog lines and ovrel::menu log
 * lines to compare against. The table test runs every row in both Silent and Interactive mode; the
 * later tests check dialog shape and parenting, and the InFlight fixture checks that a check
 * started during another is skipped and that the in-flight flag clears on each way a run can end.
 * Results are polled with a time limit because the flag can still be set when run returns.
 */
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "app/update/update_check.h"
#include "base/base64.h"
#include "support/scripted_dialogs.h"
#include "support/fake_update_server.h"
#include "support/log_capture.h"
#include "support/minisign_signer.h"
#include "support/runtime_fixture.h"

namespace ovrel {
namespace {

using namespace std::chrono_literals;

constexpr const char* kManifestPath = "/ovrel/latest.json";
constexpr const char* kPackagePath = "/ovrel/ovrel-1.2.0.tar.gz";
// Set as settings.package_limit; the default package of about 40000 bytes fits, and the "oversized
// package" row uses a package one byte over (65537 bytes).
constexpr std::size_t kPackageLimit = 64 * 1024;

// Records the bytes of every package handed to it and returns the outcome fixed at construction;
// the mutex guards the list because install runs on the runtime while the test thread reads
// packages().
class FakeInstaller : public Installer {
 public:
  explicit FakeInstaller(Result<void> outcome = {}) : outcome_(std::move(outcome)) {}

  boost::asio::awaitable<Result<void>> install(VerifiedPackage package) override {
    {
      std::lock_guard lock(mutex_);
      // The package is recorded before the outcome is returned, so an installer built to fail
      // still shows what it received; the table test relies on this through
      // World::installer_fails.
      packages_.push_back(package.bytes());
    }
    co_return outcome_;
  }

  // Returns a copy taken under the lock, so the caller compares a snapshot without racing a
  // concurrent install.
  std::vector<std::string> packages() const {
    std::lock_guard lock(mutex_);
    return packages_;
  }

 private:
  Result<void> outcome_;
  mutable std::mutex mutex_;
  std::vector<std::string> packages_;
};

// Binds a loopback acceptor to port 0 so the OS picks a free port, reads that port, and lets the
// acceptor close on return; the "no server" row points the endpoint there so the connection has
// nothing listening.
std::uint16_t closed_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

// One release server, one release key, the fakes of the host: what a single run of the flow meets.
struct World {
  testing::FakeUpdateServer server;
  testing::MinisignTestKey key;
  std::shared_ptr<testing::ScriptedDialogs> dialogs = std::make_shared<testing::ScriptedDialogs>();
  std::shared_ptr<testing::RecordingHostActions> host = std::make_shared<testing::RecordingHostActions>();
  std::shared_ptr<FakeInstaller> fake_installer = std::make_shared<FakeInstaller>();
  // The installer the flow receives; it starts as the fake, but a row may swap in
  // platform_installer(), while fake_installer still lets the test read what reached the fake
  // (nothing, in that case).
  std::shared_ptr<Installer> installer = fake_installer;
  // Set by rows whose fake installer returns an error, so the table test still expects the package
  // to have reached it.
  bool installer_fails = false;
  // Copied into each flow by options(), so rows must edit it before the flow is built.
  UpdaterSettings settings;
  std::string package;

  // Points the endpoint at the manifest over HTTPS, trusts the fake server's certificate
  // authority, and installs the release public key and the package limit.
  World() {
    settings.endpoint = server.https_url(kManifestPath);
    settings.public_key = key.public_key_base64();
    settings.extra_trusted_ca_pem = {server.authority_pem()};
    settings.package_limit = kPackageLimit;
    // Appends numbered lines until the size first reaches 40000 bytes: well above the 1000 bytes
    // the truncation row serves, and below kPackageLimit.
    for (int i = 0; package.size() < 40000; ++i) package += fmt::format("release bytes {}\n", i);
  }

  std::string package_url() const { return server.https_url(kPackagePath); }

  // Doubled braces are literal braces in fmt, so this yields one JSON object with a single
  // platform entry; the "no entry for linux" row passes another platform key.
  static std::string manifest(const std::string& version, const std::string& url, const std::string& signature,
                              const std::string& platform = "linux-x86_64") {
    return fmt::format(R"({{"version":"{}","notes":"Faster","pub_date":"2026-01-01T00:00:00Z",)"
                       R"("platforms":{{"{}":{{"url":"{}","signature":"{}"}}}}}})",
                       version, platform, url, signature);
  }

  // Offers `version` with the package at kPackagePath, signed as given (default: by the release key).
  void publish(const std::string& version = "1.2.0", std::optional<std::string> signature_file = std::nullopt,
               std::optional<std::string> url = std::nullopt) {
    // signature_file is the text of a minisign signature file, base64-encoded whole for the
    // manifest; when absent, the release key signs the current package, so rows that replace
    // package before publishing still get a matching signature.
    const std::string signature = base64_encode(signature_file.value_or(key.sign(package)));
    server.serve(kManifestPath, manifest(version, url.value_or(package_url()), signature), "application/json");
    // The package is always served at kPackagePath, even when the manifest URL points elsewhere;
    // the redirect rows route that URL back here.
    server.serve(kPackagePath, package);
  }

  // settings and installer are copied in at call time, so changes made to the World afterwards
  // reach only flows built later, as the parenting test does between its three flows. "1.1.1" is
  // the running version the rows compare against: 1.2.0 is newer, while 1.1.1, 1.1.0 and
  // 1.1.1-rc.1 are not.
  UpdateFlowOptions options(runtime::Runtime& rt) {
    UpdateFlowOptions o;
    o.app = AppHandle{nullptr, nullptr, host, dialogs};
    o.executor = rt.executor();
    o.blocking = rt.blocking_executor();
    o.settings = settings;
    o.installer = installer;
    o.current_version = "1.1.1";
    return o;
  }

  // Counts the server's recorded requests for path; a count of 0 for kPackagePath shows no
  // download began.
  std::size_t requests_for(const std::string& path) const {
    std::size_t n = 0;
    for (const auto& p : server.requested()) n += p == path ? 1 : 0;
    return n;
  }
};

// The lines of target ovrel::menu as "LEVEL target: message fields", without the time.
std::vector<std::string> menu_lines(const testing::LogCapture& capture) {
  // Each captured line has its first space-free field dropped, along with any padding after it;
  // for example, "T  INFO ovrel::menu: update: up to date" becomes "INFO ovrel::menu: update: up
  // to date".
  std::vector<std::string> out;
  for (const auto& line : capture.lines_containing(" ovrel::menu: ")) {
    std::string rest = line.substr(line.find(' ') + 1);
    rest.erase(0, rest.find_first_not_of(' '));
    out.push_back(rest);
  }
  return out;
}

// Equal, or with a "*" in `expected`: `actual` begins with what stands before it and ends with what follows.
bool matches(const std::string& expected, const std::string& actual) {
  // Only the first "*" counts. The size check keeps head and tail from overlapping: "ab*ba"
  // against "aba" fails because 3 < 4, even though "aba" starts with "ab" and ends with "ba". "*"
  // alone matches anything, including "".
  const std::size_t star = expected.find('*');
  if (star == std::string::npos) return expected == actual;
  const std::string head = expected.substr(0, star);
  const std::string tail = expected.substr(star + 1);
  return actual.size() >= head.size() + tail.size() && actual.starts_with(head) && actual.ends_with(tail);
}

::testing::AssertionResult all_match(const std::vector<std::string>& expected, const std::vector<std::string>& actual) {
  // Lists of different lengths fail outright; otherwise each pair is compared by position and the
  // first mismatch stops the loop.
  bool same = expected.size() == actual.size();
  for (std::size_t i = 0; same && i < expected.size(); ++i) same = matches(expected[i], actual[i]);
  if (same) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "expected " << ::testing::PrintToString(expected) << "\n  actual "
                                       << ::testing::PrintToString(actual);
}

// Dialog lines take the form "title | message", as shown_lines renders them.
const std::string kOffer = "Update Available | Version 1.2.0 is available. Download and install?";
const std::string kReady = "Update Ready | Update installed. Restart now to apply.";

enum class Ending { BuildFails, CheckFails, UpToDate, Refused, InstallFails, Installed };

// Rows are built positionally in this field order, so "{..., Ending::Refused, {}, 1}" means no
// error and offer answer 1 ("Later"), and "{..., Ending::Installed, {}, 0, 0, 1}" means accept,
// answer "Restart Now", and expect one restart.
struct Row {
  const char* name;
  std::function<void(World&)> setup;
  Ending ending;
  // The error text where the ending has one; a "*" in it matches any run of characters.
  std::function<std::string(const World&)> error;
  // std::nullopt means the dialog is closed without pressing a button.
  std::optional<std::size_t> offer_answer = 0;  // "Update" accepts
  std::optional<std::size_t> ready_answer = 1;  // "Later"
  // Nonzero only in rows that answer the ready dialog with button 0.
  int restarts = 0;
};

struct Expected {
  std::vector<std::string> dialogs;
  std::vector<std::string> logs;
};

// What each end of the flow shows and logs, by mode.
Expected expected_for(Ending ending, const std::string& error, UpdateCheckMode mode) {
  const bool silent = mode == UpdateCheckMode::Silent;
  switch (ending) {
    case Ending::BuildFails:
      if (silent) return {{}, {"WARN ovrel::menu: update: failed to build updater error=" + error}};
      return {{"Update | Failed to check: " + error}, {}};
    case Ending::CheckFails:
      if (silent) return {{}, {"WARN ovrel::menu: update: check failed error=" + error}};
      return {{"Update | Failed to check for updates: " + error}, {}};
    case Ending::UpToDate:
      if (silent) return {{}, {"INFO ovrel::menu: update: up to date"}};
      return {{"Update | Ovrel is up to date."}, {}};
    case Ending::Refused:
      return {{kOffer}, {}};
    case Ending::InstallFails:
      return {{kOffer, "Update | Failed to install update: " + error},
              {"ERROR ovrel::menu: update: install failed error=" + error}};
    case Ending::Installed:
      return {{kOffer, kReady}, {"INFO ovrel::menu: update: install succeeded"}};
  }
  // Reached only for a value outside the enumerators.
  return {};
}

// Wraps a fixed error text; rows whose text contains a server URL use their own lambdas, because
// the URL depends on that World's server.
auto text(std::string t) {
  return [t](const World&) { return t; };
}

std::vector<Row> rows() {
  auto publish = [](World& w) { w.publish(); };
  return {
      {"no server", [](World& w) { w.settings.endpoint = fmt::format("https://127.0.0.1:{}{}", closed_port(), kManifestPath); },
       Ending::CheckFails, text("*")},
      {"manifest missing", [](World& w) {}, Ending::CheckFails, text("Update server answered HTTP 404")},
      {"manifest stalled", [](World& w) {
         // The held manifest request never answers, so the 300 ms manifest timeout ends the check.
         w.publish();
         w.server.hold(kManifestPath);
         w.settings.manifest_timeout = 300ms;
       },
       Ending::CheckFails, text("*operation timed out")},
      {"manifest over 1 MiB", [](World& w) { w.server.serve(kManifestPath, std::string((1 << 20) + 1, ' ')); },
       Ending::CheckFails, text("*")},
      {"manifest not JSON", [](World& w) { w.server.serve(kManifestPath, "<html>"); }, Ending::CheckFails,
       text("Invalid update manifest: expected value at line 1 column 1")},
      {"equal version", [](World& w) { w.publish("1.1.1"); }, Ending::UpToDate},
      {"lower version", [](World& w) { w.publish("1.1.0"); }, Ending::UpToDate},
      {"pre-release of the running version", [](World& w) { w.publish("1.1.1-rc.1"); }, Ending::UpToDate},
      {"invalid version", [](World& w) { w.publish("1.2"); }, Ending::CheckFails,
       text("Invalid update manifest: version `1.2` is not a semantic version")},
      {"no entry for linux", [](World& w) {
         // Correctly signed but listed only under windows-x86_64, so the platform entry is the
         // only fault.
         w.server.serve(kManifestPath, World::manifest("1.2.0", w.package_url(), w.key.sign_base64(w.package),
                                                       "windows-x86_64"));
       },
       Ending::CheckFails, text("Update manifest has no entry for linux-x86_64")},
      {"http package URL", [](World& w) { w.publish("1.2.0", std::nullopt, w.server.http_url(kPackagePath)); },
       Ending::CheckFails, [](const World& w) { return "Update URL is not HTTPS: " + w.server.http_url(kPackagePath); }},
      {"signature not base64", [](World& w) {
         // "%%%" has no valid base64 reading, so the signature is rejected while the manifest is
         // read.
         w.server.serve(kManifestPath, World::manifest("1.2.0", w.package_url(), "%%%"));
       },
       Ending::CheckFails, text("Invalid signature: not base64")},
      {"manifest redirected to http", [](World& w) {
         w.publish();
         // The HTTPS /latest redirects to the manifest over plain HTTP; the expected error names
         // that HTTP target, so redirect targets are checked as well.
         w.server.redirect("/latest", w.server.http_url(kManifestPath));
         w.settings.endpoint = w.server.https_url("/latest");
       },
       Ending::CheckFails, [](const World& w) { return "Update URL is not HTTPS: " + w.server.http_url(kManifestPath); }},
      {"manifest behind five redirects", [](World& w) {
         w.publish();
         // Builds /r1 -> /r2 -> ... -> /r5 -> manifest, five hops, which still reaches the offer.
         for (int i = 1; i <= 5; ++i) {
           w.server.redirect(fmt::format("/r{}", i), i == 5 ? std::string(kManifestPath) : fmt::format("/r{}", i + 1));
         }
         w.settings.endpoint = w.server.https_url("/r1");
       },
       Ending::Refused, {}, 1},
      {"manifest behind six redirects", [](World& w) {
         w.publish();
         // Starting from /r0 adds a sixth hop, one more than the limit named in the expected
         // error.
         for (int i = 0; i <= 5; ++i) {
           w.server.redirect(fmt::format("/r{}", i), i == 5 ? std::string(kManifestPath) : fmt::format("/r{}", i + 1));
         }
         w.settings.endpoint = w.server.https_url("/r0");
       },
       Ending::CheckFails, text("too many redirects (more than 5)")},
      {"newer, Later", publish, Ending::Refused, {}, 1},
      {"newer, closed", publish, Ending::Refused, {}, std::nullopt},
      {"tampered package", [](World& w) {
         w.publish();
         std::string tampered = w.package;
         // Flips the low bit of byte 100 after publishing, so the manifest's signature still
         // covers the original bytes.
         tampered[100] ^= 0x01;
         w.server.serve(kPackagePath, tampered);
       },
       Ending::InstallFails, text("Signature verification failed")},
      {"tampered trusted comment", [](World& w) {
         // Only the trusted comment line of a valid signature file is replaced, so the package
         // signature itself still matches.
         w.publish("1.2.0", testing::replace_line(w.key.sign(w.package), "trusted comment: ",
                                                  "trusted comment: timestamp:1\tfile:other"));
       },
       Ending::InstallFails, text("Trusted comment verification failed")},
      {"signed by another key", [](World& w) { w.publish("1.2.0", testing::MinisignTestKey().sign(w.package)); },
       Ending::InstallFails, text("Signature key id does not match the public key")},
      {"another key under the same id", [](World& w) {
         // A different key built with the release key's id passes the key id check and fails at
         // the signature check.
         w.publish("1.2.0", testing::MinisignTestKey(w.key.key_id()).sign(w.package));
       },
       Ending::InstallFails, text("Signature verification failed")},
      {"unsupported algorithm", [](World& w) {
         w.publish("1.2.0", w.key.sign(w.package, true, "c", std::string("Ex")));
       },
       Ending::InstallFails, text("Unsupported signature algorithm")},
      {"truncated package", [](World& w) {
         w.publish();
         // Serves only the first 1000 bytes of the package; the error text is left open with "*".
         w.server.set(kPackagePath, {200, "application/octet-stream", w.package.substr(0, 1000), std::nullopt,
                                     w.package.size() - 1000});
       },
       Ending::InstallFails, text("*")},
      {"oversized package", [](World& w) {
         // Replaced before publish(), so the signature matches and only the size is out of bounds.
         w.package = std::string(kPackageLimit + 1, 'p');
         w.publish();
       },
       Ending::InstallFails, text("*")},
      {"package missing", [](World& w) {
         w.publish();
         // The manifest is fine; only the package answers 404, with the same message a missing
         // manifest gives.
         w.server.set(kPackagePath, {404, "text/plain", "gone"});
       },
       Ending::InstallFails, text("Update server answered HTTP 404")},
      {"package redirected to http", [](World& w) {
         w.publish("1.2.0", std::nullopt, w.server.https_url("/download"));
         // The manifest names /download on HTTPS, which answers 307 to the package over plain
         // HTTP.
         w.server.redirect("/download", w.server.http_url(kPackagePath), 307);
       },
       Ending::InstallFails, [](const World& w) { return "Update URL is not HTTPS: " + w.server.http_url(kPackagePath); }},
      {"package behind a redirect, Restart Now", [](World& w) {
         w.publish("1.2.0", std::nullopt, w.server.https_url("/download"));
         // A 301 to a relative path is followed on the same HTTPS server, and the install
         // completes.
         w.server.redirect("/download", kPackagePath, 301);
       },
       Ending::Installed, {}, 0, 0, 1},
      {"installed, Later", publish, Ending::Installed, {}, 0, 1, 0},
      {"installed, Ready closed", publish, Ending::Installed, {}, 0, std::nullopt, 0},
      {"legacy signature, installed", [](World& w) { w.publish("1.2.0", w.key.sign(w.package, false)); },
       Ending::Installed, {}, 0, 0, 1},
      {"installer fails", [](World& w) {
         // The fake installer returns an I/O error, but it is still handed the verified package.
         w.fake_installer = std::make_shared<FakeInstaller>(AppError::io("disk full"));
         w.installer = w.fake_installer;
         w.installer_fails = true;
         w.publish();
       },
       Ending::InstallFails, text("disk full")},
      {"the Linux installer", [](World& w) {
         // The platform installer replaces the fake, so fake_installer records nothing and
         // packages() stays empty.
         w.installer = platform_installer();
         w.publish();
       },
       Ending::InstallFails, text("Installing updates is not supported on Linux")},
      {"endpoint not https", [](World& w) { w.settings.endpoint = w.server.http_url(kManifestPath); },
       Ending::BuildFails, [](const World& w) { return "Update URL is not HTTPS: " + w.server.http_url(kManifestPath); }},
      {"public key not base64", [](World& w) { w.settings.public_key = "#"; }, Ending::BuildFails,
       text("Invalid public key: not base64")},
  };
}

class UpdateFlowTest : public test::RuntimeFixture {
 protected:
  // Polls every millisecond for up to 10 seconds and returns false on timeout, so an ASSERT
  // reports the row label rather than hanging.
  static bool wait_until(const std::function<bool()>& condition) {
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > limit) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
};

TEST_F(UpdateFlowTest, EveryEndOfTheFlowShowsLogsAndClearsTheFlagAsItShould) {
  for (const Row& row : rows()) {
    for (UpdateCheckMode mode : {UpdateCheckMode::Silent, UpdateCheckMode::Interactive}) {
      const std::string label =
          std::string(row.name) + (mode == UpdateCheckMode::Silent ? " (silent)" : " (interactive)");
      // A fresh World for each row and mode keeps server state, dialogs and captured logs from
      // carrying over.
      World world;
      row.setup(world);
      // Answers are scripted by dialog title; "Update" is the title of the plain result dialogs,
      // which are dismissed with their first button.
      world.dialogs->script("Update Available", row.offer_answer);
      world.dialogs->script("Update Ready", row.ready_answer);
      world.dialogs->script("Update", 0);
      testing::LogCapture log("info");
      UpdateFlow flow(world.options(runtime_));

      run(flow.run_check(mode));
      // Both the flag and the dialogs are awaited before comparing, since either can settle after
      // run returns.
      ASSERT_TRUE(wait_until([&] { return !flow.in_flight(); })) << label;
      ASSERT_TRUE(world.dialogs->wait_answered()) << label;

      // Only rows with a failing ending supply an error function; the others compare against an
      // empty error.
      const Expected expected = expected_for(row.ending, row.error ? row.error(world) : std::string(), mode);
      EXPECT_TRUE(all_match(expected.dialogs, world.dialogs->shown_lines())) << label;
      EXPECT_TRUE(all_match(expected.logs, menu_lines(log))) << label;
      EXPECT_FALSE(flow.in_flight()) << label;
      EXPECT_EQ(world.host->restarts.load(), row.restarts) << label;
      // The fake receives the package when the flow installs, or when the fake itself is the one
      // set to fail.
      const bool installed = row.ending == Ending::Installed || world.installer_fails;
      EXPECT_EQ(world.fake_installer->packages(), installed ? std::vector<std::string>{world.package}
                                                            : std::vector<std::string>{})
          << label;
      // These endings come before any download, so the package URL must never be requested.
      if (row.ending == Ending::Refused || row.ending == Ending::UpToDate || row.ending == Ending::CheckFails) {
        EXPECT_EQ(world.requests_for(kPackagePath), 0u) << label;
      }
    }
  }
}

TEST_F(UpdateFlowTest, DialogsAreParentedToTheMainWindowWithTheirButtons) {
  World world;
  // The ready dialog is left unscripted so it stays open until answered by hand with "Restart
  // Now", which yields the single restart checked at the end.
  world.publish();
  world.dialogs->script("Update Available", 0);
  UpdateFlow flow(world.options(runtime_));
  run(flow.run_check(UpdateCheckMode::Silent));
  ASSERT_TRUE(world.dialogs->wait_for_shown(2));
  ASSERT_TRUE(wait_until([&] { return !flow.in_flight(); }));
  world.dialogs->answer("Update Ready", 0);
  ASSERT_TRUE(world.dialogs->wait_answered());

  // "/nothing" is not served, so this interactive check shows the error dialog; the endpoint is
  // then restored and 1.1.1 published, so the third flow shows "up to date".
  world.settings.endpoint = world.server.https_url("/nothing");
  UpdateFlow failing(world.options(runtime_));
  run(failing.run_check(UpdateCheckMode::Interactive));
  world.settings.endpoint = world.server.https_url(kManifestPath);
  world.publish("1.1.1");
  UpdateFlow current(world.options(runtime_));
  run(current.run_check(UpdateCheckMode::Interactive));

  const auto shown = world.dialogs->shown();
  // Four dialogs in order: offer, ready, error and up to date, each expected to be parented to the
  // "main" window.
  ASSERT_EQ(shown.size(), 4u);
  struct Shape {
    std::string title;
    MessageKind kind;
    std::vector<std::string> buttons;
  } shapes[] = {{"Update Available", MessageKind::Info, {"Update", "Later"}},
                {"Update Ready", MessageKind::Info, {"Restart Now", "Later"}},
                {"Update", MessageKind::Error, {}},
                {"Update", MessageKind::Info, {}}};
  for (std::size_t i = 0; i < shown.size(); ++i) {
    EXPECT_EQ(shown[i].title, shapes[i].title) << i;
    EXPECT_EQ(shown[i].kind, shapes[i].kind) << i;
    EXPECT_EQ(shown[i].buttons, shapes[i].buttons) << i;
    EXPECT_EQ(shown[i].parent_window, std::optional<std::string>("main")) << i;
  }
  EXPECT_EQ(world.host->restarts.load(), 1);
}

// A check started while one runs logs one line and does nothing else.
class InFlight : public UpdateFlowTest {
 protected:
  // Every InFlight test starts with 1.2.0 published under the release key.
  InFlight() { world_.publish(); }

  // Expects the extra interactive check to log exactly the skip line, show no dialog, send no
  // request and leave the first check still running; the log is cleared first so only the skip
  // line is seen.
  void second_check_is_skipped(UpdateFlow& flow) {
    const std::size_t dialogs_before = world_.dialogs->shown().size();
    const std::size_t requests_before = world_.server.requested().size();
    log_.clear();
    run(flow.run_check(UpdateCheckMode::Interactive));
    EXPECT_EQ(menu_lines(log_), std::vector<std::string>{"INFO ovrel::menu: update: check already in flight, skipping"});
    EXPECT_EQ(world_.dialogs->shown().size(), dialogs_before);
    EXPECT_EQ(world_.server.requested().size(), requests_before);
    EXPECT_TRUE(flow.in_flight());
  }

  World world_;
  // Declared after world_, so the capture is built after the World and exists for the whole test.
  testing::LogCapture log_{"info"};
};

TEST_F(InFlight, DuringTheSilentCheck) {
  world_.publish("1.1.1");
  world_.server.hold(kManifestPath);
  UpdateFlow flow(world_.options(runtime_));
  // Started with check_for_updates rather than run, since the manifest is held and the test must
  // act while that request hangs.
  flow.check_for_updates(UpdateCheckMode::Silent);
  ASSERT_TRUE(world_.server.wait_for_request(kManifestPath));
  second_check_is_skipped(flow);

  world_.server.release(kManifestPath);
  ASSERT_TRUE(wait_until([&] { return !flow.in_flight(); }));
  // Once released, the held check finishes normally after the skip line.
  EXPECT_EQ(menu_lines(log_), (std::vector<std::string>{"INFO ovrel::menu: update: check already in flight, skipping",
                                                        "INFO ovrel::menu: update: up to date"}));
}

TEST_F(InFlight, WhileUpdateAvailableIsOpenAndAfterItIsRefused) {
  UpdateFlow flow(world_.options(runtime_));
  run(flow.run_check(UpdateCheckMode::Silent));
  // The offer is not scripted, so it stays open and the check counts as in flight.
  ASSERT_EQ(world_.dialogs->open_count(), 1u);
  second_check_is_skipped(flow);

  // Answering "Later" clears the flag, and no download follows.
  ASSERT_TRUE(world_.dialogs->answer("Update Available", 1));
  ASSERT_TRUE(world_.dialogs->wait_answered());
  EXPECT_FALSE(flow.in_flight());
  EXPECT_EQ(world_.requests_for(kPackagePath), 0u);
}

TEST_F(InFlight, DuringTheDownload) {
  world_.server.hold(kPackagePath);
  world_.dialogs->script("Update Available", 0);
  world_.dialogs->script("Update Ready", 1);
  UpdateFlow flow(world_.options(runtime_));
  run(flow.run_check(UpdateCheckMode::Silent));
  // The accepted download is held, so the second check arrives while the package request hangs.
  ASSERT_TRUE(world_.server.wait_for_request(kPackagePath));
  second_check_is_skipped(flow);

  world_.server.release(kPackagePath);
  ASSERT_TRUE(wait_until([&] { return !flow.in_flight(); }));
  EXPECT_EQ(world_.dialogs->shown_lines(), (std::vector<std::string>{kOffer, kReady}));
}

TEST_F(InFlight, NotWhileUpdateReadyIsOpen) {
  world_.dialogs->script("Update Available", 0);
  UpdateFlow flow(world_.options(runtime_));
  run(flow.run_check(UpdateCheckMode::Silent));
  ASSERT_TRUE(world_.dialogs->wait_for_shown(2));
  ASSERT_TRUE(wait_until([&] { return !flow.in_flight(); }));
  // The flag clears before "Update Ready" is answered, so the next check runs instead of being
  // skipped.
  ASSERT_EQ(world_.dialogs->open_count(), 1u);  // "Update Ready", unanswered, and the flag already clear

  log_.clear();
  world_.dialogs->script("Update Available", 1);
  run(flow.run_check(UpdateCheckMode::Interactive));
  ASSERT_TRUE(world_.dialogs->wait_answered());
  EXPECT_EQ(world_.dialogs->shown_lines(), (std::vector<std::string>{kOffer, kReady, kOffer}));
  // The new check ends refused, which logs nothing, and it was not skipped either.
  EXPECT_EQ(menu_lines(log_), std::vector<std::string>{});
  EXPECT_FALSE(flow.in_flight());

  // Answering the earlier ready dialog still restarts once, after the later check has ended.
  ASSERT_TRUE(world_.dialogs->answer("Update Ready", 0));
  ASSERT_TRUE(world_.dialogs->wait_answered());
  EXPECT_EQ(world_.host->restarts.load(), 1);
  EXPECT_FALSE(flow.in_flight());
}

TEST_F(InFlight, ClearsWhenAnOfferCannotBeShown) {
  // The offer dialog fails to show, and the flag must still clear.
  world_.dialogs->refuse("Update Available");
  UpdateFlow flow(world_.options(runtime_));
  run(flow.run_check(UpdateCheckMode::Interactive));
  EXPECT_FALSE(flow.in_flight());

  // Nor without any dialogs at all.
  UpdateFlowOptions headless = world_.options(runtime_);
  // An empty AppHandle provides no dialogs at all; the run ends without requesting the package.
  headless.app = AppHandle{};
  UpdateFlow alone(std::move(headless));
  run(alone.run_check(UpdateCheckMode::Silent));
  EXPECT_FALSE(alone.in_flight());
  EXPECT_EQ(world_.requests_for(kPackagePath), 0u);
}

TEST_F(InFlight, ClearsWhenTheFlowIsDroppedAtExit) {
  world_.server.hold(kPackagePath);
  world_.dialogs->script("Update Available", 0);
  std::optional<UpdateFlow> downloading;
  {
    // A private runtime, destroyed at the end of this block while the held download is still
    // pending, unlike runtime_.
    runtime::Runtime rt(1, 1);
    rt.start();
    downloading.emplace(world_.options(rt));
    runtime::block_on(rt, downloading->run_check(UpdateCheckMode::Silent));
    ASSERT_TRUE(world_.server.wait_for_request(kPackagePath));
    EXPECT_TRUE(downloading->in_flight());
  }  // the runtime stops with the download pending
  EXPECT_FALSE(downloading->in_flight());

  // And with "Update Available" still open when the host drops its dialogs unanswered.
  auto dialogs = std::make_shared<testing::ScriptedDialogs>();
  UpdateFlowOptions options = world_.options(runtime_);
  options.app.dialogs = dialogs;
  UpdateFlow offered(std::move(options));
  run(offered.run_check(UpdateCheckMode::Silent));
  ASSERT_EQ(dialogs->open_count(), 1u);
  EXPECT_TRUE(offered.in_flight());
  // Dropping the open offer unanswered clears the flag at once; it is checked without waiting.
  dialogs->drop_open();
  EXPECT_FALSE(offered.in_flight());
}

}  // namespace
}  // namespace ovrel

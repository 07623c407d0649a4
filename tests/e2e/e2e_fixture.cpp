/*
 * Runs the real program for end-to-end tests: it picks loopback ports, launches the program under
 * a fresh HOME with WebKit's inspector on a chosen port, reaches its pages through that inspector,
 * and drives and reads the screen through the X server with xdotool, xwininfo, import and Xlib.
 * SetUp must pick the inspector port before launch hands it to the program. page() keeps one
 * InspectorPage per window name. launch and kill_program copy those pages' console lines into
 * old_console_ before dropping them, so TearDown can still print them. TearDown checks every
 * connected page, stops the program with SIGTERM, expects exit status 0 and prints the output when
 * the test failed.
 */
#include "e2e/e2e_fixture.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <regex>
#include <sstream>

namespace ovrel::testing {

namespace fs = std::filesystem;

// Example of the start: pid 1000 gives 20000 + 37000 % 10000 = 27000. The counter is static, so
// later calls in the same process move on past ports already handed out.
std::uint16_t free_listen_port() {
  // Below the kernel's ephemeral range. A port in that range, free when asked, can be taken a moment later as
  // the source port of any connection on the machine (the program's inspector then cannot listen), and a
  // connection to one that nobody listens on can be given the same port as its own source and connect to
  // itself, which looks like a Resolume that never answers.
  static std::uint16_t next = static_cast<std::uint16_t>(20000 + (::getpid() * 37) % 10000);
  // Tries at most 2000 ports and returns 0 when a socket cannot be made or none binds.
  for (int tries = 0; tries < 2000; ++tries) {
    const std::uint16_t port = next;
    // Wraps from 31999 back to 20000, so ports stay in 20000..31999.
    next = static_cast<std::uint16_t>(next + 1 >= 32000 ? 20000 : next + 1);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    // The port is only probed: the socket is closed at once, so the server the caller starts must
    // bind the port itself.
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    if (bound) return port;
  }
  return 0;
}

std::string difference(const ScreenPixels& before, const ScreenPixels& after, int tolerance) {
  // Compares only the blue, green and red bytes (shifts 0, 8, 16); the top byte is ignored. With
  // tolerance 2, #102030 and #102033 differ, because blue is off by 3.
  auto same = [tolerance](std::uint32_t a, std::uint32_t b) {
    for (int shift = 0; shift <= 16; shift += 8) {
      if (std::abs(static_cast<int>((a >> shift) & 0xff) - static_cast<int>((b >> shift) & 0xff)) > tolerance) return false;
    }
    return true;
  };
  // A different rectangle is reported at once, without comparing any pixels.
  if (before.left != after.left || before.top != after.top || before.width != after.width || before.height != after.height) {
    return "the rectangles differ";
  }
  // The minimums start one past the far edges and the maximums at -1, so the first differing pixel
  // sets all four.
  int count = 0, min_x = after.left + after.width, min_y = after.top + after.height, max_x = -1, max_y = -1;
  std::uint32_t was = 0, is = 0;
  for (int y = after.top; y < after.top + after.height; ++y) {
    for (int x = after.left; x < after.left + after.width; ++x) {
      if (same(before.at(x, y), after.at(x, y))) continue;
      // Only the first differing pixel in row-major order has its colours reported.
      if (count++ == 0) {
        was = before.at(x, y);
        is = after.at(x, y);
      }
      min_x = std::min(min_x, x), max_x = std::max(max_x, x), min_y = std::min(min_y, y), max_y = std::max(max_y, y);
    }
  }
  // The empty string is the only result that means no difference.
  if (count == 0) return "";
  // snprintf cuts the message at 159 characters rather than overflowing.
  char text[160];
  std::snprintf(text, sizeof text, "%d pixels differ within x %d..%d, y %d..%d (the first was #%06x, is #%06x)", count,
                min_x, max_x, min_y, max_y, was, is);
  return text;
}

namespace {

// Empty lines are dropped, so a trailing newline adds no entry.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// Needs a test to be running, because current_test_info is dereferenced.
std::string test_name() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string(info->test_suite_name()) + "." + info->name();
}

}  // namespace

void EndToEnd::SetUp() {
  // Picked here because launch passes this port to the program, and a failing ASSERT ends the test
  // before anything starts.
  inspector_port_ = free_listen_port();
  ASSERT_NE(inspector_port_, 0);
}

void EndToEnd::TearDown() {
  // Taken before any window is closed or the program is stopped.
  screenshot("end");
  // Whatever else failed, the pages ran under their policy without a single violation.
  for (auto& [window, page] : pages_) {
    // Pages whose connection failed are skipped, since none of their values can be read.
    if (!page->ok()) continue;
    EXPECT_EQ(page->policy_violations(), std::vector<std::string>{}) << window;
    for (const auto& line : page->console_lines()) {
      EXPECT_EQ(line.find("Content Security Policy"), std::string::npos) << window << ": " << line;
    }
    // Expects the page's global __hit never to have been set.
    EXPECT_EQ(page->value("window.__hit"), "undefined") << window;
  }
  // The console lines are gathered before the connections are destroyed, for the failure report
  // below.
  std::map<std::string, std::vector<std::string>> console;
  for (const auto& [window, page] : pages_) console[window] = page->console_lines();
  // The inspector connections are dropped before the program is signalled.
  pages_.clear();
  if (ovrel_) {
    // The program ends as a user's would, and must say it ended well: under the sanitizers a leak or an
    // error shows only in its exit status.
    ovrel_->signal(SIGTERM);
    EXPECT_TRUE(exited_with(ovrel_->wait(10s), 0)) << "after SIGTERM";
    ovrel_.reset();
  }
  // Output is printed only when the test failed: the program's stderr first, then pages from
  // earlier launches, then the last ones.
  if (HasFailure()) {
    std::cout << "--- program output (" << test_name() << ")\n" << stderr_text() << "\n";
    for (const auto& [window, lines] : old_console_) {
      std::cout << "--- console of an earlier " << window << " page\n";
      for (const auto& line : lines) std::cout << line << "\n";
    }
    for (const auto& [window, lines] : console) {
      std::cout << "--- console of " << window << "\n";
      for (const auto& line : lines) std::cout << line << "\n";
    }
  }
  // Closes the X connection that read_screen opened on first use.
  if (display_ != nullptr) XCloseDisplay(static_cast<Display*>(display_));
  display_ = nullptr;
  std::cout << "screenshots:\n";
  for (const auto& shot : shots_) std::cout << "  " << shot << "\n";
}

void EndToEnd::write_config(const std::string& resolume_url) {
  // resolume_url is pasted into the JSON as it stands, so it must hold no quote or backslash.
  write_file(home_.data_dir() / "config.json", "{\n  \"resolume_url\": \"" + resolume_url +
                                                   "\",\n  \"active_project\": \"Default\",\n  \"version\": 1,\n"
                                                   "  \"recent_projects\": []\n}");
}

void EndToEnd::launch() {
  ChildProcess::Options o;
  o.env["HOME"] = home_.home().string();
  o.env["XDG_CONFIG_HOME"] = std::nullopt;
  o.env["OVREL_LOG"] = "info,ovrel::shell=debug";
  // The start-up update check would leave loopback.
  o.env["OVREL_NO_UPDATE_CHECK"] = "1";
  // The inspector's HTTP server listens on the port SetUp picked, which page() polls for targets.
  o.env["WEBKIT_INSPECTOR_HTTP_SERVER"] = "127.0.0.1:" + std::to_string(inspector_port_);
  o.stderr_file = home_.home() / "stderr.txt";
  // Pages of the previous run are let go, keeping their console for the report, so page() connects
  // afresh to the new process.
  for (auto& [window, page] : pages_) old_console_[window] = page->console_lines();
  pages_.clear();
  ovrel_ = std::make_unique<ChildProcess>(OVREL_PROGRAM, o);
}

// Needs a running program, because ovrel_ is dereferenced. The exit status is not checked, since
// the kill is meant to look like a crash.
void EndToEnd::kill_program() {
  for (auto& [window, page] : pages_) old_console_[window] = page->console_lines();
  pages_.clear();
  ovrel_->signal(SIGKILL);
  ASSERT_TRUE(ovrel_->wait(10s).has_value());
  ovrel_.reset();
}

InspectorPage* EndToEnd::page(const PageRef& ref, std::chrono::milliseconds limit) {
  // A window already connected is returned at once, without checking its page again.
  if (auto found = pages_.find(ref.window); found != pages_.end()) return found->second.get();
  std::string last;
  const bool found = wait_until(
      [&] {
        auto targets = list_inspector_targets(inspector_port_);
        if (!targets) {
          last = "no target list";
          return false;
        }
        for (const auto& target : *targets) {
          // One client per page: a page another window's connection holds is skipped.
          bool held = false;
          // A target counts as held only when its socket path belongs to a window that still has a
          // live connection; sockets of cleared pages no longer block it.
          for (const auto& [window, path] : page_sockets_) held = held || (path == target.socket_path && pages_.count(window));
          if (held) continue;
          auto candidate = std::make_unique<InspectorPage>(inspector_port_, target.socket_path);
          if (!candidate->ok()) {
            last = candidate->error();
            continue;
          }
          // Path and load state are read in one expression, so a page still loading or showing
          // another file is passed over.
          const std::string state = candidate->value("location.pathname + ' ' + document.readyState");
          last = target.description + ": " + state;
          // value() returns JSON, so the expected text is quoted with js_string, as in
          // "\"/index.html complete\"".
          if (state != js_string(ref.file + " complete")) continue;
          // Only a matching candidate is kept; the others are destroyed when the loop moves on.
          pages_[ref.window] = std::move(candidate);
          page_sockets_[ref.window] = target.socket_path;
          return true;
        }
        return false;
      },
      limit);
  if (!found) {
    // last holds the most recent reason, either a connection error or the state of the last target
    // read.
    ADD_FAILURE() << "the " << ref.window << " page was not reached: " << last;
    return nullptr;
  }
  return pages_[ref.window].get();
}

::testing::AssertionResult EndToEnd::page_shows(const PageRef& ref, const std::string& expression,
                                                const std::string& expected, std::chrono::milliseconds limit) {
  // page() may wait up to its own 20 s default before the polling below spends `limit`.
  InspectorPage* p = page(ref);
  if (p == nullptr) return ::testing::AssertionFailure() << "no " << ref.window << " page";
  std::string last;
  // last is reassigned on every poll, so a failure shows the final value seen.
  if (wait_until([&] { return (last = p->value(expression)) == expected; }, limit)) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << ref.window << ": " << expression << " is " << last << ", not " << expected;
}

::testing::AssertionResult EndToEnd::page_has_text(const PageRef& ref, const std::string& text,
                                                   std::chrono::milliseconds limit) {
  auto shown = page_shows(ref, "document.body.innerText.includes(" + js_string(text) + ")", "true", limit);
  if (shown) return shown;
  // page() now returns the cached connection, so this reads the full text once for the message.
  InspectorPage* p = page(ref);
  return ::testing::AssertionFailure() << ref.window << " never showed \"" << text << "\"; it shows "
                                       << (p ? p->value("document.body.innerText") : "nothing");
}

std::vector<std::string> EndToEnd::windows_named(const std::string& title_pattern) {
  std::vector<std::string> named;
  // Output ids are decimal, one per line; a failed search gives no windows.
  auto found = run_and_read({"xdotool", "search", "--onlyvisible", "--name", title_pattern});
  if (!found) return named;
  const auto ids = lines_of(*found);
  // Ordering comes from the root's children, so a matching id that is absent there is dropped.
  for (const auto& id : stacking_order()) {
    if (std::find(ids.begin(), ids.end(), id) != ids.end()) named.push_back(id);
  }
  return named;
}

std::vector<std::string> EndToEnd::stacking_order() {
  // Without a window manager the root's children are the top-level windows, listed bottom to top.
  std::vector<std::string> order;
  auto tree = run_and_read({"xwininfo", "-root", "-children"});
  if (!tree) return order;
  // Picks the hex id from each indented child line; it is converted to decimal to match xdotool's
  // ids.
  static const std::regex child("^\\s+(0x[0-9a-f]+) ");
  for (const auto& line : lines_of(*tree)) {
    std::smatch m;
    if (std::regex_search(line, m, child)) order.push_back(std::to_string(std::stoul(m[1], nullptr, 16)));
  }
  std::reverse(order.begin(), order.end());  // xwininfo lists the top first
  return order;
}

std::optional<ScreenBox> EndToEnd::screen_box(const PageRef& ref, const std::string& element, std::string& why,
                                              bool scroll_into_view) {
  InspectorPage* p = page(ref);
  if (p == nullptr) {
    why = "no " + ref.window + " page";
    return std::nullopt;
  }
  const auto windows = windows_named(ref.title_pattern);
  // Exactly one matching window is required, because the box is placed relative to it.
  if (windows.size() != 1) {
    why = std::to_string(windows.size()) + " " + ref.window + " windows";
    return std::nullopt;
  }
  auto info = run_and_read({"xwininfo", "-id", windows[0]});
  if (!info) {
    why = "xwininfo failed";
    return std::nullopt;
  }
  auto number = [&](const std::string& key) {
    std::smatch m;
    // A key missing from xwininfo's output yields -1.
    return std::regex_search(*info, m, std::regex(key + ":\\s+(-?\\d+)")) ? std::stoi(m[1]) : -1;
  };
  const std::string geometry = p->value(
      "(async () => { const e = await (" + element + "\n)" +
      "; if (!e) return null; " + (scroll_into_view ? "e.scrollIntoView({block: 'nearest'}); " : "") +
      "const r = e.getBoundingClientRect();"
      " return [r.left, r.top, r.width, r.height, innerWidth, innerHeight].map(String); })()");
  // The six numbers come back as JSON strings; null, a thrown error or any other shape fails the
  // match.
  static const std::regex four_and_size(R"re(\["([-0-9.e]+)","([-0-9.e]+)","([-0-9.e]+)","([-0-9.e]+)","(\d+)","(\d+)"\])re");
  std::smatch m;
  if (!std::regex_match(geometry, m, four_and_size)) {
    why = "no element " + element + " in " + ref.window + ": " + geometry;
    return std::nullopt;
  }
  // The web view fills the window below its menu bar.
  const int view_left = number("Absolute upper-left X") + number("Width") - std::stoi(m[5]);
  const int view_top = number("Absolute upper-left Y") + number("Height") - std::stoi(m[6]);
  return ScreenBox{view_left + std::stod(m[1]), view_top + std::stod(m[2]), std::stod(m[3]), std::stod(m[4])};
}

std::optional<std::pair<int, int>> EndToEnd::screen_point(const PageRef& ref, const std::string& element, std::string& why) {
  auto box = screen_box(ref, element, why);
  if (!box) return std::nullopt;
  // The centre is rounded to the nearest whole pixel.
  return std::pair{static_cast<int>(std::lround(box->centre_x())), static_cast<int>(std::lround(box->centre_y()))};
}

std::optional<ScreenPixels> EndToEnd::read_screen(const ScreenBox& box) {
  // The display is opened on first use and kept for later reads; TearDown closes it.
  if (display_ == nullptr) display_ = XOpenDisplay(nullptr);
  auto* display = static_cast<Display*>(display_);
  if (display == nullptr) return std::nullopt;
  ScreenPixels pixels;
  pixels.left = static_cast<int>(std::floor(box.left));
  pixels.top = static_cast<int>(std::floor(box.top));
  // Floor and ceiling cover every partly covered pixel: left 10.5 and width 2 give left 10, right
  // 13, width 3.
  pixels.width = static_cast<int>(std::ceil(box.left + box.width)) - pixels.left;
  pixels.height = static_cast<int>(std::ceil(box.top + box.height)) - pixels.top;
  if (pixels.width <= 0 || pixels.height <= 0) return std::nullopt;
  XImage* image = XGetImage(display, DefaultRootWindow(display), pixels.left, pixels.top, static_cast<unsigned>(pixels.width),
                            static_cast<unsigned>(pixels.height), AllPlanes, ZPixmap);
  if (image == nullptr) return std::nullopt;
  // Each channel scaled to eight bits from wherever the visual keeps it.
  auto channel = [](unsigned long pixel, unsigned long mask) -> std::uint32_t {
    if (mask == 0) return 0;
    int shift = 0;
    while (((mask >> shift) & 1) == 0) ++shift;
    const unsigned long top = mask >> shift;
    return static_cast<std::uint32_t>(((pixel & mask) >> shift) * 255 / top);
  };
  pixels.rgb.reserve(static_cast<std::size_t>(pixels.width) * static_cast<std::size_t>(pixels.height));
  for (int y = 0; y < pixels.height; ++y) {
    for (int x = 0; x < pixels.width; ++x) {
      const unsigned long pixel = XGetPixel(image, x, y);
      pixels.rgb.push_back(channel(pixel, image->red_mask) << 16 | channel(pixel, image->green_mask) << 8 |
                           channel(pixel, image->blue_mask));
    }
  }
  // The image is freed once every pixel has been copied.
  XDestroyImage(image);
  return pixels;
}

::testing::AssertionResult EndToEnd::click(const PageRef& ref, const std::string& element, int clicks,
                                           bool scroll_into_view) {
  std::string why;
  auto box = screen_box(ref, element, why, scroll_into_view);
  if (!box) return ::testing::AssertionFailure() << why;
  const std::string x = std::to_string(std::lround(box->centre_x()));
  const std::string y = std::to_string(std::lround(box->centre_y()));
  // --sync waits for the pointer to arrive, which never happens when it is there already.
  if (run_and_read({"xdotool", "getmouselocation"}).value_or("").rfind("x:" + x + " y:" + y + " ", 0) != 0 &&
      !run_and_read({"xdotool", "mousemove", "--sync", x, y})) {
    return ::testing::AssertionFailure() << "xdotool mousemove failed";
  }
  // Button 1 is pressed `clicks` times, 80 ms apart.
  if (!run_and_read({"xdotool", "click", "--repeat", std::to_string(clicks), "--delay", "80", "1"})) {
    return ::testing::AssertionFailure() << "xdotool click failed";
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult EndToEnd::drag(const PageRef& ref, const std::string& from, const std::string& to) {
  std::string why;
  // Both points are found before the button goes down, so a missing element fails without leaving
  // it pressed.
  auto start = screen_point(ref, from, why);
  if (!start) return ::testing::AssertionFailure() << why;
  auto end = screen_point(ref, to, why);
  if (!end) return ::testing::AssertionFailure() << why;
  auto move = [](int x, int y) {
    return run_and_read({"xdotool", "mousemove", "--sync", std::to_string(x), std::to_string(y)}).has_value();
  };
  if (!move(start->first, start->second) || !run_and_read({"xdotool", "mousedown", "1"})) {
    return ::testing::AssertionFailure() << "xdotool press failed";
  }
  // Steps well past the drag threshold, each a pointer event of its own.
  constexpr int kSteps = 16;
  for (int i = 1; i <= kSteps; ++i) {
    // Integer steps toward the end point; step 16 lands exactly on it.
    const int x = start->first + (end->first - start->first) * i / kSteps;
    const int y = start->second + (end->second - start->second) * i / kSteps;
    if (!move(x, y)) return ::testing::AssertionFailure() << "xdotool move failed";
  }
  // The last move goes one pixel right of the end, because --sync would wait forever on a move to
  // where the pointer already is.
  if (!move(end->first + 1, end->second) || !run_and_read({"xdotool", "mouseup", "1"})) {
    return ::testing::AssertionFailure() << "xdotool release failed";
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult EndToEnd::key(const PageRef& ref, const std::string& keys) {
  const auto windows = windows_named(ref.title_pattern);
  // Keys go to the one matching window, focused first; --clearmodifiers keeps held modifiers from
  // changing them.
  if (windows.size() != 1) return ::testing::AssertionFailure() << windows.size() << " " << ref.window << " windows";
  if (!run_and_read({"xdotool", "windowfocus", "--sync", windows[0], "key", "--clearmodifiers", keys})) {
    return ::testing::AssertionFailure() << "xdotool key failed";
  }
  return ::testing::AssertionSuccess();
}

void EndToEnd::screenshot(const std::string& step) {
  const fs::path folder = fs::path(OVREL_E2E_ARTIFACTS);
  std::error_code ec;
  // A failure to create the folder is ignored, and import then fails and is listed as failed.
  fs::create_directories(folder, ec);
  char number[16];
  // The step counter grows with every shot, and its two digits keep names in the order taken.
  std::snprintf(number, sizeof number, "%02d", ++step_);
  const fs::path file = folder / (test_name() + "-" + number + "-" + step + ".png");
  // A shot that fails or runs past 20 s is still listed, marked "(failed)".
  if (run_and_read({"import", "-window", "root", file.string()}, 20s)) {
    shots_.push_back(file.string());
  } else {
    shots_.push_back(file.string() + " (failed)");
  }
}

// Reads the file launch set as the program's stderr.
std::string EndToEnd::stderr_text() const { return read_file(home_.home() / "stderr.txt"); }

std::string EndToEnd::log_text() const {
  std::string all;
  std::error_code ec;
  // No logs folder, or an error reading it, gives an empty string.
  if (!fs::exists(home_.data_dir() / "logs", ec)) return all;
  // Files are joined in directory iteration order, which the filesystem decides.
  for (const auto& entry : fs::directory_iterator(home_.data_dir() / "logs", ec)) all += read_file(entry.path());
  return all;
}

}  // namespace ovrel::testing

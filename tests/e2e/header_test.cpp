// The header's motion as the program's own window draws it, read back from the screen: the status ring, the
// Reload icon's turn and the sync notice's fade each leave the header as it was.
#include <algorithm>
#include <cmath>
#include <string>

#include "e2e/e2e_fixture.h"

namespace ovrel::testing {
namespace {

const std::string kIndicator = "document.querySelector('[data-indicator]')?.getAttribute('data-indicator')";
const std::string kDot = css("[data-indicator] > span:not([data-slot=status-ring])");
// The dot is 8 px across; a pixel of the ring is one whose centre lies more than a pixel beyond it.
constexpr double kBeyondDot = 5.0;
constexpr double kSquare = 12.0;

// The disconnected dot's red, told apart from the connected green and the connecting yellow.
bool is_red(std::uint32_t rgb) {
  const auto red = (rgb >> 16) & 0xff, green = (rgb >> 8) & 0xff;
  return red > 0xc0 && green < 0x80;
}

class Header : public EndToEnd {
 protected:
  void start_connected() {
    ASSERT_NE(fake_.start(free_listen_port()), 0);
    write_config(fake_.ws_url());
    launch();
    ASSERT_NE(page(kMainPage), nullptr);
    ASSERT_TRUE(page_shows(kMainPage, kIndicator, "\"connected\"", 20s));
    std::string why;
    auto dot = screen_box(kMainPage, kDot, why);
    ASSERT_TRUE(dot.has_value()) << why;
    dot_ = *dot;
  }

  // The pixels around the dot that differ from the header's background, which is the square's corner, as
  // far from the dot as the ring never reaches; -1 when the screen could not be read.
  int ring_pixels() {
    const double cx = dot_.centre_x(), cy = dot_.centre_y();
    const auto square = read_screen(ScreenBox{cx - kSquare, cy - kSquare, 2 * kSquare, 2 * kSquare});
    if (!square) return -1;
    background_ = square->rgb[0];
    int differing = 0;
    for (int y = square->top; y < square->top + square->height; ++y) {
      for (int x = square->left; x < square->left + square->width; ++x) {
        if (std::hypot(x + 0.5 - cx, y + 0.5 - cy) > kBeyondDot && square->at(x, y) != background_) ++differing;
      }
    }
    return differing;
  }

  // Moves the pointer off the window's pages, so that nothing is drawn hovered.
  void pointer_away() { ASSERT_TRUE(run_and_read({"xdotool", "mousemove", "--sync", "0", "0"})); }

  ScreenBox dot_;
  std::uint32_t background_ = 0;
};

TEST_F(Header, TheRingGrowsFadesAndLeavesTheHeaderAsItWasAndIsStillWhileDisconnected) {
  ASSERT_NO_FATAL_FAILURE(start_connected());
  // Connected: a sample with the ring beyond the dot, then a later one with nothing of it left.
  bool grown = false;
  int last = -1;
  const bool pulsed = wait_until([&] {
    last = ring_pixels();
    if (!grown) grown = last > 0;
    return grown && last == 0;
  });
  EXPECT_TRUE(pulsed) << (grown ? "the ring was seen but never left the header; " : "the ring was never seen; ") << last
                      << " pixels beyond the dot differ from the header's " << std::hex << background_;
  screenshot("connected");

  // Disconnected (and connecting again, in turns): nothing beyond the dot, in any sample once the dot is
  // drawn red. The page's state reaches the screen a frame or more later, longer under load.
  fake_.refuse_connections(true);
  fake_.drop_clients();
  ASSERT_TRUE(page_shows(kMainPage, kIndicator, "\"disconnected\""));
  std::uint32_t dot_colour = 0;
  ASSERT_TRUE(wait_until([&] {
    const auto centre = read_screen(ScreenBox{dot_.centre_x(), dot_.centre_y(), 1, 1});
    if (centre) dot_colour = centre->rgb[0];
    return centre && is_red(dot_colour);
  })) << "the dot is still drawn " << std::hex << dot_colour;
  int samples = 0, worst = 0;
  wait_until([&] {
    worst = std::max(worst, ring_pixels());
    return ++samples >= 150;
  });
  EXPECT_EQ(worst, 0) << "of " << samples << " samples, against the header's " << std::hex << background_;
  screenshot("disconnected");
}

TEST_F(Header, TheReloadIconsTurnAndTheSyncNoticesFadeLeaveTheHeaderAsItWas) {
  ASSERT_NO_FATAL_FAILURE(start_connected());
  ASSERT_NO_FATAL_FAILURE(pointer_away());
  std::string why;
  const auto reload = screen_box(kMainPage, css("header button[aria-label=Reload]"), why);
  ASSERT_TRUE(reload.has_value()) << why;
  const auto header = screen_box(kMainPage, css("header"), why);
  ASSERT_TRUE(header.has_value()) << why;
  // Where the notice shows: the header's right half up to the buttons, inside its rounded ends.
  const ScreenBox notice_area{header->centre_x(), header->top + 4, reload->left - 2 - header->centre_x(), header->height - 8};
  const auto button_before = read_screen(*reload);
  const auto area_before = read_screen(notice_area);
  ASSERT_TRUE(button_before && area_before);

  // A Reload: the icon turns, comes to rest, and the button is drawn as before.
  ASSERT_TRUE(page_shows(kMainPage, kWatchSpin, "true"));
  ASSERT_TRUE(click(kMainPage, css("header button[aria-label=Reload]")));
  ASSERT_NO_FATAL_FAILURE(pointer_away());
  ASSERT_TRUE(page_shows(kMainPage, "document.activeElement.blur(), " + kSpinDone, "true"));
  // Drawn again in its own small rectangle, the upright icon's edges come out a shade apart from the first
  // drawing of the whole page; a turned frame left behind differs by the stroke's whole contrast.
  constexpr int kRedrawnEdges = 64;
  std::string changed;
  EXPECT_TRUE(wait_until([&] {
    return (changed = difference(*button_before, *read_screen(*reload), kRedrawnEdges)).empty();
  })) << "the Reload button is not drawn as it was before its icon turned: " << changed;
  screenshot("reloaded");

  // A composition from Resolume: the notice comes, fades, and the header is drawn as before.
  ASSERT_TRUE(page_shows(kMainPage, kWatchIndicator, "true"));
  fake_.push_composition();
  EXPECT_TRUE(page_shows(kMainPage, "!!document.querySelector('header [role=status]')", "true"));
  screenshot("notice");
  EXPECT_TRUE(page_shows(kMainPage, kReceived + " && !document.querySelector('header [role=status]')", "true"))
      << page(kMainPage)->value("window.__indicators");
  EXPECT_TRUE(wait_until([&] { return (changed = difference(*area_before, *read_screen(notice_area))).empty(); }))
      << "the notice's place is not drawn as it was before it showed: " << changed;
  screenshot("notice-gone");
}

}  // namespace
}  // namespace ovrel::testing

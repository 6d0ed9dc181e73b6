// The window host's controller texts: what the fallback controller tells the user,
// on this platform.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "shell/window_host.h"
#include "shell/window_place.h"

namespace quarlo {
namespace {

TEST(ShellController, TextsNameWhatGivesTheNativeWindowHere) {
  const std::string title = "Quarlo Pod \u2014 Podcasts & Audio";
  ControllerTexts texts = MakeControllerTexts(title, "http://127.0.0.1:19031/", "/opt/quarlo/run/");
  EXPECT_EQ(texts.windowTitle, title + " \u2014 Engine Running");
  EXPECT_EQ(texts.openLabel, "Open Application Window");
  EXPECT_EQ(texts.quitLabel, "Save & Quit");
  const std::string active = title + " local database engine is active at http://127.0.0.1:19031/";
#ifdef _WIN32
  EXPECT_EQ(texts.message, active +
                               "\nKeep this window open while working, or install Microsoft "
                               "Edge WebView2 Runtime for native single-window mode.");
#else
  EXPECT_EQ(texts.message, active +
                               "\nKeep this window open while working, or install the WebKitGTK "
                               "webview library libquarlo_webview.so beside the executable (in "
                               "/opt/quarlo/run/) for native single-window mode.");
#endif
}

bool Inside(const ScreenRect& r, const ScreenRect& area) {
  return r.x >= area.x && r.y >= area.y && r.x + r.width <= area.x + area.width &&
         r.y + r.height <= area.y + area.height;
}

TEST(ShellWindowPlace, NewWindowFitsTheWorkAreaWithRoomForItsFrame) {
  struct Case {
    ScreenRect area;
    int width, height;
    ScreenRect expected;
  };
  const Case cases[] = {
      // A large screen: the size asked for, centred.
      {{0, 0, 1920, 1040}, 1380, 860, {270, 90, 1380, 860}},
      // 1366 x 768 less a 40 px task bar, and a 1280 x 800 screen: shrunk on both sides.
      {{0, 0, 1366, 728}, 1380, 860, {41, 22, 1284, 684}},
      {{0, 0, 1280, 800}, 1380, 860, {38, 24, 1203, 752}},
      // Only the side that does not fit shrinks; a work area that does not start at 0.
      {{0, 32, 1440, 800}, 1380, 860, {30, 56, 1380, 752}},
  };
  for (const auto& c : cases) {
    ScreenRect got = FitNewWindow(c.width, c.height, c.area);
    EXPECT_EQ(std::tie(got.x, got.y, got.width, got.height),
              std::tie(c.expected.x, c.expected.y, c.expected.width, c.expected.height))
        << c.area.width << "x" << c.area.height;
    EXPECT_TRUE(Inside(got, c.area));
  }
}

TEST(ShellWindowPlace, RememberedPlaceComesBackOntoAScreenThatIsStillThere) {
  const std::vector<ScreenRect> two = {{0, 0, 1920, 1040}, {1920, 0, 1280, 1024}};
  struct Case {
    ScreenRect saved;
    std::vector<ScreenRect> areas;
    ScreenRect expected;
  };
  const Case cases[] = {
      // On screen: unchanged, on whichever screen it was.
      {{100, 80, 1000, 700}, two, {100, 80, 1000, 700}},
      {{2000, 50, 900, 600}, two, {2000, 50, 900, 600}},
      // The second screen went away: onto the primary one.
      {{2000, 50, 900, 600}, {{0, 0, 1366, 728}}, {466, 50, 900, 600}},
      // Larger than the screen it is on now: shrunk to it.
      {{-50, -20, 1900, 1000}, {{0, 0, 1280, 800}}, {0, 0, 1280, 800}},
      // Across two screens and off the bottom: wholly onto the one it is most on.
      {{1700, 900, 800, 600}, two, {1920, 424, 800, 600}},
      // Shrunk to a sliver (damaged file): the smallest usable window.
      {{10, 10, 20, 20}, two, {10, 10, kMinWindowWidth, kMinWindowHeight}},
  };
  for (const auto& c : cases) {
    ScreenRect got = BringOntoScreen(c.saved, c.areas);
    EXPECT_EQ(std::tie(got.x, got.y, got.width, got.height),
              std::tie(c.expected.x, c.expected.y, c.expected.width, c.expected.height))
        << c.saved.x << "," << c.saved.y << " " << c.saved.width << "x" << c.saved.height;
  }
}

TEST(ShellWindowPlace, PlaceFileRoundTripsAndDamageReadsAsNothing) {
  WindowPlace place;
  place.rect = {-1200, 40, 1100, 720};
  place.maximized = true;
  auto back = ParseWindowPlace(WindowPlaceText(place));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(std::tie(back->rect.x, back->rect.y, back->rect.width, back->rect.height),
            std::tie(place.rect.x, place.rect.y, place.rect.width, place.rect.height));
  EXPECT_TRUE(back->maximized);
  for (const char* damaged :
       {"", "{", "{\"x\":1,\"y\":2,\"width\":300}", "{\"x\":1,\"y\":2,\"width\":0,\"height\":5}",
        "{\"x\":1,\"y\":2,\"width\":\"wide\",\"height\":5}",
        "{\"x\":99999999999,\"y\":2,\"width\":300,\"height\":300}"}) {
    EXPECT_FALSE(ParseWindowPlace(damaged).has_value()) << damaged;
  }
}

}  // namespace
}  // namespace quarlo

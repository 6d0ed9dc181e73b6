// The app window's place on Windows under Wine: the keeper finds this process's window by
// its title, puts it where it belongs, and reports where the user left it, maximised too;
// and the host hands the webview library a size that fits the screen, or the one the user
// left the window at.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>

#include "common/files.h"
#include "platform/platform.h"
#include "shell/window_host.h"

namespace quarlo::platform {
namespace {

// Runs this thread's messages until `done` holds or two seconds pass.
bool PumpUntil(const std::function<bool()>& done) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < end) {
    MSG message;
    while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      ::TranslateMessage(&message);
      ::DispatchMessageW(&message);
    }
    if (done()) return true;
    ::Sleep(20);
  }
  return done();
}

RECT FrameOf(HWND window) {
  RECT frame = {};
  ::GetWindowRect(window, &frame);
  return frame;
}

class Win32Window : public ::testing::Test {
 protected:
  void SetUp() override {
    WNDCLASSW type = {};
    type.lpfnWndProc = ::DefWindowProcW;
    type.hInstance = ::GetModuleHandleW(nullptr);
    type.lpszClassName = L"QuarloWindowKeeperTest";
    ::RegisterClassW(&type);
    // The title as the webview shows it: UTF-8 outside ASCII.
    window_ =
        ::CreateWindowExW(0, type.lpszClassName, L"Quarlo Pod \u2014 Test", WS_OVERLAPPEDWINDOW, 10,
                          10, 640, 480, nullptr, nullptr, type.hInstance, nullptr);
    // Wine shows windows only on a display (the window tests run it on a virtual one).
    if (window_ == nullptr) GTEST_SKIP() << "no display for windows here";
    ::ShowWindow(window_, SW_SHOWNORMAL);
  }
  void TearDown() override {
    if (window_ != nullptr) ::DestroyWindow(window_);
  }
  HWND window_ = nullptr;
};

TEST_F(Win32Window, KeeperPutsTheWindowInPlaceAndNotesWhereItIsLeft) {
  auto keeper = WindowPlaceKeeper::Start("Quarlo Pod \u2014 Test", {50, 60, 700, 500, false});
  ASSERT_NE(keeper, nullptr);
  ASSERT_TRUE(PumpUntil([&] {
    RECT r = FrameOf(window_);
    return r.left == 50 && r.top == 60 && r.right - r.left == 700 && r.bottom - r.top == 500;
  }));
  // The user moves and resizes it, then maximises it: the place it goes back to stays.
  ::SetWindowPos(window_, nullptr, 120, 90, 800, 560, SWP_NOZORDER);
  PumpUntil([] { return false; });  // long enough for the keeper to look again
  ::ShowWindow(window_, SW_MAXIMIZE);
  PumpUntil([&] { return ::IsZoomed(window_) != FALSE; });
  PumpUntil([] { return false; });
  std::optional<WindowFrame> left = keeper->Stop();
  ASSERT_TRUE(left.has_value());
  EXPECT_EQ(left->x, 120);
  EXPECT_EQ(left->y, 90);
  EXPECT_EQ(left->width, 800);
  EXPECT_EQ(left->height, 560);
  EXPECT_EQ(left->maximized, ::IsZoomed(window_) != FALSE);
}

TEST(Win32WindowKeeper, NoWindowOfThatTitleLeavesNothingToRemember) {
  auto keeper = WindowPlaceKeeper::Start("No such window", {0, 0, 100, 100, false});
  ASSERT_NE(keeper, nullptr);
  ::Sleep(250);
  EXPECT_FALSE(keeper->Stop().has_value());
  EXPECT_FALSE(ScreenWorkAreas().empty()) << "the primary screen's work area at least";
}

// What the webview stand-in beside this program was called with ("width=…" lines).
class Win32HostPlacement : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(FileExists(JoinPath(AppDir(), "quarlo_webview.dll")));
    log_ = JoinPath(AppDir(), "webview_calls.log");
    RemoveFile(log_);
    // The stand-in reads the C runtime's copy of the environment.
    ::_putenv_s("QUARLO_FAKE_WEBVIEW_LOG", log_.c_str());
    data_ = JoinPath(AppDir(), "data");
    CreateFolders(data_);
    place_ = JoinPath(data_, "quarlo_window.json");
    RemoveFile(place_);
    areas_ = ScreenWorkAreas();
    ASSERT_FALSE(areas_.empty());
  }
  void TearDown() override {
    ::_putenv_s("QUARLO_FAKE_WEBVIEW_LOG", "");
    RemoveFile(log_);
    RemoveFile(place_);
  }
  // The width and height of the last call.
  std::pair<int, int> Passed() {
    auto text = ReadFileBytes(log_).value_or("");
    int width = 0;
    int height = 0;
    for (std::size_t at = 0; (at = text.find("width=", at)) != std::string::npos; ++at) {
      width = std::atoi(text.c_str() + at + 6);
    }
    for (std::size_t at = 0; (at = text.find("height=", at)) != std::string::npos; ++at) {
      height = std::atoi(text.c_str() + at + 7);
    }
    return {width, height};
  }
  std::string log_, data_, place_;
  std::vector<WorkArea> areas_;
};

TEST_F(Win32HostPlacement, TheLibraryGetsASizeThatFitsOrTheOneTheUserLeft) {
  const WorkArea& primary = areas_.front();
  // Far larger than any screen: shrunk into the primary work area.
  EXPECT_TRUE(RunFittedWebView("Quarlo Pod", "http://127.0.0.1:19030/", 20000, 15000, AppDir()));
  auto [width, height] = Passed();
  EXPECT_GT(width, 0);
  EXPECT_LE(width, primary.width);
  EXPECT_GT(height, 0);
  EXPECT_LE(height, primary.height);

  // A remembered place that fits is the size asked of the library.
  ASSERT_TRUE(WriteFileAtomic(
      place_, "{\"x\":0,\"y\":0,\"width\":400,\"height\":420,\"maximized\":false}"));
  EXPECT_TRUE(RunFittedWebView("Quarlo Pod", "http://127.0.0.1:19030/", 1380, 860, AppDir()));
  EXPECT_EQ(Passed(), std::make_pair(400, 420));
}

}  // namespace
}  // namespace quarlo::platform

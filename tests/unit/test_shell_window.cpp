// The window host's controller texts: what the fallback controller tells the user,
// on this platform.
#include <gtest/gtest.h>

#include <string>

#include "shell/window_host.h"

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

}  // namespace
}  // namespace quarlo

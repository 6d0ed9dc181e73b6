// The controller shown when no webview window can run: the interface opens in the
// default browser and a small controller keeps the engine alive, reopens the
// interface on request and quits. On Windows it is the platform's Win32 window; with
// a display (and a build made with GTK) a small GTK window; otherwise a terminal
// controller. The terminal view's action queue
// is guarded by its own mutex (shared with the stdin reader thread).
#include <deque>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/text.h"
#include "platform/platform.h"
#include "shell/window_host.h"

#ifdef QUARLO_WITH_GTK
#include "shell/controller_view_gtk.h"
#endif

namespace quarlo {

namespace {

constexpr int kActionPollMs = 100;

// The stdin reader outlives the view when stdin never ends, so the queue it fills is
// shared rather than owned by the view.
struct ActionQueue {
  std::mutex mutex;
  std::deque<ControllerAction> actions;
};

class TerminalControllerView : public ControllerView {
 public:
  TerminalControllerView() : queue_(std::make_shared<ActionQueue>()) {}

  void Show(const ControllerTexts& texts) override {
    std::cout << texts.windowTitle << "\n"
              << texts.message << "\n"
              << "  [o] " << texts.openLabel << "\n"
              << "  [q] " << texts.quitLabel << "\n"
              << std::flush;
    StartReader();
  }

  ControllerAction NextAction() override {
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(queue_->mutex);
        if (!queue_->actions.empty()) {
          ControllerAction action = queue_->actions.front();
          queue_->actions.pop_front();
          return action;
        }
      }
      if (platform::WaitForStopSignal(kActionPollMs)) return ControllerAction::kQuit;
    }
  }

 private:
  void StartReader() {
    if (readerStarted_) return;
    readerStarted_ = true;
    // Reading stdin blocks with no way to interrupt it, so the reader is detached;
    // at the end of input it simply stops and the controller keeps waiting.
    std::thread([queue = queue_] {
      std::string line;
      while (std::getline(std::cin, line)) {
        std::string command = LowerAscii(Trim(line));
        std::optional<ControllerAction> action;
        if (command == "o" || command == "open") action = ControllerAction::kOpen;
        if (command == "q" || command == "quit") action = ControllerAction::kQuit;
        if (!action) continue;
        std::lock_guard<std::mutex> lock(queue->mutex);
        queue->actions.push_back(*action);
      }
    }).detach();
  }

  std::shared_ptr<ActionQueue> queue_;
  bool readerStarted_ = false;
};

// The platform's own controller window (Windows), or the terminal controller where
// the platform has none.
class NativeControllerView : public ControllerView {
 public:
  void Show(const ControllerTexts& texts) override {
    platform::ControllerWindow::Texts native;
    native.title = texts.windowTitle;
    native.message = texts.message;
    native.openLabel = texts.openLabel;
    native.quitLabel = texts.quitLabel;
    native.iconPath = FindAppIcon(platform::AppDir());
    window_ = platform::ControllerWindow::Create(native);
    if (window_) return;
    terminal_ = std::make_unique<TerminalControllerView>();
    terminal_->Show(texts);
  }

  ControllerAction NextAction() override {
    if (!window_) return terminal_->NextAction();
    return window_->NextAction() == platform::ControllerWindow::Action::kOpen
               ? ControllerAction::kOpen
               : ControllerAction::kQuit;
  }

 private:
  std::unique_ptr<platform::ControllerWindow> window_;
  std::unique_ptr<TerminalControllerView> terminal_;
};

// A missing browser opener is not reported: the controller still runs.
void OpenUrl(const std::string& url) { platform::OpenUrlInBrowser(url); }

}  // namespace

std::unique_ptr<ControllerView> MakeControllerView() {
#ifdef QUARLO_WITH_GTK
  if (auto window = MakeGtkControllerView()) return window;
#endif
  return std::make_unique<NativeControllerView>();
}

ControllerTexts MakeControllerTexts(const std::string& title, const std::string& url,
                                    const std::string& appDir) {
  ControllerTexts texts;
  texts.windowTitle = title + " \u2014 Engine Running";
#ifdef _WIN32
  const std::string nativeWindow = "Microsoft Edge WebView2 Runtime";
#else
  // The Windows runtime means nothing here: name the library that opens the native
  // window on this system and the folder it must be in.
  const std::string nativeWindow = std::string("the WebKitGTK webview library ") + kWebViewLibrary +
                                   " beside the executable (in " + appDir + ")";
#endif
  texts.message = title + " local database engine is active at " + url +
                  "\nKeep this window open while working, or install " + nativeWindow +
                  " for native single-window mode.";
  texts.openLabel = "Open Application Window";
  texts.quitLabel = "Save & Quit";
  return texts;
}

void RunControllerWindow(const std::string& title, const std::string& url,
                         const std::string& notice) {
  OpenUrl(url);
  ControllerTexts texts = MakeControllerTexts(title, url, platform::AppDir());
  if (!notice.empty()) texts.message = notice + "\n\n" + texts.message;
  auto view = MakeControllerView();
  view->Show(texts);
  while (view->NextAction() == ControllerAction::kOpen) OpenUrl(url);
}

}  // namespace quarlo

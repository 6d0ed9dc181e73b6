// The app window's place on Windows, kept from outside: the webview library that shows
// the window is another maker's and takes only a size, so a thread of the host finds the
// window by its process and title, puts it where it belongs and notes where the user
// leaves it. The thread only reads and posts: it never sends a message to the window
// (whose thread, the caller's, may be waiting for this one to stop), so it cannot hang.
// The noted place is guarded by the keeper's mutex.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/platform.h"
#include "platform/win32/win32_util.h"

namespace quarlo::platform {
namespace {

constexpr auto kLookEvery = std::chrono::milliseconds(100);

struct Search {
  DWORD process = 0;
  const std::wstring* title = nullptr;
  HWND found = nullptr;
};

BOOL CALLBACK MatchWindow(HWND window, LPARAM data) {
  auto* search = reinterpret_cast<Search*>(data);
  DWORD owner = 0;
  ::GetWindowThreadProcessId(window, &owner);
  if (owner != search->process || !::IsWindowVisible(window)) return TRUE;
  wchar_t text[512];
  // Reads the title the system keeps, without a message to the window.
  int length = ::InternalGetWindowText(window, text, 512);
  if (length < 0 || std::wstring_view(text, static_cast<std::size_t>(length)) != *search->title) {
    return TRUE;
  }
  search->found = window;
  return FALSE;
}

class Win32WindowPlaceKeeper final : public WindowPlaceKeeper {
 public:
  Win32WindowPlaceKeeper(const std::string& title, const WindowFrame& place)
      : title_(win32::Widen(title)), place_(place), thread_([this] { Follow(); }) {}
  ~Win32WindowPlaceKeeper() override { Stop(); }

  std::optional<WindowFrame> Stop() override {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    std::lock_guard<std::mutex> hold(mutex_);
    return last_;
  }

 private:
  void Follow() {
    HWND window = nullptr;
    std::unique_lock<std::mutex> hold(mutex_);
    while (!stopping_) {
      hold.unlock();
      if (window == nullptr) {
        Search search{::GetCurrentProcessId(), &title_, nullptr};
        ::EnumWindows(MatchWindow, reinterpret_cast<LPARAM>(&search));
        window = search.found;
        if (window != nullptr) PutInPlace(window);
      } else if (::IsWindow(window) && !::IsIconic(window)) {
        Note(window);
      }
      hold.lock();
      wake_.wait_for(hold, kLookEvery, [this] { return stopping_; });
    }
  }

  // Asynchronous calls: the window's own thread carries them out when it is ready.
  void PutInPlace(HWND window) {
    ::SetWindowPos(window, nullptr, place_.x, place_.y, place_.width, place_.height,
                   SWP_NOZORDER | SWP_NOACTIVATE | SWP_ASYNCWINDOWPOS);
    if (place_.maximized) ::ShowWindowAsync(window, SW_MAXIMIZE);
    std::lock_guard<std::mutex> hold(mutex_);
    last_ = place_;
  }

  void Note(HWND window) {
    bool maximized = ::IsZoomed(window) != FALSE;
    RECT frame = {};
    bool measured = !maximized && ::GetWindowRect(window, &frame) != FALSE;
    std::lock_guard<std::mutex> hold(mutex_);
    if (!last_) last_ = place_;
    last_->maximized = maximized;
    if (measured && frame.right > frame.left && frame.bottom > frame.top) {
      *last_ = {frame.left, frame.top, frame.right - frame.left, frame.bottom - frame.top, false};
    }
  }

  const std::wstring title_;
  const WindowFrame place_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::optional<WindowFrame> last_;
  std::thread thread_;  // last: it starts once everything it reads exists
};

}  // namespace

std::unique_ptr<WindowPlaceKeeper> WindowPlaceKeeper::Start(const std::string& title,
                                                            const WindowFrame& place) {
  return std::make_unique<Win32WindowPlaceKeeper>(title, place);
}

}  // namespace quarlo::platform

// The controller window on Windows: a small Win32 window of the class
// "QuarloEngineControllerWin" with the message, "Open Application Window" (the
// default button, id 1001) and "Save & Quit" (id 1002). It lives on the thread that
// created it (the main thread) and runs its message loop inside NextAction, which
// also wakes for a stop request (console close, Ctrl+C).
#include <windows.h>

#include "platform/platform.h"
#include "platform/win32/win32_util.h"

namespace quarlo::platform {
namespace {

using win32::Widen;

constexpr wchar_t kClassName[] = L"QuarloEngineControllerWin";
constexpr int kOpenButtonId = 1001;
constexpr int kQuitButtonId = 1002;

// Win32 controls take "&" as an access-key mark: "&&" shows one "&".
std::wstring ControlText(const std::string& text) {
  std::wstring wide = Widen(text);
  std::wstring out;
  for (wchar_t c : wide) {
    if (c == L'&') out += L'&';
    out += c;
  }
  return out;
}

// Static controls break lines at CR LF.
std::wstring WindowsLines(const std::string& text) {
  std::wstring wide = Widen(text);
  std::wstring out;
  for (std::size_t i = 0; i < wide.size(); ++i) {
    if (wide[i] == L'\n' && (i == 0 || wide[i - 1] != L'\r')) out += L'\r';
    out += wide[i];
  }
  return out;
}

class Win32ControllerWindow final : public ControllerWindow {
 public:
  ~Win32ControllerWindow() override {
    if (window_ != nullptr && ::IsWindow(window_)) ::DestroyWindow(window_);
    if (icon_ != nullptr && iconFromFile_) ::DestroyIcon(icon_);
  }

  bool Open(const Texts& texts) {
    HINSTANCE instance = ::GetModuleHandleW(nullptr);
    if (!texts.iconPath.empty()) {
      icon_ = static_cast<HICON>(::LoadImageW(nullptr, Widen(texts.iconPath).c_str(), IMAGE_ICON, 0,
                                              0, LR_LOADFROMFILE | LR_DEFAULTSIZE));
      iconFromFile_ = icon_ != nullptr;
    }
    if (icon_ == nullptr) icon_ = ::LoadIconW(instance, L"MAINICON");
    if (!RegisterOnce(instance)) return false;

    window_ = ::CreateWindowExW(0, kClassName, Widen(texts.title).c_str(),
                                WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX, 180, 180,
                                480, 190, nullptr, nullptr, instance, this);
    if (window_ == nullptr) return false;
    if (icon_ != nullptr) {
      ::SendMessageW(window_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon_));
      ::SendMessageW(window_, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon_));
    }
    // The message is shown as written: an "&" in it (the app's title has one) is no
    // access-key mark.
    HWND label = ::CreateWindowExW(0, L"STATIC", WindowsLines(texts.message).c_str(),
                                   WS_CHILD | WS_VISIBLE | SS_NOPREFIX, 18, 16, 430, 68, window_,
                                   nullptr, instance, nullptr);
    HWND open =
        ::CreateWindowExW(0, L"BUTTON", ControlText(texts.openLabel).c_str(),
                          WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON, 18, 98, 210, 36,
                          window_, reinterpret_cast<HMENU>(kOpenButtonId), instance, nullptr);
    HWND quit =
        ::CreateWindowExW(0, L"BUTTON", ControlText(texts.quitLabel).c_str(),
                          WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON, 244, 98, 200, 36,
                          window_, reinterpret_cast<HMENU>(kQuitButtonId), instance, nullptr);
    if (label == nullptr || open == nullptr || quit == nullptr) return false;
    // The dialog font of the system, as standard dialogs use, rather than the bold
    // system font controls get by default.
    auto font = reinterpret_cast<WPARAM>(::GetStockObject(DEFAULT_GUI_FONT));
    for (HWND control : {label, open, quit}) ::SendMessageW(control, WM_SETFONT, font, FALSE);
    ::ShowWindow(window_, SW_SHOWNORMAL);
    ::UpdateWindow(window_);
    return true;
  }

  Action NextAction() override {
    HANDLE stop = win32::StopEvent();
    for (;;) {
      MSG message;
      while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        if (message.message == WM_QUIT) return Action::kQuit;
        // Enter presses the default button, Tab moves between the buttons.
        if (window_ == nullptr || !::IsDialogMessageW(window_, &message)) {
          ::TranslateMessage(&message);
          ::DispatchMessageW(&message);
        }
        if (openPressed_) {
          openPressed_ = false;
          return Action::kOpen;
        }
      }
      if (window_ == nullptr) return Action::kQuit;
      DWORD woke = ::MsgWaitForMultipleObjects(1, &stop, FALSE, INFINITE, QS_ALLINPUT);
      if (woke == WAIT_OBJECT_0) {
        ::DestroyWindow(window_);  // a stop request ends the window like its quit button
        window_ = nullptr;
        return Action::kQuit;
      }
    }
  }

 private:
  static bool RegisterOnce(HINSTANCE instance) {
    static const bool registered = [instance] {
      WNDCLASSW windowClass = {};
      windowClass.lpfnWndProc = Procedure;
      windowClass.hInstance = instance;
      windowClass.hIcon = ::LoadIconW(instance, L"MAINICON");
      windowClass.hCursor = ::LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
      windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
      windowClass.lpszClassName = kClassName;
      return ::RegisterClassW(&windowClass) != 0;
    }();
    return registered;
  }

  static LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
      auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
      ::SetWindowLongPtrW(window, GWLP_USERDATA,
                          reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self =
        reinterpret_cast<Win32ControllerWindow*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    switch (message) {
      case WM_COMMAND:
        if (LOWORD(wParam) == kOpenButtonId && self != nullptr) {
          self->openPressed_ = true;
          return 0;
        }
        if (LOWORD(wParam) == kQuitButtonId) {
          ::DestroyWindow(window);
          return 0;
        }
        break;
      case WM_DESTROY:
        if (self != nullptr) self->window_ = nullptr;
        ::PostQuitMessage(0);
        return 0;
      default:
        break;
    }
    return ::DefWindowProcW(window, message, wParam, lParam);
  }

  HWND window_ = nullptr;
  HICON icon_ = nullptr;
  bool iconFromFile_ = false;
  bool openPressed_ = false;
};

}  // namespace

std::unique_ptr<ControllerWindow> ControllerWindow::Create(const Texts& texts) {
  auto window = std::make_unique<Win32ControllerWindow>();
  if (!window->Open(texts)) return nullptr;
  return window;
}

}  // namespace quarlo::platform

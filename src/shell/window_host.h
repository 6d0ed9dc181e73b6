// The window host: waits for the engine to accept connections, then keeps the
// process alive headless, runs the sibling webview library's window, or falls back
// to the default browser plus a controller that offers to reopen the interface or
// quit. Everything here runs on the main thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace quarlo {

inline constexpr int kDefaultProbePort = 19000;
inline constexpr int kProbePortSpan = 16;
inline constexpr int kProbeBudgetMs = 6500;
inline constexpr int kProbeRoundMs = 40;
inline constexpr const char* kHeadlessLinePrefix = "[QuarloCode] Local engine listening at ";
// The sibling webview library: Microsoft Edge WebView2 on Windows, WebKitGTK elsewhere.
#ifdef _WIN32
inline constexpr const char* kWebViewLibrary = "quarlo_webview.dll";
#else
inline constexpr const char* kWebViewLibrary = "libquarlo_webview.so";
#endif
inline constexpr const char* kWebViewExport = "quarlo_run_webview2";
// The webview export: title, URL, width, height, AppDir, icon path; 1 after a normal close.
using RunWebViewFn = int (*)(const char*, const char*, int, int, const char*, const char*);

// Shows the interface for `url` and returns once the user has quit or a stop signal
// (interrupt, terminate) arrived; headless mode returns only on a stop signal.
// `args` are the command-line arguments after the program name. A `notice` (something
// the user must hear about start-up, such as damaged data set aside) leads the
// controller's message when the controller is the window.
void RunApplicationWindow(const std::string& title, const std::string& url, int width, int height,
                          const std::vector<std::string>& args, const std::string& notice = "");

// The port named in an engine URL; kDefaultProbePort when there is none or it is
// not between 1 and 65535.
int EnginePortFromUrl(const std::string& url);
// Probes 127.0.0.1 from the URL's port upward until one accepts a connection and
// returns "http://127.0.0.1:<port>/" for it; the URL unchanged when the budget runs out.
std::string WaitForEngine(const std::string& url);
bool IsHeadless(const std::vector<std::string>& args);
// The application icon: ui/app-icon.ico, else an .ico in AppDir, else one in ui/;
// "" when there is none.
std::string FindAppIcon(const std::string& appDir);
// Runs the sibling webview library's window when the library is there; true only
// when its export ran and reported a normal close.
bool RunWebView(const std::string& title, const std::string& url, int width, int height,
                const std::string& appDir);
// RunWebView with the window fitted to the screen's work area, or where the user left
// it (remembered in the data folder, brought back onto a screen that is still there),
// where the platform reports its screens to the host (Windows); elsewhere the library
// places its window itself.
bool RunFittedWebView(const std::string& title, const std::string& url, int width, int height,
                      const std::string& appDir);

// What the controller shows and what the user can ask of it. A view turns these into
// a window (a native one later) or, as now, into lines on a terminal.
struct ControllerTexts {
  std::string windowTitle;
  std::string message;
  std::string openLabel;
  std::string quitLabel;
};
enum class ControllerAction { kOpen, kQuit };

class ControllerView {
 public:
  virtual ~ControllerView() = default;
  virtual void Show(const ControllerTexts& texts) = 0;
  // Waits for the user's next action; kQuit also when a stop signal arrives.
  virtual ControllerAction NextAction() = 0;
};
std::unique_ptr<ControllerView> MakeControllerView();
// The controller's texts; the message says what gives the native window on this
// platform (on Linux: the webview library in `appDir`, beside the executable).
ControllerTexts MakeControllerTexts(const std::string& title, const std::string& url,
                                    const std::string& appDir);

// Opens the URL in the default browser and runs the controller until the user quits.
void RunControllerWindow(const std::string& title, const std::string& url,
                         const std::string& notice = "");

}  // namespace quarlo

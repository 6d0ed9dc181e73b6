// The window host: engine probe, headless mode, the sibling webview library (its window
// fitted to the screen and kept where the user left it, where the platform asks the host
// to) and the choice between it and the controller. Runs on the main thread only; it
// shares no memory with the engine, it only connects to the engine's port.
#include "shell/window_host.h"

#include <cstdio>
#include <optional>
#include <vector>

#include "common/files.h"
#include "common/text.h"
#include "platform/platform.h"
#include "shell/window_place.h"

namespace quarlo {

namespace {

bool HasIcoExtension(const std::string& name) { return EndsWith(LowerAscii(name), ".ico"); }

// The first regular file in the folder whose name ends in ".ico"; "" when none.
std::string FirstIcoIn(const std::string& folder) {
  for (const auto& entry : platform::ListFolder(folder)) {
    if (!entry.isFolder && HasIcoExtension(entry.name)) return entry.name;
  }
  return "";
}

}  // namespace

int EnginePortFromUrl(const std::string& url) {
  std::string rest = url;
  auto scheme = rest.find("://");
  if (scheme != std::string::npos) rest = rest.substr(scheme + 3);
  auto colon = rest.find(':');
  if (colon == std::string::npos) return kDefaultProbePort;
  rest = rest.substr(colon + 1);
  auto slash = rest.find('/');
  if (slash != std::string::npos) rest = rest.substr(0, slash);
  auto port = ParseInt64(Trim(rest));
  if (!port || *port < 1 || *port > 65535) return kDefaultProbePort;
  return static_cast<int>(*port);
}

std::string WaitForEngine(const std::string& url) {
  int port = EnginePortFromUrl(url);
  // The budget counts the pauses between rounds only: a refused loopback connect
  // returns at once, so the rounds themselves cost next to nothing.
  for (int spentMs = 0; spentMs < kProbeBudgetMs; spentMs += kProbeRoundMs) {
    for (int offset = 0; offset < kProbePortSpan; ++offset) {
      int candidate = port + offset;
      if (candidate > 65535) break;
      if (platform::TcpConnectProbe("127.0.0.1", static_cast<std::uint16_t>(candidate))) {
        char text[64];
        std::snprintf(text, sizeof text, "http://127.0.0.1:%d/", candidate);
        return text;
      }
    }
    platform::SleepMs(kProbeRoundMs);
  }
  return url;
}

bool IsHeadless(const std::vector<std::string>& args) {
  for (const auto& arg : args) {
    std::string flag = LowerAscii(Trim(arg));
    if (flag == "--headless" || flag == "--headless-server" || flag == "--server-only") {
      return true;
    }
  }
  return UpperAscii(platform::GetEnv("QUARLO_HEADLESS")) == "1";
}

std::string FindAppIcon(const std::string& appDir) {
  std::string uiDir = platform::JoinPath(appDir, "ui");
  std::string preferred = platform::JoinPath(uiDir, "app-icon.ico");
  if (platform::FileExists(preferred)) return preferred;
  std::string name = FirstIcoIn(appDir);
  if (!name.empty()) return platform::JoinPath(appDir, name);
  name = FirstIcoIn(uiDir);
  if (!name.empty()) return platform::JoinPath(uiDir, name);
  return "";
}

bool RunWebView(const std::string& title, const std::string& url, int width, int height,
                const std::string& appDir) {
  std::string libraryPath = platform::JoinPath(appDir, kWebViewLibrary);
  if (!platform::FileExists(libraryPath)) return false;
  std::string iconPath = FindAppIcon(appDir);
  auto library = platform::DynamicLibrary::Load(libraryPath);
  if (!library) return false;
  auto run = reinterpret_cast<RunWebViewFn>(library->Symbol(kWebViewExport));
  if (run == nullptr) return false;
  // c_str() of an empty string is "", never a null pointer, as the export expects.
  int result = run(title.c_str(), url.c_str(), width, height, appDir.c_str(), iconPath.c_str());
  return result == 1;  // the library is unloaded when `library` goes out of scope
}

// The webview window where the user left it (kept in the data folder), brought back
// onto a screen that is still there, or at the size asked for fitted into the primary
// screen's work area: a window larger than the screen would hide its right edge and the
// player bar. The host does this where the platform reports the screens, because there
// the library is another maker's and takes only a size; the Linux library measures its
// screens and remembers its place itself.
bool RunFittedWebView(const std::string& title, const std::string& url, int width, int height,
                      const std::string& appDir) {
  std::vector<ScreenRect> screens;
  for (const platform::WorkArea& area : platform::ScreenWorkAreas()) {
    screens.push_back({area.x, area.y, area.width, area.height});
  }
  if (screens.empty() || !platform::FileExists(platform::JoinPath(appDir, kWebViewLibrary))) {
    return RunWebView(title, url, width, height, appDir);
  }

  const std::string placePath =
      platform::JoinPath(platform::JoinPath(appDir, "data"), kWindowPlaceFile);
  std::optional<WindowPlace> saved;
  if (auto text = ReadFileBytes(placePath, 4096)) saved = ParseWindowPlace(*text);
  WindowPlace place;
  place.rect =
      saved ? BringOntoScreen(saved->rect, screens) : FitNewWindow(width, height, screens.front());
  place.maximized = saved && saved->maximized;
  auto keeper = platform::WindowPlaceKeeper::Start(
      title, {place.rect.x, place.rect.y, place.rect.width, place.rect.height, place.maximized});
  bool shown = RunWebView(title, url, place.rect.width, place.rect.height, appDir);
  if (keeper) {
    std::optional<platform::WindowFrame> last = keeper->Stop();
    if (shown && last) {
      WindowPlace left;
      left.rect = {last->x, last->y, last->width, last->height};
      left.maximized = last->maximized;
      WriteFileAtomic(placePath, WindowPlaceText(left), true);
    }
  }
  return shown;
}

void RunApplicationWindow(const std::string& title, const std::string& url, int width, int height,
                          const std::vector<std::string>& args, const std::string& notice) {
  std::string engineUrl = WaitForEngine(url);
  if (IsHeadless(args)) {
    if (platform::HasConsole()) {
      std::string line = kHeadlessLinePrefix + engineUrl + "\n";
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
    }
    // Only a stop signal ends headless mode; returning lets the normal shutdown
    // checkpoint the database.
    platform::WaitForStopSignal(-1);
    return;
  }
  if (RunFittedWebView(title, engineUrl, width, height, platform::AppDir())) return;
  RunControllerWindow(title, engineUrl, notice);
}

}  // namespace quarlo

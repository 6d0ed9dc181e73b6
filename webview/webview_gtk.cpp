// The sibling webview library on Linux (libquarlo_webview.so): one GTK window with
// a WebKitGTK view of the engine's interface. The engine loads it from its own
// folder and calls `quarlo_run_webview2`; it is not part of the engine, which runs
// without it. Everything here runs on the caller's thread inside GTK's main loop;
// no state is shared with other threads. The window opens where the user left it
// (remembered in the data folder), brought back onto a screen that is still there,
// or at the size asked for, fitted into the screen's work area.
#include <dlfcn.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <webkit2/webkit2.h>

#include <optional>
#include <string>
#include <vector>

#include "shell/window_place.h"

#define QUARLO_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// How often the window looks for a stop signal the host left pending.
constexpr guint kStopPollMs = 100;
// The program name: the window's class and application id, which match the desktop
// entry so a dock shows the entry's icon and name for the window.
constexpr const char* kProgramName = "quarlo-pod";
// WebKit's own storage (cache, cookies, local storage), beside the app like the
// rest of its files.
constexpr const char* kWebViewDataFolder = "webview_data";

struct WindowRun {
  GtkWidget* window = nullptr;
  bool shown = false;
  guint stopWatch = 0;        // the stop-signal poll while it runs
  std::string placeFile;      // where the window's place is remembered
  quarlo::WindowPlace place;  // its place as the user leaves it
};

// The caller unloads this library after the call, but WebKit and the libraries it
// brings leave threads and exit handlers behind (even when no window could open):
// the library stays in memory so their code stays mapped.
void PinLibrary() {
  Dl_info info;
  if (::dladdr(reinterpret_cast<void*>(&PinLibrary), &info) != 0 && info.dli_fname != nullptr) {
    ::dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
  }
}

// The host blocks interrupt and terminate in every thread and turns them into its
// normal shutdown once this call returns. While the window is open such a signal
// stays pending: take it and close the window, so the engine shuts down cleanly.
gboolean CloseOnStopSignal(gpointer data) {
  auto* run = static_cast<WindowRun*>(data);
  sigset_t blocked;
  sigset_t pending;
  if (::pthread_sigmask(SIG_BLOCK, nullptr, &blocked) != 0 || ::sigpending(&pending) != 0) {
    return G_SOURCE_CONTINUE;
  }
  for (int stop : {SIGINT, SIGTERM}) {
    if (!sigismember(&blocked, stop) || !sigismember(&pending, stop)) continue;
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, stop);
    const timespec now = {0, 0};
    ::sigtimedwait(&one, nullptr, &now);
    run->stopWatch = 0;
    gtk_window_close(GTK_WINDOW(run->window));
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

void OnShown(GtkWidget*, gpointer data) { static_cast<WindowRun*>(data)->shown = true; }

// The work areas of the screens, the primary one first.
std::vector<quarlo::ScreenRect> WorkAreas(GdkDisplay* display) {
  std::vector<quarlo::ScreenRect> areas;
  if (display == nullptr) return areas;
  GdkMonitor* primary = gdk_display_get_primary_monitor(display);
  int count = gdk_display_get_n_monitors(display);
  for (int i = 0; i < count; ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    if (monitor == nullptr) continue;
    GdkRectangle work;
    gdk_monitor_get_workarea(monitor, &work);
    if (work.width <= 0 || work.height <= 0) continue;
    quarlo::ScreenRect area{work.x, work.y, work.width, work.height};
    if (monitor == primary) {
      areas.insert(areas.begin(), area);
    } else {
      areas.push_back(area);
    }
  }
  return areas;
}

std::optional<quarlo::WindowPlace> ReadPlace(const std::string& path) {
  gchar* text = nullptr;
  gsize length = 0;
  if (!g_file_get_contents(path.c_str(), &text, &length, nullptr)) return std::nullopt;
  std::string content(text, length > 4096 ? 4096 : length);
  g_free(text);
  return quarlo::ParseWindowPlace(content);
}

// Written whole to a temporary file, flushed and renamed over the old one, readable by
// this user only: a crash leaves the old place or the new one, never half a file.
void WritePlace(const std::string& path, const quarlo::WindowPlace& place) {
  gchar* folder = g_path_get_dirname(path.c_str());
  g_mkdir_with_parents(folder, 0700);
  g_free(folder);
  std::string text = quarlo::WindowPlaceText(place);
  g_file_set_contents_full(path.c_str(), text.data(), static_cast<gssize>(text.size()),
                           static_cast<GFileSetContentsFlags>(G_FILE_SET_CONTENTS_CONSISTENT |
                                                              G_FILE_SET_CONTENTS_DURABLE),
                           0600, nullptr);
}

// Opens the window where it was left, or at the size asked for on the primary screen.
void PlaceWindow(WindowRun& run, int width, int height) {
  GtkWindow* window = GTK_WINDOW(run.window);
  std::vector<quarlo::ScreenRect> areas = WorkAreas(gdk_display_get_default());
  std::optional<quarlo::WindowPlace> saved = ReadPlace(run.placeFile);
  quarlo::ScreenRect rect;
  if (saved && !areas.empty()) {
    rect = quarlo::BringOntoScreen(saved->rect, areas);
  } else if (!areas.empty()) {
    rect = quarlo::FitNewWindow(width, height, areas.front());
  } else {
    rect = {0, 0, width, height};
  }
  run.place.rect = rect;
  run.place.maximized = saved && saved->maximized;
  gtk_window_set_default_size(window, rect.width, rect.height);
  if (!areas.empty()) gtk_window_move(window, rect.x, rect.y);
  if (run.place.maximized) gtk_window_maximize(window);
}

// Follows the user's moves and resizes; a maximised window keeps the place it goes
// back to when it is restored.
gboolean OnConfigured(GtkWidget* widget, GdkEventConfigure*, gpointer data) {
  auto* run = static_cast<WindowRun*>(data);
  if (!run->place.maximized) {
    GtkWindow* window = GTK_WINDOW(widget);
    gtk_window_get_position(window, &run->place.rect.x, &run->place.rect.y);
    gtk_window_get_size(window, &run->place.rect.width, &run->place.rect.height);
  }
  return FALSE;
}

gboolean OnWindowState(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* run = static_cast<WindowRun*>(data);
  run->place.maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  return FALSE;
}

// Closing (the close box, or a stop signal) remembers where the window was.
gboolean OnClosing(GtkWidget*, GdkEvent*, gpointer data) {
  auto* run = static_cast<WindowRun*>(data);
  if (run->shown && !run->placeFile.empty()) WritePlace(run->placeFile, run->place);
  return FALSE;
}

void OnDestroyed(GtkWidget*, gpointer) { gtk_main_quit(); }

bool SetIconFromFile(GtkWindow* window, const std::string& path) {
  GdkPixbuf* icon = gdk_pixbuf_new_from_file(path.c_str(), nullptr);
  if (icon == nullptr) return false;
  gtk_window_set_icon(window, icon);
  g_object_unref(icon);
  return true;
}

// The icon file; when this system cannot read it (an .ico of compressed images), a
// .png of the same name beside it; else the installed theme icon.
void SetWindowIcon(GtkWindow* window, const char* iconPath) {
  std::string path = iconPath != nullptr ? iconPath : "";
  if (!path.empty()) {
    if (SetIconFromFile(window, path)) return;
    std::string::size_type dot = path.rfind('.');
    std::string::size_type slash = path.rfind('/');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash) &&
        SetIconFromFile(window, path.substr(0, dot) + ".png")) {
      return;
    }
  }
  gtk_window_set_icon_name(window, kProgramName);
}

std::string WithSlash(std::string folder) {
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return folder;
}

WebKitWebView* MakeWebView(const std::string& appDir) {
  std::string dataDir = appDir + kWebViewDataFolder;
  std::string cacheDir = dataDir + "/cache";
  g_mkdir_with_parents(cacheDir.c_str(), 0700);
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", dataDir.c_str(), "base-cache-directory", cacheDir.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  // Audio starts without a click, as the interface expects of its own window.
  WebKitSettings* settings =
      webkit_settings_new_with_settings("media-playback-requires-user-gesture", FALSE, nullptr);
  WebKitWebsitePolicies* policies =
      webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
  auto* view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings",
                                   settings, "website-policies", policies, nullptr));
  g_object_unref(policies);
  g_object_unref(settings);
  g_object_unref(context);
  return view;
}

}  // namespace

// Opens one window of the given size (fitted to the screen; or the size and place the
// user left it at), title and icon showing `url`, and returns 1
// once the user has closed it; 0 when no window can be shown (no display).
QUARLO_EXPORT int quarlo_run_webview2(const char* title, const char* url, int width, int height,
                                      const char* appDir, const char* iconPath) {
  PinLibrary();
  if (title == nullptr || url == nullptr || appDir == nullptr) return 0;
  if (g_get_prgname() == nullptr) g_set_prgname(kProgramName);
  if (!gtk_init_check(nullptr, nullptr)) return 0;

  WindowRun run;
  run.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(run.window);
  gtk_window_set_title(window, title);
  run.placeFile = WithSlash(appDir) + "data/" + quarlo::kWindowPlaceFile;
  PlaceWindow(run, width > 0 ? width : 1024, height > 0 ? height : 768);
  SetWindowIcon(window, iconPath);

  WebKitWebView* view = MakeWebView(WithSlash(appDir));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  webkit_web_view_load_uri(view, url);

  g_signal_connect(run.window, "map", G_CALLBACK(OnShown), &run);
  g_signal_connect(run.window, "configure-event", G_CALLBACK(OnConfigured), &run);
  g_signal_connect(run.window, "window-state-event", G_CALLBACK(OnWindowState), &run);
  g_signal_connect(run.window, "delete-event", G_CALLBACK(OnClosing), &run);
  g_signal_connect(run.window, "destroy", G_CALLBACK(OnDestroyed), nullptr);
  run.stopWatch = g_timeout_add(kStopPollMs, CloseOnStopSignal, &run);
  gtk_widget_show_all(run.window);
  gtk_main();
  if (run.stopWatch != 0) g_source_remove(run.stopWatch);
  // Let GTK finish what the window's destruction queued before the caller goes on.
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  return run.shown ? 1 : 0;
}

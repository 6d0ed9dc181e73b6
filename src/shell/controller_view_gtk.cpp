// The controller as a small GTK 3 window, for a display where the webview window
// cannot run: the message, "Open Application Window" and "Save & Quit". Built only
// when GTK is found; on the main thread only, so it needs no lock. A stop signal
// (interrupt, terminate) closes it like the quit button.
#include "shell/controller_view_gtk.h"

#include <gtk/gtk.h>

#include <optional>
#include <string>

#include "platform/platform.h"

namespace quarlo {

namespace {

constexpr int kWindowX = 180;
constexpr int kWindowY = 180;
constexpr int kWindowWidth = 480;
constexpr int kWindowHeight = 190;
// The message sits at (18, 16), 430 wide and at least 68 high; the buttons 14 below
// it, 36 high, the second 16 after the first.
constexpr int kMarginLeft = 18;
constexpr int kMarginTop = 16;
constexpr int kMessageWidth = 430;
constexpr int kMessageMinHeight = 68;
constexpr int kButtonGap = 14;
constexpr int kButtonSpacing = 16;
constexpr int kOpenButtonWidth = 210;
constexpr int kQuitButtonWidth = 200;
constexpr int kButtonHeight = 36;
constexpr int kMarginBottom = 20;
constexpr guint kStopPollMs = 100;
// The window's class and application id, matching the desktop entry.
constexpr const char* kProgramName = "quarlo-pod";

bool SetIconFromFile(GtkWindow* window, const std::string& path) {
  GdkPixbuf* icon = gdk_pixbuf_new_from_file(path.c_str(), nullptr);
  if (icon == nullptr) return false;
  gtk_window_set_icon(window, icon);
  g_object_unref(icon);
  return true;
}

// The app's icon file; when this system cannot read it (an .ico of compressed
// images), a .png of the same name beside it; else the installed theme icon.
void SetWindowIcon(GtkWindow* window, const std::string& iconPath) {
  if (!iconPath.empty()) {
    if (SetIconFromFile(window, iconPath)) return;
    std::string::size_type dot = iconPath.rfind('.');
    std::string::size_type slash = iconPath.rfind('/');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash) &&
        SetIconFromFile(window, iconPath.substr(0, dot) + ".png")) {
      return;
    }
  }
  gtk_window_set_icon_name(window, kProgramName);
}

class GtkControllerView : public ControllerView {
 public:
  GtkControllerView() = default;
  GtkControllerView(const GtkControllerView&) = delete;
  GtkControllerView& operator=(const GtkControllerView&) = delete;

  ~GtkControllerView() override {
    if (stopWatch_ != 0) g_source_remove(stopWatch_);
    if (window_ != nullptr) gtk_widget_destroy(window_);
    // Let the destruction reach the display before the engine shuts down.
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  }

  void Show(const ControllerTexts& texts) override {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(window_);
    gtk_window_set_title(window, texts.windowTitle.c_str());
    gtk_window_set_resizable(window, FALSE);
    gtk_window_set_default_size(window, kWindowWidth, kWindowHeight);
    gtk_widget_set_size_request(window_, kWindowWidth, kWindowHeight);
    gtk_window_move(window, kWindowX, kWindowY);
    SetWindowIcon(window, FindAppIcon(platform::AppDir()));

    GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, kButtonGap);
    gtk_widget_set_margin_start(column, kMarginLeft);
    gtk_widget_set_margin_end(column, kWindowWidth - kMarginLeft - kMessageWidth);
    gtk_widget_set_margin_top(column, kMarginTop);
    gtk_widget_set_margin_bottom(column, kMarginBottom);

    GtkWidget* message = gtk_label_new(texts.message.c_str());
    gtk_label_set_line_wrap(GTK_LABEL(message), TRUE);
    gtk_label_set_xalign(GTK_LABEL(message), 0.0f);
    gtk_label_set_yalign(GTK_LABEL(message), 0.0f);
    // A wrapped label asks for the width of its longest line: hold it to the column.
    gtk_label_set_max_width_chars(GTK_LABEL(message), 1);
    gtk_widget_set_size_request(message, kMessageWidth, kMessageMinHeight);
    gtk_box_pack_start(GTK_BOX(column), message, TRUE, TRUE, 0);

    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, kButtonSpacing);
    // Plain labels: "&" shows as itself and marks no access key.
    GtkWidget* open = gtk_button_new_with_label(texts.openLabel.c_str());
    GtkWidget* quit = gtk_button_new_with_label(texts.quitLabel.c_str());
    gtk_widget_set_size_request(open, kOpenButtonWidth, kButtonHeight);
    gtk_widget_set_size_request(quit, kQuitButtonWidth, kButtonHeight);
    gtk_box_pack_start(GTK_BOX(row), open, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(row), quit, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(column), row, FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(window), column);

    g_signal_connect(open, "clicked", G_CALLBACK(OnOpen), this);
    g_signal_connect(quit, "clicked", G_CALLBACK(OnQuit), this);
    g_signal_connect(window_, "delete-event", G_CALLBACK(OnDelete), this);
    stopWatch_ = g_timeout_add(kStopPollMs, OnStopPoll, this);

    gtk_widget_set_can_default(open, TRUE);
    gtk_widget_show_all(window_);
    gtk_widget_grab_default(open);
    gtk_widget_grab_focus(open);
  }

  ControllerAction NextAction() override {
    action_.reset();
    while (!action_) g_main_context_iteration(nullptr, TRUE);
    return *action_;
  }

 private:
  static void OnOpen(GtkButton*, gpointer self) {
    static_cast<GtkControllerView*>(self)->action_ = ControllerAction::kOpen;
  }
  static void OnQuit(GtkButton*, gpointer self) {
    static_cast<GtkControllerView*>(self)->action_ = ControllerAction::kQuit;
  }
  // The close box quits; the window itself goes when the view does.
  static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer self) {
    static_cast<GtkControllerView*>(self)->action_ = ControllerAction::kQuit;
    return TRUE;
  }
  static gboolean OnStopPoll(gpointer self) {
    if (platform::WaitForStopSignal(0)) {
      static_cast<GtkControllerView*>(self)->action_ = ControllerAction::kQuit;
    }
    return G_SOURCE_CONTINUE;
  }

  GtkWidget* window_ = nullptr;
  guint stopWatch_ = 0;
  std::optional<ControllerAction> action_;
};

}  // namespace

std::unique_ptr<ControllerView> MakeGtkControllerView() {
  if (g_get_prgname() == nullptr) g_set_prgname(kProgramName);
  if (!gtk_init_check(nullptr, nullptr)) return nullptr;
  return std::make_unique<GtkControllerView>();
}

}  // namespace quarlo

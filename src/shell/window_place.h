// Where the app window opens: the size asked for, fitted into a screen's work area
// (the screen less task bars and docks), or the size and place the user left it at,
// brought back onto a screen that is still there; and the small file that remembers
// them. Pure functions without OS calls or shared state, header-only so the window
// host and the webview library (a shared object of its own) use the same rules.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace quarlo {

struct ScreenRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

struct WindowPlace {
  ScreenRect rect;  // the window's place and inner size while it is not maximised
  bool maximized = false;
};

// The remembered place, in the data folder beside the database.
inline constexpr const char* kWindowPlaceFile = "quarlo_window.json";
// A window that does not fit leaves this share of the work area, so its frame and
// title bar (which the size does not count) fit as well.
inline constexpr int kOversizeFitPercent = 94;
// The smallest window the interface is still usable in (its phone layout).
inline constexpr int kMinWindowWidth = 360;
inline constexpr int kMinWindowHeight = 400;
// Remembered sizes beyond this are damage, not a screen.
inline constexpr int kMaxWindowSide = 32768;

namespace window_place_detail {

inline long long Overlap(const ScreenRect& a, const ScreenRect& b) {
  long long w = std::min<long long>(a.x + a.width, b.x + b.width) - std::max(a.x, b.x);
  long long h = std::min<long long>(a.y + a.height, b.y + b.height) - std::max(a.y, b.y);
  return w > 0 && h > 0 ? w * h : 0;
}

inline int Clamp(int value, int low, int high) { return std::max(low, std::min(value, high)); }

// The value of `"name":<integer>` or `"name":true|false` in a small flat JSON object.
inline std::optional<long long> Member(const std::string& text, const std::string& name) {
  std::string key = "\"" + name + "\"";
  auto at = text.find(key);
  if (at == std::string::npos) return std::nullopt;
  at = text.find_first_not_of(" \t\r\n", at + key.size());
  if (at == std::string::npos || text[at] != ':') return std::nullopt;
  at = text.find_first_not_of(" \t\r\n", at + 1);
  if (at == std::string::npos) return std::nullopt;
  if (text.compare(at, 4, "true") == 0) return 1;
  if (text.compare(at, 5, "false") == 0) return 0;
  const char* begin = text.c_str() + at;
  char* end = nullptr;
  long long value = std::strtoll(begin, &end, 10);
  if (end == begin || value < -kMaxWindowSide || value > kMaxWindowSide) return std::nullopt;
  return value;
}

}  // namespace window_place_detail

// A new window of `width` × `height` on `area`: as asked when it fits, else shrunk
// to fit with room for its frame; centred in the area.
inline ScreenRect FitNewWindow(int width, int height, const ScreenRect& area) {
  using namespace window_place_detail;
  if (width > area.width) width = area.width * kOversizeFitPercent / 100;
  if (height > area.height) height = area.height * kOversizeFitPercent / 100;
  width = std::max(1, width);
  height = std::max(1, height);
  return {area.x + (area.width - width) / 2, area.y + (area.height - height) / 2, width, height};
}

// A remembered place brought onto the work area it overlaps most (the first area,
// the primary screen, when it overlaps none any more): no larger than that area and
// wholly inside it.
inline ScreenRect BringOntoScreen(const ScreenRect& saved, const std::vector<ScreenRect>& areas) {
  using namespace window_place_detail;
  if (areas.empty()) return saved;
  const ScreenRect* best = &areas.front();
  long long most = 0;
  for (const auto& area : areas) {
    long long shared = Overlap(saved, area);
    if (shared > most) {
      most = shared;
      best = &area;
    }
  }
  const ScreenRect& area = *best;
  ScreenRect out;
  out.width = Clamp(saved.width, std::min(kMinWindowWidth, area.width), area.width);
  out.height = Clamp(saved.height, std::min(kMinWindowHeight, area.height), area.height);
  out.x = Clamp(saved.x, area.x, area.x + area.width - out.width);
  out.y = Clamp(saved.y, area.y, area.y + area.height - out.height);
  return out;
}

// The remembered place from the file's text; nothing when it is missing or damaged.
inline std::optional<WindowPlace> ParseWindowPlace(const std::string& text) {
  using namespace window_place_detail;
  auto x = Member(text, "x");
  auto y = Member(text, "y");
  auto width = Member(text, "width");
  auto height = Member(text, "height");
  if (!x || !y || !width || !height || *width <= 0 || *height <= 0) return std::nullopt;
  WindowPlace place;
  place.rect = {static_cast<int>(*x), static_cast<int>(*y), static_cast<int>(*width),
                static_cast<int>(*height)};
  place.maximized = Member(text, "maximized").value_or(0) == 1;
  return place;
}

inline std::string WindowPlaceText(const WindowPlace& place) {
  char text[160];
  std::snprintf(text, sizeof text,
                "{\"x\":%d,\"y\":%d,\"width\":%d,\"height\":%d,\"maximized\":%s}\n", place.rect.x,
                place.rect.y, place.rect.width, place.rect.height,
                place.maximized ? "true" : "false");
  return text;
}

}  // namespace quarlo

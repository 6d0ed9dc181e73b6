// Desktop services of the suite on Windows: the private IPv4 address and desktop
// notifications through Windows PowerShell, web addresses opened by the shell's
// "open" verb, and the screens' work areas for the app window. Texts reach
// PowerShell as Base64 data that the script decodes, so no quote in a title or body
// (an apostrophe, or the typographic quotes PowerShell also honours) can end a
// string and become script.
#include <windows.h>

#include <objbase.h>
#include <shellapi.h>

#include "platform/platform.h"
#include "platform/win32/win32_util.h"

namespace quarlo::platform {
namespace {

constexpr int kLanAddressTimeLimitMs = 3500;

std::string Base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                 (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += {kAlphabet[(v >> 18) & 63], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63],
            kAlphabet[v & 63]};
  }
  if (i < bytes.size()) {
    bool two = bytes.size() - i == 2;
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (two) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += {kAlphabet[(v >> 18) & 63], kAlphabet[(v >> 12) & 63],
            two ? kAlphabet[(v >> 6) & 63] : '=', '='};
  }
  return out;
}

bool IsPrivateText(const std::string& address) {
  return address.rfind("192.168.", 0) == 0 || address.rfind("10.", 0) == 0 ||
         address.rfind("172.", 0) == 0;
}

std::string TrimBlanks(const std::string& text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && static_cast<unsigned char>(text[begin]) <= 32) ++begin;
  while (end > begin && static_cast<unsigned char>(text[end - 1]) <= 32) --end;
  return text.substr(begin, end - begin);
}

bool StartsWithNoCase(const std::string& text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

namespace win32 {

std::string PowerShellText(const std::string& text) {
  return "[System.Text.Encoding]::UTF8.GetString([System.Convert]::FromBase64String('" +
         Base64(text) + "'))";
}

}  // namespace win32

using win32::PowerShellText;

std::string PrivateIpv4Address() {
  std::string powershell = FindProgram("powershell.exe");
  if (powershell.empty()) return "";
  ProcessOptions options;
  options.argv = {powershell, "-NoProfile", "-NonInteractive", "-Command",
                  "(Get-NetIPAddress -AddressFamily IPv4 -ErrorAction SilentlyContinue | "
                  "Where-Object { $_.IPAddress -match '^(192\\.168\\.|10\\.|172\\.)' } | "
                  "Select-Object -First 1).IPAddress"};
  options.outputBudget = 4096;
  ProcessResult run = RunProcess(options, kLanAddressTimeLimitMs);
  if (!run.started || run.timedOut || run.exitCode != 0) return "";
  std::string address = TrimBlanks(run.output);
  return IsPrivateText(address) ? address : "";
}

std::vector<std::string> DesktopNotificationCommand(const std::string& title,
                                                    const std::string& body,
                                                    const std::string& appName) {
  std::string powershell = FindProgram("powershell.exe");
  if (powershell.empty()) return {};
  // A Windows toast (two text lines, the notifier named after the app), else a tray
  // balloon with the information icon for 4000 ms, the tray icon kept for 900 ms.
  std::string script =
      "$quarloTitle = " + PowerShellText(title) + "; $quarloBody = " + PowerShellText(body) +
      "; $quarloApp = " + PowerShellText(appName) +
      "; try { [Windows.UI.Notifications.ToastNotificationManager, Windows.UI.Notifications, "
      "ContentType = WindowsRuntime] | Out-Null; [Windows.Data.Xml.Dom.XmlDocument, "
      "Windows.Data.Xml.Dom.XmlDocument, ContentType = WindowsRuntime] | Out-Null; $xml = "
      "[Windows.UI.Notifications.ToastNotificationManager]::GetTemplateContent("
      "[Windows.UI.Notifications.ToastTemplateType]::ToastText02); $nodes = "
      "$xml.GetElementsByTagName('text'); "
      "$nodes.Item(0).AppendChild($xml.CreateTextNode($quarloTitle)) | Out-Null; "
      "$nodes.Item(1).AppendChild($xml.CreateTextNode($quarloBody)) | Out-Null; "
      "$toast = [Windows.UI.Notifications.ToastNotification]::new($xml); "
      "[Windows.UI.Notifications.ToastNotificationManager]::CreateToastNotifier($quarloApp)"
      ".Show($toast); Write-Output 'OK' } catch { "
      "Add-Type -AssemblyName System.Windows.Forms; "
      "$n = New-Object System.Windows.Forms.NotifyIcon; "
      "$n.Icon = [System.Drawing.SystemIcons]::Information; $n.Visible = $true; "
      "$n.ShowBalloonTip(4000, $quarloTitle, $quarloBody, "
      "[System.Windows.Forms.ToolTipIcon]::Info); "
      "Start-Sleep -Milliseconds 900; $n.Dispose(); Write-Output 'OK' }";
  return {powershell, "-NoProfile", "-NonInteractive", "-WindowStyle", "Hidden",
          "-Command", script};
}

bool OpenUrlInBrowser(const std::string& url) {
  // Only web addresses: the shell would run a program or open a file named here.
  if (!StartsWithNoCase(url, "http://") && !StartsWithNoCase(url, "https://")) return false;
  // The shell's "open" verb does what the command interpreter's "start" does, with the
  // address as data: no interpreter reads "&", "|", "^" or "%" in it.
  HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  std::wstring address = win32::Widen(url);
  SHELLEXECUTEINFOW info = {};
  info.cbSize = sizeof(info);
  info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"open";
  info.lpFile = address.c_str();
  info.nShow = SW_SHOWNORMAL;
  bool opened = ::ShellExecuteExW(&info) != 0;
  if (SUCCEEDED(com)) ::CoUninitialize();
  return opened;
}

namespace {

BOOL CALLBACK AddWorkArea(HMONITOR monitor, HDC, LPRECT, LPARAM data) {
  auto* areas = reinterpret_cast<std::vector<WorkArea>*>(data);
  MONITORINFO info = {};
  info.cbSize = sizeof(info);
  if (!::GetMonitorInfoW(monitor, &info)) return TRUE;
  const RECT& work = info.rcWork;
  WorkArea area{work.left, work.top, work.right - work.left, work.bottom - work.top};
  if (area.width <= 0 || area.height <= 0) return TRUE;
  if ((info.dwFlags & MONITORINFOF_PRIMARY) != 0) {
    areas->insert(areas->begin(), area);
  } else {
    areas->push_back(area);
  }
  return TRUE;
}

}  // namespace

std::vector<WorkArea> ScreenWorkAreas() {
  std::vector<WorkArea> areas;
  ::EnumDisplayMonitors(nullptr, nullptr, AddWorkArea, reinterpret_cast<LPARAM>(&areas));
  if (areas.empty()) {
    // No monitor list (a service session): the primary screen's work area.
    RECT work = {};
    if (::SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0) && work.right > work.left &&
        work.bottom > work.top) {
      areas.push_back({work.left, work.top, work.right - work.left, work.bottom - work.top});
    }
  }
  return areas;
}

}  // namespace quarlo::platform

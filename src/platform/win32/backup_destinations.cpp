// Backup destinations on Windows: the folders of synced drives (Google Drive, OneDrive,
// Dropbox, iCloud Drive, Nextcloud, pCloud) in the order to propose them, the folder
// chooser, and the last system error in words. The chooser is a PowerShell
// FolderBrowserDialog; its texts reach the script as Base64 data.
#include <windows.h>

#include <cerrno>
#include <cstring>

#include "platform/platform.h"
#include "platform/win32/win32_util.h"

namespace quarlo::platform {
namespace {

std::string WithoutTrailingSeparator(std::string path) {
  while (path.size() > 1 && (path.back() == '\\' || path.back() == '/')) path.pop_back();
  return path;
}

}  // namespace

std::string LastSystemErrorText() {
  DWORD code = ::GetLastError();
  if (code == 0) {
    int error = errno;
    return error == 0 ? std::string() : std::string(std::strerror(error));
  }
  wchar_t* text = nullptr;
  DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message;
  if (length != 0 && text != nullptr) message = win32::Narrow(std::wstring_view(text, length));
  if (text != nullptr) ::LocalFree(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                              message.back() == ' ' || message.back() == '.')) {
    message.pop_back();
  }
  return message;
}

std::vector<DriveCandidate> CloudDriveCandidates() {
  // An empty drive letter must not bring up a "no disk" box when the caller probes the
  // folders; an engine without a console never wants that box, so the mode stays set.
  ::SetErrorMode(::SetErrorMode(0) | SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  std::vector<DriveCandidate> candidates = {{"Google Drive", "G:\\My Drive"},
                                            {"Google Drive", "H:\\My Drive"}};
  bool hasProfile = HasEnv("USERPROFILE");
  std::string profile = WithoutTrailingSeparator(GetEnv("USERPROFILE"));
  if (hasProfile) {
    candidates.push_back({"Google Drive", profile + "\\Google Drive"});
    candidates.push_back({"Google Drive", profile + "\\My Drive"});
  }
  if (HasEnv("OneDrive")) candidates.push_back({"OneDrive", GetEnv("OneDrive")});
  if (HasEnv("OneDriveCommercial")) {
    candidates.push_back({"OneDrive (Work)", GetEnv("OneDriveCommercial")});
  }
  if (hasProfile) {
    candidates.push_back({"OneDrive", profile + "\\OneDrive"});
    candidates.push_back({"Dropbox", profile + "\\Dropbox"});
    candidates.push_back({"iCloud Drive", profile + "\\iCloudDrive"});
    candidates.push_back({"Nextcloud", profile + "\\Nextcloud"});
    candidates.push_back({"pCloud Drive", "P:\\"});
  }
  return candidates;
}

std::vector<std::string> FolderPickerCommand(const std::string& title,
                                             const std::string& initialFolder) {
  std::string powershell = FindProgram("powershell.exe");
  if (powershell.empty()) return {};
  std::string script = "Add-Type -AssemblyName System.Windows.Forms; "
                       "$f = New-Object System.Windows.Forms.FolderBrowserDialog; "
                       "$f.Description = " + win32::PowerShellText(title) + "; "
                       "$f.ShowNewFolderButton = $true; ";
  if (!initialFolder.empty()) {
    script += "$f.SelectedPath = " + win32::PowerShellText(initialFolder) + "; ";
  }
  script +=
      "if ($f.ShowDialog() -eq [System.Windows.Forms.DialogResult]::OK) { "
      "[Console]::OutputEncoding = [System.Text.Encoding]::UTF8; "
      "[Console]::Write($f.SelectedPath) }";
  return {powershell, "-NoProfile", "-STA", "-Command", script};
}

}  // namespace quarlo::platform

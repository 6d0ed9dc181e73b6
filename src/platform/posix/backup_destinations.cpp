// Backup destinations on Linux: the folders synced-drive clients keep in the home
// folder, removable media mounted under /media/$USER and /run/media/$USER, the
// zenity or kdialog folder chooser, and system error texts.
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/platform.h"

namespace quarlo::platform {

std::string LastSystemErrorText() {
  int code = errno;
  if (code == 0) return "";
  char buffer[256] = {};
  // The GNU form returns the text, which may or may not be in the buffer.
  const char* text = ::strerror_r(code, buffer, sizeof buffer);
  return text != nullptr ? std::string(text) : std::string();
}

std::vector<DriveCandidate> CloudDriveCandidates() {
  std::vector<DriveCandidate> candidates;
  std::string home = GetEnv("HOME");
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  if (!home.empty()) {
    static constexpr const char* kSynced[][2] = {{"Google Drive", "Google Drive"},
                                                 {"OneDrive", "OneDrive"},
                                                 {"Dropbox", "Dropbox"},
                                                 {"Nextcloud", "Nextcloud"},
                                                 {"pCloud Drive", "pCloudDrive"}};
    for (const auto& [label, folder] : kSynced) {
      candidates.push_back({label, JoinPath(home, folder)});
    }
  }
  std::string user = GetEnv("USER");
  if (!user.empty() && user.find('/') == std::string::npos && user != "." && user != "..") {
    for (const char* base : {"/media", "/run/media"}) {
      std::string mounts = JoinPath(base, user);
      for (const FolderEntry& entry : ListFolder(mounts)) {
        if (entry.isFolder) candidates.push_back({"Removable Drive", JoinPath(mounts, entry.name)});
      }
    }
  }
  return candidates;
}

std::vector<std::string> FolderPickerCommand(const std::string& title,
                                             const std::string& initialFolder) {
  std::string zenity = FindProgram("zenity");
  if (!zenity.empty()) {
    std::vector<std::string> argv = {zenity, "--file-selection", "--directory", "--title=" + title};
    // A trailing separator opens the chooser inside the folder rather than beside it.
    if (!initialFolder.empty()) argv.push_back("--filename=" + JoinPath(initialFolder, ""));
    return argv;
  }
  std::string kdialog = FindProgram("kdialog");
  if (!kdialog.empty()) {
    std::string start = initialFolder.empty() ? GetEnv("HOME") : initialFolder;
    // A start folder is always absolute, so it can never read as an option.
    if (start.empty() || start.front() != '/') start = "/";
    return {kdialog, "--title", title, "--getexistingdirectory", start};
  }
  return {};
}

}  // namespace quarlo::platform

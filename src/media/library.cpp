// The local music library: the folder picker, the default music folder, the folder
// scan (tags, track numbers, lengths and each folder's cover image) and local-track and
// cover playback. mediaLock_ guards localTracks_, localCovers_ and their counters; a scan
// holds it for its whole walk. Only files a scan registered are ever served.
#include <algorithm>
#include <exception>
#include <mutex>
#include <optional>

#include "common/json.h"
#include "common/text.h"
#include "http/http.h"
#include "media/media.h"
#include "media/track_info.h"
#include "platform/platform.h"

namespace quarlo {

namespace {

constexpr int kDeepestLevel = 4;
constexpr int kMostTracks = 800;
constexpr std::string_view kLocalPrefix = "/api/media/local/";
constexpr std::string_view kCoverPrefix = "cov_";
// A folder's cover image, by preference.
constexpr std::string_view kCoverNames[] = {"cover.jpg", "cover.png", "folder.jpg"};
constexpr std::string_view kDialogTitle = "Choose your Music folder";
// A dialog nobody answers (the user walked away, or it opened where nobody sees it)
// must not hold its request for ever; after this it counts as cancelled.
constexpr int kDialogTimeLimitMs = 5 * 60 * 1000;

bool IsWindowsHost() { return platform::PathSeparator() == '\\'; }

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// The last component of a folder path that ends with a separator; "" for a root.
std::string LastComponent(const std::string& dirWithSep) {
  std::string trimmed = dirWithSep;
  while (!trimmed.empty() && IsSeparator(trimmed.back())) trimmed.pop_back();
  std::size_t cut = trimmed.find_last_of("/\\:");
  std::string name = cut == std::string::npos ? trimmed : trimmed.substr(cut + 1);
  // A drive root such as "C:" has no folder name of its own.
  if (!name.empty() && name.back() == ':') return "";
  return name;
}

// Entries in name order, ignoring ASCII case (ties by bytes), so that a library larger
// than the track limit gives the same tracks on every scan and every file system.
std::vector<platform::FolderEntry> SortedEntries(const std::string& dir) {
  std::vector<platform::FolderEntry> entries = platform::ListFolder(dir);
  std::sort(entries.begin(), entries.end(),
            [](const platform::FolderEntry& a, const platform::FolderEntry& b) {
              std::string la = LowerAscii(a.name), lb = LowerAscii(b.name);
              return la != lb ? la < lb : a.name < b.name;
            });
  return entries;
}

// The program and arguments of the first folder chooser found on this machine; none when
// there is none, or (outside Windows) no display for it to open on.
std::vector<std::string> FolderDialogCommand(const std::string& startFolder) {
  if (IsWindowsHost()) {
    std::string powershell = platform::FindProgram("powershell.exe");
    if (powershell.empty()) return {};
    return {powershell, "-NoProfile", "-Command",
            "Add-Type -AssemblyName System.Windows.Forms; "
            "$d = New-Object System.Windows.Forms.FolderBrowserDialog; "
            "$d.Description = \"Choose your Music folder\"; "
            "if ($d.ShowDialog() -eq \"OK\") { Write-Output $d.SelectedPath }"};
  }
  if (platform::GetEnv("DISPLAY").empty() && platform::GetEnv("WAYLAND_DISPLAY").empty()) return {};
  std::string zenity = platform::FindProgram("zenity");
  if (!zenity.empty()) {
    return {zenity, "--file-selection", "--directory", "--title=" + std::string(kDialogTitle)};
  }
  std::string kdialog = platform::FindProgram("kdialog");
  if (!kdialog.empty()) {
    return {kdialog, "--title", std::string(kDialogTitle), "--getexistingdirectory", startFolder};
  }
  return {};
}

}  // namespace

std::string TSharedMediaManager::DefaultMusicFolder() const {
  std::string home;
  std::string sep(1, platform::PathSeparator());
  if (IsWindowsHost()) {
    home = platform::HasEnv("USERPROFILE") ? platform::GetEnv("USERPROFILE") : "C:\\Users\\Public";
  } else {
    home = platform::HasEnv("HOME") ? platform::GetEnv("HOME") : "/home/Public";
  }
  std::string music = home + sep + "Music";
  if (platform::FolderExists(music)) return music;
  return home + sep + "Downloads";
}

void TSharedMediaManager::HandlePickFolder(HttpResponse& response) {
  // The dialog keeps this connection's thread until the user answers; no lock is held.
  std::vector<std::string> argv = FolderDialogCommand(DefaultMusicFolder());
  if (argv.empty()) {
    // Said at once, so the interface can ask for the path to be typed instead.
    SendJson(R"({"ok":false,"cancelled":true,"noPicker":true})", 200, response);
    return;
  }
  std::string folder;
  {
    platform::ProcessOptions options;
    options.argv = std::move(argv);
    options.joinStderr = false;  // toolkit warnings must not pass for a folder
    platform::ProcessResult result = platform::RunProcess(options, kDialogTimeLimitMs);
    if (result.started && !result.timedOut && result.exitCode == 0) folder = Trim(result.output);
  }
  if (folder.empty()) {
    SendJson(R"({"ok":false,"cancelled":true})", 200, response);
    return;
  }
  Json reply = Json::object();
  reply["ok"] = true;
  reply["folder"] = folder;
  SendJson(DumpJson(reply), 200, response);
}

void TSharedMediaManager::HandleScanFolder(const Json& body, HttpResponse& response) {
  std::string folder = JsonTrimmedStr(body, "folder");
  if (folder.empty()) folder = DefaultMusicFolder();
  if (!platform::FolderExists(folder)) {
    SendJson(R"({"ok":false,"error":"That folder could not be found on this device.","tracks":[]})",
             200, response);
    return;
  }
  Json tracks = Json::array();
  int count = 0;
  int skipped = 0;
  {
    std::lock_guard<std::mutex> lock(mediaLock_);
    ScanFolder(folder, 0, "", tracks, count, skipped);
  }
  Json reply = Json::object();
  reply["ok"] = true;
  reply["folder"] = folder;
  reply["count"] = count;
  reply["skipped"] = skipped;
  reply["tracks"] = std::move(tracks);
  SendJson(DumpJson(reply), 200, response);
}

void TSharedMediaManager::ScanFolder(const std::string& dir, int level,
                                     const std::string& parentCover, Json& tracks, int& count,
                                     int& skipped) {
  if (level > kDeepestLevel) return;
  std::string base = dir;
  if (base.empty() || !IsSeparator(base.back())) base += platform::PathSeparator();
  std::string folderName = LastComponent(base);
  if (folderName.empty()) folderName = "Music Library";

  const std::vector<platform::FolderEntry> entries = SortedEntries(base);
  std::string cover = parentCover;
  for (std::string_view wanted : kCoverNames) {
    auto found = std::find_if(entries.begin(), entries.end(), [&](const platform::FolderEntry& e) {
      return !e.isFolder && LowerAscii(e.name) == wanted;
    });
    if (found != entries.end() && !CoverImageType(base + found->name).empty()) {
      cover = std::string(kCoverPrefix) + std::to_string(nextCoverId_++);
      localCovers_[cover] = base + found->name;
      break;
    }
  }

  for (const platform::FolderEntry& entry : entries) {
    const std::string& name = entry.name;
    if (name.empty() || name[0] == '.') continue;
    if (entry.isFolder) {
      ScanFolder(base + name, level + 1, cover, tracks, count, skipped);
      continue;
    }
    std::size_t dot = name.rfind('.');
    if (dot == std::string::npos) continue;
    std::string ext = LowerAscii(name.substr(dot));
    if (!IsAudioExtension(ext)) continue;
    // Past the limit the walk goes on only to say how many files were left out.
    if (count >= kMostTracks) {
      ++skipped;
      continue;
    }

    std::string path = base + name;
    const TrackInfo info = ReadTrackInfo(path, ext);
    std::string title = info.title, artist = info.artist, album = info.album;
    // "Artist - Title" in the name fills what the tag leaves empty; a tag with only
    // a title still takes its artist from the name.
    std::string stem = name.substr(0, dot);
    std::size_t dash = stem.find(" - ");
    bool namedArtist = dash != std::string::npos && dash >= 1;
    if (namedArtist && artist.empty()) artist = Trim(stem.substr(0, dash));
    if (title.empty()) {
      title = namedArtist ? Trim(stem.substr(dash + 3)) : ReplaceAll(stem, "_", " ");
    }
    if (artist.empty()) artist = "Local Artist";
    if (album.empty()) album = folderName;

    std::string id = "loc_" + std::to_string(nextLocalId_++);
    localTracks_[id] = path;

    Json track = Json::object();
    track["id"] = id;
    track["title"] = title;
    track["artist"] = artist;
    track["album"] = album;
    track["folder"] = folderName;
    track["fileName"] = name;
    track["sizeBytes"] = entry.size;
    track["ext"] = ext.substr(1);
    track["localUrl"] = std::string(kLocalPrefix) + id;
    track["source"] = "device";
    track["trackNumber"] = info.trackNumber;
    track["durationSecs"] = info.durationSecs;
    track["artwork"] = cover.empty() ? "" : std::string(kLocalPrefix) + cover;
    tracks.push_back(std::move(track));
    ++count;
  }
}

void TSharedMediaManager::HandleLocalGet(const HttpRequest& request, HttpResponse& response) {
  std::string id = Trim(std::string_view(request.path).substr(kLocalPrefix.size()));
  const bool isCover = StartsWith(id, kCoverPrefix);
  std::string path;
  {
    std::lock_guard<std::mutex> lock(mediaLock_);
    const auto& table = isCover ? localCovers_ : localTracks_;
    auto found = table.find(id);
    if (found != table.end()) path = found->second;
  }
  if (isCover) {
    const std::string type = path.empty() ? "" : CoverImageType(path);
    if (type.empty()) {
      SendJson(
          R"({"ok":false,"error":"This cover image could not be found. Re-scan your music folder."})",
          404, response);
      return;
    }
    ServeFile(path, type, response);
    response.SetHeader("Cache-Control", "private, max-age=3600");
    return;
  }
  if (path.empty() || !platform::FileExists(path)) {
    SendJson(R"({"ok":false,"error":"Local track could not be found. Re-scan your music folder."})",
             404, response);
    return;
  }
  ServeMediaFile(path, request, response);
}

}  // namespace quarlo

// The update check of the sync round: the vendor's manifest, the new program file
// downloaded into UpdatesDir and checked against the manifest's SHA-256, the update
// script that swaps it in after the engine has ended, and launching that script at a
// restart or at shutdown. The update fields (`updateStatus_`, `latestVersion_`,
// `releaseNotes_`, `pendingUpdateScript_`) change only under the suite lock; the
// manifest request, the download and the digest run without it.
#include <exception>
#include <mutex>

#include "common/crypto.h"
#include "common/files.h"
#include "common/json.h"
#include "common/text.h"
#include "platform/platform.h"
#include "suite/suite.h"

namespace quarlo {
namespace {

constexpr std::string_view kUpToDate = "up_to_date";
constexpr std::string_view kChecking = "checking";
constexpr std::string_view kDownloading = "downloading";
constexpr std::string_view kReadyToRestart = "ready_to_restart";
constexpr std::string_view kOffline = "offline";
// The largest program file a download may bring. The engine's program file is a few
// tens of megabytes; 256 MiB leaves room for many versions to come, while a host that
// sends without end (with or without announcing a length) can no longer fill the disk:
// the download stops at this size and keeps nothing. Larger files are never hashed.
constexpr std::uint64_t kMaxUpdateFileBytes = 256ull * 1024 * 1024;
// The release notes are a few paragraphs for the update panel, and the information
// reply gives them to every device that asks: 64 KiB is pages of text, and no more
// of a long manifest text is kept.
constexpr std::size_t kMaxReleaseNotesBytes = 64 * 1024;
// The version as it may appear in a file name: the manifest is outside input.
constexpr std::size_t kMaxVersionNameChars = 64;

std::string LowerTrimmed(const Json& manifest, std::string_view name) {
  return LowerAscii(JsonTrimmedStr(manifest, name));
}

// The text cut to at most `maxBytes`, never inside a UTF-8 character.
std::string CutUtf8(std::string text, std::size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  std::size_t end = maxBytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text;
}

// The version text with every character other than letters, digits, "." and "-"
// replaced by "_", so a hostile version can never name another folder or carry
// interpreter syntax into the update script.
std::string VersionForFileName(std::string_view version) {
  std::string name;
  for (char c : version.substr(0, kMaxVersionNameChars)) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '.' || c == '-';
    name += plain ? c : '_';
  }
  return name;
}

// One version part: an integer, or 0 for anything else.
std::int64_t VersionPart(const std::vector<std::string>& parts, std::size_t index) {
  if (index >= parts.size()) return 0;
  std::optional<std::int64_t> value = ParseInt64(parts[index]);
  return value ? *value : 0;
}

std::vector<std::string> VersionParts(std::string_view version) {
  std::string text = Trim(version);
  if (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.erase(0, 1);
  return Split(ReplaceAll(text, " ", "."), '.');
}

}  // namespace

bool TQuarloManager::IsWebAddress(std::string_view url) {
  std::string lower = LowerAscii(url);
  return StartsWith(lower, "https://") || StartsWith(lower, "http://");
}

int TQuarloManager::CompareVersions(std::string_view a, std::string_view b) {
  std::vector<std::string> left = VersionParts(a);
  std::vector<std::string> right = VersionParts(b);
  for (std::size_t i = 0; i < 3; ++i) {
    std::int64_t x = VersionPart(left, i);
    std::int64_t y = VersionPart(right, i);
    if (x > y) return 1;
    if (x < y) return -1;
  }
  return 0;
}

std::string TQuarloManager::FileSha256Hex(const std::string& path) {
  std::optional<std::uint64_t> size = platform::FileSize(path);
  if (!size || *size > kMaxUpdateFileBytes) return "";
  std::optional<std::string> bytes = ReadFileBytes(path);
  return bytes ? Sha256Hex(*bytes) : "";
}

void TQuarloManager::CheckForUpdate() {
  auto setStatus = [this](std::string_view status) {
    std::lock_guard<std::recursive_mutex> hold(suiteLock_);
    updateStatus_ = status;
  };
  // Every round tries the download again: one alert tells of the size, not one a minute.
  auto noteOversized = [this](const std::string& latest) {
    const std::string title = appName_ + " Update Not Downloaded";
    const std::string body = "The download of version " + VersionForFileName(latest) +
                             " was stopped at " + std::to_string(kMaxUpdateFileBytes >> 20) +
                             " MiB, the most an update may be. Nothing was kept.";
    {
      std::lock_guard<std::recursive_mutex> hold(suiteLock_);
      const Json alerts = LoadNotifications();
      if (!alerts.empty() && JsonStr(alerts[0], "title") == title &&
          JsonStr(alerts[0], "body") == body) {
        return;
      }
    }
    NotifyOs(title, body, false, "error");
  };
  {
    std::lock_guard<std::recursive_mutex> hold(suiteLock_);
    if (updateStatus_ == kReadyToRestart && !pendingUpdateScript_.empty()) return;
    updateStatus_ = kChecking;
  }
  const std::string manifestUrl = VendorBaseUrl() + "/api/suite/" + appSlug_ +
                                  "/update-manifest?os=" + PlatformName() +
                                  "&current=" + std::string(kSuiteVersion);
  HttpCallResult fetched = HttpCallJson("GET", manifestUrl, "");
  if (!fetched.ok) {
    std::lock_guard<std::recursive_mutex> hold(suiteLock_);
    if (updateStatus_ == kChecking) updateStatus_ = kOffline;
    return;
  }

  try {
    Json manifest;
    if (!ParseJson(fetched.body, manifest)) {
      setStatus(kUpToDate);
      return;
    }
    if (!manifest.is_object()) return;  // stays "checking" until the next round

    const std::string latest = Trim(JsonStr(manifest, "latest_version", kSuiteVersion));
    {
      std::lock_guard<std::recursive_mutex> hold(suiteLock_);
      latestVersion_ = latest;
      releaseNotes_ = CutUtf8(JsonStr(manifest, "release_notes"), kMaxReleaseNotesBytes);
    }
    UpdateShellScript(JsonTrimmedStr(manifest, "live_shell_url"),
                      LowerTrimmed(manifest, "live_shell_sha256"),
                      JsonTrimmedStr(manifest, "live_shell_sig"));

    if (CompareVersions(latest, kSuiteVersion) <= 0) {
      setStatus(kUpToDate);
      return;
    }
    const std::string url = JsonTrimmedStr(manifest, "binary_update_url");
    const std::string expected = LowerTrimmed(manifest, "binary_sha256");
    if (url.empty()) return;  // stays "checking" until the next round

    setStatus(kDownloading);
    const std::string file = platform::JoinPath(
        UpdatesDir(), appSlug_ + "_" + VersionForFileName(latest) + "_" + PlatformName() + ".bin");
    platform::CreateFolders(UpdatesDir());
    bool tooLarge = false;
    if (!IsWebAddress(url) || !DownloadFile(url, file, kMaxUpdateFileBytes, &tooLarge)) {
      setStatus(kUpToDate);
      if (tooLarge) noteOversized(latest);
      return;
    }
    if (expected.empty() || FileSha256Hex(file) != expected) {
      platform::RemoveFile(file);
      setStatus(kUpToDate);
      return;
    }
    {
      std::lock_guard<std::recursive_mutex> hold(suiteLock_);
      std::string script = WriteApplyScript(file);
      if (script.empty()) {
        // Nothing could be made ready: the next round downloads it again.
        platform::RemoveFile(file);
        updateStatus_ = kUpToDate;
        return;
      }
      pendingUpdateScript_ = script;
      updateStatus_ = kReadyToRestart;
    }
    NotifyOs(appName_ + " Update Ready (v" + latest + ")",
             "Verified update downloaded in background. Restart anytime to apply.", false,
             "update");
  } catch (const std::exception&) {
    setStatus(kUpToDate);
  }
}

std::string TQuarloManager::WriteApplyScript(const std::string& newProgramFile) {
  const std::string programFile =
      options_.programFile.empty() ? platform::ExecutablePath() : options_.programFile;
  const std::string script = platform::JoinPath(UpdatesDir(), platform::UpdateScriptName());
  std::string text =
      platform::UpdateScriptText(programFile, newProgramFile, script, platform::CurrentProcessId());
  return WriteFileAtomic(script, text, /*ownerOnly=*/true) ? script : "";
}

void TQuarloManager::LaunchPendingUpdate() {
  std::string script;
  {
    std::lock_guard<std::recursive_mutex> hold(suiteLock_);
    script.swap(pendingUpdateScript_);
  }
  if (!script.empty() && platform::FileExists(script)) platform::StartUpdateScript(script);
}

}  // namespace quarlo

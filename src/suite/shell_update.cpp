// The live update of the interface's shell script ("quarlo-shell.js" in UiDir): the
// manifest names the file, its SHA-256 and the vendor's signature over that digest.
// Only a valid signature by the update-signing key lets the file be fetched, and only
// a file with that digest replaces the installed one (whole, never half written). The
// suite lock is held only while the installed file is replaced.
#include <mutex>

#include "common/crypto.h"
#include "common/files.h"
#include "common/text.h"
#include "platform/platform.h"
#include "suite/suite.h"

namespace quarlo {
namespace {

// The signed message is this label followed by the script's digest.
constexpr std::string_view kShellMessageLabel = "QRLSHELL1|";
static_assert(kShellMessageLabel.size() == 10);
constexpr std::size_t kSignatureHexDigits = 512;
// The vendor's update-signing key: a 2048-bit RSA modulus and the exponent 65537.
constexpr std::string_view kUpdateSigningModulusHex =
    "944a1fb0e5ceff06eaab5bcb0fce0b14406a43a7e196dc8df47bb45ec0ee1628"
    "c2db95acac0c1d5e33af66ceadebce186d12d9fc24bdaf48a06aa6233a8e40b9"
    "d0d835521ab9fb72815f3209ff4a0a9d83cb667b3533afa089669441ca04ac6e"
    "aa027db75e782e68ad1f01d272928ea6b327e06fbf5a9efac38f3de38e79b674"
    "0cc4722f589484abc318332ee6e544d9c5d6044a18018ac51db76f943fa0e44d"
    "8fcea9ab84954365616aaed7c81cbf843f207158d56cf019466cf12b6d741e9b"
    "e208477e3c8c9d7de26f04aa2c4b087520e45f308f2eddb51cc410002d6d0080"
    "b31f179bc764f6102a3ce475f8401b11b70bd6ec275344aa0ce5d368941c5b99";
constexpr std::string_view kUpdateSigningExponent("\x01\x00\x01", 3);
constexpr std::string_view kShellFileName = "quarlo-shell.js";
constexpr std::string_view kShellTempName = "quarlo-shell.tmp.js";
// The shell script is a few kilobytes that every page loads and the router serves
// from memory: 4 MiB is far beyond any version, and a download stops there.
constexpr std::uint64_t kMaxShellScriptBytes = 4 * 1024 * 1024;

}  // namespace

bool TQuarloManager::ShellSignatureValid(std::string_view digest,
                                         std::string_view signatureHex) const {
  std::string signatureText = Trim(signatureHex);
  if (signatureText.size() != kSignatureHexDigits) return false;
  std::optional<std::string> signature = HexDecode(signatureText);
  std::optional<std::string> modulus =
      HexDecode(options_.updateSigningModulusHex.empty() ? kUpdateSigningModulusHex
                                                         : options_.updateSigningModulusHex);
  if (!signature || !modulus) return false;
  return platform::VerifyRsaSha256Signature(*modulus, kUpdateSigningExponent,
                                            std::string(kShellMessageLabel) + std::string(digest),
                                            *signature);
}

void TQuarloManager::UpdateShellScript(const std::string& url, const std::string& digest,
                                       const std::string& signatureHex) {
  if (url.empty() || digest.empty() || signatureHex.empty()) return;
  if (!ShellSignatureValid(digest, signatureHex)) return;
  const std::string target = platform::JoinPath(UiDir(), kShellFileName);
  if (platform::FileExists(target) && FileSha256Hex(target) == digest) return;
  if (!IsWebAddress(url)) return;

  const std::string temp = platform::JoinPath(UpdatesDir(), kShellTempName);
  platform::CreateFolders(UpdatesDir());
  if (DownloadFile(url, temp, kMaxShellScriptBytes) && FileSha256Hex(temp) == digest) {
    std::optional<std::string> bytes = ReadFileBytes(temp);
    std::lock_guard<std::recursive_mutex> hold(suiteLock_);
    platform::CreateFolders(UiDir());
    if (bytes) WriteFileAtomic(target, *bytes);
  }
  platform::RemoveFile(temp);
}

}  // namespace quarlo

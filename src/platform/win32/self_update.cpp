// Self-update on Windows: the running program's path and id, "apply_update.bat" run by
// cmd.exe once the engine has ended, and the RSA signature check of shell script
// updates through CNG (bcrypt).
//
// The script is written in UTF-8 and switches the console to that code page first, so
// a user folder with letters outside the console's code page still names the right
// file; every "%" in a path is doubled so cmd never expands part of a folder name as a
// variable. Windows paths cannot hold a double quote, so quoting does the rest.
#include <windows.h>

#include <bcrypt.h>

#include <vector>

#include "platform/platform.h"
#include "platform/win32/win32_util.h"

namespace quarlo::platform {
namespace {

std::string BatchPath(const std::string& path) {
  std::string out;
  for (char c : path) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

std::string_view WithoutLeadingZeros(std::string_view bytes) {
  while (!bytes.empty() && bytes.front() == '\0') bytes.remove_prefix(1);
  return bytes;
}

}  // namespace

std::string ExecutablePath() {
  static const std::string path = [] {
    std::wstring exe(MAX_PATH, L'\0');
    for (;;) {
      DWORD length = ::GetModuleFileNameW(nullptr, exe.data(), static_cast<DWORD>(exe.size()));
      if (length == 0) return JoinPath(AppDir(), "QuarloPod.exe");
      if (length < exe.size()) {
        exe.resize(length);
        return win32::Narrow(exe);
      }
      exe.resize(exe.size() * 2);
    }
  }();
  return path;
}

int CurrentProcessId() { return static_cast<int>(::GetCurrentProcessId()); }

std::string UpdateScriptName() { return "apply_update.bat"; }

std::string UpdateScriptText(const std::string& programFile, const std::string& newFile,
                             const std::string& /*scriptPath*/, int /*enginePid*/) {
  const std::string exe = BatchPath(programFile);
  const std::string fresh = BatchPath(newFile);
  std::string text;
  text += "@echo off\r\n";
  text += "chcp 65001 > nul\r\n";
  text += "ping 127.0.0.1 -n 3 > nul\r\n";
  text += "move /Y \"" + exe + "\" \"" + exe + ".bak\" > nul 2>&1\r\n";
  text += "move /Y \"" + fresh + "\" \"" + exe + "\" > nul\r\n";
  text += "start \"\" \"" + exe + "\"\r\n";
  text += "del \"%~f0\"\r\n";
  return text;
}

bool StartUpdateScript(const std::string& scriptPath) {
  std::string comspec = GetEnv("ComSpec");
  if (comspec.empty()) {
    std::string root = GetEnv("SystemRoot");
    comspec = root.empty() ? "cmd.exe" : root + "\\System32\\cmd.exe";
  }
  return StartDetached({comspec, "/c", scriptPath});
}

bool VerifyRsaSha256Signature(std::string_view modulus, std::string_view exponent,
                              std::string_view message, std::string_view signature) {
  modulus = WithoutLeadingZeros(modulus);
  exponent = WithoutLeadingZeros(exponent);
  if (modulus.empty() || exponent.empty() || signature.size() != modulus.size()) return false;
  // The signature as a number must lie below the modulus.
  if (std::string_view(signature) >= modulus) return false;

  std::vector<unsigned char> blob(sizeof(BCRYPT_RSAKEY_BLOB) + exponent.size() + modulus.size());
  auto* header = reinterpret_cast<BCRYPT_RSAKEY_BLOB*>(blob.data());
  header->Magic = BCRYPT_RSAPUBLIC_MAGIC;
  header->BitLength = static_cast<ULONG>(modulus.size() * 8);
  for (unsigned char top = static_cast<unsigned char>(modulus.front()); !(top & 0x80); top <<= 1) {
    --header->BitLength;
  }
  header->cbPublicExp = static_cast<ULONG>(exponent.size());
  header->cbModulus = static_cast<ULONG>(modulus.size());
  header->cbPrime1 = 0;
  header->cbPrime2 = 0;
  std::copy(exponent.begin(), exponent.end(), blob.begin() + sizeof(BCRYPT_RSAKEY_BLOB));
  std::copy(modulus.begin(), modulus.end(),
            blob.begin() + sizeof(BCRYPT_RSAKEY_BLOB) + exponent.size());

  BCRYPT_ALG_HANDLE rsa = nullptr;
  if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&rsa, BCRYPT_RSA_ALGORITHM, nullptr, 0))) {
    return false;
  }
  BCRYPT_KEY_HANDLE key = nullptr;
  bool valid = false;
  if (BCRYPT_SUCCESS(::BCryptImportKeyPair(rsa, nullptr, BCRYPT_RSAPUBLIC_BLOB, &key, blob.data(),
                                           static_cast<ULONG>(blob.size()), 0))) {
    std::string digest = Sha256Digest(message);
    BCRYPT_PKCS1_PADDING_INFO padding = {BCRYPT_SHA256_ALGORITHM};
    std::string sig(signature);
    valid = BCRYPT_SUCCESS(::BCryptVerifySignature(
        key, &padding, reinterpret_cast<PUCHAR>(digest.data()), static_cast<ULONG>(digest.size()),
        reinterpret_cast<PUCHAR>(sig.data()), static_cast<ULONG>(sig.size()), BCRYPT_PAD_PKCS1));
    ::BCryptDestroyKey(key);
  }
  ::BCryptCloseAlgorithmProvider(rsa, 0);
  return valid;
}

}  // namespace quarlo::platform

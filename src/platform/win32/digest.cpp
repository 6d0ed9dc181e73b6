// Digests, HMAC and random bytes from Windows CNG (bcrypt). Algorithm providers are
// opened once and shared (CNG allows that across threads); each digest has a hash
// object of its own.
// <windows.h> comes first: the other Windows headers build on it.
#include <windows.h>

#include <bcrypt.h>

#include <stdexcept>

#include "platform/platform.h"
#include "platform/win32/win32_util.h"

namespace quarlo::platform {
namespace {

// Returns null instead of throwing when the provider cannot be opened, so the failure shows up
// later, when Hash is handed a null provider.
BCRYPT_ALG_HANDLE Provider(LPCWSTR algorithm, ULONG flags) {
  BCRYPT_ALG_HANDLE handle = nullptr;
  if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&handle, algorithm, nullptr, flags))) {
    return nullptr;
  }
  return handle;
}

BCRYPT_ALG_HANDLE Sha256Provider() {
  // Function-local static, so the provider is opened once on first use and is never closed. A
  // failed open caches null, and every later digest of this kind then throws.
  static BCRYPT_ALG_HANDLE handle = Provider(BCRYPT_SHA256_ALGORITHM, 0);
  return handle;
}

BCRYPT_ALG_HANDLE Md5Provider() {
  static BCRYPT_ALG_HANDLE handle = Provider(BCRYPT_MD5_ALGORITHM, 0);
  return handle;
}

BCRYPT_ALG_HANDLE Sha1Provider() {
  static BCRYPT_ALG_HANDLE handle = Provider(BCRYPT_SHA1_ALGORITHM, 0);
  return handle;
}

BCRYPT_ALG_HANDLE HmacSha256Provider() {
  // This is a separate provider from Sha256Provider because of the HMAC flag; the key itself is
  // given per hash in BCryptCreateHash.
  static BCRYPT_ALG_HANDLE handle = Provider(BCRYPT_SHA256_ALGORITHM, BCRYPT_ALG_HANDLE_HMAC_FLAG);
  return handle;
}

std::string Hash(BCRYPT_ALG_HANDLE algorithm, std::string_view secret, std::string_view bytes,
                 std::size_t digestSize) {
  // Each call makes its own hash object, keyed with secret, which is empty for plain digests. It
  // returns digestSize raw bytes, not hex; callers pass the algorithm's output length.
  if (algorithm == nullptr) throw std::runtime_error("Digest failed.");
  BCRYPT_HASH_HANDLE hash = nullptr;
  auto* key = reinterpret_cast<PUCHAR>(const_cast<char*>(secret.data()));
  if (!BCRYPT_SUCCESS(::BCryptCreateHash(algorithm, &hash, nullptr, 0,
                                         secret.empty() ? nullptr : key,
                                         static_cast<ULONG>(secret.size()), 0))) {
    throw std::runtime_error("Digest failed.");
  }
  bool ok = true;
  std::size_t offset = 0;
  while (ok && offset < bytes.size()) {
    // BCryptHashData takes a ULONG length, so input goes in pieces of at most 2^30 bytes: 3.5 GiB
    // goes as 1 + 1 + 1 + 0.5 GiB. The loop stops at the first failed piece.
    std::size_t chunk = std::min<std::size_t>(bytes.size() - offset, 1u << 30);
    auto* data = reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data() + offset));
    ok = BCRYPT_SUCCESS(::BCryptHashData(hash, data, static_cast<ULONG>(chunk), 0));
    offset += chunk;
  }
  std::string digest(digestSize, '\0');
  // Finishing runs only if every piece was hashed. The hash object is destroyed before the check,
  // so it is released on the failure path too.
  ok = ok && BCRYPT_SUCCESS(::BCryptFinishHash(hash, reinterpret_cast<PUCHAR>(digest.data()),
                                               static_cast<ULONG>(digest.size()), 0));
  ::BCryptDestroyHash(hash);
  if (!ok) throw std::runtime_error("Digest failed.");
  return digest;
}

}  // namespace

// Output lengths are 32, 16 and 20 bytes, the raw digest sizes of SHA-256, MD5 and SHA-1.
std::string Sha256Digest(std::string_view bytes) { return Hash(Sha256Provider(), {}, bytes, 32); }

std::string Md5Digest(std::string_view bytes) { return Hash(Md5Provider(), {}, bytes, 16); }

std::string Sha1Digest(std::string_view bytes) { return Hash(Sha1Provider(), {}, bytes, 20); }

std::string HmacSha256Digest(std::string_view key, std::string_view message) {
  // CNG refuses an empty HMAC key; HMAC pads the key with zeros, so one zero byte is
  // the same key.
  static const char kZero = '\0';
  std::string_view secret = key.empty() ? std::string_view(&kZero, 1) : key;
  return Hash(HmacSha256Provider(), secret, message, 32);
}

std::string SystemRandomBytes(std::size_t count) {
  std::string out(count, '\0');
  std::size_t offset = 0;
  while (offset < count) {
    // Random bytes come in the same 2^30-byte pieces. The system-preferred generator needs no
    // algorithm handle, hence the null first argument. A count of 0 returns an empty string
    // without calling it.
    ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(count - offset, 1u << 30));
    if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data() + offset),
                                          chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
      throw std::runtime_error("The system random generator failed.");
    }
    offset += chunk;
  }
  return out;
}

}  // namespace quarlo::platform

// Digests, HMAC and random bytes from OpenSSL's libcrypto, whose generator is seeded
// from and reseeded by the operating system's CSPRNG.
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <stdexcept>

#include "platform/platform.h"

namespace quarlo::platform {
namespace {

// Runs the one-shot EVP_Digest with the given algorithm and returns the raw binary digest, not hex
// text; its length comes from the algorithm (32 bytes for SHA-256, 20 for SHA-1, 16 for MD5). A
// failure throws instead of returning an empty string.
std::string Digest(const EVP_MD* md, std::string_view bytes) {
  // EVP_MAX_MD_SIZE fits the largest digest libcrypto offers, so every algorithm passed here fits.
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out, &length, md, nullptr) != 1) {
    throw std::runtime_error("Digest failed.");
  }
  return std::string(reinterpret_cast<char*>(out), length);
}

}  // namespace

std::string Sha256Digest(std::string_view bytes) { return Digest(EVP_sha256(), bytes); }

std::string Md5Digest(std::string_view bytes) { return Digest(EVP_md5(), bytes); }

std::string Sha1Digest(std::string_view bytes) { return Digest(EVP_sha1(), bytes); }

// Returns the 32 raw bytes of HMAC-SHA-256 over the message; a null result from HMAC marks failure
// and throws.
std::string HmacSha256Digest(std::string_view key, std::string_view message) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), out,
           &length) == nullptr) {
    throw std::runtime_error("HMAC failed.");
  }
  return std::string(reinterpret_cast<char*>(out), length);
}

// A count of zero returns an empty string without calling RAND_bytes; otherwise every byte of the
// result is overwritten by the generator.
std::string SystemRandomBytes(std::size_t count) {
  std::string out(count, '\0');
  if (count > 0 &&
      RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1) {
    throw std::runtime_error("The system random generator failed.");
  }
  return out;
}

}  // namespace quarlo::platform

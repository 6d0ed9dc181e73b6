// SHA-256 and HMAC-SHA256 written out in portable C++, for builds without OpenSSL
// (Windows): the backup envelope hashes gigabytes piece by piece and needs the bare
// compression function for its keystream, which the system digest calls do not offer.
// Where OpenSSL is present the envelope uses it instead (it is several times faster).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quarlo {

// The eight working words of a SHA-256 computation.
struct Sha256State {
  std::uint32_t h[8];
};

// The initial hash value.
Sha256State Sha256Start();
// Folds one 64-byte block into the state.
void Sha256Compress(Sha256State& state, const unsigned char* block);

// SHA-256 over pieces given one after another.
class Sha256Stream {
 public:
  Sha256Stream();
  void Update(std::string_view bytes);
  // The raw 32-byte digest; the stream starts over afterwards.
  std::string Finish();

 private:
  Sha256State state_;
  unsigned char buffer_[64];
  std::size_t buffered_ = 0;
  std::uint64_t total_ = 0;
};

// HMAC-SHA256 over pieces given one after another.
class HmacSha256Stream {
 public:
  explicit HmacSha256Stream(std::string_view key);
  void Update(std::string_view bytes) { inner_.Update(bytes); }
  // The raw 32-byte MAC.
  std::string Finish();

 private:
  Sha256Stream inner_;
  std::string outerPad_;
};

}  // namespace quarlo

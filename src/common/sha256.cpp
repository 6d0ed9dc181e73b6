// Portable SHA-256 (FIPS 180-4) and HMAC (RFC 2104). No shared state.
#include "common/sha256.h"

#include <algorithm>
#include <cstring>

namespace quarlo {
namespace {

constexpr std::uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4,
    0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe,
    0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f,
    0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7,
    0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc,
    0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
    0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116,
    0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
    0xc67178f2};

// n must lie from 1 to 31, because shifting a 32-bit value by 32 is undefined. The callers here
// use 2 to 25.
constexpr std::uint32_t Rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

}  // namespace

Sha256State Sha256Start() {
  return {{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab,
           0x5be0cd19}};
}

// The block must point to 64 readable bytes. Its words are expanded into a 64-word schedule, run
// through 64 rounds, and the result is added back into the state.
void Sha256Compress(Sha256State& state, const unsigned char* block) {
  std::uint32_t w[64];
  // Message words are read big-endian, four bytes each.
  for (int i = 0; i < 16; ++i) {
    w[i] = (std::uint32_t{block[4 * i]} << 24) | (std::uint32_t{block[4 * i + 1]} << 16) |
           (std::uint32_t{block[4 * i + 2]} << 8) | std::uint32_t{block[4 * i + 3]};
  }
  for (int i = 16; i < 64; ++i) {
    std::uint32_t s0 = Rotr(w[i - 15], 7) ^ Rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    std::uint32_t s1 = Rotr(w[i - 2], 17) ^ Rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  std::uint32_t a = state.h[0], b = state.h[1], c = state.h[2], d = state.h[3];
  std::uint32_t e = state.h[4], f = state.h[5], g = state.h[6], h = state.h[7];
  for (int i = 0; i < 64; ++i) {
    std::uint32_t t1 = h + (Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25)) + ((e & f) ^ (~e & g)) +
                       kRound[i] + w[i];
    std::uint32_t t2 = (Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  state.h[0] += a;
  state.h[1] += b;
  state.h[2] += c;
  state.h[3] += d;
  state.h[4] += e;
  state.h[5] += f;
  state.h[6] += g;
  state.h[7] += h;
}

Sha256Stream::Sha256Stream() : state_(Sha256Start()) {}

// A partial block is completed from the new bytes first. For example, with 40 bytes buffered, an
// update of 30 bytes takes 24, compresses the full buffer and keeps the remaining 6 as the new
// partial block.
void Sha256Stream::Update(std::string_view bytes) {
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t size = bytes.size();
  total_ += size;
  if (buffered_ > 0) {
    std::size_t take = std::min(size, sizeof buffer_ - buffered_);
    std::memcpy(buffer_ + buffered_, in, take);
    buffered_ += take;
    in += take;
    size -= take;
    if (buffered_ < sizeof buffer_) return;
    Sha256Compress(state_, buffer_);
    buffered_ = 0;
  }
  // Whole blocks are compressed straight from the input, without being copied into the buffer.
  for (; size >= 64; in += 64, size -= 64) Sha256Compress(state_, in);
  std::memcpy(buffer_, in, size);
  buffered_ = size;
}

std::string Sha256Stream::Finish() {
  const std::uint64_t bits = total_ * 8;
  unsigned char tail[128] = {};
  std::memcpy(tail, buffer_, buffered_);
  tail[buffered_] = 0x80;
  // Padding needs one 0x80 byte plus an 8-byte length. With 55 bytes buffered, these fit in one
  // block (55 + 9 = 64); with 56 bytes buffered, a second block is needed.
  std::size_t length = buffered_ + 9 <= 64 ? 64 : 128;
  // The message length in bits is stored big-endian in the last eight bytes of the padded tail.
  for (int i = 0; i < 8; ++i) tail[length - 1 - i] = static_cast<unsigned char>(bits >> (8 * i));
  Sha256Compress(state_, tail);
  if (length == 128) Sha256Compress(state_, tail + 64);
  std::string digest(32, '\0');
  for (int word = 0; word < 8; ++word) {
    for (int i = 0; i < 4; ++i) {
      digest[4 * word + i] = static_cast<char>(state_.h[word] >> (24 - 8 * i));
    }
  }
  // Resetting the state lets the same stream hash a new message after Finish.
  state_ = Sha256Start();
  buffered_ = 0;
  total_ = 0;
  return digest;
}

HmacSha256Stream::HmacSha256Stream(std::string_view key) {
  std::string block(64, '\0');
  // A key longer than one block is replaced by its 32-byte digest. Any key is then zero-padded to
  // 64 bytes.
  if (key.size() > 64) {
    Sha256Stream keyHash;
    keyHash.Update(key);
    std::string hashed = keyHash.Finish();
    std::memcpy(block.data(), hashed.data(), hashed.size());
  } else {
    std::memcpy(block.data(), key.data(), key.size());
  }
  std::string innerPad(64, '\0');
  outerPad_.assign(64, '\0');
  for (int i = 0; i < 64; ++i) {
    innerPad[i] = static_cast<char>(block[i] ^ 0x36);
    outerPad_[i] = static_cast<char>(block[i] ^ 0x5c);
  }
  inner_.Update(innerPad);
}

std::string HmacSha256Stream::Finish() {
  // The inner hash covers the inner pad and the data. The outer hash then covers the outer pad and
  // that inner digest.
  std::string innerDigest = inner_.Finish();
  Sha256Stream outer;
  outer.Update(outerPad_);
  outer.Update(innerDigest);
  return outer.Finish();
}

}  // namespace quarlo

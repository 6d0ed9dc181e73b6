// The portable SHA-256 and HMAC (used where OpenSSL is absent) give the system's
// digests for every length around the block and padding edges, fed in any pieces.
#include <gtest/gtest.h>

#include <string>

#include "common/crypto.h"
#include "common/sha256.h"
#include "platform/platform.h"

namespace quarlo {
namespace {

// The multiplier 131 is odd, so each run of 256 consecutive bytes holds every byte value once.
std::string Pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + 7) & 255);
  return bytes;
}

TEST(PortableSha256, MatchesTheSystemDigestAtEveryEdgeInAnyPieces) {
  // The sizes sit where padding and length just fit in the last block or spill into another, and
  // at one and two block boundaries.
  for (std::size_t size : {0, 1, 3, 55, 56, 57, 63, 64, 65, 119, 120, 128, 1000, 70000}) {
    std::string data = Pattern(size);
    for (std::size_t piece : {1, 7, 64, 100000}) {
      Sha256Stream stream;
      for (std::size_t at = 0; at < size; at += piece) stream.Update(std::string_view(data).substr(at, piece));
      EXPECT_EQ(HexEncode(stream.Finish()), HexEncode(platform::Sha256Digest(data)))
          << size << " bytes in pieces of " << piece;
    }
  }
  // After Finish the stream starts over, so hashing "abc" on it must give the same digest as on a
  // fresh stream.
  Sha256Stream reused;
  reused.Update("first");
  reused.Finish();
  reused.Update("abc");
  EXPECT_EQ(HexEncode(reused.Finish()),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(PortableSha256, HmacMatchesTheSystemForShortBlockAndLongKeys) {
  // The sizes sit around the 64-byte block, where a longer key is hashed first and a shorter one
  // padded.
  for (std::size_t keySize : {0, 4, 32, 63, 64, 65, 200}) {
    // Dropping the first byte of keySize + 1 gives exactly keySize bytes; size 0 tests an empty
    // key.
    std::string key = Pattern(keySize + 1).substr(1);
    std::string message = Pattern(300);
    HmacSha256Stream mac(key);
    mac.Update(std::string_view(message).substr(0, 10));
    mac.Update(std::string_view(message).substr(10));
    EXPECT_EQ(HexEncode(mac.Finish()), HexEncode(platform::HmacSha256Digest(key, message)))
        << keySize << "-byte key";
  }
}

}  // namespace
}  // namespace quarlo

// The backup envelope: one line of ASCII text, "QRLBKP1|" + hex salt + "|" + hex nonce
// + "|" + hex MAC + "|" + Base64 ciphertext. Keys come from iterated SHA-256 over the
// passphrase and salt, the cipher is a SHA-256 counter-mode keystream and the seal an
// HMAC-SHA256 over magic, salt, nonce and ciphertext. SHA-256 and HMAC are OpenSSL's
// where the build has it, else the portable ones of common/sha256.h (the same results);
// salts and nonces come from the operating system's CSPRNG. Large envelopes are sealed
// in cache-sized chunks on every core, straight into the envelope text, with no
// ciphertext copy beside it. No shared state: every call may run on any thread.
//
// The labels below are part of the file format: a file sealed with one value opens
// only with the same value, so they never change.
#if QUARLO_HAVE_OPENSSL
#define OPENSSL_SUPPRESS_DEPRECATED  // SHA256_Transform: one call per keystream block
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#endif

#include <algorithm>
#include <array>
#include <cstring>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/crypto.h"
#include "common/sha256.h"
#include "common/text.h"
#include "platform/platform.h"
#include "suite/backup/backup.h"

namespace quarlo::backup {
namespace {

constexpr std::string_view kEncryptionLabel = "QRLBKP-ENC1";  // 11 bytes
constexpr std::string_view kMacLabel = "QRLBKP-MAC1";         // 11 bytes
static_assert(kEncryptionLabel.size() == 11 && kMacLabel.size() == 11);

constexpr std::size_t kBlockBytes = 32;
// Below this much data one thread is quicker than starting others.
constexpr std::size_t kParallelFrom = 2u << 20;
// A seal works through the plaintext in chunks of whole keystream blocks and whole
// Base64 groups (96 is both), small enough to stay in the cache between the steps.
constexpr std::size_t kChunkBytes = 96 * 512;
// Where the fields of the envelope text begin.
constexpr std::size_t kMacHexDigits = 64;
constexpr std::size_t kMacOffset = 74;
constexpr std::size_t kPayloadOffset = 139;

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// 0-63 for the alphabet, 64 for "=", 255 for everything else.
constexpr std::array<std::uint8_t, 256> MakeBase64Table() {
  std::array<std::uint8_t, 256> table{};
  for (auto& value : table) value = 255;
  for (int i = 0; i < 64; ++i) table[static_cast<std::uint8_t>(kBase64Alphabet[i])] = i;
  table['='] = 64;
  return table;
}
constexpr std::array<std::uint8_t, 256> kBase64Table = MakeBase64Table();

#if QUARLO_HAVE_OPENSSL
const EVP_MD* Sha256() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (md == nullptr) throw std::runtime_error("SHA-256 is not available.");
  return md;
}

// SHA-256 over several pieces, with one digest context reused across calls.
class Hasher {
 public:
  Hasher() : ctx_(EVP_MD_CTX_new()) {
    if (ctx_ == nullptr) throw std::runtime_error("SHA-256 is not available.");
  }
  ~Hasher() { EVP_MD_CTX_free(ctx_); }
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;

  std::string Digest(std::initializer_list<std::string_view> pieces) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    bool ok = EVP_DigestInit_ex(ctx_, Sha256(), nullptr) == 1;
    for (std::string_view piece : pieces) {
      ok = ok && EVP_DigestUpdate(ctx_, piece.data(), piece.size()) == 1;
    }
    ok = ok && EVP_DigestFinal_ex(ctx_, out, &length) == 1;
    if (!ok) throw std::runtime_error("SHA-256 failed.");
    return std::string(reinterpret_cast<char*>(out), length);
  }

 private:
  EVP_MD_CTX* ctx_;
};
#else
// SHA-256 over several pieces.
class Hasher {
 public:
  std::string Digest(std::initializer_list<std::string_view> pieces) {
    for (std::string_view piece : pieces) stream_.Update(piece);
    return stream_.Finish();
  }

 private:
  Sha256Stream stream_;
};
#endif

// HMAC-SHA256 fed piece by piece.
class MacStream {
 public:
#if QUARLO_HAVE_OPENSSL
  explicit MacStream(std::string_view key) {
    static EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (hmac == nullptr) throw std::runtime_error("HMAC is not available.");
    ctx_ = EVP_MAC_CTX_new(hmac);
    if (ctx_ == nullptr) throw std::runtime_error("HMAC is not available.");
    char digestName[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digestName, 0),
                           OSSL_PARAM_construct_end()};
    ok_ = EVP_MAC_init(ctx_, reinterpret_cast<const unsigned char*>(key.data()), key.size(),
                       params) == 1;
  }
  ~MacStream() { EVP_MAC_CTX_free(ctx_); }
  void Update(std::string_view piece) {
    ok_ = ok_ && EVP_MAC_update(ctx_, reinterpret_cast<const unsigned char*>(piece.data()),
                                piece.size()) == 1;
  }
  std::string Hex() {
    unsigned char out[EVP_MAX_MD_SIZE];
    std::size_t length = 0;
    ok_ = ok_ && EVP_MAC_final(ctx_, out, &length, sizeof out) == 1;
    if (!ok_) throw std::runtime_error("HMAC failed.");
    return BytesToHex(std::string_view(reinterpret_cast<char*>(out), length));
  }

 private:
  EVP_MAC_CTX* ctx_ = nullptr;
  bool ok_ = false;
#else
  explicit MacStream(std::string_view key) : mac_(key) {}
  void Update(std::string_view piece) { mac_.Update(piece); }
  std::string Hex() { return BytesToHex(mac_.Finish()); }

 private:
  HmacSha256Stream mac_;
#endif
  MacStream(const MacStream&) = delete;
  MacStream& operator=(const MacStream&) = delete;
};

// Writes input XOR keystream blocks from `firstBlock` on to output, `length` bytes
// (a whole number of blocks except at the very end). The hashed message is key (32) +
// nonce (16) + counter (8): 56 bytes, so its padded form is two compression blocks.
void KeystreamRange(const unsigned char* key, const unsigned char* nonce, std::uint64_t firstBlock,
                    const unsigned char* input, unsigned char* output, std::size_t length) {
  unsigned char message[128] = {};
  std::memcpy(message, key, kKeyBytes);
  std::memcpy(message + kKeyBytes, nonce, kNonceBytes);
  message[56] = 0x80;
  message[126] = 0x01;  // message length: 448 bits, big-endian
  message[127] = 0xC0;
  std::uint64_t block = firstBlock;
  for (std::size_t offset = 0; offset < length; offset += kBlockBytes, ++block) {
    for (int i = 0; i < 8; ++i) message[48 + i] = static_cast<unsigned char>(block >> (56 - 8 * i));
#if QUARLO_HAVE_OPENSSL
    SHA256_CTX state;
    SHA256_Init(&state);
    SHA256_Transform(&state, message);
    SHA256_Transform(&state, message + 64);
#else
    Sha256State state = Sha256Start();
    Sha256Compress(state, message);
    Sha256Compress(state, message + 64);
#endif
    unsigned char stream[kBlockBytes];
    for (int word = 0; word < 8; ++word) {
      stream[4 * word] = static_cast<unsigned char>(state.h[word] >> 24);
      stream[4 * word + 1] = static_cast<unsigned char>(state.h[word] >> 16);
      stream[4 * word + 2] = static_cast<unsigned char>(state.h[word] >> 8);
      stream[4 * word + 3] = static_cast<unsigned char>(state.h[word]);
    }
    std::size_t take = std::min(kBlockBytes, length - offset);
    for (std::size_t i = 0; i < take; ++i) output[offset + i] = input[offset + i] ^ stream[i];
  }
}

// Base64 of `size` bytes into `out`, which has room for 4 * ceil(size / 3) characters.
void EncodeBase64Into(const unsigned char* in, std::size_t size, char* out) {
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    unsigned v = (unsigned{in[i]} << 16) | (unsigned{in[i + 1]} << 8) | in[i + 2];
    out[0] = kBase64Alphabet[v >> 18];
    out[1] = kBase64Alphabet[(v >> 12) & 63];
    out[2] = kBase64Alphabet[(v >> 6) & 63];
    out[3] = kBase64Alphabet[v & 63];
    out += 4;
  }
  std::size_t rest = size - i;
  if (rest > 0) {
    unsigned v = unsigned{in[i]} << 16;
    if (rest == 2) v |= unsigned{in[i + 1]} << 8;
    out[0] = kBase64Alphabet[v >> 18];
    out[1] = kBase64Alphabet[(v >> 12) & 63];
    out[2] = rest == 2 ? kBase64Alphabet[(v >> 6) & 63] : '=';
    out[3] = '=';
  }
}

// Decodes the trimmed text into `out` (room for 3 * (size / 4) + 3 bytes); the byte
// count, or false when alphabet characters follow padding.
bool DecodeBase64Into(std::string_view text, unsigned char* out, std::size_t& written) {
  std::size_t start = 0;
  std::size_t end = text.size();
  while (start < end && static_cast<unsigned char>(text[start]) <= 32) ++start;
  while (end > start && static_cast<unsigned char>(text[end - 1]) <= 32) --end;
  unsigned char* write = out;
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  unsigned group = 0;
  int symbols = 0;
  bool padded = false;
  std::size_t i = start;
  while (i < end) {
    // Whole groups of four alphabet characters, the common case, in one step.
    if (symbols == 0 && !padded && i + 4 <= end) {
      unsigned a = kBase64Table[in[i]], b = kBase64Table[in[i + 1]], c = kBase64Table[in[i + 2]],
               d = kBase64Table[in[i + 3]];
      if ((a | b | c | d) < 64) {
        unsigned v = (a << 18) | (b << 12) | (c << 6) | d;
        write[0] = static_cast<unsigned char>(v >> 16);
        write[1] = static_cast<unsigned char>(v >> 8);
        write[2] = static_cast<unsigned char>(v);
        write += 3;
        i += 4;
        continue;
      }
    }
    unsigned value = kBase64Table[in[i++]];
    if (value == 255) continue;  // line breaks, blanks and other strays
    if (value == 64) {
      padded = true;
      continue;
    }
    if (padded) return false;  // data after the padding: not one Base64 text
    group = (group << 6) | value;
    if (++symbols == 4) {
      write[0] = static_cast<unsigned char>(group >> 16);
      write[1] = static_cast<unsigned char>(group >> 8);
      write[2] = static_cast<unsigned char>(group);
      write += 3;
      group = 0;
      symbols = 0;
    }
  }
  // An incomplete last group keeps its whole bytes.
  if (symbols >= 2) *write++ = static_cast<unsigned char>(group >> (6 * symbols - 8));
  if (symbols == 3) *write++ = static_cast<unsigned char>(group >> 2);
  written = static_cast<std::size_t>(write - out);
  return true;
}

}  // namespace

std::string FillRandomBytes(std::size_t count) { return RandomBytes(count); }

std::string BytesToHex(std::string_view bytes) { return HexEncode(bytes); }

bool HexToBytes(std::string_view text, std::string& out) {
  out.clear();
  if (text.empty()) return false;
  std::optional<std::string> bytes = HexDecode(text);
  if (!bytes) return false;
  out = std::move(*bytes);
  return true;
}

bool HexEqualConstantTime(std::string_view a, std::string_view b) {
  std::string left = LowerAscii(Trim(a));
  std::string right = LowerAscii(Trim(b));
  if (left.size() != kMacHexDigits || right.size() != kMacHexDigits) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < kMacHexDigits; ++i) {
    difference |= static_cast<unsigned char>(left[i] ^ right[i]);
  }
  return difference == 0;
}

std::string Base64Encode(std::string_view bytes) {
  std::string out((bytes.size() + 2) / 3 * 4, '\0');
  EncodeBase64Into(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out.data());
  return out;
}

bool Base64Decode(std::string_view text, std::string& out) {
  out.assign(text.size() / 4 * 3 + 3, '\0');
  std::size_t written = 0;
  if (!DecodeBase64Into(text, reinterpret_cast<unsigned char*>(out.data()), written)) {
    out.clear();
    return false;
  }
  out.resize(written);
  return true;
}

BackupKeys DeriveBackupKeys(std::string_view passphrase, std::string_view salt) {
  Hasher hasher;
  std::string key = hasher.Digest({kEncryptionLabel, passphrase, salt});
  for (int round = 0; round < kKeyRounds; ++round) key = hasher.Digest({key, passphrase, salt});
  BackupKeys keys;
  keys.macKey = hasher.Digest({kMacLabel, key, salt});
  keys.encryptionKey = std::move(key);
  return keys;
}

void ApplyKeystream(std::string_view key, std::string_view nonce, const char* input,
                    char* output, std::size_t size) {
  if (key.size() != kKeyBytes || nonce.size() != kNonceBytes) {
    throw std::invalid_argument("The keystream needs a 32-byte key and a 16-byte nonce.");
  }
  const auto* keyBytes = reinterpret_cast<const unsigned char*>(key.data());
  const auto* nonceBytes = reinterpret_cast<const unsigned char*>(nonce.data());
  const auto* in = reinterpret_cast<const unsigned char*>(input);
  auto* out = reinterpret_cast<unsigned char*>(output);
  const std::size_t blocks = (size + kBlockBytes - 1) / kBlockBytes;
  const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
  if (size < kParallelFrom || workers == 1) {
    KeystreamRange(keyBytes, nonceBytes, 0, in, out, size);
    return;
  }
  // Each block depends only on its index, so the blocks split into independent runs.
  const std::size_t perWorker = (blocks + workers - 1) / workers;
  std::vector<std::thread> threads;
  threads.reserve(workers - 1);
  for (unsigned w = 1; w < workers; ++w) {
    const std::size_t first = perWorker * w;
    if (first >= blocks) break;
    const std::size_t offset = first * kBlockBytes;
    const std::size_t length = std::min(perWorker * kBlockBytes, size - offset);
    threads.emplace_back(KeystreamRange, keyBytes, nonceBytes, first, in + offset, out + offset,
                         length);
  }
  KeystreamRange(keyBytes, nonceBytes, 0, in, out, std::min(perWorker * kBlockBytes, size));
  for (std::thread& thread : threads) thread.join();
}

std::string ComputeEnvelopeMac(std::string_view macKey, std::string_view salt,
                               std::string_view nonce, std::string_view ciphertext) {
  MacStream mac(macKey);
  for (std::string_view piece : {kEnvelopeMagic, salt, nonce, ciphertext}) mac.Update(piece);
  return mac.Hex();
}

std::string SealBackupEnvelope(std::string_view plaintext, std::string_view passphrase) {
  std::string salt = FillRandomBytes(kSaltBytes);
  std::string nonce = FillRandomBytes(kNonceBytes);
  return SealBackupEnvelopeWith(plaintext, passphrase, salt, nonce);
}

std::string SealBackupEnvelopeWith(std::string_view plaintext, std::string_view passphrase,
                                 std::string_view salt, std::string_view nonce) {
  if (nonce.size() != kNonceBytes) {
    throw std::invalid_argument("The keystream needs a 32-byte key and a 16-byte nonce.");
  }
  const BackupKeys keys = DeriveBackupKeys(passphrase, salt);
  const std::size_t size = plaintext.size();
  const std::size_t total = kPayloadOffset + (size + 2) / 3 * 4;
  std::string envelope;
  envelope.reserve(total);
  platform::PreferLargePages(envelope.data(), total);
  envelope += kEnvelopeMagic;
  envelope += BytesToHex(salt);
  envelope += '|';
  envelope += BytesToHex(nonce);
  envelope += '|';
  envelope.append(kMacHexDigits, '0');  // the MAC, once known
  envelope += '|';
  envelope.resize(total);

  const auto* key = reinterpret_cast<const unsigned char*>(keys.encryptionKey.data());
  const auto* nonceBytes = reinterpret_cast<const unsigned char*>(nonce.data());
  const auto* plain = reinterpret_cast<const unsigned char*>(plaintext.data());
  char* payload = envelope.data() + kPayloadOffset;
  // Seals [begin, end) into the payload; `mac`, when given, reads the ciphertext too.
  auto sealRange = [&](std::size_t begin, std::size_t end, MacStream* mac) {
    std::vector<unsigned char> cipher(std::min(kChunkBytes, end - begin));
    for (std::size_t at = begin; at < end; at += kChunkBytes) {
      const std::size_t length = std::min(kChunkBytes, end - at);
      KeystreamRange(key, nonceBytes, at / kBlockBytes, plain + at, cipher.data(), length);
      if (mac != nullptr) mac->Update({reinterpret_cast<const char*>(cipher.data()), length});
      EncodeBase64Into(cipher.data(), length, payload + at / 3 * 4);
    }
  };

  MacStream mac(keys.macKey);
  for (std::string_view piece : {kEnvelopeMagic, salt, nonce}) mac.Update(piece);
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t chunks = (size + kChunkBytes - 1) / kChunkBytes;
  const std::size_t parts = size < kParallelFrom ? 1 : std::min<std::size_t>(cores, chunks);
  if (parts <= 1) {
    if (size > 0) sealRange(0, size, &mac);
  } else {
    // The first part feeds the MAC as it goes; the others are sealed side by side and
    // their ciphertext read back from the Base64 text for the MAC afterwards, in order.
    const std::size_t partBytes = (chunks + parts - 1) / parts * kChunkBytes;
    std::vector<std::thread> others;
    others.reserve(parts - 1);
    for (std::size_t begin = partBytes; begin < size; begin += partBytes) {
      others.emplace_back(sealRange, begin, std::min(size, begin + partBytes), nullptr);
    }
    sealRange(0, std::min(size, partBytes), &mac);
    for (std::thread& thread : others) thread.join();
    std::string cipher(kChunkBytes, '\0');
    for (std::size_t at = partBytes; at < size; at += kChunkBytes) {
      const std::size_t length = std::min(kChunkBytes, size - at);
      std::size_t decoded = 0;
      DecodeBase64Into({payload + at / 3 * 4, (length + 2) / 3 * 4},
                       reinterpret_cast<unsigned char*>(cipher.data()), decoded);
      mac.Update({cipher.data(), length});
    }
  }
  envelope.replace(kMacOffset, kMacHexDigits, mac.Hex());
  return envelope;
}

bool OpenBackupEnvelope(std::string_view envelope, std::string_view passphrase,
                        std::string& plaintext, std::string& error) {
  plaintext.clear();
  error.clear();
  auto fail = [&error](std::string_view message) {
    error = message;
    return false;
  };
  std::size_t start = 0;
  std::size_t end = envelope.size();
  while (start < end && static_cast<unsigned char>(envelope[start]) <= 32) ++start;
  while (end > start && static_cast<unsigned char>(envelope[end - 1]) <= 32) --end;
  std::string_view text = envelope.substr(start, end - start);
  if (!StartsWith(text, kEnvelopeMagic)) return fail(kNotABackupMessage);

  std::size_t first = text.find('|', kEnvelopeMagic.size());
  std::size_t second = first == std::string_view::npos ? first : text.find('|', first + 1);
  std::size_t third = second == std::string_view::npos ? second : text.find('|', second + 1);
  if (third == std::string_view::npos) return fail(kIncompleteMessage);
  std::string_view saltHex = text.substr(kEnvelopeMagic.size(), first - kEnvelopeMagic.size());
  std::string_view nonceHex = text.substr(first + 1, second - first - 1);
  std::string_view macHex = text.substr(second + 1, third - second - 1);
  std::string_view payload = text.substr(third + 1);
  if (saltHex.size() != 2 * kSaltBytes || nonceHex.size() != 2 * kNonceBytes ||
      macHex.size() != kMacHexDigits) {
    return fail(kDamagedMessage);
  }
  std::string salt, nonce;
  if (!HexToBytes(saltHex, salt) || !HexToBytes(nonceHex, nonce)) return fail(kDamagedMessage);
  std::string data;
  data.reserve(payload.size() / 4 * 3 + 3);
  platform::PreferLargePages(data.data(), data.capacity());
  data.resize(payload.size() / 4 * 3 + 3);
  std::size_t size = 0;
  if (!DecodeBase64Into(payload, reinterpret_cast<unsigned char*>(data.data()), size)) {
    return fail(kDamagedMessage);
  }
  data.resize(size);
  const BackupKeys keys = DeriveBackupKeys(passphrase, salt);
  if (!HexEqualConstantTime(ComputeEnvelopeMac(keys.macKey, salt, nonce, data), macHex)) {
    return fail(kWrongPasswordMessage);
  }
  ApplyKeystream(keys.encryptionKey, nonce, data.data(), data.data(), data.size());
  plaintext = std::move(data);
  return true;
}

}  // namespace quarlo::backup

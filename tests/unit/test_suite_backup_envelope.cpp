// The backup envelope: known answers (fixed salt, nonce and passphrase give fixed bytes,
// the same ones tests/fixtures/backup_envelope.py computes from the format's
// description), the tamper cases, and the codecs and keystream under it.
#include <gtest/gtest.h>

#include <string>

#include "common/crypto.h"
#include "common/text.h"
#include "suite/backup/backup.h"

namespace quarlo::backup {
namespace {

// A fixed salt and nonce make sealing deterministic, so the known answers can be compared byte for
// byte.
const std::string kSalt = *HexDecode("000102030405060708090a0b0c0d0e0f");
const std::string kNonce = *HexDecode("101112131415161718191a1b1c1d1e1f");
constexpr const char* kPassphrase = "correct horse";
// 33 bytes fill one whole 32-byte keystream block and one byte of a second block. The 33 bytes
// also form 11 Base64 groups, which gives 44 characters and no padding.
constexpr const char* kPlain33 = "Quarlo backup 33-byte plaintext!!";
constexpr const char* kEnvelope33 =
    "QRLBKP1|000102030405060708090a0b0c0d0e0f|101112131415161718191a1b1c1d1e1f|"
    "37fa8f5fb33bbed6d201e392c4fa3dc4b399b312efba54be2aa167a42fab8999|"
    "ceoOxKfvdK9gdNd6SKv5Nuj8OhZLquOZN4wzp0enrt0/";

// Derivation turns one passphrase and salt into two separate 32-byte keys (64 hex digits each):
// one drives the keystream, the other the MAC.
TEST(BackupEnvelope, KnownAnswers) {
  BackupKeys keys = DeriveBackupKeys(kPassphrase, kSalt);
  EXPECT_EQ(HexEncode(keys.encryptionKey),
            "8dfb9671e33c9cad6f77a3475fc29226992a27fd88e0dd5182866311ebd8f94a");
  EXPECT_EQ(HexEncode(keys.macKey),
            "a8499dd6da5139532e0e0c98b15a9d45647b9ff8b281c46bbece58c38e2b4aa3");
  // Each envelope is "QRLBKP1", the hex salt, the hex nonce, a 64-digit hex MAC and the Base64
  // ciphertext, joined by '|'.
  EXPECT_EQ(SealBackupEnvelopeWith(kPlain33, kPassphrase, kSalt, kNonce), kEnvelope33);
  // An empty plaintext ends the envelope with its last separator.
  EXPECT_EQ(SealBackupEnvelopeWith("", kPassphrase, kSalt, kNonce),
            "QRLBKP1|000102030405060708090a0b0c0d0e0f|101112131415161718191a1b1c1d1e1f|"
            "60624d16841d09a056741d0fb9bd4f4579ab8ce02870527818489362ce1fa13b|");
  std::string plaintext;
  std::string error;
  // The error is streamed so that a failing open shows its reason.
  ASSERT_TRUE(OpenBackupEnvelope(kEnvelope33, kPassphrase, plaintext, error)) << error;
  EXPECT_EQ(plaintext, kPlain33);
}

TEST(BackupEnvelope, OpensOrRefusesWithTheRightMessage) {
  const std::string good = kEnvelope33;
  auto replaced = [&good](std::size_t at, char c) {
    std::string text = good;
    // If the character already equals c it becomes c+1 instead, so the copy always differs from
    // the original at that position.
    text[at] = text[at] == c ? static_cast<char>(c + 1) : c;
    return text;
  };
  // The Base64 payload starts at the character after the last '|'.
  const std::size_t payload = good.rfind('|') + 1;
  // The MAC spans characters 74 to 137. Before it come 8 characters for "QRLBKP1|", 32 salt
  // digits, '|', 32 nonce digits and '|'.
  std::string upperMac = good.substr(0, 74) + UpperAscii(good.substr(74, 64)) + good.substr(138);
  // CRLF and a break followed by a blank are inserted inside the payload, so any whitespace there
  // must be skipped.
  std::string wrapped = good.substr(0, payload) + good.substr(payload, 10) + "\r\n" +
                        good.substr(payload + 10, 20) + "\n " + good.substr(payload + 30);
  struct Case {
    const char* what;
    std::string text;
    const char* passphrase;
    std::string_view message;  // empty: it opens
  } cases[] = {
      {"as sealed", good, kPassphrase, ""},
      {"surrounded by blanks", " \r\n\t" + good + "\n  ", kPassphrase, ""},
      {"payload broken into lines", wrapped, kPassphrase, ""},
      {"MAC in upper case", upperMac, kPassphrase, ""},
      {"wrong passphrase", good, "correct horsf", kWrongPasswordMessage},
      {"salt digit changed", replaced(8, 'f'), kPassphrase, kWrongPasswordMessage},
      {"nonce digit changed", replaced(41, 'a'), kPassphrase, kWrongPasswordMessage},
      {"MAC digit changed", replaced(80, '0'), kPassphrase, kWrongPasswordMessage},
      {"payload character changed", replaced(payload + 5, 'A'), kPassphrase, kWrongPasswordMessage},
      {"payload cut short", good.substr(0, good.size() - 4), kPassphrase, kWrongPasswordMessage},
      {"magic in lower case", "qrlbkp1|" + good.substr(8), kPassphrase, kNotABackupMessage},
      {"not an envelope", "{\"magic\":1}", kPassphrase, kNotABackupMessage},
      {"two fields only", "QRLBKP1|00|11", kPassphrase, kIncompleteMessage},
      {"salt of 31 digits", "QRLBKP1|" + good.substr(9), kPassphrase, kDamagedMessage},
      {"salt of 33 digits", "QRLBKP1|0" + good.substr(8), kPassphrase, kDamagedMessage},
      {"salt with a g", replaced(10, 'g'), kPassphrase, kDamagedMessage},
      {"MAC of 63 digits", good.substr(0, 74) + good.substr(75), kPassphrase, kDamagedMessage},
      {"data after padding", good + "==QQ", kPassphrase, kDamagedMessage},
  };
  // Each case opens exactly when its expected message is empty. The opened text must then equal
  // kPlain33.
  for (const Case& c : cases) {
    // plaintext starts as "left over", so a refused open is shown to clear it rather than keep the
    // old contents.
    std::string plaintext = "left over";
    std::string error;
    bool opened = OpenBackupEnvelope(c.text, c.passphrase, plaintext, error);
    EXPECT_EQ(opened, c.message.empty()) << c.what;
    EXPECT_EQ(error, c.message) << c.what;
    EXPECT_EQ(std::string_view(plaintext), opened ? kPlain33 : "") << c.what;
  }
}

TEST(BackupEnvelope, FreshSaltAndNonceEverySeal) {
  std::string first = SealBackupEnvelope("same text", "pass");
  std::string second = SealBackupEnvelope("same text", "pass");
  // Characters 8 to 72 hold salt, separator and nonce (32 + 1 + 32 = 65); they must differ between
  // two seals of the same text.
  EXPECT_NE(first.substr(8, 65), second.substr(8, 65));
  EXPECT_EQ(first.size(), 139u + 12u);  // 139 + 4 * ceil(9 / 3)
  for (const std::string& envelope : {first, second}) {
    std::string plaintext;
    std::string error;
    ASSERT_TRUE(OpenBackupEnvelope(envelope, "pass", plaintext, error));
    EXPECT_EQ(plaintext, "same text");
  }
}

// Large texts are sealed in chunks on several threads, straight into the envelope: the
// result must be the envelope the format describes, whatever the size's remainder.
TEST(BackupEnvelope, LargeSealsMatchTheFormatPieceByPiece) {
  BackupKeys keys = DeriveBackupKeys(kPassphrase, kSalt);
  // The sizes leave 1, 31 and 0 bytes over a whole number of 32-byte keystream blocks, and each
  // one is above 2 MiB.
  for (std::size_t size : {std::size_t{(2u << 20) + 1}, std::size_t{(3u << 20) + 95},
                           std::size_t{5u << 20}}) {
    std::string plain(size, '\0');
    // Position-dependent bytes make a chunk that was encrypted at the wrong offset, or written to
    // the wrong place, show up in the comparison.
    for (std::size_t i = 0; i < size; ++i) plain[i] = static_cast<char>((i * 131) >> 3);
    std::string cipher(size, '\0');
    ApplyKeystream(keys.encryptionKey, kNonce, plain.data(), cipher.data(), size);
    // The expected envelope is assembled from its separate pieces: the keystream output, a MAC
    // over salt, nonce and cipher, and Base64 of the cipher.
    std::string expected = "QRLBKP1|" + HexEncode(kSalt) + "|" + HexEncode(kNonce) + "|" +
                           ComputeEnvelopeMac(keys.macKey, kSalt, kNonce, cipher) + "|" +
                           Base64Encode(cipher);
    std::string sealed = SealBackupEnvelopeWith(plain, kPassphrase, kSalt, kNonce);
    ASSERT_EQ(sealed.size(), expected.size()) << size;
    // EXPECT_TRUE is used instead of EXPECT_EQ so that a failure does not print megabytes of text.
    EXPECT_TRUE(sealed == expected) << size;
    std::string opened;
    std::string error;
    ASSERT_TRUE(OpenBackupEnvelope(sealed, kPassphrase, opened, error)) << error;
    EXPECT_TRUE(opened == plain) << size;
  }
}

TEST(BackupEnvelope, KeystreamBlocksAreHashesOfKeyNonceAndCounter) {
  const std::string key(32, '\x42');
  // The second block covers one byte of a 33-byte text; large texts split across
  // threads and must give the same blocks at every position.
  for (std::size_t size : {std::size_t{33}, std::size_t{(2u << 20) + 33}}) {
    std::string stream(size, '\0');
    // Applying the keystream in place to zero bytes leaves exactly the keystream bytes to inspect.
    ApplyKeystream(key, kNonce, stream.data(), stream.data(), size);
    for (std::uint64_t block = 0; block * 32 < size; ++block) {
      std::string counter(8, '\0');
      // The block index becomes an 8-byte big-endian counter; for example, block 1 gives seven
      // zero bytes followed by 0x01.
      for (int i = 0; i < 8; ++i) counter[i] = static_cast<char>(block >> (56 - 8 * i));
      std::string expected = *HexDecode(Sha256Hex(key + kNonce + counter));
      // The last block is compared only over the bytes the size covers, so for 33 bytes block 1
      // checks a single byte.
      ASSERT_EQ(stream.substr(block * 32, 32), expected.substr(0, size - block * 32))
          << "block " << block << " of " << size;
    }
  }
  // Input and output may be apart; nothing is written past the size.
  std::string input(40, 'q'), output(41, '#');
  // The output buffer has one spare '#' byte, which must still be there after applying 40 bytes.
  ApplyKeystream(key, kNonce, input.data(), output.data(), 40);
  std::string inPlace = input;
  ApplyKeystream(key, kNonce, inPlace.data(), inPlace.data(), 40);
  EXPECT_EQ(output, inPlace + "#");
}

TEST(BackupEnvelope, Codecs) {
  std::string bytes;
  // Hex decoding refuses empty text, an odd count of digits and non-hex characters, and accepts
  // either letter case. Encoding writes lower case.
  EXPECT_FALSE(HexToBytes("", bytes));
  EXPECT_FALSE(HexToBytes("abc", bytes));
  EXPECT_FALSE(HexToBytes("0g", bytes));
  ASSERT_TRUE(HexToBytes("0aFF", bytes));
  EXPECT_EQ(bytes, std::string("\x0a\xff", 2));
  EXPECT_EQ(BytesToHex(std::string("\x0a\xff", 2)), "0aff");

  const std::string mac(64, 'a');
  // The comparison ignores surrounding blanks and letter case.
  EXPECT_TRUE(HexEqualConstantTime(mac, " " + std::string(64, 'A') + "\n"));
  EXPECT_FALSE(HexEqualConstantTime(mac, std::string(63, 'a') + "b"));
  // Two equal 63-digit strings still compare false, so only 64-digit values can ever match.
  EXPECT_FALSE(HexEqualConstantTime(std::string(63, 'a'), std::string(63, 'a')));

  struct Case {
    const char* text;
    bool ok;
    std::string bytes;
  } cases[] = {
      {"", true, ""},          {"  \n", true, ""},        {"QUJD", true, "ABC"},
      {"QU JD\r\n", true, "ABC"}, {"QUI=", true, "AB"},   {"QUI", true, "AB"},
      {"QQ", true, "A"},       {"Q", true, ""},           {"QQ==QQ", false, ""},
      {"QU*JD", true, "ABC"},
  };
  // Decoding skips whitespace and characters outside the alphabet ("QU*JD" gives ABC) and accepts
  // missing padding. It drops a single leftover character ("Q" gives nothing) and refuses data
  // after '='. out is always overwritten, and ends empty on failure.
  for (const Case& c : cases) {
    std::string out = "left over";
    EXPECT_EQ(Base64Decode(c.text, out), c.ok) << c.text;
    EXPECT_EQ(out, c.bytes) << c.text;
  }
  // Encoding pads to a multiple of four characters: 2 bytes give "QUI=", 4 bytes give "QUJDRA==".
  EXPECT_EQ(Base64Encode("AB"), "QUI=");
  EXPECT_EQ(Base64Encode("ABCD"), "QUJDRA==");
}

}  // namespace
}  // namespace quarlo::backup

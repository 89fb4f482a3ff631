/*
 * Tests HKDF-SHA256 and one-shot AES-GCM. Known vectors pin the derived bytes and the box layout,
 * which is nonce, ciphertext, tag. The remaining tests seal a box and open it again, both into a
 * new buffer and in place, and then change one input at a time to see it refused.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/crypto/AesGcm.h"
#include "platform/crypto/Hkdf.h"
#include "platform/encoding/Hex.h"

namespace kestrova {
namespace symmetric_crypto_test {

Bytes byteRange(std::uint8_t first, std::uint8_t last) {
  Bytes out;
  // Both ends are included. The counter is wider than a byte so that the loop also ends when the
  // last value is 0xff; a byte counter would wrap to 0 and go on for ever.
  for (unsigned value = first; value <= last; ++value) out.push_back(static_cast<std::uint8_t>(value));
  return out;
}

TEST(Hkdf, MatchesPublishedSha256Vectors) {
  // SHA-256 yields 32 bytes per expansion step, so 42 bytes need a second step, of which 10 bytes
  // are used.
  EXPECT_EQ(Hex::encode(Hkdf::sha256(Bytes(22, 0x0b), byteRange(0x00, 0x0c), byteRange(0xf0, 0xf9), 42)),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  EXPECT_EQ(Hex::encode(Hkdf::sha256(Bytes(22, 0x0b), Bytes{}, Bytes{}, 42)),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
}

TEST(Hkdf, TakesInfoLongerThanTheLibraryKdfAccepts) {
  // Info texts carry request paths; 40 000 bytes is past the library KDF's cap.
  EXPECT_EQ(Hex::encode(Hkdf::sha256(bytesOf("key"), bytesOf("salt"), Bytes(40000, 'i'), 32)),
            "5dd9e96ad1149542c0e472a23f85adbeb41c4d0faea52efefd4257d8ef4a645f");
}

TEST(AesGcm, MatchesPublishedVectorsWithNonceFirstAndTagLast) {
  const Bytes key(32, 0);
  const Bytes nonce(12, 0);
  // With no plaintext the box is the 12 nonce bytes, shown as 24 zeros, followed directly by the
  // 16-byte tag.
  EXPECT_EQ(Hex::encode(AesGcm::seal(key, nonce, Bytes{}, Bytes{})),
            "000000000000000000000000530f8afbc74536b9a963b4f1c4cb738b");
  EXPECT_EQ(Hex::encode(AesGcm::seal(key, nonce, Bytes(16, 0), Bytes{})),
            "000000000000000000000000cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919");
}

TEST(AesGcm, OpensItsOwnBoxesAndRefusesAnyChange) {
  const Bytes key = byteRange(1, 32);
  const Bytes additional = bytesOf("bound facts");
  const Bytes plaintext = bytesOf("hello, sealed world");
  const Bytes box = AesGcm::seal(key, plaintext, additional);
  // Here that is 19 + 28 = 47 bytes; encryption itself adds no padding.
  ASSERT_EQ(box.size(), plaintext.size() + AesGcm::overhead);
  EXPECT_EQ(AesGcm::open(key, box, additional), plaintext);
  EXPECT_NE(AesGcm::seal(key, plaintext, additional), box);  // a fresh nonce each time
  Bytes inPlace = box;
  ASSERT_TRUE(AesGcm::openInPlace(key, inPlace, additional));
  // Opening in place does not move anything: the plaintext replaces the ciphertext where it stood,
  // so the caller has to skip the nonce and leave out the tag.
  EXPECT_EQ(Bytes(inPlace.begin() + AesGcm::nonceSize, inPlace.end() - AesGcm::tagSize), plaintext);

  auto flipped = [&](std::size_t index) {
    Bytes copy = box;
    copy[index] ^= 0x01;
    return copy;
  };
  Bytes otherKey = key;
  otherKey[0] ^= 0x80;
  struct Case { const char* label; Bytes key; Bytes box; Bytes additional; };
  // Cut by one byte, the box still has 46 bytes, so its length alone does not rule it out. The
  // 27-byte and empty boxes are too short for the 28 bytes of nonce and tag, and must be refused
  // without reading past their end.
  const Case cases[] = {
      {"nonce byte", key, flipped(0), additional},
      {"ciphertext byte", key, flipped(AesGcm::nonceSize + 3), additional},
      {"tag byte", key, flipped(box.size() - 1), additional},
      {"additional data", key, box, bytesOf("other facts")},
      {"key", otherKey, box, additional},
      {"box cut short", key, Bytes(box.begin(), box.end() - 1), additional},
      {"27-byte box", key, Bytes(27, 0), additional},
      {"empty box", key, Bytes{}, additional},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AesGcm::open(c.key, c.box, c.additional), std::nullopt) << c.label;
    // Refused in place, the box holds its own bytes again, ready for another key.
    Bytes refused = c.box;
    EXPECT_FALSE(AesGcm::openInPlace(c.key, refused, c.additional)) << c.label;
    EXPECT_EQ(refused, c.box) << c.label;
  }
}

TEST(AesGcm, SealsPlaintextsOfManyPiecesWhole) {
  // Sealing works through the input piece by piece; boxes that end on, before and past a piece
  // boundary must still open to every byte.
  const Bytes key = byteRange(1, 32);
  const Bytes nonce(12, 9);
  for (const std::size_t size : {std::size_t{65535}, std::size_t{65536}, std::size_t{65537}, std::size_t{3 * 65536 + 5}}) {
    Bytes plaintext(size);
    // The second term keeps the pieces different. The first repeats every 256 bytes, so alone it
    // would fill each 65,536-byte piece with the same content, and swapped or repeated pieces
    // would go unnoticed.
    for (std::size_t index = 0; index < size; ++index) plaintext[index] = static_cast<std::uint8_t>(index * 7 + index / 251);
    const Bytes box = AesGcm::seal(key, nonce, plaintext, bytesOf("aad"));
    ASSERT_EQ(box.size(), size + AesGcm::overhead) << size;
    EXPECT_TRUE(std::equal(nonce.begin(), nonce.end(), box.begin())) << size;
    EXPECT_EQ(AesGcm::open(key, box, bytesOf("aad")), plaintext) << size;
  }
}

TEST(AesGcm, EmptyPlaintextRoundTrips) {
  const Bytes key(32, 7);
  const Bytes box = AesGcm::seal(key, Bytes{}, Bytes{});
  EXPECT_EQ(box.size(), AesGcm::overhead);
  // Success here is a result that is present but empty, which differs from the missing result that
  // stands for a refused box.
  EXPECT_EQ(AesGcm::open(key, box, Bytes{}), Bytes{});
}

}  // namespace symmetric_crypto_test
}  // namespace kestrova

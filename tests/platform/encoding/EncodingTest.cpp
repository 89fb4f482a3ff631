/*
 * Tests the Base64 and hex codecs with round trips, known vectors and input they must refuse. A
 * slow encoder written straight from the definition serves as the yardstick for the library's
 * block-wise one, over many lengths and pseudo-random bytes. Decoding has to be strict: each byte
 * string has one accepted text, and anything else yields no value.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/encoding/Base64.h"
#include "platform/encoding/Hex.h"

namespace kestrova {
namespace encoding_test {

TEST(Base64, RoundTripsEveryLengthInBothAlphabets) {
  Bytes bytes;
  for (int length = 0; length < 40; ++length) {
    EXPECT_EQ(Base64::decode(Base64::encode(bytes)), bytes);
    EXPECT_EQ(Base64::decodeURL(Base64::encodeURL(bytes)), bytes);
    // Bytes grow by one after each check, so lengths 0 to 39 are covered. The cast wraps at 256:
    // the first byte is 250, the second 287 - 256 = 31.
    bytes.push_back(static_cast<uint8_t>(length * 37 + 250));
  }
  // FB FF splits into 111110, 111111 and 1111 filled up with 00, which are symbols 62, 63 and 60.
  // The first two are where the alphabets differ.
  EXPECT_EQ(Base64::encode(bytesOf("\xfb\xff")), "+/8=");
  EXPECT_EQ(Base64::encodeURL(bytesOf("\xfb\xff")), "-_8");
}

TEST(Base64, DecodingIsStrict) {
  // "QR==" has the right shape, but R is 010001 and its last four bits belong to no byte. They
  // must be zero, as in "QQ==", or two texts would decode to the same byte.
  for (const char* text : {"QQ", "QQ=", "Q===", "QQ==QQ==", "QQ= =", " QQ==", "QR==", "-_8=", "QQ\n=="}) {
    EXPECT_EQ(Base64::decode(text), std::nullopt) << text;
  }
  // The URL form takes no padding, and a single symbol carries only 6 bits, too few for a byte.
  for (const char* text : {"QQ==", "Q", "QR", "+/8", "QQ=="}) {
    EXPECT_EQ(Base64::decodeURL(text), std::nullopt) << text;
  }
  EXPECT_EQ(Base64::decode(""), Bytes{});
}

// The standard form bit by bit, as the definition reads: 6 bits a symbol, "=" to a multiple of 4.
std::string referenceBase64(const Bytes& bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  const std::size_t bits = bytes.size() * 8;
  for (std::size_t bit = 0; bit < bits; bit += 6) {
    int value = 0;
    for (std::size_t at = bit; at < bit + 6; ++at) {
      // Bits past the end count as 0. "f" is 01100110, so the symbols are 011001 = 25 (Z) and
      // 100000 = 32 (g), padded to "Zg==".
      const int set = at < bits ? (bytes[at / 8] >> (7 - at % 8)) & 1 : 0;
      value = value * 2 + set;
    }
    out += alphabet[value];
  }
  while (out.size() % 4 != 0) out += '=';
  return out;
}

TEST(Base64, LongTextsByBlocksEqualTheDefinitionAndRefuseEveryStrayByte) {
  // Lengths around the 24-byte and 32-symbol blocks and the tail after them, and one large body.
  std::vector<std::size_t> lengths;
  for (std::size_t length = 0; length < 200; ++length) lengths.push_back(length);
  lengths.push_back(524'288 + 17);
  // A fixed seed repeats the same bytes on every run. It must not be 0, because shifts and xors
  // would keep it 0 for ever.
  std::uint32_t state = 2463534242u;
  for (const std::size_t length : lengths) {
    Bytes bytes(length);
    for (auto& byte : bytes) {
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      byte = static_cast<std::uint8_t>(state);
    }
    const std::string expected = referenceBase64(bytes);
    ASSERT_EQ(Base64::encode(bytes), expected) << length;
    Bytes appended = bytesOf("x");
    Base64::appendEncoded(appended, bytes);
    ASSERT_EQ(textOf(appended), "x" + expected) << length;
    // Written in place between two guard bytes that stay as they were.
    std::string placed(Base64::encodedLength(bytes.size()) + 2, '#');
    Base64::encodeInto(bytes, placed.data() + 1);
    ASSERT_EQ(placed, "#" + expected + "#") << length;
    ASSERT_EQ(Base64::decode(expected), bytes) << length;
  }
  // Every byte outside the alphabet, at every place of a block and in the tail, is refused.
  const std::string valid = referenceBase64(Bytes(96, 0xa5));
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int value = 0; value < 256; ++value) {
    // "=" is not in the alphabet, so it is tried too. At 127 it would look like padding, but the
    // symbol before it, W = 010110, ends in nonzero spare bits, so that text is refused as well.
    if (alphabet.find(static_cast<char>(value)) != std::string::npos) continue;
    // 96 bytes give 128 symbols without padding, so each of these places holds a real symbol; 15
    // and 16, 31 and 32, 63 and 64 lie on either side of a block edge.
    for (const std::size_t at : {0u, 5u, 15u, 16u, 31u, 32u, 63u, 64u, 127u}) {
      std::string text = valid;
      text[at] = static_cast<char>(value);
      EXPECT_EQ(Base64::decode(text), std::nullopt) << value << " at " << at;
    }
  }
}

TEST(Base64, KnownVectorsAppendedAndDecodedIntoReusedBuffers) {
  const std::vector<std::pair<std::string, std::string>> vectors = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}};
  // Longer than each result, so decodeInto must also shrink the buffer; old bytes left at the end
  // would fail the comparison.
  Bytes reused = bytesOf("left over from an earlier, longer message");
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(Base64::encode(bytesOf(plain)), encoded);
    std::string document = "{\"b\":\"";
    Base64::appendEncoded(document, bytesOf(plain));
    EXPECT_EQ(document, "{\"b\":\"" + encoded);
    ASSERT_TRUE(Base64::decodeInto(encoded, reused)) << encoded;
    EXPECT_EQ(reused, bytesOf(plain));
  }
  // The first group is valid, so the refusal must also come when decoding is already under way.
  EXPECT_FALSE(Base64::decodeInto("Zm9v!mFy", reused));
  EXPECT_FALSE(Base64::decodeInto("Zm9vYh==", reused));
}

TEST(Hex, LowercaseOutAndEitherCaseIn) {
  EXPECT_EQ(Hex::encode(Bytes{0x00, 0xAB, 0x7f}), "00ab7f");
  EXPECT_EQ(Hex::decode("00AB7f"), (Bytes{0x00, 0xAB, 0x7f}));
  EXPECT_EQ(Hex::decode("abc"), std::nullopt);
  EXPECT_EQ(Hex::decode("zz"), std::nullopt);
}

}  // namespace encoding_test
}  // namespace kestrova

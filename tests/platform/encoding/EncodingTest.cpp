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
    bytes.push_back(static_cast<uint8_t>(length * 37 + 250));
  }
  EXPECT_EQ(Base64::encode(bytesOf("\xfb\xff")), "+/8=");
  EXPECT_EQ(Base64::encodeURL(bytesOf("\xfb\xff")), "-_8");
}

TEST(Base64, DecodingIsStrict) {
  for (const char* text : {"QQ", "QQ=", "Q===", "QQ==QQ==", "QQ= =", " QQ==", "QR==", "-_8=", "QQ\n=="}) {
    EXPECT_EQ(Base64::decode(text), std::nullopt) << text;
  }
  for (const char* text : {"QQ==", "Q", "QR", "+/8", "QQ=="}) {
    EXPECT_EQ(Base64::decodeURL(text), std::nullopt) << text;
  }
  EXPECT_EQ(Base64::decode(""), Bytes{});
}

TEST(Base64, KnownVectorsAppendedAndDecodedIntoReusedBuffers) {
  const std::vector<std::pair<std::string, std::string>> vectors = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}};
  Bytes reused = bytesOf("left over from an earlier, longer message");
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(Base64::encode(bytesOf(plain)), encoded);
    std::string document = "{\"b\":\"";
    Base64::appendEncoded(document, bytesOf(plain));
    EXPECT_EQ(document, "{\"b\":\"" + encoded);
    ASSERT_TRUE(Base64::decodeInto(encoded, reused)) << encoded;
    EXPECT_EQ(reused, bytesOf(plain));
  }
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

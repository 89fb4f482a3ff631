/*
 * Tests HMAC-SHA256 against known results, checks that feeding a message in parts equals hashing
 * it at once, and checks the comparison helper used on such values.
 */
#include <gtest/gtest.h>

#include "platform/crypto/Hmac.h"
#include "platform/encoding/Hex.h"

namespace kestrova {
namespace hmac_test {

TEST(Hmac, MatchesPublishedSha256Vectors) {
  struct Case { Bytes key; std::string message; const char* expected; };
  // The keys are shorter than the 64-byte SHA-256 block, longer than it at 131 bytes, and empty;
  // an empty key with an empty message is valid input and still gives a full 32-byte result.
  const Case cases[] = {
      {Bytes(20, 0x0b), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {bytesOf("Jefe"), "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      // A key longer than the block size is hashed first.
      {Bytes(131, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {Bytes{}, "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Hex::encode(Hmac::sha256(c.key, bytesOf(c.message))), c.expected) << c.message;
  }
}

TEST(Hmac, IncrementalEqualsOneShot) {
  const Bytes key = bytesOf("cursor key");
  Hmac incremental(key);
  incremental.update(std::string_view("scope|"));
  // An empty update in the middle must leave the state as it was, so the result is that of
  // "scope|epoch".
  incremental.update(bytesOf(""));
  incremental.update(std::string_view("epoch"));
  EXPECT_EQ(incremental.finish(), Hmac::sha256(key, bytesOf("scope|epoch")));
}

TEST(Hmac, ConstantTimeEqualComparesContentAndLength) {
  struct Case { std::string left; std::string right; bool equal; };
  // The differing pairs vary in the last byte, in the first byte, and in length alone, where one
  // side is a prefix of the other.
  const Case cases[] = {
      {"", "", true},
      {"abc", "abc", true},
      {"abc", "abd", false},
      {"abc", "xbc", false},
      {"abc", "ab", false},
      {"", "a", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Hmac::constantTimeEqual(bytesOf(c.left), bytesOf(c.right)), c.equal) << c.left << " vs " << c.right;
  }
}

}  // namespace hmac_test
}  // namespace kestrova

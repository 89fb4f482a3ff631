/*
 * Checks SHA-256 against known digests, in one call and in parts, and checks the length and
 * variation of random bytes.
 */
#include <gtest/gtest.h>

#include "platform/crypto/SecureRandom.h"
#include "platform/crypto/Sha256.h"
#include "platform/encoding/Hex.h"

namespace kestrova {
namespace sha256_test {

TEST(Sha256, KnownDigestsOneShotAndIncremental) {
  EXPECT_EQ(Hex::encode(Sha256::hash(std::string_view(""))),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  Sha256 incremental;
  // Split as "ab" and "c", the parts must give the digest of "abc".
  incremental.update(bytesOf("ab"));
  incremental.update(bytesOf("c"));
  EXPECT_EQ(Hex::encode(incremental.finish()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(SecureRandom, GivesTheAskedLengthAndDiffersBetweenCalls) {
  EXPECT_EQ(SecureRandom::bytes(0).size(), 0u);
  // With 32 random bytes, an equal pair by chance is too unlikely to make this test unstable.
  EXPECT_NE(SecureRandom::bytes(32), SecureRandom::bytes(32));
}

}  // namespace sha256_test
}  // namespace kestrova

/*
 * Tests sealing in pieces: the sealer picks a nonce, the test puts it at the front of the box,
 * appends the ciphertext of each piece and then the tag, and compares the result with the one-shot
 * seal and open.
 */
#include <gtest/gtest.h>

#include "platform/crypto/AesGcm.h"
#include "platform/crypto/AesGcmSealer.h"

namespace kestrova {
namespace aes_gcm_sealer_test {

// Whatever the pieces, the box is the one-shot seal of their concatenation under the same nonce.
TEST(AesGcmSealer, PiecesGiveTheOneShotBox) {
  const Bytes key(32, 0x21);
  const Bytes aad{'a', 'a', 'd'};
  Bytes plaintext(100000);
  for (size_t index = 0; index < plaintext.size(); ++index) plaintext[index] = static_cast<std::uint8_t>(index % 241);
  // The lengths need not add up to the whole plaintext: {16, 15, 17} seals only the first 48
  // bytes, and the empty list seals nothing. The comparison below therefore uses just the prefix
  // that was fed in.
  for (const std::vector<size_t>& pieces : {std::vector<size_t>{}, {1}, {16, 15, 17}, {65536, 34464}, {100000}}) {
    AesGcmSealer sealer{ByteView(key), ByteView(aad)};
    Bytes box(sealer.nonce().begin(), sealer.nonce().end());
    size_t offset = 0;
    for (const size_t length : pieces) {
      sealer.update(ByteView(plaintext).subspan(offset, length), box);
      offset += length;
    }
    const Bytes tag = sealer.finish();
    box.insert(box.end(), tag.begin(), tag.end());
    const ByteView sealed = ByteView(plaintext).first(offset);
    // The one-shot seal is given the nonce taken from this box, since with a nonce of its own the
    // two results could not match.
    EXPECT_EQ(box, AesGcm::seal(ByteView(key), ByteView(box).first(AesGcm::nonceSize), sealed, ByteView(aad)))
        << pieces.size() << " pieces";
    EXPECT_EQ(AesGcm::open(ByteView(key), ByteView(box), ByteView(aad)), Bytes(sealed.begin(), sealed.end()));
  }
  // Two sealers never share a nonce.
  const AesGcmSealer first{ByteView(key), ByteView(aad)};
  const AesGcmSealer second{ByteView(key), ByteView(aad)};
  EXPECT_FALSE(std::equal(first.nonce().begin(), first.nonce().end(), second.nonce().begin()));
}

}  // namespace aes_gcm_sealer_test
}  // namespace kestrova

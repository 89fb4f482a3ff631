/*
 * Tests opening an AES-GCM box in pieces against the one-shot seal. A helper splits the box into
 * nonce, ciphertext and tag, feeds the ciphertext in chosen lengths and returns the plaintext with
 * the verdict on the tag. The tests then vary the piece lengths, change one input at a time, and
 * open a box that has no ciphertext.
 */
#include <gtest/gtest.h>

#include "platform/crypto/AesGcm.h"
#include "platform/crypto/AesGcmOpener.h"

namespace kestrova {
namespace aes_gcm_opener_test {

struct OpenedInPieces {
  Bytes plaintext;
  bool authentic;
};

OpenedInPieces openInPieces(ByteView key, ByteView box, ByteView aad, const std::vector<size_t>& pieces) {
  AesGcmOpener opener(key, box.first(AesGcm::nonceSize), aad);
  // The overhead is the nonce and the tag together, 12 + 16 = 28 bytes, so this view stops just
  // before the tag.
  const ByteView ciphertext = box.subspan(AesGcm::nonceSize, box.size() - AesGcm::overhead);
  OpenedInPieces opened;
  size_t offset = 0;
  for (const size_t length : pieces) {
    opener.update(ciphertext.subspan(offset, std::min(length, ciphertext.size() - offset)), opened.plaintext);
    offset += std::min(length, ciphertext.size() - offset);
  }
  // Whatever the listed lengths leave over goes in as one last piece: {1} feeds 1 byte and then
  // 69,999, and an empty list feeds everything here.
  opener.update(ciphertext.subspan(offset), opened.plaintext);
  // The verdict comes only after the last piece, so the plaintext has already been written out by
  // then and must not be relied on until this returns true.
  opened.authentic = opener.finish(box.last(AesGcm::tagSize));
  return opened;
}

// Whatever the pieces, the plaintext is that of the one-shot open, and only the box as sealed passes.
TEST(AesGcmOpener, PiecesOpenTheOneShotBoxAndAnyChangeFailsTheTag) {
  const Bytes key(32, 0x42);
  const Bytes aad{'a', 'a', 'd'};
  Bytes plaintext(70000);
  for (size_t index = 0; index < plaintext.size(); ++index) plaintext[index] = static_cast<std::uint8_t>(index % 251);
  const Bytes box = AesGcm::seal(ByteView(key), ByteView(plaintext), ByteView(aad));

  // Lengths 16, 15 and 17 fall on, short of and beyond the 16-byte AES block, so later pieces
  // start in the middle of a block.
  for (const std::vector<size_t>& pieces : {std::vector<size_t>{}, {1}, {16, 15, 17}, {65536}, {70000}}) {
    const auto opened = openInPieces(ByteView(key), ByteView(box), ByteView(aad), pieces);
    EXPECT_TRUE(opened.authentic) << pieces.size() << " pieces";
    EXPECT_EQ(opened.plaintext, plaintext) << pieces.size() << " pieces";
  }

  const auto flipped = [&](size_t index) {
    Bytes changed = box;
    changed[index] ^= 0x01;
    return changed;
  };
  const Bytes otherKey(32, 0x43);
  const Bytes otherAAD{'a', 'a', 'e'};
  struct Case {
    const char* name;
    Bytes box;
    ByteView key;
    ByteView aad;
  };
  // Each case changes exactly one input, so a failure names the part the tag does not cover. The
  // keys and additional data are views, so the buffers they point to must outlive this table.
  const Case cases[] = {
      {"nonce bit", flipped(0), ByteView(key), ByteView(aad)},
      {"ciphertext bit", flipped(AesGcm::nonceSize + 500), ByteView(key), ByteView(aad)},
      {"tag bit", flipped(box.size() - 1), ByteView(key), ByteView(aad)},
      {"other key", box, ByteView(otherKey), ByteView(aad)},
      {"other additional data", box, ByteView(key), ByteView(otherAAD)},
  };
  for (const auto& tampered : cases) {
    EXPECT_FALSE(openInPieces(tampered.key, ByteView(tampered.box), tampered.aad, {4096}).authentic) << tampered.name;
  }
}

TEST(AesGcmOpener, AnEmptyPlaintextOpensFromTheNonceAndTagAlone) {
  const Bytes key(32, 0x07);
  const Bytes box = AesGcm::seal(ByteView(key), ByteView(), ByteView());
  ASSERT_EQ(box.size(), AesGcm::overhead);
  const auto opened = openInPieces(ByteView(key), ByteView(box), ByteView(), {});
  EXPECT_TRUE(opened.authentic);
  EXPECT_TRUE(opened.plaintext.empty());
}

}  // namespace aes_gcm_opener_test
}  // namespace kestrova

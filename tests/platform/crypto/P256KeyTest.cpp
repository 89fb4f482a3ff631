/*
 * Tests P-256 private keys, public keys and signatures. Fixed scalars check point derivation and
 * key agreement against known values, while generated keys check that the encodings and signatures
 * work for a key not chosen in advance. The refusal tests put bad inputs in tables and expect one
 * error case per table, so a wrong length, a wrong prefix and a value outside the range are all
 * reported alike.
 */
#include <gtest/gtest.h>

#include <functional>

#include "platform/crypto/CryptoError.h"
#include "platform/crypto/P256PrivateKey.h"
#include "platform/crypto/P256PublicKey.h"
#include "platform/encoding/Hex.h"

namespace kestrova {
namespace p256_key_test {

// The decoded result is used without a check, so this takes only valid hex literals.
Bytes hex(std::string_view text) { return *Hex::decode(text); }

// Key pairs and their shared secret from a published P-256 key-agreement example.
const char* const kInitiatorScalar = "c88f01f510d9ac3f70a292daa2316de544e9aab8afe84049c62a9c57862d1433";
// The raw form is X followed by Y, 32 bytes each, with no prefix byte.
const char* const kInitiatorPoint =
    "dad0b65394221cf9b051e1feca5787d098dfe637fc90b9ef945d0c3772581180"
    "5271a0461cdb8252d61f1c456fa3e59ab1f45b33accf5f58389e0577b8990bb3";
const char* const kResponderScalar = "c6ef9c5d78ae012a011164acb397ce2088685d8f06bf9be0b283ab46476bee53";
const char* const kSharedSecret = "d683aa5c5e0206d4840bc4518a2b15ae456b0590391c4265bf54db0984513246";

// Passes only if the action throws a crypto error of the expected case. No error is recorded as a
// failure under the label, and an exception of another type leaves the helper and fails the test.
template <class Action>
void expectCryptoError(CryptoError::Case expected, Action action, const std::string& label) {
  try {
    action();
    ADD_FAILURE() << label << ": no error";
  } catch (const CryptoError& error) {
    EXPECT_EQ(error.errorCase(), expected) << label << ": " << error.what();
  }
}

TEST(P256PrivateKey, DerivesThePublicPointAndAgreesOnThePublishedSecret) {
  const auto initiator = P256PrivateKey::fromRawRepresentation(hex(kInitiatorScalar));
  const auto responder = P256PrivateKey::fromRawRepresentation(hex(kResponderScalar));
  EXPECT_EQ(Hex::encode(initiator.publicKey().rawRepresentation()), kInitiatorPoint);
  EXPECT_EQ(Hex::encode(initiator.rawRepresentation()), kInitiatorScalar);
  // Each side combines its own scalar with the other's point, and both must reach the same 32
  // bytes.
  EXPECT_EQ(Hex::encode(initiator.sharedSecret(responder.publicKey())), kSharedSecret);
  EXPECT_EQ(Hex::encode(responder.sharedSecret(initiator.publicKey())), kSharedSecret);
}

TEST(P256PrivateKey, RefusesScalarsOutsideTheGroup) {
  struct Case { const char* label; Bytes scalar; bool valid; };
  // A scalar is valid from 1 up to the group order minus one. The order ends in 2551, so the value
  // ending in 2550 is the last one accepted, and 32 bytes of 0xff lie above it. The 31-byte and
  // 33-byte cases are refused for their length.
  const Case cases[] = {
      {"zero", Bytes(32, 0), false},
      {"one", hex("0000000000000000000000000000000000000000000000000000000000000001"), true},
      {"order minus one", hex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632550"), true},
      {"order", hex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551"), false},
      {"all ones", Bytes(32, 0xff), false},
      {"31 bytes", Bytes(31, 0x11), false},
      {"33 bytes", Bytes(33, 0x11), false},
  };
  for (const auto& c : cases) {
    if (c.valid) {
      // The scalar must come back at its full width: the value one returns as 31 zero bytes and a
      // 0x01, not as a single byte.
      EXPECT_EQ(P256PrivateKey::fromRawRepresentation(c.scalar).rawRepresentation(), c.scalar) << c.label;
    } else {
      expectCryptoError(CryptoError::Case::invalidPrivateKey,
                        [&] { P256PrivateKey::fromRawRepresentation(c.scalar); }, c.label);
    }
  }
}

TEST(P256PublicKey, ReadsAndWritesEachFormOfOnePoint) {
  const auto key = P256PrivateKey::generate().publicKey();
  const Bytes raw = key.rawRepresentation();
  ASSERT_EQ(raw.size(), 64u);
  // The X9.63 form is the byte 0x04 followed by the raw 64 bytes.
  EXPECT_EQ(key.x963Representation()[0], 0x04);
  EXPECT_EQ(P256PublicKey::fromRawRepresentation(raw), key);
  EXPECT_EQ(P256PublicKey::fromX963Representation(key.x963Representation()), key);
  EXPECT_EQ(P256PublicKey::fromCompressedRepresentation(key.compressedRepresentation()), key);
  // The compressed form carries X and only the parity of Y, so getting the same raw bytes back
  // shows that Y was computed again with the right sign.
  EXPECT_EQ(P256PublicKey::fromCompressedRepresentation(key.compressedRepresentation()).rawRepresentation(), raw);
}

TEST(P256PublicKey, RefusesBytesThatAreNotAPointInTheNamedForm) {
  const Bytes raw = hex(kInitiatorPoint);
  Bytes offCurve = raw;
  // This changes the lowest bit of Y and leaves X alone, so the length is right but the point no
  // longer satisfies the curve equation.
  offCurve.back() ^= 0x01;
  Bytes x963 = Bytes{0x04};
  x963.insert(x963.end(), raw.begin(), raw.end());
  Bytes wrongPrefix = x963;
  wrongPrefix[0] = 0x05;
  // X equal to the field prime: outside the field even though the length is right.
  const Bytes xOutsideField = hex(
      "ffffffff00000001000000000000000000000000ffffffffffffffffffffffff"
      "5271a0461cdb8252d61f1c456fa3e59ab1f45b33accf5f58389e0577b8990bb3");

  // The parse calls go to different functions, so each is wrapped in a callable. The lambdas
  // capture the buffers by reference, which is why the loop has to run while those are still in
  // scope.
  struct Case { const char* label; std::function<void()> parse; };
  // Most of these differ from a valid input in one respect. The first 33 bytes of the X9.63 form,
  // for instance, have the length of a compressed point and a valid X, so only the prefix 0x04 can
  // give them away.
  const Case cases[] = {
      {"raw, off the curve", [&] { P256PublicKey::fromRawRepresentation(offCurve); }},
      {"raw, x outside the field", [&] { P256PublicKey::fromRawRepresentation(xOutsideField); }},
      {"raw, 63 bytes", [&] { P256PublicKey::fromRawRepresentation(ByteView(raw).first(63)); }},
      {"raw given X9.63 bytes", [&] { P256PublicKey::fromRawRepresentation(x963); }},
      {"X9.63 given raw bytes", [&] { P256PublicKey::fromX963Representation(raw); }},
      {"X9.63, prefix 0x05", [&] { P256PublicKey::fromX963Representation(wrongPrefix); }},
      {"compressed, prefix 0x04", [&] { P256PublicKey::fromCompressedRepresentation(ByteView(x963).first(33)); }},
      {"empty", [&] { P256PublicKey::fromRawRepresentation(Bytes{}); }},
  };
  for (const auto& c : cases) expectCryptoError(CryptoError::Case::invalidPublicKey, c.parse, c.label);
}

TEST(P256Signature, VerifiesOnlyTheSignedMessageUnderTheSigningKeyInDerForm) {
  const auto signer = P256PrivateKey::generate();
  const Bytes message = bytesOf("GET /kestrova/v3/list");
  const Bytes signature = signer.signature(message);
  ASSERT_EQ(signature[0], 0x30);  // an ASN.1 SEQUENCE
  EXPECT_TRUE(signer.publicKey().isValidSignature(signature, message));

  // The messages differ only in the case of the last letter, a single bit.
  EXPECT_FALSE(signer.publicKey().isValidSignature(signature, bytesOf("GET /kestrova/v3/lisT")));
  EXPECT_FALSE(P256PrivateKey::generate().publicKey().isValidSignature(signature, message));
  Bytes trailing = signature;
  // One extra byte after the complete sequence must be refused; otherwise many byte strings would
  // count as the same signature.
  trailing.push_back(0x00);
  EXPECT_FALSE(signer.publicKey().isValidSignature(trailing, message));
  EXPECT_FALSE(signer.publicKey().isValidSignature(Bytes(64, 0x42), message));  // a bare r ‖ s
  EXPECT_FALSE(signer.publicKey().isValidSignature(Bytes{}, message));
}

}  // namespace p256_key_test
}  // namespace kestrova

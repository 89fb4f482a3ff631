/*
 * Seals a root content key for one recipient device, opens it again, and checks which error open()
 * raises for each kind of damaged envelope. Wrapped supplies a fresh recipient key pair with a
 * matching sealed JSON; envelope() and encoded() turn that JSON into a struct and back, so a case
 * can alter one field and hand the result to open(). Two tests also derive the AES key by hand,
 * from the recipient's side and from the sender's, which ties the codec to its key derivation and
 * not merely to itself.
 */
#include <gtest/gtest.h>

#include <functional>

#include "PairedTestSupport.h"
#include "core/transport/RootContentKeyEnvelopeCrypto.h"
#include "core/transport/RootContentKeyEnvelopeCryptoError.h"
#include "core/transport/WrappedRootContentKeyEnvelope.h"
#include "platform/crypto/AesGcm.h"
#include "platform/crypto/Hkdf.h"
#include "platform/json/Json.h"

namespace kestrova {
namespace root_content_key_envelope_crypto_test {

using namespace paired_test;
using Error = RootContentKeyEnvelopeCryptoError;

const KeyEnvelopeID envelopeID{"envelope-1"};
const RootID root{"root-1"};
const DeviceID device{"phone-1"};
const RootContentKey rootKey(Bytes(32, 0x5a));

// The order of the members matters: json's initializer reads recipient, and members are
// initialized in declaration order, so recipient has to stay first. Each instance generates its
// own key pair, which means an envelope from one instance does not open with another's recipient.
struct Wrapped {
  P256PrivateKey recipient = P256PrivateKey::generate();
  Bytes json = RootContentKeyEnvelopeCrypto::seal(rootKey, envelopeID, root, device,
                                                  recipient.publicKey().rawRepresentation());
  // Decodes anew on every call, so a caller may change the returned envelope without touching
  // json.
  WrappedRootContentKeyEnvelope envelope() const {
    return Json::decode<WrappedRootContentKeyEnvelope>(viewOf(json), JsonFormat{});
  }
};

Bytes encoded(const WrappedRootContentKeyEnvelope& envelope) { return bytesOf(Json::encode(envelope, JsonFormat{})); }

TEST(RootContentKeyEnvelopeCrypto, WrapsAKeyForOneDevice) {
  const Wrapped first;
  const auto envelope = first.envelope();
  // The sizes follow from the formats: 64 bytes are the two 32-byte P-256 coordinates without a
  // prefix, and 60 bytes are a 12-byte nonce, the 32-byte key and a 16-byte tag.
  EXPECT_EQ(envelope.algorithm, "P256.KeyAgreement.HKDF-SHA256.AES-GCM.256.v1");
  EXPECT_EQ(envelope.ephemeralPublicKey.size(), 64u);
  EXPECT_EQ(envelope.salt.size(), 16u);
  EXPECT_EQ(envelope.sealedRootContentKey.size(), 60u);
  EXPECT_EQ(RootContentKeyEnvelopeCrypto::open(first.json, first.recipient, envelopeID, root, device),
            rootKey.rawValue());

  // Each seal draws new randomness; both open to the same key.
  const Bytes second = RootContentKeyEnvelopeCrypto::seal(rootKey, envelopeID, root, device,
                                                          first.recipient.publicKey().rawRepresentation());
  EXPECT_NE(second, first.json);
  EXPECT_EQ(RootContentKeyEnvelopeCrypto::open(second, first.recipient, envelopeID, root, device), rootKey.rawValue());

  // The key is derived as documented: HKDF over the ECDH secret, info and AAD the four-line text.
  const Bytes aad = bytesOf("P256.KeyAgreement.HKDF-SHA256.AES-GCM.256.v1\nenvelope-1\nroot-1\nphone-1");
  // ECDH gives the same secret from either side, so the recipient's private key and the envelope's
  // ephemeral public key reproduce what seal() used. The same text serves twice, as HKDF info here
  // and as associated data when the box is opened.
  const Bytes key = Hkdf::sha256(
      first.recipient.sharedSecret(P256PublicKey::fromRawRepresentation(envelope.ephemeralPublicKey)), envelope.salt,
      aad, 32);
  EXPECT_EQ(AesGcm::open(key, envelope.sealedRootContentKey, aad), rootKey.rawValue());
}

// Two rows break more than one thing and so pin the order. The object with only algorithm "x" must
// count as malformed, which puts decoding of the whole envelope before the algorithm check; the
// row with v2 and root-2 must report the algorithm, which puts that check before the root
// comparison.
TEST(RootContentKeyEnvelopeCrypto, RefusesInTheOrderOfItsChecks) {
  struct Case {
    const char* label;
    std::function<Bytes(const Wrapped&)> wrappedKey;
    Error expected;
  };
  // Turns an edit of the envelope into a Case function: decode, edit, encode. The inner lambda
  // copies change because it is called after changed() has returned.
  auto changed = [](std::function<void(WrappedRootContentKeyEnvelope&)> change) {
    return [change](const Wrapped& wrapped) {
      auto envelope = wrapped.envelope();
      change(envelope);
      return encoded(envelope);
    };
  };
  const std::vector<Case> cases = {
      {"not an object", [](const Wrapped&) { return bytesOf("[1]"); }, Error::malformedWrappedKey()},
      {"a key missing", [](const Wrapped&) { return bytesOf("{\"algorithm\":\"x\"}"); }, Error::malformedWrappedKey()},
      {"salt not base64",
       [](const Wrapped& w) {
         // The edit is made in the JSON text because the decoded struct holds salt as bytes and
         // cannot express bad base64.
         std::string text = textOf(w.json);
         // The searched text is 8 characters long, so at points to the first character of the
         // salt's value. Two characters replace two, which leaves the JSON valid and the length as
         // it was.
         const auto at = text.find("\"salt\":\"") + 8;
         text.replace(at, 2, "!!");
         return bytesOf(text);
       },
       Error::malformedWrappedKey()},
      {"algorithm one character off, identifiers wrong as well", changed([](auto& e) {
         // Only the final character changes, from v1 to v2, so a comparison by prefix would let it
         // through.
         e.algorithm.back() = '2';
         e.rootID = RootID("root-2");
       }),
       Error::unsupportedAlgorithm("P256.KeyAgreement.HKDF-SHA256.AES-GCM.256.v2")},
      {"another envelope", changed([](auto& e) { e.keyEnvelopeID = KeyEnvelopeID("envelope-2"); }),
       Error::keyEnvelopeMismatch(envelopeID, KeyEnvelopeID("envelope-2"))},
      {"another root", changed([](auto& e) { e.rootID = RootID("root-2"); }), Error::rootMismatch(root, RootID("root-2"))},
      {"another recipient", changed([](auto& e) { e.recipientDeviceID = DeviceID("phone-2"); }),
       Error::recipientDeviceMismatch(device, DeviceID("phone-2"))},
      {"ephemeral key in X9.63 form", changed([](auto& e) { e.ephemeralPublicKey.insert(e.ephemeralPublicKey.begin(), 4); }),
       Error::invalidEphemeralPublicKey()},
      {"empty ephemeral key", changed([](auto& e) { e.ephemeralPublicKey.clear(); }), Error::invalidEphemeralPublicKey()},
      {"a flipped salt bit", changed([](auto& e) { e.salt[3] ^= 0x10; }), Error::authenticationFailed(envelopeID)},
      {"a flipped box bit", changed([](auto& e) { e.sealedRootContentKey[40] ^= 0x01; }),
       Error::authenticationFailed(envelopeID)},
      {"another valid ephemeral key",
       changed([](auto& e) { e.ephemeralPublicKey = P256PrivateKey::generate().publicKey().rawRepresentation(); }),
       Error::authenticationFailed(envelopeID)},
      {"a box shorter than nonce and tag", changed([](auto& e) { e.sealedRootContentKey.resize(27); }),
       Error::authenticationFailed(envelopeID)},
  };
  // One instance serves all rows, since every row builds its own bytes. The rows that alter the
  // salt or swap in another valid ephemeral key lead to a different AES key, so they surface as a
  // failed tag and not as a format error. A 27-byte box is one short of the 28 that nonce and tag
  // take, and reports the same error.
  const Wrapped wrapped;
  for (const auto& testCase : cases) {
    expectError(testCase.expected,
                [&] { RootContentKeyEnvelopeCrypto::open(testCase.wrappedKey(wrapped), wrapped.recipient, envelopeID, root, device); },
                testCase.label);
  }

  // The identifiers are authenticated too: changed in the JSON and in the expectation alike, the box does not open.
  auto moved = wrapped.envelope();
  moved.rootID = RootID("root-9");
  // Expecting root-9 gets past the root comparison, but the associated data now contains root-9
  // while the box was sealed with root-1, so the tag fails.
  expectError(Error::authenticationFailed(envelopeID), [&] {
    RootContentKeyEnvelopeCrypto::open(encoded(moved), wrapped.recipient, envelopeID, RootID("root-9"), device);
  });
  EXPECT_STREQ(Error::recipientDeviceMismatch(device, DeviceID("phone-2")).what(),
               "Wrapped root content key recipient mismatch: expected phone-1, got phone-2");
  EXPECT_STREQ(Error::authenticationFailed(envelopeID).what(),
               "Wrapped root content key authentication failed for key envelope envelope-1");
}

TEST(RootContentKeyEnvelopeCrypto, RefusesKeysOfTheWrongShape) {
  const auto recipient = P256PrivateKey::generate();
  // seal() takes only the 64-byte raw form. The X9.63 form has 65 bytes with its leading 04, the
  // compressed form 33; both name the same valid point and are still refused.
  for (const Bytes& key : {recipient.publicKey().x963Representation(), recipient.publicKey().compressedRepresentation()}) {
    expectError(Error::invalidRecipientPublicKey(),
                [&] { RootContentKeyEnvelopeCrypto::seal(rootKey, envelopeID, root, device, key); },
                std::to_string(key.size()) + " bytes");
  }

  // A well-formed envelope around 16 bytes opens its box, then refuses the length.
  const auto ephemeral = P256PrivateKey::generate();
  const Bytes salt(16, 1);
  const Bytes aad = bytesOf("P256.KeyAgreement.HKDF-SHA256.AES-GCM.256.v1\nenvelope-1\nroot-1\nphone-1");
  // The test plays the sender here: ephemeral private key with recipient public key, the mirror
  // image of what open() computes.
  const Bytes key = Hkdf::sha256(ephemeral.sharedSecret(recipient.publicKey()), salt, aad, 32);
  const WrappedRootContentKeyEnvelope shortKey{std::string(RootContentKeyEnvelopeCrypto::algorithm),
                                               envelopeID,
                                               root,
                                               device,
                                               ephemeral.publicKey().rawRepresentation(),
                                               salt,
                                               AesGcm::seal(key, Bytes(16, 9), aad)};
  // The box authenticates, so the length is judged on the decrypted bytes, and the error carries
  // their count, 16.
  const Error expected = Error::invalidRootContentKey(16);
  expectError(expected, [&] { RootContentKeyEnvelopeCrypto::open(encoded(shortKey), recipient, envelopeID, root, device); });
  EXPECT_STREQ(expected.what(), "Unwrapped root content key has invalid length: 16 bytes");
}

}  // namespace root_content_key_envelope_crypto_test
}  // namespace kestrova

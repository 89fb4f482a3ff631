/*
 * A phone stores one private key and derives a second one from it for key agreement; these tests
 * fix how the two relate, in which order they are tried and how bad stored bytes are refused. They
 * also fix how a Mac's public key is turned into an ID and which encodings of it are accepted. The
 * last test holds the error texts to their exact wording.
 */
#include <gtest/gtest.h>

#include "TransportTestSupport.h"
#include "core/transport/DirectMacIdentity.h"
#include "core/transport/DirectPairedRequestAuthError.h"
#include "core/transport/DirectTransportClientKeys.h"
#include "core/transport/DirectTransportCrypto.h"
#include "core/transport/DirectTransportPublicKey.h"
#include "platform/crypto/CryptoError.h"
#include "platform/encoding/Hex.h"

namespace kestrova {
namespace direct_transport_keys_test {

using namespace transport_test;

TEST(DirectTransportClientKeys, DerivesOneStableAgreementKeyApartFromTheStoredKey) {
  const Bytes stored = P256PrivateKey::generate().rawRepresentation();
  const auto derived = DirectTransportClientKeys::agreementPrivateKey(stored);
  // Deriving again must give the same key: the agreement key is recomputed from the stored one, so
  // any randomness would make answers sealed to the earlier key unreadable.
  EXPECT_EQ(DirectTransportClientKeys::agreementPrivateKey(stored).rawRepresentation(), derived.rawRepresentation());
  EXPECT_NE(derived.rawRepresentation(), stored);
  EXPECT_EQ(DirectTransportClientKeys::agreementPublicKeyRawRepresentation(stored),
            derived.publicKey().rawRepresentation());

  const auto candidates = DirectTransportClientKeys::responseKeyCandidates(stored);
  ASSERT_EQ(candidates.size(), 2u);
  // The position in the list is part of the contract: derived key first, stored key second.
  EXPECT_EQ(candidates[0].rawRepresentation(), derived.rawRepresentation());
  EXPECT_EQ(candidates[1].rawRepresentation(), stored);
}

TEST(DirectTransportClientKeys, PhoneOpensAnswersSealedToEitherOfItsKeys) {
  const Bytes stored = P256PrivateKey::generate().rawRepresentation();
  const auto candidates = DirectTransportClientKeys::responseKeyCandidates(stored);
  const Bytes agreementPublic = DirectTransportClientKeys::agreementPublicKeyRawRepresentation(stored);
  const Bytes signingPublic = P256PrivateKey::fromRawRepresentation(stored).publicKey().rawRepresentation();
  // Each answer is sealed to one key only, while opening gets both candidates. The second round
  // succeeds only if a failed first candidate does not end the attempt.
  for (const Bytes& recipientKey : {agreementPublic, signingPublic}) {
    const auto answer = DirectTransportCrypto::sealMessage(bytesOf("answer"), session(), mac(), phone(), recipientKey,
                                                           listContext());
    EXPECT_EQ(DirectTransportCrypto::open(answer, candidates, session(), mac(), phone(), listContext()),
              bytesOf("answer"));
  }
}

TEST(DirectTransportClientKeys, RefusesStoredBytesThatAreNotAKey) {
  // Wrong lengths and a wrong value are both covered: 32 bytes of 0xff have the right length but
  // lie above the order of P-256.
  for (const Bytes& stored : {Bytes(32, 0), Bytes{}, Bytes(31, 1), Bytes(32, 0xff)}) {
    const auto label = std::to_string(stored.size()) + " bytes";
    for (const auto& operation : std::vector<std::function<void()>>{
             [&] { DirectTransportClientKeys::agreementPrivateKey(stored); },
             [&] { DirectTransportClientKeys::agreementPublicKeyRawRepresentation(stored); },
             [&] { DirectTransportClientKeys::responseKeyCandidates(stored); },
         }) {
      // Only this error type is caught, so a lower-level crypto error leaking out of an operation
      // would fail the test.
      try {
        operation();
        ADD_FAILURE() << label << ": accepted";
      } catch (const DirectPairedRequestAuthError& error) {
        EXPECT_EQ(error, DirectPairedRequestAuthError::invalidPrivateKey()) << label;
        EXPECT_STREQ(error.what(), "Paired request auth private key is invalid");
      }
    }
  }
}

TEST(DirectMacIdentity, KeyIDHashesExactlyTheGivenBytes) {
  const auto key = P256PrivateKey::generate().publicKey();
  const std::string rawID = DirectMacIdentity::keyID(key.rawRepresentation());
  // 32 hex digits stand for 16 bytes, the first half of a SHA-256 digest.
  EXPECT_EQ(rawID.size(), 32u);
  EXPECT_EQ(rawID.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The X9.63 form puts a 0x04 byte before the same 64 bytes. One key thus has two IDs depending
  // on its form, and IDs can be compared only if both sides hash the same form.
  EXPECT_NE(DirectMacIdentity::keyID(key.x963Representation()), rawID);
  // SHA-256("abc") begins ba7816bf8f01cfea414140de5dae2223.
  EXPECT_EQ(DirectMacIdentity::keyID(bytesOf("abc")), "ba7816bf8f01cfea414140de5dae2223");
}

TEST(DirectMacIdentity, ReadsRawAndX963FormsAndNothingElse) {
  const auto key = P256PrivateKey::generate().publicKey();
  EXPECT_EQ(DirectMacIdentity::signingPublicKey(key.rawRepresentation()), key);
  EXPECT_EQ(DirectMacIdentity::signingPublicKey(key.x963Representation()), key);
  Bytes notX963 = key.x963Representation();
  // The length stays at 65 bytes, so only the first byte can give this one away.
  notX963[0] = 0x05;
  const Bytes shortRaw(key.rawRepresentation().begin(), key.rawRepresentation().end() - 1);
  // The compressed form names the same point in 33 bytes, yet it is refused like the damaged ones:
  // only the 64-byte and 65-byte forms are read.
  for (const Bytes& bytes : {shortRaw, notX963, key.compressedRepresentation(), Bytes{}}) {
    // The check and the reading call must agree, so that a key found valid can then be read
    // without an exception.
    EXPECT_FALSE(DirectMacIdentity::isValidPublicKey(bytes)) << bytes.size();
    EXPECT_THROW(DirectMacIdentity::signingPublicKey(bytes), CryptoError) << bytes.size();
  }
  EXPECT_TRUE(DirectMacIdentity::isValidPublicKey(key.rawRepresentation()));
}

TEST(DirectPairedRequestAuthError, TextsNameTheValuesTheyCarry) {
  using Error = DirectPairedRequestAuthError;
  // The device mismatch takes the expected device first and the received one second; swapping them
  // would turn the message round.
  const struct { Error error; const char* text; } cases[] = {
      {Error::deviceMismatch(DeviceID("a"), DeviceID("b")), "Paired request auth device mismatch: expected a, got b"},
      {Error::invalidPrivateKey(), "Paired request auth private key is invalid"},
      {Error::invalidPublicKey(), "Paired request auth public key is invalid"},
      {Error::invalidSignature(), "Paired request auth signature is invalid"},
      {Error::bodyHashMismatch(), "Paired request auth body hash mismatch"},
      {Error::replayedRequest(), "Paired request was already accepted (replay rejected)"},
  };
  for (const auto& c : cases) EXPECT_STREQ(c.error.what(), c.text);
}

}  // namespace direct_transport_keys_test
}  // namespace kestrova

/*
 * Checks the JSON form and the key rules of the two configurations for encrypted LAN transport.
 * The tests build a configuration, encode it, decode it again and compare, and they feed
 * hand-written JSON to the decoder to see which kind of error each fault gives. Optional keys
 * matter twice: when absent they are left out of the JSON, and when present they change how
 * answers are signed or sealed.
 */
#include <gtest/gtest.h>

#include "TransportTestSupport.h"
#include "core/transport/DirectLanEncryptedResponseConfig.h"
#include "core/transport/DirectLanEncryptedTransportConfig.h"
#include "platform/json/Json.h"

namespace kestrova {
namespace direct_lan_encrypted_config_test {

using namespace transport_test;

const JsonFormat kFormat;

TEST(DirectLanEncryptedTransportConfig, PinnedIdentityKeyRequiresSignedAnswersAndOptionalsStayOut) {
  DirectLanEncryptedTransportConfig config(session(), phone(), mac(), Bytes(32, 1));
  EXPECT_FALSE(config.requiresSignedResponses());
  // The text is compared exactly: keys come in sorted order, and the two unset optional keys do
  // not appear at all. The 32 bytes of value 1 become 43 base64 characters and one "=".
  EXPECT_EQ(Json::encode(config, kFormat),
            R"({"clientDeviceID":"phone-1","clientPrivateKeyRawRepresentation":"AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=",)"
            R"("macDeviceID":"mac-1","sessionID":"session-1"})");
  EXPECT_EQ(Json::decode<DirectLanEncryptedTransportConfig>(Json::encode(config, kFormat), kFormat), config);

  auto pinned = config;
  // Both optional keys are set on a copy, so the round trip below covers them while `config` stays
  // without them for the comparison.
  pinned.macIdentityPublicKeyRawRepresentation = Bytes(64, 2);
  pinned.macPublicKeyRawRepresentation = Bytes(64, 3);
  EXPECT_TRUE(pinned.requiresSignedResponses());
  EXPECT_NE(pinned, config);
  EXPECT_EQ(Json::decode<DirectLanEncryptedTransportConfig>(Json::encode(pinned, kFormat), kFormat), pinned);
}

TEST(DirectLanEncryptedResponseConfig, SealsToTheAgreementKeyWhenThePhoneRegisteredOne) {
  DirectLanEncryptedResponseConfig config(session(), mac(), phone(), Bytes(64, 1), std::nullopt, std::nullopt, true);
  // With no agreement key the recipient's ordinary public key is used; once one is set, it takes
  // precedence.
  EXPECT_EQ(config.responseEncryptionPublicKey(), Bytes(64, 1));
  auto withAgreement = config;
  withAgreement.recipientAgreementPublicKeyRawRepresentation = Bytes(64, 2);
  EXPECT_EQ(withAgreement.responseEncryptionPublicKey(), Bytes(64, 2));
  EXPECT_NE(withAgreement, config);

  for (const auto& record : {config, withAgreement}) {
    EXPECT_EQ(Json::decode<DirectLanEncryptedResponseConfig>(Json::encode(record, kFormat), kFormat), record);
  }
  // An unset private key must be missing from the JSON by name, not written as null.
  EXPECT_EQ(Json::encode(config, kFormat).find("macPrivateKeyRawRepresentation"), std::string::npos);
}

TEST(DirectLanEncryptedResponseConfig, DecodingRequiresEveryNonOptionalKeyAndChecksNoKeyBytes) {
  const std::string complete =
      R"({"sessionID":"s","macDeviceID":"m","recipientDeviceID":"p","recipientPublicKeyRawRepresentation":"AQI=",)"
      R"("requiresEncryptedTransport":false})";
  const auto decoded = Json::decode<DirectLanEncryptedResponseConfig>(complete, kFormat);
  // "AQI=" is base64 for the two bytes 1 and 2. Decoding checks the encoding alone, so whoever
  // uses the key must expect bytes that are no valid key.
  EXPECT_EQ(decoded.recipientPublicKeyRawRepresentation, (Bytes{1, 2}));  // not a key, and not judged here
  EXPECT_EQ(decoded.macPrivateKeyRawRepresentation, std::nullopt);

  struct Case { const char* label; std::string json; JsonError::Kind kind; };
  // Each case departs from `complete` in one place, so the error kind can be tied to that fault. A
  // missing key is keyNotFound, while a key that is present with an unusable value is
  // dataCorrupted; a lone "A" is too short to encode even one byte.
  const Case cases[] = {
      {"no requiresEncryptedTransport",
       R"({"sessionID":"s","macDeviceID":"m","recipientDeviceID":"p","recipientPublicKeyRawRepresentation":"AQI="})",
       JsonError::Kind::keyNotFound},
      {"empty session",
       R"({"sessionID":"","macDeviceID":"m","recipientDeviceID":"p","recipientPublicKeyRawRepresentation":"AQI=",)"
       R"("requiresEncryptedTransport":false})",
       JsonError::Kind::dataCorrupted},
      {"key not base64",
       R"({"sessionID":"s","macDeviceID":"m","recipientDeviceID":"p","recipientPublicKeyRawRepresentation":"A",)"
       R"("requiresEncryptedTransport":false})",
       JsonError::Kind::dataCorrupted},
  };
  for (const auto& c : cases) {
    try {
      Json::decode<DirectLanEncryptedResponseConfig>(c.json, kFormat);
      ADD_FAILURE() << c.label << ": accepted";
    } catch (const JsonError& error) {
      EXPECT_EQ(error.kind(), c.kind) << c.label << ": " << error.what();
    }
  }
  try {
    Json::decode<DirectLanEncryptedTransportConfig>(R"({"sessionID":"","clientDeviceID":"p","macDeviceID":"m",)"
                                                    R"("clientPrivateKeyRawRepresentation":"AQ=="})",
                                                    kFormat);
    ADD_FAILURE() << "empty session accepted";
  } catch (const JsonError& error) {
    // Here the exact text is checked and not just the kind, so the message of the session ID type
    // must reach the caller unchanged.
    EXPECT_EQ(error.description(), "DirectTransportSessionID cannot be empty");
  }
}

}  // namespace direct_lan_encrypted_config_test
}  // namespace kestrova

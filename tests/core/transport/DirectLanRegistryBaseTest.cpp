/*
 * Builds two registry base configurations from one device ID and one key, then compares their
 * fields. Only the encrypted transport flag differs between the calls, so whatever else differs
 * was made by the call itself.
 */
#include <gtest/gtest.h>

#include "core/transport/DirectLanEncryptedResponseConfig.h"
#include "platform/crypto/P256PrivateKey.h"

namespace kestrova {
namespace direct_lan_registry_base_test {

TEST(DirectLanEncryptedResponseConfig, RegistryBaseIsUnboundWithAFreshSessionEachTime) {
  const auto key = P256PrivateKey::generate();
  const auto first = DirectLanEncryptedResponseConfig::registryBase(DeviceID("mac-1"), key.rawRepresentation(), true);
  const auto second = DirectLanEncryptedResponseConfig::registryBase(DeviceID("mac-1"), key.rawRepresentation(), false);
  EXPECT_TRUE(first.sessionID.rawValue().starts_with("registry-unbound-"));
  // The inputs that identify the Mac are equal, so a session ID derived from them alone would fail
  // here.
  EXPECT_NE(first.sessionID, second.sessionID);
  EXPECT_EQ(first.recipientDeviceID, DeviceID("registry-unbound"));
  EXPECT_EQ(first.macDeviceID, DeviceID("mac-1"));
  // The recipient key is the Mac's own public key, derived from the private key passed in.
  EXPECT_EQ(first.recipientPublicKeyRawRepresentation, key.publicKey().rawRepresentation());
  EXPECT_EQ(first.macPrivateKeyRawRepresentation, key.rawRepresentation());
  EXPECT_FALSE(first.recipientAgreementPublicKeyRawRepresentation.has_value());
  EXPECT_TRUE(first.requiresEncryptedTransport);
  EXPECT_FALSE(second.requiresEncryptedTransport);
  EXPECT_ANY_THROW(DirectLanEncryptedResponseConfig::registryBase(DeviceID("mac-1"), Bytes(32, 0), false));
}

}  // namespace direct_lan_registry_base_test
}  // namespace kestrova

/*
 * Keeps the relay token as raw bytes in a DirectLanPrivateKeyStore item, under that store's own
 * service name, so the account is what picks out the token's item.
 */
#include "phone/relay/DirectRelayTokenKeychainStore.h"

#include "platform/unicode/UnicodeText.h"

namespace kestrova {

DirectRelayTokenKeychainStore::DirectRelayTokenKeychainStore(std::shared_ptr<KeyStore> keyStore, std::string account,
                                                             std::optional<std::string> accessGroup)
    : keychain_(std::move(keyStore), std::string(DirectLanPrivateKeyStore::service), std::move(account),
                std::move(accessGroup)) {}

std::optional<std::string> DirectRelayTokenKeychainStore::readRelayToken() const {
  const auto bytes = keychain_.readPrivateKeyRawRepresentation();
  if (!bytes) return std::nullopt;
  std::string token = textOf(*bytes);
  // Bytes that fail the UTF-8 check give the same answer as a missing item, so a caller cannot
  // tell the two apart.
  if (!UnicodeText::isWellFormedUtf8(token)) return std::nullopt;
  return token;
}

void DirectRelayTokenKeychainStore::writeRelayToken(const std::string& token) const {
  keychain_.writePrivateKeyRawRepresentation(bytesOf(token));
}

void DirectRelayTokenKeychainStore::deleteRelayToken() const { keychain_.deletePrivateKey(); }

}  // namespace kestrova

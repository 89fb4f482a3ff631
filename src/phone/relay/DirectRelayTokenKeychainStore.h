#pragma once

#include <memory>
#include <optional>
#include <string>

#include "phone/relay/DirectRelayTokenStoring.h"
#include "core/transport/DirectLanPrivateKeyStore.h"
#include "platform/keystore/KeyStore.h"

namespace kestrova {

// The relay token as a key-store item of the service "com.norrit.Kestrova.DirectLan" under the
// given account, its bytes the token's UTF-8. Bytes that are not UTF-8 read as no token. Failures
// are DirectLanPrivateKeyStoreError.
class DirectRelayTokenKeychainStore final : public DirectRelayTokenStoring {
 public:
  DirectRelayTokenKeychainStore(std::shared_ptr<KeyStore> keyStore, std::string account,
                                std::optional<std::string> accessGroup);

  std::optional<std::string> readRelayToken() const override;
  void writeRelayToken(const std::string& token) const override;
  void deleteRelayToken() const override;

  const DirectLanPrivateKeyStore& keychain() const { return keychain_; }

 private:
  DirectLanPrivateKeyStore keychain_;
};

}  // namespace kestrova

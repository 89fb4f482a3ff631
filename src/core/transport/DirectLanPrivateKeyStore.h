#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/transport/DirectLanPrivateKeyStoring.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/keystore/KeyStore.h"

namespace kestrova {

// One secret in the key store, named by service, account and an optional access group (absent or
// empty: none), through which the phone's app and its extensions reach the same item. Immutable;
// every operation is one call of the key store, which keeps concurrent writers apart.
class DirectLanPrivateKeyStore final : public DirectLanPrivateKeyStoring {
 public:
  static constexpr std::string_view service = "com.norrit.Kestrova.DirectLan";
  static constexpr std::string_view clientPrivateKeyAccount = "directLanClientPrivateKey";
  static constexpr std::string_view relayAccessTokenAccount = "directLanRelayAccessToken";

  DirectLanPrivateKeyStore(std::shared_ptr<KeyStore> keyStore, std::string service, std::string account,
                           std::optional<std::string> accessGroup = std::nullopt);

  // The access group the app's bundle declares. Linux has no bundle to declare one: always nothing.
  static std::optional<std::string> defaultSharedAccessGroup() { return std::nullopt; }
  // Where the phone's processes keep these items when the caller names no key store: the folder
  // "Keychain" in the app group's container, shared by every process of the group as the access
  // group would be.
  static std::filesystem::path defaultKeyStoreFolder(
      const UserDefaultsFolders& folders = UserDefaultsFolders::fromEnvironment());
  // A file key store in defaultKeyStoreFolder; nothing is created on disk before the first write.
  static std::shared_ptr<KeyStore> defaultKeyStore(
      const UserDefaultsFolders& folders = UserDefaultsFolders::fromEnvironment());

  // Key store failures become readFailed, writeFailed and deleteFailed with the store's status.
  std::optional<Bytes> readPrivateKeyRawRepresentation() const override;
  void writePrivateKeyRawRepresentation(ByteView bytes) const override;
  void deletePrivateKey() const override;

  const KeyStoreItem& item() const { return item_; }

 private:
  std::shared_ptr<KeyStore> keyStore_;
  KeyStoreItem item_;
};

}  // namespace kestrova

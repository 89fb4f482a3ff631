/*
 * Keeps one named secret in a key store: the operations pass the same item to the store and
 * rethrow its KeyStoreError as the matching DirectLanPrivateKeyStoreError with the same status.
 * Other exception types pass through untranslated.
 */
#include "core/transport/DirectLanPrivateKeyStore.h"

#include "core/transport/DirectLanPrivateKeyStoreError.h"
#include "core/transport/DirectPairedRequestSequenceStore.h"
#include "platform/keystore/FileKeyStore.h"
#include "platform/keystore/KeyStoreError.h"

namespace kestrova {

std::filesystem::path DirectLanPrivateKeyStore::defaultKeyStoreFolder(const UserDefaultsFolders& folders) {
  // The group's identifier is a constant that always names a folder.
  return *folders.appGroupContainer(DirectPairedRequestSequenceStore::appGroupIdentifier) / "Keychain";
}

// Each call makes a new store object; separate callers meet in the folder, not in the object.
std::shared_ptr<KeyStore> DirectLanPrivateKeyStore::defaultKeyStore(const UserDefaultsFolders& folders) {
  return std::make_shared<FileKeyStore>(defaultKeyStoreFolder(folders));
}

// The braces fill KeyStoreItem by position, so these strings must follow its field order: swapped
// ones would still compile but name another item.
DirectLanPrivateKeyStore::DirectLanPrivateKeyStore(std::shared_ptr<KeyStore> keyStore, std::string service_,
                                                   std::string account, std::optional<std::string> accessGroup)
    : keyStore_(std::move(keyStore)),
      item_{std::move(service_), std::move(account), std::move(accessGroup).value_or(std::string())} {}

// An empty result means nothing is stored and is passed on as it is; only a failed read throws.
std::optional<Bytes> DirectLanPrivateKeyStore::readPrivateKeyRawRepresentation() const {
  try {
    return keyStore_->read(item_);
  } catch (const KeyStoreError& error) {
    throw DirectLanPrivateKeyStoreError::readFailed(error.status());
  }
}

void DirectLanPrivateKeyStore::writePrivateKeyRawRepresentation(ByteView bytes) const {
  try {
    keyStore_->write(item_, bytes);
  } catch (const KeyStoreError& error) {
    throw DirectLanPrivateKeyStoreError::writeFailed(error.status());
  }
}

void DirectLanPrivateKeyStore::deletePrivateKey() const {
  try {
    keyStore_->remove(item_);
  } catch (const KeyStoreError& error) {
    throw DirectLanPrivateKeyStoreError::deleteFailed(error.status());
  }
}

}  // namespace kestrova

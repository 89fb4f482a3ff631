#include "core/transport/DirectLanPrivateKeyStore.h"

#include "core/transport/DirectLanPrivateKeyStoreError.h"
#include "platform/keystore/KeyStoreError.h"

namespace kestrova {

DirectLanPrivateKeyStore::DirectLanPrivateKeyStore(std::shared_ptr<KeyStore> keyStore, std::string service_,
                                                   std::string account, std::optional<std::string> accessGroup)
    : keyStore_(std::move(keyStore)),
      item_{std::move(service_), std::move(account), std::move(accessGroup).value_or(std::string())} {}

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

/*
 * Builds the three errors of the key store wrapper, pairing each case with the store's status and
 * a message that ends in that status as a decimal number: status -5 on a read gives "Direct LAN
 * private key read failed: -5".
 */
#include "core/transport/DirectLanPrivateKeyStoreError.h"

namespace kestrova {

DirectLanPrivateKeyStoreError DirectLanPrivateKeyStoreError::readFailed(std::int32_t status) {
  return DirectLanPrivateKeyStoreError(Case::readFailed, status, "Direct LAN private key read failed: " + std::to_string(status));
}
DirectLanPrivateKeyStoreError DirectLanPrivateKeyStoreError::writeFailed(std::int32_t status) {
  return DirectLanPrivateKeyStoreError(Case::writeFailed, status, "Direct LAN private key write failed: " + std::to_string(status));
}
DirectLanPrivateKeyStoreError DirectLanPrivateKeyStoreError::deleteFailed(std::int32_t status) {
  return DirectLanPrivateKeyStoreError(Case::deleteFailed, status, "Direct LAN private key delete failed: " + std::to_string(status));
}

}  // namespace kestrova

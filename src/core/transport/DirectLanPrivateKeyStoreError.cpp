#include "core/transport/DirectLanPrivateKeyStoreError.h"

namespace kestrova {

using Error = DirectLanPrivateKeyStoreError;

Error Error::readFailed(std::int32_t status) {
  return Error(Case::readFailed, status, "Direct LAN private key read failed: " + std::to_string(status));
}
Error Error::writeFailed(std::int32_t status) {
  return Error(Case::writeFailed, status, "Direct LAN private key write failed: " + std::to_string(status));
}
Error Error::deleteFailed(std::int32_t status) {
  return Error(Case::deleteFailed, status, "Direct LAN private key delete failed: " + std::to_string(status));
}

}  // namespace kestrova

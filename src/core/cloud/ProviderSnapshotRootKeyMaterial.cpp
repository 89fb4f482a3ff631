/*
 * Constructs the key material of one root and refuses values that break the struct's rules. The
 * checks run at construction; the members are public, so code that assigns to them later must keep
 * the rules itself.
 */
#include "core/cloud/ProviderSnapshotRootKeyMaterial.h"

#include "core/cloud/ProviderSnapshotCloudKitUploadBuilderError.h"

namespace kestrova {

ProviderSnapshotRootKeyMaterial::ProviderSnapshotRootKeyMaterial(RootContentKey rootContentKey_, Bytes wrappedKey_,
                                                                 std::optional<DeviceID> recipientDeviceID_,
                                                                 std::int64_t keyVersion_)
    : rootContentKey(std::move(rootContentKey_)),
      wrappedKey(std::move(wrappedKey_)),
      recipientDeviceID(std::move(recipientDeviceID_)),
      keyVersion(keyVersion_) {
  // Tests the member, since the parameter wrappedKey_ has already been moved from.
  if (wrappedKey.empty()) throw ProviderSnapshotCloudKitUploadBuilderError::invalidKeyMaterial("a wrapped key");
  // Version 1 passes; 0 throws with a text ending in "not 0".
  if (keyVersion < 1) {
    throw ProviderSnapshotCloudKitUploadBuilderError::invalidKeyMaterial("a key version of at least 1, not " +
                                                                         std::to_string(keyVersion));
  }
}

}  // namespace kestrova

#pragma once

#include <cstdint>
#include <optional>

#include "core/cloud/RootContentKey.h"
#include "core/records/Identifier.h"

namespace kestrova {

// What the upload builder needs of one root: the key that seals its blobs, and that key wrapped
// for the device that receives it (absent recipient: the owner device itself).
struct ProviderSnapshotRootKeyMaterial {
  RootContentKey rootContentKey;
  Bytes wrappedKey;  // not empty
  std::optional<DeviceID> recipientDeviceID;
  std::int64_t keyVersion;  // at least 1

  // Throws ProviderSnapshotCloudKitUploadBuilderError::invalidKeyMaterial for an empty wrapped key
  // or a key version below 1.
  ProviderSnapshotRootKeyMaterial(RootContentKey rootContentKey, Bytes wrappedKey,
                                  std::optional<DeviceID> recipientDeviceID, std::int64_t keyVersion);
  friend bool operator==(const ProviderSnapshotRootKeyMaterial&, const ProviderSnapshotRootKeyMaterial&) = default;
};

}  // namespace kestrova

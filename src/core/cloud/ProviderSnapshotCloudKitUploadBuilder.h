#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>

#include "core/cloud/CloudKitSnapshotUpload.h"
#include "core/cloud/EncryptedBlobStore.h"
#include "core/cloud/ProviderSnapshotCloudKitUploadBuilderError.h"
#include "core/cloud/ProviderSnapshotRootKeyMaterial.h"
#include "core/snapshot/ProviderSnapshot.h"

namespace kestrova {

// Turns one provider snapshot into the records of one upload: a root record and a key envelope
// per root, an item record per item, and a sealed blob per materialized file. Keeps nothing
// between calls; the snapshot folder is only read.
//
// Records: roots get createdAt = generatedAt and policy "private-cloudkit"; items copy the
// snapshot item with contentVersion = generation, baseVersion 0 and the owner as last writer; a
// blob is "blob-<item>", chunk 0 over 0..<size, uploadState synced, assetGeneration = generation,
// sealed under its root's key with the blob AAD of CloudKitEncryptedBlobMaterializer; a key
// envelope is keyEnvelopeID(root, version) for the material's recipient, else the owner.
//
// Sealing streams each cached file into its own file in the sealed blob folder, one piece at a
// time (EncryptedBlobStore::sealFile), named as CloudKitRuntimeAdapter names the blob record's
// asset file; so no more than one piece of plaintext is held however large the snapshot. The
// bytes are not compared with the item's size or hash: the reader checks both.
class ProviderSnapshotCloudKitUploadBuilder {
 public:
  // Called once per root, in snapshot order, before anything else is looked at; not kept.
  using KeyMaterialForRoot = std::function<ProviderSnapshotRootKeyMaterial(const ProviderRootSnapshot&)>;

  explicit ProviderSnapshotCloudKitUploadBuilder(std::filesystem::path sealedBlobDirectory,
                                                 EncryptedBlobStore blobStore = {});

  // All or nothing: the first error ends the build and no upload is returned (sealed files written
  // before it stay, and are replaced by the next build). Errors come in this order: the callback's
  // (root order); invalidRecordValue for a root with an empty display name; missingRoot for an item
  // whose root is not in the snapshot, and invalidRecordValue for an empty name or a negative size
  // (item order, before anything is sealed); then item by item missingContentHash (or
  // invalidRecordValue for an empty hash), the exporter's invalidCachedContentPath, the file
  // system's std::system_error for a cached file that cannot be read, and sealing errors.
  // Items and blobs keep snapshot order; key envelopes are ordered by identifier, byte by byte.
  CloudKitSnapshotUpload build(const ProviderSnapshot& snapshot, const std::filesystem::path& snapshotDirectory,
                               const DeviceID& ownerDeviceID, const KeyMaterialForRoot& keyMaterialForRoot) const;

  // "key-envelope-" + root + "-v" + version in decimal.
  static KeyEnvelopeID keyEnvelopeID(const RootID& rootID, std::int64_t keyVersion);

  static constexpr std::string_view rootPolicy = "private-cloudkit";

 private:
  std::filesystem::path sealedBlobDirectory_;
  EncryptedBlobStore blobStore_;
};

}  // namespace kestrova

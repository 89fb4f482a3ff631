/*
 * Builds the records of an upload in passes that rest on one another. Envelopes and keys come
 * first, then roots, then items, and files are sealed only once all of these were accepted, so a
 * bad name or size is found before any encryption. The sealing pass finds its key, envelope and
 * item record through maps of pointers into the vectors filled earlier; those vectors must
 * therefore neither grow nor be reordered until sealing is over.
 */
#include "core/cloud/ProviderSnapshotCloudKitUploadBuilder.h"

#include <algorithm>
#include <map>

#include "core/cloud/CloudKitEncryptedBlobMaterializer.h"
#include "core/cloud/CloudKitRuntimeAdapter.h"
#include "core/cloud/CloudKitSchema.h"
#include "core/snapshot/ProviderSnapshotExporter.h"
#include "platform/files/FolderMaker.h"

namespace kestrova {
namespace {

using BuilderError = ProviderSnapshotCloudKitUploadBuilderError;

// Borrows a root's envelope from the upload under construction and its key from a vector local to
// build, and owns neither.
struct RootKey {
  const KeyEnvelopeRecord* envelope;
  const RootContentKey* key;
};

// Checks the name and size before making the record; a size of 0 passes. The snapshot has one
// generation per item, which is passed twice to serve as the content version too.
ItemRecord itemRecord(const ProviderItemSnapshot& item, const DeviceID& ownerDeviceID) {
  if (item.name.empty()) throw BuilderError::invalidRecordValue("item " + item.itemID.rawValue(), "empty name");
  if (item.size < 0) {
    throw BuilderError::invalidRecordValue("item " + item.itemID.rawValue(),
                                           "negative size " + std::to_string(item.size));
  }
  return ItemRecord(item.itemID, item.rootID, item.parentID, item.name, item.kind, item.generation, item.generation,
                    item.contentHash, item.size, item.modifiedAt, item.deletedAt, SyncGeneration{0}, ownerDeviceID,
                    item.syncState);
}

}  // namespace

ProviderSnapshotCloudKitUploadBuilder::ProviderSnapshotCloudKitUploadBuilder(std::filesystem::path sealedBlobDirectory,
                                                                             EncryptedBlobStore blobStore)
    : sealedBlobDirectory_(std::move(sealedBlobDirectory)), blobStore_(blobStore) {}

KeyEnvelopeID ProviderSnapshotCloudKitUploadBuilder::keyEnvelopeID(const RootID& rootID, std::int64_t keyVersion) {
  // Root R1 with version 2 gives "key-envelope-R1-v2", so a new key version gets an envelope
  // identifier of its own.
  return KeyEnvelopeID("key-envelope-" + rootID.rawValue() + "-v" + std::to_string(keyVersion));
}

CloudKitSnapshotUpload ProviderSnapshotCloudKitUploadBuilder::build(const ProviderSnapshot& snapshot,
                                                                    const std::filesystem::path& snapshotDirectory,
                                                                    const DeviceID& ownerDeviceID,
                                                                    const KeyMaterialForRoot& keyMaterialForRoot) const {
  CloudKitSnapshotUpload upload;
  std::vector<RootContentKey> rootKeys;
  // Both vectors get one entry per root in snapshot order; the loop that fills keyByRoot relies on
  // equal indexes to pair envelope and key.
  upload.keyEnvelopes.reserve(snapshot.roots.size());
  rootKeys.reserve(snapshot.roots.size());
  for (const auto& root : snapshot.roots) {
    auto material = keyMaterialForRoot(root);
    upload.keyEnvelopes.emplace_back(keyEnvelopeID(root.rootID, material.keyVersion), root.rootID,
                                     material.recipientDeviceID.value_or(ownerDeviceID), std::move(material.wrappedKey),
                                     material.keyVersion, std::nullopt);
    rootKeys.push_back(std::move(material.rootContentKey));
  }
  // Filled only now: the vectors above no longer grow, so the pointers stay valid.
  std::map<std::string, RootKey, std::less<>> keyByRoot;
  for (size_t index = 0; index < snapshot.roots.size(); ++index) {
    // For a root ID listed twice, the first entry is the one used.
    keyByRoot.try_emplace(snapshot.roots[index].rootID.rawValue(), RootKey{&upload.keyEnvelopes[index], &rootKeys[index]});
  }

  upload.roots.reserve(snapshot.roots.size());
  for (const auto& root : snapshot.roots) {
    if (root.displayName.empty())
      throw BuilderError::invalidRecordValue("root " + root.rootID.rawValue(), "empty display name");
    upload.roots.emplace_back(root.rootID, root.displayName, ownerDeviceID, snapshot.generatedAt,
                              std::string(rootPolicy));
  }

  upload.items.reserve(snapshot.items.size());
  std::map<std::string, const ItemRecord*, std::less<>> recordByItem;
  for (const auto& item : snapshot.items) {
    // Applies to all items, including those that get no blob later.
    if (!keyByRoot.contains(item.rootID.rawValue())) throw BuilderError::missingRoot(item.rootID);
    upload.items.push_back(itemRecord(item, ownerDeviceID));
  }
  // Runs after the loop above has finished, because it stores addresses of elements in
  // upload.items.
  for (const auto& record : upload.items) recordByItem.try_emplace(record.itemID.rawValue(), &record);

  bool folderMade = false;
  for (const auto& item : snapshot.items) {
    // Other items still have their item record but need no content hash and get no blob.
    if (item.kind != ItemKind::file || item.syncState != SyncState::materialized) continue;
    if (!item.contentHash) throw BuilderError::missingContentHash(item.itemID);
    if (item.contentHash->empty())
      throw BuilderError::invalidRecordValue("item " + item.itemID.rawValue(), "empty content hash");
    const auto rootKey = keyByRoot.find(item.rootID.rawValue());
    if (rootKey == keyByRoot.end()) throw BuilderError::missingRoot(item.rootID);
    const auto source = ProviderSnapshotExporter::cachedContentURL(item, snapshotDirectory);

    // The range leaves out its end: a size of 5 gives 0..<5 and an empty file 0..<0. The sealed
    // file's path and size are filled in below, as the path is derived from the blob ID and chunk
    // index set here.
    CloudKitUploadBlob blob{
        .blobID = BlobID("blob-" + item.itemID.rawValue()),
        .itemID = item.itemID,
        .contentHash = *item.contentHash,
        .chunkIndex = 0,
        .byteRange = HalfOpenRange{0, item.size},
        .sealedFile = {},
        .sealedSize = 0,
        .keyEnvelopeID = rootKey->second.envelope->keyEnvelopeID,
        .uploadState = SyncState::synced,
        .assetGeneration = item.generation,
    };
    const auto recordName = CloudKitSchema::recordName(CloudKitSchema::RecordType::blob,
                                                       {blob.blobID.rawValue(), std::to_string(blob.chunkIndex)});
    blob.sealedFile = sealedBlobDirectory_ /
                      CloudKitRuntimeAdapter::assetFileName(recordName, CloudKitSchema::Field::encryptedAsset);
    // Uses the very item record and envelope that go into the upload, since the box opens only
    // with exactly the same additional data.
    const Bytes aad = CloudKitEncryptedBlobMaterializer::additionalAuthenticatedData(
        blob, *recordByItem.at(item.itemID.rawValue()), *rootKey->second.envelope);
    // Delayed until the first blob, so a snapshot without materialized files creates no folder.
    if (!folderMade) {
      FolderMaker::createWithParents(sealedBlobDirectory_, 0700);
      folderMade = true;
    }
    blob.sealedSize = blobStore_.sealFile(source, blob.sealedFile, *rootKey->second.key, ByteView(aad));
    upload.blobs.push_back(std::move(blob));
  }

  // Must stay after sealing: keyByRoot points at positions in this vector, so sorting earlier
  // could lead a root to another root's envelope. Identifiers compare as text, which puts "-v10"
  // before "-v2" for the same root.
  std::stable_sort(upload.keyEnvelopes.begin(), upload.keyEnvelopes.end(),
                   [](const KeyEnvelopeRecord& left, const KeyEnvelopeRecord& right) {
                     return left.keyEnvelopeID.rawValue() < right.keyEnvelopeID.rawValue();
                   });
  return upload;
}

}  // namespace kestrova

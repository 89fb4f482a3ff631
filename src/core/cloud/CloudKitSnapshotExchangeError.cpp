#include "core/cloud/CloudKitSnapshotExchangeError.h"

namespace kestrova {

using Error = CloudKitSnapshotExchangeError;

Error Error::blobMissingItem(const BlobID& blobID, const ItemID& itemID) {
  return Error(Case::blobMissingItem, blobID.rawValue(), itemID.rawValue(),
               "blobMissingItem: blob " + blobID.rawValue() + " names item " + itemID.rawValue());
}

Error Error::blobMissingContentHash(const BlobID& blobID, const ItemID& itemID) {
  return Error(Case::blobMissingContentHash, blobID.rawValue(), itemID.rawValue(),
               "blobMissingContentHash: blob " + blobID.rawValue() + " of item " + itemID.rawValue());
}

Error Error::missingBlobForMaterializedFile(const ItemID& itemID) {
  return Error(Case::missingBlobForMaterializedFile, {}, itemID.rawValue(),
               "missingBlobForMaterializedFile: item " + itemID.rawValue());
}

Error Error::duplicateItemID(const ItemID& itemID) {
  return Error(Case::duplicateItemID, {}, itemID.rawValue(), "duplicateItemID: item " + itemID.rawValue());
}

Error Error::duplicateKeyEnvelopeID(const KeyEnvelopeID& keyEnvelopeID) {
  return Error(Case::duplicateKeyEnvelopeID, {}, keyEnvelopeID.rawValue(),
               "duplicateKeyEnvelopeID: key envelope " + keyEnvelopeID.rawValue());
}

}  // namespace kestrova

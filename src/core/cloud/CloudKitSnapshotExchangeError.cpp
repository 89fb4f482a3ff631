/*
 * Builds the errors that CloudKitSnapshotExchange::download throws when records contradict each
 * other. Each factory pairs a case with the raw IDs and a message that starts with the case's
 * name. The IDs are held as strings, so an error stays valid after the records it tells of are
 * gone during unwinding.
 */
#include "core/cloud/CloudKitSnapshotExchangeError.h"

namespace kestrova {

CloudKitSnapshotExchangeError CloudKitSnapshotExchangeError::blobMissingItem(const BlobID& blobID, const ItemID& itemID) {
  return CloudKitSnapshotExchangeError(Case::blobMissingItem, blobID.rawValue(), itemID.rawValue(),
               "blobMissingItem: blob " + blobID.rawValue() + " names item " + itemID.rawValue());
}

CloudKitSnapshotExchangeError CloudKitSnapshotExchangeError::blobMissingContentHash(const BlobID& blobID, const ItemID& itemID) {
  return CloudKitSnapshotExchangeError(Case::blobMissingContentHash, blobID.rawValue(), itemID.rawValue(),
               "blobMissingContentHash: blob " + blobID.rawValue() + " of item " + itemID.rawValue());
}

// No blob exists to name, so the blob ID stays empty and equality rests on the case and the item
// ID.
CloudKitSnapshotExchangeError CloudKitSnapshotExchangeError::missingBlobForMaterializedFile(const ItemID& itemID) {
  return CloudKitSnapshotExchangeError(Case::missingBlobForMaterializedFile, {}, itemID.rawValue(),
               "missingBlobForMaterializedFile: item " + itemID.rawValue());
}

CloudKitSnapshotExchangeError CloudKitSnapshotExchangeError::duplicateItemID(const ItemID& itemID) {
  return CloudKitSnapshotExchangeError(Case::duplicateItemID, {}, itemID.rawValue(), "duplicateItemID: item " + itemID.rawValue());
}

// The envelope ID takes the place of the item ID; the case tells a reader of recordID() which of
// the two it holds.
CloudKitSnapshotExchangeError CloudKitSnapshotExchangeError::duplicateKeyEnvelopeID(const KeyEnvelopeID& keyEnvelopeID) {
  return CloudKitSnapshotExchangeError(Case::duplicateKeyEnvelopeID, {}, keyEnvelopeID.rawValue(),
               "duplicateKeyEnvelopeID: key envelope " + keyEnvelopeID.rawValue());
}

}  // namespace kestrova

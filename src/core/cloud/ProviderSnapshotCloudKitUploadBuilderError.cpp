/*
 * Composes the message for each reason a snapshot or its key material is refused. Equality
 * compares this text as well as the case, so errors about different items differ, and rewording a
 * message changes what compares equal.
 */
#include "core/cloud/ProviderSnapshotCloudKitUploadBuilderError.h"

namespace kestrova {

using Error = ProviderSnapshotCloudKitUploadBuilderError;

Error Error::missingRoot(const RootID& rootID) {
  return Error(Case::missingRoot, "ProviderSnapshot root " + rootID.rawValue() + " is missing");
}

Error Error::missingCachedContent(const ItemID& itemID) {
  return Error(Case::missingCachedContent,
               "ProviderSnapshot item " + itemID.rawValue() + " is materialized but has no cached content");
}

Error Error::missingContentHash(const ItemID& itemID) {
  return Error(Case::missingContentHash,
               "ProviderSnapshot item " + itemID.rawValue() + " is materialized but has no content hash");
}

// The subject brings its own kind word: "item I1" with "empty name" gives "ProviderSnapshot item
// I1 cannot become a record: empty name".
Error Error::invalidRecordValue(const std::string& subject, const std::string& reason) {
  return Error(Case::invalidRecordValue, "ProviderSnapshot " + subject + " cannot become a record: " + reason);
}

Error Error::invalidKeyMaterial(const std::string& lacking) {
  return Error(Case::invalidKeyMaterial, "Root key material needs " + lacking);
}

}  // namespace kestrova

/*
 * Turns lists of values into root and item IDs, with stableID doing the hashing for each maker. A
 * root path gives the root ID, which then leads the values of the item IDs made under that root.
 * Changing a prefix, a literal or the order of values changes the resulting IDs, so they would no
 * longer match ones already stored.
 */
#include "core/snapshot/ProviderItemIdentity.h"

#include "platform/crypto/Sha256.h"
#include "platform/encoding/Hex.h"
#include "platform/encoding/Uuid.h"

namespace kestrova {

std::string ProviderItemIdentity::stableID(std::string_view prefix, const std::vector<std::string>& values) {
  std::string joined;
  for (std::size_t index = 0; index < values.size(); ++index) {
    // Separators go between values, so {"ab", "c"} and {"a", "bc"} hash differently, and an empty
    // value still counts.
    if (index > 0) joined += '\x1F';
    joined += values[index];
  }
  const auto digest = Sha256::hash(std::string_view(joined));
  return std::string(prefix) + "-" + Hex::encode(ByteView(digest.data(), digest.size()));
}

RootID ProviderItemIdentity::rootID(const std::string& rootPath) { return RootID(stableID("root", {rootPath})); }

ItemID ProviderItemIdentity::rootItemID(const RootID& rootID) {
  return ItemID(stableID("item", {rootID.rawValue(), "/"}));
}

ItemID ProviderItemIdentity::legacyPathItemID(const RootID& rootID, const std::string& relativePath) {
  return ItemID(stableID("item", {rootID.rawValue(), relativePath}));
}

ItemID ProviderItemIdentity::newFileSystemItemID(const RootID& rootID, const std::string& fileKey,
                                                 const std::optional<std::string>& birth) {
  // The UUID makes two calls with equal arguments differ, so the caller has to keep the result.
  return ItemID(stableID("item", {rootID.rawValue(), "fs", fileKey, birth.value_or(""), Uuid::random().uuidString()}));
}

ItemID ProviderItemIdentity::createdItemID(const RootID& rootID, const std::string& relativePath,
                                           const std::unordered_set<ItemID>& existingIDs) {
  // The set is only read: until the caller adds the returned ID, the same path gives the same ID
  // again.
  ItemID candidate = legacyPathItemID(rootID, relativePath);
  for (std::uint64_t attempt = 1; existingIDs.contains(candidate); ++attempt) {
    candidate = ItemID(stableID(
        "item", {rootID.rawValue(), relativePath, "created", std::to_string(attempt), Uuid::random().uuidString()}));
  }
  return candidate;
}

// Without randomness: the same candidate and attempt give the same ID, and whether it is free is
// left to the caller.
ItemID ProviderItemIdentity::collisionItemID(const ItemID& candidate, int attempt) {
  return ItemID(stableID("item", {candidate.rawValue(), "collision", std::to_string(attempt)}));
}

}  // namespace kestrova

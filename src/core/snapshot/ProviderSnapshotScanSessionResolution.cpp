#include "core/snapshot/ProviderItemIdentity.h"
#include "core/snapshot/ProviderSnapshotScanSession.h"
#include "platform/process/ExitMemory.h"

namespace kestrova {

std::vector<ItemID> ProviderSnapshotScanSession::resolve(const std::vector<ScannedEntry>& entries,
                                                         const ScanRootContext& context,
                                                         const PathClaimScope& pathClaimScope) {
  std::vector<std::optional<ItemID>> resolved(entries.size());
  const auto give = [&](std::size_t index, const ItemID& itemID) {
    resolved[index] = itemID;
    claimed_.insert(itemID);
  };

  // A stop is heard at every entry of each pass: new IDs for a million entries take seconds.
  const ExitMemory::OnUnwind leftOnStop(resolved);

  // 1. By disk identity, through the identity file: survives renames and moves.
  for (std::size_t index = 0; index < entries.size(); ++index) {
    throwIfStopped();
    const ScannedEntry& entry = entries[index];
    if (!entry.identity) continue;
    const auto stored = identity_.entries.find(context.rootID.rawValue() + "|" + entry.identity->key);
    if (stored == identity_.entries.end()) continue;
    const ProviderItemIdentityEntries::Stored& record = stored->second;
    // A different birth means the inode number now belongs to another file.
    if (record.birth && entry.identity->birth && *record.birth != *entry.identity->birth) continue;
    ItemID recordID(std::string(record.itemID));
    if (claimed_.contains(recordID)) continue;
    if (previous_) {
      const auto previousItem = previousByID_.find(recordID.rawValue());
      if (previousItem == previousByID_.end() || previousItem->second->kind != entry.kind ||
          previousItem->second->rootID != context.rootID) {
        continue;
      }
    }
    give(index, recordID);
  }

  // 2. By the previous snapshot's item at the same path.
  for (std::size_t index = 0; index < entries.size(); ++index) {
    throwIfStopped();
    if (resolved[index]) continue;
    const ScannedEntry& entry = entries[index];
    const auto previousItem = context.previousItemByRelativePath.find(entry.relativePath);
    if (previousItem == context.previousItemByRelativePath.end()) continue;
    const ProviderItemSnapshot& candidate = *previousItem->second;
    if (candidate.kind != entry.kind || claimed_.contains(candidate.itemID) || !pathClaimScope(candidate)) continue;
    give(index, candidate.itemID);
  }

  // 3. A new ID. Without a disk identity the path ID is reused for a previous item of the same kind,
  // which keeps the IDs of items first recorded by path.
  for (std::size_t index = 0; index < entries.size(); ++index) {
    throwIfStopped();
    if (resolved[index]) continue;
    const ScannedEntry& entry = entries[index];
    ItemID candidate = entry.identity ? ProviderItemIdentity::newFileSystemItemID(context.rootID, entry.identity->key,
                                                                                  entry.identity->birth)
                                      : ProviderItemIdentity::legacyPathItemID(context.rootID, entry.relativePath);
    for (int attempt = 1;; ++attempt) {
      const auto previousItem = previousByID_.find(candidate.rawValue());
      const bool collides =
          claimed_.contains(candidate) ||
          (previousItem != previousByID_.end() && (entry.identity || previousItem->second->kind != entry.kind));
      if (!collides) break;
      candidate = ProviderItemIdentity::collisionItemID(candidate, attempt);
    }
    give(index, candidate);
  }

  std::vector<ItemID> itemIDs;
  itemIDs.reserve(resolved.size());
  for (auto& itemID : resolved) itemIDs.push_back(std::move(*itemID));
  return itemIDs;
}

bool ProviderSnapshotScanSession::isKnownExistingFolder(const std::string& relativePath,
                                                        const ScanRootContext& context) const {
  if (relativePath.empty()) return true;
  const auto previousItem = context.previousItemByRelativePath.find(relativePath);
  if (previousItem == context.previousItemByRelativePath.end() || previousItem->second->kind != ItemKind::folder) {
    return false;
  }
  std::error_code error;
  const auto status = FileStatus::read(context.url / relativePath, true, error);
  return status && status->type == FileType::directory;
}

}  // namespace kestrova

/*
 * Turns an upload's records into payloads, and fetched payloads back into a hydrated snapshot
 * folder. Both hydrating calls end in downloadAndHydrate, which makes a staging folder, has
 * download decode, check and stage the content, and passes the result to the hydrator. The upload
 * path first saves, then fetches by the names the save returned, so what is hydrated comes from
 * the fetch and not from the upload. Inside download the lookup maps point into the record lists,
 * so the lists must be complete before the maps are built and sorted only after the last lookup.
 */
#include "core/cloud/CloudKitSnapshotExchange.h"

#include <algorithm>
#include <map>
#include <numeric>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "core/cloud/CloudKitSnapshotExchangeError.h"
#include "platform/diagnostics/Precondition.h"
#include "platform/encoding/Uuid.h"
#include "platform/unicode/UnicodeCollator.h"

namespace kestrova {
namespace {
using RecordType = CloudKitSchema::RecordType;

// A hidden folder beside the target, on its file system so staged files move in by rename; removed
// with everything in it when the download ends, however it ends.
class StagingFolder {
 public:
  // A bare target such as "snap" has no parent path, so "." stands in for it. The target
  // "/data/snap" gives "/data/.snap.download-" followed by a random UUID, so two downloads to one
  // target get separate folders.
  explicit StagingFolder(const std::filesystem::path& target) {
    const std::filesystem::path parent = target.parent_path().empty() ? "." : target.parent_path();
    std::filesystem::create_directories(parent);
    path_ = parent / ("." + target.filename().string() + ".download-" + Uuid::random().uuidString());
    // A false result means the directory was already there. Throwing from the constructor means
    // the destructor does not run, so a folder this object did not make is not deleted.
    if (!std::filesystem::create_directory(path_)) {
      throw std::system_error(std::make_error_code(std::errc::file_exists), "staging folder " + path_.string());
    }
    // The staged files hold plaintext, so the folder is open to its owner alone before the first
    // one is written.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all);
  }
  ~StagingFolder() {
    // The error_code overload reports failure without throwing; an exception leaving the
    // destructor would end the program. A folder that cannot be removed stays behind unreported.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  // A copy would remove the same folder a second time, perhaps while the other object still uses
  // it.
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace

CloudKitSnapshotExchange::CloudKitSnapshotExchange(CloudKitSnapshotDatabase& database,
                                                   MaterializeContent materializeContent)
    : database_(&database), materializeContent_(std::move(materializeContent)) {}

// One object is kept under both pointers: database_ serves saving and fetching by name,
// queryDatabase_ fetching by type. The other constructor leaves queryDatabase_ null, which
// fetchAndHydrate checks.
CloudKitSnapshotExchange::CloudKitSnapshotExchange(CloudKitSnapshotQueryDatabase& database,
                                                   MaterializeContent materializeContent)
    : database_(&database), queryDatabase_(&database), materializeContent_(std::move(materializeContent)) {}

CloudKitSnapshotExchange::MaterializeContent CloudKitSnapshotExchange::ignoringKeyEnvelope(
    std::function<void(const BlobRecord& blob, const ItemRecord& item, const std::filesystem::path& file)> open) {
  // The closure owns `open` and passes on only the blob and the item, so a blob whose key envelope
  // was not found still reaches `open`.
  return [open = std::move(open)](const CloudKitBlobMaterializationContext& context, const std::filesystem::path& file) {
    open(context.blob, context.item, file);
  };
}

std::vector<CloudRecordPayload> CloudKitSnapshotExchange::payloads(const CloudKitSnapshotUpload& upload) const {
  std::vector<CloudRecordPayload> out;
  out.reserve(upload.roots.size() + upload.items.size() + upload.blobs.size() + upload.keyEnvelopes.size());
  for (const auto& record : upload.roots) out.push_back(mapper_.payload(record));
  for (const auto& record : upload.items) out.push_back(mapper_.payload(record));
  for (const auto& record : upload.blobs) out.push_back(mapper_.payload(record));
  for (const auto& record : upload.keyEnvelopes) out.push_back(mapper_.payload(record));
  return out;
}

std::vector<ItemRecord> CloudKitSnapshotExchange::sortedForExchange(std::vector<ItemRecord> items) {
  // Collation keys are built once per item rather than once per comparison.
  std::vector<std::string> nameKeys;
  nameKeys.reserve(items.size());
  for (const auto& item : items) nameKeys.push_back(UnicodeCollator::sortKey(item.name));
  std::vector<std::size_t> order(items.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Sorts positions, not items, so that nameKeys stays in step with items. For "b" under P2, "a"
  // under P1 and a parentless "z", the order becomes 2, 1, 0.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t left, std::size_t right) {
    const auto& leftParent = items[left].parentID;
    const auto& rightParent = items[right].parentID;
    // Exactly one of the two has a parent here; the left goes first if it is the one without.
    if (leftParent.has_value() != rightParent.has_value()) return !leftParent.has_value();
    if (leftParent && *leftParent != *rightParent) return leftParent->rawValue() < rightParent->rawValue();
    return nameKeys[left] < nameKeys[right];
  });
  std::vector<ItemRecord> sorted;
  sorted.reserve(items.size());
  // Each position occurs once in order, so no item is moved from twice.
  for (const std::size_t index : order) sorted.push_back(std::move(items[index]));
  return sorted;
}

CloudKitSnapshotDownload CloudKitSnapshotExchange::download(const std::vector<CloudRecordPayload>& payloads,
                                                            const std::filesystem::path& stagingFolder) const {
  CloudKitSnapshotDownload result;
  std::vector<BlobRecord> blobs;
  for (const auto& payload : payloads) {
    switch (payload.recordType) {
      case RecordType::root:
        result.roots.push_back(mapper_.root(payload));
        break;
      case RecordType::item:
        result.items.push_back(mapper_.item(payload));
        break;
      case RecordType::blob:
        blobs.push_back(mapper_.blob(payload));
        break;
      case RecordType::keyEnvelope:
        result.keyEnvelopes.push_back(mapper_.keyEnvelope(payload));
        break;
      case RecordType::device:
      case RecordType::operation:
      case RecordType::tombstone:
      case RecordType::conflict:
        break;
    }
  }

  // A record's name is made from its type and ID, so one ID twice means the records disagree about
  // what the snapshot holds: neither is taken on trust.
  std::unordered_map<ItemID, const ItemRecord*> itemByID;
  // The map holds addresses inside result.items, which must not grow or be reordered while they
  // are in use. try_emplace keeps the first entry and returns false for a repeated ID.
  for (const auto& item : result.items) {
    if (!itemByID.try_emplace(item.itemID, &item).second) throw CloudKitSnapshotExchangeError::duplicateItemID(item.itemID);
  }
  std::unordered_map<KeyEnvelopeID, const KeyEnvelopeRecord*> envelopeByID;
  for (const auto& envelope : result.keyEnvelopes) {
    if (!envelopeByID.try_emplace(envelope.keyEnvelopeID, &envelope).second) {
      throw CloudKitSnapshotExchangeError::duplicateKeyEnvelopeID(envelope.keyEnvelopeID);
    }
  }

  // Sorting first makes the staged file numbers, and which blob fails first, independent of the
  // payload order of different items.
  std::stable_sort(blobs.begin(), blobs.end(), [](const BlobRecord& left, const BlobRecord& right) {
    return left.itemID.rawValue() < right.itemID.rawValue();
  });
  std::unordered_set<ItemID> staged;
  for (const auto& blob : blobs) {
    const auto item = itemByID.find(blob.itemID);
    if (item == itemByID.end()) throw CloudKitSnapshotExchangeError::blobMissingItem(blob.blobID, blob.itemID);
    // Checked before the closure runs, so no content is opened for a blob that disagrees with its
    // item.
    if (item->second->contentHash != blob.contentHash) throw CloudKitSnapshotExchangeError::blobMissingContentHash(blob.blobID, blob.itemID);
    // A missing envelope is no error here: the closure receives nullopt and decides whether it can
    // do without one.
    const auto envelope = envelopeByID.find(blob.keyEnvelopeID);
    CloudKitBlobMaterializationContext context{
        blob, *item->second,
        envelope == envelopeByID.end() ? std::nullopt : std::optional<KeyEnvelopeRecord>(*envelope->second)};
    // Named by position, never by an ID a record chose.
    const std::filesystem::path file = stagingFolder / (std::to_string(result.stagedContents.size()) + ".bin");
    // The entry is added only after the closure returns, so the list names finished files only,
    // and its size is the next file's number: 0.bin, then 1.bin. Two blobs of one item get two
    // files and two entries.
    materializeContent_(context, file);
    result.stagedContents.push_back(StagedProviderFileContent{blob.itemID, file});
    staged.insert(blob.itemID);
  }

  // Needs the complete staged set, so it follows the blob loop. Items that are not files, or are
  // in another sync state, may lack a blob.
  for (const auto& item : result.items) {
    if (item.kind == ItemKind::file && item.syncState == SyncState::materialized && !staged.contains(item.itemID)) {
      throw CloudKitSnapshotExchangeError::missingBlobForMaterializedFile(item.itemID);
    }
  }

  std::stable_sort(result.roots.begin(), result.roots.end(), [](const RootRecord& left, const RootRecord& right) {
    return UnicodeCollator::compare(left.displayName, right.displayName) < 0;
  });
  // Moving the items away ends the use of the addresses in itemByID; no lookup may come after this
  // point.
  result.items = sortedForExchange(std::move(result.items));
  // Reordering in place changes which envelope each address in envelopeByID refers to, so this too
  // must follow the blob loop.
  std::stable_sort(result.keyEnvelopes.begin(), result.keyEnvelopes.end(),
                   [](const KeyEnvelopeRecord& left, const KeyEnvelopeRecord& right) {
                     return left.keyEnvelopeID.rawValue() < right.keyEnvelopeID.rawValue();
                   });
  return result;
}

CloudKitSnapshotExchangeResult CloudKitSnapshotExchange::downloadAndHydrate(
    const std::vector<CloudRecordPayload>& fetched, const std::filesystem::path& directory, Date generatedAt) const {
  // Must live until hydrateStaged has returned, because the staged contents only name files in
  // this folder.
  const StagingFolder staging(directory);
  const CloudKitSnapshotDownload downloaded = download(fetched, staging.path());
  ProviderSnapshot snapshot = ProviderSnapshotHydrator::hydrateStaged(downloaded.roots, downloaded.items,
                                                                      downloaded.stagedContents, directory, generatedAt);
  // The saved names start empty; uploadFetchAndHydrate fills them in afterwards.
  return CloudKitSnapshotExchangeResult{{}, sortedRecordNames(fetched), std::move(snapshot)};
}

CloudKitSnapshotExchangeResult CloudKitSnapshotExchange::uploadFetchAndHydrate(const CloudKitSnapshotUpload& upload,
                                                                             const std::filesystem::path& directory,
                                                                             Date generatedAt,
                                                                             std::stop_token stop) const {
  KESTROVA_PRECONDITION(database_ != nullptr, "saving needs a database");
  const std::vector<CloudRecordPayload> saved = database_->save(payloads(upload), stop);
  std::vector<std::string> savedNames;
  savedNames.reserve(saved.size());
  for (const auto& payload : saved) savedNames.push_back(payload.recordName);
  // Fetched before the names are sorted: payloads come back in the order of the names, and that
  // order decides which duplicate or missing blob download reports first.
  const std::vector<CloudRecordPayload> fetched = database_->fetch(savedNames, stop);
  CloudKitSnapshotExchangeResult result = downloadAndHydrate(fetched, directory, generatedAt);
  std::sort(savedNames.begin(), savedNames.end());
  result.savedRecordNames = std::move(savedNames);
  return result;
}

CloudKitSnapshotExchangeResult CloudKitSnapshotExchange::fetchAndHydrate(
    const std::vector<RecordType>& recordTypes, const std::filesystem::path& directory, Date generatedAt,
    std::stop_token stop) const {
  KESTROVA_PRECONDITION(queryDatabase_ != nullptr, "fetching by type needs a query database");
  // The query returns payloads by record name, so "first in payload order" in download's errors
  // means first by name here.
  return downloadAndHydrate(queryDatabase_->fetch(recordTypes, stop), directory, generatedAt);
}

}  // namespace kestrova

#include "agent/index/IndexListingCommitter.h"

#include <map>
#include <set>

#include "agent/index/IndexWorkStopped.h"
#include "core/v3/V3SortKey.h"
#include "platform/crypto/SecureRandom.h"
#include "platform/encoding/Hex.h"
#include "platform/unicode/UnicodeText.h"

namespace kestrova {

namespace {

const char* const parkMovingRowSQL = "UPDATE items SET name = '/' || rowid WHERE rowid = ?";
const char* const parkGoneRowSQL = "UPDATE items SET name = '/' || rowid, file_key = NULL WHERE rowid = ?";
const char* const freeFileKeySQL = "UPDATE items SET file_key = NULL WHERE root_id = ? AND file_key = ? AND rowid != ?";
const char* const insertEntrySQL =
    "INSERT INTO items(item_id, root_id, parent_rowid, name, sort_key, kind, size, mtime, content_hash,\n"
    "  generation, seq, file_key, birth, version_seq, listed_at)\n"
    "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
const char* const updateClaimedRowSQL =
    "UPDATE items SET parent_rowid = ?, name = ?, sort_key = ?, kind = ?, size = ?, mtime = ?, content_hash = ?,\n"
    "  generation = ?, file_key = ?, birth = ? WHERE rowid = ?";
const char* const stampListedSQL = "UPDATE items SET listed_at = ? WHERE rowid = ?";
const char* const stampFirstListingSQL = "UPDATE items SET listed_at = ?, version_seq = ? WHERE rowid = ?";
const char* const stampFoldedChildSQL = "UPDATE items SET seq = ? WHERE rowid = ?";
const char* const stampFoldedFolderSQL = "UPDATE items SET version_seq = ? WHERE rowid = ?";

// Texts are equal under canonical equivalence.
bool sameText(std::string_view left, std::string_view right) {
  return left == right || UnicodeText::nfc(left) == UnicodeText::nfc(right);
}

bool sameOptionalText(const std::optional<std::string>& left, const std::optional<std::string>& right) {
  if (!left || !right) return !left && !right;
  return sameText(*left, *right);
}

// What decides whether a change is worth a journal record: for a file its name, size, content
// hash and mtime; for a folder or package its name and kind. Names compare byte for byte: a name
// renamed into another normalization form is another name on disk, which phones must learn.
struct Signature {
  std::string name;
  V3ItemKind kind;
  std::int64_t size = 0;
  std::string contentHash;
  std::int64_t mtime = 0;

  bool operator==(const Signature& other) const {
    if (kind != other.kind || name != other.name) return false;
    if (kind != V3ItemKind::file) return true;
    return size == other.size && sameText(contentHash, other.contentHash) && mtime == other.mtime;
  }
};

IndexFolderPath childPath(const IndexFolderPath& folder, const std::string& name) {
  IndexFolderPath child = folder;
  child.components.push_back(name);
  return child;
}

}  // namespace

IndexListingCommitter::IndexListingCommitter(SQLiteItemIndex& index, const Clock& clock)
    : index_(index), clock_(clock), planner_(index) {}

ItemID IndexListingCommitter::nextItemID() {
  constexpr std::size_t idBytes = 32;
  constexpr std::size_t idsPerDraw = 256;
  if (randomUsed_ + idBytes > randomPool_.size()) {
    randomPool_.resize(idBytes * idsPerDraw);
    SecureRandom::fill(randomPool_.data(), randomPool_.size());
    randomUsed_ = 0;
  }
  const ByteView bytes(randomPool_.data() + randomUsed_, idBytes);
  randomUsed_ += idBytes;
  return ItemID("item-" + Hex::encode(bytes));
}

void IndexListingCommitter::commitBatch(const IndexFolderListings& listings, const IndexMatch& match,
                                        const SQLiteItemIndex::FolderRowCache& pathRows,
                                        const IndexFolderPathSet& forced, const SQLiteItemIndex::MetaPairs& meta,
                                        IndexBatchReport& report, const std::atomic<bool>* stop) {
  report.foldersListed += static_cast<int>(listings.size());
  const std::int64_t now = dates::wholeSecondsSince1970(clock_.now());
  IndexRowForPath rowForPath;
  for (const auto& [path, row] : pathRows) {
    if (row) rowForPath.emplace(path, row->rowID);
  }
  std::unordered_set<std::string> keysWritten;

  const auto chunks = planner_.transactionPlan(listings, match, rowForPath);
  const bool verificationNeeded = report.verificationNeeded;
  const auto writeMeta = [&] {
    index_.storeMetaPairs(meta);
    if (verificationNeeded) index_.writer().setMeta("verification_needed", "1");
  };

  if (chunks.empty()) {
    if (!meta.empty() || verificationNeeded) {
      index_.write(writeMeta);
      report.transactions += 1;
    }
    return;
  }
  for (std::size_t at = 0; at < chunks.size(); ++at) {
    // write() rolls the chunk back and reloads the counters when it fails; earlier chunks stay.
    index_.write([&] {
      commitChunk(chunks[at], listings, match, forced, now, rowForPath, keysWritten, report, stop);
      if (at + 1 == chunks.size()) writeMeta();
    });
    report.transactions += 1;
  }
}

// One commitChunk call: its inputs, the writer's handles and what it gathers on the way.
struct IndexListingCommitter::ChunkWrite {
  const std::vector<IndexFolderPath>& chunk;
  const IndexFolderListings& listings;
  const IndexMatch& match;
  const IndexFolderPathSet& forced;
  const std::int64_t now;
  IndexRowForPath& rowForPath;
  std::unordered_set<std::string>& keysWritten;
  IndexDatabase& db;
  IndexView view;
  const std::atomic<bool>* stop;
  std::vector<IndexItemRow> goneRows;
  std::vector<IndexPendingRecord> records;

  // Throws IndexWorkStopped once the stop reads true; the chunk's transaction then rolls back.
  void throwIfStopped() const {
    if (stop != nullptr && stop->load(std::memory_order_relaxed)) throw IndexWorkStopped();
  }

  const std::map<int, IndexItemRow>* claimsOf(const IndexFolderPath& path) const {
    const auto found = match.claims.find(path);
    return found == match.claims.end() ? nullptr : &found->second;
  }
};

void IndexListingCommitter::commitChunk(const std::vector<IndexFolderPath>& chunk, const IndexFolderListings& listings,
                                        const IndexMatch& match, const IndexFolderPathSet& forced, std::int64_t now,
                                        IndexRowForPath& rowForPath, std::unordered_set<std::string>& keysWritten,
                                        IndexBatchReport& report, const std::atomic<bool>* stop) {
  ChunkWrite write{chunk, listings, match, forced, now, rowForPath, keysWritten, index_.writer(), index_.writerView(),
                   stop, {}, {}};
  collectGoneRows(write);
  parkChangingRows(write);
  for (const auto& path : chunk) {
    write.throwIfStopped();
    writeFolderEntries(write, path);
  }
  deleteGoneRows(write);
  writeRecords(write.records, report);
}

void IndexListingCommitter::collectGoneRows(ChunkWrite& write) {
  for (const auto& path : write.chunk) {
    if (const auto gone = write.match.gone.find(path); gone != write.match.gone.end()) {
      write.goneRows.insert(write.goneRows.end(), gone->second.begin(), gone->second.end());
    }
  }
}

// Park first, so that no name or file key is still taken when the entries are written.
void IndexListingCommitter::parkChangingRows(ChunkWrite& write) {
  std::set<std::int64_t> moving;
  for (const auto& path : write.chunk) {
    const auto* claims = write.claimsOf(path);
    if (claims == nullptr) continue;
    const auto& entries = write.listings.at(path);
    // A folder without a row yet (created in this chunk) takes every claimed row from elsewhere.
    const auto folderRow = write.rowForPath.find(path);
    for (const auto& [entryIndex, row] : *claims) {
      const IndexDiskEntry& entry = entries.at(static_cast<std::size_t>(entryIndex));
      const bool sameParent = folderRow == write.rowForPath.end() ? !row.parentRowID
                                                                  : row.parentRowID == folderRow->second;
      if (row.name != entry.name || !sameParent) moving.insert(row.rowID);
    }
  }
  for (const std::int64_t rowID : moving) {
    write.throwIfStopped();
    write.db.run(parkMovingRowSQL, {rowID});
  }
  for (const auto& row : write.goneRows) {
    write.throwIfStopped();
    write.db.run(parkGoneRowSQL, {row.rowID});
  }
}

// Writes every entry of one listed folder into a row of its own or the row it claimed, then stamps
// the folder as listed. A folder without a row, or whose row is no folder, writes nothing.
void IndexListingCommitter::writeFolderEntries(ChunkWrite& write, const IndexFolderPath& path) {
  const auto folderRowID = write.rowForPath.find(path);
  if (folderRowID == write.rowForPath.end()) return;
  const auto folder = write.view.row(folderRowID->second);
  if (!folder || !folder->isFolderLike()) return;
  const bool firstListing = !folder->listedAt || write.forced.contains(path);
  const auto* claims = write.claimsOf(path);
  const auto& entries = write.listings.at(path);

  for (std::size_t at = 0; at < entries.size(); ++at) {
    // One folder may hold a hundred thousand files: the stop is heard at each of them.
    write.throwIfStopped();
    const IndexDiskEntry& entry = entries[at];
    const int entryIndex = static_cast<int>(at);
    const IndexItemRow* claimed = nullptr;
    if (claims != nullptr) {
      if (const auto found = claims->find(entryIndex); found != claims->end()) claimed = &found->second;
    }
    if (entry.fileKey) takeFileKey(write, *folder, path, entryIndex, *entry.fileKey, claimed);
    const std::int64_t entryRowID = claimed == nullptr ? insertEntry(write, *folder, entry, firstListing)
                                                       : updateClaimedRow(write, *folder, entry, *claimed);
    if (entry.kind != V3ItemKind::file) write.rowForPath[childPath(path, entry.name)] = entryRowID;
  }

  if (firstListing) {
    write.db.run(stampFirstListingSQL, {write.now, index_.highWater(), folder->rowID});
  } else {
    write.db.run(stampListedSQL, {write.now, folder->rowID});
  }
}

// Frees `key` from any other row of the root when another row may hold it, so the entry's row can
// take it.
void IndexListingCommitter::takeFileKey(ChunkWrite& write, const IndexItemRow& folder, const IndexFolderPath& path,
                                        int entryIndex, const std::string& key, const IndexItemRow* claimed) {
  // A key already written in this batch sits on that entry's row now, whatever the claimed row
  // held when it was matched (two hard links of one file), so it is freed then too.
  const bool claimedHoldsKey = claimed != nullptr && claimed->fileKey == key;
  const bool writtenBefore = write.keysWritten.contains(key);
  if ((!claimedHoldsKey || writtenBefore) &&
      (writtenBefore || write.match.keyHeld.contains(IndexEntryRef{path, entryIndex}))) {
    write.db.run(freeFileKeySQL, {folder.rootID.rawValue(), key, claimed != nullptr ? claimed->rowID : -1});
  }
  write.keysWritten.insert(key);
}

// A new row for an unclaimed entry; a created record unless the folder is listed for the first time.
std::int64_t IndexListingCommitter::insertEntry(ChunkWrite& write, const IndexItemRow& folder,
                                                const IndexDiskEntry& entry, bool firstListing) {
  const ItemID itemID = nextItemID();
  const std::int64_t highWater = index_.highWater();
  write.db.run(insertEntrySQL,
               {itemID.rawValue(), folder.rootID.rawValue(), folder.rowID, entry.name,
                V3SortKey::make(entry.name, entry.kind), IndexItemRow::kindCode(entry.kind), entry.size, entry.mtime,
                nullptr, std::int64_t{1}, highWater, IndexValue::optionalText(entry.fileKey),
                IndexValue::optionalText(entry.birth), highWater,
                entry.kind == V3ItemKind::package ? IndexValue(write.now) : IndexValue(nullptr)});
  const std::int64_t entryRowID = write.db.lastInsertRowID();
  if (!firstListing) {
    write.records.push_back({V3ChangeOp::created, itemID, entryRowID, folder.rowID, std::nullopt});
  }
  return entryRowID;
}

// The claimed row takes the entry's facts when anything it records changed; a move or a changed
// signature raises its generation and gets a record.
std::int64_t IndexListingCommitter::updateClaimedRow(ChunkWrite& write, const IndexItemRow& folder,
                                                     const IndexDiskEntry& entry, const IndexItemRow& row) {
  const bool parentChanged = row.parentRowID != folder.rowID;
  const bool bothFiles = row.kind == V3ItemKind::file && entry.kind == V3ItemKind::file;
  const std::optional<std::string> keptHash =
      bothFiles && row.size == entry.size && row.mtime == entry.mtime ? row.contentHash : std::nullopt;
  const Signature before{row.name, row.kind, row.size, row.contentHash.value_or(""), row.mtime};
  const Signature after{entry.name, entry.kind, entry.size, keptHash.value_or(""), entry.mtime};
  const bool signatureChanged = !(before == after);
  const bool identityChanged = !sameOptionalText(row.fileKey, entry.fileKey) ||
                               !sameOptionalText(row.birth, entry.birth) || row.mtime != entry.mtime;

  if (signatureChanged || parentChanged || identityChanged) {
    const std::int64_t generation = signatureChanged || parentChanged ? row.generation + 1 : row.generation;
    write.db.run(updateClaimedRowSQL,
                 {folder.rowID, entry.name, V3SortKey::make(entry.name, entry.kind),
                  IndexItemRow::kindCode(entry.kind), entry.size, entry.mtime, IndexValue::optionalText(keptHash),
                  generation, IndexValue::optionalText(entry.fileKey), IndexValue::optionalText(entry.birth),
                  row.rowID});
  }
  if (parentChanged) {
    write.records.push_back({V3ChangeOp::moved, row.itemID, row.rowID, folder.rowID, row.parentRowID});
  } else if (signatureChanged) {
    write.records.push_back({V3ChangeOp::updated, row.itemID, row.rowID, folder.rowID, std::nullopt});
  }
  return row.rowID;
}

void IndexListingCommitter::deleteGoneRows(ChunkWrite& write) {
  for (const auto& gone : write.goneRows) {
    write.throwIfStopped();
    // Absent when an earlier delete of this chunk already took it with its folder.
    const auto row = write.view.row(gone.rowID);
    if (!row) continue;
    index_.deleteSubtree(row->rowID);
    write.records.push_back({V3ChangeOp::deleted, row->itemID, std::nullopt, row->parentRowID, std::nullopt});
  }
}

void IndexListingCommitter::writeRecords(const std::vector<IndexPendingRecord>& records, IndexBatchReport& report) {
  IndexDatabase& db = index_.writer();
  IndexView view = index_.writerView();

  std::map<std::int64_t, int> countByParent;
  for (const auto& record : records) {
    if (record.op != V3ChangeOp::moved && record.parentRowID) countByParent[*record.parentRowID] += 1;
  }
  // Moves are never folded: a phone must learn where an item went.
  std::map<std::int64_t, std::vector<std::int64_t>> foldedChildren;  // busy folder -> folded child rows
  for (const auto& [parent, count] : countByParent) {
    if (count > index_.configuration().burstThreshold && view.row(parent)) foldedChildren.emplace(parent, std::vector<std::int64_t>{});
  }

  for (const auto& record : records) {
    switch (record.op) {
      case V3ChangeOp::created: report.created += 1; break;
      case V3ChangeOp::updated: report.updated += 1; break;
      case V3ChangeOp::moved: report.moved += 1; break;
      case V3ChangeOp::deleted: report.deleted += 1; break;
      case V3ChangeOp::folderChanged: break;
    }
    if (record.op != V3ChangeOp::moved && record.parentRowID) {
      if (const auto busy = foldedChildren.find(*record.parentRowID); busy != foldedChildren.end()) {
        if (record.rowID) busy->second.push_back(*record.rowID);
        continue;
      }
    }
    // A row deleted later in the same chunk gets no record of its own.
    const bool write = record.op == V3ChangeOp::deleted || (record.rowID && view.row(*record.rowID));
    if (!write) continue;
    index_.writeRecord(record.op, record.itemID, record.rowID, record.parentRowID, record.previousParentRowID);
    report.recordsWritten += 1;
  }

  for (const auto& [folderRowID, children] : foldedChildren) {
    const std::int64_t seq = index_.highWater() + 1;
    // The index issues numbers from its in-memory mark; storing the new mark and reloading it is
    // how a number is taken outside writeRecord, in the same transaction.
    db.setMeta("high_water_seq", std::to_string(seq));
    index_.loadState();
    for (const std::int64_t child : children) db.run(stampFoldedChildSQL, {seq, child});
    db.run(stampFoldedFolderSQL, {seq, folderRowID});
    const auto folder = view.row(folderRowID);
    if (!folder) continue;
    const auto parentID = view.itemIDOfRow(folder->parentRowID);
    index_.insertJournal(
        V3Change{
            .op = V3ChangeOp::folderChanged,
            .itemID = folder->itemID,
            .seq = seq,
            .parentID = parentID,
            .previousParentID = std::nullopt,
            .item = view.record(*folder, parentID),
        },
        clock_.now());
    report.recordsWritten += 1;
    report.foldedFolders += 1;
  }
}

}  // namespace kestrova

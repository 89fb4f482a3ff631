#include "agent/index/IndexListingCommitter.h"

#include <algorithm>
#include <cassert>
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
// The same insert for a plain new file written after other writers had the lock: a row one of them
// made under its name or with its file key wins (see insertEntry).
const char* const insertGivingWaySQL =
    "INSERT OR IGNORE INTO items(item_id, root_id, parent_rowid, name, sort_key, kind, size, mtime, content_hash,\n"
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

// What every transaction of one commitBatch call shares.
struct IndexListingCommitter::BatchWrite {
  const IndexFolderListings& listings;
  const IndexMatch& match;
  const IndexFolderPathSet& forced;
  const std::int64_t now;
  const std::atomic<bool>* stop;
  IndexRowForPath rowForPath;
  std::unordered_set<std::string> keysWritten;
  // Whether a writer other than this batch may have written since the batch was matched.
  bool othersWrote = false;

  // Throws IndexWorkStopped once the stop reads true; the transaction then rolls back.
  void throwIfStopped() const {
    if (stop != nullptr && stop->load(std::memory_order_relaxed)) throw IndexWorkStopped();
  }
};

// A folder whose plain new files a chunk's own transaction left for later ones.
struct IndexListingCommitter::LaterFolder {
  IndexFolderPath path;
  std::int64_t rowID = 0;
  bool firstListing = false;
  std::vector<int> entries;  // positions in the folder's listing, in name order
  std::size_t written = 0;   // of `entries`
};

// One chunk's own transaction: its folders, the writer's handles and what it gathers on the way.
struct IndexListingCommitter::ChunkWrite {
  BatchWrite& batch;
  const std::vector<IndexFolderPath>& chunk;
  IndexDatabase& db;
  IndexView view;
  const bool deferring;
  std::vector<LaterFolder>& later;
  std::vector<IndexItemRow> goneRows;
  std::vector<IndexPendingRecord> records;
  // (folder row, name) of every row this transaction parks: a new file of that name is no plain one.
  std::set<std::pair<std::int64_t, std::string>> parkedNames;

  void throwIfStopped() const { batch.throwIfStopped(); }

  const std::map<int, IndexItemRow>* claimsOf(const IndexFolderPath& path) const {
    const auto found = batch.match.claims.find(path);
    return found == batch.match.claims.end() ? nullptr : &found->second;
  }
};

void IndexListingCommitter::commitBatch(const IndexFolderListings& listings, const IndexMatch& match,
                                        const SQLiteItemIndex::FolderRowCache& pathRows,
                                        const IndexFolderPathSet& forced, const SQLiteItemIndex::MetaPairs& meta,
                                        IndexBatchReport& report, const std::atomic<bool>* stop) {
  // Held already by the caller; taken here too so that lending it out below is always this thread's to do.
  std::lock_guard guard(index_.lock());
  report.foldersListed += static_cast<int>(listings.size());
  BatchWrite batch{listings, match, forced, dates::wholeSecondsSince1970(clock_.now()), stop, {}, {}};
  for (const auto& [path, row] : pathRows) {
    if (row) batch.rowForPath.emplace(path, row->rowID);
  }

  const auto chunks = planner_.transactionPlan(listings, match, batch.rowForPath);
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
  const auto perTransaction =
      static_cast<std::size_t>(std::max(1, index_.configuration().entriesPerListingTransaction));
  // Every chunk's own transaction first, under the lock as the batch was matched: only the plain
  // new files, which no other writer's change can make wrong, are written after it was lent out.
  std::vector<LaterFolder> later;
  for (std::size_t at = 0; at < chunks.size(); ++at) {
    std::size_t entries = 0;
    for (const auto& path : chunks[at]) entries += listings.at(path).size();
    const bool deferring = entries > perTransaction;
    const std::size_t laterBefore = later.size();
    const bool lastWrite = at + 1 == chunks.size() && later.empty();
    // write() rolls the transaction back and reloads the counters when it fails; earlier ones stay.
    index_.write([&] {
      commitChunk(batch, chunks[at], deferring, later, report);
      if (lastWrite && later.size() == laterBefore) writeMeta();
    });
    report.transactions += 1;
  }
  if (later.empty()) return;

  // The log is folded into the database file as usual, by the commits themselves: the far larger
  // fold a bulk load lets build up would take seconds under the writer lock, which a change in
  // another folder would wait out. Many small folds cost the listing about as much in all.
  std::size_t next = 0;
  bool done = false;
  while (!done) {
    batch.othersWrote = index_.lock().letWaitersIn() || batch.othersWrote;
    index_.write([&] {
      done = writeLaterEntries(batch, later, next, report);
      if (done) writeMeta();
    });
    report.transactions += 1;
  }
}

void IndexListingCommitter::commitChunk(BatchWrite& batch, const std::vector<IndexFolderPath>& chunk, bool deferring,
                                        std::vector<LaterFolder>& later, IndexBatchReport& report) {
  assert(index_.lock().heldByThisThread());
  ChunkWrite write{batch, chunk, index_.writer(), index_.writerView(), deferring, later, {}, {}, {}};
  collectGoneRows(write);
  parkChangingRows(write);
  for (const auto& path : chunk) {
    write.throwIfStopped();
    writeFolderEntries(write, path);
  }
  deleteGoneRows(write);
  writeRecords(write.records, report);
}

bool IndexListingCommitter::writeLaterEntries(BatchWrite& batch, std::vector<LaterFolder>& later, std::size_t& next,
                                              IndexBatchReport& report) {
  assert(index_.lock().heldByThisThread());
  IndexDatabase& db = index_.writer();
  IndexView view = index_.writerView();
  const auto perTransaction =
      static_cast<std::size_t>(std::max(1, index_.configuration().entriesPerListingTransaction));
  std::vector<IndexPendingRecord> records;
  std::size_t written = 0;
  while (next < later.size() && written < perTransaction) {
    LaterFolder& folderLater = later[next];
    // Gone, or no folder any more: another writer deleted it (or a folder above it) while the lock
    // was lent out, and what is left of its listing has nowhere to go.
    const auto folder = view.row(folderLater.rowID);
    if (!folder || !folder->isFolderLike()) {
      ++next;
      continue;
    }
    const auto& entries = batch.listings.at(folderLater.path);
    while (folderLater.written < folderLater.entries.size() && written < perTransaction) {
      batch.throwIfStopped();
      const int entryIndex = folderLater.entries[folderLater.written];
      const IndexDiskEntry& entry = entries.at(static_cast<std::size_t>(entryIndex));
      if (entry.fileKey) takeFileKey(batch, db, *folder, folderLater.path, entryIndex, *entry.fileKey, nullptr);
      insertEntry(batch, db, *folder, entry, folderLater.firstListing, batch.othersWrote, records);
      ++folderLater.written;
      ++written;
    }
    if (folderLater.written < folderLater.entries.size()) break;
    // Its last entry is in: only now may a reader take it for listed.
    stampListed(batch, db, folder->rowID, folderLater.firstListing);
    ++next;
  }
  writeRecords(records, report);
  return next == later.size();
}

void IndexListingCommitter::collectGoneRows(ChunkWrite& write) {
  for (const auto& path : write.chunk) {
    if (const auto gone = write.batch.match.gone.find(path); gone != write.batch.match.gone.end()) {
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
    const auto& entries = write.batch.listings.at(path);
    // A folder without a row yet (created in this chunk) takes every claimed row from elsewhere.
    const auto folderRow = write.batch.rowForPath.find(path);
    for (const auto& [entryIndex, row] : *claims) {
      const IndexDiskEntry& entry = entries.at(static_cast<std::size_t>(entryIndex));
      const bool sameParent = folderRow == write.batch.rowForPath.end() ? !row.parentRowID
                                                                        : row.parentRowID == folderRow->second;
      if (row.name != entry.name || !sameParent) {
        moving.insert(row.rowID);
        if (write.deferring && row.parentRowID) write.parkedNames.emplace(*row.parentRowID, row.name);
      }
    }
  }
  for (const std::int64_t rowID : moving) {
    write.throwIfStopped();
    write.db.run(parkMovingRowSQL, {rowID});
  }
  for (const auto& row : write.goneRows) {
    write.throwIfStopped();
    write.db.run(parkGoneRowSQL, {row.rowID});
    if (write.deferring && row.parentRowID) write.parkedNames.emplace(*row.parentRowID, row.name);
  }
}

// Whether the entry is a plain new file, which a chunk written in several transactions leaves for
// the later ones: a file no row claimed, under a name that no row of the folder parked here held,
// with a file key no row held when the batch was matched. Nothing this transaction does depends on
// it, and it depends on nothing but its folder's row. `claims`: the folder's.
bool IndexListingCommitter::isPlainNewFile(const ChunkWrite& write, const IndexFolderPath& path,
                                           const std::map<int, IndexItemRow>* claims, std::int64_t folderRowID,
                                           int entryIndex, const IndexDiskEntry& entry) {
  if (entry.kind != V3ItemKind::file) return false;
  if (claims != nullptr && claims->contains(entryIndex)) return false;
  // Asked only when something is held or parked at all: most large listings hold neither.
  const auto& keyHeld = write.batch.match.keyHeld;
  if (entry.fileKey && !keyHeld.empty() && keyHeld.contains(IndexEntryRef{path, entryIndex})) return false;
  return write.parkedNames.empty() || !write.parkedNames.contains({folderRowID, entry.name});
}

// Writes every entry of one listed folder into a row of its own or the row it claimed, then stamps
// the folder as listed, unless plain new files of it are left for later (the last of them stamps
// it). A folder without a row, or whose row is no folder, writes nothing.
void IndexListingCommitter::writeFolderEntries(ChunkWrite& write, const IndexFolderPath& path) {
  BatchWrite& batch = write.batch;
  const auto folderRowID = batch.rowForPath.find(path);
  if (folderRowID == batch.rowForPath.end()) return;
  const auto folder = write.view.row(folderRowID->second);
  if (!folder || !folder->isFolderLike()) return;
  const bool firstListing = !folder->listedAt || batch.forced.contains(path);
  const auto* claims = write.claimsOf(path);
  const auto& entries = batch.listings.at(path);
  LaterFolder later{path, folder->rowID, firstListing, {}, 0};

  for (std::size_t at = 0; at < entries.size(); ++at) {
    // One folder may hold a hundred thousand files: the stop is heard at each of them.
    write.throwIfStopped();
    const IndexDiskEntry& entry = entries[at];
    const int entryIndex = static_cast<int>(at);
    if (write.deferring && isPlainNewFile(write, path, claims, folder->rowID, entryIndex, entry)) {
      later.entries.push_back(entryIndex);
      continue;
    }
    const IndexItemRow* claimed = nullptr;
    if (claims != nullptr) {
      if (const auto found = claims->find(entryIndex); found != claims->end()) claimed = &found->second;
    }
    if (entry.fileKey) takeFileKey(batch, write.db, *folder, path, entryIndex, *entry.fileKey, claimed);
    const std::int64_t entryRowID =
        claimed == nullptr ? *insertEntry(batch, write.db, *folder, entry, firstListing, false, write.records)
                           : updateClaimedRow(write, *folder, entry, *claimed);
    if (entry.kind != V3ItemKind::file) batch.rowForPath[childPath(path, entry.name)] = entryRowID;
  }

  if (!later.entries.empty()) {
    // Written in name order, the order of the folder's own indexes but for letter case, each
    // transaction's rows land on the pages where the one before left off rather than all over the
    // folder's range (a listing comes in the disk's own order).
    std::sort(later.entries.begin(), later.entries.end(), [&](int left, int right) {
      return entries[static_cast<std::size_t>(left)].name < entries[static_cast<std::size_t>(right)].name;
    });
    write.later.push_back(std::move(later));
    return;
  }
  stampListed(batch, write.db, folder->rowID, firstListing);
}

void IndexListingCommitter::stampListed(const BatchWrite& batch, IndexDatabase& db, std::int64_t folderRowID,
                                        bool firstListing) {
  if (firstListing) {
    db.run(stampFirstListingSQL, {batch.now, index_.highWater(), folderRowID});
  } else {
    db.run(stampListedSQL, {batch.now, folderRowID});
  }
}

// Frees `key` from any other row of the root when another row may hold it, so the entry's row can
// take it.
void IndexListingCommitter::takeFileKey(BatchWrite& batch, IndexDatabase& db, const IndexItemRow& folder,
                                        const IndexFolderPath& path, int entryIndex, const std::string& key,
                                        const IndexItemRow* claimed) {
  // A key already written in this batch sits on that entry's row now, whatever the claimed row
  // held when it was matched (two hard links of one file), so it is freed then too.
  const bool claimedHoldsKey = claimed != nullptr && claimed->fileKey == key;
  const bool writtenBefore = batch.keysWritten.contains(key);
  if ((!claimedHoldsKey || writtenBefore) &&
      (writtenBefore || batch.match.keyHeld.contains(IndexEntryRef{path, entryIndex}))) {
    db.run(freeFileKeySQL, {folder.rootID.rawValue(), key, claimed != nullptr ? claimed->rowID : -1});
  }
  batch.keysWritten.insert(key);
}

// A new row for an unclaimed entry; a created record unless the folder is listed for the first time.
std::optional<std::int64_t> IndexListingCommitter::insertEntry(BatchWrite& batch, IndexDatabase& db,
                                                               const IndexItemRow& folder, const IndexDiskEntry& entry,
                                                               bool firstListing, bool givingWay,
                                                               std::vector<IndexPendingRecord>& records) {
  const ItemID itemID = nextItemID();
  const std::int64_t highWater = index_.highWater();
  db.run(givingWay ? insertGivingWaySQL : insertEntrySQL,
         {itemID.rawValue(), folder.rootID.rawValue(), folder.rowID, entry.name,
          V3SortKey::make(entry.name, entry.kind), IndexItemRow::kindCode(entry.kind), entry.size, entry.mtime,
          nullptr, std::int64_t{1}, highWater, IndexValue::optionalText(entry.fileKey),
          IndexValue::optionalText(entry.birth), highWater,
          entry.kind == V3ItemKind::package ? IndexValue(batch.now) : IndexValue(nullptr)});
  // A row another writer made meanwhile under this name or with this key: that object is what the
  // disk holds now, the listing's is older.
  if (givingWay && db.changes() == 0) return std::nullopt;
  const std::int64_t entryRowID = db.lastInsertRowID();
  if (!firstListing) records.push_back({V3ChangeOp::created, itemID, entryRowID, folder.rowID, std::nullopt});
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

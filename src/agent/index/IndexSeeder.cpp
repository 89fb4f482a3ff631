/*
 * Carries the legacy snapshot, item identities and operation journal over into an index that holds
 * nothing of its own yet. seedIfNeeded takes the index lock, tests for a pristine index, loads all
 * three sources and only then opens the write transaction in which seed works. seed settles the
 * epoch and counters first, because the item rows and journal changes written later carry them. It
 * then walks each served root from parent to child, imports the journal and sets the marks that
 * end the pristine state. The index's memory is reloaded last, so that the report reads the new
 * values.
 */
#include "agent/index/IndexSeeder.h"

#include <deque>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "core/snapshot/ProviderSnapshotJournalMetadata.h"
#include "core/snapshot/ProviderSnapshotOperationQueue.h"
#include "core/v3/V3Epoch.h"
#include "core/v3/V3SortKey.h"
#include "platform/files/WholeFile.h"
#include "platform/json/Json.h"
#include "platform/unicode/UnicodeText.h"

namespace kestrova {

namespace {

// The parts of an identity entry that go into an item row. The file key is the entry's map key
// without the text up to the first bar.
struct SeedIdentity {
  std::string fileKey;
  std::optional<std::string> birth;
  std::optional<std::int64_t> generation;
};

std::int64_t count(IndexDatabase& db, std::string_view sql) {
  return db.first(sql, {}, [](const IndexRow& row) { return row.integer(0); }).value_or(0);
}

// Searches the whole items table, not one root, so it also finds root rows and items inserted
// earlier in the same seeding.
bool itemIDExists(IndexDatabase& db, const ItemID& itemID) {
  return db.first("SELECT 1 FROM items WHERE item_id = ?", {itemID.rawValue()}, [](const IndexRow&) { return true; })
      .has_value();
}

// Maps a deletion to a bare change without an item record and every other operation type to
// "updated" with a full record. The epoch passed in must be the one the index will use, since
// folder versions are built from it.
V3Change importedChange(const ProviderSnapshotSyncOperation& operation, const std::string& epoch) {
  V3Change change{
      .op = V3ChangeOp::updated,
      .itemID = operation.itemID,
      .seq = operation.sequence,
      .parentID = operation.parentID,
      .previousParentID = std::nullopt,
      .item = std::nullopt,
  };
  if (operation.type == OperationType::delete_) {
    change.op = V3ChangeOp::deleted;
    return change;
  }
  const V3ItemKind kind = v3ItemKind(operation.kind);
  // The operation's sequence serves as the record's sequence and as its folder version: operation
  // 15 on a folder or package gives the version (epoch, 15), while a file gets none.
  change.item = V3ItemRecord{
      .itemID = operation.itemID,
      .parentID = operation.parentID,
      .rootID = operation.rootID,
      .name = operation.name,
      .kind = kind,
      .size = operation.size,
      .modifiedAt = dates::wholeSecondsSince1970(operation.modifiedAt),
      .contentHash = operation.contentHash,
      .generation = operation.newGeneration.value,
      .seq = operation.sequence,
      .childCount = std::nullopt,
      .folderVersion = kind == V3ItemKind::file ? std::nullopt
                                                : std::optional<V3FolderVersion>(V3FolderVersion(epoch, operation.sequence)),
  };
  return change;
}

}  // namespace

IndexSeeder::LegacyJournal IndexSeeder::LegacyJournal::read(const std::filesystem::path& journalURL) {
  const ProviderSnapshotOperationQueue queue(journalURL);
  std::optional<std::string> sidecar;
  try {
    sidecar = WholeFile::readIfExists(queue.metadataURL());
  } catch (const std::system_error&) {
    sidecar.reset();
  }
  if (!sidecar) return LegacyJournal{};

  // Decoding stands outside the try block, so a malformed sidecar throws to the caller, while one
  // that fails to read counts as missing.
  const auto metadata = Json::decode<ProviderSnapshotJournalMetadata>(*sidecar, operationJournalFormat());
  LegacyJournal journal;
  journal.epoch = metadata.journalEpoch();
  journal.floorSeq = metadata.floorSequence;
  // The high water may not lie below the floor: a last sequence of 30 with a floor of 40 gives 40.
  journal.highWaterSeq = std::max(queue.lastSequence(), metadata.floorSequence);
  journal.operations = queue.operations(metadata.floorSequence);
  return journal;
}

std::optional<IndexSeedReport> IndexSeeder::seedIfNeeded(SQLiteItemIndex& index, const LegacyFiles& files,
                                                         std::optional<std::int64_t> legacyMaxDepth) {
  // Tested before the lock is taken, so an index without legacy files does not wait for it.
  if (!std::filesystem::exists(files.snapshotDirectory / ProviderSnapshot::fileName)) return std::nullopt;
  std::lock_guard guard(index.lock());
  if (!isPristine(index)) return std::nullopt;

  // All sources are loaded before the transaction opens, so a file that fails to load throws while
  // nothing has been written.
  const ProviderSnapshot snapshot = ProviderSnapshot::load(files.snapshotDirectory);
  const ProviderItemIdentityState identities = ProviderItemIdentityState::load(files.identityStateURL);
  const LegacyJournal journal = LegacyJournal::read(files.journalURL);
  return index.write([&] { return seed(index, snapshot, identities, journal, legacyMaxDepth); });
}

bool IndexSeeder::isPristine(SQLiteItemIndex& index) {
  // seedIfNeeded already holds this lock when it calls, so the lock must be one that the same
  // thread can take again.
  std::lock_guard guard(index.lock());
  IndexDatabase& db = index.writer();
  if (db.meta("seeded_from")) return false;
  if (index.highWater() != 0) return false;
  // Root rows have no parent and may already exist in a pristine index, so only rows with a
  // parent, listed rows and journal rows count against it.
  return count(db, "SELECT COUNT(*) FROM items WHERE listed_at IS NOT NULL") == 0 &&
         count(db, "SELECT COUNT(*) FROM items WHERE parent_rowid IS NOT NULL") == 0 &&
         count(db, "SELECT COUNT(*) FROM journal") == 0;
}

IndexSeedReport IndexSeeder::seed(SQLiteItemIndex& index, const ProviderSnapshot& snapshot,
                                  const ProviderItemIdentityState& identities, const LegacyJournal& journal,
                                  std::optional<std::int64_t> legacyMaxDepth) {
  IndexDatabase& db = index.writer();
  IndexSeedReport report;

  // The index keeps its own epoch when the journal brings none or an invalid one. The choice is
  // made here because the folder versions of the imported changes need it.
  std::string epoch = index.epoch();
  if (journal.epoch && V3Epoch::isValid(*journal.epoch)) {
    epoch = *journal.epoch;
    db.setMeta("epoch", epoch);
  }
  const std::int64_t highWater = journal.highWaterSeq;
  db.setMeta("high_water_seq", std::to_string(highWater));
  db.setMeta("floor_seq", std::to_string(journal.floorSeq));
  // The root rows exist before seeding. They move to the same sequence that the items inserted
  // below them get.
  db.run("UPDATE items SET seq = ?, version_seq = ? WHERE parent_rowid IS NULL", {highWater, highWater});

  std::unordered_map<std::string, SeedIdentity> identityByItem;
  for (const auto& [key, stored] : identities.entries) {
    // Only the first bar splits the key, so "a|b|c" gives the file key "b|c". A key without a bar
    // is passed over, and when several entries name the same item, the last one visited wins.
    const auto bar = key.find('|');
    if (bar == std::string_view::npos) continue;
    ProviderItemIdentityState::Entry entry = stored.entry();
    identityByItem[entry.itemID.rawValue()] =
        SeedIdentity{std::string(key.substr(bar + 1)), std::move(entry.birth), entry.generation};
  }

  // Both maps point into snapshot.items, which must stay unchanged while seed runs.
  std::unordered_map<std::string, const ProviderItemSnapshot*> itemByID;
  std::unordered_map<std::string, std::vector<const ProviderItemSnapshot*>> childrenByParent;
  for (const auto& item : snapshot.items) {
    // A deleted item enters neither map. Live items below a deleted folder are therefore not
    // reached by the walk, and they do not count as skipped either.
    if (item.deletedAt) continue;
    itemByID.emplace(item.itemID.rawValue(), &item);
    if (item.parentID) childrenByParent[item.parentID->rawValue()].push_back(&item);
  }

  const std::int64_t now = dates::wholeSecondsSince1970(index.clock().now());
  // Depth counts from the root at 0. With a limit of 2 the root and the folders directly in it are
  // listed and those at depth 2 are not; a limit of 0 leaves even the root unlisted.
  const auto folderListed = [&](std::int64_t depth) { return !legacyMaxDepth || depth < *legacyMaxDepth; };
  std::unordered_set<std::string> usedFileKeys;

  for (const IndexRootContext& root : index.roots()) {
    const bool inSnapshot = std::any_of(snapshot.roots.begin(), snapshot.roots.end(),
                                        [&](const ProviderRootSnapshot& listed) { return listed.rootID == root.rootID; });
    // A served root that the snapshot does not know keeps its row unlisted for the crawler and
    // appears in neither folder count.
    if (!inSnapshot) continue;

    if (const auto found = itemByID.find(root.rootItemID.rawValue()); found != itemByID.end()) {
      db.run("UPDATE items SET generation = ?, mtime = ? WHERE rowid = ?",
             {found->second->generation.value, dates::wholeSecondsSince1970(found->second->modifiedAt), root.rowID});
    }
    if (folderListed(0)) {
      db.run("UPDATE items SET listed_at = ? WHERE rowid = ?", {now, root.rowID});
      report.listedFolders += 1;
    } else {
      report.unlistedFolders += 1;
    }

    struct Level {
      std::string itemID;
      std::int64_t rowID;
      std::int64_t depth;
    };
    // The walk starts from the root's existing row. A folder is queued only after its own insert,
    // because its children need its row ID as their parent.
    std::deque<Level> pending{{root.rootItemID.rawValue(), root.rowID, 0}};
    while (!pending.empty()) {
      const Level parent = pending.front();
      pending.pop_front();
      const auto children = childrenByParent.find(parent.itemID);
      if (children == childrenByParent.end()) continue;
      // Names are compared in NFC within one parent, so an accented letter stored as one code
      // point or as two counts as the same name. The first such child wins.
      std::unordered_set<std::string> names;
      for (const ProviderItemSnapshot* child : children->second) {
        // The order of the tests matters: an item of another root does not reserve its name, but
        // one with a known ID does. A skipped folder is not queued from here and counts as one
        // item, whatever lies below it.
        if (child->rootID != root.rootID || !names.insert(UnicodeText::nfc(child->name)).second ||
            itemIDExists(db, child->itemID)) {
          report.skippedItems += 1;
          continue;
        }
        std::optional<std::string> fileKey;
        std::optional<std::string> birth;
        std::int64_t generation = child->generation.value;
        if (const auto identity = identityByItem.find(child->itemID.rawValue()); identity != identityByItem.end()) {
          // The first item to claim a file key gets it together with the birth. A later item with
          // the same key gets neither, but still takes part in the generation comparison below.
          if (usedFileKeys.insert(identity->second.fileKey).second) {
            fileKey = identity->second.fileKey;
            birth = identity->second.birth;
          }
          // The generation must not fall behind either source: 4 in the snapshot and 6 in the
          // identity gives 6.
          generation = std::max(generation, identity->second.generation.value_or(0));
        }
        const V3ItemKind kind = v3ItemKind(child->kind);
        // A package is listed at any depth, but it is not walked and enters neither folder count.
        const bool listed =
            kind == V3ItemKind::package || (kind == V3ItemKind::folder && folderListed(parent.depth + 1));
        db.run(
            "INSERT INTO items(item_id, root_id, parent_rowid, name, sort_key, kind, size, mtime, content_hash,\n"
            "  generation, seq, file_key, birth, version_seq, listed_at)\n"
            "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            {child->itemID.rawValue(), root.rootID.rawValue(), parent.rowID, child->name,
             V3SortKey::make(child->name, kind), IndexItemRow::kindCode(kind),
             kind == V3ItemKind::file ? child->size : std::int64_t{0},
             dates::wholeSecondsSince1970(child->modifiedAt), IndexValue::optionalText(child->contentHash), generation,
             highWater, IndexValue::optionalText(fileKey), IndexValue::optionalText(birth), highWater,
             listed ? IndexValue(now) : IndexValue(nullptr)});
        const std::int64_t rowID = db.lastInsertRowID();
        report.seededItems += 1;
        if (kind == V3ItemKind::folder) {
          (listed ? report.listedFolders : report.unlistedFolders) += 1;
          // An unlisted folder is queued too, so its known children keep their IDs even though the
          // crawler has yet to list it.
          pending.push_back({child->itemID.rawValue(), rowID, parent.depth + 1});
        }
      }
    }
  }

  // Keeps the sequences above the floor up to and including the high water: with 10 and 20 these
  // are 11 to 20.
  for (const auto& operation : journal.operations) {
    // A damaged journal can hold negative numbers, which no change sequence may carry.
    if (operation.sequence <= journal.floorSeq || operation.sequence > highWater || operation.sequence < 0) continue;
    index.insertJournal(importedChange(operation, epoch), operation.createdAt);
    report.importedRecords += 1;
  }

  db.setMeta("crawl_state", "crawling");
  db.setMeta("verification_needed", "1");
  // This mark alone makes isPristine false, so even an empty snapshot is seeded only once.
  db.setMeta("seeded_from", "legacy-snapshot");
  // Must follow the meta writes above and precede the report, which reads the epoch and counters
  // from the index's memory.
  index.loadState();

  report.epoch = index.epoch();
  report.highWaterSeq = index.highWater();
  report.floorSeq = index.floorSeq();
  return report;
}

}  // namespace kestrova

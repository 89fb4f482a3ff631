#include "agent/index/IndexMutation.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>

#include "agent/index/IndexDisk.h"
#include "agent/index/SQLiteItemIndex.h"
#include "core/v3/V3Epoch.h"
#include "core/v3/V3Error.h"
#include "core/v3/V3ErrorDetail.h"
#include "core/v3/V3SortKey.h"

namespace kestrova {

namespace {

std::int64_t wholeSeconds(Date date) {
  return std::chrono::duration_cast<std::chrono::seconds>(date.time_since_epoch()).count();
}

// What the disk shows at `at`, looked at before the index's lock is taken (every writer waits for
// it) and with patience: the caller holds folder locks that the index's batches wait for, and a
// phone waits for its answer. A disk that does not answer refuses the record as unavailable, which
// the phone retries later; its writer takes the step on the disk back, as after any refused record.
std::optional<IndexDiskEntry> diskEntry(SQLiteItemIndex& index, std::string_view name,
                                        const std::filesystem::path& at, const IndexRootContext& root,
                                        const ItemID& refusedAs) {
  IndexDiskLook look = IndexDisk::entryWithin(name, at.string(), root, index.configuration().exclusions);
  if (!look.answered) throw V3Error(V3ErrorCode::rootUnavailable, refusedAs);
  return std::move(look.entry);
}

const IndexRootContext& rootOf(SQLiteItemIndex& index, const RootID& rootID, const ItemID& refusedAs) {
  const IndexRootContext* root = index.rootContext(rootID);
  if (root == nullptr) throw V3Error(V3ErrorCode::rootUnavailable, refusedAs);
  return *root;
}

}  // namespace

V3MutationEffect IndexMutation::perform(const std::vector<std::int64_t>& affecting,
                                        const std::function<V3Change()>& body) {
  std::vector<std::int64_t> folders;
  for (const std::int64_t rowID : affecting) {
    if (std::find(folders.begin(), folders.end(), rowID) == folders.end()) folders.push_back(rowID);
  }

  // A change whose step on the disk outlasted the index's replacement is not recorded here: its
  // writer takes that step back, as after any refused record, and the phone asks the new index.
  const SQLiteItemIndex::RecordingMutation recording(index_);
  return index_.write([&] {
    std::vector<std::optional<IndexItemRow>> before;
    before.reserve(folders.size());
    for (const std::int64_t rowID : folders) before.push_back(index_.row(rowID));

    V3Change change = body();

    V3MutationEffect effect{
        .op = change.op, .itemID = change.itemID, .seq = change.seq, .item = std::move(change.item), .folders = {}};
    const std::string epoch = index_.epoch();
    for (std::size_t at = 0; at < folders.size(); ++at) {
      if (!before[at] || !before[at]->isFolderLike()) continue;
      const auto after = index_.row(folders[at]);
      if (!after || !after->isFolderLike()) continue;
      // An epoch from a damaged meta table cannot form a version; fail the whole mutation instead.
      if (!V3Epoch::isValid(epoch) || before[at]->versionSeq < 0 || after->versionSeq < 0) {
        throw V3Error(V3ErrorCode::internalError, after->itemID);
      }
      effect.folders.push_back(V3FolderVersionStep{
          .folderID = after->itemID,
          .before = V3FolderVersion(epoch, before[at]->versionSeq),
          .after = V3FolderVersion(epoch, after->versionSeq),
      });
    }
    return effect;
  });
}

V3MutationEffect IndexMutation::created(const ItemID& parentID, const std::string& name, V3ItemKind kind,
                                        const std::filesystem::path& at) {
  // A row of exactly this name is judged below, by what the disk holds at `at`.
  const auto checkedParent = [&] {
    IndexItemRow parent = index_.folderRow(parentID);
    const auto sameName = index_.writerView().child(parent.rowID, name);
    index_.writerView().checkName(name, kind, parent, sameName ? std::optional(sameName->rowID) : std::nullopt);
    rootOf(index_, parent.rootID, parentID);
    return parent;
  };
  const RootID rootID = [&] {
    std::lock_guard guard(index_.lock());
    return checkedParent().rootID;
  }();
  const auto entry = diskEntry(index_, name, at, rootOf(index_, rootID, parentID), parentID);

  std::lock_guard guard(index_.lock());
  // Checked again: the folder locks the caller holds keep the parent's rows, but not the others.
  const IndexItemRow parent = checkedParent();
  if (const auto sameName = index_.writerView().child(parent.rowID, name)) {
    // The caller has just placed its object under this name, so a row of that name holding another
    // disk identity tells of an object gone since: one its own earlier try placed and took back
    // when that try's record was refused, seen by the event stream before its going was. The row
    // goes first, under a record of its own, as the stream would take it; the phone's retry is then
    // recorded, not refused as a clash with itself.
    if (!entry || !entry->fileKey || sameName->fileKey == entry->fileKey) throw V3Error(V3ErrorCode::nameExists);
    perform({parent.rowID}, [&] {
      index_.deleteSubtree(sameName->rowID);
      return index_.writeRecord(V3ChangeOp::deleted, sameName->itemID, std::nullopt, parent.rowID, std::nullopt);
    });
  }

  return perform({parent.rowID}, [&] {
    IndexDatabase& db = index_.writer();
    const ItemID itemID = SQLiteItemIndex::newItemID();
    const std::int64_t now = wholeSeconds(index_.clock().now());
    if (entry && entry->fileKey) {
      // Disk identities are unique within a root: a stale row still holding this one lets go.
      db.run("UPDATE items SET file_key = NULL WHERE root_id = ? AND file_key = ?",
             {parent.rootID.rawValue(), *entry->fileKey});
    }
    const bool isFile = kind == V3ItemKind::file;
    db.run(
        "INSERT INTO items(item_id, root_id, parent_rowid, name, sort_key, kind, size, mtime, content_hash,\n"
        "  generation, seq, file_key, birth, version_seq, listed_at)\n"
        "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {itemID.rawValue(), parent.rootID.rawValue(), parent.rowID, name, V3SortKey::make(name, kind),
         IndexItemRow::kindCode(kind), isFile && entry ? entry->size : 0, entry ? entry->mtime : now, nullptr, 1,
         index_.highWater(), IndexValue::optionalText(entry ? entry->fileKey : std::nullopt),
         IndexValue::optionalText(entry ? entry->birth : std::nullopt), index_.highWater(),
         isFile ? IndexValue(nullptr) : IndexValue(now)});
    const std::int64_t rowID = db.lastInsertRowID();
    return index_.writeRecord(V3ChangeOp::created, itemID, rowID, parent.rowID, std::nullopt);
  });
}

V3MutationEffect IndexMutation::replacedContent(const ItemID& itemID, const std::filesystem::path& at) {
  const auto checkedItem = [&] {
    const auto item = index_.row(itemID);
    if (!item) throw V3Error::notFound(itemID);
    if (item->isFolderLike() || !item->parentRowID) {
      throw V3Error::conflict(itemID, V3ErrorDetail::contentsNotAllowed);
    }
    return *item;
  };
  const IndexItemRow examined = [&] {
    std::lock_guard guard(index_.lock());
    return checkedItem();
  }();
  std::optional<IndexDiskEntry> entry =
      diskEntry(index_, examined.name, at, rootOf(index_, examined.rootID, itemID), itemID);

  std::lock_guard guard(index_.lock());
  const std::optional<IndexItemRow> item = checkedItem();
  rootOf(index_, item->rootID, itemID);
  // Examined under another name, the rules that admit an entry may have judged it otherwise.
  if (item->name != examined.name) entry.reset();

  return perform({*item->parentRowID}, [&] {
    IndexDatabase& db = index_.writer();
    if (entry && entry->fileKey) {
      db.run("UPDATE items SET file_key = NULL WHERE root_id = ? AND file_key = ? AND rowid != ?",
             {item->rootID.rawValue(), *entry->fileKey, item->rowID});
    }
    const auto fileKey = entry && entry->fileKey ? entry->fileKey : item->fileKey;
    const auto birth = entry && entry->birth ? entry->birth : item->birth;
    db.run(
        "UPDATE items SET size = ?, mtime = ?, content_hash = NULL, generation = generation + 1, file_key = ?, "
        "birth = ? WHERE rowid = ?",
        {entry ? entry->size : item->size, entry ? entry->mtime : item->mtime, IndexValue::optionalText(fileKey),
         IndexValue::optionalText(birth), item->rowID});
    return index_.writeRecord(V3ChangeOp::updated, itemID, item->rowID, item->parentRowID, std::nullopt);
  });
}

V3MutationEffect IndexMutation::moved(const ItemID& itemID, const ItemID& to, const std::string& name) {
  std::lock_guard guard(index_.lock());
  const auto [item, destination] = index_.writerView().validateMove(itemID, to, name);
  const std::int64_t oldParent = *item.parentRowID;  // validateMove refuses root items

  return perform({oldParent, destination.rowID}, [&] {
    index_.writer().run(
        "UPDATE items SET parent_rowid = ?, name = ?, sort_key = ?, generation = generation + 1 WHERE rowid = ?",
        {destination.rowID, name, V3SortKey::make(name, item.kind), item.rowID});
    if (destination.rowID == oldParent) {
      return index_.writeRecord(V3ChangeOp::updated, itemID, item.rowID, destination.rowID, std::nullopt);
    }
    return index_.writeRecord(V3ChangeOp::moved, itemID, item.rowID, destination.rowID, oldParent);
  });
}

V3MutationEffect IndexMutation::deleted(const ItemID& itemID) {
  std::lock_guard guard(index_.lock());
  const auto item = index_.row(itemID);
  if (!item) throw V3Error::notFound(itemID);
  if (!item->parentRowID) throw V3Error::conflict(itemID, V3ErrorDetail::rootItem);

  return perform({*item->parentRowID}, [&] {
    index_.deleteSubtree(item->rowID);
    return index_.writeRecord(V3ChangeOp::deleted, itemID, std::nullopt, item->parentRowID, std::nullopt);
  });
}

}  // namespace kestrova

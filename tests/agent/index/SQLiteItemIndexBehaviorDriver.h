/*
 * Runs the shared index behaviour checks against a real SQLite index over real files in a scratch
 * folder. Entries are made or changed with plain file system calls and reach the index by one of
 * three paths: a folder reconcile for seeds, the event applier for origin batches, and mutate()
 * for API calls. Identifiers that a batch or a seed returns are looked up afterwards by parent row
 * and name, under the index's lock, so an entry the index failed to take in surfaces as an
 * exception rather than as a wrong identifier.
 */
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <memory>
#include <string>
#include <vector>

#include "IndexTestSupport.h"
#include "agent/index/IndexEventApplier.h"
#include "agent/index/IndexReconciler.h"
#include "agent/index/SQLiteItemIndex.h"
#include "phone/doubles/AgentItemIndexBehaviorDriver.h"
#include "core/v3/V3Error.h"
#include "platform/time/Clock.h"

namespace kestrova::indextest {

// Drives a SQLiteItemIndex over a temporary root folder as the agent does: seeding makes the
// entries on disk and lists their folder as a first listing (no records); an origin batch changes
// the disk and hands the events to the event path as one batch; the API mutations check first,
// change the disk, then report to the index under its folder locks, as the V3 and LAN routes do.
class SQLiteItemIndexBehaviorDriver final : public AgentItemIndexBehaviorDriver {
 public:
  // A small threshold keeps the burst check's batches short.
  static constexpr int smallBurstThreshold = 4;

  // Members are built in declaration order, which this list relies on: the scratch folder before
  // root_, the clock before the index, the index before the reconciler, and both before the
  // applier.
  explicit SQLiteItemIndexBehaviorDriver(int burst = smallBurstThreshold)
      : root_(scratch_.folder("Root")),
        index_(std::make_unique<SQLiteItemIndex>(configuration(scratch_ / "index.sqlite", root_, burst), clock_)),
        reconciler_(std::make_unique<IndexReconciler>(*index_, clock_)),
        applier_(std::make_unique<IndexEventApplier>(*index_, *reconciler_)) {
    // The reconciler takes the index in its constructor, so the index can be given its lister only
    // once both exist. It gets a raw pointer; reconciler_ keeps the ownership.
    index_->setFolderLister(reconciler_.get());
    reconciler_->reconcileFolder(index_->roots().front().rootItemID, true);
  }

  SQLiteItemIndex& sqlite() { return *index_; }

  AgentItemIndex& index() override { return *index_; }
  // Read back from the index's configuration, so a driver built with another burst reports that
  // one and not smallBurstThreshold.
  int burstThreshold() const override { return index_->configuration().burstThreshold; }

  // Makes all entries first and lists the parent once, so the whole set enters the index in one
  // listing. The identifiers come back in the order of `names`.
  std::vector<ItemID> seed(const ItemID& parent, const std::vector<std::string>& names, V3ItemKind kind) override {
    const auto folder = index_->originURL(parent);
    for (const auto& name : names) make(folder / name, kind, 0);
    reconciler_->reconcileFolder(parent, true);
    std::vector<ItemID> ids;
    for (const auto& name : names) ids.push_back(childID(parent, name));
    // A seeded folder is held as listed (and empty), so origin changes inside it are journaled.
    if (kind != V3ItemKind::file) {
      for (const auto& id : ids) reconciler_->reconcileFolder(id, true);
    }
    return ids;
  }

  // Returns one identifier per op, in the order of `ops`. `created` runs parallel to `ops`, so
  // each case must push exactly one path, an empty one for a delete. A create followed by a delete
  // gives {new path, empty path}, and from that {identifier found at the new path, the deleted
  // op's own itemID}.
  std::vector<ItemID> originBatch(const std::vector<V3OriginOp>& ops) override {
    std::vector<IndexFileEvent> events;
    std::vector<std::filesystem::path> created;
    const auto event = [&](const std::filesystem::path& path, bool isFolder) {
      events.push_back({path.string(), isFolder ? indexEventFlags::itemIsDir : indexEventFlags::itemIsFile,
                        ++nextEventID_});
    };
    for (const auto& op : ops) {
      // The index hears of nothing until the loop is over, so each op is resolved against the rows
      // as they stood before the batch. An item moved by an earlier op here would still resolve to
      // its old path.
      const auto at = index_->originURL(op.itemID);
      switch (op.kind) {
        case V3OriginOp::Kind::create:
          make(at / op.name, op.itemKind, op.size);
          created.push_back(at / op.name);
          event(at / op.name, op.itemKind != V3ItemKind::file);
          break;
        case V3OriginOp::Kind::update:
          make(at, V3ItemKind::file, op.size);
          event(at, false);
          created.push_back(at);
          break;
        case V3OriginOp::Kind::move: {
          const auto target = index_->originURL(*op.to) / op.name;
          // Asked before the rename, because afterwards nothing lies at `at` to ask about.
          const bool isFolder = std::filesystem::is_directory(at);
          std::filesystem::rename(at, target);
          // A move is reported as two events, old path then new path, with consecutive
          // identifiers: 1 and 2 when it is the first op of a fresh driver.
          event(at, isFolder);
          event(target, isFolder);
          created.push_back(target);
          break;
        }
        case V3OriginOp::Kind::deleteItem:
          // The event is built before the removal, while the entry can still tell whether it is a
          // folder.
          event(at, std::filesystem::is_directory(at));
          std::filesystem::remove_all(at);
          created.emplace_back();
          break;
      }
    }
    // Applied once, after the last disk change, so the applier meets the disk in its final state
    // for every event.
    applier_->applyEventBatch(IndexEventBatch::of(events));
    std::vector<ItemID> ids;
    for (std::size_t i = 0; i < ops.size(); ++i) {
      // Looked up by path after the batch. An op whose entry has no row there any more, say
      // because a later op deleted it, makes idAt throw.
      ids.push_back(created[i].empty() ? ops[i].itemID : idAt(created[i]));
    }
    return ids;
  }

  V3MutationEffect apiCreate(const ItemID& parent, const std::string& name, V3ItemKind kind) override {
    // The call's result is unused, so a refusal can only arrive as an exception, and then the disk
    // has not been touched yet.
    index_->checkCreate(parent, name, kind);
    const auto at = index_->originURL(parent) / name;
    return index_->mutate({parent}, [&](AgentIndexMutation& mutation) {
      make(at, kind, 0);
      return mutation.created(parent, name, kind, at);
    });
  }

  V3MutationEffect apiMove(const ItemID& itemID, const ItemID& to, const std::string& name) override {
    index_->checkMove(itemID, to, name);
    const auto from = index_->originURL(itemID);
    const auto target = index_->originURL(to) / name;
    // Both paths and the old parent are read before mutate(), from the rows as they are before the
    // move. A plain rename passes the same folder twice, as {P, P}.
    const ItemID oldParent = parentOf(itemID);
    return index_->mutate({oldParent, to}, [&](AgentIndexMutation& mutation) {
      std::filesystem::rename(from, target);
      return mutation.moved(itemID, to, name);
    });
  }

  V3MutationEffect apiDelete(const ItemID& itemID) override {
    index_->checkDelete(itemID);
    const auto at = index_->originURL(itemID);
    return index_->mutate({parentOf(itemID)}, [&](AgentIndexMutation& mutation) {
      std::filesystem::remove_all(at);
      return mutation.deleted(itemID);
    });
  }

  void compactJournal(std::int64_t floor) override { index_->compact(floor); }

 private:
  static SQLiteItemIndex::Configuration configuration(const std::filesystem::path& database,
                                                      const std::filesystem::path& root, int burst) {
    return SQLiteItemIndex::Configuration(database, {root}, IndexExclusions::standard(), V3DeleteDisposition::originTrash,
                                          burst, V3Limits{}, 2000, 2);
  }

  // A folder, or a file of `size` zero bytes (replaced when it exists).
  static void make(const std::filesystem::path& path, V3ItemKind kind, std::int64_t size) {
    // Makes one level, so the parent folder must exist already. A folder that is already there is
    // not an error.
    if (kind != V3ItemKind::file) {
      std::filesystem::create_directory(path);
      return;
    }
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    if (fd < 0) throw std::runtime_error("cannot create " + path.string());
    // O_TRUNC has emptied the file, so ftruncate only extends it, and the added bytes read as
    // zero: a 10-byte file asked for at size 3 ends as 3 zero bytes. The result is kept until the
    // descriptor is closed, so a failure does not leak it.
    const bool sized = ::ftruncate(fd, size) == 0;
    ::close(fd);
    if (!sized) throw std::runtime_error("cannot size " + path.string());
  }

  ItemID childID(const ItemID& parent, const std::string& name) {
    std::lock_guard guard(index_->lock());
    const auto parentRow = index_->row(parent);
    // A missing parent and a missing child end in the same exception.
    const auto row = parentRow ? index_->child(parentRow->rowID, name) : std::nullopt;
    if (!row) throw std::runtime_error("no index row for " + name + " after listing");
    return row->itemID;
  }

  // The item whose entry lies at `path` below the root folder.
  ItemID idAt(const std::filesystem::path& path) {
    std::lock_guard guard(index_->lock());
    auto row = index_->row(index_->roots().front().rootItemID).value();
    // Goes down one path component at a time from the first root's row: for a/b it finds `a` below
    // the root, then `b` below `a`. The path must lie below root_.
    for (const auto& component : std::filesystem::relative(path, root_)) {
      const auto next = index_->child(row.rowID, component.string());
      if (!next) throw std::runtime_error("no index row for " + path.string() + " after the batch");
      row = *next;
    }
    return row.itemID;
  }

  ItemID parentOf(const ItemID& itemID) {
    std::lock_guard guard(index_->lock());
    const auto row = index_->row(itemID);
    if (!row) throw V3Error::notFound(itemID);
    // An item whose row has no parent, such as a root, yields its own identifier, so the mutations
    // always have a folder to lock.
    return index_->itemIDOfRow(row->parentRowID).value_or(itemID);
  }

  // Destroyed in reverse order: the applier and reconciler go before the index they refer to, and
  // the scratch folder goes last, once the index is closed.
  ScratchFolder scratch_;
  FakeClock clock_;
  std::filesystem::path root_;
  std::unique_ptr<SQLiteItemIndex> index_;
  std::unique_ptr<IndexReconciler> reconciler_;
  std::unique_ptr<IndexEventApplier> applier_;
  // Counts on across batches and is raised before use, so the first event gets 1 and no identifier
  // repeats within a driver.
  std::uint64_t nextEventID_ = 0;
};

}  // namespace kestrova::indextest

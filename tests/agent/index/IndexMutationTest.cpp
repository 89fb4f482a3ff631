/*
 * Checks what a recorded create, move, replace or remove leaves in the index, and what a refused
 * or failed one leaves behind. The tests call the helper functions on one index over a scratch
 * root, then compare the returned effect with the stored row, the journal count and the versions
 * of the folders touched. Versions and counts are read before a change so that its step can be
 * told from earlier ones. Some rows, column values and a failing trigger are put in through SQL or
 * direct inserts, for states that the mutations themselves would not produce. The last tests turn
 * to the locks held around a mutation body and to closing the index while such a body is still
 * running.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <thread>
#include <utility>

#include "IndexMutationTestSupport.h"
#include "IndexTestSupport.h"
#include "agent/index/IndexDisk.h"
#include "core/v3/V3Error.h"
#include "core/v3/V3ErrorDetail.h"

namespace kestrova {
namespace index_mutation_test {

using indextest::configurationFor;
using indextest::create;
using indextest::insertRow;
using indextest::journalCount;
using indextest::move;
using indextest::NewRow;
using indextest::remove;
using indextest::replace;
using indextest::rowOf;
using indextest::scalar;
using indextest::ScratchFolder;

// The fake clock starts at this second and no test here advances it, so stamps taken from the
// clock can be compared for equality instead of within a range.
constexpr std::int64_t clockSeconds = 1'760'000'000;

class IndexMutationTest : public ::testing::Test {
 protected:
  // The index is configured with a single root, so roots()[0] is the root throughout and root_ is
  // the parent of whatever the tests put at the top level.
  IndexMutationTest()
      : clock_(dates::fromWholeSeconds(clockSeconds)),
        rootPath_(folder_.folder("Root")),
        index_(configurationFor(folder_ / "index.sqlite", {rootPath_}), clock_),
        root_(index_.roots()[0].rootItemID) {}

  // Missing parent folders are made first, so a nested name such as "Docs/a.txt" works on its own.
  // The temporary stream closes at the end of its statement, so the bytes are written out before a
  // caller can stat the path.
  std::filesystem::path writeFile(const std::string& relative, const std::string& contents) {
    const auto path = rootPath_ / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << contents;
    return path;
  }

  // Reads under the index's lock and throws if there is no such row, which ends the test at once.
  // Use exists() for an item that may have been deleted.
  IndexItemRow row(const ItemID& itemID) {
    std::lock_guard guard(index_.lock());
    return index_.row(itemID).value();
  }
  bool exists(const ItemID& itemID) {
    std::lock_guard guard(index_.lock());
    return index_.row(itemID).has_value();
  }
  // A folder's version is the index's epoch together with the sequence number stored in the
  // folder's row. The result is a snapshot, so a test that wants the version before a change must
  // take it before making the change.
  V3FolderVersion version(const ItemID& folderID) { return V3FolderVersion(index_.epoch(), row(folderID).versionSeq); }

  // The order of these members matters: they are constructed from top to bottom, and index_ needs
  // the folder, the clock and the root path, while root_ is read from index_. Destruction runs the
  // other way, so the index goes before the folder that holds its database.
  ScratchFolder folder_;
  FakeClock clock_;
  std::filesystem::path rootPath_;
  SQLiteItemIndex index_;
  ItemID root_;
};

// The first mutation on a new index gets sequence number 1 and the only journal record, so setting
// up the root has used neither. The new folder counts as listed at the clock's time with zero
// children, since nothing can be in it yet.
TEST_F(IndexMutationTest, CreatingAFolderRecordsItListedAndEmptyAndStepsItsParent) {
  const V3FolderVersion before = version(root_);
  std::filesystem::create_directories(rootPath_ / "Photos");
  const auto effect = create(index_, root_, "Photos", V3ItemKind::folder, rootPath_ / "Photos");

  EXPECT_EQ(effect.op, V3ChangeOp::created);
  EXPECT_EQ(effect.seq, 1);
  ASSERT_TRUE(effect.item.has_value());
  EXPECT_EQ(effect.item->itemID, effect.itemID);
  EXPECT_EQ(effect.item->parentID, root_);
  EXPECT_EQ(effect.item->kind, V3ItemKind::folder);
  EXPECT_EQ(effect.item->childCount, 0);
  EXPECT_TRUE(effect.item->folderVersion.has_value());
  EXPECT_EQ(effect.item->generation, 1);
  EXPECT_EQ(effect.item->seq, 1);
  // The root's step runs from the version read before the create to one built from the create's
  // own sequence number. Nothing else may have stepped the root in between.
  EXPECT_EQ(effect.folders,
            (std::vector<V3FolderVersionStep>{{root_, before, V3FolderVersion(index_.epoch(), effect.seq)}}));
  const IndexItemRow stored = row(effect.itemID);
  EXPECT_EQ(stored.listedAt, clockSeconds);
  EXPECT_TRUE(stored.fileKey.has_value());
  EXPECT_EQ(stored.size, 0);
  EXPECT_EQ(journalCount(index_), 1);
}

// The first file exists, so its size (the 12 characters of "twelve bytes"), time and key must
// match lstat. The second was never written: it still gets a row, with size 0, the clock's time
// and no file key.
TEST_F(IndexMutationTest, ACreatedFileTakesWhatTheDiskShowsOrDefaultsWhenItVanished) {
  const auto path = writeFile("a.txt", "twelve bytes");
  struct stat info {};
  ASSERT_EQ(::lstat(path.c_str(), &info), 0);
  const auto onDisk = create(index_, root_, "a.txt", V3ItemKind::file, path);
  const IndexItemRow stored = row(onDisk.itemID);
  EXPECT_EQ(stored.size, 12);
  EXPECT_EQ(stored.mtime, info.st_mtim.tv_sec);
  EXPECT_EQ(stored.fileKey, index_.roots()[0].fileKey(info.st_dev, info.st_ino));
  // Unlike a new folder, a file gets no listed stamp, and its contents are not hashed when it is
  // recorded.
  EXPECT_EQ(stored.listedAt, std::nullopt);
  EXPECT_EQ(stored.contentHash, std::nullopt);
  EXPECT_TRUE(stored.itemID.rawValue().starts_with("item-"));

  const auto vanished = create(index_, root_, "gone.txt", V3ItemKind::file, rootPath_ / "gone.txt");
  const IndexItemRow defaulted = row(vanished.itemID);
  EXPECT_EQ(defaulted.size, 0);
  EXPECT_EQ(defaulted.mtime, clockSeconds);
  EXPECT_EQ(defaulted.fileKey, std::nullopt);
}

// Two rows must not claim the same disk object. The planted old.txt row holds the key of the file
// now called new.txt; creating new.txt hands the key to the new row and clears it on the old one,
// which itself stays in the index.
TEST_F(IndexMutationTest, ACreatedItemTakesItsDiskIdentityFromAStaleRow) {
  const auto path = writeFile("new.txt", "x");
  const auto entry = IndexDisk::entry("new.txt", path.string(), index_.roots()[0], IndexExclusions::standard());
  ASSERT_TRUE(entry.has_value());
  const std::int64_t stale =
      insertRow(index_, index_.roots()[0].rowID, NewRow{.name = "old.txt", .fileKey = entry->fileKey});
  const auto effect = create(index_, root_, "new.txt", V3ItemKind::file, path);
  EXPECT_EQ(row(effect.itemID).fileKey, entry->fileKey);
  EXPECT_EQ(rowOf(index_, stale).fileKey, std::nullopt);
}

// A phone's create whose record was refused is taken back from the disk, yet the event stream may
// have recorded the file in between and not yet its going. The retry places a new file under the
// same name: the row of the one gone yields to it (deleted under a record of its own) rather than
// refusing the retry as a clash with itself. A row whose file is the one placed, or a name that
// differs only in case, still clashes.
TEST_F(IndexMutationTest, ACreateUnderTheNameOfARowWhoseFileIsGoneReplacesThatRow) {
  // Looks at a file the way the index does, so the keys planted in rows below are directly
  // comparable with those the create finds on disk.
  const auto entryOf = [&](const std::filesystem::path& path) {
    return IndexDisk::entry(path.filename().string(), path.string(), index_.roots()[0], IndexExclusions::standard());
  };
  const std::int64_t rootRow = index_.roots()[0].rowID;
  const auto firstTry = writeFile("held.txt", "first try");
  const auto firstEntry = entryOf(firstTry);
  ASSERT_TRUE(firstEntry && firstEntry->fileKey);
  const auto keptOpen = std::filesystem::path(rootPath_ / "keeps-the-inode");
  std::filesystem::create_hard_link(firstTry, keptOpen);  // so the retry's file gets another inode
  // The row is inserted directly and not through create, so its later deletion is the only journal
  // record that concerns it.
  const std::int64_t stale = insertRow(index_, rootRow, NewRow{.name = "held.txt", .fileKey = firstEntry->fileKey});
  const ItemID staleID = rowOf(index_, stale).itemID;
  std::filesystem::remove(firstTry);
  const auto retry = writeFile("held.txt", "the retry");
  const auto retryEntry = entryOf(retry);
  ASSERT_TRUE(retryEntry && retryEntry->fileKey);
  // Guards the premise of the test: with equal keys the row would hold the very file being placed,
  // which is the clash case further down and not a replacement.
  ASSERT_NE(retryEntry->fileKey, firstEntry->fileKey);

  const V3FolderVersion before = version(root_);
  const auto effect = create(index_, root_, "held.txt", V3ItemKind::file, retry);
  EXPECT_FALSE(exists(staleID));
  EXPECT_EQ(row(effect.itemID).fileKey, retryEntry->fileKey);
  EXPECT_EQ(scalar(index_, "SELECT COUNT(*) FROM journal WHERE op = ? AND item_id = ?",
                   {static_cast<std::int64_t>(V3ChangeOp::deleted), staleID.rawValue()}),
            1);
  // The phone's version step starts after the deletion, so a listing it holds from before is not
  // taken as current.
  ASSERT_EQ(effect.folders.size(), 1u);
  EXPECT_NE(effect.folders[0].before, before);

  // Still refused: the row that holds the very file placed, and a name that differs only in case.
  const auto other = writeFile("other.txt", "x");
  // This row carries the key of the file about to be placed, so its file is not gone and the row
  // must not yield. The next row has a key unlike that of case.txt, yet a name differing only in
  // case is refused all the same.
  insertRow(index_, rootRow, NewRow{.name = "other.txt", .fileKey = entryOf(other)->fileKey});
  insertRow(index_, rootRow, NewRow{.name = "Case.txt", .fileKey = "elsewhere"});
  const auto variant = writeFile("case.txt", "x");
  for (const auto& [name, at] : {std::pair{"other.txt", other}, std::pair{"case.txt", variant}}) {
    try {
      create(index_, root_, name, V3ItemKind::file, at);
      ADD_FAILURE() << name << " was recorded";
    } catch (const V3Error& error) {
      EXPECT_EQ(error, V3Error(V3ErrorCode::nameExists)) << name;
    }
  }
}

// The source and target folder decide the kind of change. With docs given as both, the move is
// recorded as an update with one folder step; from docs to archive it is a move with two steps,
// the source folder first.
TEST_F(IndexMutationTest, ARenameInPlaceIsAnUpdateAndAMoveStepsBothFolders) {
  const ItemID docs = create(index_, root_, "Docs", V3ItemKind::folder).itemID;
  const ItemID archive = create(index_, root_, "Archive", V3ItemKind::folder).itemID;
  const ItemID file = create(index_, docs, "a.txt").itemID;

  const V3FolderVersion docsBefore = version(docs);
  const auto renamed = move(index_, file, docs, docs, "b.txt");
  EXPECT_EQ(renamed.op, V3ChangeOp::updated);
  EXPECT_EQ(renamed.item->name, "b.txt");
  EXPECT_EQ(renamed.item->generation, 2);
  EXPECT_EQ(renamed.folders, (std::vector<V3FolderVersionStep>{{docs, docsBefore, version(docs)}}));

  // Read again because the rename has already stepped docs; docsBefore would no longer be the
  // starting point of the move's step.
  const V3FolderVersion docsBeforeMove = version(docs);
  const V3FolderVersion archiveBefore = version(archive);
  const auto moved = move(index_, file, docs, archive, "c.txt");
  EXPECT_EQ(moved.op, V3ChangeOp::moved);
  EXPECT_EQ(moved.item->parentID, archive);
  EXPECT_EQ(moved.item->name, "c.txt");
  EXPECT_EQ(moved.folders, (std::vector<V3FolderVersionStep>{{docs, docsBeforeMove, version(docs)},
                                                             {archive, archiveBefore, version(archive)}}));
  // One move uses one sequence number, so both folders end on the same one. The item keeps its
  // identifier through the rename and the move.
  EXPECT_EQ(version(docs).seq, moved.seq);
  EXPECT_EQ(version(archive).seq, moved.seq);
  EXPECT_EQ(row(file).itemID, file);
}

// Each of the 5 levels adds 20 files and one folder inside the previous level's folder, which
// makes 105 descendants, and leaf.txt in the deepest folder makes 106. Moving or deleting the top
// folder must still add exactly one journal record, not one for each descendant.
TEST_F(IndexMutationTest, MovingOrDeletingAFolderTakesItsWholeSubtreeUnderOneRecord) {
  const ItemID outer = create(index_, root_, "Outer", V3ItemKind::folder).itemID;
  const ItemID target = create(index_, root_, "Target", V3ItemKind::folder).itemID;
  ItemID deepest = outer;
  std::vector<ItemID> descendants;
  for (int level = 0; level < 5; ++level) {
    for (int file = 0; file < 20; ++file) descendants.push_back(create(index_, deepest, "f" + std::to_string(file)).itemID);
    deepest = create(index_, deepest, "level" + std::to_string(level), V3ItemKind::folder).itemID;
    descendants.push_back(deepest);
  }
  const ItemID leaf = create(index_, deepest, "leaf.txt").itemID;
  descendants.push_back(leaf);

  const std::int64_t recordsBefore = journalCount(index_);
  move(index_, outer, root_, target, "Moved");
  EXPECT_EQ(journalCount(index_), recordsBefore + 1);
  // The leaf was not named in the move, yet its path now runs through Target/Moved, because its
  // location follows from its chain of parents.
  EXPECT_EQ(index_.originURL(leaf),
            rootPath_ / "Target" / "Moved" / "level0" / "level1" / "level2" / "level3" / "level4" / "leaf.txt");

  const V3FolderVersion targetBefore = version(target);
  const auto deleted = remove(index_, outer, target);
  EXPECT_EQ(journalCount(index_), recordsBefore + 2);
  EXPECT_EQ(deleted.op, V3ChangeOp::deleted);
  EXPECT_EQ(deleted.item, std::nullopt);
  // Only the folder that held the deleted item is reported as stepped; the deleted folders below
  // it have no version left to report.
  EXPECT_EQ(deleted.folders, (std::vector<V3FolderVersionStep>{{target, targetBefore, version(target)}}));
  EXPECT_FALSE(exists(outer));
  for (const auto& descendant : descendants) EXPECT_FALSE(exists(descendant));
  EXPECT_TRUE(exists(target));
}

TEST_F(IndexMutationTest, ReplacingContentsClearsTheHashAndRaisesTheGeneration) {
  const ItemID docs = create(index_, root_, "Docs", V3ItemKind::folder).itemID;
  const ItemID file = create(index_, docs, "a.txt").itemID;
  // Written straight to the row, so it adds no journal record and leaves the generation at 1. The
  // hash gives the replace something to clear, and the made-up key shows whether the replace kept
  // or overwrote it.
  index_.write([&] {
    index_.writer().run("UPDATE items SET content_hash = 'abc', file_key = 'kept-key' WHERE item_id = ?",
                        {file.rawValue()});
  });

  // Vanished from disk: the row keeps its own size, time and disk identity.
  const auto vanished = replace(index_, file, docs, rootPath_ / "Docs" / "a.txt");
  // Nothing has been written at Docs/a.txt yet. The replace still counts: the hash is cleared and
  // the generation goes from 1 to 2, while the key stays as planted.
  EXPECT_EQ(vanished.op, V3ChangeOp::updated);
  EXPECT_EQ(vanished.item->contentHash, std::nullopt);
  EXPECT_EQ(vanished.item->generation, 2);
  EXPECT_EQ(row(file).fileKey, "kept-key");

  // Now the file exists, so the second replace takes its size from disk (12 bytes for "new
  // contents") along with a real key, and raises the generation from 2 to 3. Identifier, parent
  // and name stay as they were.
  const auto path = writeFile("Docs/a.txt", "new contents");
  const auto effect = replace(index_, file, docs, path);
  EXPECT_EQ(effect.item->itemID, file);
  EXPECT_EQ(effect.item->parentID, docs);
  EXPECT_EQ(effect.item->name, "a.txt");
  EXPECT_EQ(effect.item->size, 12);
  EXPECT_EQ(effect.item->generation, 3);
  EXPECT_NE(row(file).fileKey, "kept-key");
  EXPECT_EQ(effect.folders.size(), 1u);
}

// The calls are stored as functions and run only in the loop, after the high water mark and record
// count have been read. Errors are compared whole, so a case can also pin down which item is
// blamed and with what detail, not just the code.
TEST_F(IndexMutationTest, RefusalsWriteNothing) {
  const ItemID docs = create(index_, root_, "Docs", V3ItemKind::folder).itemID;
  const ItemID sub = create(index_, docs, "Sub", V3ItemKind::folder).itemID;
  const ItemID report = create(index_, docs, "Report.pdf").itemID;
  const ItemID ghost("item-ghost");
  // Builds the expected error for a conflict, which names the item refused and carries a detail
  // telling one conflict from another.
  const auto conflict = [](const ItemID& id, std::string_view detail) {
    return V3Error(V3ErrorCode::conflict, id, std::string(detail));
  };
  const struct {
    const char* label;
    std::function<V3MutationEffect()> call;
    V3Error expected;
  } cases[] = {
      {"a name differing only in case", [&] { return create(index_, docs, "report.PDF"); },
       V3Error(V3ErrorCode::nameExists)},
      {"a folder named like a file", [&] { return create(index_, docs, "REPORT.pdf", V3ItemKind::folder); },
       V3Error(V3ErrorCode::nameExists)},
      {"a hidden name", [&] { return create(index_, docs, ".secret"); }, V3Error::nameInvalid(V3NameProblem::hidden)},
      {"a parent that is a file", [&] { return create(index_, report, "x"); },
       V3Error(V3ErrorCode::notAFolder, report)},
      {"an unknown parent", [&] { return create(index_, ghost, "x"); }, V3Error::notFound(ghost)},
      {"deleting a root", [&] { return remove(index_, root_, root_); }, conflict(root_, V3ErrorDetail::rootItem)},
      {"deleting an unknown item", [&] { return remove(index_, ghost, docs); }, V3Error::notFound(ghost)},
      {"replacing a root", [&] { return replace(index_, root_, root_); },
       conflict(root_, V3ErrorDetail::contentsNotAllowed)},
      {"replacing a folder", [&] { return replace(index_, sub, docs); },
       conflict(sub, V3ErrorDetail::contentsNotAllowed)},
      {"moving a folder below itself", [&] { return move(index_, docs, root_, sub, "Docs"); },
       conflict(docs, V3ErrorDetail::cycle)},
      {"moving a root", [&] { return move(index_, root_, root_, docs, "x"); }, conflict(root_, V3ErrorDetail::rootItem)},
  };
  const std::int64_t highWater = index_.highWater();
  const std::int64_t records = journalCount(index_);
  for (const auto& test : cases) {
    try {
      test.call();
      ADD_FAILURE() << test.label;
    } catch (const V3Error& error) {
      EXPECT_EQ(error, test.expected) << test.label << ": " << error.what();
    }
  }
  EXPECT_EQ(index_.highWater(), highWater);
  EXPECT_EQ(journalCount(index_), records);
  // The four rows are the root, Docs, Sub and Report.pdf; a refused create that left its row
  // behind would make it five.
  EXPECT_EQ(indextest::scalar(index_, "SELECT COUNT(*) FROM items"), 4);
}

// A mutation's row and its journal record must succeed or fail together. The trigger aborts the
// journal insert, so second.txt must have no row, and the high water mark must stay at 1.
TEST_F(IndexMutationTest, AFailedJournalWriteLeavesNoRowAndNoGapInTheSequence) {
  create(index_, root_, "first.txt");
  index_.write([&] {
    index_.writer().execute("CREATE TRIGGER refuse BEFORE INSERT ON journal BEGIN SELECT RAISE(ABORT, 'full'); END");
  });
  EXPECT_THROW(create(index_, root_, "second.txt"), IndexDatabaseError);
  EXPECT_EQ(indextest::scalar(index_, "SELECT COUNT(*) FROM items WHERE name = 'second.txt'"), 0);
  EXPECT_EQ(index_.highWater(), 1);

  index_.write([&] { index_.writer().execute("DROP TRIGGER refuse"); });
  // With the trigger gone, the same create gets number 2, directly after first.txt. Had the failed
  // attempt used up a number, this would be 3.
  EXPECT_EQ(create(index_, root_, "second.txt").seq, 2);
}

// The body throws on purpose: both folders must be held once while it runs and released as the
// exception leaves mutate, or later changes in those folders would be blocked. The exception
// itself must reach the caller unchanged.
TEST_F(IndexMutationTest, MutateHoldsTheFolderLocksOnlyForItsBody) {
  const ItemID docs = create(index_, root_, "Docs", V3ItemKind::folder).itemID;
  EXPECT_THROW(index_.mutate({docs, root_}, [&](AgentIndexMutation&) {
    EXPECT_EQ(index_.folderLocks().holdCount(docs.rawValue()), 1);
    EXPECT_EQ(index_.folderLocks().holdCount(root_.rawValue()), 1);
    throw std::runtime_error("disk operation failed");
  }),
               std::runtime_error);
  EXPECT_EQ(index_.folderLocks().holdCount(docs.rawValue()), 0);
  EXPECT_EQ(index_.folderLocks().holdCount(root_.rawValue()), 0);
}

// The index an agent replaces when a served folder comes back: the close never waits for a change
// a phone started through it (a hung disk may hold its step there for good). That change records
// nothing once it goes on, which leaves the file to the index that took over, and a later one is
// sent back to try again.
TEST_F(IndexMutationTest, ClosingToMutationsRefusesTheRecordOfAChangeStillRunningAndEveryLaterOne) {
  std::promise<void> entered;
  std::promise<void> release;
  // Setting a promise a second time throws, so the flag turns any further call of releaseOnce into
  // a no-op.
  bool released = false;
  const auto releaseOnce = [&] {
    if (!std::exchange(released, true)) release.set_value();
  };
  std::optional<V3ErrorCode> runningRefusal;
  std::thread running([&, held = release.get_future()] {
    try {
      // The body stops between its start and its record, standing for a slow disk step. The record
      // is attempted only after release is set, by which time the close has had its chance to
      // finish.
      index_.mutate({root_}, [&](AgentIndexMutation& mutation) {
        entered.set_value();
        held.wait();  // the change's step on the disk
        return mutation.created(root_, "during", V3ItemKind::folder, "/nonexistent");
      });
    } catch (const V3Error& refusal) {
      runningRefusal = refusal.code;
    }
  });
  // Makes sure the body is already running before the close starts. Otherwise the close could come
  // first, and the test would check a refused new change instead of one caught midway.
  entered.get_future().wait();
  auto closed = std::async(std::launch::async, [&] { index_.closeToMutations(); });
  // The body is still waiting here, so a close that waits for it cannot finish within the ten
  // seconds. The result is kept and checked only after the release and the join, so such a close
  // fails the test instead of hanging it.
  const bool closedAtOnce = closed.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  releaseOnce();
  closed.get();
  running.join();
  EXPECT_TRUE(closedAtOnce) << "the close waited for the change's step on the disk";
  // Reading this is free of a race because the thread that sets it has been joined. It stays empty
  // if the record went through, which fails the comparison too.
  EXPECT_EQ(runningRefusal, V3ErrorCode::rootUnavailable);
  EXPECT_EQ(scalar(index_, "SELECT COUNT(*) FROM items WHERE name = 'during'"), 0);

  // A change begun after the close gets the same error as the one caught midway, and leaves no row
  // either. The index can still be read, as the count below does.
  try {
    create(index_, root_, "after", V3ItemKind::folder);
    ADD_FAILURE() << "a change after the close went through";
  } catch (const V3Error& refusal) {
    EXPECT_EQ(refusal.code, V3ErrorCode::rootUnavailable);
  }
  EXPECT_EQ(scalar(index_, "SELECT COUNT(*) FROM items WHERE name = 'after'"), 0);
}

}  // namespace index_mutation_test
}  // namespace kestrova

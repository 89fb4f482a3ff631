/*
 * Checks how file system events become folders to list again, and when the stored position in the
 * event history may be resumed. Collecting turns a batch into folder paths, moved roots, a
 * verification flag and the last event id per volume; applying also has the reconciler list those
 * folders and stores the id. The first fixture mostly works on rows inserted by hand, so the
 * naming rules can be checked without a crawl. The second crawls two nested roots, where one disk
 * folder has rows under both. Index, reconciler and applier share one database, whose direct reads
 * and writes take the index's lock or go through its write call.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "IndexDiskTreeSupport.h"
#include "IndexTestSupport.h"
#include "agent/index/IndexEventApplier.h"
#include "agent/index/IndexReconciler.h"
#include "agent/index/SQLiteItemIndex.h"
#include "platform/time/Clock.h"

namespace kestrova {
namespace index_event_applier_test {

using indextest::ScratchFolder;
namespace flags = indexEventFlags;

// One root "R" with rows (not the disk) shaped as the table needs:
//   R (listed) / a (listed) / c (listed), a/u (unlisted), a/b.txt, a/p.app (listed package)
class EventApplication : public ::testing::Test {
 protected:
  // The reconciler and the applier take the index by reference, so it is built first. The member
  // order below makes it outlive both on destruction.
  EventApplication() {
    root_ = scratch_.folder("R");
    index_ = std::make_unique<SQLiteItemIndex>(indextest::configurationFor(scratch_ / "index.sqlite", {root_}), clock_);
    reconciler_ = std::make_unique<IndexReconciler>(*index_, clock_);
    applier_ = std::make_unique<IndexEventApplier>(*index_, *reconciler_);
  }

  void buildRows() {
    // The index makes the root's row itself when it opens, so it is only marked as listed here,
    // while the other rows are inserted. A folder counts as listed once listed_at has a value; "u"
    // gets none.
    const std::int64_t rootRow = index_->roots().front().rowID;
    index_->write([&] { index_->writer().run("UPDATE items SET listed_at = 1 WHERE rowid = ?", {rootRow}); });
    const std::int64_t a = indextest::insertFolder(*index_, rootRow, "a", 1);
    indextest::insertFolder(*index_, a, "c", 1);
    indextest::insertFolder(*index_, a, "u");
    indextest::insertFile(*index_, a, "b.txt");
    indextest::insertRow(*index_, a, {.name = "p.app", .kind = V3ItemKind::package, .listedAt = 1});
  }

  void setMeta(const std::string& key, const std::string& value) {
    index_->write([&] { index_->writer().setMeta(key, value); });
  }
  std::optional<std::string> meta(const std::string& key) {
    std::lock_guard guard(index_->lock());
    return index_->writer().meta(key);
  }
  std::string volume() const { return index_->roots().front().volumeKey; }
  // An empty path is handled apart because root_ / "" would end in a separator, and the event for
  // the root itself should carry its plain path.
  std::string path(const std::string& relative) const { return relative.empty() ? root_.string() : (root_ / relative).string(); }

  IndexEventApplier::CollectedFolders collect(const std::vector<IndexFileEvent>& events) {
    // The lock is taken here for collectEventFolders, whereas applyEventBatch and eventStreamStart
    // are called without it.
    std::lock_guard guard(index_->lock());
    return applier_->collectEventFolders(IndexEventBatch::of(events));
  }

  ScratchFolder scratch_;
  FakeClock clock_;
  std::filesystem::path root_;
  std::unique_ptr<SQLiteItemIndex> index_;
  std::unique_ptr<IndexReconciler> reconciler_;
  std::unique_ptr<IndexEventApplier> applier_;
};

IndexFolderPath folder(const std::vector<std::string>& components) { return IndexFolderPath{0, components}; }

TEST_F(EventApplication, StreamStartResumesOnlyFromAnUnchangedHistory) {
  // Each case gives the stored identity, last id and crawl state, then the start expected from
  // them and what must be stored afterwards.
  struct Case {
    const char* name;
    std::optional<std::string> storedUUID;
    std::optional<std::string> storedLastID;
    const char* crawlState;
    std::optional<std::string> currentUUID;
    IndexEventStreamStart expected;
    std::optional<std::string> uuidAfter;
    std::optional<std::string> lastIDAfter;
  };
  // Resuming needs a matching identity and a readable id, as with U1 and 100. When U0 is stored
  // but U1 is current, the id 100 belongs to another history: it is dropped, U1 is stored and
  // verification is due. An unknown current identity drops the id too but leaves U1 in place.
  // Without a usable id, verification depends on the crawl: one still running will read the disk
  // anyway, so only "done" asks for it. The unreadable "12x" is ignored, not erased.
  const Case cases[] = {
      {"fresh index", std::nullopt, std::nullopt, "crawling", "U1", {std::nullopt, false}, "U1", std::nullopt},
      {"stored id, same history", "U1", "100", "done", "U1", {100, false}, "U1", "100"},
      {"no stored id, crawl done", "U1", std::nullopt, "done", "U1", {std::nullopt, true}, "U1", std::nullopt},
      {"no stored id, still crawling", "U1", std::nullopt, "crawling", "U1", {std::nullopt, false}, "U1", std::nullopt},
      {"history replaced", "U0", "100", "crawling", "U1", {std::nullopt, true}, "U1", std::nullopt},
      {"history unknown now", "U1", "100", "crawling", std::nullopt, {std::nullopt, true}, "U1", std::nullopt},
      {"damaged stored id", "U1", "12x", "crawling", "U1", {std::nullopt, false}, "U1", "12x"},
  };
  for (const Case& c : cases) {
    // A new folder and index for each case, so that no identity, id or verification flag is left
    // over from the case before.
    ScratchFolder scratch;
    const auto root = scratch.folder("R");
    SQLiteItemIndex index(indextest::configurationFor(scratch / "index.sqlite", {root}), clock_);
    IndexReconciler reconciler(index, clock_);
    IndexEventApplier applier(index, reconciler);
    const std::string volume = index.roots().front().volumeKey;
    index.write([&] {
      if (c.storedUUID) index.writer().setMeta("fsevents_uuid." + volume, *c.storedUUID);
      if (c.storedLastID) index.writer().setMeta("fsevents_last_id." + volume, *c.storedLastID);
      index.writer().setMeta("crawl_state", c.crawlState);
    });

    // The callback stands in for the system's answer about the volume's current history; nullopt
    // means that it has none to give.
    const auto start = applier.eventStreamStart([&](const std::string&, std::uint64_t) { return c.currentUUID; });

    EXPECT_EQ(start, c.expected) << c.name;
    std::lock_guard guard(index.lock());
    EXPECT_EQ(index.writer().meta("fsevents_uuid." + volume), c.uuidAfter) << c.name;
    EXPECT_EQ(index.writer().meta("fsevents_last_id." + volume), c.lastIDAfter) << c.name;
    // The returned flag must also be in the database, so that it outlasts the process. A missing
    // key compares unequal to "1" and so reads as false.
    EXPECT_EQ(index.writer().meta("verification_needed") == "1", c.expected.verificationNeeded) << c.name;
  }
}

TEST_F(EventApplication, ARestartedProcessNeverResumesAndVerifiesOnceTheCrawlIsDone) {
  // What an earlier process left behind: its own history identity and the last id it applied.
  setMeta("fsevents_uuid." + volume(), "an-earlier-process");
  setMeta("fsevents_last_id." + volume(), "4711");
  setMeta("crawl_state", "done");

  // No callback is passed, so the applier uses its own identity for this process. It differs from
  // the stored one, which makes 4711 worthless, and with the crawl done a verification is due.
  EXPECT_EQ(applier_->eventStreamStart(), (IndexEventStreamStart{std::nullopt, true}));
  EXPECT_EQ(meta("fsevents_uuid." + volume()), IndexEventApplier::eventDatabaseUUID(0));
  EXPECT_EQ(applier_->persistedEventID(), std::nullopt);

  // Within the same process the identity holds.
  setMeta("fsevents_last_id." + volume(), "4800");
  // True means that the history is unchanged, so the newly stored 4800 stays usable.
  EXPECT_TRUE(applier_->checkEventDatabases());
}

TEST_F(EventApplication, WakeCheckTouchesOnlyVolumesWithAStoredHistory) {
  const auto provider = [](const std::string&, std::uint64_t) { return std::optional<std::string>("U2"); };
  // With no stored identity there is nothing to compare: the check passes and must not write U2 on
  // its own.
  EXPECT_TRUE(applier_->checkEventDatabases(provider));
  EXPECT_EQ(meta("fsevents_uuid." + volume()), std::nullopt);

  setMeta("fsevents_uuid." + volume(), "U2");
  setMeta("fsevents_last_id." + volume(), "9");
  // Stored and current identity are both U2, so the id 9 is kept.
  EXPECT_TRUE(applier_->checkEventDatabases(provider));
  EXPECT_EQ(applier_->persistedEventID(), 9u);

  setMeta("fsevents_uuid." + volume(), "U1");
  // Now U1 meets U2: the id goes, U2 replaces U1 and verification is marked in one call. A second
  // check would find U2 stored, so the mark is what remembers the gap.
  EXPECT_FALSE(applier_->checkEventDatabases(provider));
  EXPECT_EQ(applier_->persistedEventID(), std::nullopt);
  EXPECT_EQ(meta("fsevents_uuid." + volume()), "U2");
  EXPECT_EQ(meta("verification_needed"), "1");
}

TEST_F(EventApplication, EventsNameTheNearestListedFolders) {
  buildRows();
  // Only this folder is real. An event without kind flags is settled by looking at the disk, so
  // "a/c" counts as a folder and "a/gone" does not; the other rows need nothing on disk.
  std::filesystem::create_directories(root_ / "a" / "c");
  // The last three members have defaults, so a case spells out only what departs from no drops, no
  // verification and no moved root.
  struct Case {
    const char* name;
    std::uint32_t flags;
    std::string relative;  // "" is the root; "/" a path outside the root
    std::vector<IndexFolderPath> named;
    int dropped = 0;
    bool verification = false;
    std::vector<int> movedRoots = {};
  };
  // An event names the folder that holds the entry, and for a folder event also the entry itself
  // if it is listed: "a/c" gives a and a/c, "a/u" only a. Below an unlisted folder or inside a
  // package nothing is named. A subtree event adds the listed folders underneath, so "a" gives the
  // root, a and a/c but not a/u. Excluded and hidden names count as dropped, which is no loss and
  // asks for no verification.
  const Case cases[] = {
      {"file in a listed folder", flags::itemIsFile, "a/b.txt", {folder({"a"})}},
      {"listed subfolder", flags::itemIsDir, "a/c", {folder({"a"}), folder({"a", "c"})}},
      {"unlisted subfolder", flags::itemIsDir, "a/u", {folder({"a"})}},
      {"folder not yet indexed", flags::itemIsDir, "a/new", {folder({"a"})}},
      // A folder moved in may be a listed folder under a new name: it is listed, and so are the
      // folders not indexed yet on the way to it.
      {"folder moved in", flags::itemIsDir | flags::itemRenamed, "a/new", {folder({"a"}), folder({"a", "new"})}},
      {"folder moved in below new folders", flags::itemIsDir | flags::itemRenamed, "a/n1/n2",
       {folder({"a"}), folder({"a", "n1"}), folder({"a", "n1", "n2"})}},
      {"listed folder moved away", flags::itemIsDir | flags::itemRenamed, "a/c", {folder({"a"}), folder({"a", "c"})}},
      {"folder moved into an unlisted folder", flags::itemIsDir | flags::itemRenamed, "a/u/m", {}},
      {"folder moved in below a file", flags::itemIsDir | flags::itemRenamed, "a/b.txt/m", {folder({"a"})}},
      {"file moved in", flags::itemIsFile | flags::itemRenamed, "a/new.txt", {folder({"a"})}},
      {"inside an unlisted folder", flags::itemIsFile, "a/u/x.txt", {}},
      {"inside a package", flags::itemIsFile, "a/p.app/Contents", {}},
      {"no kind flags, a folder on disk", 0, "a/c", {folder({"a"}), folder({"a", "c"})}},
      {"no kind flags, nothing on disk", 0, "a/gone", {folder({"a"})}},
      {"the root itself", flags::itemIsDir, "", {folder({})}},
      {"trailing separators", flags::itemIsDir, "a/c//", {folder({"a"}), folder({"a", "c"})}},
      {"subtree of a listed folder", flags::mustScanSubDirs | flags::itemIsDir, "a",
       {folder({}), folder({"a"}), folder({"a", "c"})}},
      {"subtree of an unlisted folder", flags::mustScanSubDirs | flags::itemIsDir, "a/u", {folder({"a"})}},
      {"excluded folder name", flags::itemIsDir, "a/node_modules", {}, 1},
      {"hidden name", flags::itemIsFile, "a/.DS_Store", {}, 1},
      {"kernel queue overflow", flags::kernelDropped, "", {}, 0, true},
      // What is made in it while it is away is never watched: the root is marked as well.
      {"root moved away", flags::rootChanged, "", {}, 0, true, {0}},
      {"history done", flags::historyDone, "a/b.txt", {}},
      {"outside every root", flags::itemIsFile, "/", {}},
  };
  for (const Case& c : cases) {
    // The scratch folder is the parent of R, so this path lies on the same volume but below no
    // served root.
    const std::string eventPath = c.relative == "/" ? scratch_.path().string() + "/elsewhere.txt" : path(c.relative);
    const auto collected = collect({{eventPath, c.flags, 7}});
    EXPECT_EQ(collected.folders, c.named) << c.name;
    EXPECT_EQ(collected.report.droppedEvents, c.dropped) << c.name;
    EXPECT_EQ(collected.report.verificationNeeded, c.verification) << c.name;
    EXPECT_EQ(collected.movedRoots, c.movedRoots) << c.name;
    // The id advances in each case, including dropped events and paths outside the root. Otherwise
    // the resume point would stay behind events that have already been dealt with.
    EXPECT_EQ(collected.meta, (SQLiteItemIndex::MetaPairs{{"fsevents_last_id." + volume(), "7"}})) << c.name;
  }
}

TEST_F(EventApplication, ABurstInOneFolderNamesItOnce) {
  buildRows();
  std::vector<IndexFileEvent> events;
  for (std::uint64_t id = 1; id <= 50; ++id) events.push_back({path("a/b.txt"), flags::itemIsFile, id});
  // This event comes last but has the lower id 3. The recorded id must still be 50, the highest of
  // the batch and not the latest seen.
  events.push_back({path("a/c"), flags::itemIsDir, 3});
  const auto collected = collect(events);
  EXPECT_EQ(collected.folders, (std::vector<IndexFolderPath>{folder({"a"}), folder({"a", "c"})}));
  EXPECT_EQ(collected.meta, (SQLiteItemIndex::MetaPairs{{"fsevents_last_id." + volume(), "50"}}));
  // An empty batch offers no id, so applying one leaves the stored position as it was.
  EXPECT_TRUE(collect({}).meta.empty());
}

TEST_F(EventApplication, ALostEventMarksVerificationAndMovesTheResumePointWithoutRelisting) {
  buildRows();
  // An overflow does not say which folder changed, so no folder is listed; the flag carries the
  // work to a later verification. The id 12 is stored with it, since the lost events cannot be
  // fetched by asking again.
  const auto report = applier_->applyEventBatch(IndexEventBatch::of({{path(""), flags::kernelDropped, 12}}));
  EXPECT_TRUE(report.verificationNeeded);
  EXPECT_EQ(report.foldersListed, 0);
  EXPECT_EQ(meta("verification_needed"), "1");
  EXPECT_EQ(applier_->persistedEventID(), 12u);
  // An overflow marks no single root. A changed root does, as the next batch shows with root 0.
  EXPECT_TRUE(reconciler_->verificationMarks().marked().empty());

  applier_->applyEventBatch(IndexEventBatch::of({{path(""), flags::rootChanged, 13}}));
  EXPECT_EQ(reconciler_->verificationMarks().marked(), std::vector<int>{0});
}

TEST_F(EventApplication, AppliedBatchRelistsTheFolderAndJournalsTheChange) {
  // The folder must exist before the crawl, so that "a" gets a listed row and the event below has
  // a folder to name.
  std::filesystem::create_directories(root_ / "a");
  IndexCrawler crawler(*index_, *reconciler_, clock_);
  crawler.runInitialCrawl(256);
  // Read after the crawl and before the file is written, so the difference is this one change: one
  // created entry, one step.
  const std::int64_t before = index_->highWater();

  indextest::writeFile(root_ / "a" / "b.txt", "hello");
  const auto report = applier_->applyEventBatch(IndexEventBatch::of({{path("a/b.txt"), flags::itemIsFile, 31}}));

  EXPECT_EQ(report.foldersListed, 1);
  EXPECT_EQ(report.created, 1);
  EXPECT_EQ(index_->highWater(), before + 1);
  EXPECT_EQ(applier_->persistedEventID(), 31u);
}

// Two served folders, one inside the other: "R" (root 0) and "R/in" (root 1), listed down to "d"
// under both, "R/x" only under R. One disk folder is listed under both roots, so a change in it
// must reach both, whichever root comes first.
class NestedRootsEventApplication : public ::testing::Test {
 protected:
  // Builds the same tree in a separate base folder for each order, so a second call meets neither
  // the files nor the database of the first.
  void open(bool innerFirst) {
    const std::filesystem::path base = innerFirst ? "inner-first" : "outer-first";
    outer_ = scratch_.folder(base / "R");
    inner_ = scratch_.folder(base / "R" / "in");
    std::filesystem::create_directories(inner_ / "d");
    std::filesystem::create_directories(outer_ / "x");
    std::vector<std::filesystem::path> roots{outer_, inner_};
    // The position in this list becomes the root number in folder paths, so swapping makes the
    // inner folder root 0 and the outer root 1.
    if (innerFirst) std::swap(roots[0], roots[1]);
    // The old objects go in reverse order of building, because the applier and the reconciler
    // refer to the index that is replaced next.
    applier_.reset();
    reconciler_.reset();
    index_.reset();
    index_ = std::make_unique<SQLiteItemIndex>(
        indextest::configurationFor(scratch_ / base / "index.sqlite", roots), clock_);
    reconciler_ = std::make_unique<IndexReconciler>(*index_, clock_);
    applier_ = std::make_unique<IndexEventApplier>(*index_, *reconciler_);
    outerIndex_ = innerFirst ? 1 : 0;
    innerIndex_ = innerFirst ? 0 : 1;
  }

  // These helpers hide the root order from the cases: with the inner root first, outer({"in"}) is
  // root 1 with "in", otherwise root 0 with "in".
  IndexFolderPath outer(const std::vector<std::string>& components) const { return {outerIndex_, components}; }
  IndexFolderPath inner(const std::vector<std::string>& components) const { return {innerIndex_, components}; }

  ScratchFolder scratch_;
  FakeClock clock_;
  std::filesystem::path outer_;
  std::filesystem::path inner_;
  std::unique_ptr<SQLiteItemIndex> index_;
  std::unique_ptr<IndexReconciler> reconciler_;
  std::unique_ptr<IndexEventApplier> applier_;
  int outerIndex_ = 0;
  int innerIndex_ = 1;
};

TEST_F(NestedRootsEventApplication, AnEventInTheInnerFolderNamesItsFoldersUnderBothRoots) {
  for (const bool innerFirst : {false, true}) {
    SCOPED_TRACE(innerFirst ? "inner root first" : "outer root first");
    open(innerFirst);
    // The crawl gives both roots listed rows down to "d". Without them the events would find only
    // unlisted folders and name nothing below the roots.
    IndexCrawler(*index_, *reconciler_, clock_).runInitialCrawl(256);

    using Paths = std::vector<IndexFolderPath>;
    struct Case {
      const char* name;
      std::uint32_t flags;
      std::string path;  // below R
      std::vector<IndexFolderPath> named;  // in either order
      std::vector<int> movedRoots = {};
    };
    // Each path is resolved once per root that contains it. "in/f.txt" lies in folder "in" of the
    // outer root and directly in the inner root, so it names both. The event for "in" itself names
    // the outer root and "in" there, but only the root folder of the inner one, which has no
    // parent to list. "x/f.txt" is outside the inner root and has one result.
    const Case cases[] = {
        {"file in the inner folder", flags::itemIsFile, "in/f.txt", Paths{outer({"in"}), inner({})}},
        {"file in a folder of the inner folder", flags::itemIsFile, "in/d/f.txt",
         Paths{outer({"in", "d"}), inner({"d"})}},
        {"folder in the inner folder", flags::itemIsDir, "in/d",
         Paths{outer({"in"}), outer({"in", "d"}), inner({}), inner({"d"})}},
        {"folder moved into the inner folder", flags::itemIsDir | flags::itemRenamed, "in/m",
         Paths{outer({"in"}), outer({"in", "m"}), inner({}), inner({"m"})}},
        {"the inner folder itself", flags::itemIsDir, "in", Paths{outer({}), outer({"in"}), inner({})}},
        {"subtree of the inner folder", flags::itemIsDir | flags::mustScanSubDirs, "in",
         Paths{outer({}), outer({"in"}), outer({"in", "d"}), inner({}), inner({"d"})}},
        {"file of the outer folder only", flags::itemIsFile, "x/f.txt", Paths{outer({"x"})}},
        // The outer folder still lists the inner one by its name; only the inner root is away.
        {"the inner folder moved away", flags::rootChanged, "in", Paths{}, {innerIndex_}},
    };
    for (const Case& c : cases) {
      // Held for the whole pass because collectEventFolders is called directly here.
      std::lock_guard guard(index_->lock());
      const auto collected =
          applier_->collectEventFolders(IndexEventBatch::of({{(outer_ / c.path).string(), c.flags, 5}}));
      auto named = collected.folders;
      auto expected = c.named;
      // Sorts by root, then by components, on both sides, so that the comparison ignores which
      // root's folders were collected first.
      const auto order = [](const IndexFolderPath& left, const IndexFolderPath& right) {
        return std::tie(left.root, left.components) < std::tie(right.root, right.components);
      };
      std::sort(named.begin(), named.end(), order);
      std::sort(expected.begin(), expected.end(), order);
      EXPECT_EQ(named, expected) << c.name;
      EXPECT_EQ(collected.movedRoots, c.movedRoots) << c.name;
    }
  }
}

TEST_F(NestedRootsEventApplication, AChangeInTheInnerFolderIsListedUnderBothRoots) {
  open(false);
  IndexCrawler(*index_, *reconciler_, clock_).runInitialCrawl(256);
  // Counts rows by name across both roots, so one entry on disk is expected to count twice.
  const auto rowsNamed = [&](const std::string& name) {
    std::lock_guard guard(index_->lock());
    return index_->writer().first("SELECT COUNT(*) FROM items WHERE name = ?", {name},
                                  [](const IndexRow& row) { return row.integer(0); });
  };

  indextest::writeFile(inner_ / "d" / "made.txt", "made");
  // "new" holds a folder, yet the batch creates four rows and not six: a plain folder event lists
  // the parent, and "new" itself has no listed row. Only a renamed folder is listed in the same
  // batch.
  std::filesystem::create_directories(inner_ / "new" / "deeper");
  auto report = applier_->applyEventBatch(IndexEventBatch::of({{(inner_ / "d" / "made.txt").string(), flags::itemIsFile, 40},
                                                               {(inner_ / "new").string(), flags::itemIsDir, 41}}));
  EXPECT_EQ(report.created, 4);  // made.txt and new, once under each root
  EXPECT_EQ(rowsNamed("made.txt"), 2);
  EXPECT_EQ(rowsNamed("new"), 2);

  // Removed before the event is applied, since the change is found by listing "d" again and not
  // from the event. The same folder is listed under each root, so one removed file deletes two
  // rows.
  std::filesystem::remove(inner_ / "d" / "made.txt");
  report = applier_->applyEventBatch(IndexEventBatch::of({{(inner_ / "d" / "made.txt").string(), flags::itemIsFile, 42}}));
  EXPECT_EQ(report.deleted, 2);
  EXPECT_EQ(rowsNamed("made.txt"), 0);
}

}  // namespace index_event_applier_test
}  // namespace kestrova

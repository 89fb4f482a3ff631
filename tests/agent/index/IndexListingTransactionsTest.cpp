// A listing of more entries than one transaction takes is written in several, and between two of
// them another writer gets the index's lock: what that writer sees there is what any reader sees
// between two transactions, and it must be a state the index can stand by (rows and journal
// agreeing, nothing stamped listed early, nothing deleted whose replacement is still to come), and
// whatever the listing leaves unwritten when it is cut short is written by the next one.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "IndexDiskTreeSupport.h"
#include "agent/index/IndexMutation.h"
#include "agent/index/IndexWorkStopped.h"
#include "support/Eventually.h"

namespace kestrova {
namespace index_listing_transactions_test {

namespace fs = std::filesystem;
using indextest::IndexedTree;
using indextest::TreeRow;
using indextest::writeFile;

constexpr int perTransaction = 10;

// Another writer that asks for the index's lock while a listing writes its rows: at the `atRow`th
// row the writer inserts, a thread asks for the lock, and that insert waits until the thread is
// queued; once the thread has the lock it runs `whileIn`. Rows are counted by an SQL function the
// tree's connections get (sqlite3_auto_extension) and a trigger on the writer.
class WriterDuringListing {
 public:
  WriterDuringListing() { sqlite3_auto_extension(reinterpret_cast<void (*)()>(&registerOn)); }
  ~WriterDuringListing() {
    if (thread_.joinable()) thread_.join();
    active_ = nullptr;
  }
  WriterDuringListing(const WriterDuringListing&) = delete;
  WriterDuringListing& operator=(const WriterDuringListing&) = delete;

  // Once the tree's index is open: counts its row inserts from now on.
  void watch(IndexedTree& tree, int atRow, std::function<void()> whileIn) {
    sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&registerOn));
    tree_ = &tree;
    atRow_ = atRow;
    whileIn_ = std::move(whileIn);
    std::lock_guard guard(tree.index().lock());
    tree.index().writer().execute(
        "CREATE TEMP TRIGGER count_inserts AFTER INSERT ON items BEGIN SELECT test_row_inserted(); END");
    active_ = this;
  }

  // Joins the writer's thread; whether it ran.
  bool ran() {
    if (thread_.joinable()) thread_.join();
    return ran_;
  }

 private:
  void rowInserted() {
    if (++inserted_ != atRow_) return;
    thread_ = std::thread([this] {
      std::lock_guard guard(tree_->index().lock());
      whileIn_();
      ran_ = true;
    });
    ASSERT_TRUE(testing::eventually([&] { return tree_->index().lock().waiting() == 1; }));
  }

  static void rowInsertedFunction(sqlite3_context* context, int, sqlite3_value**) {
    // Only the listing's own inserts count: the writer's, on its own thread, are its business.
    if (active_ != nullptr && !active_->thread_.joinable()) active_->rowInserted();
    sqlite3_result_null(context);
  }
  static int registerOn(sqlite3* connection, const char**, const sqlite3_api_routines*) {
    return sqlite3_create_function(connection, "test_row_inserted", 0, SQLITE_UTF8, nullptr, rowInsertedFunction,
                                   nullptr, nullptr);
  }

  static inline WriterDuringListing* active_ = nullptr;
  IndexedTree* tree_ = nullptr;
  int atRow_ = 0;
  int inserted_ = 0;
  std::function<void()> whileIn_;
  std::thread thread_;
  bool ran_ = false;
};

// The names of the entries of `folder` on disk.
std::set<std::string> namesOnDisk(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// The rows below `folder` (its direct children) by name.
std::map<std::string, TreeRow> childRows(IndexedTree& tree, const std::string& folder) {
  std::map<std::string, TreeRow> children;
  for (const auto& [path, row] : tree.rows()) {
    if (path.starts_with(folder + "/") && path.find('/', folder.size() + 1) == std::string::npos) {
      children.emplace(path.substr(folder.size() + 1), row);
    }
  }
  return children;
}

void makeFiles(const fs::path& folder, const char* prefix, int count) {
  for (int at = 0; at < count; ++at) writeFile(folder / (prefix + std::to_string(at)), "x");
}

TEST(IndexListingTransactions, BetweenTwoTransactionsTheIndexIsInAStateItStandsBy) {
  struct Case {
    const char* name;
    std::vector<std::string> before;  // the tree when it is crawled
    bool listedBefore;                // "big" crawled (listed) before the change, or only given its row
    std::function<void(const fs::path& big)> change;
    // A name whose row must never be missing, seen between two transactions: replaced, not gone.
    const char* neverMissing;
  };
  const Case cases[] = {
      {"a first listing", {"big/"}, false, [](const fs::path& big) { makeFiles(big, "n", 35); }, nullptr},
      {"new files in a listed folder", {"big/", "big/old0", "big/old1"}, true,
       [](const fs::path& big) { makeFiles(big, "n", 35); }, nullptr},
      {"a folder replaced by a file of its name among new files", {"big/", "big/f7/", "big/f7/inner"}, true,
       [](const fs::path& big) {
         fs::remove_all(big / "f7");
         writeFile(big / "f7", "now a file");
         makeFiles(big, "n", 35);
       },
       "f7"},
      {"a file renamed and a new one under its old name among new files", {"big/", "big/old0"}, true,
       [](const fs::path& big) {
         fs::rename(big / "old0", big / "renamed0");
         writeFile(big / "old0", "another file");
         makeFiles(big, "n", 35);
       },
       "old0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriterDuringListing writer;
    IndexedTree tree(c.before, {.entriesPerListingTransaction = perTransaction, .rowsPerInitialCrawlStep = 0});
    if (c.listedBefore) {
      tree.crawler().runInitialCrawl(256);
    } else {
      ASSERT_EQ(tree.crawler().runCrawlStep(1), 1);  // the root only: "big" has its row, never listed
    }
    const auto rowsBefore = childRows(tree, "big");
    const auto bigBefore = tree.rows().at("big");
    const std::int64_t highWater = tree.storedHighWater();
    c.change(tree.root() / "big");
    const auto disk = namesOnDisk(tree.root() / "big");
    tree.clock().advance(std::chrono::seconds(60));  // a stamp of this listing tells from the one before

    std::optional<std::map<std::string, TreeRow>> seen;
    std::optional<TreeRow> bigSeen;
    std::vector<indextest::JournalRow> journalSeen;
    writer.watch(tree, 3, [&] {
      seen = childRows(tree, "big");
      bigSeen = tree.rows().at("big");
      journalSeen = tree.journalAfter(highWater);
    });
    tree.reconcile({"big"});
    ASSERT_TRUE(writer.ran());
    ASSERT_TRUE(seen && bigSeen);

    // The other writer got in while the folder was being written, not after.
    EXPECT_LT(seen->size(), disk.size()) << "the other writer waited for the whole folder";
    EXPECT_EQ(bigSeen->listedAt, bigBefore.listedAt) << "stamped listed before its last row";
    std::set<std::string> createdSeen;
    for (const auto& record : journalSeen) {
      if (record.op == V3ChangeOp::created) createdSeen.insert(record.itemID);
      EXPECT_NE(record.op, V3ChangeOp::folderChanged);
    }
    for (const auto& [name, row] : *seen) {
      EXPECT_EQ(name.find('/'), std::string::npos) << "a parked row was seen: " << name;
      EXPECT_TRUE(disk.contains(name)) << name << " is no entry of the disk";
      const bool created = !rowsBefore.contains(name) && row.kind == V3ItemKind::file && name.starts_with("n");
      // Rows and journal agree: a file new to a listed folder is seen with its created record.
      if (created) {
        EXPECT_EQ(createdSeen.contains(row.itemID), c.listedBefore) << name;
      }
    }
    if (c.neverMissing != nullptr) {
      EXPECT_TRUE(seen->contains(c.neverMissing)) << c.neverMissing << " was missing";
    }

    // And once done, all of it: every entry, the stamp, one created record for each new file.
    const auto rowsAfter = childRows(tree, "big");
    std::set<std::string> namesAfter;
    for (const auto& [name, row] : rowsAfter) namesAfter.insert(name);
    EXPECT_EQ(namesAfter, disk);
    EXPECT_NE(tree.rows().at("big").listedAt, bigBefore.listedAt);
    int created = 0;
    for (const auto& record : tree.journalAfter(highWater)) created += record.op == V3ChangeOp::created;
    EXPECT_EQ(created, c.listedBefore ? 35 + (c.neverMissing != nullptr ? 1 : 0) : 0);
  }
}

// A stop heard between two transactions rolls back only the one it interrupts: what was committed
// stays, with its records, the batch's resume point stays unwritten, and the next listing writes
// the rest, keeping the rows it finds and recording each new file once.
TEST(IndexListingTransactions, AStopBetweenTransactionsKeepsTheEarlierOnesAndTheNextListingFinishes) {
  WriterDuringListing writer;
  IndexedTree tree({"big/", "big/old0"}, {.entriesPerListingTransaction = perTransaction});
  tree.crawler().runInitialCrawl(256);
  const std::int64_t highWater = tree.storedHighWater();
  makeFiles(tree.root() / "big", "n", 35);
  std::atomic<bool> stop{false};
  writer.watch(tree, 3, [&] { stop = true; });

  EXPECT_THROW(tree.reconciler().reconcile({IndexedTree::folder("big")}, {{"fsevents_last_id.test", "9"}},
                                           IndexBatchReport{}, {}, &stop),
               IndexWorkStopped);
  ASSERT_TRUE(writer.ran());
  const auto kept = childRows(tree, "big");
  EXPECT_EQ(kept.size(), 1u + perTransaction);  // old0 and the first transaction's files
  EXPECT_EQ(tree.journalAfter(highWater).size(), static_cast<std::size_t>(perTransaction));
  EXPECT_EQ(tree.meta("fsevents_last_id.test"), std::nullopt);

  tree.reconcile({"big"}, {{"fsevents_last_id.test", "9"}});
  const auto rows = childRows(tree, "big");
  EXPECT_EQ(rows.size(), 36u);
  for (const auto& [name, row] : kept) EXPECT_EQ(rows.at(name).itemID, row.itemID) << name;
  std::multiset<std::string> created;
  for (const auto& record : tree.journalAfter(highWater)) {
    if (record.op == V3ChangeOp::created) created.insert(record.itemID);
  }
  EXPECT_EQ(created.size(), 35u);
  EXPECT_EQ(std::set<std::string>(created.begin(), created.end()).size(), 35u) << "a file recorded twice";
  EXPECT_EQ(tree.meta("fsevents_last_id.test"), "9");
}

// A folder new in this batch is no folder the batch holds the lock of, so a change can reach it
// while its listing is written: a file recorded there meanwhile under a name the listing holds is
// the object the disk holds now, and the listing's older look at that name gives way to it.
TEST(IndexListingTransactions, AFileRecordedMeanwhileInTheFolderBeingWrittenIsKept) {
  WriterDuringListing writer;
  IndexedTree tree({"a/"}, {.entriesPerListingTransaction = perTransaction});
  tree.crawler().runInitialCrawl(256);
  fs::create_directories(tree.root() / "a/new");
  makeFiles(tree.root() / "a/new", "n", 35);
  std::optional<std::string> recorded;
  std::optional<std::string> recordedID;
  writer.watch(tree, 3, [&] {
    const auto rows = childRows(tree, "a/new");
    for (const auto& name : namesOnDisk(tree.root() / "a/new")) {
      if (rows.contains(name)) continue;
      recorded = name;
      IndexMutation mutation(tree.index());
      const V3MutationEffect effect = mutation.created(ItemID(tree.rows().at("a/new").itemID), name, V3ItemKind::file,
                                                       tree.root() / "a/new" / name);
      recordedID = effect.itemID.rawValue();
      break;
    }
  });

  tree.reconcile({"a", "a/new"});  // as an event of a folder moved in names them
  ASSERT_TRUE(writer.ran());
  ASSERT_TRUE(recorded && recordedID) << "every file was written before the other writer got in";
  const auto rows = childRows(tree, "a/new");
  EXPECT_EQ(rows.size(), 35u);
  EXPECT_EQ(rows.at(*recorded).itemID, *recordedID);
  EXPECT_TRUE(tree.rows().at("a/new").listedAt.has_value());
}

}  // namespace index_listing_transactions_test
}  // namespace kestrova

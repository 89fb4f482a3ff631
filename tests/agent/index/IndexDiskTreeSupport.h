#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "IndexTestSupport.h"
#include "agent/index/IndexCrawler.h"
#include "agent/index/IndexReconciler.h"
#include "agent/index/SQLiteItemIndex.h"
#include "platform/time/Clock.h"
#include "support/WithoutFileSystemPrivileges.h"

namespace kestrova {

// Readable failure messages: "0:a/b".
inline void PrintTo(const IndexFolderPath& path, std::ostream* out) {
  *out << path.root << ":";
  for (std::size_t at = 0; at < path.components.size(); ++at) *out << (at > 0 ? "/" : "") << path.components[at];
}

}  // namespace kestrova

namespace kestrova::indextest {

inline void writeFile(const std::filesystem::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// Builds a tree below `root`: "a/" is a folder, "a/x.txt" a file holding its own path as content.
inline void makeTree(const std::filesystem::path& root, const std::vector<std::string>& paths) {
  for (const auto& relative : paths) {
    if (relative.ends_with('/')) {
      std::filesystem::create_directories(root / relative);
    } else {
      std::filesystem::create_directories((root / relative).parent_path());
      writeFile(root / relative, relative);
    }
  }
}

using testing::withoutFileSystemPrivileges;

// A folder and every folder below it kept open while a test changes them: a folder deleted then
// keeps its inode number until the holder lets go (ext4 gives a freed number straight back), so a
// folder made in its place is another object on disk, as it is wherever numbers are not reused.
class HeldFolders {
 public:
  explicit HeldFolders(const std::filesystem::path& top) {
    hold(top);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(top)) {
      if (entry.is_directory() && !entry.is_symlink()) hold(entry.path());
    }
  }
  ~HeldFolders() {
    for (const int fd : fds_) ::close(fd);
  }
  HeldFolders(const HeldFolders&) = delete;
  HeldFolders& operator=(const HeldFolders&) = delete;

 private:
  void hold(const std::filesystem::path& folder) {
    if (const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) fds_.push_back(fd);
  }
  std::vector<int> fds_;
};

// One row as the tests look at it, named by its path below the root ("" for the root).
struct TreeRow {
  std::int64_t rowID = 0;
  std::string itemID;
  std::string path;
  V3ItemKind kind = V3ItemKind::file;
  std::int64_t generation = 0;
  std::int64_t seq = 0;
  std::int64_t versionSeq = 0;
  std::optional<std::int64_t> listedAt;
  std::optional<std::string> fileKey;
  std::int64_t size = 0;
};

struct JournalRow {
  std::int64_t seq = 0;
  V3ChangeOp op = V3ChangeOp::created;
  std::string itemID;
};

struct IndexedTreeOptions {
  int maxFolderDiffsPerTransaction = 2000;
  int entriesPerListingTransaction = 2000;
  IndexReconcilerOptions reconciler;
  int rowsPerInitialCrawlStep = IndexCrawler::standardRowsPerInitialStep;
  IndexCrawler::FirstCrawlWrites firstCrawlWrites = IndexCrawler::FirstCrawlWrites::unsynced;
};

// One served root "R" in a scratch folder with its index, reconciler and crawler, on a fake clock.
class IndexedTree {
 public:
  explicit IndexedTree(const std::vector<std::string>& tree = {}, IndexedTreeOptions options = {}) {
    std::filesystem::permissions(scratch_.path(), std::filesystem::perms(0755));
    root_ = scratch_.folder("R");
    makeTree(root_, tree);
    options_ = std::move(options);
    open();
  }

  // Closes every connection of the index (as a process that ends would), and opens it again.
  void close() {
    crawler_.reset();
    reconciler_.reset();
    index_.reset();
  }
  void open() {
    index_ = std::make_unique<SQLiteItemIndex>(configuration(), clock_);
    reconciler_ = std::make_unique<IndexReconciler>(*index_, clock_, options_.reconciler);
    crawler_ = std::make_unique<IndexCrawler>(*index_, *reconciler_, clock_, options_.rowsPerInitialCrawlStep,
                                              options_.firstCrawlWrites);
  }

  // The configuration of this tree's index: another index object (in another process, say) opened
  // with it works on the same database.
  SQLiteItemIndex::Configuration configuration() const {
    SQLiteItemIndex::Configuration configuration(scratch_ / "index.sqlite", {root_}, IndexExclusions::standard(),
                                                 V3DeleteDisposition::originTrash, 256, V3Limits{},
                                                 options_.maxFolderDiffsPerTransaction, 2);
    configuration.entriesPerListingTransaction = options_.entriesPerListingTransaction;
    return configuration;
  }

  const std::filesystem::path& root() const { return root_; }
  const IndexedTreeOptions& options() const { return options_; }
  SQLiteItemIndex& index() { return *index_; }
  IndexReconciler& reconciler() { return *reconciler_; }
  IndexCrawler& crawler() { return *crawler_; }
  FakeClock& clock() { return clock_; }

  // "a/b" -> the folder path of root 0; "" is the root folder.
  static IndexFolderPath folder(const std::string& relative) {
    IndexFolderPath path{0, {}};
    std::size_t start = 0;
    while (start < relative.size()) {
      std::size_t end = relative.find('/', start);
      if (end == std::string::npos) end = relative.size();
      if (end > start) path.components.push_back(relative.substr(start, end - start));
      start = end + 1;
    }
    return path;
  }

  IndexBatchReport reconcile(const std::vector<std::string>& folders, const SQLiteItemIndex::MetaPairs& meta = {},
                             IndexBatchReport report = {}) {
    std::vector<IndexFolderPath> paths;
    for (const auto& relative : folders) paths.push_back(folder(relative));
    return reconciler_->reconcile(paths, meta, report);
  }

  // Every row by path.
  std::map<std::string, TreeRow> rows() {
    std::map<std::int64_t, std::pair<std::optional<std::int64_t>, TreeRow>> byRowID;
    {
      std::lock_guard guard(index_->lock());
      index_->writer().query(
          "SELECT rowid, parent_rowid, name, item_id, kind, generation, seq, version_seq, listed_at, file_key, size "
          "FROM items",
          {}, [&](const IndexRow& row) {
            TreeRow tree{row.integer(0), row.text(3), row.text(2), IndexItemRow::kindOfCode(row.integer(4)),
                         row.integer(5), row.integer(6), row.integer(7), row.optionalInteger(8), row.optionalText(9),
                         row.integer(10)};
            byRowID.emplace(tree.rowID, std::make_pair(row.optionalInteger(1), tree));
            return true;
          });
    }
    std::map<std::string, TreeRow> byPath;
    for (const auto& [rowID, entry] : byRowID) {
      TreeRow row = entry.second;
      std::optional<std::int64_t> parent = entry.first;
      if (!parent) row.path.clear();  // the root folder
      while (parent) {
        const auto& above = byRowID.at(*parent);
        if (!above.first) break;
        row.path = above.second.path + "/" + row.path;
        parent = above.first;
      }
      byPath[row.path] = row;
    }
    return byPath;
  }

  std::vector<JournalRow> journalAfter(std::int64_t seq) {
    std::vector<JournalRow> journal;
    std::lock_guard guard(index_->lock());
    index_->writer().query("SELECT seq, op, item_id FROM journal WHERE seq > ? ORDER BY seq", {seq},
                           [&](const IndexRow& row) {
                             journal.push_back({row.integer(0), static_cast<V3ChangeOp>(row.integer(1)), row.text(2)});
                             return true;
                           });
    return journal;
  }

  std::optional<std::string> meta(const std::string& key) {
    std::lock_guard guard(index_->lock());
    return index_->writer().meta(key);
  }

  std::int64_t storedHighWater() {
    std::lock_guard guard(index_->lock());
    return index_->writer().metaInt("high_water_seq").value_or(-1);
  }

 private:
  ScratchFolder scratch_;
  FakeClock clock_;
  std::filesystem::path root_;
  IndexedTreeOptions options_;
  std::unique_ptr<SQLiteItemIndex> index_;
  std::unique_ptr<IndexReconciler> reconciler_;
  std::unique_ptr<IndexCrawler> crawler_;
};

}  // namespace kestrova::indextest

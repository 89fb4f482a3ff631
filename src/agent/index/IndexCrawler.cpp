#include "agent/index/IndexCrawler.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "agent/index/IndexWorkStopped.h"

namespace kestrova {

namespace {

using RowsOfRoots = std::vector<std::pair<std::int64_t, RootID>>;

RowsOfRoots selectFolders(IndexDatabase& db, std::string_view sql, const std::vector<IndexValue>& values) {
  RowsOfRoots rows;
  db.query(sql, values, [&](const IndexRow& row) {
    rows.emplace_back(row.integer(0), RootID(row.text(1)));
    return true;
  });
  return rows;
}

std::int64_t lastRowID(IndexDatabase& db) {
  return db.first("SELECT max(rowid) FROM items", {}, [](const IndexRow& row) { return row.optionalInteger(0); })
      .value_or(std::nullopt)
      .value_or(0);
}

}  // namespace

IndexCrawler::IndexCrawler(SQLiteItemIndex& index, IndexReconciler& reconciler, const Clock& clock,
                           int rowsPerInitialStep, FirstCrawlWrites firstCrawlWrites)
    : index_(index),
      reconciler_(reconciler),
      clock_(clock),
      rowsPerInitialStep_(std::max(0, rowsPerInitialStep)),
      firstCrawlWrites_(firstCrawlWrites) {}

void IndexCrawler::enterFirstCrawl() {
  IndexDatabase& writer = index_.writer();
  if (firstCrawlWrites_ != FirstCrawlWrites::unsynced || writer.unsynced()) return;
  // A marker found here was set by this process (opening discards older ones); it may still be
  // waiting for its checkpoint.
  if (!writer.meta(IndexDatabase::firstCrawlMarker)) {
    // Only a new index: discarding one that phones were served from, or that holds seeded
    // identities, would cost more than its crawl saves.
    const bool listedBefore = writer.first("SELECT 1 FROM items WHERE listed_at IS NOT NULL LIMIT 1", {},
                                           [](const IndexRow&) { return true; }).has_value();
    if (listedBefore || writer.meta("seeded_from")) return;
  }
  writer.beginUnsyncedFirstCrawl();
}

void IndexCrawler::markCrawlDone() {
  IndexDatabase& writer = index_.writer();
  const bool firstCrawl = writer.meta(IndexDatabase::firstCrawlMarker).has_value();
  if (firstCrawl) writer.syncFirstCrawl();
  if (firstCrawl || writer.meta("crawl_state") != "done") {
    index_.write([&] {
      writer.setMeta("crawl_state", "done");
      if (firstCrawl) writer.clearFirstCrawlMarker();
    });
  }
  writer.setBulkLoad(false);
}

int IndexCrawler::foldersForStep(int maxFolders, bool initialCrawl) const {
  const int floor = std::max(1, maxFolders);
  if (!initialCrawl || rowsPerInitialStep_ == 0 || rowsPerFolder_ <= 0) return floor;
  const int ceiling = std::max(floor, index_.configuration().maxFolderDiffsPerTransaction);
  const double wanted = static_cast<double>(rowsPerInitialStep_) / rowsPerFolder_;
  return wanted >= ceiling ? ceiling : std::max(floor, static_cast<int>(wanted));
}

int IndexCrawler::runCrawlStep(int maxFolders) {
  if (stopRequested_) throw IndexWorkStopped();
  std::lock_guard batch(index_.batchLock());
  RowsOfRoots selected;
  std::vector<IndexFolderPath> paths;
  std::map<std::int64_t, IndexFolderPath> pathOfRow;
  bool initialCrawl = false;
  std::int64_t lastRowBefore = 0;
  {
    std::lock_guard guard(index_.lock());
    initialCrawl = index_.writer().meta("crawl_state") != "done";
    const std::size_t step = static_cast<std::size_t>(foldersForStep(maxFolders, initialCrawl));
    // Folders whose listing failed are left to the reconciler, which lists them again once they
    // can be read (reconcileOwed): taken again here, they would fill every step while they fail.
    const std::size_t owed = reconciler_.owedListings();
    const RowsOfRoots unlisted = selectFolders(
        index_.writer(), "SELECT rowid, root_id FROM items WHERE listed_at IS NULL AND kind = 0 ORDER BY rowid LIMIT ?",
        {static_cast<std::int64_t>(step + owed)});
    index_.writer().readTransaction([&] {
      IndexView::ComponentsCache cache;
      for (const auto& row : unlisted) {
        if (selected.size() == step) break;
        auto path = index_.path(row.first, row.second, cache);
        if (path && reconciler_.owesListing(*path)) continue;
        selected.push_back(row);
        if (path) {
          pathOfRow.emplace(row.first, *path);
          paths.push_back(std::move(*path));
        }
      }
    });
    if (selected.empty()) {
      markCrawlDone();
      return 0;
    }
    if (initialCrawl) {
      enterFirstCrawl();
      index_.writer().setBulkLoad(true);
      lastRowBefore = lastRowID(index_.writer());
    }
  }

  reconciler_.reconcile(paths, {}, IndexBatchReport{}, {}, &stopRequested_);

  std::lock_guard guard(index_.lock());
  int count = 0;
  index_.write([&] {
    for (const auto& [rowID, rootID] : selected) {
      const bool isRoot = std::any_of(index_.roots().begin(), index_.roots().end(),
                                      [&](const IndexRootContext& root) { return root.rowID == rowID; });
      const auto row = index_.row(rowID);
      const auto path = pathOfRow.find(rowID);
      if (row && row->listedAt) {
        count += 1;
      } else if (path != pathOfRow.end() && reconciler_.owesListing(path->second)) {
        // Its listing failed: what rows it has are not its content, so it stays unlisted (a phone
        // asking for it is refused as unavailable) until the reconciler lists it again.
        count += 1;
      } else if (!isRoot) {
        // Vanished, or of a root no longer served: settled without a listing, so the crawl moves
        // on. A vanished row stays vanished.
        reconciler_.markListed(rowID);
        count += 1;
      }
    }
  });
  if (initialCrawl && count > 0) {
    rowsPerFolder_ = static_cast<double>(lastRowID(index_.writer()) - lastRowBefore) / count;
  }
  if (count == 0) markCrawlDone();
  return count;
}

void IndexCrawler::runInitialCrawl(int maxFoldersPerStep) {
  while (runCrawlStep(maxFoldersPerStep) > 0) {
  }
}

IndexBatchReport IndexCrawler::runVerificationCrawl(int maxFoldersPerStep) {
  IndexBatchReport totals;
  std::int64_t cursor = 0;
  for (;;) {
    if (stopRequested_) throw IndexWorkStopped();
    std::lock_guard batch(index_.batchLock());
    std::vector<IndexFolderPath> paths;
    {
      std::lock_guard guard(index_.lock());
      const RowsOfRoots page = selectFolders(
          index_.writer(),
          "SELECT rowid, root_id FROM items WHERE kind = 0 AND listed_at IS NOT NULL AND rowid > ? ORDER BY rowid "
          "LIMIT ?",
          {cursor, std::int64_t{std::max(1, maxFoldersPerStep)}});
      if (page.empty()) break;
      cursor = page.back().first;
      paths = index_.writer().readTransaction([&] { return index_.folderPaths(page); });
    }
    const IndexBatchReport pageReport = reconciler_.reconcile(paths, {}, IndexBatchReport{}, {}, &stopRequested_);
    totals.foldersListed += pageReport.foldersListed;
    totals.recordsWritten += pageReport.recordsWritten;
    totals.foldedFolders += pageReport.foldedFolders;
    totals.created += pageReport.created;
    totals.updated += pageReport.updated;
    totals.moved += pageReport.moved;
    totals.deleted += pageReport.deleted;
    totals.transactions += pageReport.transactions;
    // A served folder found away: its folders were not compared with anything.
    if (pageReport.verificationNeeded) totals.verificationNeeded = true;
  }

  // The flag stays as that page's listing stored it, so the verification is still owed.
  if (totals.verificationNeeded) return totals;
  index_.write([&] {
    index_.writer().setMeta("verification_needed", "0");
    index_.writer().setMeta("verification_last_at", std::to_string(dates::wholeSecondsSince1970(clock_.now())));
  });
  return totals;
}

bool IndexCrawler::verificationDue(Date now, double intervalSeconds) {
  return index_.readers().withConnection([&](IndexDatabase& connection) {
    if (connection.meta("verification_needed") == "1") return true;
    const auto lastAt = connection.metaInt("verification_last_at");
    if (!lastAt) return false;
    return dates::secondsSince1970(now) - static_cast<double>(*lastAt) >= intervalSeconds;
  });
}

}  // namespace kestrova

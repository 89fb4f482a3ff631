#pragma once

#include <atomic>
#include <cstdint>

#include "agent/index/IndexBatchReport.h"
#include "agent/index/IndexReconciler.h"
#include "agent/index/SQLiteItemIndex.h"
#include "platform/time/Clock.h"
#include "platform/time/Date.h"

namespace kestrova {

// Fills the index from disk and keeps it honest. The crawl lists every folder row that was never
// listed, a bounded number per step, in row order (a folder before the subfolders its listing
// inserted), until none is left and "crawl_state" reads "done". The verification crawl relists
// every listed folder page by page and so repairs whatever the file events missed; it writes no
// record of its own, only the ordinary records of what it found changed. Packages are never crawled.
//
// Both run their listings through the reconciler and hold `batchLock` for one step or one page at
// a time, so event batches and list requests run in between.
class IndexCrawler {
 public:
  // Rows an initial crawl step aims at; see runCrawlStep.
  static constexpr int standardRowsPerInitialStep = 20'000;

  // How the first crawl of a new index commits.
  enum class FirstCrawlWrites {
    unsynced,  // see IndexDatabase::beginUnsyncedFirstCrawl
    synced,    // as every later write: synchronous=NORMAL
  };

  // `rowsPerInitialStep` 0 keeps every step at `maxFolders`.
  IndexCrawler(SQLiteItemIndex& index, IndexReconciler& reconciler, const Clock& clock,
               int rowsPerInitialStep = standardRowsPerInitialStep,
               FirstCrawlWrites firstCrawlWrites = FirstCrawlWrites::unsynced);

  // Lists up to `maxFolders` (at least 1) unlisted folders and returns how many of them it settled:
  // listed, stamped listed without a listing (a vanished non-root folder), or left unlisted because
  // their listing failed (unreadable or cut short: owed by the reconciler, which lists them again
  // once they can be read, see IndexReconciler::reconcileOwed). Folders owed so are not taken, so
  // 0 means nothing else is left: "crawl_state" becomes "done". A root folder that cannot be
  // listed stays unlisted and is never counted, so the crawl always ends. Throws IndexDatabaseError; what a failed step
  // committed stays, and its folders stay unlisted for the next step, so a crawl that stops for
  // any reason (a crash included) goes on from the folders still unlisted.
  //
  // Until "crawl_state" reads "done" a step is sized in rows rather than folders: each commit of
  // a step rewrites much of the randomly ordered indexes, so many small folders a step would cost
  // far more than their rows. From the rows the previous step added per folder listed, a step
  // takes as many folders as should add about `rowsPerInitialStep` rows, never fewer than
  // `maxFolders` and never more than one transaction holds (maxFolderDiffsPerTransaction). The
  // writer is in bulk load (IndexDatabase::setBulkLoad) until the crawl is done.
  //
  // The first crawl of a new index (no folder listed yet, nothing seeded) commits unsynced under
  // the first-crawl marker, unless constructed with FirstCrawlWrites::synced: rows, journal and
  // results are the same either way. It then does not resume after a crash: opening the index
  // again discards the half-built database and the crawl starts over. When the crawl is done the
  // database is synced and the marker removed, in that order, before "crawl_state" reads "done".
  int runCrawlStep(int maxFolders);

  // From any thread: the crawl step or verification page running now ends within one folder's
  // listing, commits nothing of its own and throws IndexWorkStopped, as does every later call of
  // runCrawlStep, runInitialCrawl and runVerificationCrawl. Final.
  void requestStop() { stopRequested_ = true; }

  // Crawl steps of that size until one returns 0.
  void runInitialCrawl(int maxFoldersPerStep);

  // Relists every listed folder, `maxFoldersPerStep` (at least 1) per reconcile call, then stores
  // "verification_needed" = "0" and "verification_last_at" = now. Returns the summed reports
  // (droppedEvents 0, verificationNeeded false). A failure leaves the flag as it was; so does a
  // crawl that found a served folder away, swapped or unreadable (its folders were compared with
  // nothing): "verification_needed" stays "1", nothing is stamped, and the report's
  // verificationNeeded is true.
  IndexBatchReport runVerificationCrawl(int maxFoldersPerStep);

  // Whether a verification crawl is due: "verification_needed" is "1", or the last one completed
  // at least `intervalSeconds` before `now`. Never due by age before a first one completed. Runs
  // on a pooled reader; throws IndexDatabaseError.
  bool verificationDue(Date now, double intervalSeconds);

 private:
  int foldersForStep(int maxFolders, bool initialCrawl) const;
  // Writer: commits unsynced when this is the first crawl of a new index.
  void enterFirstCrawl();
  void markCrawlDone();

  SQLiteItemIndex& index_;
  IndexReconciler& reconciler_;
  const Clock& clock_;
  int rowsPerInitialStep_;
  FirstCrawlWrites firstCrawlWrites_;
  double rowsPerFolder_ = 0;  // added by the last initial step per folder it listed; 0 before one
  std::atomic<bool> stopRequested_{false};
};

}  // namespace kestrova

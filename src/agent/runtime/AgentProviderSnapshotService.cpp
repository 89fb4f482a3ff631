#include "agent/runtime/AgentProviderSnapshotService.h"

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <unordered_set>

#include "agent/runtime/AgentDrainCheckpoint.h"
#include "agent/common/AgentError.h"
#include "core/snapshot/ProviderItemIdentity.h"
#include "core/snapshot/ProviderSnapshotAccessCoordinator.h"
#include "core/snapshot/ProviderSnapshotChangePlanner.h"
#include "core/snapshot/ProviderSnapshotExportError.h"
#include "core/snapshot/ProviderSnapshotExporter.h"
#include "platform/files/DirectoryListing.h"
#include "platform/process/ExitMemory.h"

namespace kestrova {
namespace {

// One export at a time in the whole process, whichever caller starts it.
std::atomic<bool> exportInProgress{false};

std::string standardizedPath(const std::string& path) {
  return ProviderSnapshotScanSession::standardized(std::filesystem::path(path)).string();
}

// The items of `snapshot` whose IDs are among `ids`, in its order.
std::vector<ProviderItemSnapshot> itemsAmong(const ProviderSnapshot& snapshot, const std::unordered_set<ItemID>& ids) {
  std::vector<ProviderItemSnapshot> found;
  for (const auto& item : snapshot.items) {
    if (ids.contains(item.itemID)) found.push_back(item);
  }
  return found;
}

std::int64_t wholeMillisecondsBetween(Date start, Date end) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count();
}

// Opened the way the agent's listings open it, beneath the held served root where there is one.
bool opensForReading(const std::string& folder) {
  try {
    DirectoryListing::openFolder(folder);
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace

AgentProviderSnapshotService::AgentProviderSnapshotService(AgentConfiguration configuration, AgentLogLimiter& logger,
                                                           const Clock& clock, ProviderScanFileSystem fileManager)
    : configuration_(std::move(configuration)),
      logger_(logger),
      clock_(clock),
      fileManager_(std::move(fileManager)),
      snapshotDirectory_(configuration_.providerSnapshotDirectoryOrDefault()),
      snapshotCache_(std::make_shared<ProviderSnapshotCache>(snapshotDirectory_)),
      journalLineTally_(std::make_shared<ProviderSnapshotJournalLineTally>()) {
  ownedPaths_ = {standardizedPath(configuration_.stateDirectory.string()),
                 standardizedPath(snapshotDirectory_.string()),
                 standardizedPath(configuration_.syncOperationQueueFileOrDefault().parent_path().string())};
}

bool AgentProviderSnapshotService::isAgentOwnedPath(const std::string& path) const {
  const std::string candidate = standardizedPath(path);
  return std::any_of(ownedPaths_.begin(), ownedPaths_.end(), [&](const std::string& owned) {
    if (candidate == owned) return true;
    const std::string prefix = owned.ends_with("/") ? owned : owned + "/";
    return candidate.starts_with(prefix);
  });
}

std::optional<AgentSnapshotExport> AgentProviderSnapshotService::exportProviderSnapshot(
    const std::vector<std::string>& roots, Date generatedAt, const std::optional<std::vector<std::string>>& changedPaths) {
  if (exportInProgress.exchange(true)) throw AgentError::snapshotScanInProgress();
  struct ClearFlag {
    ~ClearFlag() { exportInProgress.store(false); }
  } clearFlag;

  if (stop_.stop_requested()) throw ProviderSnapshotExportError::stopped();
  const Date startedAt = clock_.now();
  std::shared_ptr<const IndexedProviderSnapshot> written;
  std::optional<std::string> skippedMessage;
  std::optional<Date> scannedGeneratedAt;  // set when the scan's document went to the cache whole
  auto [result, journal] = ProviderSnapshotAccessCoordinator::withLock([&] {
    const bool materialize = configuration_.materializesSnapshotContents();
    std::optional<int> maxDepth;
    if (configuration_.providerSnapshotMaxDepth)
      maxDepth = static_cast<int>(std::min<std::int64_t>(*configuration_.providerSnapshotMaxDepth, INT32_MAX));
    const ProviderSnapshotExportOptions options(materialize, materialize, maxDepth);

    std::optional<std::vector<std::string>> filtered;
    if (changedPaths) {
      filtered.emplace();
      for (const auto& path : *changedPaths) {
        if (!isAgentOwnedPath(path)) filtered->push_back(path);
      }
    }
    const ProviderSnapshotOperationQueue queue = operationQueue();
    // The journal is prepared after the scan, as before, so that a state folder inside a served
    // root is listed without a sidecar the scan itself caused.
    bool journalPrepared = false;
    const auto journalTheChange = [&](const ProviderSnapshot* before, const ProviderSnapshot& after,
                                      const std::vector<ItemID>* patched) {
      prepareJournal(queue, before, generatedAt);
      journalPrepared = true;
      // Planning a large first scan takes a while: a stop heard meanwhile still finds nothing written.
      std::vector<ProviderSnapshotSyncOperation> planned;
      const ExitMemory::OnUnwind leftOnStop(planned);
      if (before && patched) {
        // A partial scan left every other item as it was: only the patched ones can differ, so the
        // plan of those alone is the plan of the whole documents, at the cost of the change.
        const std::unordered_set<ItemID> ids(patched->begin(), patched->end());
        planned = ProviderSnapshotChangePlanner::plan(itemsAmong(*before, ids), itemsAmong(after, ids),
                                                      queue.lastSequence() + 1, generatedAt, stop_.get_token());
      } else {
        planned =
            ProviderSnapshotChangePlanner::plan(before, after, queue.lastSequence() + 1, generatedAt, stop_.get_token());
      }
      queue.appendOperations(planned, stop_.get_token());
    };
    const std::vector<std::filesystem::path> rootURLs(roots.begin(), roots.end());
    ProviderSnapshotScanResult scanned =
        ProviderSnapshotExporter(fileManager_)
            .exportScan(rootURLs, filtered, snapshotDirectory_, generatedAt, options,
                        configuration_.itemIdentityStateFileOrDefault(), documentOnDisk(), journalTheChange,
                        stop_.get_token(), [this](const std::function<void()>& work) { snapshotCache_->buildApart(work); });
    if (scanned.wroteSnapshot) {
      skippedMessage = skippedItemsLogMessage(scanned.snapshot, scanned.previousSnapshot.get(), 10);
      // The previous document goes as the cache takes the new one, not after it: freed later, its
      // blocks would lie below the new document's and stay resident.
      scanned.previousSnapshot.reset();
      // Indexing the new document for the cache takes a while for a large tree; a stopping agent
      // only needs the journal to agree with the document on disk. A partial scan built its
      // document where the cache keeps documents, so the cache takes it instead of a copy; what
      // the caller reads of it afterwards is read from the cache's.
      if (!stop_.stop_requested()) {
        if (scanned.isPartial) {
          scannedGeneratedAt = scanned.snapshot.generatedAt;
          written = snapshotCache_->didWriteBuiltApart(std::move(scanned.snapshot), stop_.get_token());
        } else {
          written = snapshotCache_->didWrite(scanned.snapshot, stop_.get_token());
        }
      }
      queue.commit(queue.lastSequence(), generatedAt);
    } else if (!journalPrepared) {
      prepareJournal(queue, &scanned.snapshot, generatedAt);
    }
    // The status counts the journal's lines, and compaction can wait for the next export or tick:
    // a stopping agent does neither.
    ProviderSnapshotSyncQueueStatus operations;
    if (!stop_.stop_requested()) {
      operations = queue.status();
      if (auto compacted = compactWhenDue(queue, generatedAt)) operations = std::move(*compacted);
    }
    return std::pair(std::move(scanned), std::move(operations));
  });
  // The document and the journal are whole on disk. What is left (counting the cached copies for the
  // status) is redone from those files at the next start, so a stopping agent leaves it, and in an
  // ending process leaves the scanned documents unfreed.
  if (stop_.stop_requested()) {
    ExitMemory::leave(result);
    throw ProviderSnapshotExportError::stopped();
  }

  const ProviderSnapshot& document = scannedGeneratedAt ? written->snapshot : result.snapshot;
  AgentSnapshotExport exported{
      .summary = summary(document, roots, generatedAt),
      // Counted through the census the idle ticks reuse, so the first of them does not walk the items again.
      .status = status(document, written ? cachedFileCountOfCurrent(written, false)
                                         : cachedFileCount(document, snapshotDirectory_)),
      .operationQueue = journal,
      .scan = AgentProviderScanStatus{
          .kind = result.isPartial ? "partial" : "full",
          .startedAt = startedAt,
          .durationMilliseconds = wholeMillisecondsBetween(startedAt, clock_.now()),
          .changedPathCount = changedPaths ? static_cast<std::int64_t>(changedPaths->size()) : 0,
          .rescannedDirectoryCount = result.rescannedDirectoryCount,
          .wroteSnapshot = result.wroteSnapshot,
      },
  };
  // The scan's own time, as the status gave it before the cache cut it to the second.
  if (scannedGeneratedAt) exported.status.generatedAt = *scannedGeneratedAt;
  if (skippedMessage) logger_.log(*skippedMessage, "scan-skipped-items", clock_.now());
  // The cache's document where it holds the new one, else the scan's own: a large tree's document
  // is never copied for the upload.
  exported.snapshot = written ? std::shared_ptr<const ProviderSnapshot>(written, &written->snapshot)
                              : std::make_shared<const ProviderSnapshot>(std::move(result.snapshot));
  return exported;
}

std::optional<ProviderSnapshotStatus> AgentProviderSnapshotService::currentProviderSnapshot() {
  try {
    const auto current = snapshotCache_->current();
    return status(current->snapshot, cachedFileCountOfCurrent(current, true));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::int64_t AgentProviderSnapshotService::cachedFileCountOfCurrent(
    const std::shared_ptr<const IndexedProviderSnapshot>& current, bool statusRead) {
  const std::filesystem::path contents = snapshotDirectory_ / "contents";
  // The real clock, not the injected one: it is compared with the file system's own times.
  const auto lookedAt = std::chrono::system_clock::now();
  const auto stampBefore = FileStamp::of(contents);
  std::lock_guard lock(censusLock_);
  if (rememberedCensus_ && rememberedCensus_->snapshot == current && rememberedCensus_->contentsStamp == stampBefore) {
    return countOf(rememberedCensus_->census);
  }
  if (statusRead) ++censusCount_;
  CopyCensus census = copyCensus(current->snapshot, snapshotDirectory_);
  // Folder times move in coarse steps: a change within the same step as the listing would leave
  // the stamp as it was, so a folder changed within the last two seconds is counted again next time.
  const auto stampAfter = FileStamp::of(contents);
  const bool settled = stampAfter == stampBefore &&
                       (!stampAfter || std::chrono::system_clock::time_point(std::chrono::seconds(
                                                           stampAfter->modifiedSeconds + 2)) < lookedAt);
  if (settled) {
    rememberedCensus_ = RememberedCensus{current, stampAfter, census};
  } else {
    rememberedCensus_.reset();
  }
  return countOf(census);
}

std::uint64_t AgentProviderSnapshotService::copyCensusCount() const {
  std::lock_guard lock(censusLock_);
  return censusCount_;
}

std::shared_ptr<const IndexedProviderSnapshot> AgentProviderSnapshotService::currentSnapshot() {
  try {
    return snapshotCache_->current();
  } catch (const std::exception&) {
    return nullptr;
  }
}

ProviderSnapshotOperationQueue AgentProviderSnapshotService::operationQueue() const {
  return ProviderSnapshotOperationQueue(configuration_.syncOperationQueueFileOrDefault(),
                                        [this](const std::string& message) {
                                          logger_.log(message, "operation-journal-repaired", clock_.now());
                                        },
                                        journalLineTally_);
}

std::optional<std::int64_t> AgentProviderSnapshotService::journalRetentionFloor() const {
  if (!configuration_.cloudKitDrainEnabled) return std::nullopt;
  return AgentDrainCheckpoint::lastDrainedSequence(configuration_.cloudKitDrainCheckpointFileOrDefault());
}

std::shared_ptr<const ProviderSnapshot> AgentProviderSnapshotService::documentOnDisk() const {
  const auto cached = cachedDocumentOnDisk();
  if (!cached) return nullptr;
  return std::shared_ptr<const ProviderSnapshot>(cached, &cached->snapshot);
}

std::shared_ptr<const IndexedProviderSnapshot> AgentProviderSnapshotService::cachedDocumentOnDisk() const {
  try {
    return snapshotCache_->current();
  } catch (const std::exception& error) {
    const std::filesystem::path document = snapshotDirectory_ / std::string(ProviderSnapshot::fileName);
    std::error_code missing;
    if (std::filesystem::exists(document, missing)) {
      logger_.log("provider snapshot " + document.string() + " cannot be read (" + error.what() +
                      "); scanning from nothing, and phones start over",
                  "provider-snapshot-unreadable", clock_.now());
    }
    return nullptr;
  }
}

void AgentProviderSnapshotService::prepareJournal(const ProviderSnapshotOperationQueue& queue,
                                                  const ProviderSnapshot* onDisk, Date now) {
  queue.prepareForWriting(now);
  if (!everyJournalLineChecked_) {
    // Damage in the middle is met only by the change feed otherwise, which cannot log it.
    queue.setAsideDamagedLines(now);
    everyJournalLineChecked_ = true;
  }
  const ProviderSnapshotJournalMetadata sidecar = queue.metadata(now);
  const std::int64_t last = queue.lastSequence();
  if (!onDisk && last > 0) {
    // Planning from nothing re-announces every item but cannot know what was deleted meanwhile.
    queue.startNewLineage(last, now);
    return;
  }
  if (!sidecar.committedSequence) {
    // A sidecar from before commits were recorded: the journal is taken as it stands.
    queue.commit(last, now);
    return;
  }
  const auto uncommitted = queue.uncommittedOperations(now);
  if (uncommitted.empty()) return;
  const auto restated = ProviderSnapshotChangePlanner::restate(
      uncommitted, onDisk ? std::optional<ProviderSnapshot>(*onDisk) : std::nullopt, last + 1, now);
  queue.appendOperations(restated);
  logger_.log("operation journal " + queue.queueURL().string() + " holds " + std::to_string(uncommitted.size()) +
                  " lines of an export that did not finish; " + std::to_string(restated.size()) +
                  " items restated from the snapshot on disk",
              "operation-journal-repaired", clock_.now());
  queue.commit(queue.lastSequence(), now);
}

std::optional<ProviderSnapshotSyncQueueStatus> AgentProviderSnapshotService::compactWhenDue(
    const ProviderSnapshotOperationQueue& queue, Date now) const {
  const auto& limits = configuration_.journalCompactionPolicy;
  const ProviderSnapshotJournalCompactionPolicy policy(limits.maximumOperationCount, limits.maximumBytes);
  return queue.compactWhenDue(policy, journalRetentionFloor(), now, stop_.get_token());
}

std::optional<ProviderSnapshotSyncQueueStatus> AgentProviderSnapshotService::readPreviousOperationQueue() {
  try {
    return operationQueue().status();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<ProviderSnapshotSyncQueueStatus> AgentProviderSnapshotService::compactJournalIfNeeded(Date now) {
  return ProviderSnapshotAccessCoordinator::withLock([&] {
    const ProviderSnapshotOperationQueue queue = operationQueue();
    // A writer's repair first: a torn last line would otherwise fail every status read until the
    // next export, and a compaction must not drop lines that still need restating.
    const auto onDisk = cachedDocumentOnDisk();
    prepareJournal(queue, onDisk ? &onDisk->snapshot : nullptr, now);
    return compactWhenDue(queue, now);
  });
}

ProviderSnapshotStatus AgentProviderSnapshotService::status(const ProviderSnapshot& snapshot,
                                                             std::int64_t cachedFiles) const {
  return ProviderSnapshotStatus{
      .path = snapshotDirectory_.string(),
      .generatedAt = snapshot.generatedAt,
      .rootCount = static_cast<std::int64_t>(snapshot.roots.size()),
      .itemCount = static_cast<std::int64_t>(snapshot.items.size()),
      .cachedFileCount = cachedFiles,
      .unavailableRootCount = snapshot.unavailableRootCount,
      .skippedItemCount = snapshot.skippedItemCount,
  };
}

std::int64_t AgentProviderSnapshotService::cachedFileCount(const ProviderSnapshot& snapshot,
                                                           const std::filesystem::path& directory) {
  return countOf(copyCensus(snapshot, directory));
}

AgentProviderSnapshotService::CopyCensus AgentProviderSnapshotService::copyCensus(
    const ProviderSnapshot& snapshot, const std::filesystem::path& directory) {
  // The copies in "contents" are listed once instead of asking the file system once per file item.
  const std::filesystem::path contents = directory / "contents";
  std::set<std::string, std::less<>> copiesInContents;
  std::error_code listingError;
  for (std::filesystem::directory_iterator entry(contents, listingError), end; !listingError && entry != end;
       entry.increment(listingError)) {
    std::error_code typeError;
    if (entry->is_regular_file(typeError)) copiesInContents.insert(entry->path().filename().string());
  }
  CopyCensus census;
  const std::string ownPrefix = std::string(ProviderSnapshot::contentsDirectoryName) + "/";
  for (const auto& item : snapshot.items) {
    if (item.kind != ItemKind::file) continue;
    // The path the exporter gives, "contents/<name>", is looked up as it is, without building the
    // copy's path as cachedContentURL does for any other.
    if (const auto& path = item.cachedContentPath; path && path->starts_with(ownPrefix)) {
      const std::string_view name = std::string_view(*path).substr(ownPrefix.size());
      if (!name.empty() && name != ".." && name.find('/') == std::string_view::npos) {
        if (copiesInContents.contains(name)) ++census.presentInContents;
        continue;
      }
    }
    try {
      std::filesystem::path copy = ProviderSnapshotExporter::cachedContentURL(item, directory);
      if (copy.parent_path() != contents) {
        census.namedElsewhere.push_back(std::move(copy));
      } else if (copiesInContents.contains(copy.filename().string())) {
        ++census.presentInContents;
      }
    } catch (const std::exception&) {
      // A path that would leave the folder names no copy of ours.
    }
  }
  return census;
}

std::int64_t AgentProviderSnapshotService::countOf(const CopyCensus& census) {
  std::int64_t count = census.presentInContents;
  for (const auto& copy : census.namedElsewhere) {
    std::error_code error;
    if (std::filesystem::is_regular_file(copy, error)) ++count;
  }
  return count;
}

std::optional<std::string> AgentProviderSnapshotService::skippedItemsLogMessage(
    const ProviderSnapshot& snapshot, const ProviderSnapshot* previous, std::size_t maximumPaths) {
  const std::vector<ProviderSnapshotSkippedItem> skipped = snapshot.skippedItems.value_or(
      std::vector<ProviderSnapshotSkippedItem>{});
  if (skipped.empty()) return std::nullopt;
  const auto keyOf = [](const ProviderSnapshotSkippedItem& item) {
    return item.rootID.rawValue() + '\x1f' + item.relativePath + '\x1f' + std::string(rawValue(item.reason)) + '\x1f' +
           (item.detail ? "1" + *item.detail : "0");
  };
  if (previous && previous->skippedItems) {
    std::set<std::string> now, before;
    for (const auto& item : skipped) now.insert(keyOf(item));
    for (const auto& item : *previous->skippedItems) before.insert(keyOf(item));
    if (now == before) return std::nullopt;
  }
  std::map<std::string, std::size_t> countByReason;
  for (const auto& item : skipped) ++countByReason[std::string(rawValue(item.reason))];
  std::string message = "snapshot skipped " + std::to_string(skipped.size()) + " items (";
  bool first = true;
  for (const auto& [reason, count] : countByReason) {
    message += (first ? "" : " ") + reason + "=" + std::to_string(count);
    first = false;
  }
  message += "): ";
  const std::size_t shown = std::min(maximumPaths, skipped.size());
  for (std::size_t index = 0; index < shown; ++index) {
    const auto& item = skipped[index];
    if (index > 0) message += ", ";
    message += item.relativePath + " [" + std::string(rawValue(item.reason));
    if (item.detail) message += ": " + *item.detail;
    message += "]";
  }
  if (skipped.size() > shown) message += " (+" + std::to_string(skipped.size() - shown) + " more)";
  return message;
}

FolderScanSummary AgentProviderSnapshotService::summary(const ProviderSnapshot& snapshot,
                                                        const std::vector<std::string>& roots, Date scannedAt) {
  std::set<std::string> rootIDs;
  for (const auto& root : snapshot.roots) rootIDs.insert(root.rootID.rawValue());
  FolderScanSummary result = FolderScanSummary::empty();
  result.scannedAt = scannedAt;
  for (const auto& root : roots) {
    const std::string path = standardizedPath(root);
    // A root away keeps its record and items in the document; it is unavailable all the same, and
    // so is one there but unreadable, whose every call fails.
    if (rootIDs.contains(ProviderItemIdentity::rootID(path).rawValue()) && opensForReading(path))
      result.availableRoots.push_back(path);
    else
      result.unavailableRoots.push_back(path);
  }
  for (const auto& item : snapshot.items) {
    if (!item.parentID || item.deletedAt) continue;
    if (item.kind == ItemKind::file) {
      ++result.fileCount;
      result.totalBytes += item.size;
    } else {
      ++result.directoryCount;
    }
  }
  result.skippedItemCount = snapshot.skippedItemCount;
  return result;
}

}  // namespace kestrova

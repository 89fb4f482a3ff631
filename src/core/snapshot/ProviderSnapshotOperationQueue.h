#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/snapshot/ProviderSnapshotJournalCompactionPolicy.h"
#include "core/snapshot/ProviderSnapshotJournalLineTally.h"
#include "core/snapshot/ProviderSnapshotJournalMetadata.h"
#include "core/snapshot/ProviderSnapshotSyncOperation.h"
#include "core/snapshot/ProviderSnapshotSyncQueueStatus.h"

namespace kestrova {

// The operation journal: an append-only JSON-Lines file (one ProviderSnapshotSyncOperation per
// line, each ending in exactly one LF, in ascending sequence order) plus its sidecar
// (ProviderSnapshotJournalMetadata at metadataURL()). A plain value holding no open file: every
// call opens, works and closes.
//
// Nothing here locks. In the agent every writer, every compaction and the change feed run under the
// process-wide snapshot access lock, so a read-plan-append sequence is one step; a reader outside
// that lock can meet a half-written last line and fail once.
//
// Errors: std::system_error for file failures, JsonError for lines or a sidecar that do not decode.
// A missing journal is an empty journal; a missing sidecar means floor 0 and no epoch.
class ProviderSnapshotOperationQueue {
 public:
  // Receives one line for every repair the queue makes (a torn last line cut off, a damaged sidecar
  // moved aside, an undecodable line left out by compaction).
  using RepairLog = std::function<void(const std::string& message)>;

  // With a `lineTally` (kept by the caller for this journal path across queues) status() counts
  // only the lines appended since its last call; without one it counts the whole journal.
  explicit ProviderSnapshotOperationQueue(std::filesystem::path queueURL, RepairLog repairLog = {},
                                          std::shared_ptr<ProviderSnapshotJournalLineTally> lineTally = nullptr);

  const std::filesystem::path& queueURL() const { return queueURL_; }

  // The journal's path with its extension replaced by "meta.json" (or ".meta.json" appended when it
  // has none): sync-operations.jsonl -> sync-operations.meta.json.
  std::filesystem::path metadataURL() const;

  // The sidecar, created (lineage new, epoch 1, floor 0, createdAt = now) when there is none. Two
  // creators racing, in one process or two, both return the one that landed first. A sidecar that
  // exists but does not decode is renamed aside (".damaged-<hex>" appended) and replaced by a new
  // lineage, so every client anchored on the old one resets cleanly instead of the journal staying
  // unusable; a sidecar that cannot be read at all is thrown as std::system_error.
  ProviderSnapshotJournalMetadata metadata(Date now) const;

  // Mends a journal that does not end in LF (a crash or a full disk part-way through an append),
  // logging what it did. A last line that decodes lacks only its LF: every reader counts it as a
  // line and a phone may hold it, so the LF is added and its sequence stays taken. Anything else
  // after the last LF is a half-written line no reader could decode, and is cut off. Call under the
  // snapshot access lock.
  void repairTornTail() const;

  // What a writer runs under the lock before it reads the status and plans: repairTornTail(),
  // metadata(now), setAsideDamagedLines() when the last line does not decode, and a new lineage
  // (startNewLineage at the committed sequence, logged) when the journal now ends below the
  // sidecar's committed sequence: lines phones may hold were lost, and numbering must not hand
  // their sequences out again. After it, status() and lastSequence() no longer fail on a torn or
  // damaged last line or a damaged sidecar.
  void prepareForWriting(Date now) const;

  // Appends the lines in the given order. An empty list touches nothing. Otherwise creates the
  // folder, prepares as prepareForWriting() does, encodes the whole batch before writing, then
  // creates a new journal atomically or appends to the existing one in one write, and flushes it
  // to disk before returning: a line a phone was shown survives a power cut. Sequences are neither
  // assigned nor checked: producers number from lastSequence() + 1. A stop requested through
  // `stop` by the time the batch is encoded leaves the journal as it was and throws
  // ProviderSnapshotExportError::stopped().
  void appendOperations(const std::vector<ProviderSnapshotSyncOperation>& operations,
                        const std::stop_token& stop = {}) const;
  // appendOperations() followed by status().
  ProviderSnapshotSyncQueueStatus append(const std::vector<ProviderSnapshotSyncOperation>& operations) const;

  // Every line in file order; blank lines are skipped and the first line that fails to decode
  // throws.
  std::vector<ProviderSnapshotSyncOperation> readAll() const;

  // The lines whose sequence is above `after`, in file order, found by walking back from the end:
  // only those lines and the one that stops the walk are read and decoded.
  std::vector<ProviderSnapshotSyncOperation> operations(std::int64_t after) const;

  // The greater of the sidecar's floor and the last line's sequence, reading only a window at the
  // end of the file (16 KiB, widened fourfold while it holds fewer than two lines). Never creates
  // the sidecar.
  std::int64_t lastSequence() const;

  // Reads the sidecar (never creating it), counts the journal's lines (see the line tally above)
  // and decodes only the last line, read from a window at the end.
  ProviderSnapshotSyncQueueStatus status() const;

  // True when the status holds more lines, or more bytes, than the policy allows (both strict).
  static bool exceeds(const ProviderSnapshotSyncQueueStatus& status, const ProviderSnapshotJournalCompactionPolicy& policy);
  bool needsCompaction(const ProviderSnapshotJournalCompactionPolicy& policy) const;

  // compact() when the status exceeds the policy; nothing (and no file touched) otherwise.
  std::optional<ProviderSnapshotJournalMetadata> compactIfNeeded(const ProviderSnapshotJournalCompactionPolicy& policy,
                                                                 std::optional<std::int64_t> retainingOperationsAfter,
                                                                 Date now) const;

  // Rewrites the journal keeping the operations above `retainingOperationsAfter` (none when
  // absent), raises the epoch by one and moves the floor to just below the first kept operation
  // (the latest sequence when nothing is kept), never down. Lines that do not decode are left out
  // and logged, and the floor moves past them so clients positioned before them reset. The sidecar
  // is replaced first, then the journal, each atomically. Returns the new sidecar, or nothing when
  // the rewrite would drop no line: then nothing is written and the epoch stays, so phones keep
  // their change-feed positions. A `stop` heard while the lines are read (every few thousand of
  // them) or before the sidecar is written throws ProviderSnapshotExportError::stopped() with both
  // files as they were.
  std::optional<ProviderSnapshotJournalMetadata> compact(std::optional<std::int64_t> retainingOperationsAfter,
                                                         Date now, const std::stop_token& stop = {}) const;

  // Takes the lines that do not decode out of the journal as compact() does: each is logged once
  // with the journal's path and line number, the epoch rises and the floor moves past them, so
  // phones positioned before them reset instead of failing on them. Decodes every line. Returns the
  // new sidecar, or nothing (and no file touched) when every line decodes.
  std::optional<ProviderSnapshotJournalMetadata> setAsideDamagedLines(Date now) const;

  // Replaces the sidecar with a new lineage (epoch 1) whose floor and committed sequence are
  // `floorSequence`: every phone anchored on the old lineage resets, and numbering continues above
  // the floor. The journal's lines stay; those at or below the floor are never served again.
  ProviderSnapshotJournalMetadata startNewLineage(std::int64_t floorSequence, Date now) const;

  // Records in the sidecar that the journal up to `sequence` agrees with the snapshot document now
  // on disk (see ProviderSnapshotJournalMetadata::committedSequence). Writes nothing when the
  // sidecar already says so.
  void commit(std::int64_t sequence, Date now) const;

  // The lines above the sidecar's committed sequence, in file order: what an export appended before
  // a crash stopped it from finishing. Nothing when the sidecar has no committed sequence.
  std::vector<ProviderSnapshotSyncOperation> uncommittedOperations(Date now) const;

  // The compaction rule the agent runs after every export and on ticks without one, under the
  // snapshot access lock: when the status exceeds the policy, compact keeping the operations after
  // `retentionFloor` (the drain checkpoint's last drained sequence, or nothing with the drain off)
  // and return the status read afterwards; otherwise nothing. `stop` as for compact(), heard before
  // the compaction too.
  std::optional<ProviderSnapshotSyncQueueStatus> compactWhenDue(const ProviderSnapshotJournalCompactionPolicy& policy,
                                                                std::optional<std::int64_t> retentionFloor, Date now,
                                                                const std::stop_token& stop = {}) const;

 private:
  std::optional<ProviderSnapshotJournalMetadata> readMetadataIfPresent() const;
  void log(const std::string& message) const;

  std::filesystem::path queueURL_;
  RepairLog repairLog_;
  std::shared_ptr<ProviderSnapshotJournalLineTally> lineTally_;
};

}  // namespace kestrova

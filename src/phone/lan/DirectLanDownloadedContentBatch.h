#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/snapshot/ProviderSnapshot.h"
#include "platform/json/JsonObjectBuilder.h"
#include "platform/json/JsonReader.h"
#include "platform/time/Clock.h"

namespace kestrova {

// Records downloaded contents in the phone's provider-snapshot.json (the item's cached content path
// and the state materialized) in batches rather than one rewrite per file. Between two rewrites
// every record stands in the append-only "downloaded-contents.journal" of the snapshot folder, one
// compact JSON line each (keys sorted), so that after a crash the next run adopts the records whose
// files are still whole instead of downloading them again.
//
// One download run owns a batch; it has no lock of its own. Journal appends and snapshot rewrites
// run under the folder's ProviderSnapshotWriteLock (20 s).
class DirectLanDownloadedContentBatch {
 public:
  static constexpr std::string_view journalFileName = "downloaded-contents.journal";
  static constexpr std::chrono::seconds maxPendingInterval{3};
  static constexpr double lockTimeoutSeconds = 20;

  struct Entry {
    std::string itemID;
    std::string cachedContentPath;
    std::optional<std::string> contentVersion;  // the item's base content version tag when downloaded
    std::int64_t size = 0;

    friend bool operator==(const Entry&, const Entry&) = default;
  };

  // `maxPendingFiles` below 1 counts as 1. The interval is measured on `clock`.
  DirectLanDownloadedContentBatch(std::filesystem::path snapshotDirectory, int maxPendingFiles,
                                  const Clock& clock = SystemClock::shared());

  // Journals the item's record and makes it pending (replacing an earlier one for the item), then
  // flushes when maxPendingFiles items are pending or maxPendingInterval has passed since the last
  // flush. An item without a cached content path records nothing. A journal failure (lock time-out,
  // file errors) is thrown before the record becomes pending; a flush failure after.
  void record(const ProviderItemSnapshot& item);

  // Writes the pending records into provider-snapshot.json: every item with a pending record whose
  // content version still equals its base content version tag gets the record's path and the state
  // materialized; the file is rewritten only when an item changed. Then the journal is removed (a
  // failure to remove it is ignored) and nothing is pending. Without provider-snapshot.json the
  // records are dropped. A lock time-out, an unreadable snapshot or a failed write is thrown with
  // the records still pending and journaled.
  void flush();

  // Makes pending the journaled records of the folder that still hold `snapshot`'s content: the
  // item exists, is a live file not already materialized with a path, has the record's content
  // version and size, the record names the item's own "contents/<id>.bin", and that path is a
  // regular file of the item's size. Never fails: anything else is skipped. Returns the IDs adopted,
  // which stay worth skipping after a flush has written them.
  std::unordered_set<std::string> adoptJournaledContent(const ProviderSnapshot& snapshot);

  // The journal's entries in file order; lines that do not decode (a line cut by a crash) are
  // skipped, and a missing or unreadable journal gives none.
  static std::vector<Entry> readJournal(const std::filesystem::path& folder);

  bool hasPending(const std::string& itemID) const { return pending_.contains(itemID); }
  std::size_t pendingCount() const { return pending_.size(); }

 private:
  void appendToJournal(const Entry& entry);
  void removeJournal() const;

  std::filesystem::path snapshotDirectory_;
  std::size_t maxPendingFiles_;
  const Clock& clock_;
  std::unordered_map<std::string, Entry> pending_;
  std::chrono::steady_clock::time_point lastFlush_;
};

// Compact, sorted keys: "cachedContentPath", "contentVersion" (left out when absent), "itemID",
// "size". Decoding requires all but "contentVersion", which may be missing or null.
JsonValue encodeJson(const DirectLanDownloadedContentBatch::Entry& entry, const JsonFormat& format);
DirectLanDownloadedContentBatch::Entry decodeJson(const JsonReader& reader, JsonTag<DirectLanDownloadedContentBatch::Entry>);

}  // namespace kestrova

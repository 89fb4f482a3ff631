#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent/index/IndexBatchReport.h"
#include "agent/index/IndexFileEvent.h"
#include "agent/index/IndexFolderPath.h"
#include "agent/index/IndexReconciler.h"
#include "agent/index/SQLiteItemIndex.h"

namespace kestrova {

// Connects the index's file-event stream to its tables. Before a stream is made it decides where
// the stream starts and whether changes may have been missed; for each delivered batch it names
// the listed folders that may have changed and hands exactly those to the reconciler, together
// with the new per-volume resume point; after a wake it checks whether any volume's event history
// was replaced. An event never changes a row by itself: reconciliation compares with the disk.
//
// Per volume key V the meta table holds "fsevents_last_id." + V (the last applied event id, as
// unsigned decimal) and "fsevents_uuid." + V (the identity of the event history the id belongs
// to); index files already hold these key names, so they keep them although the events come from
// inotify. That identity is made anew by every process (eventDatabaseUUID), because inotify keeps
// no history: after a restart the stored ids never look resumable, and once the first crawl is
// done a verification crawl is asked for instead.
//
// Database errors are IndexDatabaseError and pass on unchanged; the index's in-memory state is
// reloaded after a failed write.
class IndexEventApplier {
 public:
  // The current event-history identity of a volume (key, device); absent when there is none.
  using UUIDProvider = std::function<std::optional<std::string>(const std::string& volumeKey, std::uint64_t device)>;

  struct CollectedFolders {
    std::vector<IndexFolderPath> folders;  // first-seen order, no repeats
    IndexBatchReport report;               // droppedEvents and verificationNeeded only
    SQLiteItemIndex::MetaPairs meta;       // the new resume point of every volume
    std::vector<int> movedRoots;           // roots the stream reported moved or removed (rootChanged)
  };

  IndexEventApplier(SQLiteItemIndex& index, IndexReconciler& reconciler);

  // This process's event-history identity: one random UUID text per process, the same for every
  // device, since no inotify event outlives the process that read it.
  static std::optional<std::string> eventDatabaseUUID(std::uint64_t device);

  // Where a new stream starts. It resumes (from the smallest stored id) only when every volume has
  // a stored id under an unchanged identity; otherwise it starts from now. Verification is due
  // when a volume's identity changed (its stored id is then deleted) or when a volume has no stored
  // id and "crawl_state" is "done"; it is then also stored as "verification_needed" = "1". Every
  // known current identity is stored. One write transaction.
  IndexEventStreamStart eventStreamStart(const UUIDProvider& currentUUID = {});

  // True when no volume's stored identity differs from the current one (an unknown current one
  // counts as the empty text). A changed volume loses its stored id, gets the current identity
  // (when known) and sets "verification_needed" = "1". Volumes without a stored identity are left
  // alone. One write transaction.
  bool checkEventDatabases(const UUIDProvider& currentUUID = {});

  // The stored last event id of `volume` (absent: the first root's volume); absent when none is
  // stored or the text is not an unsigned decimal.
  std::optional<std::uint64_t> persistedEventID(const std::optional<std::string>& volume = std::nullopt);

  // Names the folders of `batch` and reconciles them with the batch's resume point, all under the
  // batch lock, one reconcile call per served folder (so one served folder's listing holds no
  // folder lock of another's); the resume point moves only with the changes it covers, with the
  // last call. A batch that asks for
  // verification stores "verification_needed" = "1" even when no folder is named. A served folder
  // the batch reports moved or removed is marked for verification (the reconciler's
  // verificationMarks()): what was made in it while it was away was never watched. Returns the
  // reconciliation's report.
  IndexBatchReport applyEventBatch(const IndexEventBatch& batch);

  // Writer (`lock` held): the folders a batch names, the events the exclusions dropped, whether a
  // verification is due, and the resume point as meta pairs (every volume gets the batch's last
  // id; none without one). An event names, in every root that holds its path, the nearest listed
  // folder of its parent and, for a folder, of itself; a folder moved in under a name the index does not know also names itself
  // and the unknown folders above it, up to that listed folder.
  CollectedFolders collectEventFolders(const IndexEventBatch& batch);

 private:
  struct Volume {
    std::string key;
    std::uint64_t device = 0;
  };
  using NearestCache = std::unordered_map<IndexFolderPath, std::optional<IndexFolderPath>, IndexFolderPathHash>;

  std::vector<Volume> volumes() const;
  std::optional<std::string> currentIdentity(const Volume& volume, const UUIDProvider& currentUUID) const;
  // Every root that holds `absolutePath` (a served folder may lie inside another), in root order,
  // each with the path's components below it.
  std::vector<std::pair<int, std::vector<std::string>>> locate(const std::string& absolutePath) const;
  // The deepest listed folder or root on the way down `path`; nothing when the walk ends in an
  // unlisted folder or a package.
  std::optional<IndexFolderPath> nearestListedFolder(const IndexFolderPath& path);
  // The row of the folder the walk of nearestListedFolder reaches, with that folder's path.
  std::optional<std::pair<IndexItemRow, IndexFolderPath>> walk(const IndexFolderPath& path);
  std::vector<IndexFolderPath> listedSubtree(const IndexFolderPath& path);
  // The folders from below the deepest known folder on the way down `path` to `path` itself, when
  // that folder is listed and the next name has no row; nothing otherwise.
  std::vector<IndexFolderPath> unknownFoldersOnTheWay(const IndexFolderPath& path);

  SQLiteItemIndex& index_;
  IndexReconciler& reconciler_;
};

}  // namespace kestrova

/*
 * Turns batches of file system events into the folders the reconciler must list again, and keeps
 * in the meta table, per volume, the event ID to resume from and the identity of the event
 * database it belongs to. A batch is first resolved against the index rows under the index lock,
 * which maps each changed path to a folder already listed. The reconciler is then called root by
 * root with that lock released and the batch lock still held. The resume point travels with the
 * last of those calls, while the start and check methods discard it when a volume's identity has
 * changed.
 */
#include "agent/index/IndexEventApplier.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <mutex>
#include <unordered_set>

#include "platform/encoding/Uuid.h"

namespace kestrova {

namespace {

// Both keys end in the volume key, so roots on one volume share a single resume point and
// identity.
constexpr std::string_view kLastIDPrefix = "fsevents_last_id.";
constexpr std::string_view kUUIDPrefix = "fsevents_uuid.";

std::string lastIDKey(const std::string& volume) { return std::string(kLastIDPrefix) + volume; }
std::string uuidKey(const std::string& volume) { return std::string(kUUIDPrefix) + volume; }

// Digits only, no sign, no overflow.
std::optional<std::uint64_t> parseUnsigned(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  std::uint64_t value = 0;
  const char* end = text->data() + text->size();
  const auto [stop, error] = std::from_chars(text->data(), end, value);
  // from_chars stops at the first character that is no digit: "12a" reads 12 but leaves `stop`
  // before `end`, so it is refused. 18446744073709551616, one past the 64-bit range, sets the
  // error instead.
  if (error != std::errc() || stop != end) return std::nullopt;
  return value;
}

// A link to a directory is not a directory here, and neither is a path that has gone or cannot be
// examined.
bool isDirectoryOnDisk(const std::string& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

}  // namespace

IndexEventApplier::IndexEventApplier(SQLiteItemIndex& index, IndexReconciler& reconciler)
    : index_(index), reconciler_(reconciler) {}

// The same random value for every volume, fixed for the life of the process. An identity stored by
// an earlier process therefore differs, which makes the start ask for verification instead of
// resuming.
std::optional<std::string> IndexEventApplier::eventDatabaseUUID(std::uint64_t) {
  static const std::string processIdentity = Uuid::random().uuidString();
  return processIdentity;
}

std::vector<IndexEventApplier::Volume> IndexEventApplier::volumes() const {
  std::vector<Volume> result;
  for (const auto& root : index_.roots()) {
    // The first root met on a volume supplies its device; later roots with the same key add
    // nothing.
    const bool seen = std::any_of(result.begin(), result.end(), [&](const Volume& v) { return v.key == root.volumeKey; });
    if (!seen) result.push_back({root.volumeKey, root.device});
  }
  return result;
}

// A provider that is set has the last word: when it returns nothing, the process identity does not
// stand in for it.
std::optional<std::string> IndexEventApplier::currentIdentity(const Volume& volume,
                                                              const UUIDProvider& currentUUID) const {
  return currentUUID ? currentUUID(volume.key, volume.device) : eventDatabaseUUID(volume.device);
}

// One start ID serves all volumes, so the stream resumes only if each of them has a usable ID
// under an unchanged identity. Volumes at 120 and 90 resume from 90; if one has no ID, no start ID
// is returned at all.
IndexEventStreamStart IndexEventApplier::eventStreamStart(const UUIDProvider& currentUUID) {
  return index_.write([&] {
    IndexDatabase& db = index_.writer();
    std::optional<std::uint64_t> since;
    bool resumable = true;
    bool verification = false;
    for (const Volume& volume : volumes()) {
      const auto current = currentIdentity(volume, currentUUID);
      const auto stored = db.meta(uuidKey(volume.key));
      const auto last = parseUnsigned(db.meta(lastIDKey(volume.key)));
      // An identity that was stored but cannot be had now is compared as empty text, so it counts
      // as changed too. The saved ID goes with it, because an ID has meaning only within the
      // database that issued it.
      if (stored && *stored != current.value_or("")) {
        verification = true;
        resumable = false;
        db.run("DELETE FROM meta WHERE key = ?", {lastIDKey(volume.key)});
      } else if (last) {
        // The lowest ID wins: starting at a higher one would miss events of the volume that is
        // further behind.
        since = since ? std::min(*since, *last) : *last;
      } else {
        // Without a saved ID nothing tells what changed in between. That calls for verification
        // once the crawl is done; before then it merely prevents resuming.
        resumable = false;
        if (db.meta("crawl_state") == "done") verification = true;
      }
      // Recorded on the first sight of a volume as well, which gives later checks something to
      // compare with.
      if (current) db.setMeta(uuidKey(volume.key), *current);
    }
    if (verification) db.setMeta("verification_needed", "1");
    return IndexEventStreamStart{.sinceEventID = resumable ? since : std::nullopt, .verificationNeeded = verification};
  });
}

// Unlike the start, this passes over a volume with no stored identity and does not record one. A
// change deletes the resume point in the same write that stores the new identity, so an old ID is
// never paired with a new database.
bool IndexEventApplier::checkEventDatabases(const UUIDProvider& currentUUID) {
  return index_.write([&] {
    IndexDatabase& db = index_.writer();
    bool unchanged = true;
    for (const Volume& volume : volumes()) {
      const auto current = currentIdentity(volume, currentUUID);
      const auto stored = db.meta(uuidKey(volume.key));
      if (!stored || *stored == current.value_or("")) continue;
      unchanged = false;
      db.run("DELETE FROM meta WHERE key = ?", {lastIDKey(volume.key)});
      if (current) db.setMeta(uuidKey(volume.key), *current);
    }
    if (!unchanged) db.setMeta("verification_needed", "1");
    return unchanged;
  });
}

// Without a volume the first root's is meant. Nothing is returned when no ID is stored or the
// stored text is not a plain number.
std::optional<std::uint64_t> IndexEventApplier::persistedEventID(const std::optional<std::string>& volume) {
  std::lock_guard guard(index_.lock());
  std::string key;
  if (volume) {
    key = *volume;
  } else if (!index_.roots().empty()) {
    key = index_.roots().front().volumeKey;
  }
  return parseUnsigned(index_.writer().meta(lastIDKey(key)));
}

// The batch lock is taken before the index lock and held to the end, so two batches cannot
// interleave. The index lock covers the collecting alone.
IndexBatchReport IndexEventApplier::applyEventBatch(const IndexEventBatch& batch) {
  std::lock_guard batchGuard(index_.batchLock());
  CollectedFolders collected;
  {
    std::lock_guard guard(index_.lock());
    collected = index_.writer().readTransaction([&] { return collectEventFolders(batch); });
  }
  for (const int root : collected.movedRoots) reconciler_.verificationMarks().mark(root);
  // One reconcile call per served folder, in root order: a call holds the locks of all its folders
  // until it ends, so a batch that lists a large folder in one served folder would otherwise hold
  // back every change a phone makes in the others for as long. The resume point and the batch's
  // own counts go with the last call.
  std::map<int, std::vector<IndexFolderPath>> byRoot;
  for (auto& folder : collected.folders) byRoot[folder.root].push_back(std::move(folder));
  IndexBatchReport earlier;
  std::size_t left = byRoot.size();
  for (auto& [root, folders] : byRoot) {
    // With folders in roots 0 and 2, root 0 is reconciled with no meta and root 2 with the resume
    // point. If an earlier call throws, the resume point is never handed over.
    if (--left == 0) {
      IndexBatchReport report = reconciler_.reconcile(folders, collected.meta, collected.report);
      report += earlier;
      return report;
    }
    earlier += reconciler_.reconcile(folders, {}, IndexBatchReport{});
  }
  // Reached when the batch named no folder: the resume point and counts must still be handed on,
  // or such events would hold the ID back.
  return reconciler_.reconcile({}, collected.meta, collected.report);
}

// Needs the index lock and an unchanging index throughout, since answers are cached for the whole
// batch. Folders come out once each, in the order first named.
IndexEventApplier::CollectedFolders IndexEventApplier::collectEventFolders(const IndexEventBatch& batch) {
  CollectedFolders collected;
  NearestCache nearestCache;
  std::unordered_set<IndexFolderPath, IndexFolderPathHash> named;
  const auto add = [&](const std::optional<IndexFolderPath>& folder) {
    if (folder && named.insert(*folder).second) collected.folders.push_back(*folder);
  };
  const auto nearest = [&](const IndexFolderPath& path) {
    auto found = nearestCache.find(path);
    // An empty answer is cached too, so many events below an unlisted folder cost one walk.
    if (found == nearestCache.end()) found = nearestCache.emplace(path, nearestListedFolder(path)).first;
    return found->second;
  };
  const IndexExclusions& exclusions = index_.configuration().exclusions;

  for (const IndexFileEvent& event : batch.events) {
    if (event.flags & indexEventFlags::historyDone) continue;
    // Such an event names no folder; it asks for verification, and if a root itself has moved,
    // that root is noted for marking.
    if (event.flags & indexEventFlags::verificationMask) {
      collected.report.verificationNeeded = true;
      if (event.flags & indexEventFlags::rootChanged) {
        for (const auto& [root, components] : locate(event.path)) {
          if (components.empty()) collected.movedRoots.push_back(root);
        }
      }
      continue;
    }
    // "/a/b//" becomes "/a/b", while "/" alone stays as it is.
    std::string path = event.path;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    auto located = locate(path);
    if (located.empty()) continue;

    bool isDirectory = false;
    if (event.flags & indexEventFlags::itemIsDir) {
      isDirectory = true;
    } else if (!(event.flags & indexEventFlags::itemIsFile)) {
      // The event did not say what the item is, so the disk is asked; an item already gone counts
      // as no directory.
      isDirectory = isDirectoryOnDisk(path);
    }

    // A served folder inside another is one disk folder listed under both: each of them names its
    // own folders, or the one not named goes stale. The event counts as dropped once, whichever
    // of them dropped it (a hidden served folder inside another is dropped by the outer one only).
    bool dropped = false;
    for (auto& [root, components] : located) {
      IndexFolderPath own{root, std::move(components)};
      IndexFolderPath parent = own;
      if (!own.isRoot()) {
        if (exclusions.dropsEvent(own.components, isDirectory)) {
          dropped = true;
          continue;
        }
        parent = *own.parent();
      }
      // The parent is named because its listing shows the item appearing, changing or vanishing. A
      // directory is named as well, since its own content may differ.
      add(nearest(parent));
      if (own.isRoot() || isDirectory) add(nearest(own));
      // A folder moved in is perhaps a listed folder under a new name: listed with the folders the
      // index does not know yet on the way to it, the reconciler finds which row it is and compares
      // its whole subtree at the new place.
      if (isDirectory && (event.flags & indexEventFlags::itemRenamed)) {
        for (auto& folder : unknownFoldersOnTheWay(own)) add(folder);
      }
      if (event.flags & indexEventFlags::mustScanSubDirs) {
        for (auto& folder : listedSubtree(own)) add(folder);
      }
    }
    if (dropped) collected.report.droppedEvents += 1;
  }

  // The batch carries one ID for all volumes, written once per volume key even where several roots
  // share it.
  if (batch.lastEventID) {
    std::unordered_set<std::string> seen;
    for (const auto& root : index_.roots()) {
      if (seen.insert(root.volumeKey).second) {
        collected.meta.emplace_back(lastIDKey(root.volumeKey), std::to_string(*batch.lastEventID));
      }
    }
  }
  return collected;
}

std::vector<std::pair<int, std::vector<std::string>>> IndexEventApplier::locate(const std::string& absolutePath) const {
  std::vector<std::pair<int, std::vector<std::string>>> located;
  for (const auto& root : index_.roots()) {
    if (auto components = root.relativeComponents(absolutePath)) located.emplace_back(root.index, std::move(*components));
  }
  return located;
}

// Follows the path down the index rows as far as they go, stopping before a file. For a/b/c with a
// row for "a" alone, it returns that row and the path "a". Nothing is returned if the root has no
// row. `path.root` is used as a position in roots().
std::optional<std::pair<IndexItemRow, IndexFolderPath>> IndexEventApplier::walk(const IndexFolderPath& path) {
  const IndexRootContext& root = index_.roots().at(static_cast<std::size_t>(path.root));
  auto current = index_.row(root.rowID);
  if (!current) return std::nullopt;
  IndexFolderPath reached{path.root, {}};
  for (const auto& name : path.components) {
    auto child = index_.child(current->rowID, name);
    if (!child || child->kind == V3ItemKind::file) break;
    current = std::move(child);
    reached.components.push_back(name);
  }
  return std::make_pair(std::move(*current), std::move(reached));
}

std::optional<IndexFolderPath> IndexEventApplier::nearestListedFolder(const IndexFolderPath& path) {
  auto reached = walk(path);
  if (!reached) return std::nullopt;
  const IndexItemRow& row = reached->first;
  // There is no climbing back: if the deepest known folder was never listed, the answer is
  // nothing, not its listed ancestor.
  if (!row.listedAt) return std::nullopt;
  // A package is one item to the phone: a change inside names nothing, unless it is a root.
  if (row.kind != V3ItemKind::folder && row.parentRowID) return std::nullopt;
  return std::move(reached->second);
}

// With "a" listed and a/b/c moved in, the result is a/b and a/b/c, parents first. The known folder
// "a" is left out, as the caller names it separately.
std::vector<IndexFolderPath> IndexEventApplier::unknownFoldersOnTheWay(const IndexFolderPath& path) {
  const auto reached = walk(path);
  if (!reached || !reached->first.listedAt) return {};
  const IndexFolderPath& known = reached->second;
  // Also guarantees that the component looked up below exists.
  if (known.components.size() == path.components.size()) return {};
  // The walk stops at a name without a row, or at a file or package, below which nothing is named.
  if (reached->first.kind != V3ItemKind::folder && reached->first.parentRowID) return {};
  // A row here means the walk stopped at a file of that name, so the name is not unknown.
  if (index_.child(reached->first.rowID, path.components[known.components.size()])) return {};
  std::vector<IndexFolderPath> folders;
  IndexFolderPath next = known;
  for (std::size_t at = known.components.size(); at < path.components.size(); ++at) {
    next.components.push_back(path.components[at]);
    folders.push_back(next);
  }
  return folders;
}

std::vector<IndexFolderPath> IndexEventApplier::listedSubtree(const IndexFolderPath& path) {
  // Anything but the folder itself means it is unknown or unlisted, and then it has no subtree to
  // name. Passing this test also means the walk below finds a row.
  if (nearestListedFolder(path) != path) return {};
  const auto reached = walk(path);
  const std::vector<std::int64_t> rowIDs = index_.listedFolderSubtree(reached->first.rowID);
  std::vector<IndexFolderPath> folders;
  IndexView::ComponentsCache cache;
  for (const std::int64_t rowID : rowIDs) {
    // A row whose path cannot be worked out is skipped; the cache is shared by all rows of the
    // subtree.
    if (auto components = index_.relativeComponents(rowID, cache)) {
      folders.push_back(IndexFolderPath{path.root, std::move(*components)});
    }
  }
  return folders;
}

}  // namespace kestrova

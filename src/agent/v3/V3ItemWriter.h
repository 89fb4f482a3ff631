#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/files/UploadLockTable.h"
#include "agent/v3/UploadSession.h"
#include "agent/v3/V3OriginPaths.h"
#include "agent/v3/V3UploadStaging.h"
#include "agent/v3/V3WriteOperations.h"
#include "core/v3/AgentItemIndex.h"
#include "core/v3/V3ItemRecord.h"
#include "platform/files/ServedTemporaryFile.h"
#include "platform/files/VolumeSpaceSource.h"
#include "platform/time/Clock.h"

namespace kestrova {

struct V3ItemWriterOptions {
  // A line and the key the agent's log limits its repeats by (V3ItemWriter's log keys).
  using Log = std::function<void(const std::string& line, std::string_view key)>;

  std::shared_ptr<AgentItemIndex> index;  // required
  std::filesystem::path uploadsDirectory;
  // Shared with every other upload that stages in the same folder; none: a table of its own.
  std::shared_ptr<UploadLockTable> uploadLocks;
  std::shared_ptr<const VolumeSpaceSource> volumeSpace = VolumeSpaceSource::system();
  const Clock* clock = &SystemClock::shared();
  // Where a change left in place is told (see V3ItemWriter), and a failure of the writer's own (a
  // served disk that fails a write or a flush); none: nowhere. Called from request threads.
  Log log;
};

// Writes into the served folders for the V3 routes: inline creation of folders, packages and small
// files, and uploads in three steps (start, chunks, commit) staged in the uploads folder. Every
// change to a served folder is prepared beside its destination (a ServedTemporaryFile of purpose
// "v3", ".kestrova-v3-<UUID>.tmp", made through the folder as reached beneath its held root) and
// put in place inside AgentItemIndex::mutate, which records it in
// the same step and gives the effect the route answers. The tests made before mutate (parent,
// name, free name, replace precondition) are repeated inside it where a concurrent change could
// have made them stale: containment in the root, the free name (an exclusive rename), the
// replaced file's stamp.
//
// Uploads live only in their staging files (V3UploadStaging), so they survive an agent restart. A
// chunk and a commit hold the upload's lock for their whole run; lock order: upload lock, then the
// index's folder locks. Safe from many connection threads at once.
//
// Refusals are V3Error; failures of the index or of root look-ups pass unchanged; a failure to
// prepare or place a file in a served folder is V3Error notFound of the item concerned (the
// parent, or the file replaced) when that item is gone or turned into a link or its path now
// passes through one, as any vanished item is; V3Error(diskLow) when its disk or quota is full
// (ENOSPC, EDQUOT); else V3Error(internalError), its cause logged. A change whose folder cannot be
// flushed after it (a failing disk) is such a failure, never a change done: a new entry goes, an
// upload moved in goes back to its staging. What each refusal leaves behind: an inline
// create leaves nothing; a chunk or commit refusal leaves the upload as it was, for the phone to
// go on with, except where it cannot go on: a staged file that cannot be made or written (a full
// disk), a hash mismatch and a replacement conflict met by the commit discard the upload, both its
// files.
//
// A new entry placed before the index refused its record is taken back. One that cannot be (its
// folder out of reach for the moment, say) is left in place and logged, and the writer, whichever
// index it serves then, remembers it by its stamp: the phone's retry of that create or commit
// finds it untouched at its name, takes it back and makes the change afresh, recorded and done,
// never refused nameExists by its own earlier try (rootUnavailable while it still cannot be taken
// back). An entry touched since (written, renamed over, a folder given contents) is no longer the
// writer's, and a taken name as any other.
class V3ItemWriter final : public V3WriteOperations {
 public:
  explicit V3ItemWriter(V3ItemWriterOptions options);

  // A folder or package (made without intermediate folders) or a file with the request's contents
  // (empty when absent) under the parent folder or package. notFound (parent), notAFolder,
  // nameInvalid with the name's problem, nameExists for any entry at the name (a dangling link
  // included).
  V3MutationEffect create(const V3CreateRequest& request) override;

  // Opens an upload of a new file (parent and name tested as for create) or of new contents for
  // the file replacingItemID (notFound unless it is a regular file in its root; conflict
  // "contentsNotAllowed" for a folder or package; the request's parent and name are then unused).
  // diskLow when the whole size does not fit above the reserve. Writes only the upload record.
  V3UploadStartResponse startUpload(const V3UploadStartRequest& request, const V3RequestContext& context) override;

  // notFound for an identifier of no upload or of another device's upload. A chunk before the
  // staged end answers alreadyReceived, one beyond it offsetMismatch, both without writing; an
  // appended or restarting chunk first needs room for the rest of the upload (diskLow, the upload
  // unchanged). A failure to make or write the staged file (std::system_error, internalError when
  // making it) discards the upload.
  V3UploadChunkResponse receiveChunk(const V3UploadChunkRequest& request, const V3RequestContext& context) override;

  // notFound as for a chunk; conflict "uploadIncomplete" while the staged size differs from the
  // announced one; conflict "hashMismatch" (upload discarded) when the staged bytes' SHA-256 is not
  // the request's. A new file is tested again as at the start and published under its name;
  // nameExists leaves the upload so the commit can be sent again. A replacement checks the base
  // version (conflict "metadataChanged" for a weak tag, "contentChanged" otherwise, upload
  // discarded) and replaces the file keeping its mode, owner and user attributes. A replaced file
  // that already holds exactly the staged bytes fails no base version: the commit is recorded as
  // done without writing again. That is the commit sent again after its replace reached the disk
  // and its record did not (refused while the index was replaced, say, when the upload stays for
  // the retry): the phone's own write, never a conflict with itself.
  V3MutationEffect commitUpload(const V3UploadCommitRequest& request, const V3RequestContext& context) override;

  static constexpr std::string_view uploadIDPrefix = "upl-";
  static constexpr std::string_view temporaryPurpose = "v3";
  static constexpr std::string_view leftInPlaceLogKey = "v3-change-left-in-place";
  static constexpr std::string_view diskFailureLogKey = "v3-change-failed-on-disk";

  V3UploadStaging& staging() { return staging_; }

 private:
  struct NewItemTarget {
    std::filesystem::path folder;
    RootID rootID;
  };
  struct ReplaceTarget {
    V3ItemRecord record;
    std::filesystem::path origin;
  };

  std::optional<V3ItemRecord> lookUp(const ItemID& itemID);
  NewItemTarget checkedTarget(const ItemID& parentID, const std::string& name, V3ItemKind kind);
  ReplaceTarget replaceTarget(const ItemID& itemID);
  // The root folder of `rootID`; V3Error notFound(`itemID`) unless `path` lies inside it (as a chain
  // of real folders when `asFolder`).
  void checkInsideRoot(const RootID& rootID, const std::filesystem::path& path, const ItemID& itemID, bool asFolder);
  // A finished temporary beside `next`, filled by `write`: V3Error internalError when making or
  // filling it fails (nothing left behind), rootUnavailable when the root was swapped, notFound of
  // `folderItem` (the folder's item, or the file replaced) when the folder is gone or its path now
  // passes through a link.
  std::unique_ptr<ServedTemporaryFile> stageTemporary(const std::filesystem::path& next, const ItemID& folderItem,
                                                      const std::function<void(ServedTemporaryFile&)>& write);
  // A folder at `destination`, no intermediate folders: nameExists when an entry is there, notFound
  // of `parentID` when the parent folder can no longer be reached beneath its root.
  void makeFolder(const std::filesystem::path& destination, const ItemID& parentID);
  UploadSession checkedSession(const std::string& uploadID, const V3RequestContext& context);
  V3MutationEffect commitNewFile(const UploadSession& session, const std::filesystem::path& stageURL);
  // `stagedHash`: the staged bytes' SHA-256, lower-case hexadecimal.
  V3MutationEffect commitReplace(const ItemID& itemID, const UploadSession& session,
                                 const std::filesystem::path& stageURL, const std::string& stagedHash);

  const std::shared_ptr<AgentItemIndex> index_;
  V3OriginPaths paths_;
  V3UploadStaging staging_;
  const std::shared_ptr<UploadLockTable> uploadLocks_;
  const Clock& clock_;
  const V3ItemWriterOptions::Log log_;
};

}  // namespace kestrova

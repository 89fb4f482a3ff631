#pragma once

#include <filesystem>
#include <string>

#include "agent/files/LanFileChangeContext.h"
#include "agent/files/LanMoveFileSystem.h"
#include "agent/server/HTTPRequest.h"
#include "agent/server/HTTPResponse.h"
#include "core/v3/AgentItemIndex.h"
#include "platform/encoding/Bytes.h"

namespace kestrova {

// PATCH "/kestrova/v1/items/<id>" with {"parentID": ..., "name": ...}: moves an item to another
// folder of its root, renames it, or both. With an item index attached the move is checked against
// the index and made inside an index mutation (whose effect the answer carries); without one it
// works on the provider snapshot under the snapshot access lock and journals the change.
//
// Nothing is ever replaced: an existing target answers 409 "item already exists", and the move
// itself is a rename that refuses a taken name, so an entry appearing between the test and the
// move answers 409 too.
//
// The record (the index's row, the snapshot's item) says where the item is; the move believes it
// only as far as the disk agrees. Nothing at the record's place means the record has not caught up
// with the disk (a change made meanwhile, or the phone's own earlier try refused and taken back
// after its rename was seen): the index form answers 503 "index unavailable", for the phone to ask
// again once the index has seen the disk, and the snapshot form 404 "item not found". So a request
// naming the record's own place is told done only when the disk holds the item there. A new name that differs from the old only in letter case on a volume that
// ignores case renames the same object, through a temporary ".<UUID>.kestrova-rename" beside it
// when the direct rename is refused. When the index refuses the change after the disk step, the
// item is moved back (by the same exclusive rename) before the refusal is answered.
//
// Answers 200 with a DirectLanMovedItemResult. Refusals (LanFileAPIServerRouteError): 400 "invalid
// json body", "cannot move selected root", "cross-root move is not supported", "cannot move item
// into itself" and the name messages of LanItemNames::check (against the root's own rules when the
// index knows the root); 404 "parent not found", "item not found" (in the index form also for an
// item the disk step finds gone or reached through a link); 409 "item already exists"; 503 "index
// unavailable"; index errors as LanFileOrigins::indexCall maps them.
class LanFileMoves {
 public:
  struct Options {
    LanFileChangeContext context;
    LanMoveFileSystem* fileSystem = &LanMoveFileSystem::system();
  };

  // The request body: both members JSON strings, others ignored.
  struct MoveRequest {
    std::string parentID;
    std::string name;
  };

  explicit LanFileMoves(Options options);

  // Chooses the form; takes the snapshot access lock around the snapshot form.
  HTTPResponse moveItemResponse(const std::string& itemID, HTTPRequest& request) const;
  // The snapshot form; the caller holds the snapshot access lock.
  HTTPResponse snapshotMoveItemResponse(const std::string& itemID, HTTPRequest& request) const;
  HTTPResponse indexedMoveItemResponse(const std::string& itemID, HTTPRequest& request, AgentItemIndex& index) const;

  // Throws 400 "invalid json body" for anything but an object with string "parentID" and "name".
  static MoveRequest decodeMoveRequest(ByteView body);

  // Same parent folder (standardized), names equal when letter case is ignored and canonically
  // equivalent forms are equal, and both names standing for one object.
  bool isSpellingVariant(const std::filesystem::path& url, const std::filesystem::path& of) const;
  // Both lstat'ed and on the same device and inode. Throws what LanMoveFileSystem::identity throws.
  bool isSameFileSystemObject(const std::filesystem::path& first, const std::filesystem::path& second) const;
  // Renames `from` to `to`, which name the same object in two spellings: directly, else through a
  // temporary beside it. When the last step fails the temporary goes back to `from` and that
  // step's failure is thrown (409 for a taken name).
  void renameSameObject(const std::filesystem::path& from, const std::filesystem::path& to) const;

 private:
  struct DiskMove {
    std::filesystem::path target;
    bool moved = false;
    bool sourceMissing = false;  // nothing at `source`: nothing was done
  };
  // Moves `source` to `folder`/`name` (nothing when that is where it is), once the disk shows an
  // entry at `source`. Throws std::system_error for a path that cannot be reached as named, 409
  // for a taken target.
  DiskMove moveOnDisk(const std::filesystem::path& source, const std::filesystem::path& folder,
                      const std::string& name) const;

  const Options options_;
};

}  // namespace kestrova

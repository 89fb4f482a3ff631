#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agent/files/LanFileChangeContext.h"
#include "agent/files/LanFileRoutePaths.h"
#include "agent/files/LanFileUploads.h"
#include "agent/server/HTTPRequest.h"
#include "agent/server/HTTPResponse.h"
#include "core/v3/V3ItemKind.h"
#include "platform/time/Date.h"

namespace kestrova {

// POST "/kestrova/v1/items/<parent>/children/<name>/content" and ".../folder", and the commit of a
// staged create upload: a phone makes a new file or folder inside a served root, named by the path.
// These work on the provider snapshot only (with an index attached the route table retires them),
// and the route table calls both while it holds the snapshot access lock.
//
// The new entry never replaces anything: the existence test comes first, and the final step is
// itself exclusive (mkdir, or a rename that refuses a taken name), so an entry that appears in
// between is answered 409 "item already exists" and left as it is. A file's bytes go first to a
// ServedTemporaryFile of purpose "create" (".kestrova-create-<UUID>.tmp", whatever the name's
// length) in the target's folder, reached beneath its held root like the folder made by mkdir.
// Failures name the item below its root, never by the served folder's full path.
//
// Answers 201 "Created" with a DirectLanCreatedItemResult. Refusals are LanFileAPIServerRouteError:
// the name messages of validateChildName (400), 404 "parent not found" for a parent that is
// missing, a file or without a place on disk, 409 "item already exists", and the staging refusals
// of LanFileUploads::completedUploadStaging, 507 for a write that finds its disk or quota full.
// Other failures pass unchanged; a new entry whose folder cannot be flushed is taken back (where it
// can be) and its failure thrown, never answered as made; one made before a later step failed
// stays, for the next scan to find.
class LanFileCreation {
 public:
  struct Options {
    LanFileChangeContext context;
    // The path-based uploads: the staged files of a create commit, their checks and the lock of
    // each upload identifier (shared with the chunk and replace-commit routes and the V3 uploads);
    // required.
    std::shared_ptr<const LanFileUploads> uploads;
    // Called with the target after the existence test and before anything is written.
    std::function<void(const std::filesystem::path& target)> beforeWrite;
  };

  static constexpr std::string_view temporaryPurpose = "create";

  explicit LanFileCreation(Options options);

  HTTPResponse createItemResponse(const LanCreatePath& path, HTTPRequest& request) const;
  // Holds the upload's lock for the whole commit, so a chunk of the same upload cannot change the
  // staged bytes while they are copied.
  HTTPResponse commitCreateUploadResponse(const LanCreateUploadPath& path, const std::string& uploadID,
                                          HTTPRequest& request) const;

  // Throws LanFileAPIServerRouteError badRequest with the messages of LanItemNames::check, against
  // the rules every root announces. A name that passes is used as given, never normalized.
  static void validateChildName(const std::string& name, V3ItemKind kind = V3ItemKind::file);
  // The name as `folder` stores it: the entry whose bytes equal `requested`, else the first entry
  // canonically equivalent to it (another normalization form), else `requested` (also when the
  // folder cannot be listed). Letter case is never folded.
  static std::string storedName(const std::filesystem::path& folder, const std::string& requested);
  // The modification time of `url` (links followed) cut down to the whole second. Throws
  // std::system_error when it cannot be read.
  static Date persistedModificationDate(const std::filesystem::path& url);

 private:
  struct Parent;
  Parent parentFolder(const IndexedProviderSnapshot& snapshot, const std::string& parentID) const;
  void writeSnapshotWith(const IndexedProviderSnapshot& snapshot, const ProviderItemSnapshot& created,
                         Date requestTime) const;

  const Options options_;
};

}  // namespace kestrova

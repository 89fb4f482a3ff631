#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agent/files/LanFileOrigins.h"
#include "agent/files/LanFileUploads.h"
#include "agent/files/LanFileWrites.h"
#include "agent/server/HTTPRequest.h"
#include "agent/server/HTTPResponse.h"
#include "core/records/Identifier.h"
#include "platform/time/Clock.h"
#include "platform/files/ServedTemporaryFile.h"

namespace kestrova {

struct LanFileReplacementOptions {
  std::shared_ptr<LanFileOrigins> origins;  // required
  std::shared_ptr<LanFileWrites> writes;    // required
  std::shared_ptr<LanFileUploads> uploads;  // required
  const Clock* clock = &SystemClock::shared();
  // Test seam of the index form: runs after the base-version check and the temporary file's write,
  // before the folder lock is taken, which is where another writer can slip in unseen.
  std::function<void(const std::filesystem::path& originURL)> beforeIndexedSwap;
};

// New contents for an existing file, from one request body (PUT ".../files/<id>/content") or from a
// staged replace upload (POST ".../uploads/<upload>/commit"). With an item index attached the
// index form runs: the new bytes go to ".kestrova-upload-<UUID>.tmp" beside the file and
// are swapped in while the index holds the parent folder's lock, the change is recorded there and
// the answer carries its "effect". Without one the snapshot form runs under the snapshot access
// lock: the file is written atomically, its snapshot item refreshed (one generation more),
// provider-snapshot.json rewritten and one change journalled.
//
// "x-kestrova-base-content-hash" makes the write conditional: a weak tag ("weak-v1:<size>:<secs>")
// matches a file of that size modified less than a second away from those seconds; any other
// value must equal the file's lower-case SHA-256 exactly. A mismatch writes nothing and answers
// 409: DirectLanConflictResult in the snapshot form, V3LegacyConflictBody in the index form, where
// a change of the file between the check and the swap (its lstat stamp) is also a conflict. In the
// index form a file that already holds exactly the new bytes fails no base version: the replace is
// recorded as done without writing again. That is the request sent again after its swap reached
// the disk and its record did not (refused while the index was replaced, say): the phone's own
// write, never a conflict with itself. Only a file of the new bytes' size is read to tell: a weak
// tag that fails on a file of another size is a conflict without reading the file. A file that is
// gone, turned into a link or reached through one answers 404 "item not found".
// Request bodies are streamed to disk before any lock is taken. Refusals are thrown as
// LanFileAPIServerRouteError ("item not found", "index unavailable", 507 for a write that finds its
// disk or quota full, and those of the uploads and origins). Safe from many connections at once.
class LanFileReplacement {
 public:
  static constexpr std::string_view baseVersionHeader = "x-kestrova-base-content-hash";

  explicit LanFileReplacement(LanFileReplacementOptions options);

  HTTPResponse replaceContentResponse(const ItemID& itemID, HTTPRequest& request);
  // Holds the upload's lock (under the snapshot access lock in the snapshot form). The staged file
  // is removed after a success and kept after a conflict or error, so the commit can be repeated.
  HTTPResponse commitReplaceUploadResponse(const ItemID& itemID, const std::string& uploadID, HTTPRequest& request);

  // The 409 answer when the file at `originURL` no longer matches the request's base version;
  // nothing when there is no base version or it matches. `currentContentHash` runs only when the
  // rule needs the hash. Throws what reading the file's attributes or the hash throws.
  std::optional<HTTPResponse> baseVersionConflictResponse(const ItemID& itemID, const std::filesystem::path& originURL,
                                                          const HTTPRequest& request,
                                                          const std::function<std::string()>& currentContentHash) const;

  // The sender of a "direct-v1" request's transport headers; nothing for any other request.
  static std::optional<std::string> authorizedDeviceID(const HTTPRequest& request);

 private:
  // Puts the new content at the temporary path it is given.
  using WriteStep = std::function<void(ServedTemporaryFile& temporary)>;

  HTTPResponse snapshotReplace(const ItemID& itemID, HTTPRequest& request,
                               const std::optional<LanStreamedRequestBody>& streamed);
  HTTPResponse snapshotCommit(const ItemID& itemID, const std::string& uploadID, const HTTPRequest& request);
  // `contentHash`: the new content's SHA-256, lower-case hexadecimal; `contentSize`: its bytes.
  HTTPResponse indexedReplace(const LanIndexedFile& file, const HTTPRequest& request, AgentItemIndex& index,
                              const std::string& contentHash, std::int64_t contentSize, const WriteStep& write);
  // The SHA-256 of the file at `originURL`, read on the origins' timed pool (withOriginReadTimeout).
  std::string streamedOriginContentHash(const std::filesystem::path& originURL) const;
  // The same for the file reached beneath its served root, never through a link (ServedFileHash,
  // counted on its root's disk as it reads); timed alike.
  std::string servedOriginContentHash(const std::filesystem::path& originURL) const;

  const LanFileReplacementOptions options_;
};

}  // namespace kestrova

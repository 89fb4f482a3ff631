#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "agent/server/HTTPResponse.h"
#include "agent/server/LanFileAPIServerRouteError.h"
#include "agent/server/LanJSONResponses.h"
#include "agent/server/LanStatusSnapshotCache.h"
#include "core/records/Identifier.h"
#include "core/snapshot/ProviderItemSnapshot.h"
#include "core/snapshot/ProviderSnapshot.h"
#include "core/snapshot/ProviderSnapshotCache.h"
#include "core/v3/V3MutationEffect.h"
#include "platform/encoding/Bytes.h"
#include "platform/files/ServedTemporaryFile.h"

namespace kestrova {

struct LanFileWritesOptions {
  std::filesystem::path snapshotDirectory;  // cached copies lie in its folder "contents"
  std::shared_ptr<ProviderSnapshotCache> snapshotCache;  // required by writeSnapshot()
  std::optional<std::filesystem::path> syncOperationQueueFile;  // none: changes are not journalled
  std::shared_ptr<LanStatusSnapshotCache> statusCache;          // none: nothing to clear
  // Whether the snapshot keeps a cached copy of every file's contents.
  bool materializeContents = false;
};

// The write steps the changing file routes share: new contents put at a path in one step, a
// snapshot item refreshed after its file was written (with its cached copy), the snapshot and its
// journal lines persisted together, and the JSON answer that carries the index's mutation effect.
// Every operation runs on the caller's thread and takes no lock: the snapshot forms of the routes
// call refresh and persist under the snapshot access lock. Steps that succeeded are not undone when
// a later one fails.
class LanFileWrites {
 public:
  static constexpr std::string_view uploadInfix = ".kestrova-upload-";
  static constexpr std::string_view createInfix = ".kestrova-create-";
  static constexpr std::string_view cacheInfix = ".kestrova-cache-";

  explicit LanFileWrites(LanFileWritesOptions options);

  // The temporary-file prefix of a route: "." + the destination's name + the infix.
  static std::string temporaryPrefix(const std::filesystem::path& destination, std::string_view infix);

  // Puts `data` (or a copy of the regular file `source`) at `destination` through a temporary file
  // named prefix + a new upper-case UUID in the destination's folder (made when missing), written
  // and flushed before it takes its place. An existing destination is replaced in one step keeping
  // its mode, owner, group and "user." attributes; a missing one receives the file by a rename
  // that never replaces what appears there meanwhile (that is then replaced in turn). The
  // destination holds the old or the new bytes, never a mix; on any failure the temporary file is
  // removed and std::system_error is thrown. A destination that is a folder or a symbolic link is
  // refused.
  static void atomicWrite(ByteView data, const std::filesystem::path& destination, const std::string& temporaryPrefix);
  static void atomicCopy(const std::filesystem::path& source, const std::filesystem::path& destination,
                         const std::string& temporaryPrefix);

  // atomicWrite's promise for a file in a served folder: the new bytes, filled in by `fill`, go
  // to a ServedTemporaryFile of purpose "upload" (".kestrova-upload-<UUID>.tmp", whatever the
  // destination's name) made beneath the held root, and take the destination's place as there.
  // Throws std::system_error naming the destination below its root, never by its full path.
  static void replaceServedFile(const std::filesystem::path& destination,
                                const std::function<void(ServedTemporaryFile& temporary)>& fill);
  // Puts an already finished temporary at `destination`: replacing an existing file (keeping its
  // mode, owner and "user." attributes), else by a rename that never replaces what appears there.
  static void putServedTemporary(ServedTemporaryFile& temporary, const std::filesystem::path& destination);
  static constexpr std::string_view servedTemporaryPurpose = "upload";

  // Runs a writing route's work: a write that fails for want of room on its disk or in its quota
  // (std::system_error ENOSPC or EDQUOT) is answered 507 insufficientStorage, the phone's cue to
  // make room; every other failure passes unchanged.
  template <class Work>
  static decltype(auto) withRoomChecked(Work&& work) {
    try {
      return std::forward<Work>(work)();
    } catch (const std::system_error& failure) {
      if (!lacksRoom(failure.code())) throw;
      throw LanFileAPIServerRouteError::insufficientStorage("not enough free disk space for the write");
    }
  }
  // Whether `error` says the disk or the quota is full.
  static bool lacksRoom(const std::error_code& error);

  // Refreshes `item` after its file at `originURL` was written: size and modification time (floored
  // to whole seconds) from the file, the given hash, one generation more, no deletion date; with
  // materialized contents a cached copy of `bytes` (or of the written file) and state materialized,
  // without them no cached copy and state pendingDownload, the cached path recorded either way.
  // Throws std::system_error when the file's attributes or the copy fail.
  void applyWrittenContent(ProviderItemSnapshot& item, const std::filesystem::path& originURL,
                           const std::string& contentHash, const std::optional<ByteView>& bytes = std::nullopt) const;

  // The item's cached copy, written atomically; answers its relative path "contents/<id>.bin".
  std::string writeCachedContent(ByteView bytes, const ItemID& itemID) const;
  std::string writeCachedContent(const std::filesystem::path& source, const ItemID& itemID) const;
  // Removes the cached copy when one exists; never fails.
  void removeCachedContent(const ItemID& itemID) const noexcept;
  // snapshotDirectory/contents/<id>.bin. Throws std::invalid_argument for an identifier that is
  // not a plain file name.
  std::filesystem::path cachedContentFile(const ItemID& itemID) const;
  static std::string cachedContentPath(const ItemID& itemID);

  // Writes provider-snapshot.json through the cache, appends the change from `previousItems` to
  // `currentItems` to the journal (dated `generatedAt`) and clears the status cache. Throws the
  // first failing step's error.
  void writeSnapshot(const ProviderSnapshot& snapshot, Date generatedAt,
                     const std::vector<ProviderItemSnapshot>& previousItems,
                     const std::vector<ProviderItemSnapshot>& currentItems) const;
  // The journal half: nothing without a journal file; else the planned lines numbered after the
  // journal's last sequence.
  void appendSnapshotChanges(const std::vector<ProviderItemSnapshot>& previousItems,
                             const std::vector<ProviderItemSnapshot>& currentItems, Date createdAt) const;

  // 200 "OK" "application/json" with `payload` in the answer format (keys sorted, "/" as "\/").
  // With an effect, the body is the payload's object with "effect" set to the effect as V3 encodes
  // it, written with keys sorted and "/" bare; a payload that is no object is answered unchanged.
  template <class T>
  static HTTPResponse jsonResponse(const T& payload, const std::optional<V3MutationEffect>& effect) {
    if (!effect) return kestrova::jsonResponse(200, "OK", payload);
    return withEffect(encodeJson(payload, lanJSONResponseFormat()), *effect);
  }

  const LanFileWritesOptions& options() const { return options_; }

 private:
  static HTTPResponse withEffect(JsonValue payload, const V3MutationEffect& effect);

  const LanFileWritesOptions options_;
};

}  // namespace kestrova

/*
 * Replaces the content of an existing file, either from the request's body or from a finished
 * upload. Both entry points ask once whether an index is attached. Without one, the snapshot
 * access lock covers finding the target, the base version check, the write and the new snapshot.
 * With one, indexedReplace checks the version and prepares a temporary file first, and takes the
 * index's mutation just for the final comparison, the swap and the record. Both forms share
 * baseVersionConflictResponse, whose empty answer means that the write may go on.
 */
#include "agent/files/LanFileReplacement.h"

#include <fcntl.h>

#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "agent/server/LanFileAPIServer.h"
#include "agent/server/LanFileAPIServerRouteError.h"
#include "agent/server/LanJSONResponses.h"
#include "agent/v3/V3OriginPaths.h"
#include "core/files/DirectLanConflictResult.h"
#include "core/files/DirectLanContentHash.h"
#include "core/files/DirectLanFileMutationResult.h"
#include "core/records/ProviderContentVersionTag.h"
#include "core/snapshot/ProviderSnapshotAccessCoordinator.h"
#include "core/transport/DirectTransportRequestHeaders.h"
#include "core/v3/V3LegacyConflictBody.h"
#include "platform/crypto/Sha256.h"
#include "platform/encoding/Hex.h"
#include "platform/files/FileStamp.h"
#include "platform/files/FileStatus.h"
#include "platform/files/RootDirectories.h"
#include "platform/files/ServedDiskStep.h"
#include "platform/files/ServedFileHash.h"
#include "platform/files/VanishedItem.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;
using RouteError = LanFileAPIServerRouteError;

// Removes a staging or temporary file however the request ends.
class RemovedOnExit {
 public:
  // Without a path the guard does nothing, so a request whose body was not streamed can still
  // declare one.
  explicit RemovedOnExit(std::optional<fs::path> path) : path_(std::move(path)) {}
  ~RemovedOnExit() {
    // The error-code form of remove does not report failures by throwing, which matters in a
    // destructor that may run while another exception is passing.
    std::error_code ignored;
    if (path_) fs::remove(*path_, ignored);
  }
  // A copy would remove the same file when it ends, while the other guard's owner may still be
  // reading it.
  RemovedOnExit(const RemovedOnExit&) = delete;
  RemovedOnExit& operator=(const RemovedOnExit&) = delete;

 private:
  std::optional<fs::path> path_;
};

const std::string* baseVersion(const HTTPRequest& request) {
  const auto* value = request.header(LanFileReplacement::baseVersionHeader);
  // An empty header counts as no header, so the write is then unconditional.
  return value != nullptr && !value->empty() ? value : nullptr;
}

// A weak tag speaks of size and modification time, so its conflict is reported as changed
// metadata; any other base is a content hash, and its conflict as changed content.
HTTPResponse legacyConflict(const std::string& base) {
  return jsonResponse(409, "Conflict",
                      V3LegacyConflictBody(ProviderContentVersionTag::isWeak(base)
                                               ? V3LegacyConflictBody::Reason::metadataChanged
                                               : V3LegacyConflictBody::Reason::contentChanged));
}

// Whether the file's modification time lies less than one second from `tagSeconds`, compared to
// the nanosecond; checked arithmetic, since the tag's seconds come from the network.
bool withinOneSecond(const FileTimestamp& modified, std::int64_t tagSeconds) {
  std::int64_t wholeDifference = 0;
  if (__builtin_sub_overflow(modified.seconds, tagSeconds, &wholeDifference)) return false;
  // The nanoseconds only add to the whole seconds, so no other difference can end within a second;
  // this also keeps the multiplication below small. For tag 100, a file at 100.4 gives 0 and
  // 400,000,000, which passes. One at 99.3 gives -1 and 700,000,000, together -300,000,000, which
  // passes. One at exactly 99 gives -1,000,000,000, which does not.
  if (wholeDifference < -1 || wholeDifference > 0) return false;
  const std::int64_t nanoseconds = wholeDifference * 1'000'000'000 + modified.nanoseconds;
  return std::llabs(nanoseconds) < 1'000'000'000;
}

std::string sha256Hex(ByteView bytes) {
  const auto digest = Sha256::hash(bytes);
  return Hex::encode(ByteView(digest.data(), digest.size()));
}

// A step on an indexed file failing because the file is no longer there as the index knows it
// (gone, turned into a link, a link on its path) answers as a vanished file does; any other
// failure names the step and the file below its root.
[[noreturn]] void failIndexedStep(const std::system_error& failure, std::string_view step, const fs::path& originURL) {
  if (isVanishedItemError(failure)) throw RouteError::notFound("item not found");
  throw std::system_error(failure.code(), std::string(step) + " " + RootDirectories::shared().shownName(originURL));
}

// The snapshot item of a replace and its file, which exists.
struct SnapshotTarget {
  // Keeps the snapshot alive for as long as the target, since item points into it.
  std::shared_ptr<const IndexedProviderSnapshot> snapshot;
  const ProviderItemSnapshot* item = nullptr;
  fs::path originURL;
};

SnapshotTarget snapshotTarget(const LanFileOrigins& origins, const ItemID& itemID) {
  SnapshotTarget target{origins.snapshot()};
  target.item = target.snapshot->item(itemID);
  if (target.item == nullptr || target.item->kind != ItemKind::file) throw RouteError::notFound("item not found");
  auto url = origins.originURL(*target.item, *target.snapshot);
  std::error_code error;
  // A failing look counts as a missing file: with an error code given, exists returns false
  // instead of throwing.
  if (!url || !fs::exists(*url, error)) throw RouteError::notFound("item not found");
  target.originURL = std::move(*url);
  return target;
}

// The snapshot with the refreshed item in place of the old, written with its one journalled change.
void persistRefreshed(const LanFileWrites& writes, const SnapshotTarget& target, const ProviderItemSnapshot& refreshed,
                      Date changedAt) {
  const ProviderSnapshot& old = target.snapshot->snapshot;
  std::vector<ProviderItemSnapshot> items = old.items;
  // Put at the old item's position in a copy of the list, so the order stays as it was. The old
  // snapshot is not altered, which is why target.item can still be handed over below as the state
  // before the change.
  items[target.snapshot->positionOf(refreshed.itemID)] = refreshed;
  writes.writeSnapshot(ProviderSnapshot::make(changedAt, old.roots, std::move(items), old.unavailableRootCount,
                                              old.skippedItemCount, old.skippedItems),
                       changedAt, {*target.item}, {refreshed});
}

}  // namespace

LanFileReplacement::LanFileReplacement(LanFileReplacementOptions options) : options_(std::move(options)) {
  // Checked once here, because the methods use all four without testing them again.
  if (!options_.origins || !options_.writes || !options_.uploads || options_.clock == nullptr) {
    throw std::invalid_argument("the replacement needs origins, writes, uploads and a clock");
  }
}

// Asked for when the success answer is built, after the file has been written. Headers that are
// absent or cannot be parsed therefore just leave the device out and do not fail the request.
std::optional<std::string> LanFileReplacement::authorizedDeviceID(const HTTPRequest& request) {
  if (!requestsDirectTransport(request.headers)) return std::nullopt;
  try {
    return DirectTransportRequestHeaders::parse(request.headers).senderDeviceID.rawValue();
  } catch (const DirectTransportHeaderError&) {
    return std::nullopt;
  }
}

// The path is captured by value because a read that has timed out goes on in the pool, after the
// caller's path may be gone.
std::string LanFileReplacement::streamedOriginContentHash(const fs::path& originURL) const {
  return options_.origins->withOriginReadTimeout<std::string>(
      originURL, [originURL] { return DirectLanContentHash::sha256Hex(originURL); });
}

// The index form's counterpart of streamedOriginContentHash: same time-out and same capture by
// value, but hashed through ServedFileHash.
std::string LanFileReplacement::servedOriginContentHash(const fs::path& originURL) const {
  return options_.origins->withOriginReadTimeout<std::string>(
      originURL, [originURL] { return ServedFileHash::sha256Hex(originURL); });
}

// Compares the phone's base version with the file as it is now; no response means no conflict. The
// hash comes from a callback so that the file is read only when the outcome or the answer needs
// it, and so that each form can supply its own way of reading.
std::optional<HTTPResponse> LanFileReplacement::baseVersionConflictResponse(
    const ItemID& itemID, const fs::path& originURL, const HTTPRequest& request,
    const std::function<std::string()>& currentContentHash) const {
  const std::string* base = baseVersion(request);
  if (base == nullptr) return std::nullopt;

  std::string reason;
  std::string currentHash;
  if (ProviderContentVersionTag::isWeak(*base)) {
    std::error_code error;
    const auto status = FileStatus::read(originURL, true, error);
    if (!status) throw std::system_error(error, "attributes of " + originURL.string());
    const auto tag = ProviderContentVersionTag::parseWeak(*base);
    // The tag gives its time in whole seconds, hence the tolerance. A weak tag that cannot be
    // parsed never matches and so ends as a conflict. On a match the file's content is not read at
    // all.
    if (tag && tag->size == status->size && withinOneSecond(status->modified, tag->modifiedAtSeconds)) {
      return std::nullopt;
    }
    // With an index the phone only needs to know that it must refetch: no reason to read the file.
    if (options_.origins->itemIndex()) return legacyConflict(*base);
    reason = "file size or modification date changed before write";
    currentHash = currentContentHash();
  } else {
    // A base that is not weak can only be judged by the content, so this branch hashes the whole
    // file each time.
    currentHash = currentContentHash();
    if (currentHash == *base) return std::nullopt;
    reason = "content hash changed before write";
  }
  if (options_.origins->itemIndex()) return legacyConflict(*base);
  return jsonResponse(409, "Conflict", DirectLanConflictResult{std::string(DirectLanConflictResult::conflictStatus),
                                                               itemID, *base, std::move(currentHash), reason});
}

HTTPResponse LanFileReplacement::replaceContentResponse(const ItemID& itemID, HTTPRequest& request) {
  return LanFileWrites::withRoomChecked([&] {
    // The body goes to disk before any lock and before the item is looked up: a slow phone holds no
    // lock, and the connection is read to its end whatever the answer.
    std::optional<LanStreamedRequestBody> streamed;
    if (request.bodyReader) {
      streamed = options_.uploads->streamRequestBodyToStagingFile(*request.bodyReader, request.contentLength());
    }
    // The staged body is copied into place, never moved, so it has to be removed after success as
    // much as after a refusal or an exception.
    const RemovedOnExit staging(streamed ? std::optional(streamed->url) : std::nullopt);

    // Asked once and kept: the pointer decides the form and holds the index for the rest of the
    // request.
    const auto index = options_.origins->itemIndex();
    if (!index) {
      // The lock spans everything from finding the item to writing the snapshot, so no other
      // holder can replace the snapshot in between and have its change overwritten.
      return ProviderSnapshotAccessCoordinator::withLock([&] { return snapshotReplace(itemID, request, streamed); });
    }
    const LanIndexedFile file = options_.origins->indexedFile(itemID, *index);
    if (streamed) {
      return indexedReplace(file, request, *index, streamed->contentHash, streamed->size,
                            [&](ServedTemporaryFile& temporary) { temporary.copyFrom(streamed->url); });
    }
    // Here the item is looked up before the body is taken, and the hash and size are worked out
    // from the bytes in memory.
    const Bytes body = options_.uploads->plaintextRequestBody(request);
    return indexedReplace(file, request, *index, sha256Hex(body), static_cast<std::int64_t>(body.size()),
                          [&](ServedTemporaryFile& temporary) { temporary.write(body); });
  });
}

HTTPResponse LanFileReplacement::commitReplaceUploadResponse(const ItemID& itemID, const std::string& uploadID,
                                                             HTTPRequest& request) {
  return LanFileWrites::withRoomChecked([&] {
    const auto index = options_.origins->itemIndex();
    if (!index) {
      // The snapshot access lock comes before the upload's lock, as for every snapshot-form writer.
      return ProviderSnapshotAccessCoordinator::withLock([&] {
        return options_.uploads->withUploadLock(uploadID, [&] { return snapshotCommit(itemID, uploadID, request); });
      });
    }
    // The upload's lock is held until the staged file has been copied and, on success, removed, so
    // another holder of that lock cannot work on the file meanwhile.
    return options_.uploads->withUploadLock(uploadID, [&] {
      const LanCompletedUpload staged = options_.uploads->completedUploadStaging(uploadID, request);
      const LanIndexedFile file = options_.origins->indexedFile(itemID, *index);
      // Hashes the staged file only when no hash came with it, which saves reading a large upload
      // once more.
      const std::string hash = staged.contentHash ? *staged.contentHash : DirectLanContentHash::sha256Hex(staged.url);
      HTTPResponse response =
          indexedReplace(file, request, *index, hash, DirectLanContentHash::fileSize(staged.url),
                         [&](ServedTemporaryFile& temporary) { temporary.copyFrom(staged.url); });
      // A conflict answer or an exception leaves the staged file where it is; it goes only once
      // the replace has been recorded.
      if (response.status == 200) {
        std::error_code ignored;
        fs::remove(staged.url, ignored);
      }
      return response;
    });
  });
}

HTTPResponse LanFileReplacement::snapshotReplace(const ItemID& itemID, HTTPRequest& request,
                                                 const std::optional<LanStreamedRequestBody>& streamed) {
  const SnapshotTarget target = snapshotTarget(*options_.origins, itemID);
  if (auto conflict = baseVersionConflictResponse(itemID, target.originURL, request, [&] {
        return streamedOriginContentHash(target.originURL);
      })) {
    return std::move(*conflict);
  }
  std::string contentHash;
  // Declared outside the branch because applyWrittenContent is given a view of these bytes further
  // down.
  std::optional<Bytes> body;
  if (streamed) {
    LanFileWrites::replaceServedFile(target.originURL,
                                     [&](ServedTemporaryFile& temporary) { temporary.copyFrom(streamed->url); });
    contentHash = streamed->contentHash;
  } else {
    body = options_.uploads->plaintextRequestBody(request);
    LanFileWrites::replaceServedFile(target.originURL, [&](ServedTemporaryFile& temporary) { temporary.write(*body); });
    contentHash = sha256Hex(*body);
  }
  // One time serves the snapshot, its change entry and the answer, so the three agree.
  const Date changedAt = options_.clock->now();

  // Changed as a copy: persistRefreshed needs the old item and the refreshed one side by side.
  ProviderItemSnapshot refreshed = *target.item;
  options_.writes->applyWrittenContent(refreshed, target.originURL, contentHash,
                                       body ? std::optional<ByteView>(*body) : std::nullopt);
  persistRefreshed(*options_.writes, target, refreshed, changedAt);
  return jsonResponse(200, "OK",
                      DirectLanFileMutationResult{std::string(DirectLanFileMutationResult::updatedStatus), itemID,
                                                  refreshed.size, contentHash, changedAt, authorizedDeviceID(request)});
}

HTTPResponse LanFileReplacement::snapshotCommit(const ItemID& itemID, const std::string& uploadID,
                                                const HTTPRequest& request) {
  const LanCompletedUpload staged = options_.uploads->completedUploadStaging(uploadID, request);
  const SnapshotTarget target = snapshotTarget(*options_.origins, itemID);
  if (auto conflict = baseVersionConflictResponse(itemID, target.originURL, request, [&] {
        return streamedOriginContentHash(target.originURL);
      })) {
    return std::move(*conflict);
  }
  const Date changedAt = options_.clock->now();
  // Settled before the origin file is touched, so a staged file that cannot be read fails the
  // request with the old content still in place.
  const std::string contentHash = staged.contentHash ? *staged.contentHash : DirectLanContentHash::sha256Hex(staged.url);
  LanFileWrites::replaceServedFile(target.originURL,
                                   [&](ServedTemporaryFile& temporary) { temporary.copyFrom(staged.url); });

  ProviderItemSnapshot refreshed = *target.item;
  options_.writes->applyWrittenContent(refreshed, target.originURL, contentHash);
  persistRefreshed(*options_.writes, target, refreshed, changedAt);
  std::error_code ignored;
  // Comes after the snapshot is written, so a failure up to there keeps the staged file. A failure
  // to remove it does not spoil a replace that is already done.
  fs::remove(staged.url, ignored);
  return jsonResponse(200, "OK",
                      DirectLanFileMutationResult{std::string(DirectLanFileMutationResult::updatedStatus), itemID,
                                                  refreshed.size, contentHash, changedAt, authorizedDeviceID(request)});
}

// Works in two stages. The version check and the copying of the new bytes run before the index's
// mutation, since both can be slow; within it the root and the file's stamp are examined again
// before the prepared file is put in place and recorded.
HTTPResponse LanFileReplacement::indexedReplace(const LanIndexedFile& file, const HTTPRequest& request,
                                                AgentItemIndex& index, const std::string& contentHash,
                                                std::int64_t contentSize, const WriteStep& write) {
  const auto dispatcher = options_.origins->dispatcher();
  V3OriginPaths* paths = dispatcher ? dispatcher->originPaths() : nullptr;
  if (paths == nullptr) throw RouteError::serviceUnavailable("index unavailable");
  const V3ItemRecord& record = file.record;
  const fs::path& originURL = file.originURL;

  // Taken before the version check reads anything, so a change made during or after that check
  // shows as a different stamp at the swap.
  const auto before = FileStamp::of(originURL);
  // Filled when the version check has to hash the file, so that the comparison with the new bytes
  // below need not read it a second time.
  std::optional<std::string> currentHash;
  std::optional<HTTPResponse> conflict;
  try {
    conflict = baseVersionConflictResponse(record.itemID, originURL, request, [&] {
      currentHash = servedOriginContentHash(originURL);
      return *currentHash;
    });
    // The file already holds exactly these bytes: this replace reached the disk before, its record
    // refused (while the index was replaced, say, or the agent ended in between), and this is the
    // phone asking again. Recorded as done, never a conflict with its own write. Only a file of the
    // new bytes' size can hold them: any other is a conflict without reading it.
    const bool mayHoldTheNewBytes = !before || before->size == contentSize;
    // Reached without a hash when a weak tag failed to match, as that conflict is found without
    // reading. With 10 new bytes, a file of 10 bytes is hashed and one of 12 is not; a file
    // without a stamp is hashed too.
    if (conflict && !currentHash && mayHoldTheNewBytes) currentHash = servedOriginContentHash(originURL);
  } catch (const std::system_error& failure) {
    failIndexedStep(failure, "read", originURL);
  }
  // Matters only after a conflict. Without one, the write goes ahead even if the bytes happen to
  // be equal.
  const bool alreadyInPlace = conflict && currentHash && *currentHash == contentHash;
  if (conflict && !alreadyInPlace) return std::move(*conflict);
  const std::string* base = baseVersion(request);

  std::optional<ServedTemporaryFile> temporary;
  if (!alreadyInPlace) {
    try {
      temporary.emplace(originURL, LanFileWrites::servedTemporaryPurpose);
      write(*temporary);
      temporary->finish();
    } catch (const std::system_error& failure) {
      failIndexedStep(failure, "write", originURL);
    }
  }
  // Runs after the temporary file is finished and before the mutation starts, so a change it makes
  // to the file meets the stamp comparison below.
  if (options_.beforeIndexedSwap) options_.beforeIndexedSwap(originURL);

  struct Swap {
    bool changedSinceCheck = false;
    std::optional<V3MutationEffect> effect;
  };
  // A record without a parent is changed under its own identifier.
  const ItemID folderID = record.parentID.value_or(record.itemID);
  // A V3Error leaving the mutation becomes a route error here, while the route errors thrown by
  // failIndexedStep pass through as they are.
  const Swap swap = LanFileOrigins::indexCall([&] {
    return index.mutate({folderID}, [&](AgentIndexMutation& mutation) {
      // Root and path are examined anew, because either may have changed while the bytes were
      // being copied.
      const V3Root root = paths->root(record.rootID);
      const fs::path rootFolder = index.originURL(root.rootItemID);
      V3OriginPaths::checkRootInPlace(rootFolder);
      if (!LanFileAPIServer::resolvesInside(originURL, rootFolder)) throw V3Error::notFound(record.itemID);
      {
        // Counted as a call on the root's disk: a disk that stops answering here holds the folder's
        // lock, and whoever waits for that lock is then told at once instead.
        const ServedDiskStep step(originURL);
        // Only a conditional write is guarded: without a base version the phone asked to overwrite.
        if (base != nullptr && ServedDiskStep::answered(FileStamp::of(originURL)) != before) {
          return Swap{true, std::nullopt};
        }
        // Empty when the file already held the new bytes: nothing is swapped then, and only the
        // record below is made.
        if (temporary) {
          try {
            LanFileWrites::putServedTemporary(*temporary, originURL);
          } catch (const std::system_error& failure) {
            failIndexedStep(failure, "write", originURL);
          }
        }
      }
      // Follows the swap, so the index records the file with its new content. If putting the file
      // in place throws, this is not reached.
      return Swap{false, mutation.replacedContent(record.itemID, originURL)};
    });
  });
  // The base pointer is set here, since only a request with a base version can report this change.
  if (swap.changedSinceCheck) return legacyConflict(*base);

  const std::int64_t size = LanFileOrigins::fileSize(originURL);
  return LanFileWrites::jsonResponse(
      DirectLanFileMutationResult{std::string(DirectLanFileMutationResult::updatedStatus), record.itemID, size,
                                  contentHash, options_.clock->now(), authorizedDeviceID(request)},
      swap.effect);
}

}  // namespace kestrova

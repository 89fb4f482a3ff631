#include "agent/v3/V3ItemWriter.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <limits>
#include <mutex>
#include <system_error>

#include "agent/server/LanFileAPIServer.h"
#include "core/files/DirectLanContentHash.h"
#include "core/records/ProviderContentVersionTag.h"
#include "core/v3/V3Error.h"
#include "core/v3/V3ErrorDetail.h"
#include "core/v3/V3RandomHex.h"
#include "core/v3/V3RoutePath.h"
#include "core/v3/V3UploadRules.h"
#include "platform/files/ExclusiveRename.h"
#include "platform/files/FileStamp.h"
#include "platform/files/FileStatus.h"
#include "platform/files/RootDirectories.h"
#include "platform/files/ServedDiskStep.h"
#include "platform/files/ServedFileHash.h"
#include "platform/files/VanishedItem.h"
#include "platform/unicode/UnicodeText.h"

namespace kestrova {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kUploadIDRandomBytes = 16;

// Whether any entry (a dangling link included) is at `path`, examined in its folder as reached
// beneath the served root. A swapped root is rootUnavailable; a folder that cannot be reached
// holds nothing.
bool entryExists(const fs::path& path) {
  const ServedDiskStep step(path);
  RootDirectory::Parent parent;
  try {
    parent = RootDirectories::shared().parentOf(path);
  } catch (const std::system_error& failure) {
    if (failure.code().value() == ESTALE) throw V3Error(V3ErrorCode::rootUnavailable);
    return false;
  }
  struct stat info {};
  return ServedDiskStep::answered(::fstatat(parent.folder.get(), parent.name.c_str(), &info, AT_SYMLINK_NOFOLLOW)) == 0;
}

// Removes an entry this writer placed, through its folder as reached beneath the root: nothing once
// it is gone, else why it is still there. Never throws.
std::optional<std::string> takeBackEntry(const fs::path& path, bool isFolder) noexcept {
  try {
    const ServedDiskStep step(path);
    const auto parent = RootDirectories::shared().parentOf(path);
    if (ServedDiskStep::answered(::unlinkat(parent.folder.get(), parent.name.c_str(), isFolder ? AT_REMOVEDIR : 0)) == 0 ||
        errno == ENOENT) {
      return std::nullopt;
    }
    return std::system_error(errno, std::generic_category()).what();
  } catch (const std::system_error& failure) {
    if (failure.code().value() == ENOENT) return std::nullopt;  // its folder is gone, and the entry with it
    return std::string(failure.what());
  } catch (const std::exception& failure) {
    return std::string(failure.what());
  } catch (...) {
    return std::string("unknown failure");
  }
}

// Entries a writer placed and could not take back when the index refused to record them. The
// phone's retry of that change finds its own entry at its name: known here by its stamp, untouched
// since, it is taken back then and the change made afresh, instead of being refused as a taken
// name. Process-wide, since the writer that left one goes with its index, and the refusal is most
// often the index being replaced. Bounded: the oldest are forgotten first.
class LeftInPlace {
 public:
  static LeftInPlace& shared() {
    static auto* const entries = new LeftInPlace;  // never destroyed: request threads may outlive main()
    return *entries;
  }

  void remember(const fs::path& path, const FileStamp& stamp, bool isFolder) {
    std::lock_guard guard(lock_);
    std::erase_if(entries_, [&](const Entry& entry) { return entry.path == path; });
    if (entries_.size() >= capacity) entries_.pop_front();
    entries_.push_back(Entry{path, stamp, isFolder});
  }
  // Whether the entry at `path` is one left here, untouched since; with whether it is a folder.
  std::optional<bool> leftFolder(const fs::path& path) const {
    const auto now = FileStamp::of(path);
    if (!now) return std::nullopt;
    std::lock_guard guard(lock_);
    for (const auto& entry : entries_) {
      if (entry.path == path && entry.stamp == *now) return entry.isFolder;
    }
    return std::nullopt;
  }
  bool holds(const fs::path& path) const { return leftFolder(path).has_value(); }
  void forget(const fs::path& path) {
    std::lock_guard guard(lock_);
    std::erase_if(entries_, [&](const Entry& entry) { return entry.path == path; });
  }

 private:
  static constexpr std::size_t capacity = 256;
  struct Entry {
    fs::path path;
    FileStamp stamp;
    bool isFolder = false;
  };
  mutable std::mutex lock_;  // guards entries_
  std::deque<Entry> entries_;
};

// Takes back the entry a change placed at `destination` when its record was refused. One that
// cannot be taken back is left in place, remembered for the phone's retry and logged.
void takeBackOrLeave(const fs::path& destination, bool isFolder, const V3ItemWriterOptions::Log& log) noexcept {
  const auto failure = takeBackEntry(destination, isFolder);
  if (!failure) return;
  try {
    if (const auto stamp = FileStamp::of(destination)) LeftInPlace::shared().remember(destination, *stamp, isFolder);
    if (log) {
      log("V3 change of " + RootDirectories::shared().shownName(destination) +
          ": its record was refused and it could not be taken back (" + *failure +
          "); left in place until the phone sends the change again",
          V3ItemWriter::leftInPlaceLogKey);
    }
  } catch (...) {
    // Nothing more can be done from here.
  }
}

// Puts an upload that was moved into place back where it was staged, when the index refuses to
// record it: the upload then stays, as after a refused copy. Removed only when it cannot go back.
void putBackStaged(const fs::path& destination, const fs::path& staged, const V3ItemWriterOptions::Log& log) noexcept {
  try {
    const ServedDiskStep step(destination);
    const auto from = RootDirectories::shared().parentOf(destination);
    const auto to = RootDirectories::shared().parentOf(staged);
    if (ServedDiskStep::answered(
            ::renameat2(from.folder.get(), from.name.c_str(), to.folder.get(), to.name.c_str(), RENAME_NOREPLACE)) == 0) {
      return;
    }
  } catch (...) {
    // Taken back below.
  }
  takeBackOrLeave(destination, false, log);
}

// Before a change places its entry at `destination`: an entry that an earlier try of it left there
// (LeftInPlace) is taken back, so the change is made afresh and recorded. rootUnavailable when it
// still cannot be: the phone asks again later.
void takeBackLeftInPlace(const fs::path& destination) {
  auto& left = LeftInPlace::shared();
  const auto isFolder = left.leftFolder(destination);
  if (!isFolder) return;
  if (takeBackEntry(destination, *isFolder)) {
    throw V3Error(V3ErrorCode::rootUnavailable, std::nullopt, "an earlier try of this change is still in place");
  }
  left.forget(destination);
}

// What a failed file step in a served folder answers: a swapped root is served no more; the item
// `concerned` that is no longer there (isVanishedItemError) is not found, as any vanished item is; a
// full disk or quota is the phone's cue to make room (an upload stays staged for the retry);
// anything else is the writer's own failure.
// The writer's own failures (a failed flush, a failing disk) are logged: the phone learns only
// that the change failed.
V3Error fileFailure(const std::system_error& failure, const V3ItemWriterOptions::Log& log,
                    const std::optional<ItemID>& concerned = std::nullopt) {
  if (concerned && isVanishedItemError(failure)) return V3Error::notFound(*concerned);
  switch (failure.code().value()) {
    case ESTALE: return V3Error(V3ErrorCode::rootUnavailable);
    case ENOSPC:
    case EDQUOT: return V3Error(V3ErrorCode::diskLow);
    default:
      if (log) log(std::string("V3 change failed on the served disk: ") + failure.what(), V3ItemWriter::diskFailureLogKey);
      return V3Error(V3ErrorCode::internalError);
  }
}

// The SHA-256 of the replaced file `itemID` at `origin` (ServedFileHash: a link at the file or on
// its path is never read through), its failures told as the writer's: notFound of `itemID` for a
// file that is no longer there as a regular file.
std::string replacedFileHash(const fs::path& origin, const ItemID& itemID, const V3ItemWriterOptions::Log& log) {
  try {
    return ServedFileHash::sha256Hex(origin);
  } catch (const std::system_error& failure) {
    if (failure.code().value() == EINVAL) throw V3Error::notFound(itemID);  // no longer a regular file
    throw fileFailure(failure, log, itemID);
  }
}

// The stamp of the served file at `origin`, its look counted as a step on its root's disk.
auto servedStampOf(const fs::path& origin) {
  const ServedDiskStep step(origin);
  return FileStamp::of(origin);
}

V3Error conflict(std::optional<ItemID> itemID, std::string_view detail) {
  return V3Error(V3ErrorCode::conflict, std::move(itemID), std::string(detail));
}

V3Error nameInvalid(V3NameProblem problem) { return V3Error::nameInvalid(problem); }

void placeExclusively(ServedTemporaryFile& temporary, const ItemID& parentID, const V3ItemWriterOptions::Log& log) {
  auto outcome = ExclusiveRename::Outcome::renamed;
  try {
    outcome = temporary.placeExclusively();
  } catch (const std::system_error& failure) {
    throw fileFailure(failure, log, parentID);
  }
  if (outcome == ExclusiveRename::Outcome::destinationExists) throw V3Error(V3ErrorCode::nameExists);
}

// Runs a step that makes, fills or moves a temporary file. The writer's own error is not passed on
// (see fileFailure).
template <class Step>
auto withFileErrors(const V3ItemWriterOptions::Log& log, Step&& step) -> decltype(step()) {
  try {
    return step();
  } catch (const std::system_error& failure) {
    throw fileFailure(failure, log);
  } catch (const std::exception& failure) {
    if (log) log(std::string("V3 change failed: ") + failure.what(), V3ItemWriter::diskFailureLogKey);
    throw V3Error(V3ErrorCode::internalError);
  }
}

// Takes back an entry placed at its destination when the index refuses to record it (or leaves it,
// takeBackOrLeave).
template <class Record>
V3MutationEffect recordOrTakeBack(const fs::path& destination, bool isFolder, const V3ItemWriterOptions::Log& log,
                                  Record&& record) {
  try {
    return record();
  } catch (...) {
    takeBackOrLeave(destination, isFolder, log);
    throw;
  }
}

}  // namespace

V3ItemWriter::V3ItemWriter(V3ItemWriterOptions options)
    : index_(std::move(options.index)),
      paths_(index_),
      staging_(std::move(options.uploadsDirectory),
               options.volumeSpace ? std::move(options.volumeSpace) : VolumeSpaceSource::system()),
      uploadLocks_(options.uploadLocks ? std::move(options.uploadLocks) : std::make_shared<UploadLockTable>()),
      clock_(options.clock ? *options.clock : SystemClock::shared()),
      log_(std::move(options.log)) {}

std::optional<V3ItemRecord> V3ItemWriter::lookUp(const ItemID& itemID) {
  // One identifier, no budget: the answer can never be deferred.
  const auto answer = index_->items(V3ItemsRequest{{itemID}, false}, std::numeric_limits<std::int64_t>::max());
  for (const auto& record : answer.items) {
    if (record.itemID == itemID) return record;
  }
  return std::nullopt;
}

V3ItemWriter::NewItemTarget V3ItemWriter::checkedTarget(const ItemID& parentID, const std::string& name,
                                                        V3ItemKind kind) {
  const auto parent = lookUp(parentID);
  if (!parent) throw V3Error::notFound(parentID);
  if (parent->kind == V3ItemKind::file) throw V3Error(V3ErrorCode::notAFolder, parentID);
  // These hold whatever a root's rules say: they keep the name a single entry of the parent.
  if (name.empty()) throw nameInvalid(V3NameProblem::empty);
  if (name == "." || name == "..") throw nameInvalid(V3NameProblem::dotName);
  if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos) {
    throw nameInvalid(V3NameProblem::forbiddenCharacter);
  }
  const V3Root root = paths_.root(parent->rootID);
  if (const auto problem = root.nameRules.problemForNewName(name, kind)) throw nameInvalid(*problem);
  auto folder = paths_.folderURL(*parent);
  // An entry an earlier try of this change left there is taken back when the change is made.
  if (entryExists(folder / name) && !LeftInPlace::shared().holds(folder / name)) {
    throw V3Error(V3ErrorCode::nameExists);
  }
  return NewItemTarget{std::move(folder), parent->rootID};
}

V3ItemWriter::ReplaceTarget V3ItemWriter::replaceTarget(const ItemID& itemID) {
  auto record = lookUp(itemID);
  if (!record) throw V3Error::notFound(itemID);
  if (record->kind != V3ItemKind::file) throw conflict(itemID, V3ErrorDetail::contentsNotAllowed);
  auto origin = paths_.itemURL(*record);
  // Examined in its folder as reached beneath the root: a file whose path now passes through a
  // link is not found, as a file turned into a link or gone is.
  const ServedDiskStep step(origin);
  RootDirectory::Parent parent;
  try {
    parent = RootDirectories::shared().parentOf(origin);
  } catch (const std::system_error& failure) {
    if (failure.code().value() == ESTALE) throw V3Error(V3ErrorCode::rootUnavailable);
    throw V3Error::notFound(itemID);
  }
  struct stat info {};
  if (ServedDiskStep::answered(::fstatat(parent.folder.get(), parent.name.c_str(), &info, AT_SYMLINK_NOFOLLOW)) != 0 ||
      !S_ISREG(info.st_mode)) {
    throw V3Error::notFound(itemID);
  }
  return ReplaceTarget{std::move(*record), std::move(origin)};
}

void V3ItemWriter::checkInsideRoot(const RootID& rootID, const fs::path& path, const ItemID& itemID, bool asFolder) {
  const V3Root root = paths_.root(rootID);
  const fs::path rootFolder = index_->originURL(root.rootItemID);
  const ServedDiskStep step(path);
  V3OriginPaths::checkRootInPlace(rootFolder);
  const bool inside = ServedDiskStep::answered(LanFileAPIServer::resolvesInside(path, rootFolder)) &&
                      (!asFolder || V3OriginPaths::isRealDirectoryChain(path, rootFolder));
  if (!inside) throw V3Error::notFound(itemID);
}

void V3ItemWriter::makeFolder(const fs::path& destination, const ItemID& parentID) {
  const ServedDiskStep step(destination);
  RootDirectory::Parent parent;
  try {
    parent = RootDirectories::shared().parentOf(destination);
  } catch (const std::system_error& failure) {
    throw fileFailure(failure, log_, parentID);
  }
  if (ServedDiskStep::answered(::mkdirat(parent.folder.get(), parent.name.c_str(), 0777)) == 0) {
    // The new folder must survive a crash before it counts as made: a parent that cannot be
    // flushed (a failing disk) fails the create, and the folder goes. EINVAL: this file system
    // flushes no folder.
    if (ServedDiskStep::answered(::fsync(parent.folder.get())) == 0 || errno == EINVAL) return;
    const int flushFailure = errno;
    ServedDiskStep::answered(::unlinkat(parent.folder.get(), parent.name.c_str(), AT_REMOVEDIR));
    throw fileFailure(std::system_error(flushFailure, std::generic_category(), "flush folder of new folder"), log_);
  }
  const int refusal = errno;
  struct stat info {};
  const bool taken =
      ServedDiskStep::answered(::fstatat(parent.folder.get(), parent.name.c_str(), &info, AT_SYMLINK_NOFOLLOW)) == 0;
  if (taken) throw V3Error(V3ErrorCode::nameExists);
  throw fileFailure(std::system_error(refusal, std::generic_category()), log_);
}

std::unique_ptr<ServedTemporaryFile> V3ItemWriter::stageTemporary(
    const fs::path& next, const ItemID& folderItem, const std::function<void(ServedTemporaryFile&)>& write) {
  std::unique_ptr<ServedTemporaryFile> temporary;
  try {
    const ServedDiskStep step(next);
    temporary = std::make_unique<ServedTemporaryFile>(next, temporaryPurpose);
  } catch (const std::system_error& failure) {
    throw fileFailure(failure, log_, folderItem);
  }
  return withFileErrors(log_, [&] {
    write(*temporary);
    temporary->finish();
    return std::move(temporary);
  });
}

V3MutationEffect V3ItemWriter::create(const V3CreateRequest& request) {
  const auto target = checkedTarget(request.parentID, request.name, request.kind);
  const fs::path destination = target.folder / request.name;
  const bool isFile = request.kind == V3ItemKind::file;
  std::unique_ptr<ServedTemporaryFile> temporary;
  if (isFile) {
    temporary = stageTemporary(destination, request.parentID, [&](ServedTemporaryFile& file) {
      file.write(request.contents ? ByteView(*request.contents) : ByteView());
    });
  }

  return index_->mutate({request.parentID}, [&](AgentIndexMutation& mutation) {
    checkInsideRoot(target.rootID, target.folder, request.parentID, true);
    takeBackLeftInPlace(destination);
    if (entryExists(destination)) throw V3Error(V3ErrorCode::nameExists);
    if (isFile) {
      const ServedDiskStep step(destination);
      placeExclusively(*temporary, request.parentID, log_);
    } else {
      makeFolder(destination, request.parentID);
    }
    return recordOrTakeBack(destination, !isFile, log_, [&] {
      return mutation.created(request.parentID, request.name, request.kind, destination);
    });
  });
}

V3UploadStartResponse V3ItemWriter::startUpload(const V3UploadStartRequest& request, const V3RequestContext& context) {
  std::optional<ItemID> parentID;
  std::string name;
  if (!request.replacingItemID) {
    checkedTarget(request.parentID, request.name, V3ItemKind::file);
    parentID = request.parentID;
    name = request.name;
  } else {
    const auto target = replaceTarget(*request.replacingItemID);
    parentID = target.record.parentID.value_or(*request.replacingItemID);
    name = target.record.name;
  }
  staging_.prepareFolder();
  staging_.ensureCapacity(request.size);
  const std::string uploadID = std::string(uploadIDPrefix) + v3RandomHex(kUploadIDRandomBytes);
  staging_.writeSession(uploadID, UploadSession{
                                      .parentID = std::move(*parentID),
                                      .name = std::move(name),
                                      .size = request.size,
                                      .deviceID = context.deviceID,
                                      .createdAt = clock_.now(),
                                      .replacingItemID = request.replacingItemID,
                                      .baseContentHash = request.baseContentHash,
                                  });
  return V3UploadStartResponse{uploadID, V3UploadRules::maxChunkBytes};
}

UploadSession V3ItemWriter::checkedSession(const std::string& uploadID, const V3RequestContext& context) {
  auto session = staging_.readSession(uploadID);
  // Another device's upload does not exist for this one.
  if (!session || session->deviceID != context.deviceID) throw V3Error(V3ErrorCode::notFound);
  return std::move(*session);
}

V3UploadChunkResponse V3ItemWriter::receiveChunk(const V3UploadChunkRequest& request,
                                                 const V3RequestContext& context) {
  // Refused before the lock: a malformed identifier never names a staging file or a lock entry.
  if (!V3RoutePath::isValidUploadID(request.uploadID)) throw V3Error(V3ErrorCode::notFound);
  return uploadLocks_->withLock(request.uploadID, [&] {
    const auto session = checkedSession(request.uploadID, context);
    std::int64_t staged = staging_.stagedBytes(request.uploadID).value_or(0);
    const auto action = V3UploadRules::decide(request, staged, session.size);
    if (action.kind == V3UploadRules::ChunkAction::Kind::skip) {
      return V3UploadChunkResponse{action.skipStatus, staged, session.size};
    }
    StagedUploadHashes& hashes = uploadLocks_->stagedHashes();
    const fs::path part = staging_.partPath(request.uploadID);
    // Room is tested before a restart drops the staged bytes (whose space it then gets back), so a
    // chunk refused for want of room leaves the upload as it was, for the phone to go on with once
    // there is room.
    staging_.ensureCapacity(session.size - staged);
    // A staged file that cannot be made, dropped or written (a full disk) ends the upload with both
    // its files, so none of it is left to fill the disk; its next chunk or commit finds no upload
    // and the phone begins a new one. A chunk's body has arrived whole before it gets here, so none
    // is cut short on the way.
    try {
      if (action.kind == V3UploadRules::ChunkAction::Kind::restart) {
        staging_.removePart(request.uploadID);
        staged = 0;
      }
      if (!staging_.stagedBytes(request.uploadID)) {
        try {
          staging_.createPart(request.uploadID);
        } catch (const std::system_error&) {
          throw V3Error(V3ErrorCode::internalError);
        }
      }
      // The hash runs along with the writes, so the commit need not read the staged file again.
      hashes.beginWrite(part, staged);
      staging_.writeAt(request.uploadID, staged, request.bytes);
    } catch (...) {
      hashes.forget(part);
      staging_.discard(request.uploadID);
      throw;
    }
    // Hashed while the answer goes out; the next chunk and the commit wait for it.
    hashes.wroteLater(part, std::make_shared<const Bytes>(request.bytes));
    hashes.endWrite(part);
    return V3UploadChunkResponse{V3UploadChunkStatus::accepted, staged + static_cast<std::int64_t>(request.bytes.size()),
                                 session.size};
  });
}

V3MutationEffect V3ItemWriter::commitUpload(const V3UploadCommitRequest& request, const V3RequestContext& context) {
  if (!V3RoutePath::isValidUploadID(request.uploadID)) throw V3Error(V3ErrorCode::notFound);
  return uploadLocks_->withLock(request.uploadID, [&] {
    const auto session = checkedSession(request.uploadID, context);
    const auto staged = staging_.stagedBytes(request.uploadID);
    if (staged ? *staged != session.size : session.size != 0) {
      throw conflict(std::nullopt, V3ErrorDetail::uploadIncomplete);
    }
    if (!staged) {
      try {
        staging_.createPart(request.uploadID);
      } catch (const std::system_error&) {
        // The hash below reports a part that still cannot be read.
      }
    }
    const fs::path stageURL = staging_.partPath(request.uploadID);
    const std::string stagedHash = uploadLocks_->stagedHashes().sha256Hex(stageURL);
    if (stagedHash != UnicodeText::lowercased(request.contentHash)) {
      staging_.discard(request.uploadID);
      throw conflict(std::nullopt, V3ErrorDetail::hashMismatch);
    }
    if (!session.replacingItemID) {
      auto effect = commitNewFile(session, stageURL);
      staging_.discard(request.uploadID);
      return effect;
    }
    try {
      auto effect = commitReplace(*session.replacingItemID, session, stageURL, stagedHash);
      staging_.discard(request.uploadID);
      return effect;
    } catch (const V3Error& error) {
      if (error.code == V3ErrorCode::conflict) staging_.discard(request.uploadID);
      throw;
    }
  });
}

V3MutationEffect V3ItemWriter::commitNewFile(const UploadSession& session, const fs::path& stageURL) {
  // The parent and the name are tested again: either may have changed since the start.
  const auto target = checkedTarget(session.parentID, session.name, V3ItemKind::file);
  const fs::path destination = target.folder / session.name;
  // The staged file itself becomes the new file when it can go there as it is, so that a large
  // upload is not copied once more; a taken name leaves it staged. Otherwise it is copied.
  std::unique_ptr<ServedTemporaryFile> temporary;
  try {
    const ServedDiskStep step(destination);
    temporary = std::make_unique<ServedTemporaryFile>(destination, temporaryPurpose);
  } catch (const std::system_error& failure) {
    throw fileFailure(failure, log_, session.parentID);
  }
  auto moved = index_->mutate({session.parentID}, [&](AgentIndexMutation& mutation) -> std::optional<V3MutationEffect> {
    checkInsideRoot(target.rootID, target.folder, session.parentID, true);
    takeBackLeftInPlace(destination);
    std::optional<ExclusiveRename::Outcome> outcome;
    try {
      const ServedDiskStep step(destination);
      outcome = temporary->moveInExclusively(stageURL);
    } catch (const std::system_error& failure) {
      throw fileFailure(failure, log_);
    }
    if (!outcome) return std::nullopt;
    if (*outcome == ExclusiveRename::Outcome::destinationExists) throw V3Error(V3ErrorCode::nameExists);
    try {
      return mutation.created(session.parentID, session.name, V3ItemKind::file, destination);
    } catch (...) {
      putBackStaged(destination, stageURL, log_);
      throw;
    }
  });
  if (moved) return std::move(*moved);

  withFileErrors(log_, [&] {
    temporary->copyFrom(stageURL);
    temporary->finish();
  });
  return index_->mutate({session.parentID}, [&](AgentIndexMutation& mutation) {
    checkInsideRoot(target.rootID, target.folder, session.parentID, true);
    takeBackLeftInPlace(destination);
    const ServedDiskStep step(destination);
    placeExclusively(*temporary, session.parentID, log_);
    return recordOrTakeBack(destination, false, log_, [&] {
      return mutation.created(session.parentID, session.name, V3ItemKind::file, destination);
    });
  });
}

V3MutationEffect V3ItemWriter::commitReplace(const ItemID& itemID, const UploadSession& session,
                                             const fs::path& stageURL, const std::string& stagedHash) {
  const auto target = replaceTarget(itemID);
  const fs::path& origin = target.origin;
  const auto before = servedStampOf(origin);
  const std::int64_t currentSize = before ? before->size : -1;
  const Date currentModifiedAt =
      before ? FileTimestamp{before->modifiedSeconds, static_cast<std::uint32_t>(before->modifiedNanoseconds)}.date()
             : Date::min();
  const ItemID folderID = target.record.parentID.value_or(itemID);
  const bool weakBase = session.baseContentHash && ProviderContentVersionTag::isWeak(*session.baseContentHash);
  const std::string_view changedDetail = weakBase ? V3ErrorDetail::metadataChanged : V3ErrorDetail::contentChanged;
  if (session.baseContentHash && !session.baseContentHash->empty()) {
    std::optional<std::string> currentHash;
    const auto refusal = V3UploadRules::replaceConflict(session.baseContentHash, currentSize, currentModifiedAt, [&] {
      currentHash = replacedFileHash(origin, itemID, log_);
      return currentHash;
    });
    if (refusal) {
      // The file already holds exactly these bytes: this commit's own replace reached the disk
      // before (its record refused while the index was replaced, or the agent ended in between),
      // and this is the phone asking again. Recorded as done, never a conflict with itself. Only a
      // file of the staged size can hold them: any other is a conflict without reading it.
      const bool mayHoldTheStagedBytes = !before || currentSize == session.size;
      if (!currentHash && mayHoldTheStagedBytes) currentHash = replacedFileHash(origin, itemID, log_);
      if (!currentHash || *currentHash != stagedHash) throw conflict(itemID, *refusal);
      return index_->mutate({folderID}, [&](AgentIndexMutation& mutation) {
        checkInsideRoot(target.record.rootID, origin, itemID, false);
        if (servedStampOf(origin) != before) throw conflict(itemID, changedDetail);
        return mutation.replacedContent(itemID, origin);
      });
    }
  }
  const auto temporary =
      stageTemporary(origin, itemID, [&](ServedTemporaryFile& file) { file.copyFrom(stageURL); });
  return index_->mutate({folderID}, [&](AgentIndexMutation& mutation) {
    checkInsideRoot(target.record.rootID, origin, itemID, false);
    if (session.baseContentHash && servedStampOf(origin) != before) throw conflict(itemID, changedDetail);
    try {
      const ServedDiskStep step(origin);
      temporary->replaceDestination();
    } catch (const std::system_error& failure) {
      throw fileFailure(failure, log_, itemID);
    }
    return mutation.replacedContent(itemID, origin);
  });
}

}  // namespace kestrova

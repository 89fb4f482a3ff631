/*
 * Puts new file contents in place through temporary files, then carries the result into the
 * snapshot, its journal and the JSON answer. Both the plain and the served writes end in the same
 * choice: an exclusive rename when the path is free, a replacement when something is there or
 * appears in between. After a write, applyWrittenContent refreshes the item from the file on disk,
 * and writeSnapshot then persists the snapshot, the journal lines and the cleared status cache in
 * that order. The object holds nothing but its constant options, so the order of calls and the
 * locking are up to the caller.
 */
#include "agent/files/LanFileWrites.h"

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "core/snapshot/ProviderSnapshotChangePlanner.h"
#include "core/snapshot/ProviderSnapshotOperationQueue.h"
#include "core/v3/V3Protocol.h"
#include "platform/encoding/Uuid.h"
#include "platform/files/ExclusiveRename.h"
#include "platform/files/FileDescriptor.h"
#include "platform/files/FileStatus.h"
#include "platform/files/NewFile.h"
#include "platform/files/ReplaceItem.h"
#include "platform/files/RootDirectories.h"
#include "platform/files/ServedDiskStep.h"
#include "platform/json/JsonWriter.h"

namespace kestrova {

namespace fs = std::filesystem;

namespace {

// So that a rename survives a crash.
void flushWrittenFolder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open folder " + folder.string());
  const FileDescriptor owned(fd);
  // EINVAL is what fsync answers for a descriptor that cannot be synced, so it is no failure. Any
  // other error is thrown after the rename, when the destination already holds the new file.
  if (::fsync(fd) != 0 && errno != EINVAL) {
    throw std::system_error(errno, std::generic_category(), "flush folder " + folder.string());
  }
}

// symlink_status does not follow links, so a dangling link counts as existing and goes to the
// replacement. A status that cannot be read counts as missing, which does no harm because the
// exclusive rename never overwrites.
void putInPlace(const fs::path& temporary, const fs::path& destination) {
  std::error_code error;
  if (!fs::exists(fs::symlink_status(destination, error))) {
    if (ExclusiveRename::rename(temporary, destination) == ExclusiveRename::Outcome::renamed) {
      flushWrittenFolder(destination.parent_path());
      return;
    }
    // Something appeared there meanwhile: it is replaced like any existing destination.
  }
  // The argument order is the reverse of the rename above: destination first, temporary second.
  ReplaceItem::replace(destination, temporary);
}

// The temporary lies in the destination's own folder because a rename cannot cross file systems,
// and its random UUID keeps two writers of one destination from sharing a temporary.
template <class Fill>
void throughTemporary(const fs::path& destination, const std::string& prefix, Fill&& fill) {
  const fs::path folder = destination.parent_path();
  fs::create_directories(folder);
  const fs::path temporary = folder / (prefix + Uuid::random().uuidString());
  try {
    fill(temporary);
    putInPlace(temporary, destination);
  } catch (...) {
    // With an error code, remove does not throw, so the first failure is the one that reaches the
    // caller. A temporary already renamed away is simply not found.
    std::error_code ignored;
    fs::remove(temporary, ignored);
    throw;
  }
}

}  // namespace

LanFileWrites::LanFileWrites(LanFileWritesOptions options) : options_(std::move(options)) {}

// For "report.pdf" and uploadInfix this gives ".report.pdf.kestrova-upload-", to which
// throughTemporary appends the UUID.
std::string LanFileWrites::temporaryPrefix(const fs::path& destination, std::string_view infix) {
  return "." + destination.filename().string() + std::string(infix);
}

void LanFileWrites::atomicWrite(ByteView data, const fs::path& destination, const std::string& temporaryPrefix) {
  throughTemporary(destination, temporaryPrefix, [&](const fs::path& temporary) { NewFile::write(temporary, data); });
}

void LanFileWrites::atomicCopy(const fs::path& source, const fs::path& destination, const std::string& temporaryPrefix) {
  throughTemporary(destination, temporaryPrefix, [&](const fs::path& temporary) { NewFile::copy(source, temporary); });
}

void LanFileWrites::putServedTemporary(ServedTemporaryFile& temporary, const fs::path& destination) {
  temporary.finish();
  std::error_code error;
  // The exclusive placing is tried only when nothing is seen at the destination; an outcome other
  // than renamed falls through to the replacement below.
  if (!fs::exists(ServedDiskStep::answered(fs::symlink_status(destination, error))) &&
      temporary.placeExclusively() == ExclusiveRename::Outcome::renamed) {
    return;
  }
  // Something is there (or appeared meanwhile): replaced like any existing destination.
  RootDirectories::shared().checkInPlace(destination);
  ServedDiskStep::renew();
  temporary.replaceDestination();
}

void LanFileWrites::replaceServedFile(const fs::path& destination,
                                      const std::function<void(ServedTemporaryFile& temporary)>& fill) {
  try {
    ServedTemporaryFile temporary(destination, servedTemporaryPurpose);
    fill(temporary);
    putServedTemporary(temporary, destination);
  } catch (const std::system_error& failure) {
    // The original text is dropped because it may carry a full path, but the code is kept so that
    // lacksRoom can still recognise a full disk. Exceptions of other types thrown by `fill` pass
    // through as they are.
    throw std::system_error(failure.code(), "write " + RootDirectories::shared().shownName(destination));
  }
}

// std::errc has no name for an exceeded quota, hence the condition built by hand from EDQUOT.
bool LanFileWrites::lacksRoom(const std::error_code& error) {
  // Compared as conditions: an errno may come in the generic or the system category.
  return error == std::errc::no_space_on_device || error == std::error_condition(EDQUOT, std::generic_category());
}

// The relative form recorded in the snapshot: identifier "abc" gives "contents/abc.bin". It does
// not check the identifier; cachedContentFile does.
std::string LanFileWrites::cachedContentPath(const ItemID& itemID) {
  return std::string(ProviderSnapshot::contentsDirectoryName) + "/" + itemID.rawValue() + ".bin";
}

fs::path LanFileWrites::cachedContentFile(const ItemID& itemID) const {
  const std::string& id = itemID.rawValue();
  // Keeps the file directly inside the contents folder: "a/b" would otherwise name a file in a
  // subfolder.
  if (id.find('/') != std::string::npos || id == "." || id == "..") {
    throw std::invalid_argument("item identifier is no file name: " + id);
  }
  return options_.snapshotDirectory / ProviderSnapshot::contentsDirectoryName / (id + ".bin");
}

std::string LanFileWrites::writeCachedContent(ByteView bytes, const ItemID& itemID) const {
  // Resolved first, so a refused identifier throws before anything is written.
  const fs::path file = cachedContentFile(itemID);
  atomicWrite(bytes, file, temporaryPrefix(file, cacheInfix));
  return cachedContentPath(itemID);
}

std::string LanFileWrites::writeCachedContent(const fs::path& source, const ItemID& itemID) const {
  const fs::path file = cachedContentFile(itemID);
  atomicCopy(source, file, temporaryPrefix(file, cacheInfix));
  return cachedContentPath(itemID);
}

// cachedContentFile throws for a refused identifier, and an exception leaving a noexcept function
// would end the process, hence the catch around a removal that already ignores its own errors.
void LanFileWrites::removeCachedContent(const ItemID& itemID) const noexcept {
  try {
    std::error_code ignored;
    fs::remove(cachedContentFile(itemID), ignored);
  } catch (...) {
    // Never reported: a copy that cannot be removed is served no longer once the item changes.
  }
}

void LanFileWrites::applyWrittenContent(ProviderItemSnapshot& item, const fs::path& originURL,
                                        const std::string& contentHash, const std::optional<ByteView>& bytes) const {
  std::error_code error;
  const auto status = FileStatus::read(originURL, true, error);
  // Thrown before any field changes. A cached copy failing further down instead leaves the item
  // with its new size, hash and generation but the old cached path and state, so the caller must
  // not persist it after a throw.
  if (!status) throw std::system_error(error, "attributes of " + originURL.string());
  item.size = status->size;
  // The fraction is dropped: a file modified at 1700.9 seconds is recorded as 1700.
  item.modifiedAt = dates::fromWholeSeconds(status->modified.seconds);
  item.contentHash = contentHash;
  item.generation = item.generation.advanced();
  item.deletedAt.reset();
  if (!options_.materializeContents) {
    // The old copy holds the contents from before the write and must not stay under the path
    // recorded next.
    removeCachedContent(item.itemID);
    item.cachedContentPath = cachedContentPath(item.itemID);
    item.syncState = SyncState::pendingDownload;
    return;
  }
  // Given bytes must be the ones just written, since size and hash describe the file at originURL;
  // they spare reading it again.
  item.cachedContentPath = bytes ? writeCachedContent(*bytes, item.itemID) : writeCachedContent(originURL, item.itemID);
  item.syncState = SyncState::materialized;
}

void LanFileWrites::writeSnapshot(const ProviderSnapshot& snapshot, Date generatedAt,
                                  const std::vector<ProviderItemSnapshot>& previousItems,
                                  const std::vector<ProviderItemSnapshot>& currentItems) const {
  // Checked before the first step, so a missing cache leaves the journal untouched too.
  if (!options_.snapshotCache) throw std::logic_error("the file routes have no snapshot cache");
  options_.snapshotCache->write(snapshot);
  appendSnapshotChanges(previousItems, currentItems, generatedAt);
  // Comes last, since a status built between an earlier clearing and the snapshot write could
  // bring the old state back.
  if (options_.statusCache) options_.statusCache->clear();
}

void LanFileWrites::appendSnapshotChanges(const std::vector<ProviderItemSnapshot>& previousItems,
                                          const std::vector<ProviderItemSnapshot>& currentItems, Date createdAt) const {
  if (!options_.syncOperationQueueFile) return;
  const ProviderSnapshotOperationQueue queue(*options_.syncOperationQueueFile);
  // A torn or damaged tail is mended first, so numbering never hands out a sequence twice.
  queue.prepareForWriting(createdAt);
  // With a last sequence of 41 the first planned line gets 42. Reading the sequence and appending
  // are separate steps, so two callers at once could both number from 42; the caller's lock
  // prevents that.
  const auto operations =
      ProviderSnapshotChangePlanner::plan(previousItems, currentItems, queue.lastSequence() + 1, createdAt);
  queue.appendOperations(operations);
}

HTTPResponse LanFileWrites::withEffect(JsonValue payload, const V3MutationEffect& effect) {
  // Only an object can take the extra key.
  if (payload.type() != JsonValue::Type::object) return kestrova::jsonResponse(200, "OK", payload);
  payload.set("effect", encodeJson(effect, V3Protocol::makeEncoder()));
  JsonFormat format = lanJSONResponseFormat();
  // Changes this copy of the format only: a path is written "contents/abc.bin" here and
  // "contents\/abc.bin" in answers without an effect.
  format.escapeSlashes = false;
  // Status and reason stay at the defaults of HTTPResponse.
  HTTPResponse response;
  response.body = bytesOf(JsonWriter::write(payload, format));
  response.contentType = "application/json";
  return response;
}

}  // namespace kestrova

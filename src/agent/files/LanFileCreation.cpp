#include "agent/files/LanFileCreation.h"

#include <cerrno>
#include <charconv>
#include <stdexcept>
#include <system_error>
#include <unordered_set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "agent/files/LanItemNames.h"
#include "agent/server/LanFileAPIServerRouteError.h"
#include "agent/server/LanJSONResponses.h"
#include "core/files/DirectLanContentHash.h"
#include "core/files/DirectLanCreatedItemResult.h"
#include "core/snapshot/ProviderItemIdentity.h"
#include "platform/crypto/Sha256.h"
#include "platform/encoding/Hex.h"
#include "platform/files/DirectoryListing.h"
#include "platform/files/ExclusiveRename.h"
#include "platform/files/FileDescriptor.h"
#include "platform/files/FileStatus.h"
#include "platform/files/RootDirectories.h"
#include "platform/files/ServedTemporaryFile.h"
#include "platform/unicode/UnicodeText.h"

namespace kestrova {

namespace fs = std::filesystem;
using RouteError = LanFileAPIServerRouteError;

namespace {

[[noreturn]] void itemExists() { throw RouteError::conflict("item already exists"); }

// Rethrown naming the file below its root: an answer never shows where the served folder lies.
[[noreturn]] void failCreation(const std::system_error& failure, std::string_view step, const fs::path& target) {
  throw std::system_error(failure.code(), std::string(step) + " " + RootDirectories::shared().shownName(target));
}

// Puts a new file at `target` through a temporary beside it (bounded name, made and renamed
// through the folder as reached beneath its root), by a rename that never replaces: a name taken
// meanwhile answers 409 and the temporary goes away. `place` fills the temporary and puts it (or
// a file moved in for it) in place, answering the rename's outcome.
template <class Place>
void writeExclusively(const fs::path& target, Place&& place) {
  auto outcome = ExclusiveRename::Outcome::destinationExists;
  try {
    // A file brings back a parent folder gone from disk, made beneath the root like the file.
    RootDirectories::shared().makeFolders(target.parent_path());
    ServedTemporaryFile temporary(target, LanFileCreation::temporaryPurpose);
    outcome = place(temporary);
  } catch (const std::system_error& failure) {
    failCreation(failure, "create", target);
  }
  if (outcome == ExclusiveRename::Outcome::destinationExists) itemExists();
}

// A folder at `target`, made in its parent as reached beneath the root; no folder above is made.
void makeFolder(const fs::path& target) {
  RootDirectory::Parent parent;
  try {
    parent = RootDirectories::shared().parentOf(target);
  } catch (const std::system_error& failure) {
    failCreation(failure, "mkdir", target);
  }
  if (::mkdirat(parent.folder.get(), parent.name.c_str(), 0777) != 0) {
    if (errno == EEXIST) itemExists();
    failCreation(std::system_error(errno, std::generic_category()), "mkdir", target);
  }
  // The folder counts as made once it would survive a crash: a parent that cannot be flushed (a
  // failing disk) fails the create, and the folder goes. EINVAL: this file system flushes no folder.
  if (::fsync(parent.folder.get()) != 0 && errno != EINVAL) {
    const int flushFailure = errno;
    ::unlinkat(parent.folder.get(), parent.name.c_str(), AT_REMOVEDIR);
    failCreation(std::system_error(flushFailure, std::generic_category()), "flush folder of", target);
  }
}

bool existsFollowingLinks(const fs::path& path) {
  std::error_code error;
  return fs::exists(path, error);
}

std::unordered_set<ItemID> identifiersOf(const ProviderSnapshot& snapshot) {
  std::unordered_set<ItemID> ids;
  ids.reserve(snapshot.items.size());
  for (const auto& item : snapshot.items) ids.insert(item.itemID);
  return ids;
}

HTTPResponse createdResponse(const ProviderItemSnapshot& created, const std::optional<std::string>& contentHash,
                             Date requestTime, const HTTPRequest& request) {
  return jsonResponse(201, "Created",
                      DirectLanCreatedItemResult{.itemID = created.itemID,
                                                 .parentID = *created.parentID,
                                                 .name = created.name,
                                                 .kind = created.kind,
                                                 .size = created.size,
                                                 .contentHash = contentHash,
                                                 .updatedAt = requestTime,
                                                 .authorizedDeviceID = LanFileChangeContext::authorizedDeviceID(request)});
}

ItemKind itemKindOf(LanCreatedItemKind kind) {
  return kind == LanCreatedItemKind::folder ? ItemKind::folder : ItemKind::file;
}

}  // namespace

struct LanFileCreation::Parent {
  const ProviderItemSnapshot* item;
  fs::path url;
};

LanFileCreation::LanFileCreation(Options options) : options_(std::move(options)) {
  options_.context.check();
  if (!options_.uploads) throw std::invalid_argument("the create routes need the uploads");
}

void LanFileCreation::validateChildName(const std::string& name, V3ItemKind kind) { LanItemNames::check(name, kind); }

std::string LanFileCreation::storedName(const fs::path& folder, const std::string& requested) {
  std::vector<DirectoryEntry> entries;
  try {
    entries = DirectoryListing::read(folder, DirectoryReadOptions{.skipHidden = false, .packageSuffixes = {}});
  } catch (const std::exception&) {
    return requested;
  }
  for (const auto& entry : entries) {
    if (entry.name == requested) return entry.name;
  }
  const std::string wanted = UnicodeText::nfc(requested);
  for (const auto& entry : entries) {
    if (UnicodeText::nfc(entry.name) == wanted) return entry.name;
  }
  return requested;
}

Date LanFileCreation::persistedModificationDate(const fs::path& url) {
  std::error_code error;
  const auto status = FileStatus::read(url, true, error);
  if (!status) throw std::system_error(error, "attributes of " + RootDirectories::shared().shownName(url));
  return dates::fromWholeSeconds(status->modified.seconds);
}

LanFileCreation::Parent LanFileCreation::parentFolder(const IndexedProviderSnapshot& snapshot,
                                                      const std::string& parentID) const {
  const ProviderItemSnapshot* parent = parentID.empty() ? nullptr : snapshot.item(ItemID(parentID));
  if (parent == nullptr || parent->kind == ItemKind::file) throw RouteError::notFound("parent not found");
  auto url = options_.context.origins->originURL(*parent, snapshot);
  if (!url) throw RouteError::notFound("parent not found");
  return Parent{parent, std::move(*url)};
}

void LanFileCreation::writeSnapshotWith(const IndexedProviderSnapshot& snapshot, const ProviderItemSnapshot& created,
                                        Date requestTime) const {
  ProviderSnapshot changed = snapshot.snapshot;
  changed.items.push_back(created);
  options_.context.writes->writeSnapshot(changed, requestTime, {}, {created});
}

HTTPResponse LanFileCreation::createItemResponse(const LanCreatePath& path, HTTPRequest& request) const {
  return LanFileWrites::withRoomChecked([&] {
    validateChildName(path.name, path.kind == LanCreatedItemKind::folder ? V3ItemKind::folder : V3ItemKind::file);
    const auto snapshot = options_.context.origins->snapshot();
    const Parent parent = parentFolder(*snapshot, path.parentID);
    const fs::path target = parent.url / path.name;
    if (existsFollowingLinks(target)) itemExists();
    const Date requestTime = options_.context.now();
    if (options_.beforeWrite) options_.beforeWrite(target);

    const ItemKind kind = itemKindOf(path.kind);
    Bytes body;
    std::optional<std::string> contentHash;
    if (kind == ItemKind::folder) {
      // No missing folder above is made: a parent gone from disk fails the request.
      makeFolder(target);
    } else {
      body = options_.context.requestBody(request);
      writeExclusively(target, [&](ServedTemporaryFile& temporary) {
        temporary.write(body);
        return temporary.placeExclusively();
      });
      const auto digest = Sha256::hash(body);
      contentHash = Hex::encode(ByteView(digest.data(), digest.size()));
    }

    const std::string relativePath =
        options_.context.origins->relativePathForURL(target, parent.item->rootID, snapshot->snapshot);
    const ItemID itemID = ProviderItemIdentity::createdItemID(parent.item->rootID, relativePath,
                                                              identifiersOf(snapshot->snapshot));
    ProviderItemSnapshot created{itemID,
                                 parent.item->itemID,
                                 parent.item->rootID,
                                 storedName(parent.url, path.name),
                                 kind,
                                 0,
                                 persistedModificationDate(target),
                                 std::nullopt,
                                 std::nullopt,
                                 SyncGeneration(kind == ItemKind::folder ? 1 : 0),
                                 std::nullopt,
                                 SyncState::synced};
    if (kind == ItemKind::file) options_.context.writes->applyWrittenContent(created, target, *contentHash, ByteView(body));
    writeSnapshotWith(*snapshot, created, requestTime);

    return createdResponse(created, contentHash, requestTime, request);
  });
}

HTTPResponse LanFileCreation::commitCreateUploadResponse(const LanCreateUploadPath& path, const std::string& uploadID,
                                                         HTTPRequest& request) const {
  return LanFileWrites::withRoomChecked([&] {
    // Inside the snapshot access lock, as the replace commit takes it.
    return options_.uploads->withUploadLock(uploadID, [&] {
      validateChildName(path.name);
      const LanCompletedUpload staged = options_.uploads->completedUploadStaging(uploadID, request);
      const auto snapshot = options_.context.origins->snapshot();
      const Parent parent = parentFolder(*snapshot, path.parentID);
      const fs::path target = parent.url / path.name;
      if (existsFollowingLinks(target)) itemExists();
      const Date requestTime = options_.context.now();
      if (options_.beforeWrite) options_.beforeWrite(target);
      // The staged file itself becomes the new file where it can (no copy; its writes were flushed as
      // they came); a taken name leaves it staged for the phone to commit elsewhere.
      writeExclusively(target, [&](ServedTemporaryFile& temporary) {
        if (const auto moved = temporary.moveInExclusively(staged.url)) return *moved;
        temporary.copyFrom(staged.url);
        return temporary.placeExclusively();
      });

      const std::string relativePath =
          options_.context.origins->relativePathForURL(target, parent.item->rootID, snapshot->snapshot);
      const ItemID itemID = ProviderItemIdentity::createdItemID(parent.item->rootID, relativePath,
                                                                identifiersOf(snapshot->snapshot));
      // A copy of bytes whose hash was checked has that hash (as the replace commit takes it); without
      // a declared hash the copy is hashed, since it is what the snapshot describes.
      const std::string contentHash = staged.contentHash ? *staged.contentHash : DirectLanContentHash::sha256Hex(target);
      ProviderItemSnapshot created{itemID,
                                   parent.item->itemID,
                                   parent.item->rootID,
                                   storedName(parent.url, path.name),
                                   ItemKind::file,
                                   0,
                                   requestTime,
                                   std::nullopt,
                                   std::nullopt,
                                   SyncGeneration(0),
                                   std::nullopt,
                                   SyncState::pendingDownload};
      options_.context.writes->applyWrittenContent(created, target, contentHash);
      writeSnapshotWith(*snapshot, created, requestTime);
      std::error_code ignored;
      fs::remove(staged.url, ignored);

      return createdResponse(created, contentHash, requestTime, request);
    });
  });
}

}  // namespace kestrova

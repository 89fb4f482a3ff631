/*
 * Changes an item's folder, its name or both, first on disk and then in the records that describe
 * it. Both forms decode the body, look up the item and destination, and refuse a bad move before
 * any rename. They then share one disk step and ask for the stored name afterwards, so the record
 * follows the disk. The indexed form runs that step inside an index mutation and can rename the
 * item back if recording fails. The snapshot form relies on the caller's lock while it replaces
 * one record in a copy and writes it.
 */
#include "agent/files/LanFileMoves.h"

#include <algorithm>
#include <optional>
#include <system_error>

#include "agent/files/LanFileCreation.h"
#include "agent/files/LanItemNames.h"
#include "agent/server/LanFileAPIServer.h"
#include "agent/server/LanFileAPIServerRouteError.h"
#include "agent/server/LanOriginRoots.h"
#include "core/files/DirectLanMovedItemResult.h"
#include "core/snapshot/ProviderSnapshotAccessCoordinator.h"
#include "core/v3/V3Root.h"
#include "platform/encoding/Uuid.h"
#include "platform/files/ServedDiskStep.h"
#include "platform/files/VanishedItem.h"
#include "platform/json/JsonError.h"
#include "platform/json/JsonParser.h"
#include "platform/unicode/UnicodeText.h"

namespace kestrova {

namespace fs = std::filesystem;
using RouteError = LanFileAPIServerRouteError;

namespace {

constexpr std::string_view renameSuffix = ".kestrova-rename";

[[noreturn]] void moveSourceExists() { throw RouteError::conflict("item already exists"); }

// Letter case ignored, canonically equivalent spellings equal.
std::string caselessKey(const std::string& name) {
  // Decomposing first separates letters from their marks, and decomposing again normalizes
  // whatever folding produced. A composed "É" becomes E plus an accent, then e plus an accent, the
  // same key as "é" in either spelling.
  return UnicodeText::nfd(UnicodeText::caseFold(UnicodeText::nfd(name)));
}

DirectLanMovedItemResult movedResult(const std::string& itemID, const std::string& parentID, std::string name,
                                     Date updatedAt, const HTTPRequest& request) {
  return DirectLanMovedItemResult{.itemID = ItemID(itemID),
                                  .parentID = ItemID(parentID),
                                  .name = std::move(name),
                                  .updatedAt = updatedAt,
                                  .authorizedDeviceID = LanFileChangeContext::authorizedDeviceID(request)};
}

}  // namespace

LanFileMoves::LanFileMoves(Options options) : options_(std::move(options)) {
  options_.context.check();
  // Refused at construction because the disk methods dereference this pointer without testing it.
  // It is not owned, so the file system must outlive this object.
  if (options_.fileSystem == nullptr) throw std::invalid_argument("the move route needs a file system");
}

LanFileMoves::MoveRequest LanFileMoves::decodeMoveRequest(ByteView body) {
  JsonValue document;
  try {
    document = JsonParser::parse(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  } catch (const JsonError&) {
    throw RouteError::badRequest("invalid json body");
  }
  const JsonValue* parentID = document.find("parentID");
  const JsonValue* name = document.find("name");
  // Both members are required even when only one changes: a plain rename sends the current parent
  // ID, and a plain move the current name. Empty strings pass here, and the callers answer an
  // empty parent ID with 404.
  if (parentID == nullptr || name == nullptr || parentID->type() != JsonValue::Type::string ||
      name->type() != JsonValue::Type::string) {
    throw RouteError::badRequest("invalid json body");
  }
  return MoveRequest{parentID->asString(), name->asString()};
}

bool LanFileMoves::isSameFileSystemObject(const fs::path& first, const fs::path& second) const {
  const auto one = options_.fileSystem->identity(first);
  const auto other = options_.fileSystem->identity(second);
  // A path without an identity matches nothing, so two missing paths do not count as the same
  // object.
  return one && other && *one == *other;
}

// Equal names alone are not enough: where case matters, "Report.txt" and "report.txt" can be two
// files, and treating them as one would let a move go ahead against a taken name. The disk's
// identities are therefore compared last and decide.
bool LanFileMoves::isSpellingVariant(const fs::path& url, const fs::path& of) const {
  if (LanOriginRoots::standardized(url.parent_path()) != LanOriginRoots::standardized(of.parent_path())) return false;
  if (caselessKey(url.filename().string()) != caselessKey(of.filename().string())) return false;
  return isSameFileSystemObject(url, of);
}

void LanFileMoves::renameSameObject(const fs::path& from, const fs::path& to) const {
  LanMoveFileSystem& disk = *options_.fileSystem;
  try {
    // Where case is ignored, the target name is already taken by the item itself, so this may
    // report an existing destination as well as throw. Both lead to the temporary step.
    if (disk.renameExclusive(from, to) == ExclusiveRename::Outcome::renamed) return;
  } catch (const std::system_error&) {
    // A volume that ignores case may refuse the direct rename outright: the temporary step follows.
  }
  // The temporary stays in the source's own folder, so neither rename crosses a file system. For
  // example, "report.txt" goes to the temporary name and from there to "Report.txt", which the
  // item itself no longer occupies.
  const fs::path temporary = from.parent_path() / ("." + Uuid::random().uuidString() + std::string(renameSuffix));
  // A failure here leaves the item under its old name, so there is nothing to put back.
  if (disk.renameExclusive(from, temporary) != ExclusiveRename::Outcome::renamed) moveSourceExists();
  ExclusiveRename::Outcome last = ExclusiveRename::Outcome::destinationExists;
  try {
    last = disk.renameExclusive(temporary, to);
  } catch (...) {
    // An error while putting the item back is swallowed, so that the rethrow below reports the
    // failure of the second rename.
    try {
      disk.renameExclusive(temporary, from);
    } catch (...) {
    }
    throw;
  }
  if (last == ExclusiveRename::Outcome::renamed) return;
  // Reached when the second rename threw nothing but found the name taken, by another entry now
  // that the item has left it. The item goes back before the 409.
  try {
    disk.renameExclusive(temporary, from);
  } catch (...) {
  }
  moveSourceExists();
}

LanFileMoves::DiskMove LanFileMoves::moveOnDisk(const fs::path& source, const fs::path& folder,
                                                const std::string& name) const {
  const fs::path target = folder / name;
  // Tested before the same-place shortcut below, which would otherwise report success for an item
  // the disk no longer holds.
  if (!options_.fileSystem->identity(source)) return DiskMove{target, false, true};
  // The second member stays false, which tells the caller there is no rename to undo.
  if (LanOriginRoots::standardized(target) == LanOriginRoots::standardized(source)) return DiskMove{target, false};
  // The entry found may be the item itself: renaming "a.txt" to "A.txt" where case is ignored
  // finds "a.txt" and goes on as a respelling. An unrelated entry gives the 409.
  if (options_.fileSystem->exists(target)) {
    if (!isSpellingVariant(target, source)) moveSourceExists();
    renameSameObject(source, target);
    return DiskMove{target, true};
  }
  if (options_.fileSystem->renameExclusive(source, target) != ExclusiveRename::Outcome::renamed) moveSourceExists();
  return DiskMove{target, true};
}

HTTPResponse LanFileMoves::moveItemResponse(const std::string& itemID, HTTPRequest& request) const {
  if (const auto index = options_.context.origins->itemIndex()) return indexedMoveItemResponse(itemID, request, *index);
  return ProviderSnapshotAccessCoordinator::withLock([&] { return snapshotMoveItemResponse(itemID, request); });
}

HTTPResponse LanFileMoves::snapshotMoveItemResponse(const std::string& itemID, HTTPRequest& request) const {
  const MoveRequest move = decodeMoveRequest(options_.context.requestBody(request));
  if (move.parentID.empty()) throw RouteError::notFound("parent not found");
  const auto& origins = *options_.context.origins;
  const auto snapshot = origins.snapshot();
  const ProviderItemSnapshot* item = itemID.empty() ? nullptr : snapshot->item(ItemID(itemID));
  if (item == nullptr) throw RouteError::notFound("item not found");
  if (!item->parentID) throw RouteError::badRequest("cannot move selected root");
  // An unchanged name is not checked, so an item whose present name breaks the rules can still
  // move to another folder.
  if (move.name != item->name) LanItemNames::check(move.name, LanItemNames::v3Kind(item->kind));
  const ProviderItemSnapshot* destination = snapshot->item(ItemID(move.parentID));
  if (destination == nullptr || destination->kind == ItemKind::file) throw RouteError::notFound("parent not found");
  if (!(destination->rootID == item->rootID)) throw RouteError::badRequest("cross-root move is not supported");
  const auto itemURL = origins.originURL(*item, *snapshot);
  const auto folderURL = origins.originURL(*destination, *snapshot);
  if (!itemURL || !folderURL) throw RouteError::notFound("item not found");
  // Compared by path here, while the indexed form climbs the parent IDs.
  if (LanFileOrigins::isDescendant(*folderURL, *itemURL)) throw RouteError::badRequest("cannot move item into itself");

  if (moveOnDisk(*itemURL, *folderURL, move.name).sourceMissing) throw RouteError::notFound("item not found");
  // Asked after the move, because the name recorded and answered is this one, which need not be
  // spelled as requested.
  const std::string stored = LanFileCreation::storedName(*folderURL, move.name);
  const Date requestTime = options_.context.now();
  // Neither folder nor name differs from the record, so no snapshot is written and the generation
  // stays as it was.
  if (destination->itemID == *item->parentID && stored == item->name) {
    return jsonResponse(200, "OK", movedResult(itemID, move.parentID, item->name, requestTime, request));
  }

  ProviderItemSnapshot changed = *item;
  changed.parentID = destination->itemID;
  changed.name = stored;
  // Folders take the request time, while a file keeps its own modification time, as its content
  // has not changed.
  if (changed.kind != ItemKind::file) changed.modifiedAt = requestTime;
  changed.generation = changed.generation.advanced();
  ProviderSnapshot updated = snapshot->snapshot;
  // The record keeps its position, and items below a moved folder need no edit because they refer
  // to it by ID.
  updated.items[snapshot->positionOf(item->itemID)] = changed;
  // The old record goes in as removed and the new one as changed, both under the same item ID.
  options_.context.writes->writeSnapshot(updated, requestTime, {*item}, {changed});
  return jsonResponse(200, "OK", movedResult(itemID, move.parentID, stored, requestTime, request));
}

HTTPResponse LanFileMoves::indexedMoveItemResponse(const std::string& itemID, HTTPRequest& request,
                                                   AgentItemIndex& index) const {
  const MoveRequest move = decodeMoveRequest(options_.context.requestBody(request));
  if (move.parentID.empty()) throw RouteError::notFound("parent not found");
  if (itemID.empty()) throw RouteError::notFound("item not found");
  const ItemID movedID(itemID);
  const ItemID destinationID(move.parentID);
  // The climb below finds parents only in this map, so it needs the destination's ancestors as
  // well as the two named items.
  const auto records = LanFileOrigins::indexRecords({movedID, destinationID}, true, index);
  const auto itemRecord = records.find(itemID);
  if (itemRecord == records.end()) throw RouteError::notFound("item not found");
  const V3ItemRecord& item = itemRecord->second;
  if (!item.parentID) throw RouteError::badRequest("cannot move selected root");
  const auto destinationRecord = records.find(move.parentID);
  if (destinationRecord == records.end() || destinationRecord->second.kind == V3ItemKind::file) {
    throw RouteError::notFound("parent not found");
  }
  const V3ItemRecord& destination = destinationRecord->second;
  if (!(destination.rootID == item.rootID)) throw RouteError::badRequest("cross-root move is not supported");
  // Up from the destination; bounded so a cycle in the records cannot hold the request.
  std::optional<std::string> current = move.parentID;
  // Moving A into its grandchild C visits C, B, then A, and is refused at the third look. Naming
  // the item as its own destination is caught at the first.
  for (std::size_t step = 0; current && step <= records.size(); ++step) {
    if (*current == itemID) throw RouteError::badRequest("cannot move item into itself");
    const auto found = records.find(*current);
    if (found == records.end() || !found->second.parentID) break;
    current = found->second.parentID->rawValue();
  }
  if (move.name != item.name) {
    const auto hello = LanFileOrigins::indexCall([&] { return index.hello(); });
    const auto root = std::find_if(hello.roots.begin(), hello.roots.end(),
                                   [&](const V3Root& candidate) { return candidate.rootID == item.rootID; });
    // A root absent from the hello answer falls back to the check without root-specific rules.
    if (root != hello.roots.end()) {
      LanItemNames::check(move.name, item.kind, root->nameRules);
    } else {
      LanItemNames::check(move.name, item.kind);
    }
  }
  const auto dispatcher = options_.context.origins->dispatcher();
  V3OriginPaths* paths = dispatcher ? dispatcher->originPaths() : nullptr;
  if (paths == nullptr) throw RouteError::serviceUnavailable("index unavailable");
  const fs::path itemURL = LanFileOrigins::indexCall([&] { return paths->itemURL(item); });
  const fs::path folderURL = LanFileOrigins::indexCall([&] { return paths->folderURL(destination); });
  const Date requestTime = options_.context.now();

  struct Outcome {
    std::string name;
    std::optional<V3MutationEffect> effect;
  };
  const Outcome outcome = LanFileOrigins::indexCall([&] {
    // Both the folder losing the item and the one receiving it are named. For a rename in place
    // they are the same ID, given twice.
    return index.mutate({*item.parentID, destination.itemID}, [&](AgentIndexMutation& mutation) {
      const fs::path itemRoot = index.originURL(paths->root(item.rootID).rootItemID);
      // The paths were worked out before the mutation began, so they are tested against their
      // roots again here, just before the disk is changed.
      if (!LanFileAPIServer::resolvesInside(itemURL, itemRoot)) throw V3Error::notFound(item.itemID);
      const fs::path folderRoot = index.originURL(paths->root(destination.rootID).rootItemID);
      if (!LanFileAPIServer::resolvesInside(folderURL, folderRoot) ||
          !V3OriginPaths::isRealDirectoryChain(folderURL, folderRoot)) {
        throw V3Error::notFound(destination.itemID);
      }
      DiskMove disk;
      try {
        // Counted as a call on the root's disk, as the folders' locks are held across it.
        const ServedDiskStep step(itemURL);
        disk = moveOnDisk(itemURL, folderURL, move.name);
      } catch (const std::system_error& failure) {
        // Gone, or a link now on its way: the item is not there as it was mapped.
        if (isVanishedItemError(failure)) throw V3Error::notFound(item.itemID);
        throw;
      }
      if (disk.sourceMissing) throw V3Error(V3ErrorCode::rootUnavailable, item.itemID, "index behind the disk");
      const std::string stored = LanFileCreation::storedName(folderURL, move.name);
      // An empty effect marks a request that changed nothing in the record, and the index is not
      // told of a move.
      if (destination.itemID == *item.parentID && stored == item.name) return Outcome{item.name, std::nullopt};
      try {
        return Outcome{stored, mutation.moved(item.itemID, destination.itemID, stored)};
      } catch (...) {
        // Only a rename made by this request is undone. It goes back exclusively, so an entry that
        // has since taken the old name is not replaced.
        if (disk.moved) {
          try {
            options_.fileSystem->renameExclusive(disk.target, itemURL);
          } catch (...) {
            // The item stays at its new place; the index's refusal is what the phone hears.
          }
        }
        throw;
      }
    });
  });
  auto result = movedResult(itemID, move.parentID, outcome.name, requestTime, request);
  return LanFileWrites::jsonResponse(result, outcome.effect);
}

}  // namespace kestrova

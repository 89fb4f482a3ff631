#include "agent/files/LanFileDeletion.h"

#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "agent/server/LanFileAPIServer.h"
#include "agent/server/LanFileAPIServerRouteError.h"
#include "core/files/DirectLanDeletedItemResult.h"
#include "core/snapshot/ProviderSnapshotAccessCoordinator.h"
#include "platform/files/RootDirectories.h"
#include "platform/files/ServedDiskCalls.h"
#include "platform/files/ServedDiskStep.h"
#include "platform/files/VanishedItem.h"

namespace kestrova {

namespace fs = std::filesystem;
using RouteError = LanFileAPIServerRouteError;

namespace {

bool isUnavailableCode(const std::error_code& code) {
  const bool posix = code.category() == std::generic_category() || code.category() == std::system_category();
  return posix && (code.value() == EXDEV || code.value() == ENOTSUP || code.value() == EOPNOTSUPP);
}

DirectLanDeletedItemResult deletedResult(const std::string& itemID, std::string_view disposition, Date deletedAt,
                                         const HTTPRequest& request) {
  return DirectLanDeletedItemResult{.itemID = ItemID(itemID),
                                    .deletedAt = deletedAt,
                                    .authorizedDeviceID = LanFileChangeContext::authorizedDeviceID(request),
                                    .disposition = std::string(disposition)};
}

}  // namespace

LanFileDeletion::LanFileDeletion(Options options) : options_(std::move(options)) {
  options_.context.check();
  if (!options_.trash) throw std::invalid_argument("the delete route needs a trash");
}

bool LanFileDeletion::isTrashUnavailableError(const std::exception& error) {
  if (const auto* system = dynamic_cast<const std::system_error*>(&error); system && isUnavailableCode(system->code())) {
    return true;
  }
  try {
    std::rethrow_if_nested(error);
  } catch (const std::exception& inner) {
    return isTrashUnavailableError(inner);
  } catch (...) {
    return false;
  }
  return false;
}

bool LanFileDeletion::isTrashUnavailableError(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& thrown) {
    return isTrashUnavailableError(thrown);
  } catch (...) {
    return false;
  }
}

std::string_view LanFileDeletion::moveOriginItemToTrash(const fs::path& url) const {
  // The whole step, the Trash's included, is one call on the item's root, moving on at each look
  // and at each block a copy into the home Trash moves: a disk that holds it shows the root as not
  // answering, so that a change waiting for this folder's lock meanwhile is told the root is
  // unavailable rather than waiting as long as the disk does.
  const ServedDiskStep step(url);
  std::error_code error;
  // A root swapped since it was resolved is served no more: nothing below its path is touched.
  RootDirectories::shared().checkInPlace(url);
  ServedDiskCalls::progressed();
  if (!fs::exists(url, error)) return DirectLanDeletedItemResult::removedDisposition;
  ServedDiskCalls::progressed();
  // A phone asks for the Trash: an item never leaves its folder without a copy there, so a Trash
  // that cannot take it (not even the home Trash by copying) refuses the deletion.
  // Reached through the folder held beneath its root, so a link swapped in above the item between
  // the check and the move cannot send the move elsewhere.
  RootDirectory::Parent parent;
  try {
    parent = RootDirectories::shared().parentOf(url);
  } catch (const std::system_error& failure) {
    // A link (or a file) now where a folder on its path was: the item is not there as it was mapped.
    if (isVanishedItemError(failure)) throw RouteError::notFound("item not found");
    throw;
  }
  ServedDiskCalls::progressed();
  options_.trash->moveToTrash(fs::path("/proc/self/fd") / std::to_string(parent.folder.get()) / parent.name,
                              options_.context.now());
  return DirectLanDeletedItemResult::trashedDisposition;
}

std::unordered_set<ItemID> LanFileDeletion::descendantItemIDs(const ItemID& itemID, const ProviderSnapshot& snapshot) {
  std::unordered_map<ItemID, std::vector<ItemID>> children;
  for (const auto& item : snapshot.items) {
    if (item.parentID) children[*item.parentID].push_back(item.itemID);
  }
  std::unordered_set<ItemID> found;
  std::vector<ItemID> stack{itemID};
  while (!stack.empty()) {
    ItemID current = std::move(stack.back());
    stack.pop_back();
    if (!found.insert(current).second) continue;
    const auto below = children.find(current);
    if (below != children.end()) stack.insert(stack.end(), below->second.begin(), below->second.end());
  }
  return found;
}

HTTPResponse LanFileDeletion::deleteItemResponse(const std::string& itemID, HTTPRequest& request) const {
  if (const auto index = options_.context.origins->itemIndex()) return indexedDeleteItemResponse(itemID, request, *index);
  return ProviderSnapshotAccessCoordinator::withLock([&] { return snapshotDeleteItemResponse(itemID, request); });
}

HTTPResponse LanFileDeletion::snapshotDeleteItemResponse(const std::string& itemID, HTTPRequest& request) const {
  const auto& origins = *options_.context.origins;
  const auto snapshot = origins.snapshot();
  const ProviderItemSnapshot* item = itemID.empty() ? nullptr : snapshot->item(ItemID(itemID));
  if (item == nullptr) throw RouteError::notFound("item not found");
  if (!item->parentID) throw RouteError::badRequest("cannot delete selected root");
  const auto url = origins.originURL(*item, *snapshot);
  if (!url) throw RouteError::notFound("item not found");
  const std::string_view disposition = moveOriginItemToTrash(*url);

  const auto removedIDs = descendantItemIDs(item->itemID, snapshot->snapshot);
  std::vector<ProviderItemSnapshot> removed;
  ProviderSnapshot remaining = snapshot->snapshot;
  remaining.items.clear();
  for (const auto& candidate : snapshot->snapshot.items) {
    if (removedIDs.contains(candidate.itemID)) {
      removed.push_back(candidate);
    } else {
      remaining.items.push_back(candidate);
    }
  }
  for (const auto& record : removed) {
    if (record.kind == ItemKind::file) options_.context.writes->removeCachedContent(record.itemID);
  }
  const Date requestTime = options_.context.now();
  options_.context.writes->writeSnapshot(remaining, requestTime, removed, {});
  return jsonResponse(200, "OK", deletedResult(itemID, disposition, requestTime, request));
}

HTTPResponse LanFileDeletion::indexedDeleteItemResponse(const std::string& itemID, HTTPRequest& request,
                                                        AgentItemIndex& index) const {
  if (itemID.empty()) throw RouteError::notFound("item not found");
  const auto records = LanFileOrigins::indexRecords({ItemID(itemID)}, false, index);
  const auto found = records.find(itemID);
  if (found == records.end()) throw RouteError::notFound("item not found");
  const V3ItemRecord& item = found->second;
  if (!item.parentID) throw RouteError::badRequest("cannot delete selected root");
  const auto dispatcher = options_.context.origins->dispatcher();
  V3OriginPaths* paths = dispatcher ? dispatcher->originPaths() : nullptr;
  if (paths == nullptr) throw RouteError::serviceUnavailable("index unavailable");
  const fs::path url = LanFileOrigins::indexCall([&] { return paths->itemURL(item); });

  struct Outcome {
    std::string_view disposition;
    V3MutationEffect effect;
  };
  const Outcome outcome = LanFileOrigins::indexCall([&] {
    return index.mutate({*item.parentID}, [&](AgentIndexMutation& mutation) {
      const fs::path rootFolder = index.originURL(paths->root(item.rootID).rootItemID);
      {
        const ServedDiskStep step(url);
        if (!LanFileAPIServer::resolvesInside(url, rootFolder)) throw V3Error::notFound(item.itemID);
      }
      const std::string_view disposition = moveOriginItemToTrash(url);
      return Outcome{disposition, mutation.deleted(item.itemID)};
    });
  });
  const Date requestTime = options_.context.now();
  return LanFileWrites::jsonResponse(deletedResult(itemID, outcome.disposition, requestTime, request), outcome.effect);
}

}  // namespace kestrova

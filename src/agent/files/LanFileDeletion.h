#pragma once

#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>

#include "agent/files/LanFileChangeContext.h"
#include "agent/server/HTTPRequest.h"
#include "agent/server/HTTPResponse.h"
#include "core/snapshot/ProviderSnapshot.h"
#include "core/v3/AgentItemIndex.h"
#include "platform/files/Trash.h"

namespace kestrova {

// DELETE "/kestrova/v1/items/<id>": moves the item to the Trash of the user the agent runs as, so
// a desktop file manager can restore it: the mount's own trash, else the home trash (copied there
// across file systems). The item is never removed without a copy in a trash: when no trash can
// take it, the Trash's error answers 500 and nothing is removed. An item already gone from disk is
// recorded as deleted all the same. The index's per-root delete disposition plays no part here.
//
// With an item index attached the deletion is recorded inside an index mutation (the answer
// carries its effect); without one the item and everything below it leave the provider snapshot
// under the snapshot access lock, their cached copies are removed and one deletion per record is
// journalled.
//
// Answers 200 with a DirectLanDeletedItemResult whose disposition is "trashed" or "removed".
// Refusals (LanFileAPIServerRouteError): 404 "item not found", 400 "cannot delete selected root",
// 503 "index unavailable", index errors as LanFileOrigins::indexCall maps them. A deletion on disk
// is not undone when a later step fails.
class LanFileDeletion {
 public:
  struct Options {
    LanFileChangeContext context;
    std::shared_ptr<Trash> trash;  // required
  };

  explicit LanFileDeletion(Options options);

  // Chooses the form; takes the snapshot access lock around the snapshot form.
  HTTPResponse deleteItemResponse(const std::string& itemID, HTTPRequest& request) const;
  // The snapshot form; the caller holds the snapshot access lock.
  HTTPResponse snapshotDeleteItemResponse(const std::string& itemID, HTTPRequest& request) const;
  HTTPResponse indexedDeleteItemResponse(const std::string& itemID, HTTPRequest& request, AgentItemIndex& index) const;

  // "trashed"; nothing at the path (a link counts by what it points to) is "removed" without
  // touching the disk. A path that passes through a link is 404 "item not found". Throws the
  // Trash's error, an unavailable Trash's included, leaving the item. The step counts as one call
  // on the item's served root (ServedDiskStep), renewed at each of its looks and copied blocks.
  std::string_view moveOriginItemToTrash(const std::filesystem::path& url) const;

  // Whether the error, or any error nested inside it, is a std::system_error of EXDEV or ENOTSUP:
  // the Trash could not take the item at all (as opposed to a folder it may not write).
  static bool isTrashUnavailableError(const std::exception& error);
  static bool isTrashUnavailableError(const std::exception_ptr& error);

  // The item and every item below it; a cycle in the parent links ends the walk.
  static std::unordered_set<ItemID> descendantItemIDs(const ItemID& itemID, const ProviderSnapshot& snapshot);

 private:
  const Options options_;
};

}  // namespace kestrova

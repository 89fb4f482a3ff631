#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/Identifier.h"
#include "core/snapshot/ProviderSnapshot.h"

namespace kestrova {

// Rules for texts received from another device that end up as file-system path components: item
// names become file names, item IDs become the names of cached copies.
class ProviderItemNameSafety {
 public:
  static constexpr std::string_view contentsDirectory = "contents";
  static constexpr std::string_view contentExtension = ".bin";

  // Whether a name may be one path component: not empty, not "." or "..", no "/" and no NUL.
  // Nothing else is restricted (backslashes, other control characters, spaces, any length).
  static bool isSafeItemName(std::string_view name);

  // Whether an item ID's text may be used as a file name: not empty, not "." or "..", and free of
  // "/", "\" and control or format characters (general categories Cc and Cf). No length limit.
  static bool isSafePathComponentID(std::string_view idText);

  // The item's name, its ID and, when it has one, its parent's ID all pass. The root ID is not tested.
  static bool isSafe(const ProviderItemSnapshot& item);

  // "contents/<id>.bin" for a safe ID, else nothing.
  static std::optional<std::string> cachedContentPath(const ItemID& itemID);

  // Removes every unsafe item and everything below it, wherever it stands in the list; the other
  // items keep their order, and roots, skipped items and counts are left alone. Answers the IDs
  // removed, each once, in no particular order.
  static std::vector<ItemID> removeUnsafeItems(ProviderSnapshot& snapshot);
};

}  // namespace kestrova

#pragma once

#include <string_view>

namespace kestrova {

// Rules for texts received from another device that end up as file-system path components.
class ProviderItemNameSafety {
 public:
  // Whether an item ID's text may be used as a file name: not empty, not "." or "..", and free of
  // "/", "\" and control or format characters (general categories Cc and Cf). No length limit.
  static bool isSafePathComponentID(std::string_view idText);
};

}  // namespace kestrova

#pragma once

#include <string_view>

namespace kestrova {

// The pre-V3 routes that an agent serving V3 retires: the LAN server answers them 426 "update the
// Kestrova app" while an item index is attached. Pure functions; safe from any thread.
struct V3LegacyGone {
  // True for GET "/kestrova/v1/snapshot", POST "/kestrova/v1/snapshot/refresh", GET
  // "/kestrova/v2/changes" (the method compared upper-cased) and, whatever the method, every
  // create-by-name path. The path is compared exactly as received: no decoding, no normalisation.
  static bool isGone(std::string_view method, std::string_view path);

  // The create-by-name family: split at every "/" with empty pieces kept, at least 7 pieces, of
  // which piece 0 is empty, 1 "kestrova", 2 "v1", 3 "items" and 5 "children". The parent (piece
  // 4) and whatever follows "children" are not examined.
  static bool isCreateByNamePath(std::string_view path);
};

}  // namespace kestrova

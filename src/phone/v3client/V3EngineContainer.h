#pragma once

#include <optional>
#include <vector>

#include "core/records/Identifier.h"
#include "phone/store/ProviderLocalItem.h"
#include "core/v3/V3PageToken.h"

namespace kestrova {

// What the host enumerates: one folder's children, the top level of the paired computer, or the
// working set. Equal when the case and, for a folder, the folder are equal.
struct V3EngineContainer {
  enum class Kind { folder, root, workingSet };

  Kind kind = Kind::root;
  std::optional<ItemID> folderID;  // present exactly for a folder

  static V3EngineContainer folder(ItemID folderID) { return {Kind::folder, std::move(folderID)}; }
  static V3EngineContainer root() { return {Kind::root, std::nullopt}; }
  static V3EngineContainer workingSet() { return {Kind::workingSet, std::nullopt}; }

  friend bool operator==(const V3EngineContainer&, const V3EngineContainer&) = default;
};

// One page for the host, and where the next one starts; no nextPage on the last page.
struct V3EnumerationPage {
  std::vector<ProviderLocalItem> items;
  std::optional<V3PageToken> nextPage;

  friend bool operator==(const V3EnumerationPage&, const V3EnumerationPage&) = default;
};

}  // namespace kestrova

/*
 * Converts a root folder's record to and from JSON, with the same three required keys on both
 * sides.
 */
#include "core/snapshot/ProviderRootSnapshot.h"

namespace kestrova {

JsonValue encodeJson(const ProviderRootSnapshot& root, const JsonFormat& format) {
  return JsonObjectBuilder(format)
      .add("rootID", root.rootID)
      .add("rootItemID", root.rootItemID)
      .add("displayName", root.displayName)
      .build();
}

ProviderRootSnapshot decodeJson(const JsonReader& reader, JsonTag<ProviderRootSnapshot>) {
  auto rootID = reader.decode<RootID>("rootID");
  auto rootItemID = reader.decode<ItemID>("rootItemID");
  auto displayName = reader.decode<std::string>("displayName");
  // The values are matched to the fields by position, so this order must follow the struct's
  // declaration.
  return ProviderRootSnapshot{std::move(rootID), std::move(rootItemID), std::move(displayName)};
}

}  // namespace kestrova

/*
 * Converts a root description to and from JSON, with the nested name rules and delete disposition
 * handled by their own conversions.
 */
#include "core/v3/V3Root.h"

namespace kestrova {

JsonValue encodeJson(const V3Root& root, const JsonFormat& format) {
  return JsonObjectBuilder(format)
      .add("rootID", root.rootID)
      .add("rootItemID", root.rootItemID)
      .add("displayName", root.displayName)
      .add("nameRules", root.nameRules)
      .add("deleteDisposition", root.deleteDisposition)
      .build();
}

V3Root decodeJson(const JsonReader& reader, JsonTag<V3Root>) {
  auto rootID = reader.decode<RootID>("rootID");
  auto rootItemID = reader.decode<ItemID>("rootItemID");
  auto displayName = reader.decode<std::string>("displayName");
  auto nameRules = reader.decode<V3NameRules>("nameRules");
  // Required here: the struct's default of originTrash does not stand in for a missing key.
  const auto deleteDisposition = reader.decode<V3DeleteDisposition>("deleteDisposition");
  // Initialised by position, so the arguments must follow the member order in V3Root.
  return V3Root{std::move(rootID), std::move(rootItemID), std::move(displayName), std::move(nameRules),
                deleteDisposition};
}

}  // namespace kestrova

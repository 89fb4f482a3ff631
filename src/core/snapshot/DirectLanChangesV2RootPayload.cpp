/*
 * Copies a root's two IDs and display name out of a snapshot root, and carries them to and from
 * JSON under keys that both directions must spell alike.
 */
#include "core/snapshot/DirectLanChangesV2RootPayload.h"

#include "platform/json/JsonObjectBuilder.h"
#include "platform/json/JsonReader.h"

namespace kestrova {

DirectLanChangesV2RootPayload DirectLanChangesV2RootPayload::from(const ProviderRootSnapshot& root) {
  // Filled by position in the order the fields are declared; all three are strings, so a swapped
  // pair would still compile.
  return {root.rootID.rawValue(), root.rootItemID.rawValue(), root.displayName};
}

JsonValue encodeJson(const DirectLanChangesV2RootPayload& root, const JsonFormat& format) {
  return JsonObjectBuilder(format)
      .add("rootID", root.rootID)
      .add("rootItemID", root.rootItemID)
      .add("displayName", root.displayName)
      .build();
}

DirectLanChangesV2RootPayload decodeJson(const JsonReader& reader, JsonTag<DirectLanChangesV2RootPayload>) {
  DirectLanChangesV2RootPayload root;
  root.rootID = reader.decode<std::string>("rootID");
  root.rootItemID = reader.decode<std::string>("rootItemID");
  root.displayName = reader.decode<std::string>("displayName");
  return root;
}

}  // namespace kestrova

/*
 * Maps a version step to and from a JSON object, with both versions as dotted strings.
 */
#include "core/v3/V3FolderVersionStep.h"

namespace kestrova {

JsonValue encodeJson(const V3FolderVersionStep& step, const JsonFormat& format) {
  return JsonObjectBuilder(format).add("folderID", step.folderID).add("before", step.before).add("after", step.after).build();
}

V3FolderVersionStep decodeJson(const JsonReader& reader, JsonTag<V3FolderVersionStep>) {
  auto folderID = reader.decode<ItemID>("folderID");
  auto before = reader.decode<V3FolderVersion>("before");
  auto after = reader.decode<V3FolderVersion>("after");
  // Initialized by position: before and after have the same type, so swapping them would compile
  // and reverse the step.
  return V3FolderVersionStep{std::move(folderID), std::move(before), std::move(after)};
}

}  // namespace kestrova

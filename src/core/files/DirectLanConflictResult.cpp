/*
 * Converts the answer to a refused write to JSON and back, with the item and both hashes optional
 * in each direction.
 */
#include "core/files/DirectLanConflictResult.h"

#include "platform/json/JsonObjectBuilder.h"

namespace kestrova {

JsonValue encodeJson(const DirectLanConflictResult& result, const JsonFormat& format) {
  return JsonObjectBuilder(format)
      .add("status", result.status)
      .addIfPresent("itemID", result.itemID)
      .addIfPresent("baseContentHash", result.baseContentHash)
      .addIfPresent("currentContentHash", result.currentContentHash)
      .add("reason", result.reason)
      .build();
}

DirectLanConflictResult decodeJson(const JsonReader& reader, JsonTag<DirectLanConflictResult>) {
  // status is taken as read and not compared with conflictStatus, so a caller that depends on it
  // must check it. Designated initialisers have to follow the struct's declaration order;
  // reordering its fields means reordering these.
  return DirectLanConflictResult{
      .status = reader.decode<std::string>("status"),
      .itemID = reader.decodeIfPresent<ItemID>("itemID"),
      .baseContentHash = reader.decodeIfPresent<std::string>("baseContentHash"),
      .currentContentHash = reader.decodeIfPresent<std::string>("currentContentHash"),
      .reason = reader.decode<std::string>("reason"),
  };
}

}  // namespace kestrova

/*
 * Converts one change-log entry to and from a JSON object; both directions spell the same six
 * keys, so a key renamed in one must be renamed in the other.
 */
#include "core/v3/V3Change.h"

namespace kestrova {

JsonValue encodeJson(const V3Change& change, const JsonFormat& format) {
  return JsonObjectBuilder(format)
      .add("op", change.op)
      .add("itemID", change.itemID)
      .add("seq", change.seq)
      .addIfPresent("parentID", change.parentID)
      .addIfPresent("previousParentID", change.previousParentID)
      .addIfPresent("item", change.item)
      .build();
}

V3Change decodeJson(const JsonReader& reader, JsonTag<V3Change>) {
  const auto op = reader.decode<V3ChangeOp>("op");
  auto itemID = reader.decode<ItemID>("itemID");
  const auto seq = reader.decode<std::int64_t>("seq");
  auto parentID = reader.decodeIfPresent<ItemID>("parentID");
  auto previousParentID = reader.decodeIfPresent<ItemID>("previousParentID");
  auto item = reader.decodeIfPresent<V3ItemRecord>("item");
  // Nothing here ties the optional fields to op: a moved entry without parentID decodes as well,
  // so a receiver has to test each field before using it.
  return V3Change{
      .op = op,
      .itemID = std::move(itemID),
      .seq = seq,
      .parentID = std::move(parentID),
      .previousParentID = std::move(previousParentID),
      .item = std::move(item),
  };
}

}  // namespace kestrova

/*
 * Converts a mutation's effect to and from JSON, member by member, keeping the folder steps in the
 * order they were given.
 */
#include "core/v3/V3MutationEffect.h"

namespace kestrova {

JsonValue encodeJson(const V3MutationEffect& effect, const JsonFormat& format) {
  return JsonObjectBuilder(format)
      .add("op", effect.op)
      .add("itemID", effect.itemID)
      .add("seq", effect.seq)
      .addIfPresent("item", effect.item)
      .add("folders", effect.folders)
      .build();
}

V3MutationEffect decodeJson(const JsonReader& reader, JsonTag<V3MutationEffect>) {
  const auto op = reader.decode<V3ChangeOp>("op");
  auto itemID = reader.decode<ItemID>("itemID");
  const auto seq = reader.decode<std::int64_t>("seq");
  // Not checked against op: a deletion that carries a record, or a creation without one, still
  // decodes, so a reader must test item itself.
  auto item = reader.decodeIfPresent<V3ItemRecord>("item");
  auto folders = reader.decode<std::vector<V3FolderVersionStep>>("folders");
  return V3MutationEffect{
      .op = op,
      .itemID = std::move(itemID),
      .seq = seq,
      .item = std::move(item),
      .folders = std::move(folders),
  };
}

}  // namespace kestrova

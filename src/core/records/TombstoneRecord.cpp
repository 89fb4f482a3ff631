/*
 * Builds the records of deleted items and converts them to and from JSON. The constructor asserts
 * nothing itself, so the decoder adds no test beyond those of the field types; a negative
 * deletedGeneration, for example, is refused by the SyncGeneration decoder.
 */
#include "core/records/TombstoneRecord.h"

namespace kestrova {

TombstoneRecord::TombstoneRecord(ItemID itemID_, std::optional<ItemID> parentID_, SyncGeneration deletedGeneration_,
                                 Date deletedAt_, DeviceID originDeviceID_)
    : itemID(std::move(itemID_)),
      parentID(std::move(parentID_)),
      deletedGeneration(deletedGeneration_),
      deletedAt(deletedAt_),
      originDeviceID(std::move(originDeviceID_)) {}

JsonValue encodeJson(const TombstoneRecord& record, const JsonFormat& format) {
  return JsonObjectBuilder(format)
      .add("itemID", record.itemID)
      .addIfPresent("parentID", record.parentID)
      .add("deletedGeneration", record.deletedGeneration)
      .add("deletedAt", record.deletedAt)
      .add("originDeviceID", record.originDeviceID)
      .build();
}

TombstoneRecord decodeJson(const JsonReader& reader, JsonTag<TombstoneRecord>) {
  auto itemID = reader.decode<ItemID>("itemID");
  // A missing parentID gives an empty optional; the other four keys must be present.
  auto parentID = reader.decodeIfPresent<ItemID>("parentID");
  const auto deletedGeneration = reader.decode<SyncGeneration>("deletedGeneration");
  const auto deletedAt = reader.decode<Date>("deletedAt");
  auto originDeviceID = reader.decode<DeviceID>("originDeviceID");
  return TombstoneRecord(std::move(itemID), std::move(parentID), deletedGeneration, deletedAt,
                         std::move(originDeviceID));
}

}  // namespace kestrova

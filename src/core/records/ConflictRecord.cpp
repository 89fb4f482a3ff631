/*
 * Builds conflict records and converts them to and from JSON. An empty reason is a broken
 * precondition when code constructs a record, but a reported data error when it comes from JSON.
 */
#include "core/records/ConflictRecord.h"

namespace kestrova {

ConflictRecord::ConflictRecord(ItemID itemID_, SyncGeneration winnerGeneration_, SyncGeneration loserGeneration_,
                               std::string reason_, Date createdAt_)
    : itemID(std::move(itemID_)),
      winnerGeneration(winnerGeneration_),
      loserGeneration(loserGeneration_),
      reason(std::move(reason_)),
      createdAt(createdAt_) {
  // Tests the member, since reason_ has been moved from. The two generations are not compared with
  // each other.
  KESTROVA_PRECONDITION(!reason.empty(), "a conflict's reason cannot be empty");
}

JsonValue encodeJson(const ConflictRecord& record, const JsonFormat& format) {
  return JsonObjectBuilder(format)
      .add("itemID", record.itemID)
      .add("winnerGeneration", record.winnerGeneration)
      .add("loserGeneration", record.loserGeneration)
      .add("reason", record.reason)
      .add("createdAt", record.createdAt)
      .build();
}

ConflictRecord decodeJson(const JsonReader& reader, JsonTag<ConflictRecord>) {
  auto itemID = reader.decode<ItemID>("itemID");
  const auto winnerGeneration = reader.decode<SyncGeneration>("winnerGeneration");
  const auto loserGeneration = reader.decode<SyncGeneration>("loserGeneration");
  auto reason = reader.decode<std::string>("reason");
  // Must come before the constructor call, whose precondition would otherwise meet the empty text.
  // It also comes before createdAt is read, so a bad reason is reported first.
  if (reason.empty()) reader["reason"].corrupted("reason cannot be empty");
  const auto createdAt = reader.decode<Date>("createdAt");
  return ConflictRecord(std::move(itemID), winnerGeneration, loserGeneration, std::move(reason), createdAt);
}

}  // namespace kestrova

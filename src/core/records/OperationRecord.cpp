/*
 * Builds operation records and converts them to and from JSON. An operation may keep or raise the
 * generation but not lower it, and its origin sequence is 0 or higher. The constructor asserts
 * both rules; the decoder tests them first and reports a breach on the key concerned. Generations
 * are compared here within one record; the order between records of one item is the business of
 * OperationJournal::append.
 */
#include "core/records/OperationRecord.h"

namespace kestrova {

OperationRecord::OperationRecord(OperationID opID_, ItemID itemID_, OperationType type_, SyncGeneration baseGeneration_,
                                 SyncGeneration newGeneration_, DeviceID originDeviceID_, std::int64_t originSequence_,
                                 Bytes payload_, Date createdAt_)
    : opID(std::move(opID_)),
      itemID(std::move(itemID_)),
      type(type_),
      baseGeneration(baseGeneration_),
      newGeneration(newGeneration_),
      originDeviceID(std::move(originDeviceID_)),
      originSequence(originSequence_),
      payload(std::move(payload_)),
      createdAt(createdAt_) {
  // Equal generations pass: base 4 with new 4 is valid, base 4 with new 3 is not.
  KESTROVA_PRECONDITION(newGeneration >= baseGeneration, "an operation cannot lower the generation");
  KESTROVA_PRECONDITION(originSequence >= 0, "an origin sequence cannot be negative");
}

JsonValue encodeJson(const OperationRecord& record, const JsonFormat& format) {
  return JsonObjectBuilder(format)
      .add("opID", record.opID)
      .add("itemID", record.itemID)
      .add("type", record.type)
      .add("baseGeneration", record.baseGeneration)
      .add("newGeneration", record.newGeneration)
      .add("originDeviceID", record.originDeviceID)
      .add("originSequence", record.originSequence)
      .add("payload", record.payload)
      .add("createdAt", record.createdAt)
      .build();
}

OperationRecord decodeJson(const JsonReader& reader, JsonTag<OperationRecord>) {
  auto opID = reader.decode<OperationID>("opID");
  auto itemID = reader.decode<ItemID>("itemID");
  const auto type = reader.decode<OperationType>("type");
  const auto baseGeneration = reader.decode<SyncGeneration>("baseGeneration");
  const auto newGeneration = reader.decode<SyncGeneration>("newGeneration");
  // Compares two fields, so it has to wait until both are decoded; the error is placed on
  // newGeneration.
  if (newGeneration < baseGeneration) reader["newGeneration"].corrupted("newGeneration cannot be below baseGeneration");
  auto originDeviceID = reader.decode<DeviceID>("originDeviceID");
  const auto originSequence = reader.decode<std::int64_t>("originSequence");
  if (originSequence < 0) reader["originSequence"].corrupted("originSequence cannot be negative");
  auto payload = reader.decode<Bytes>("payload");
  const auto createdAt = reader.decode<Date>("createdAt");
  // Both generations have the same type, so swapping them would compile and then fail the
  // precondition whenever they differ.
  return OperationRecord(std::move(opID), std::move(itemID), type, baseGeneration, newGeneration,
                         std::move(originDeviceID), originSequence, std::move(payload), createdAt);
}

}  // namespace kestrova

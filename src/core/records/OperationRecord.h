/*
 * Holds one operation as a plain value with public fields, together with its JSON conversions. The
 * rules are checked on construction; a later write to a field is not checked.
 */
#pragma once

#include <cstdint>

#include "core/records/Identifier.h"
#include "core/records/OperationType.h"
#include "core/records/SyncGeneration.h"
#include "platform/encoding/Bytes.h"
#include "platform/time/Date.h"

namespace kestrova {

// One journalled operation on one item.
struct OperationRecord {
  // Identifies the operation in a journal, which refuses a second record with the same opID.
  OperationID opID;
  ItemID itemID;
  OperationType type;
  SyncGeneration baseGeneration;
  SyncGeneration newGeneration;  // never below baseGeneration
  DeviceID originDeviceID;
  std::int64_t originSequence;  // not negative
  Bytes payload;                // opaque here; the producer defines it
  Date createdAt;

  OperationRecord(OperationID opID, ItemID itemID, OperationType type, SyncGeneration baseGeneration,
                  SyncGeneration newGeneration, DeviceID originDeviceID, std::int64_t originSequence, Bytes payload,
                  Date createdAt);
  // Compares all fields, payload included, whereas the journal's duplicate check looks at opID
  // alone.
  friend bool operator==(const OperationRecord&, const OperationRecord&) = default;
};

JsonValue encodeJson(const OperationRecord& record, const JsonFormat& format);
OperationRecord decodeJson(const JsonReader& reader, JsonTag<OperationRecord>);

}  // namespace kestrova

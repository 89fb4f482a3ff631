#pragma once

#include <string>

#include "core/records/Identifier.h"
#include "core/records/PlatformKind.h"
#include "platform/encoding/Bytes.h"
#include "platform/time/Date.h"

namespace kestrova {

// One device known to the cloud database.
struct DeviceRecord {
  DeviceID deviceID;
  PlatformKind platform;
  Bytes publicKey;
  Date lastSeenAt;
  std::string trustState;  // free text chosen by the writer

  DeviceRecord(DeviceID deviceID, PlatformKind platform, Bytes publicKey, Date lastSeenAt, std::string trustState);
  friend bool operator==(const DeviceRecord&, const DeviceRecord&) = default;
};

JsonValue encodeJson(const DeviceRecord& record, const JsonFormat& format);
DeviceRecord decodeJson(const JsonReader& reader, JsonTag<DeviceRecord>);

}  // namespace kestrova

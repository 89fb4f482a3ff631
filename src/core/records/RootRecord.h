#pragma once

#include <string>

#include "core/records/Identifier.h"
#include "platform/time/Date.h"

namespace kestrova {

// One shared root.
struct RootRecord {
  RootID rootID;
  std::string displayName;  // not empty
  DeviceID ownerDeviceID;
  Date createdAt;
  std::string policy;  // a sharing-policy label chosen by the writer

  RootRecord(RootID rootID, std::string displayName, DeviceID ownerDeviceID, Date createdAt, std::string policy);
  friend bool operator==(const RootRecord&, const RootRecord&) = default;
};

JsonValue encodeJson(const RootRecord& record, const JsonFormat& format);
RootRecord decodeJson(const JsonReader& reader, JsonTag<RootRecord>);

}  // namespace kestrova

/*
 * Builds root records and converts them to and from JSON. The display name must not be empty,
 * which both the constructor and the decoder test. The policy text has no rule here, so an empty
 * one is accepted.
 */
#include "core/records/RootRecord.h"

namespace kestrova {

RootRecord::RootRecord(RootID rootID_, std::string displayName_, DeviceID ownerDeviceID_, Date createdAt_,
                       std::string policy_)
    : rootID(std::move(rootID_)),
      displayName(std::move(displayName_)),
      ownerDeviceID(std::move(ownerDeviceID_)),
      createdAt(createdAt_),
      policy(std::move(policy_)) {
  KESTROVA_PRECONDITION(!displayName.empty(), "a root's display name cannot be empty");
}

// All five keys are written, and decodeJson requires all five.
JsonValue encodeJson(const RootRecord& record, const JsonFormat& format) {
  return JsonObjectBuilder(format)
      .add("rootID", record.rootID)
      .add("displayName", record.displayName)
      .add("ownerDeviceID", record.ownerDeviceID)
      .add("createdAt", record.createdAt)
      .add("policy", record.policy)
      .build();
}

RootRecord decodeJson(const JsonReader& reader, JsonTag<RootRecord>) {
  auto rootID = reader.decode<RootID>("rootID");
  auto displayName = reader.decode<std::string>("displayName");
  // Stops an empty name before the constructor is reached, so that bad JSON gives a decoding error
  // and not a failed precondition.
  if (displayName.empty()) reader["displayName"].corrupted("displayName cannot be empty");
  auto ownerDeviceID = reader.decode<DeviceID>("ownerDeviceID");
  const auto createdAt = reader.decode<Date>("createdAt");
  auto policy = reader.decode<std::string>("policy");
  return RootRecord(std::move(rootID), std::move(displayName), std::move(ownerDeviceID), createdAt, std::move(policy));
}

}  // namespace kestrova

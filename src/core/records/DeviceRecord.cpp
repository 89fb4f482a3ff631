/*
 * Builds device records and converts them to and from JSON, adding no field rules of its own to
 * those of the field types.
 */
#include "core/records/DeviceRecord.h"

namespace kestrova {

// Has no preconditions: an empty public key or trust state is accepted here and in decoding alike.
DeviceRecord::DeviceRecord(DeviceID deviceID_, PlatformKind platform_, Bytes publicKey_, Date lastSeenAt_,
                           std::string trustState_)
    : deviceID(std::move(deviceID_)),
      platform(platform_),
      publicKey(std::move(publicKey_)),
      lastSeenAt(lastSeenAt_),
      trustState(std::move(trustState_)) {}

// These key names are the ones decodeJson asks for, so a renamed key must change in both.
JsonValue encodeJson(const DeviceRecord& record, const JsonFormat& format) {
  return JsonObjectBuilder(format)
      .add("deviceID", record.deviceID)
      .add("platform", record.platform)
      .add("publicKey", record.publicKey)
      .add("lastSeenAt", record.lastSeenAt)
      .add("trustState", record.trustState)
      .build();
}

DeviceRecord decodeJson(const JsonReader& reader, JsonTag<DeviceRecord>) {
  // Fields are read one statement at a time so that the first bad field in order is the one reported.
  auto deviceID = reader.decode<DeviceID>("deviceID");
  // Uses the ordinary platform decoding, not the strict one of the pairing messages.
  const auto platform = reader.decode<PlatformKind>("platform");
  auto publicKey = reader.decode<Bytes>("publicKey");
  const auto lastSeenAt = reader.decode<Date>("lastSeenAt");
  auto trustState = reader.decode<std::string>("trustState");
  return DeviceRecord(std::move(deviceID), platform, std::move(publicKey), lastSeenAt, std::move(trustState));
}

}  // namespace kestrova

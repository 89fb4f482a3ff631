/*
 * Builds key envelope records and converts them to and from JSON. The wrapped key is carried as
 * bytes; it is tested for being empty but not unwrapped. The constructor and the decoder keep the
 * same two rules, so a change to one needs the same change in the other.
 */
#include "core/records/KeyEnvelopeRecord.h"

namespace kestrova {

KeyEnvelopeRecord::KeyEnvelopeRecord(KeyEnvelopeID keyEnvelopeID_, RootID rootID_, DeviceID deviceID_,
                                     Bytes wrappedKey_, std::int64_t keyVersion_, std::optional<Date> revokedAt_)
    : keyEnvelopeID(std::move(keyEnvelopeID_)),
      rootID(std::move(rootID_)),
      deviceID(std::move(deviceID_)),
      wrappedKey(std::move(wrappedKey_)),
      keyVersion(keyVersion_),
      revokedAt(revokedAt_) {
  KESTROVA_PRECONDITION(!wrappedKey.empty(), "a wrapped key cannot be empty");
  // The lowest version accepted is 1; 0 fails.
  KESTROVA_PRECONDITION(keyVersion >= 1, "a key version starts at 1");
}

JsonValue encodeJson(const KeyEnvelopeRecord& record, const JsonFormat& format) {
  return JsonObjectBuilder(format)
      .add("keyEnvelopeID", record.keyEnvelopeID)
      .add("rootID", record.rootID)
      .add("deviceID", record.deviceID)
      .add("wrappedKey", record.wrappedKey)
      .add("keyVersion", record.keyVersion)
      .addIfPresent("revokedAt", record.revokedAt)
      .build();
}

KeyEnvelopeRecord decodeJson(const JsonReader& reader, JsonTag<KeyEnvelopeRecord>) {
  auto keyEnvelopeID = reader.decode<KeyEnvelopeID>("keyEnvelopeID");
  auto rootID = reader.decode<RootID>("rootID");
  auto deviceID = reader.decode<DeviceID>("deviceID");
  auto wrappedKey = reader.decode<Bytes>("wrappedKey");
  if (wrappedKey.empty()) reader["wrappedKey"].corrupted("wrappedKey cannot be empty");
  const auto keyVersion = reader.decode<std::int64_t>("keyVersion");
  // A keyVersion of 0 becomes a decoding error here; without this test it would reach the
  // constructor's precondition.
  if (keyVersion < 1) reader["keyVersion"].corrupted("keyVersion must be at least 1");
  // A missing key leaves the date absent, which isRevoked reports as not revoked.
  const auto revokedAt = reader.decodeIfPresent<Date>("revokedAt");
  return KeyEnvelopeRecord(std::move(keyEnvelopeID), std::move(rootID), std::move(deviceID), std::move(wrappedKey),
                           keyVersion, revokedAt);
}

}  // namespace kestrova

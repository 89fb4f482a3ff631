#pragma once

#include <cstdint>
#include <optional>

#include "core/records/Identifier.h"
#include "platform/encoding/Bytes.h"
#include "platform/time/Date.h"

namespace kestrova {

// One root's content key wrapped for one device.
struct KeyEnvelopeRecord {
  KeyEnvelopeID keyEnvelopeID;
  RootID rootID;
  DeviceID deviceID;
  Bytes wrappedKey;               // not empty; opaque here
  std::int64_t keyVersion;        // at least 1
  std::optional<Date> revokedAt;  // absent while the envelope is valid

  KeyEnvelopeRecord(KeyEnvelopeID keyEnvelopeID, RootID rootID, DeviceID deviceID, Bytes wrappedKey,
                    std::int64_t keyVersion, std::optional<Date> revokedAt);
  bool isRevoked() const { return revokedAt.has_value(); }
  friend bool operator==(const KeyEnvelopeRecord&, const KeyEnvelopeRecord&) = default;
};

JsonValue encodeJson(const KeyEnvelopeRecord& record, const JsonFormat& format);
KeyEnvelopeRecord decodeJson(const JsonReader& reader, JsonTag<KeyEnvelopeRecord>);

}  // namespace kestrova

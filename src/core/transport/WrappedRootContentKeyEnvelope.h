#pragma once

#include <string>

#include "core/records/Identifier.h"
#include "platform/encoding/Bytes.h"
#include "platform/json/JsonObjectBuilder.h"
#include "platform/json/JsonReader.h"

namespace kestrova {

// A root's content key wrapped for one device: the wrappedKey of a key envelope record. Equal when
// all fields are equal.
struct WrappedRootContentKeyEnvelope {
  std::string algorithm;
  KeyEnvelopeID keyEnvelopeID;
  RootID rootID;
  DeviceID recipientDeviceID;
  Bytes ephemeralPublicKey;    // the sender's one-time P-256 key, 64-byte raw form
  Bytes salt;                  // 16 random bytes when sealed here
  Bytes sealedRootContentKey;  // AES-GCM nonce (12) ‖ ciphertext ‖ tag (16): 60 bytes for a 32-byte key

  friend bool operator==(const WrappedRootContentKeyEnvelope&, const WrappedRootContentKeyEnvelope&) = default;
};

// One object with exactly these seven keys, byte fields in standard base64. Reading requires all
// seven with the right types (identifiers non-empty) and ignores extra keys; it does not require
// non-empty byte fields: opening refuses what it cannot use.
JsonValue encodeJson(const WrappedRootContentKeyEnvelope& envelope, const JsonFormat& format);
WrappedRootContentKeyEnvelope decodeJson(const JsonReader& reader, JsonTag<WrappedRootContentKeyEnvelope>);

}  // namespace kestrova

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/records/Identifier.h"
#include "core/records/PlatformKind.h"
#include "core/transport/DirectTransportSessionID.h"
#include "platform/json/JsonFormat.h"
#include "platform/json/JsonObjectBuilder.h"
#include "platform/json/JsonReader.h"
#include "platform/time/Date.h"

namespace kestrova {

// The first-version pairing document: one device (in practice the Mac) by identifier, name,
// platform and public keys, shown as a QR text when no invitation is at hand. The Mac's own
// document has platform "mac" and carries its agreement key in both publicKeyBase64 and
// agreementPublicKeyBase64, which is why the two keys may be equal for "mac" only.
struct DirectPairingPayload {
  static constexpr std::int64_t currentSchemaVersion = 1;
  static constexpr std::string_view currentType = "kestrova-pairing-v1";

  std::int64_t schemaVersion;
  std::string type;
  DeviceID deviceID;
  std::string displayName;
  PlatformKind platform;
  std::string publicKeyBase64;
  std::optional<std::string> agreementPublicKeyBase64;
  std::optional<std::string> macIdentityPublicKeyBase64;
  std::optional<DirectTransportSessionID> encryptedSessionID;
  std::optional<DeviceID> macDeviceID;
  Date createdAt;

  DirectPairingPayload(DeviceID deviceID, std::string displayName, PlatformKind platform, std::string publicKeyBase64,
                       std::optional<std::string> agreementPublicKeyBase64,
                       std::optional<std::string> macIdentityPublicKeyBase64,
                       std::optional<DirectTransportSessionID> encryptedSessionID, std::optional<DeviceID> macDeviceID,
                       Date createdAt, std::int64_t schemaVersion = currentSchemaVersion,
                       std::string type = std::string(currentType));

  friend bool operator==(const DirectPairingPayload&, const DirectPairingPayload&) = default;

  // Throws the first DirectPairingPayloadError, in this order: schema version 1; type exactly
  // currentType; deviceID not blank; publicKeyBase64 not blank and strict base64 as it stands (the
  // bytes are not checked as a key); a present agreement key, trimmed, strict base64 of a raw or
  // X9.63 P-256 key, and for any platform but "mac" different from the public key's bytes; a
  // present Mac identity key, trimmed, strict base64 of a P-256 key.
  void validate() const;

  // Validates, then one line of JSON: sorted keys, no white space, "/" escaped, non-ASCII as
  // UTF-8, createdAt in whole seconds with "Z", absent optionals left out. Text that would not be
  // well-formed UTF-8 throws encodingFailed.
  std::string encodedJSONString() const;

  static JsonFormat jsonFormat();
};

// Decoding checks the JSON shape only: required keys, strings, an integer schema version, one of
// the four platform texts and non-empty identifiers. Call validate() for the rules.
JsonValue encodeJson(const DirectPairingPayload& payload, const JsonFormat& format);
DirectPairingPayload decodeJson(const JsonReader& reader, JsonTag<DirectPairingPayload>);

}  // namespace kestrova

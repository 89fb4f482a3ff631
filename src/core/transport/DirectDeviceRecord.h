#pragma once

#include <optional>
#include <string>

#include "core/records/Identifier.h"
#include "core/records/PlatformKind.h"
#include "core/transport/DirectTransportSessionID.h"
#include "platform/encoding/Bytes.h"
#include "platform/json/JsonObjectBuilder.h"
#include "platform/json/JsonReader.h"
#include "platform/time/Date.h"

namespace kestrova {

// One paired phone as the agent keeps it in paired-devices.json. Equal when every field is equal.
struct DirectDeviceRecord {
  DeviceID deviceID;  // kept untrimmed, character for character
  std::string displayName;
  PlatformKind platform = PlatformKind::unknown;
  Bytes publicKey;                          // P-256 signing key: checks the phone's request signatures
  std::optional<Bytes> agreementPublicKey;  // P-256 key-agreement key, when the phone registered one
  std::optional<DirectTransportSessionID> transportSessionID;  // bound at pairing
  std::optional<DeviceID> macDeviceID;                         // the agent's own ID at pairing
  Date pairedAt;
  Date lastSeenAt;
  std::optional<Date> revokedAt;
  // Set while the phone may not yet have received the answer of its first pairing: the record then
  // lapses at this time unless it is confirmed first (which clears it), by the answer's delivery or
  // by the phone's first signed request in the session that answer named. Complete
  // records never carry it, so their stored form is the one they always had. A pending record
  // authorizes like any other: a phone that did get the answer need not wait for the confirmation.
  std::optional<Date> pendingUntil;

  // An absent lastSeenAt takes pairedAt. Keys are not looked at here; validate() does that.
  DirectDeviceRecord(DeviceID deviceID, std::string displayName, PlatformKind platform, Bytes publicKey,
                     std::optional<Bytes> agreementPublicKey, std::optional<DirectTransportSessionID> transportSessionID,
                     std::optional<DeviceID> macDeviceID, Date pairedAt, std::optional<Date> lastSeenAt = std::nullopt,
                     std::optional<Date> revokedAt = std::nullopt);

  // The same from an ID text: a blank one (empty after trimming white space and line ends) throws
  // DirectDeviceRegistryError(invalidDeviceID); any other is kept untrimmed.
  static DirectDeviceRecord make(const std::string& deviceID, std::string displayName, PlatformKind platform,
                                 Bytes publicKey, std::optional<Bytes> agreementPublicKey,
                                 std::optional<DirectTransportSessionID> transportSessionID,
                                 std::optional<DeviceID> macDeviceID, Date pairedAt,
                                 std::optional<Date> lastSeenAt = std::nullopt,
                                 std::optional<Date> revokedAt = std::nullopt);

  // The key answers are sealed to: the agreement key when present, else the signing key.
  const Bytes& responseEncryptionPublicKey() const { return agreementPublicKey ? *agreementPublicKey : publicKey; }

  // Throws DirectDeviceRegistryError, first failure decides: a blank device ID (invalidDeviceID),
  // an unreadable signing key (invalidPublicKey), an agreement key present and unreadable
  // (invalidAgreementPublicKey).
  void validate() const;

  friend bool operator==(const DirectDeviceRecord&, const DirectDeviceRecord&) = default;
};

// The record object of the registry file: keys equal the field names, keys in standard base64,
// dates per the format, absent optionals left out (so "pendingUntil" appears on pending records
// only). Decoding follows the file's rules: a blank "deviceID" throws invalidDeviceID; "platform"
// may be missing or anything (unknown unless it names a platform); an empty "transportSessionID"
// or "macDeviceID" reads as absent; the record is validated last, so a bad key throws
// invalidPublicKey or invalidAgreementPublicKey. Any other malformation is a JsonError.
JsonValue encodeJson(const DirectDeviceRecord& record, const JsonFormat& format);
DirectDeviceRecord decodeJson(const JsonReader& reader, JsonTag<DirectDeviceRecord>);

}  // namespace kestrova

#pragma once

#include <optional>

#include "core/records/Identifier.h"
#include "core/transport/DirectTransportSessionID.h"
#include "platform/encoding/Bytes.h"
#include "platform/json/JsonObjectBuilder.h"
#include "platform/json/JsonReader.h"

namespace kestrova {

// The phone's settings for the sealed transport to one paired Mac. It seals requests to
// macPublicKeyRawRepresentation and opens answers with keys derived from its own stored key
// (DirectTransportClientKeys). Key bytes are not checked here; they fail where they are used.
struct DirectLanEncryptedTransportConfig {
  DirectTransportSessionID sessionID;
  DeviceID clientDeviceID;  // this phone: sender of requests, recipient of answers
  DeviceID macDeviceID;     // the Mac: recipient of requests, sender of answers
  Bytes clientPrivateKeyRawRepresentation;  // secret: the phone's stored P-256 key, never empty
  std::optional<Bytes> macPublicKeyRawRepresentation;
  std::optional<Bytes> macIdentityPublicKeyRawRepresentation;  // pinned at pairing

  // Precondition: clientPrivateKeyRawRepresentation is not empty.
  DirectLanEncryptedTransportConfig(DirectTransportSessionID sessionID, DeviceID clientDeviceID, DeviceID macDeviceID,
                                    Bytes clientPrivateKeyRawRepresentation,
                                    std::optional<Bytes> macPublicKeyRawRepresentation = std::nullopt,
                                    std::optional<Bytes> macIdentityPublicKeyRawRepresentation = std::nullopt);

  // A pinned Mac identity key means every answer must carry a valid version-2 signature.
  bool requiresSignedResponses() const { return macIdentityPublicKeyRawRepresentation.has_value(); }

  friend bool operator==(const DirectLanEncryptedTransportConfig&, const DirectLanEncryptedTransportConfig&) = default;

 private:
  // Decoding takes the bytes as they are: a key that is empty or not a key fails where it is used.
  friend DirectLanEncryptedTransportConfig decodeJson(const JsonReader& reader, JsonTag<DirectLanEncryptedTransportConfig>);
  struct Unchecked {};
  DirectLanEncryptedTransportConfig(Unchecked, DirectTransportSessionID sessionID, DeviceID clientDeviceID,
                                    DeviceID macDeviceID, Bytes clientPrivateKeyRawRepresentation,
                                    std::optional<Bytes> macPublicKeyRawRepresentation,
                                    std::optional<Bytes> macIdentityPublicKeyRawRepresentation);
};

// Keys equal the field names, bytes in standard base64, absent optionals left out. Decoding
// requires the four non-optional keys and checks no key bytes (an empty private key included).
JsonValue encodeJson(const DirectLanEncryptedTransportConfig& config, const JsonFormat& format);
DirectLanEncryptedTransportConfig decodeJson(const JsonReader& reader, JsonTag<DirectLanEncryptedTransportConfig>);

}  // namespace kestrova

/*
 * Builds the phone's transport settings and turns them into JSON and back. Both constructors fill
 * the fields through one private path, and the public one then adds the check for an empty private
 * key, which decoding bypasses. Encoder and decoder repeat the same six key names by hand, so a
 * name must change in both: a missed required key fails decoding, a missed optional one is read as
 * absent.
 */
#include "core/transport/DirectLanEncryptedTransportConfig.h"

#include "platform/diagnostics/Precondition.h"

namespace kestrova {

// Unchecked carries no data and only selects this overload; it and the constructor are private, so
// outside code cannot skip the check.
DirectLanEncryptedTransportConfig::DirectLanEncryptedTransportConfig(
    Unchecked, DirectTransportSessionID sessionID_, DeviceID clientDeviceID_, DeviceID macDeviceID_,
    Bytes clientPrivateKeyRawRepresentation_, std::optional<Bytes> macPublicKeyRawRepresentation_,
    std::optional<Bytes> macIdentityPublicKeyRawRepresentation_)
    : sessionID(std::move(sessionID_)),
      clientDeviceID(std::move(clientDeviceID_)),
      macDeviceID(std::move(macDeviceID_)),
      clientPrivateKeyRawRepresentation(std::move(clientPrivateKeyRawRepresentation_)),
      macPublicKeyRawRepresentation(std::move(macPublicKeyRawRepresentation_)),
      macIdentityPublicKeyRawRepresentation(std::move(macIdentityPublicKeyRawRepresentation_)) {}

DirectLanEncryptedTransportConfig::DirectLanEncryptedTransportConfig(
    DirectTransportSessionID sessionID_, DeviceID clientDeviceID_, DeviceID macDeviceID_,
    Bytes clientPrivateKeyRawRepresentation_, std::optional<Bytes> macPublicKeyRawRepresentation_,
    std::optional<Bytes> macIdentityPublicKeyRawRepresentation_)
    : DirectLanEncryptedTransportConfig(Unchecked{}, std::move(sessionID_), std::move(clientDeviceID_),
                                        std::move(macDeviceID_), std::move(clientPrivateKeyRawRepresentation_),
                                        std::move(macPublicKeyRawRepresentation_),
                                        std::move(macIdentityPublicKeyRawRepresentation_)) {
  // Looks at the field because the parameter was already moved from in the delegating call, so its
  // contents no longer count.
  KESTROVA_PRECONDITION(!clientPrivateKeyRawRepresentation.empty(), "the phone's private key cannot be empty");
}

// The output holds the phone's private key, so it is as secret as the key itself.
JsonValue encodeJson(const DirectLanEncryptedTransportConfig& config, const JsonFormat& format) {
  return JsonObjectBuilder(format)
      .add("sessionID", config.sessionID)
      .add("clientDeviceID", config.clientDeviceID)
      .add("macDeviceID", config.macDeviceID)
      .add("clientPrivateKeyRawRepresentation", config.clientPrivateKeyRawRepresentation)
      .addIfPresent("macPublicKeyRawRepresentation", config.macPublicKeyRawRepresentation)
      .addIfPresent("macIdentityPublicKeyRawRepresentation", config.macIdentityPublicKeyRawRepresentation)
      .build();
}

// The unnamed tag picks this overload by type, since C++ cannot overload on the return type alone.
DirectLanEncryptedTransportConfig decodeJson(const JsonReader& reader, JsonTag<DirectLanEncryptedTransportConfig>) {
  auto sessionID = reader.decode<DirectTransportSessionID>("sessionID");
  auto clientDeviceID = reader.decode<DeviceID>("clientDeviceID");
  auto macDeviceID = reader.decode<DeviceID>("macDeviceID");
  auto clientPrivateKey = reader.decode<Bytes>("clientPrivateKeyRawRepresentation");
  auto macPublicKey = reader.decodeIfPresent<Bytes>("macPublicKeyRawRepresentation");
  // When this key is absent, requiresSignedResponses() is false for the decoded config.
  auto macIdentityPublicKey = reader.decodeIfPresent<Bytes>("macIdentityPublicKeyRawRepresentation");
  return DirectLanEncryptedTransportConfig(DirectLanEncryptedTransportConfig::Unchecked{}, std::move(sessionID), std::move(clientDeviceID), std::move(macDeviceID),
                                           std::move(clientPrivateKey), std::move(macPublicKey),
                                           std::move(macIdentityPublicKey));
}

}  // namespace kestrova

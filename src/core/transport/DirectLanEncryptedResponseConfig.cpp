/*
 * Builds the settings for sealed transport with a phone and turns them into JSON and back. Both
 * the public constructor and the decoder end in the Unchecked constructor, which only moves values
 * into the fields. The public one then demands a recipient signing key that is not empty; the
 * decoder does not. The JSON includes the Mac's private key when there is one, so it must be kept
 * as secret as the key.
 */
#include "core/transport/DirectLanEncryptedResponseConfig.h"

#include "platform/crypto/P256PrivateKey.h"
#include "platform/diagnostics/Precondition.h"
#include "platform/encoding/Uuid.h"

namespace kestrova {

DirectLanEncryptedResponseConfig::DirectLanEncryptedResponseConfig(
    Unchecked, DirectTransportSessionID sessionID_, DeviceID macDeviceID_, DeviceID recipientDeviceID_,
    Bytes recipientPublicKeyRawRepresentation_, std::optional<Bytes> recipientAgreementPublicKeyRawRepresentation_,
    std::optional<Bytes> macPrivateKeyRawRepresentation_, bool requiresEncryptedTransport_)
    : sessionID(std::move(sessionID_)),
      macDeviceID(std::move(macDeviceID_)),
      recipientDeviceID(std::move(recipientDeviceID_)),
      recipientPublicKeyRawRepresentation(std::move(recipientPublicKeyRawRepresentation_)),
      recipientAgreementPublicKeyRawRepresentation(std::move(recipientAgreementPublicKeyRawRepresentation_)),
      macPrivateKeyRawRepresentation(std::move(macPrivateKeyRawRepresentation_)),
      requiresEncryptedTransport(requiresEncryptedTransport_) {}

DirectLanEncryptedResponseConfig::DirectLanEncryptedResponseConfig(
    DirectTransportSessionID sessionID_, DeviceID macDeviceID_, DeviceID recipientDeviceID_,
    Bytes recipientPublicKeyRawRepresentation_, std::optional<Bytes> recipientAgreementPublicKeyRawRepresentation_,
    std::optional<Bytes> macPrivateKeyRawRepresentation_, bool requiresEncryptedTransport_)
    : DirectLanEncryptedResponseConfig(Unchecked{}, std::move(sessionID_), std::move(macDeviceID_),
                                       std::move(recipientDeviceID_), std::move(recipientPublicKeyRawRepresentation_),
                                       std::move(recipientAgreementPublicKeyRawRepresentation_),
                                       std::move(macPrivateKeyRawRepresentation_), requiresEncryptedTransport_) {
  // Tests the field, not the parameter with the trailing underscore: the delegation above has
  // moved from that one, so it can no longer be relied on to hold the key.
  KESTROVA_PRECONDITION(!recipientPublicKeyRawRepresentation.empty(), "the recipient's public key cannot be empty");
}

DirectLanEncryptedResponseConfig DirectLanEncryptedResponseConfig::registryBase(
    const DeviceID& macDeviceID, ByteView macPrivateKeyRawRepresentation, bool requiresEncryptedTransport) {
  // Parsed before anything is built, so bad key bytes throw here and no settings come out.
  const auto key = P256PrivateKey::fromRawRepresentation(macPrivateKeyRawRepresentation);
  const std::string unbound(registryUnboundDeviceID);
  // The Mac's public key fills the recipient slot because the constructor refuses an empty one.
  // With no agreement key set, responseEncryptionPublicKey() would return that same key, so the
  // recipient fields must be replaced before an answer is sealed.
  return DirectLanEncryptedResponseConfig(DirectTransportSessionID(unbound + "-" + Uuid::random().uuidString()),
                                          macDeviceID, DeviceID(unbound), key.publicKey().rawRepresentation(),
                                          std::nullopt, key.rawRepresentation(), requiresEncryptedTransport);
}

// The key names must stay the same as those decodeJson() reads.
JsonValue encodeJson(const DirectLanEncryptedResponseConfig& config, const JsonFormat& format) {
  return JsonObjectBuilder(format)
      .add("sessionID", config.sessionID)
      .add("macDeviceID", config.macDeviceID)
      .add("recipientDeviceID", config.recipientDeviceID)
      .add("recipientPublicKeyRawRepresentation", config.recipientPublicKeyRawRepresentation)
      .addIfPresent("recipientAgreementPublicKeyRawRepresentation", config.recipientAgreementPublicKeyRawRepresentation)
      .addIfPresent("macPrivateKeyRawRepresentation", config.macPrivateKeyRawRepresentation)
      .add("requiresEncryptedTransport", config.requiresEncryptedTransport)
      .build();
}

DirectLanEncryptedResponseConfig decodeJson(const JsonReader& reader, JsonTag<DirectLanEncryptedResponseConfig>) {
  auto sessionID = reader.decode<DirectTransportSessionID>("sessionID");
  auto macDeviceID = reader.decode<DeviceID>("macDeviceID");
  auto recipientDeviceID = reader.decode<DeviceID>("recipientDeviceID");
  auto recipientPublicKey = reader.decode<Bytes>("recipientPublicKeyRawRepresentation");
  // An absent agreement key stays nullopt, and answers are then sealed to the signing key.
  auto recipientAgreementPublicKey = reader.decodeIfPresent<Bytes>("recipientAgreementPublicKeyRawRepresentation");
  auto macPrivateKey = reader.decodeIfPresent<Bytes>("macPrivateKeyRawRepresentation");
  // Read as required: a silent default of false would drop the demand for sealed requests.
  const bool requiresEncryptedTransport = reader.decode<bool>("requiresEncryptedTransport");
  // Goes round the public constructor, whose precondition an empty recipient key in the JSON would
  // fail.
  return DirectLanEncryptedResponseConfig(DirectLanEncryptedResponseConfig::Unchecked{}, std::move(sessionID), std::move(macDeviceID), std::move(recipientDeviceID),
                                          std::move(recipientPublicKey), std::move(recipientAgreementPublicKey),
                                          std::move(macPrivateKey), requiresEncryptedTransport);
}

}  // namespace kestrova

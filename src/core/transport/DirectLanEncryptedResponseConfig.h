#pragma once

#include <optional>
#include <string_view>

#include "core/records/Identifier.h"
#include "core/transport/DirectTransportSessionID.h"
#include "platform/encoding/Bytes.h"
#include "platform/json/JsonObjectBuilder.h"
#include "platform/json/JsonReader.h"

namespace kestrova {

// The agent's settings for the sealed transport with one phone (or, in its registry form, a base
// whose recipient fields are placeholders replaced per request from the paired-device record). Key
// bytes are not checked here; they fail where they are used.
struct DirectLanEncryptedResponseConfig {
  DirectTransportSessionID sessionID;
  DeviceID macDeviceID;        // the agent: recipient of requests, sender of answers
  DeviceID recipientDeviceID;  // the phone: sender of requests, recipient of answers
  Bytes recipientPublicKeyRawRepresentation;  // the phone's signing key, never empty
  std::optional<Bytes> recipientAgreementPublicKeyRawRepresentation;
  std::optional<Bytes> macPrivateKeyRawRepresentation;  // secret: opens sealed requests
  bool requiresEncryptedTransport = false;  // refuse every request not sent over "direct-v1"

  // Precondition: recipientPublicKeyRawRepresentation is not empty.
  DirectLanEncryptedResponseConfig(DirectTransportSessionID sessionID, DeviceID macDeviceID, DeviceID recipientDeviceID,
                                   Bytes recipientPublicKeyRawRepresentation,
                                   std::optional<Bytes> recipientAgreementPublicKeyRawRepresentation,
                                   std::optional<Bytes> macPrivateKeyRawRepresentation, bool requiresEncryptedTransport);

  // The key answers are sealed to: the phone's agreement key when it registered one, else its
  // signing key. The phone tries both of its keys, so either opens.
  const Bytes& responseEncryptionPublicKey() const {
    return recipientAgreementPublicKeyRawRepresentation ? *recipientAgreementPublicKeyRawRepresentation
                                                        : recipientPublicKeyRawRepresentation;
  }

  // The recipient of a registry base: a placeholder the server replaces per request.
  static constexpr std::string_view registryUnboundDeviceID = "registry-unbound";

  // Sealing settings that no single phone owns, for phones taken from the paired-device registry:
  // session "registry-unbound-<UUID, upper case>", new on every call; recipient "registry-unbound"
  // with the Mac's own agreement public key as a stand-in (never sealed to); no recipient agreement
  // key. Throws CryptoError when the bytes are not a P-256 private key.
  static DirectLanEncryptedResponseConfig registryBase(const DeviceID& macDeviceID,
                                                       ByteView macPrivateKeyRawRepresentation,
                                                       bool requiresEncryptedTransport);

  friend bool operator==(const DirectLanEncryptedResponseConfig&, const DirectLanEncryptedResponseConfig&) = default;

 private:
  // Decoding takes the bytes as they are: a key that is empty or not a key fails where it is used.
  friend DirectLanEncryptedResponseConfig decodeJson(const JsonReader& reader, JsonTag<DirectLanEncryptedResponseConfig>);
  struct Unchecked {};
  DirectLanEncryptedResponseConfig(Unchecked, DirectTransportSessionID sessionID, DeviceID macDeviceID,
                                   DeviceID recipientDeviceID, Bytes recipientPublicKeyRawRepresentation,
                                   std::optional<Bytes> recipientAgreementPublicKeyRawRepresentation,
                                   std::optional<Bytes> macPrivateKeyRawRepresentation, bool requiresEncryptedTransport);
};

// Keys equal the field names, bytes in standard base64, absent optionals left out.
// "requiresEncryptedTransport" is required: it has no default. No key bytes are checked (an empty
// recipient key included).
JsonValue encodeJson(const DirectLanEncryptedResponseConfig& config, const JsonFormat& format);
DirectLanEncryptedResponseConfig decodeJson(const JsonReader& reader, JsonTag<DirectLanEncryptedResponseConfig>);

}  // namespace kestrova

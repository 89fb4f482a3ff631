#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/records/Identifier.h"
#include "core/transport/DirectTransportMessageContext.h"
#include "core/transport/DirectTransportSessionID.h"
#include "platform/encoding/Bytes.h"

namespace kestrova {

// One sealed body with everything needed to open it. The three optional fields lie outside the
// sealed box: AES-GCM does not cover them and opening ignores them; the Mac's answer signature sets
// them after sealing. Equal when all eleven fields are equal.
struct DirectTransportSealedMessage {
  std::string algorithm;
  DirectTransportSessionID sessionID;
  DeviceID senderDeviceID;
  DeviceID recipientDeviceID;
  DirectTransportMessageContext context;
  Bytes senderEphemeralPublicKey;  // 64-byte raw P-256 point for envelopes made here
  Bytes salt;                      // 16 random bytes
  Bytes combinedSealedBox;         // nonce (12) ‖ ciphertext ‖ tag (16)
  std::optional<std::int64_t> envelopeVersion;
  std::optional<Bytes> macSignature;
  std::optional<std::string> macIdentityKeyID;

  // Preconditions: non-empty algorithm, ephemeral key, salt and box. Wire input reaches a message
  // only through the envelope decoders, which check the same and report malformedEnvelope.
  DirectTransportSealedMessage(std::string algorithm, DirectTransportSessionID sessionID, DeviceID senderDeviceID,
                               DeviceID recipientDeviceID, DirectTransportMessageContext context,
                               Bytes senderEphemeralPublicKey, Bytes salt, Bytes combinedSealedBox);

  friend bool operator==(const DirectTransportSealedMessage&, const DirectTransportSealedMessage&) = default;
};

// The JSON form: keys equal the field names, byte fields standard base64, the optional fields left
// out when absent. Decoding fails with JsonError for a missing or mistyped field, an empty identifier
// and an empty algorithm, ephemeral key, salt or box; DirectTransportCrypto::decodeEnvelope adds the
// context checks and reports every failure as malformedEnvelope.
JsonValue encodeJson(const DirectTransportSealedMessage& message, const JsonFormat& format);
DirectTransportSealedMessage decodeJson(const JsonReader& reader, JsonTag<DirectTransportSealedMessage>);

}  // namespace kestrova

#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/pairing/DirectPairingInvitation.h"
#include "core/records/Identifier.h"
#include "core/records/PlatformKind.h"
#include "platform/encoding/Bytes.h"
#include "platform/json/JsonFormat.h"
#include "platform/json/JsonObjectBuilder.h"
#include "platform/json/JsonReader.h"

namespace kestrova {

// The phone's one pair request, posted as JSON to "/kestrova/v2/pair". It proves knowledge of the
// invitation's code (an HMAC keyed with the code) and is signed by the phone's signing key, both
// over canonicalRequest(): the request label, macDeviceID, deviceID, displayName, platform,
// signingPublicKey and agreementPublicKey, one a line, joined by "\n" with none at the end, each
// value inserted as it stands. type, pairingCode, proof and signature are outside it.
//
// Keys and the proof travel as standard padded base64 (keys in their raw 64-byte form), the
// signature as standard base64 of its DER form, the code as base64url without padding.
struct DirectPairRequest {
  static constexpr std::string_view messageType = "kestrova-pair-request-v2";
  static constexpr std::size_t maximumBodyBytes = 16384;

  std::string type;
  std::string pairingCode;
  std::string macDeviceID;
  std::string deviceID;
  std::string displayName;
  PlatformKind platform = PlatformKind::unknown;
  std::string signingPublicKey;
  std::string agreementPublicKey;
  std::string proof;
  std::string signature;

  friend bool operator==(const DirectPairRequest&, const DirectPairRequest&) = default;

  // The phone builds and proves a request for an invitation it has already validated; the name is
  // cut to 128 bytes and the agreement key derived from the signing key. Throws
  // DirectPairedRequestAuthError(invalidPrivateKey) when the 32 bytes are not a P-256 private key.
  static DirectPairRequest make(const DirectPairingInvitation& invitation, const DeviceID& deviceID,
                                std::string_view displayName, PlatformKind platform,
                                ByteView clientPrivateKeyRawRepresentation);

  // The code bytes when pairingCode is strict base64url of exactly 16 bytes, else nothing.
  std::optional<Bytes> pairingCodeData() const;

  // The field rules, first failure thrown as DirectPairingProtocolError: the type; deviceID not
  // blank and at most 128 bytes; displayName at most 128 bytes; platform not "unknown"; both keys
  // strict base64 of raw keys on the curve; and, for any platform but "mac", two different keys.
  // pairingCode and macDeviceID are the coordinator's to check against its invitation.
  void validateFields() const;

  // Whether proof is the HMAC of canonicalRequest() under `code`, compared in constant time.
  bool hasValidProof(ByteView code) const;
  // Whether signature verifies over canonicalRequest() with signingPublicKey.
  bool hasValidDeviceSignature() const;

  // The raw key bytes when the field is strict base64 of a raw P-256 key, else nothing.
  std::optional<Bytes> signingPublicKeyData() const;
  std::optional<Bytes> agreementPublicKeyData() const;

  std::string canonicalRequest() const;
  // SHA-256 of canonicalRequest(), 64 lower-case hex digits; the answer quotes it.
  std::string requestDigestHex() const;

  // Compact JSON with sorted keys and "/" escaped, as both sides write pairing messages.
  static JsonFormat jsonFormat();
};

// Every key required; platform must be one of its four texts exactly.
JsonValue encodeJson(const DirectPairRequest& request, const JsonFormat& format);
DirectPairRequest decodeJson(const JsonReader& reader, JsonTag<DirectPairRequest>);

}  // namespace kestrova

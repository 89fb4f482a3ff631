#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/pairing/DirectPairingEndpoint.h"
#include "core/pairing/DirectPairingInvitationError.h"
#include "core/records/Identifier.h"
#include "platform/encoding/Bytes.h"
#include "platform/time/Date.h"

namespace kestrova {

// The one-time offer a Mac shows as a QR text: how to reach it (endpoints), which certificate to
// trust (pin), which key signs its answers (identity key), which key to seal to (agreement key) and
// the code a phone proves it saw. The agent encodes it; the phone decodes it, then validates it
// with the current time before use. Keys are held in their raw 64-byte form and travel compressed.
struct DirectPairingInvitation {
  static constexpr std::string_view type = "kestrova-pairing-v2";
  static constexpr std::string_view prefix = "kestrova-pairing-v2:";
  static constexpr std::uint8_t formatVersion = 2;
  static constexpr std::size_t pairingCodeByteCount = 16;
  static constexpr std::chrono::seconds lifetime{600};  // from being drawn to expiring
  static constexpr std::size_t maximumEndpoints = 8;
  static constexpr std::size_t maximumDeviceIDBytes = 128;
  static constexpr std::size_t maximumDisplayNameBytes = 64;
  static constexpr std::size_t maximumURLBytes = 200;

  DeviceID macDeviceID;
  std::string macDisplayName;
  std::vector<DirectPairingEndpoint> endpoints;
  Bytes tlsCertificateSHA256;
  Bytes macAgreementPublicKey;
  Bytes macIdentityPublicKey;
  Bytes pairingCode;
  Date expiresAt;

  // Stores the fields as given except that the name is cut to 64 bytes (truncatedUTF8) and the
  // expiry rounded down to whole seconds. Checks nothing: call validate() for that.
  DirectPairingInvitation(DeviceID macDeviceID, std::string macDisplayName, std::vector<DirectPairingEndpoint> endpoints,
                          Bytes tlsCertificateSHA256, Bytes macAgreementPublicKey, Bytes macIdentityPublicKey,
                          Bytes pairingCode, Date expiresAt);

  friend bool operator==(const DirectPairingInvitation&, const DirectPairingInvitation&) = default;

  std::vector<DirectPairingEndpoint> orderedEndpoints() const { return DirectPairingEndpoint::ordered(endpoints); }
  // The pin as 64 lower-case hex digits.
  std::string tlsCertificateSHA256Hex() const;

  // The structural rules, first failure thrown: device ID not blank and at most 128 bytes; 1 to 8
  // endpoints, each "https" (any case) with a non-empty host and at most 200 bytes; a 32-byte pin;
  // two raw keys on the curve; a 16-byte code. With `now`, also refuses now >= expiresAt.
  void validate(std::optional<Date> now = std::nullopt) const;

  // The binary form (layout in the .cpp). Validates first; an expiry outside an unsigned 32-bit
  // count of seconds since 1970 is malformed.
  Bytes encodedBinary() const;
  // prefix followed by the binary form in base64url.
  std::string encodedString() const;

  // Text form: white space around it is ignored and the prefix may be in any ASCII letter case.
  // Never checks expiry; every returned invitation passes validate() without a date.
  static DirectPairingInvitation decode(std::string_view text);
  static DirectPairingInvitation decode(ByteView binary);

  // The longest prefix of whole user-perceived characters whose UTF-8 size is at most maxBytes.
  static std::string truncatedUTF8(std::string_view text, std::size_t maxBytes);
};

}  // namespace kestrova

#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/records/Identifier.h"
#include "core/transport/DirectTransportOutgoingRequest.h"
#include "platform/crypto/P256PrivateKey.h"
#include "platform/encoding/Bytes.h"
#include "platform/time/Date.h"

namespace kestrova {

class DirectPairedRequestReplayGuard;

// Signatures of paired requests. The phone signs a canonical text of every request with its P-256
// key; the agent checks it against the key it stored at pairing. The canonical text is seven lines
// joined by "\n" (no final one), UTF-8:
//   label (26 bytes) | METHOD | target | sequence | timestamp | body SHA-256 (lower hex) | device ID
// The sequence number comes from the transport header "X-Kestrova-Sequence", so the same number
// binds the signature and the sealed envelope. Stateless: safe from any thread.
//
// Refusals are DirectPairedRequestAuthError; only the first failing check is reported.
struct DirectPairedRequestAuth {
  static constexpr std::string_view authHeader = "X-Kestrova-Auth";
  static constexpr std::string_view authHeaderValue = "paired-v1";
  static constexpr std::string_view deviceIDHeader = "X-Kestrova-Auth-Device-ID";
  static constexpr std::string_view timestampHeader = "X-Kestrova-Auth-Timestamp";
  static constexpr std::string_view bodySHA256Header = "X-Kestrova-Auth-Body-SHA256";
  static constexpr std::string_view signatureHeader = "X-Kestrova-Auth-Signature";

  // Request headers as the agent received them: lower-cased names, trimmed values. Lookups
  // lower-case the constant names above, so a map with other casing finds nothing.
  using Headers = std::map<std::string, std::string>;

  struct VerifiedRequest {
    std::string canonical;
    std::int64_t timestampSeconds = 0;
    std::uint64_t sequenceNumber = 0;
  };

  // Sets the five signature headers on `request` (replacing any of the same name) and nothing else.
  // The timestamp is taken in whole seconds, truncated toward zero. Throws invalidPrivateKey when
  // the bytes are not a P-256 private key.
  static void sign(DirectTransportOutgoingRequest& request, std::string_view method, std::string_view target,
                   ByteView body, const DeviceID& deviceID, ByteView privateKeyRawRepresentation,
                   std::uint64_t sequenceNumber, Date timestamp);
  // The same with a key parsed once by the caller (parsing costs far more than signing).
  static void sign(DirectTransportOutgoingRequest& request, std::string_view method, std::string_view target,
                   ByteView body, const DeviceID& deviceID, const P256PrivateKey& privateKey,
                   std::uint64_t sequenceNumber, Date timestamp);

  // The full check once the body is in memory. False when the request does not claim to be a paired
  // request (no "X-Kestrova-Auth: paired-v1"); true when it does and every check passes. With a
  // replay guard, the request's nonce is then registered with allowedClockSkew as its window, and a
  // nonce still held (or a device at its limit) throws replayedRequest.
  static bool verify(std::string_view method, std::string_view target, ByteView body, const Headers& headers,
                     const DeviceID& expectedDeviceID, ByteView publicKeyRawRepresentation, double allowedClockSkew,
                     Date now, DirectPairedRequestReplayGuard* replayGuard);

  // The check on the head alone, trusting the claimed body hash, so an unsigned upload is refused
  // before its body is received. A body-hash header that is absent or not 64 characters long throws
  // invalidSignature even before the paired-request test, so callers call this only for requests
  // that carry the auth header. No replay bookkeeping.
  static bool verifyHeadersBeforeBody(std::string_view method, std::string_view target, const Headers& headers,
                                      const DeviceID& expectedDeviceID, ByteView publicKeyRawRepresentation,
                                      double allowedClockSkew, Date now);

  // The core of both checks, in this order: not a paired request (nothing); device-ID header
  // missing or empty (invalidSignature) or another device (deviceMismatch); timestamp header not a
  // signed 64-bit decimal (invalidSignature); more than allowedClockSkew seconds from now, equal
  // passes (invalidSignature); body-hash header not exactly bodySHA256Hex (bodyHashMismatch);
  // signature header missing or not base64 (invalidSignature); public key unreadable
  // (invalidPublicKey); sequence header not an unsigned 64-bit decimal (invalidSignature); signature
  // not a DER ECDSA signature over the canonical text rebuilt with plain decimal numbers
  // (invalidSignature).
  static std::optional<VerifiedRequest> verifiedCanonicalRequest(std::string_view method, std::string_view target,
                                                                 std::string_view bodySHA256Hex, const Headers& headers,
                                                                 const DeviceID& expectedDeviceID,
                                                                 ByteView publicKeyRawRepresentation,
                                                                 double allowedClockSkew, Date now);

  // The seven-line text that is signed; the method is upper-cased here.
  static std::string canonicalRequest(std::string_view method, std::string_view target, std::uint64_t sequenceNumber,
                                      std::int64_t timestampSeconds, std::string_view bodySHA256Hex,
                                      const DeviceID& deviceID);
};

}  // namespace kestrova

/*
 * Signs paired requests on the phone and checks them on the agent. Both sides build the signed
 * text with canonicalRequest, the signer from its own values and the verifier from the received
 * headers, so any difference between them shows up as a bad signature. The full check hashes the
 * received body and can then register the request with a replay guard; the early check runs on the
 * headers alone and does neither. Both go through verifiedCanonicalRequest, which returns nothing
 * for a request that makes no paired claim and throws for one that fails.
 */
#include "core/transport/DirectPairedRequestAuth.h"

#include <chrono>
#include <cmath>

#include "core/transport/DirectPairedRequestAuthError.h"
#include "core/transport/DirectPairedRequestReplayGuard.h"
#include "core/transport/DirectTransportClientKeys.h"
#include "core/transport/DirectTransportHTTP.h"
#include "core/transport/DirectTransportLabels.h"
#include "core/transport/DirectTransportMessageContext.h"
#include "core/transport/DirectTransportPublicKey.h"
#include "platform/crypto/CryptoError.h"
#include "platform/crypto/Sha256.h"
#include "platform/encoding/AsciiText.h"
#include "platform/encoding/Base64.h"
#include "platform/encoding/DecimalText.h"
#include "platform/encoding/Hex.h"

namespace kestrova {
namespace {

// Null tells a missing header from an empty one. The pointer refers into the caller's map, so it
// is good only while that entry lives.
const std::string* header(const DirectPairedRequestAuth::Headers& headers, std::string_view name) {
  const auto found = headers.find(AsciiText::lowercased(name));
  return found == headers.end() ? nullptr : &found->second;
}

std::string bodyHash(ByteView body) { return Hex::encode(Sha256::hash(body)); }

}  // namespace

// Order, separators and casing are part of the signature, so a change here must reach signer and
// verifier together. For "post", "/a", 17 and 1700000000 the text is the label, then POST, /a, 17,
// 1700000000, the body hash and the device ID, each on its own line.
std::string DirectPairedRequestAuth::canonicalRequest(std::string_view method, std::string_view target,
                                                      std::uint64_t sequenceNumber, std::int64_t timestampSeconds,
                                                      std::string_view bodySHA256Hex, const DeviceID& deviceID) {
  std::string text(DirectTransportLabels::pairedRequest);
  text += '\n';
  text += uppercasedMethod(std::string(method));
  text += '\n';
  text += target;
  text += '\n';
  text += std::to_string(sequenceNumber);
  text += '\n';
  text += std::to_string(timestampSeconds);
  text += '\n';
  text += bodySHA256Hex;
  text += '\n';
  text += deviceID.rawValue();
  return text;
}

void DirectPairedRequestAuth::sign(DirectTransportOutgoingRequest& request, std::string_view method,
                                   std::string_view target, ByteView body, const DeviceID& deviceID,
                                   ByteView privateKeyRawRepresentation, std::uint64_t sequenceNumber, Date timestamp) {
  // Parsed once per stored key rather than per request.
  const P256PrivateKey key = DirectTransportClientKeys::signingPrivateKey(privateKeyRawRepresentation);
  sign(request, method, target, body, deviceID, key, sequenceNumber, timestamp);
}

void DirectPairedRequestAuth::sign(DirectTransportOutgoingRequest& request, std::string_view method,
                                   std::string_view target, ByteView body, const DeviceID& deviceID,
                                   const P256PrivateKey& privateKey, std::uint64_t sequenceNumber, Date timestamp) {
  // duration_cast truncates toward zero, as the signed timestamp requires for times before 1970 too.
  const std::int64_t timestampSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(timestamp.time_since_epoch()).count();
  // Hash and seconds are computed once and used for both the signed text and the headers, because
  // the verifier rebuilds the text from those headers. A time of 1700000000.9 is signed and sent
  // as 1700000000.
  const std::string hash = bodyHash(body);
  const std::string canonical = canonicalRequest(method, target, sequenceNumber, timestampSeconds, hash, deviceID);
  const Bytes signature = privateKey.signature(bytesOf(canonical));

  // The sequence number is signed but not set here. The caller must send the same number in
  // DirectTransportHTTP::sequenceHeader, or the rebuilt text differs and the signature fails.
  request.setValue(authHeader, std::string(authHeaderValue));
  request.setValue(deviceIDHeader, deviceID.rawValue());
  request.setValue(timestampHeader, std::to_string(timestampSeconds));
  request.setValue(bodySHA256Header, hash);
  request.setValue(signatureHeader, Base64::encode(signature));
}

std::optional<DirectPairedRequestAuth::VerifiedRequest> DirectPairedRequestAuth::verifiedCanonicalRequest(
    std::string_view method, std::string_view target, std::string_view bodySHA256Hex, const Headers& headers,
    const DeviceID& expectedDeviceID, ByteView publicKeyRawRepresentation, double allowedClockSkew, Date now) {
  const std::string* auth = header(headers, authHeader);
  // The comparison is exact, so "Paired-V1" counts as no paired claim and gives nothing rather
  // than an error.
  if (auth == nullptr || *auth != authHeaderValue) return std::nullopt;

  const std::string* deviceID = header(headers, deviceIDHeader);
  if (deviceID == nullptr || deviceID->empty()) throw DirectPairedRequestAuthError::invalidSignature();
  // Nothing has been verified yet at this point, so the second ID in the error is only what the
  // sender claimed.
  if (*deviceID != expectedDeviceID.rawValue()) throw DirectPairedRequestAuthError::deviceMismatch(expectedDeviceID, DeviceID(*deviceID));

  const std::string* timestampText = header(headers, timestampHeader);
  const auto timestampSeconds = timestampText ? DecimalText::signed64(*timestampText) : std::nullopt;
  if (!timestampSeconds) throw DirectPairedRequestAuthError::invalidSignature();
  // The distance counts both ways, so a phone clock running ahead is limited like one running
  // behind. With a skew of 30 and a timestamp of 1700000000, a now of 1700000030 passes and
  // 1700000030.5 is refused.
  const double distance = std::fabs(dates::secondsSince1970(now) - static_cast<double>(*timestampSeconds));
  if (distance > allowedClockSkew) throw DirectPairedRequestAuthError::invalidSignature();

  const std::string* claimedHash = header(headers, bodySHA256Header);
  // Compared as text, so a correct hash in upper-case hex does not match the lower-case one that
  // verify computes.
  if (claimedHash == nullptr || *claimedHash != bodySHA256Hex) throw DirectPairedRequestAuthError::bodyHashMismatch();

  const std::string* signatureText = header(headers, signatureHeader);
  const auto signature = signatureText ? Base64::decode(*signatureText) : std::nullopt;
  if (!signature) throw DirectPairedRequestAuthError::invalidSignature();

  // The optional lets the key outlive the try block, which is there only to turn CryptoError into
  // invalidPublicKey.
  std::optional<P256PublicKey> publicKey;
  try {
    publicKey = DirectTransportPublicKey::read(publicKeyRawRepresentation);
  } catch (const CryptoError&) {
    throw DirectPairedRequestAuthError::invalidPublicKey();
  }

  const std::string* sequenceText = header(headers, DirectTransportHTTP::sequenceHeader);
  const auto sequenceNumber = sequenceText ? DecimalText::unsigned64(*sequenceText) : std::nullopt;
  if (!sequenceNumber) throw DirectPairedRequestAuthError::invalidSignature();

  // Rebuilt from the parsed numbers, so "+0017" in a header is checked as "17" was signed.
  std::string canonical =
      canonicalRequest(method, target, *sequenceNumber, *timestampSeconds, bodySHA256Hex, expectedDeviceID);
  // A signature that is not DER fails here as well: the key accepts nothing else.
  if (!publicKey->isValidSignature(*signature, bytesOf(canonical))) throw DirectPairedRequestAuthError::invalidSignature();
  return VerifiedRequest{std::move(canonical), *timestampSeconds, *sequenceNumber};
}

bool DirectPairedRequestAuth::verify(std::string_view method, std::string_view target, ByteView body,
                                     const Headers& headers, const DeviceID& expectedDeviceID,
                                     ByteView publicKeyRawRepresentation, double allowedClockSkew, Date now,
                                     DirectPairedRequestReplayGuard* replayGuard) {
  // Hashing the received bytes here is what ties the signed hash to the actual body.
  const auto verified = verifiedCanonicalRequest(method, target, bodyHash(body), headers, expectedDeviceID,
                                                 publicKeyRawRepresentation, allowedClockSkew, now);
  if (!verified) return false;
  // Without a guard the checks above decide alone, so the same request passes again while its
  // timestamp is within the skew.
  if (replayGuard == nullptr) return true;
  const Sha256::Digest digest = Sha256::hash(verified->canonical);
  // Registration comes after the signature check, so a request that fails verification leaves no
  // entry in the guard. Moving it earlier would let unsigned requests use up a device's nonces.
  if (!replayGuard->registerNonce(expectedDeviceID, verified->timestampSeconds, verified->sequenceNumber, digest,
                                  allowedClockSkew, now)) {
    throw DirectPairedRequestAuthError::replayedRequest();
  }
  return true;
}

bool DirectPairedRequestAuth::verifyHeadersBeforeBody(std::string_view method, std::string_view target,
                                                      const Headers& headers, const DeviceID& expectedDeviceID,
                                                      ByteView publicKeyRawRepresentation, double allowedClockSkew,
                                                      Date now) {
  const std::string* claimedHash = header(headers, bodySHA256Header);
  // A SHA-256 digest has 32 bytes, two hex characters each, hence 64. Only the length is tested,
  // not the characters.
  if (claimedHash == nullptr || claimedHash->size() != 64) throw DirectPairedRequestAuthError::invalidSignature();
  // The claimed hash is passed as the expected one, so the body-hash comparison inside matches
  // itself and the signature covers only the claim. Callers still need verify once the body has
  // arrived.
  return verifiedCanonicalRequest(method, target, *claimedHash, headers, expectedDeviceID, publicKeyRawRepresentation,
                                  allowedClockSkew, now)
      .has_value();
}

}  // namespace kestrova

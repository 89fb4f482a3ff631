/*
 * Builds the phone's pair request and gives the receiving side the checks for it. Both sides
 * rebuild the same canonical text from the fields; the proof and the signature are made and
 * checked over that text, so a change to its layout breaks agreement with any peer still using the
 * old one. The checks are separate calls: validateFields() covers the fields, while
 * hasValidProof() and hasValidDeviceSignature() return false on failure instead of throwing.
 */
#include "core/pairing/DirectPairRequest.h"

#include "core/pairing/DirectPairingBase64URL.h"
#include "core/pairing/DirectPairingCode.h"
#include "core/pairing/DirectPairingProtocolError.h"
#include "core/pairing/StrictPlatformKind.h"
#include "core/transport/DirectPairedRequestAuthError.h"
#include "core/transport/DirectPairingLabels.h"
#include "core/transport/DirectTransportClientKeys.h"
#include "platform/crypto/CryptoError.h"
#include "platform/crypto/Hmac.h"
#include "platform/crypto/P256PrivateKey.h"
#include "platform/crypto/Sha256.h"
#include "platform/encoding/Base64.h"
#include "platform/encoding/Hex.h"
#include "platform/unicode/WhitespaceText.h"

namespace kestrova {
namespace {

using Error = DirectPairingProtocolError;
// Counted in UTF-8 bytes, not characters: 128 ASCII letters fit, but only 64 letters of two bytes
// each.
constexpr std::size_t kMaximumDeviceTextBytes = 128;

// Gives the decoded bytes only if they also form a P-256 public key. The key object is built just
// for that test and dropped; its CryptoError becomes an empty result, so callers handle bad base64
// and a bad key alike.
std::optional<Bytes> rawKeyOf(const std::string& base64) {
  auto bytes = Base64::decode(base64);
  if (!bytes) return std::nullopt;
  try {
    P256PublicKey::fromRawRepresentation(*bytes);
    return bytes;
  } catch (const CryptoError&) {
    return std::nullopt;
  }
}

// The view borrows the string's bytes. A temporary such as canonicalRequest() may be passed only
// when the view is used up within the same full expression.
ByteView bytesView(const std::string& text) {
  return ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

}  // namespace

DirectPairRequest DirectPairRequest::make(const DirectPairingInvitation& invitation, const DeviceID& deviceID,
                                          std::string_view displayName, PlatformKind platform,
                                          ByteView clientPrivateKeyRawRepresentation) {
  // The optional lets the key be built inside the try and used after it, so that a CryptoError
  // from parsing the key alone is translated here.
  std::optional<P256PrivateKey> signingKey;
  try {
    signingKey = P256PrivateKey::fromRawRepresentation(clientPrivateKeyRawRepresentation);
  } catch (const CryptoError&) {
    throw DirectPairedRequestAuthError::invalidPrivateKey();
  }
  const P256PrivateKey agreementKey = DirectTransportClientKeys::agreementPrivateKey(clientPrivateKeyRawRepresentation);

  DirectPairRequest request;
  request.type = std::string(messageType);
  request.pairingCode = DirectPairingBase64URL::encode(invitation.pairingCode);
  request.macDeviceID = invitation.macDeviceID.rawValue();
  request.deviceID = deviceID.rawValue();
  request.displayName = DirectPairingInvitation::truncatedUTF8(displayName, kMaximumDeviceTextBytes);
  request.platform = platform;
  request.signingPublicKey = Base64::encode(signingKey->publicKey().rawRepresentation());
  request.agreementPublicKey = Base64::encode(agreementKey.publicKey().rawRepresentation());

  // Every field in the canonical text, both public keys included, must be set before this point.
  // proof and signature are outside the text, so filling them in afterwards does not invalidate
  // it.
  const std::string canonical = request.canonicalRequest();
  // The HMAC key is the raw code bytes, not the base64url text sent in pairingCode; the receiver
  // must pass raw bytes to hasValidProof() too.
  const Hmac::Code proof = Hmac::sha256(invitation.pairingCode, bytesView(canonical));
  request.proof = Base64::encode(proof);
  request.signature = Base64::encode(signingKey->signature(bytesView(canonical)));
  return request;
}

// Sixteen bytes make 22 base64url characters without padding; text that decodes to any other
// length is refused like text that does not decode.
std::optional<Bytes> DirectPairRequest::pairingCodeData() const {
  auto code = DirectPairingBase64URL::decode(pairingCode);
  if (!code || code->size() != DirectPairingInvitation::pairingCodeByteCount) return std::nullopt;
  return code;
}

// The text and length rules run before the keys are decoded, and the keys are compared only once
// both are known to be present. The proof and signature are not looked at here.
void DirectPairRequest::validateFields() const {
  if (type != messageType) throw Error::unsupportedType(type);
  if (WhitespaceText::isBlank(deviceID) || deviceID.size() > kMaximumDeviceTextBytes) throw Error::invalidField("deviceID");
  if (displayName.size() > kMaximumDeviceTextBytes) throw Error::invalidField("displayName");
  if (platform == PlatformKind::unknown) throw Error::invalidField("platform");
  const auto signingKey = signingPublicKeyData();
  if (!signingKey) throw Error::invalidField("signingPublicKey");
  const auto agreementKey = agreementPublicKeyData();
  if (!agreementKey) throw Error::invalidField("agreementPublicKey");
  // A phone keeps its two keys apart; only a Mac may answer with one key for both.
  if (platform != PlatformKind::mac && *signingKey == *agreementKey) throw Error::invalidField("agreementPublicKey");
}

// A proof that is not base64 fails before any HMAC is computed. The expected value is recomputed
// from the fields as received, so altering any canonical field makes the proof fail.
bool DirectPairRequest::hasValidProof(ByteView code) const {
  const auto sent = Base64::decode(proof);
  if (!sent) return false;
  const Hmac::Code expected = Hmac::sha256(code, bytesView(canonicalRequest()));
  return DirectPairingCode::constantTimeEquals(*sent, expected);
}

bool DirectPairRequest::hasValidDeviceSignature() const {
  const auto key = signingPublicKeyData();
  const auto der = Base64::decode(signature);
  if (!key || !der) return false;
  // signingPublicKeyData() has just accepted these same bytes as a key, so parsing them again is
  // not expected to throw.
  return P256PublicKey::fromRawRepresentation(*key).isValidSignature(*der, bytesView(canonicalRequest()));
}

std::optional<Bytes> DirectPairRequest::signingPublicKeyData() const { return rawKeyOf(signingPublicKey); }

std::optional<Bytes> DirectPairRequest::agreementPublicKeyData() const { return rawKeyOf(agreementPublicKey); }

// The label comes first and each value is preceded by "\n", which leaves none at the end; an empty
// displayName still takes its line, giving seven lines for ordinary values. The order is part of
// the protocol: swapping two entries changes the proof, the signature and the digest.
std::string DirectPairRequest::canonicalRequest() const {
  std::string text(DirectPairingLabels::request);
  for (const std::string_view line : {std::string_view(macDeviceID), std::string_view(deviceID),
                                      std::string_view(displayName), rawValue(platform),
                                      std::string_view(signingPublicKey), std::string_view(agreementPublicKey)}) {
    text += '\n';
    text += line;
  }
  return text;
}

// Since the digest covers the canonical text alone, two requests that differ only in type,
// pairingCode, proof or signature share one digest.
std::string DirectPairRequest::requestDigestHex() const { return Hex::encode(Sha256::hash(canonicalRequest())); }

JsonFormat DirectPairRequest::jsonFormat() {
  JsonFormat format;
  format.sortedKeys = true;
  format.escapeSlashes = true;
  return format;
}

JsonValue encodeJson(const DirectPairRequest& request, const JsonFormat& format) {
  return JsonObjectBuilder(format)
      .add("type", request.type)
      .add("pairingCode", request.pairingCode)
      .add("macDeviceID", request.macDeviceID)
      .add("deviceID", request.deviceID)
      .add("displayName", request.displayName)
      .add("platform", request.platform)
      .add("signingPublicKey", request.signingPublicKey)
      .add("agreementPublicKey", request.agreementPublicKey)
      .add("proof", request.proof)
      .add("signature", request.signature)
      .build();
}

DirectPairRequest decodeJson(const JsonReader& reader, JsonTag<DirectPairRequest>) {
  DirectPairRequest request;
  request.type = reader.decode<std::string>("type");
  request.pairingCode = reader.decode<std::string>("pairingCode");
  request.macDeviceID = reader.decode<std::string>("macDeviceID");
  request.deviceID = reader.decode<std::string>("deviceID");
  request.displayName = reader.decode<std::string>("displayName");
  // Platform goes through the strict decoder, unlike the plain strings around it.
  request.platform = decodeStrictPlatformKind(reader["platform"]);
  request.signingPublicKey = reader.decode<std::string>("signingPublicKey");
  request.agreementPublicKey = reader.decode<std::string>("agreementPublicKey");
  request.proof = reader.decode<std::string>("proof");
  request.signature = reader.decode<std::string>("signature");
  return request;
}

}  // namespace kestrova

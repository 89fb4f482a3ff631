/*
 * Builds the Mac's signed answer to a pair request and lets the phone verify it. The signature
 * covers the canonical text, which includes the digest of the request, so an answer is tied to the
 * one request it was made for. The phone calls verify() with the request it sent and the Mac's
 * identity public key; it returns normally on success and throws at the first failure.
 */
#include "core/pairing/DirectPairResponse.h"

#include <chrono>
#include <optional>

#include "core/pairing/DirectPairingProtocolError.h"
#include "core/transport/DirectMacIdentity.h"
#include "core/transport/DirectPairingLabels.h"
#include "platform/crypto/CryptoError.h"
#include "platform/encoding/Base64.h"
#include "platform/unicode/WhitespaceText.h"

namespace kestrova {
namespace {

using Error = DirectPairingProtocolError;

// Borrows the string's bytes, so the string must live until the view has been used.
ByteView responseBytesView(const std::string& text) {
  return ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

}  // namespace

// deviceID and the digest are taken from the request, which is what verify() later compares them
// with. The request is not validated here; that must happen before the call.
DirectPairResponse DirectPairResponse::makeSigned(const DirectPairRequest& request, const DeviceID& macDeviceID,
                                              std::string_view macDisplayName,
                                              const DirectTransportSessionID& sessionID, Date pairedAt,
                                              const P256PrivateKey& macIdentityKey) {
  DirectPairResponse response;
  response.type = std::string(messageType);
  response.status = std::string(pairedStatus);
  response.macDeviceID = macDeviceID.rawValue();
  response.macDisplayName = std::string(macDisplayName);
  response.deviceID = request.deviceID;
  response.sessionID = sessionID.rawValue();
  // The cast drops fractions of a second: 1000.9 s after the epoch is stored as 1000.
  response.pairedAt = std::chrono::duration_cast<std::chrono::seconds>(pairedAt.time_since_epoch()).count();
  response.requestDigest = request.requestDigestHex();
  response.macIdentityKeyID = DirectMacIdentity::keyID(macIdentityKey.publicKey().rawRepresentation());
  // Signing comes last because canonicalResponse() reads the fields set above; changing one of
  // those in the text afterwards would invalidate the signature.
  response.signature = Base64::encode(macIdentityKey.signature(responseBytesView(response.canonicalResponse())));
  return response;
}

// Uses the same layout as the request: the label, then seven values, each after a "\n". type,
// macIdentityKeyID and signature are not part of the text.
std::string DirectPairResponse::canonicalResponse() const {
  std::string text(DirectPairingLabels::response);
  // The number is rendered in decimal, so 1000 is signed as "1000"; the named string also gives
  // the loop's pointer something that outlives it.
  const std::string pairedAtText = std::to_string(pairedAt);
  for (const std::string* line : {&status, &macDeviceID, &macDisplayName, &deviceID, &sessionID, &pairedAtText, &requestDigest}) {
    text += '\n';
    text += *line;
  }
  return text;
}

// The signature is checked before the fields are compared with the request, so a mismatch error
// means the Mac's key did sign the answer, but for other values.
void DirectPairResponse::verify(const DirectPairRequest& request, ByteView macIdentityPublicKey) const {
  // A wrong status is reported as unsupportedType as well, carrying the type text.
  if (type != messageType || status != pairedStatus) throw Error::unsupportedType(type);
  std::optional<P256PublicKey> identityKey;
  // An unusable identity key, a signature that is not base64 and one that does not verify all
  // surface as invalidMacSignature.
  try {
    identityKey = DirectMacIdentity::signingPublicKey(macIdentityPublicKey);
  } catch (const CryptoError&) {
    throw Error::invalidMacSignature();
  }
  const auto der = Base64::decode(signature);
  if (!der || !identityKey->isValidSignature(*der, responseBytesView(canonicalResponse()))) throw Error::invalidMacSignature();
  if (macDeviceID != request.macDeviceID) throw Error::responseMismatch("macDeviceID");
  if (deviceID != request.deviceID) throw Error::responseMismatch("deviceID");
  // The digest extends the match to the fields not echoed in the answer: the phone's display name,
  // platform and both public keys.
  if (requestDigest != request.requestDigestHex()) throw Error::responseMismatch("requestDigest");
  if (WhitespaceText::isBlank(sessionID)) throw Error::invalidField("sessionID");
}

JsonValue encodeJson(const DirectPairResponse& response, const JsonFormat& format) {
  return JsonObjectBuilder(format)
      .add("type", response.type)
      .add("status", response.status)
      .add("macDeviceID", response.macDeviceID)
      .add("macDisplayName", response.macDisplayName)
      .add("deviceID", response.deviceID)
      .add("sessionID", response.sessionID)
      .add("pairedAt", response.pairedAt)
      .add("requestDigest", response.requestDigest)
      .add("macIdentityKeyID", response.macIdentityKeyID)
      .add("signature", response.signature)
      .build();
}

// Decoding only fills the fields; neither the signature nor the values are checked until verify()
// is called.
DirectPairResponse decodeJson(const JsonReader& reader, JsonTag<DirectPairResponse>) {
  DirectPairResponse response;
  response.type = reader.decode<std::string>("type");
  response.status = reader.decode<std::string>("status");
  response.macDeviceID = reader.decode<std::string>("macDeviceID");
  response.macDisplayName = reader.decode<std::string>("macDisplayName");
  response.deviceID = reader.decode<std::string>("deviceID");
  response.sessionID = reader.decode<std::string>("sessionID");
  response.pairedAt = reader.decode<std::int64_t>("pairedAt");
  response.requestDigest = reader.decode<std::string>("requestDigest");
  response.macIdentityKeyID = reader.decode<std::string>("macIdentityKeyID");
  response.signature = reader.decode<std::string>("signature");
  return response;
}

}  // namespace kestrova

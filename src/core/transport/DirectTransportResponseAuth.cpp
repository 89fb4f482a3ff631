/*
 * Signs sealed answers, checks those signatures and opens the answers. Signing and checking both
 * build their text through signatureInput and sealedDigest, so the two sides hash the same bytes
 * as long as only those functions define the format. The three opening methods follow one path:
 * derive the candidate keys, decode the envelope, verify it when the settings hold a Mac identity
 * key, then decrypt. They differ in which buffer holds the box and where the plaintext goes.
 */
#include "core/transport/DirectTransportResponseAuth.h"

#include <optional>
#include <string>

#include "core/transport/DirectMacIdentity.h"
#include "core/transport/DirectTransportBinaryEnvelope.h"
#include "core/transport/DirectTransportClientKeys.h"
#include "core/transport/DirectTransportCrypto.h"
#include "core/transport/DirectTransportCryptoError.h"
#include "core/transport/DirectTransportEnvelope.h"
#include "core/transport/DirectTransportLabels.h"
#include "platform/crypto/CryptoError.h"
#include "platform/encoding/Base64.h"
#include "platform/encoding/Hex.h"

namespace kestrova {
namespace {

// The newline goes in front of the line, so a text that starts with its label needs no special
// case for the first line or the last. An empty value still takes its place: "L" followed by "a"
// and "" gives "L\na\n".
void appendLine(std::string& text, std::string_view line) {
  text += '\n';
  text += line;
}

}  // namespace

Sha256::Digest DirectTransportResponseAuth::sealedDigest(const DirectTransportSealedMessage& message) {
  return sealedDigest(message, Sha256::hash(message.combinedSealedBox));
}

// The box enters as its hash, so this text stays short however large the box is. The order and
// encoding of the lines are part of what is signed; changing either makes earlier signatures fail.
// The key and the salt are raw bytes that may contain a newline, and Base64 keeps them from
// breaking the line structure.
Sha256::Digest DirectTransportResponseAuth::sealedDigest(const DirectTransportSealedMessage& message,
                                                         const Sha256::Digest& boxDigest) {
  std::string text(DirectTransportLabels::sealedDigest);
  appendLine(text, message.algorithm);
  appendLine(text, message.sessionID.rawValue());
  appendLine(text, message.senderDeviceID.rawValue());
  appendLine(text, message.recipientDeviceID.rawValue());
  appendLine(text, message.context.method);
  appendLine(text, message.context.path);
  appendLine(text, message.context.contentType);
  appendLine(text, std::to_string(message.context.sequenceNumber));
  appendLine(text, Base64::encode(message.senderEphemeralPublicKey));
  appendLine(text, Base64::encode(message.salt));
  appendLine(text, Hex::encode(boxDigest));
  return Sha256::hash(text);
}

// The sequence number comes from the request binding, while the one in the message's context is
// covered through the sealed digest. Content-Range and ETag keep their lines when empty: with
// neither present, the text ends in two newlines after the sealed digest.
Bytes DirectTransportResponseAuth::signatureInput(const DirectTransportRequestBinding& requestBinding,
                                                  const DirectTransportResponseMetadata& metadata,
                                                  const Sha256::Digest& sealedDigest) {
  std::string text(DirectTransportLabels::responseSignature);
  appendLine(text, Hex::encode(requestBinding.digest()));
  appendLine(text, std::to_string(metadata.statusCode));
  appendLine(text, std::to_string(requestBinding.sequenceNumber));
  appendLine(text, Hex::encode(sealedDigest));
  appendLine(text, metadata.contentRange);
  appendLine(text, metadata.etag);
  return bytesOf(text);
}

void DirectTransportResponseAuth::sign(DirectTransportSealedMessage& message,
                                       const DirectTransportRequestBinding& requestBinding,
                                       const DirectTransportResponseMetadata& metadata,
                                       const P256PrivateKey& macIdentityKey) {
  sign(message, Sha256::hash(message.combinedSealedBox), requestBinding, metadata, macIdentityKey);
}

// boxDigest must be the SHA-256 of this message's combinedSealedBox. It is not compared with the
// box here, so a digest of other bytes gives a signature that verify refuses once it hashes the
// real box.
void DirectTransportResponseAuth::sign(DirectTransportSealedMessage& message, const Sha256::Digest& boxDigest,
                                       const DirectTransportRequestBinding& requestBinding,
                                       const DirectTransportResponseMetadata& metadata,
                                       const P256PrivateKey& macIdentityKey) {
  message.envelopeVersion = DirectTransportEnvelope::version2;
  message.macIdentityKeyID = DirectMacIdentity::keyID(macIdentityKey.publicKey().rawRepresentation());
  // Dropped before the new signature is made, so that if signing throws, the message does not keep
  // an old signature beside the new version and key ID.
  message.macSignature.reset();
  message.macSignature = macIdentityKey.signature(signatureInput(requestBinding, metadata, sealedDigest(message, boxDigest)));
}

void DirectTransportResponseAuth::verify(const DirectTransportSealedMessage& message,
                                         const DirectTransportRequestBinding& requestBinding,
                                         const DirectTransportResponseMetadata& metadata,
                                         ByteView macIdentityPublicKey) {
  verify(message, Sha256::hash(message.combinedSealedBox), requestBinding, metadata, macIdentityPublicKey);
}

void DirectTransportResponseAuth::verify(const DirectTransportSealedMessage& message, const Sha256::Digest& boxDigest,
                                         const DirectTransportRequestBinding& requestBinding,
                                         const DirectTransportResponseMetadata& metadata,
                                         ByteView macIdentityPublicKey) {
  // Declared outside the try block because the parsed key is needed for both the key ID and the
  // signature check. Only a CryptoError from parsing is translated; other exceptions pass through.
  std::optional<P256PublicKey> pinned;
  try {
    pinned = DirectMacIdentity::signingPublicKey(macIdentityPublicKey);
  } catch (const CryptoError&) {
    throw DirectTransportCryptoError::invalidMacIdentityPublicKey();
  }
  // The version is optional, and an unset one also compares unequal to version2. A message with a
  // signature but another version, or none, is therefore refused here.
  if (message.envelopeVersion != DirectTransportEnvelope::version2 || !message.macSignature ||
      message.macSignature->empty()) {
    throw DirectTransportCryptoError::missingMacSignature(message.sessionID);
  }
  // The ID of the raw form taken from the parsed key, so a pin stored as X9.63 names the same key.
  const std::string pinnedKeyID = DirectMacIdentity::keyID(pinned->rawRepresentation());
  // An absent ID passes, because the signature check below decides in any case. An ID that differs
  // gives a more exact error than a failed signature would.
  if (message.macIdentityKeyID && *message.macIdentityKeyID != pinnedKeyID) {
    throw DirectTransportCryptoError::macIdentityKeyMismatch(pinnedKeyID, *message.macIdentityKeyID);
  }
  // The key accepts DER only, so a bare r ‖ s signature fails here too.
  if (!pinned->isValidSignature(*message.macSignature,
                                signatureInput(requestBinding, metadata, sealedDigest(message, boxDigest)))) {
    throw DirectTransportCryptoError::invalidMacSignature(message.sessionID);
  }
}

Bytes DirectTransportResponseAuth::openResponse(ByteView body, const DirectTransportResponseMetadata& metadata,
                                                const DirectTransportRequestBinding& requestBinding,
                                                const DirectTransportMessageContext& expectedContext,
                                                const DirectLanEncryptedTransportConfig& encryptedTransport,
                                                DirectTransportEnvelopeEncoding encoding) {
  // Derived before the body is decoded, so an unusable stored key is reported ahead of a malformed
  // envelope.
  const auto candidates =
      DirectTransportClientKeys::responseKeyCandidates(encryptedTransport.clientPrivateKeyRawRepresentation);
  const DirectTransportSealedMessage message = DirectTransportCrypto::decodeEnvelope(body, encoding);
  if (encryptedTransport.macIdentityPublicKeyRawRepresentation) {
    verify(message, requestBinding, metadata, *encryptedTransport.macIdentityPublicKeyRawRepresentation);
  }
  return DirectTransportCrypto::open(message, candidates, encryptedTransport.sessionID, encryptedTransport.macDeviceID,
                                     encryptedTransport.clientDeviceID, expectedContext);
}

void DirectTransportResponseAuth::openResponseInto(Bytes& body, const DirectTransportResponseMetadata& metadata,
                                                   const DirectTransportRequestBinding& requestBinding,
                                                   const DirectTransportMessageContext& expectedContext,
                                                   const DirectLanEncryptedTransportConfig& encryptedTransport,
                                                   DirectTransportEnvelopeEncoding encoding, Bytes& plaintext) {
  const auto candidates =
      DirectTransportClientKeys::responseKeyCandidates(encryptedTransport.clientPrivateKeyRawRepresentation);
  std::optional<DirectTransportSealedMessage> message;
  if (encoding == DirectTransportEnvelopeEncoding::binary) {
    message.emplace(DirectTransportBinaryEnvelope::decodeTakingOver(body));
  } else {
    message.emplace(DirectTransportCrypto::decodeEnvelope(body, encoding));
    // The decoded message stands on its own from here, so the encoded text is dropped before the
    // answer is opened.
    body.clear();
  }
  // Whatever happens below, the box's buffer goes back to the caller for the next answer.
  struct GiveBack {
    Bytes& body;
    // Refers to the box inside message. The guard is declared after message and so destroyed
    // before it, which means the box still exists when the destructor runs; swapping the two
    // declarations would break that.
    Bytes& box;
    ~GiveBack() {
      // Keeps the larger of the two buffers. If decoding left body with capacity 0 and the box has
      // 4096, the box's buffer moves back; if body still has 5600 from an encoded text, it keeps
      // its own. The destructor also runs when verify or openInto throws.
      if (body.capacity() < box.capacity()) body = std::move(box);
      body.clear();
    }
  } giveBack{body, message->combinedSealedBox};
  if (encryptedTransport.macIdentityPublicKeyRawRepresentation) {
    verify(*message, requestBinding, metadata, *encryptedTransport.macIdentityPublicKeyRawRepresentation);
  }
  DirectTransportCrypto::openInto(*message, message->combinedSealedBox, candidates, encryptedTransport.sessionID,
                                  encryptedTransport.macDeviceID, encryptedTransport.clientDeviceID, expectedContext,
                                  plaintext);
}

ByteView DirectTransportResponseAuth::openBinaryResponseInPlace(Bytes& body, const DirectTransportResponseMetadata& metadata,
                                                               const DirectTransportRequestBinding& requestBinding,
                                                               const DirectTransportMessageContext& expectedContext,
                                                               const DirectLanEncryptedTransportConfig& encryptedTransport) {
  const auto candidates =
      DirectTransportClientKeys::responseKeyCandidates(encryptedTransport.clientPrivateKeyRawRepresentation);
  ByteView box;
  // box is a view into body, not a copy, so body must not be resized or reassigned between here
  // and the opening.
  const auto message = DirectTransportBinaryEnvelope::decodeLeavingBox(body, box);
  if (encryptedTransport.macIdentityPublicKeyRawRepresentation) {
    // Uses the overload that takes a digest, because the box lies in body. The hash has to be
    // taken before openInPlace, which overwrites those bytes with the plaintext.
    verify(message, Sha256::hash(box), requestBinding, metadata, *encryptedTransport.macIdentityPublicKeyRawRepresentation);
  }
  // box is a read-only view, so the same bytes are reached again through body's writable pointer.
  // A box of 1000 bytes that starts 200 bytes into body gives a span over positions 200 to 1199.
  const std::span<std::uint8_t> boxInBody(body.data() + (box.data() - body.data()), box.size());
  return DirectTransportCrypto::openInPlace(message, boxInBody, candidates, encryptedTransport.sessionID,
                                            encryptedTransport.macDeviceID, encryptedTransport.clientDeviceID,
                                            expectedContext);
}

}  // namespace kestrova

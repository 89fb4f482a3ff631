/*
 * Seals messages to a recipient's P-256 public key and opens them again, using a one-off key pair,
 * HKDF-SHA256 and AES-GCM. Sealing draws an ephemeral key and a salt, derives the message key in
 * messageKeys, encrypts, and puts the public half and the salt into the message. Opening first
 * compares the header with what the caller expects, then repeats the derivation with the private
 * key and checks the tag. Both directions build the same binding text from the header fields, so a
 * changed field makes decryption fail. The functions share no mutable state; the variants differ
 * in where the plaintext and box live and how many private keys are tried.
 */
#include "core/transport/DirectTransportCrypto.h"

#include <string>

#include "core/transport/DirectTransportBinaryEnvelope.h"
#include "core/transport/DirectTransportCryptoError.h"
#include "core/transport/DirectTransportPublicKey.h"
#include "platform/crypto/AesGcm.h"
#include "platform/crypto/CryptoError.h"
#include "platform/crypto/Hkdf.h"
#include "platform/crypto/SecureRandom.h"
#include "platform/diagnostics/Precondition.h"
#include "platform/json/Json.h"

namespace kestrova {
namespace {

// The salt is drawn anew for each message and travels in the envelope, because the opener needs it
// to derive the same key.
constexpr std::size_t kSaltSize = 16;

// Compact, members in field order; key order and "/" escaping mean nothing to readers.
const JsonFormat kEnvelopeJsonFormat{.sortedKeys = false};

// Joins the header fields into the text that serves both as HKDF info and as the data AES-GCM
// authenticates. For algorithm "A", session "s1", sender "phone", recipient "mac", POST, "/v1/x",
// "text/plain" and sequence number 7 it is "A\ns1\nphone\nmac\nPOST\n/v1/x\ntext/plain\n7", with
// no newline at the end. Both sides must build it byte for byte alike, so a change to the order or
// the separators makes messages from the other side unreadable.
Bytes bindingText(std::string_view algorithm, const DirectTransportSessionID& sessionID, const DeviceID& sender,
                  const DeviceID& recipient, const DirectTransportMessageContext& context) {
  std::string text;
  // The extra 32 bytes cover the seven newlines and the at most 20 digits of a 64-bit number, 27
  // in all, so the appends below do not reallocate.
  text.reserve(algorithm.size() + sessionID.rawValue().size() + sender.rawValue().size() +
               recipient.rawValue().size() + context.method.size() + context.path.size() +
               context.contentType.size() + 32);
  text.append(algorithm).append("\n");
  text.append(sessionID.rawValue()).append("\n");
  text.append(sender.rawValue()).append("\n");
  text.append(recipient.rawValue()).append("\n");
  text.append(context.method).append("\n");
  text.append(context.path).append("\n");
  text.append(context.contentType).append("\n");
  text.append(std::to_string(context.sequenceNumber));
  return bytesOf(text);
}

// The sender calls this with the ephemeral private key and the recipient's public key, the opener
// with its own private key and the ephemeral public key. Diffie-Hellman gives both the same
// secret, and with equal salt and binding HKDF then gives the same AES key.
Bytes messageKey(const P256PrivateKey& privateKey, const P256PublicKey& peer, ByteView salt, ByteView binding) {
  const Bytes sharedSecret = privateKey.sharedSecret(peer);
  return Hkdf::sha256(sharedSecret, salt, binding, AesGcm::keySize);
}

// `failure` names the error to build for an unreadable key, so the caller learns whether the
// recipient's key or the message's ephemeral key was at fault. It is a function pointer so that
// the error is made only when needed.
P256PublicKey readPublicKey(ByteView bytes, DirectTransportCryptoError (*failure)()) {
  try {
    return DirectTransportPublicKey::read(bytes);
  } catch (const CryptoError& error) {
    // Only a bad public key is translated; other crypto failures pass through unchanged, since
    // they say nothing about the peer's bytes.
    if (error.errorCase() != CryptoError::Case::invalidPublicKey) throw;
    throw failure();
  }
}

}  // namespace

DirectTransportSealedMessage DirectTransportCrypto::sealMessage(ByteView plaintext,
                                                                const DirectTransportSessionID& sessionID,
                                                                const DeviceID& senderDeviceID,
                                                                const DeviceID& recipientDeviceID,
                                                                ByteView recipientPublicKey,
                                                                const DirectTransportMessageContext& context) {
  return sealed(plaintext, sessionID, senderDeviceID, recipientDeviceID, recipientPublicKey, context, nullptr);
}

DirectTransportSealedMessage DirectTransportCrypto::sealMessage(ByteView plaintext,
                                                                const DirectTransportSessionID& sessionID,
                                                                const DeviceID& senderDeviceID,
                                                                const DeviceID& recipientDeviceID,
                                                                ByteView recipientPublicKey,
                                                                const DirectTransportMessageContext& context,
                                                                Sha256* boxHash) {
  // A null hash would silently select the unhashed path in sealed(), so this overload refuses it;
  // callers without a hash use the overload above.
  KESTROVA_PRECONDITION(boxHash != nullptr, "a hash to feed");
  return sealed(plaintext, sessionID, senderDeviceID, recipientDeviceID, recipientPublicKey, context, boxHash);
}

// Common body of both sealMessage overloads: derives fresh keys, encrypts under a random nonce and
// assembles the message. The nonce is not stored as a field of its own, because it is part of the
// combined box.
DirectTransportSealedMessage DirectTransportCrypto::sealed(ByteView plaintext, const DirectTransportSessionID& sessionID,
                                                           const DeviceID& senderDeviceID,
                                                           const DeviceID& recipientDeviceID,
                                                           ByteView recipientPublicKey,
                                                           const DirectTransportMessageContext& context,
                                                           Sha256* boxHash) {
  MessageKeys keys = messageKeys(recipientPublicKey, sessionID, senderDeviceID, recipientDeviceID, context);
  std::uint8_t nonce[AesGcm::nonceSize];
  SecureRandom::fill(nonce, AesGcm::nonceSize);
  const ByteView nonceView(nonce, AesGcm::nonceSize);
  // The header is not encrypted; passing keys.binding as authenticated data ties it to the box, so
  // the opener has to present the same fields.
  Bytes box = boxHash != nullptr ? AesGcm::seal(keys.key, nonceView, plaintext, keys.binding, boxHash)
                                 : AesGcm::seal(keys.key, nonceView, plaintext, keys.binding);
  return DirectTransportSealedMessage(std::string(algorithm), sessionID, senderDeviceID, recipientDeviceID, context,
                                      keys.ephemeralPublicKey, std::move(keys.salt), std::move(box));
}

// Makes everything one message needs apart from the nonce. Two calls with identical arguments
// still give different keys, because the ephemeral key and the salt are new each time, so the
// result must not be reused for a second message.
DirectTransportCrypto::MessageKeys DirectTransportCrypto::messageKeys(ByteView recipientPublicKey,
                                                                      const DirectTransportSessionID& sessionID,
                                                                      const DeviceID& senderDeviceID,
                                                                      const DeviceID& recipientDeviceID,
                                                                      const DirectTransportMessageContext& context) {
  // The recipient's key is read first, so an unusable one is reported before any key or salt is
  // generated.
  const P256PublicKey recipientKey =
      readPublicKey(recipientPublicKey, &DirectTransportCryptoError::invalidRecipientPublicKey);
  const P256PrivateKey ephemeralKey = P256PrivateKey::generate();
  MessageKeys keys;
  keys.salt = SecureRandom::bytes(kSaltSize);
  // Uses the class's own algorithm name, the same one the sealing functions write into the
  // message. The opener builds its text from message.algorithm, so the two have to stay equal.
  keys.binding = bindingText(algorithm, sessionID, senderDeviceID, recipientDeviceID, context);
  keys.key = messageKey(ephemeralKey, recipientKey, keys.salt, keys.binding);
  // Only the public half leaves this function. The ephemeral private key ends with this call, so
  // the sender cannot derive the message key again later from what the message holds.
  keys.ephemeralPublicKey = ephemeralKey.publicKey().rawRepresentation();
  return keys;
}

// Encrypts inside the caller's buffer, so a large plaintext needs no second one. The result
// carries the nonce and the tag separately, and the caller has to send nonce, ciphertext and tag
// in that order to form the box that the opening functions expect.
DirectTransportCrypto::SealedInPlace DirectTransportCrypto::sealMessageInPlace(
    std::span<std::uint8_t> plaintext, const DirectTransportSessionID& sessionID, const DeviceID& senderDeviceID,
    const DeviceID& recipientDeviceID, ByteView recipientPublicKey, const DirectTransportMessageContext& context,
    Sha256* boxHash) {
  MessageKeys keys = messageKeys(recipientPublicKey, sessionID, senderDeviceID, recipientDeviceID, context);
  std::array<std::uint8_t, AesGcm::nonceSize> nonce{};
  SecureRandom::fill(nonce.data(), nonce.size());
  const auto tag = AesGcm::sealInPlace(keys.key, ByteView(nonce.data(), nonce.size()), plaintext, keys.binding, boxHash);
  // The constructor takes no message without a box: a stand-in, dropped at once.
  DirectTransportSealedMessage message(std::string(algorithm), sessionID, senderDeviceID, recipientDeviceID, context,
                                       std::move(keys.ephemeralPublicKey), std::move(keys.salt), Bytes(1));
  // The returned message has an empty box, so encode it with the encodeHeader overload that takes
  // a box length, not with encode(), which would write a length of 0.
  message.combinedSealedBox.clear();
  // The last value is the length of the whole box: a plaintext of 1000 bytes gives 1000 plus
  // AesGcm::overhead, the room for nonce and tag.
  return {std::move(message), nonce, tag, plaintext.size() + AesGcm::overhead};
}

// Seals and serialises in one step, with the default encoding of encodeEnvelope. The open()
// overloads that take bytes use decodeEnvelope's default, so the two defaults have to agree.
Bytes DirectTransportCrypto::seal(ByteView plaintext, const DirectTransportSessionID& sessionID,
                                  const DeviceID& senderDeviceID, const DeviceID& recipientDeviceID,
                                  ByteView recipientPublicKey, const DirectTransportMessageContext& context) {
  return encodeEnvelope(
      sealMessage(plaintext, sessionID, senderDeviceID, recipientDeviceID, recipientPublicKey, context));
}

Bytes DirectTransportCrypto::encodeEnvelope(const DirectTransportSealedMessage& message,
                                            DirectTransportEnvelopeEncoding encoding) {
  if (encoding == DirectTransportEnvelopeEncoding::binary) return DirectTransportBinaryEnvelope::encode(message);
  return bytesOf(Json::encode(message, kEnvelopeJsonFormat));
}

DirectTransportSealedMessage DirectTransportCrypto::decodeEnvelope(ByteView bytes,
                                                                   DirectTransportEnvelopeEncoding encoding) {
  if (encoding == DirectTransportEnvelopeEncoding::binary) return DirectTransportBinaryEnvelope::decode(bytes);
  try {
    DirectTransportSealedMessage message = Json::decode<DirectTransportSealedMessage>(viewOf(bytes), kEnvelopeJsonFormat);
    const auto& context = message.context;
    // The JSON branch checks these context fields itself, while the binary decoder has its own
    // checks. A path such as "v1/x" without the leading slash is refused in both forms.
    if (context.method.empty() || context.contentType.empty() || !context.path.starts_with('/')) {
      throw DirectTransportCryptoError::malformedEnvelope();
    }
    return message;
  } catch (const JsonError&) {
    // The parser's own description is dropped: every unreadable envelope is reported alike.
    throw DirectTransportCryptoError::malformedEnvelope();
  }
}

// Opens with a single key. Header mismatches and an unreadable ephemeral key are thrown by
// openingKey before any decryption. A box that fails its tag gives authenticationFailed, whether
// the key was wrong or the bytes were changed, since AES-GCM cannot tell these apart.
Bytes DirectTransportCrypto::open(const DirectTransportSealedMessage& message, const P256PrivateKey& privateKey,
                                  const DirectTransportSessionID& expectedSessionID,
                                  const DeviceID& expectedSenderDeviceID, const DeviceID& expectedRecipientDeviceID,
                                  const DirectTransportMessageContext& expectedContext) {
  const auto opening =
      openingKey(message, privateKey, expectedSessionID, expectedSenderDeviceID, expectedRecipientDeviceID, expectedContext);
  auto plaintext = AesGcm::open(opening.key, message.combinedSealedBox, opening.binding);
  if (!plaintext) throw DirectTransportCryptoError::authenticationFailed(expectedSessionID);
  return std::move(*plaintext);
}

// Checks the header and derives the key and binding without touching the box, so the decryption
// itself is left to the caller. A returned key does not yet prove that the message is genuine;
// only a matching tag does.
DirectTransportCrypto::OpeningKey DirectTransportCrypto::openingKey(const DirectTransportSealedMessage& message,
                                                                    const P256PrivateKey& privateKey,
                                                                    const DirectTransportSessionID& expectedSessionID,
                                                                    const DeviceID& expectedSenderDeviceID,
                                                                    const DeviceID& expectedRecipientDeviceID,
                                                                    const DirectTransportMessageContext& expectedContext) {
  checkHeader(message, expectedSessionID, expectedSenderDeviceID, expectedRecipientDeviceID, expectedContext);
  const P256PublicKey ephemeralKey =
      readPublicKey(message.senderEphemeralPublicKey, &DirectTransportCryptoError::invalidEphemeralPublicKey);
  OpeningKey opening;
  // Built from the message's own fields, which checkHeader has just matched against the expected
  // ones. Moving this before the check would derive a key for a header the caller never asked for.
  opening.binding = bindingText(message.algorithm, message.sessionID, message.senderDeviceID,
                                message.recipientDeviceID, message.context);
  opening.key = messageKey(privateKey, ephemeralKey, message.salt, opening.binding);
  return opening;
}

// Compares the header with the caller's expectations in a fixed order and throws for the first
// difference: a message with both a wrong session and a wrong sender is reported as a session
// mismatch. It runs before the public key is read and any secret is derived, so a misdirected
// message costs little. Passing proves only that the fields are the expected ones, not who wrote
// them.
void DirectTransportCrypto::checkHeader(const DirectTransportSealedMessage& message,
                                        const DirectTransportSessionID& expectedSessionID,
                                        const DeviceID& expectedSenderDeviceID,
                                        const DeviceID& expectedRecipientDeviceID,
                                        const DirectTransportMessageContext& expectedContext) {
  if (message.algorithm != algorithm) throw DirectTransportCryptoError::unsupportedAlgorithm(message.algorithm);
  if (message.sessionID != expectedSessionID) {
    throw DirectTransportCryptoError::sessionMismatch(expectedSessionID, message.sessionID);
  }
  if (message.senderDeviceID != expectedSenderDeviceID) {
    throw DirectTransportCryptoError::senderDeviceMismatch(expectedSenderDeviceID, message.senderDeviceID);
  }
  if (message.recipientDeviceID != expectedRecipientDeviceID) {
    throw DirectTransportCryptoError::recipientDeviceMismatch(expectedRecipientDeviceID, message.recipientDeviceID);
  }
  if (message.context != expectedContext) {
    throw DirectTransportCryptoError::contextMismatch(expectedContext, message.context);
  }
}

// Opens a box kept apart from the message, such as the view that decodeLeavingBox returns, so
// message.combinedSealedBox is not read. The header check, the ephemeral key and the binding do
// not depend on the private key and are done once; only the agreement and decryption repeat for
// each candidate.
void DirectTransportCrypto::openInto(const DirectTransportSealedMessage& message, ByteView box,
                                     const std::vector<P256PrivateKey>& candidateKeys,
                                     const DirectTransportSessionID& expectedSessionID,
                                     const DeviceID& expectedSenderDeviceID, const DeviceID& expectedRecipientDeviceID,
                                     const DirectTransportMessageContext& expectedContext, Bytes& plaintext) {
  checkHeader(message, expectedSessionID, expectedSenderDeviceID, expectedRecipientDeviceID, expectedContext);
  const P256PublicKey ephemeralKey =
      readPublicKey(message.senderEphemeralPublicKey, &DirectTransportCryptoError::invalidEphemeralPublicKey);
  const Bytes binding = bindingText(message.algorithm, message.sessionID, message.senderDeviceID,
                                    message.recipientDeviceID, message.context);
  for (const auto& privateKey : candidateKeys) {
    const Bytes key = messageKey(privateKey, ephemeralKey, message.salt, binding);
    // A false result means this key did not fit, so the next one is tried. With the candidates
    // {derived, stored}, a message sealed to the stored key fails once and opens on the second
    // round.
    if (AesGcm::openInto(key, box, binding, plaintext)) return;
  }
  // Also reached when the candidate list is empty, so having no key is reported like having only
  // wrong ones.
  throw DirectTransportCryptoError::authenticationFailed(expectedSessionID);
}

// Decrypts inside the caller's box and returns a view into it, so the view is valid only while
// that buffer lives and is not changed. The box comes from the argument, not from the message.
ByteView DirectTransportCrypto::openInPlace(const DirectTransportSealedMessage& message, std::span<std::uint8_t> box,
                                           const std::vector<P256PrivateKey>& candidateKeys,
                                           const DirectTransportSessionID& expectedSessionID,
                                           const DeviceID& expectedSenderDeviceID,
                                           const DeviceID& expectedRecipientDeviceID,
                                           const DirectTransportMessageContext& expectedContext) {
  checkHeader(message, expectedSessionID, expectedSenderDeviceID, expectedRecipientDeviceID, expectedContext);
  const P256PublicKey ephemeralKey =
      readPublicKey(message.senderEphemeralPublicKey, &DirectTransportCryptoError::invalidEphemeralPublicKey);
  const Bytes binding = bindingText(message.algorithm, message.sessionID, message.senderDeviceID,
                                    message.recipientDeviceID, message.context);
  for (const auto& privateKey : candidateKeys) {
    const Bytes key = messageKey(privateKey, ephemeralKey, message.salt, binding);
    // The next candidate is tried on the same buffer, so this loop relies on openInPlace leaving
    // the ciphertext intact when it returns false. On success the view skips the nonce at the
    // front and leaves out the tag at the end.
    if (AesGcm::openInPlace(key, box, binding)) return box.subspan(AesGcm::nonceSize, box.size() - AesGcm::overhead);
  }
  throw DirectTransportCryptoError::authenticationFailed(expectedSessionID);
}

// Tries the keys in order through the single-key open(), each attempt repeating the header check
// and the derivation. The first key that authenticates ends the loop, so put the likeliest one
// first.
Bytes DirectTransportCrypto::open(const DirectTransportSealedMessage& message,
                                  const std::vector<P256PrivateKey>& candidateKeys,
                                  const DirectTransportSessionID& expectedSessionID,
                                  const DeviceID& expectedSenderDeviceID, const DeviceID& expectedRecipientDeviceID,
                                  const DirectTransportMessageContext& expectedContext) {
  for (const auto& key : candidateKeys) {
    try {
      return open(message, key, expectedSessionID, expectedSenderDeviceID, expectedRecipientDeviceID,
                  expectedContext);
    } catch (const DirectTransportCryptoError& error) {
      // Only a failed tag can turn out differently with another key. A wrong session, sender,
      // recipient or context, or a bad ephemeral key, would fail the same way each time and is
      // passed on at once.
      if (error.errorCase() != DirectTransportCryptoError::Case::authenticationFailed) throw;
    }
  }
  throw DirectTransportCryptoError::authenticationFailed(expectedSessionID);
}

Bytes DirectTransportCrypto::open(ByteView sealedMessage, const P256PrivateKey& privateKey,
                                  const DirectTransportSessionID& expectedSessionID,
                                  const DeviceID& expectedSenderDeviceID, const DeviceID& expectedRecipientDeviceID,
                                  const DirectTransportMessageContext& expectedContext) {
  return open(decodeEnvelope(sealedMessage), privateKey, expectedSessionID, expectedSenderDeviceID,
              expectedRecipientDeviceID, expectedContext);
}

// The envelope is decoded once, before the first key is tried, so malformed bytes are reported as
// such even when the candidate list is empty.
Bytes DirectTransportCrypto::open(ByteView sealedMessage, const std::vector<P256PrivateKey>& candidateKeys,
                                  const DirectTransportSessionID& expectedSessionID,
                                  const DeviceID& expectedSenderDeviceID, const DeviceID& expectedRecipientDeviceID,
                                  const DirectTransportMessageContext& expectedContext) {
  return open(decodeEnvelope(sealedMessage), candidateKeys, expectedSessionID, expectedSenderDeviceID,
              expectedRecipientDeviceID, expectedContext);
}

}  // namespace kestrova

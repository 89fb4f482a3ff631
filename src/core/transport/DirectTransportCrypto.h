#pragma once

#include <array>
#include <span>
#include <string_view>
#include <vector>

#include "core/records/Identifier.h"
#include "core/transport/DirectTransportEnvelopeEncoding.h"
#include "core/transport/DirectTransportMessageContext.h"
#include "core/transport/DirectTransportSealedMessage.h"
#include "core/transport/DirectTransportSessionID.h"
#include "platform/crypto/AesGcm.h"
#include "platform/crypto/P256PrivateKey.h"
#include "platform/encoding/Bytes.h"

namespace kestrova {

class Sha256;

// Seals a body to a peer's P-256 key and opens what a peer sealed. Each seal draws a fresh
// ephemeral key, salt and nonce: ECDH with the recipient key, HKDF-SHA256 over the shared secret
// with the salt and the binding text as info, AES-256-GCM with the binding text as additional data.
// The binding text is eight lines joined by "\n" (no final one): algorithm, session ID, sender,
// recipient, method, path, content type, sequence number in decimal. So an envelope moved to
// another session, device pair or request does not open. No state: safe from any thread.
//
// Every failure is a DirectTransportCryptoError, except a CryptoError(libraryFailure) should the
// library refuse an operation on valid keys.
class DirectTransportCrypto {
 public:
  static constexpr std::string_view algorithm = "P256.KeyAgreement.HKDF-SHA256.AES-GCM.256.DirectTransport.v1";

  // recipientPublicKey: 64-byte raw or 65-byte X9.63 (else invalidRecipientPublicKey). The result is
  // a version-1 envelope: the three optional fields absent.
  static DirectTransportSealedMessage sealMessage(ByteView plaintext, const DirectTransportSessionID& sessionID,
                                                  const DeviceID& senderDeviceID, const DeviceID& recipientDeviceID,
                                                  ByteView recipientPublicKey,
                                                  const DirectTransportMessageContext& context);
  // sealMessage, with every byte of the box fed to `boxHash` as it is sealed (for the answer
  // signature's digest of the box, taken in the same pass). Precondition: boxHash is not null.
  static DirectTransportSealedMessage sealMessage(ByteView plaintext, const DirectTransportSessionID& sessionID,
                                                  const DeviceID& senderDeviceID, const DeviceID& recipientDeviceID,
                                                  ByteView recipientPublicKey,
                                                  const DirectTransportMessageContext& context, Sha256* boxHash);
  // A message sealed where its plaintext lay: the box is nonce ‖ the plaintext's own bytes, now the
  // ciphertext ‖ tag, never gathered into one buffer. The message holds every field but the box.
  struct SealedInPlace {
    DirectTransportSealedMessage message;
    std::array<std::uint8_t, AesGcm::nonceSize> nonce;
    std::array<std::uint8_t, AesGcm::tagSize> tag;
    std::size_t boxSize = 0;
  };
  // sealMessage over `plaintext` where it lies (`boxHash`, when given, fed the box in order).
  static SealedInPlace sealMessageInPlace(std::span<std::uint8_t> plaintext, const DirectTransportSessionID& sessionID,
                                          const DeviceID& senderDeviceID, const DeviceID& recipientDeviceID,
                                          ByteView recipientPublicKey, const DirectTransportMessageContext& context,
                                          Sha256* boxHash = nullptr);
  // sealMessage, then the JSON form.
  static Bytes seal(ByteView plaintext, const DirectTransportSessionID& sessionID, const DeviceID& senderDeviceID,
                    const DeviceID& recipientDeviceID, ByteView recipientPublicKey,
                    const DirectTransportMessageContext& context);

  // The JSON form (compact, byte fields in standard base64) or the binary form. Encoding a message
  // that came from sealMessage never fails; the binary form refuses oversized fields.
  static Bytes encodeEnvelope(const DirectTransportSealedMessage& message,
                              DirectTransportEnvelopeEncoding encoding = DirectTransportEnvelopeEncoding::json);

  // Any failure to read the form, or a message without its required content (non-empty algorithm,
  // method, content type, ephemeral key, salt and box; a path beginning with "/"), is
  // malformedEnvelope. The JSON form keeps the method as sent; the binary form requires upper case.
  static DirectTransportSealedMessage decodeEnvelope(
      ByteView bytes, DirectTransportEnvelopeEncoding encoding = DirectTransportEnvelopeEncoding::json);

  // Checks, first failure decides, nothing decrypted before the last: algorithm
  // (unsupportedAlgorithm), session, sender, recipient (the three mismatches), context in all four
  // fields (contextMismatch), ephemeral key (invalidEphemeralPublicKey); then a box that is too short
  // or does not authenticate is authenticationFailed naming expectedSessionID. The optional fields
  // play no part.
  static Bytes open(const DirectTransportSealedMessage& message, const P256PrivateKey& privateKey,
                    const DirectTransportSessionID& expectedSessionID, const DeviceID& expectedSenderDeviceID,
                    const DeviceID& expectedRecipientDeviceID, const DirectTransportMessageContext& expectedContext);

  // What open() derives before it reads the box, after the same checks: the key and the additional
  // data the box opens under (the message's own box is not read). Throws what open() throws before
  // it decrypts.
  struct OpeningKey {
    Bytes key;
    Bytes binding;
  };
  static OpeningKey openingKey(const DirectTransportSealedMessage& message, const P256PrivateKey& privateKey,
                               const DirectTransportSessionID& expectedSessionID, const DeviceID& expectedSenderDeviceID,
                               const DeviceID& expectedRecipientDeviceID,
                               const DirectTransportMessageContext& expectedContext);

  // Tries the keys in order. authenticationFailed moves on to the next key; any other error is
  // thrown at once. An empty list, or every key failing, is authenticationFailed(expectedSessionID).
  static Bytes open(const DirectTransportSealedMessage& message, const std::vector<P256PrivateKey>& candidateKeys,
                    const DirectTransportSessionID& expectedSessionID, const DeviceID& expectedSenderDeviceID,
                    const DeviceID& expectedRecipientDeviceID, const DirectTransportMessageContext& expectedContext);
  // The same, with the box given apart from the message (whose own box is then not read), opened
  // into `plaintext`: a buffer reused from one answer to the next is written over, not cleared.
  static void openInto(const DirectTransportSealedMessage& message, ByteView box,
                       const std::vector<P256PrivateKey>& candidateKeys, const DirectTransportSessionID& expectedSessionID,
                       const DeviceID& expectedSenderDeviceID, const DeviceID& expectedRecipientDeviceID,
                       const DirectTransportMessageContext& expectedContext, Bytes& plaintext);
  // The same, opened where the box lies: returns the plaintext, which has replaced the ciphertext
  // inside `box`. A key that fails leaves the box as it was for the next one.
  static ByteView openInPlace(const DirectTransportSealedMessage& message, std::span<std::uint8_t> box,
                              const std::vector<P256PrivateKey>& candidateKeys,
                              const DirectTransportSessionID& expectedSessionID, const DeviceID& expectedSenderDeviceID,
                              const DeviceID& expectedRecipientDeviceID,
                              const DirectTransportMessageContext& expectedContext);

  // The same, from an envelope in the JSON form.
  static Bytes open(ByteView sealedMessage, const P256PrivateKey& privateKey,
                    const DirectTransportSessionID& expectedSessionID, const DeviceID& expectedSenderDeviceID,
                    const DeviceID& expectedRecipientDeviceID, const DirectTransportMessageContext& expectedContext);
  static Bytes open(ByteView sealedMessage, const std::vector<P256PrivateKey>& candidateKeys,
                    const DirectTransportSessionID& expectedSessionID, const DeviceID& expectedSenderDeviceID,
                    const DeviceID& expectedRecipientDeviceID, const DirectTransportMessageContext& expectedContext);

 private:
  // What sealing one message needs besides the cipher: a fresh ephemeral key agreed with the
  // recipient's (its public half goes in the message), a fresh salt, the binding text and the key.
  struct MessageKeys {
    Bytes ephemeralPublicKey;
    Bytes salt;
    Bytes binding;
    Bytes key;
  };
  static MessageKeys messageKeys(ByteView recipientPublicKey, const DirectTransportSessionID& sessionID,
                                 const DeviceID& senderDeviceID, const DeviceID& recipientDeviceID,
                                 const DirectTransportMessageContext& context);
  static DirectTransportSealedMessage sealed(ByteView plaintext, const DirectTransportSessionID& sessionID,
                                             const DeviceID& senderDeviceID, const DeviceID& recipientDeviceID,
                                             ByteView recipientPublicKey, const DirectTransportMessageContext& context,
                                             Sha256* boxHash);
  // The checks of open() before the ephemeral key, first failure decides.
  static void checkHeader(const DirectTransportSealedMessage& message, const DirectTransportSessionID& expectedSessionID,
                          const DeviceID& expectedSenderDeviceID, const DeviceID& expectedRecipientDeviceID,
                          const DirectTransportMessageContext& expectedContext);
};

}  // namespace kestrova

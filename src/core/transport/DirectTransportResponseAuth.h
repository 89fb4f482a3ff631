#pragma once

#include "core/transport/DirectLanEncryptedTransportConfig.h"
#include "core/transport/DirectTransportEnvelopeEncoding.h"
#include "core/transport/DirectTransportMessageContext.h"
#include "core/transport/DirectTransportRequestBinding.h"
#include "core/transport/DirectTransportResponseMetadata.h"
#include "core/transport/DirectTransportSealedMessage.h"
#include "platform/crypto/P256PrivateKey.h"
#include "platform/crypto/Sha256.h"
#include "platform/encoding/Bytes.h"

namespace kestrova {

// The Mac's signature over a sealed answer (envelope version 2). It covers three things, so an
// answer can be neither moved to another request nor re-labelled on the way:
//   sealed digest: SHA-256 of twelve lines: label (25 bytes) | algorithm | session | sender |
//     recipient | context method | path | content type | sequence | base64(ephemeral key) |
//     base64(salt) | hex SHA-256 of the sealed box. Version, key ID and signature are not covered.
//   signature input: seven lines: label (27 bytes) | hex binding digest | status | sequence |
//     hex sealed digest | Content-Range | ETag.
// Lines are joined by "\n" with no final one. The signature is ECDSA P-256 / SHA-256 in DER form,
// made with the Mac identity key. Stateless: safe from any thread.
struct DirectTransportResponseAuth {
  static Sha256::Digest sealedDigest(const DirectTransportSealedMessage& message);
  // The same from the SHA-256 of the sealed box, taken where the box's bytes passed by anyway.
  static Sha256::Digest sealedDigest(const DirectTransportSealedMessage& message, const Sha256::Digest& boxDigest);
  static Bytes signatureInput(const DirectTransportRequestBinding& requestBinding,
                              const DirectTransportResponseMetadata& metadata, const Sha256::Digest& sealedDigest);

  // Sets envelopeVersion 2 and the key ID of the identity key's public half, then signs. The key is
  // parsed once by its holder and reused: parsing costs far more than signing. A failure of the
  // signing library propagates as CryptoError.
  static void sign(DirectTransportSealedMessage& message, const DirectTransportRequestBinding& requestBinding,
                   const DirectTransportResponseMetadata& metadata, const P256PrivateKey& macIdentityKey);
  // The same with the box's SHA-256 already taken (while it was sealed).
  static void sign(DirectTransportSealedMessage& message, const Sha256::Digest& boxDigest,
                   const DirectTransportRequestBinding& requestBinding, const DirectTransportResponseMetadata& metadata,
                   const P256PrivateKey& macIdentityKey);

  // Throws DirectTransportCryptoError, first failure decides: the pinned key unreadable (64-byte raw
  // or 65-byte X9.63; invalidMacIdentityPublicKey); version not 2 or signature absent or empty
  // (missingMacSignature); a key ID present and not exactly the pinned key's (macIdentityKeyMismatch);
  // the signature not DER or not valid over the recomputed input (invalidMacSignature).
  static void verify(const DirectTransportSealedMessage& message, const DirectTransportRequestBinding& requestBinding,
                     const DirectTransportResponseMetadata& metadata, ByteView macIdentityPublicKey);
  // The same with the box's SHA-256 given (the message's own box is then not read).
  static void verify(const DirectTransportSealedMessage& message, const Sha256::Digest& boxDigest,
                     const DirectTransportRequestBinding& requestBinding, const DirectTransportResponseMetadata& metadata,
                     ByteView macIdentityPublicKey);

  // The phone's whole handling of one sealed answer: response keys from its stored key
  // (invalidPrivateKey when unusable), decode in `encoding`, check the signature when the pairing
  // pinned a Mac identity key, then open with the derived key and the stored key, expecting the
  // pairing's session, the Mac as sender and this phone as recipient. Errors propagate unchanged;
  // nothing is opened before the signature passed.
  static Bytes openResponse(ByteView body, const DirectTransportResponseMetadata& metadata,
                            const DirectTransportRequestBinding& requestBinding,
                            const DirectTransportMessageContext& expectedContext,
                            const DirectLanEncryptedTransportConfig& encryptedTransport,
                            DirectTransportEnvelopeEncoding encoding);
  // The same, opened into `plaintext` and taking `body` over: a binary envelope's box is moved to the
  // front of the body's own buffer rather than copied into a new one, and `plaintext` is written over
  // rather than cleared, so buffers kept from one window to the next are reused. `body` comes back
  // empty, keeping its buffer, whether or not the answer opened.
  static void openResponseInto(Bytes& body, const DirectTransportResponseMetadata& metadata,
                               const DirectTransportRequestBinding& requestBinding,
                               const DirectTransportMessageContext& expectedContext,
                               const DirectLanEncryptedTransportConfig& encryptedTransport,
                               DirectTransportEnvelopeEncoding encoding, Bytes& plaintext);
  // The same for a binary envelope, opened where it lies: returns the plaintext as a view into
  // `body`, whose box it has replaced (valid while `body` is not changed). Nothing is copied.
  static ByteView openBinaryResponseInPlace(Bytes& body, const DirectTransportResponseMetadata& metadata,
                                            const DirectTransportRequestBinding& requestBinding,
                                            const DirectTransportMessageContext& expectedContext,
                                            const DirectLanEncryptedTransportConfig& encryptedTransport);
};

}  // namespace kestrova

#pragma once

#include <cstddef>
#include <memory>

#include "platform/crypto/P256PublicKey.h"
#include "platform/encoding/Bytes.h"

namespace kestrova {

// A NIST P-256 private key: signs with ECDSA over SHA-256 and agrees on shared secrets (ECDH).
// Immutable; copies share the library object and may be used from any thread.
class P256PrivateKey {
 public:
  static constexpr std::size_t rawSize = 32;

  // A fresh key from the library's secure generator.
  static P256PrivateKey generate();

  // The key whose scalar is `bytes` (32 bytes, big-endian), with its public point derived. Throws
  // CryptoError(invalidPrivateKey) for another length or a scalar outside [1, n - 1].
  static P256PrivateKey fromRawRepresentation(ByteView bytes);

  // The 32-byte scalar. Secret: never log or store it in the clear.
  Bytes rawRepresentation() const;
  const P256PublicKey& publicKey() const { return publicKey_; }

  // ECDSA over SHA-256 of `message`, in ASN.1 DER form (at most 72 bytes).
  Bytes signature(ByteView message) const;

  // The X coordinate (32 bytes) of this scalar times the peer's point.
  Bytes sharedSecret(const P256PublicKey& peer) const;

 private:
  P256PrivateKey(std::shared_ptr<evp_pkey_st> key, P256PublicKey publicKey)
      : key_(std::move(key)), publicKey_(std::move(publicKey)) {}
  static P256PrivateKey fromLibraryKey(std::shared_ptr<evp_pkey_st> key);

  std::shared_ptr<evp_pkey_st> key_;
  P256PublicKey publicKey_;
};

}  // namespace kestrova

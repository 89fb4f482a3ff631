#pragma once

#include <cstddef>
#include <memory>

#include "platform/encoding/Bytes.h"

struct evp_pkey_st;  // the crypto library's key object; only the .cpp files look inside

namespace kestrova {

// A point on the NIST P-256 curve, usable to check ECDSA signatures and as the peer of a key
// agreement. Every factory checks that the point lies on the curve, so a value of this type is
// always a usable key. Immutable; copies share the library object and may be used from any thread.
class P256PublicKey {
 public:
  static constexpr std::size_t rawSize = 64;         // X ‖ Y, each 32 bytes big-endian
  static constexpr std::size_t x963Size = 65;        // 0x04 ‖ X ‖ Y
  static constexpr std::size_t compressedSize = 33;  // 0x02 or 0x03 (parity of Y) ‖ X

  // Each factory accepts exactly its own form and throws CryptoError(invalidPublicKey) for anything
  // else, including a point that is not on the curve.
  static P256PublicKey fromRawRepresentation(ByteView bytes);
  static P256PublicKey fromX963Representation(ByteView bytes);
  static P256PublicKey fromCompressedRepresentation(ByteView bytes);

  const Bytes& rawRepresentation() const { return raw_; }
  Bytes x963Representation() const;
  Bytes compressedRepresentation() const;

  // True exactly when `derSignature` is an ASN.1 DER ECDSA signature over SHA-256 of `message` made
  // by the matching private key. Any other signature encoding (a bare r ‖ s, trailing bytes) is false.
  bool isValidSignature(ByteView derSignature, ByteView message) const;

  friend bool operator==(const P256PublicKey& left, const P256PublicKey& right) { return left.raw_ == right.raw_; }

 private:
  friend class P256PrivateKey;
  P256PublicKey(std::shared_ptr<evp_pkey_st> key, Bytes raw) : key_(std::move(key)), raw_(std::move(raw)) {}
  static P256PublicKey fromEncodedPoint(ByteView encodedPoint);
  // X ‖ Y of a library key's public point.
  static Bytes rawPointOf(const evp_pkey_st* key);

  std::shared_ptr<evp_pkey_st> key_;
  Bytes raw_;
};

}  // namespace kestrova

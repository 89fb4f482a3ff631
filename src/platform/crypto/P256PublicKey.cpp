#include "platform/crypto/P256PublicKey.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "platform/crypto/CryptoError.h"

namespace kestrova {
namespace {

struct ContextFree {
  void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

}  // namespace

P256PublicKey P256PublicKey::fromEncodedPoint(ByteView encodedPoint) {
  std::unique_ptr<EVP_PKEY_CTX, ContextFree> context(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!context || EVP_PKEY_fromdata_init(context.get()) != 1) throw CryptoError::libraryFailure("P-256 key import");
  char groupName[] = "prime256v1";
  // The library decodes the point and refuses one that is not on the curve.
  const OSSL_PARAM parameters[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, groupName, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<std::uint8_t*>(encodedPoint.data()),
                                        encodedPoint.size()),
      OSSL_PARAM_construct_end(),
  };
  EVP_PKEY* imported = nullptr;
  if (EVP_PKEY_fromdata(context.get(), &imported, EVP_PKEY_PUBLIC_KEY, const_cast<OSSL_PARAM*>(parameters)) != 1) {
    ERR_clear_error();
    throw CryptoError::invalidPublicKey();
  }
  std::shared_ptr<evp_pkey_st> key(imported, EVP_PKEY_free);

  // Read the coordinates back rather than trusting the input form, so a compressed import gets its Y.
  Bytes raw(rawSize);
  BIGNUM* x = nullptr;
  BIGNUM* y = nullptr;
  const bool haveCoordinates = EVP_PKEY_get_bn_param(imported, OSSL_PKEY_PARAM_EC_PUB_X, &x) == 1 &&
                               EVP_PKEY_get_bn_param(imported, OSSL_PKEY_PARAM_EC_PUB_Y, &y) == 1 &&
                               BN_bn2binpad(x, raw.data(), 32) == 32 && BN_bn2binpad(y, raw.data() + 32, 32) == 32;
  BN_free(x);
  BN_free(y);
  if (!haveCoordinates) throw CryptoError::libraryFailure("P-256 key export");
  return P256PublicKey(std::move(key), std::move(raw));
}

P256PublicKey P256PublicKey::fromRawRepresentation(ByteView bytes) {
  if (bytes.size() != rawSize) throw CryptoError::invalidPublicKey();
  Bytes encoded;
  encoded.reserve(x963Size);
  encoded.push_back(0x04);
  encoded.insert(encoded.end(), bytes.begin(), bytes.end());
  return fromEncodedPoint(encoded);
}

P256PublicKey P256PublicKey::fromX963Representation(ByteView bytes) {
  if (bytes.size() != x963Size || bytes[0] != 0x04) throw CryptoError::invalidPublicKey();
  return fromEncodedPoint(bytes);
}

P256PublicKey P256PublicKey::fromCompressedRepresentation(ByteView bytes) {
  if (bytes.size() != compressedSize || (bytes[0] != 0x02 && bytes[0] != 0x03)) throw CryptoError::invalidPublicKey();
  return fromEncodedPoint(bytes);
}

Bytes P256PublicKey::x963Representation() const {
  Bytes out;
  out.reserve(x963Size);
  out.push_back(0x04);
  out.insert(out.end(), raw_.begin(), raw_.end());
  return out;
}

Bytes P256PublicKey::compressedRepresentation() const {
  Bytes out;
  out.reserve(compressedSize);
  out.push_back((raw_.back() & 1) ? 0x03 : 0x02);
  out.insert(out.end(), raw_.begin(), raw_.begin() + 32);
  return out;
}

bool P256PublicKey::isValidSignature(ByteView derSignature, ByteView message) const {
  std::unique_ptr<EVP_MD_CTX, ContextFree> context(EVP_MD_CTX_new());
  if (!context || EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1) {
    throw CryptoError::libraryFailure("ECDSA verification");
  }
  // The library decodes the DER strictly (it re-encodes and compares), so a signature in any other
  // encoding does not verify. 1 means valid; 0 and negative values both mean "not this key's".
  const int verdict = EVP_DigestVerify(context.get(), derSignature.data(), derSignature.size(), message.data(),
                                       message.size());
  if (verdict != 1) ERR_clear_error();
  return verdict == 1;
}

}  // namespace kestrova

/*
 * Keeps a certificate, its key and its chain alive by shared ownership and encodes the certificate
 * as DER.
 */
#include "platform/crypto/TLSIdentity.h"

#include <openssl/x509.h>

#include "platform/crypto/CryptoError.h"

namespace kestrova {

TLSIdentity::TLSIdentity(std::shared_ptr<x509_st> certificate, std::shared_ptr<evp_pkey_st> privateKey,
                         std::vector<std::shared_ptr<x509_st>> chain)
    : certificate_(std::move(certificate)), privateKey_(std::move(privateKey)), chain_(std::move(chain)) {}

Bytes TLSIdentity::certificateDER() const {
  const int length = i2d_X509(certificate_.get(), nullptr);
  if (length <= 0) throw CryptoError::libraryFailure("certificate encoding");
  Bytes der(static_cast<std::size_t>(length));
  // i2d_X509 moves the pointer it is given past the bytes it wrote, so it gets this copy; the call
  // with nullptr only measured the length.
  std::uint8_t* cursor = der.data();
  if (i2d_X509(certificate_.get(), &cursor) != length) throw CryptoError::libraryFailure("certificate encoding");
  return der;
}

}  // namespace kestrova

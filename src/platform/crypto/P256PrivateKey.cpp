#include "platform/crypto/P256PrivateKey.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>

#include "platform/crypto/CryptoError.h"

namespace kestrova {
namespace {

struct ContextFree {
  void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// The order n of the P-256 base point; valid scalars lie in [1, n - 1].
constexpr std::array<std::uint8_t, 32> kGroupOrder = {
    0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xbc, 0xe6, 0xfa, 0xad, 0xa7, 0x17, 0x9e, 0x84, 0xf3, 0xb9, 0xca, 0xc2, 0xfc, 0x63, 0x25, 0x51,
};

bool isScalarInRange(ByteView scalar) {
  const bool isZero = std::all_of(scalar.begin(), scalar.end(), [](std::uint8_t byte) { return byte == 0; });
  return !isZero && std::lexicographical_compare(scalar.begin(), scalar.end(), kGroupOrder.begin(), kGroupOrder.end());
}

}  // namespace

P256PrivateKey P256PrivateKey::fromLibraryKey(std::shared_ptr<evp_pkey_st> key) {
  Bytes raw = P256PublicKey::rawPointOf(key.get());
  // The public half shares the library object: verifying and agreeing need only the point.
  P256PublicKey publicKey(key, std::move(raw));
  return P256PrivateKey(std::move(key), std::move(publicKey));
}

P256PrivateKey P256PrivateKey::generate() {
  // Setting up a generation context costs as much as the generation itself, and every seal makes a
  // key, so each thread keeps one. A context is never shared between threads.
  thread_local const std::unique_ptr<EVP_PKEY_CTX, ContextFree> context = [] {
    std::unique_ptr<EVP_PKEY_CTX, ContextFree> made(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    if (made && (EVP_PKEY_keygen_init(made.get()) != 1 ||
                 EVP_PKEY_CTX_set_group_name(made.get(), "prime256v1") != 1)) {
      made.reset();
    }
    return made;
  }();
  EVP_PKEY* generated = nullptr;
  if (!context || EVP_PKEY_generate(context.get(), &generated) != 1) {
    throw CryptoError::libraryFailure("P-256 key generation");
  }
  return fromLibraryKey(std::shared_ptr<evp_pkey_st>(generated, EVP_PKEY_free));
}

P256PrivateKey P256PrivateKey::fromRawRepresentation(ByteView bytes) {
  if (bytes.size() != rawSize || !isScalarInRange(bytes)) throw CryptoError::invalidPrivateKey();
  // An SEC 1 ECPrivateKey structure without its optional public key: the library's decoder then
  // derives the public point from the scalar, which the parameter import would not do.
  //   SEQUENCE { INTEGER 1, OCTET STRING scalar, [0] { OID prime256v1 } }
  static constexpr std::array<std::uint8_t, 7> prefix = {0x30, 0x31, 0x02, 0x01, 0x01, 0x04, 0x20};
  static constexpr std::array<std::uint8_t, 12> suffix = {0xa0, 0x0a, 0x06, 0x08, 0x2a, 0x86,
                                                          0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
  std::array<std::uint8_t, prefix.size() + rawSize + suffix.size()> document{};
  std::copy(prefix.begin(), prefix.end(), document.begin());
  std::copy(bytes.begin(), bytes.end(), document.begin() + prefix.size());
  std::copy(suffix.begin(), suffix.end(), document.begin() + prefix.size() + rawSize);

  const unsigned char* cursor = document.data();
  EVP_PKEY* decoded = d2i_PrivateKey(EVP_PKEY_EC, nullptr, &cursor, static_cast<long>(document.size()));
  OPENSSL_cleanse(document.data(), document.size());
  if (decoded == nullptr) {
    ERR_clear_error();
    throw CryptoError::invalidPrivateKey();
  }
  return fromLibraryKey(std::shared_ptr<evp_pkey_st>(decoded, EVP_PKEY_free));
}

Bytes P256PrivateKey::rawRepresentation() const {
  BIGNUM* scalar = nullptr;
  Bytes out(rawSize);
  const bool exported = EVP_PKEY_get_bn_param(key_.get(), OSSL_PKEY_PARAM_PRIV_KEY, &scalar) == 1 &&
                        BN_bn2binpad(scalar, out.data(), static_cast<int>(rawSize)) == static_cast<int>(rawSize);
  BN_clear_free(scalar);
  if (!exported) throw CryptoError::libraryFailure("P-256 key export");
  return out;
}

Bytes P256PrivateKey::signature(ByteView message) const {
  std::unique_ptr<EVP_MD_CTX, ContextFree> context(EVP_MD_CTX_new());
  std::size_t length = 0;
  if (!context || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1 ||
      EVP_DigestSign(context.get(), nullptr, &length, message.data(), message.size()) != 1) {
    throw CryptoError::libraryFailure("ECDSA signing");
  }
  Bytes out(length);
  if (EVP_DigestSign(context.get(), out.data(), &length, message.data(), message.size()) != 1) {
    throw CryptoError::libraryFailure("ECDSA signing");
  }
  out.resize(length);
  return out;
}

Bytes P256PrivateKey::sharedSecret(const P256PublicKey& peer) const {
  std::unique_ptr<EVP_PKEY_CTX, ContextFree> context(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr));
  Bytes secret(32);
  std::size_t length = secret.size();
  // No second check of the peer: every P256PublicKey was checked to lie on the curve when it was
  // made, and P-256 has cofactor 1, so the library's extra validation would repeat that work.
  if (!context || EVP_PKEY_derive_init(context.get()) != 1 ||
      EVP_PKEY_derive_set_peer_ex(context.get(), peer.key_.get(), 0) != 1 ||
      EVP_PKEY_derive(context.get(), secret.data(), &length) != 1 || length != secret.size()) {
    ERR_clear_error();
    throw CryptoError::libraryFailure("ECDH");
  }
  return secret;
}

}  // namespace kestrova

/*
 * Computes and compares HMAC-SHA-256 codes through OpenSSL's EVP_MAC interface. Each object owns
 * one context, keyed in the constructor, fed by update and read out by finish; the one-shot sha256
 * runs those same three steps. The fetched algorithm is shared by all objects.
 */
#include "platform/crypto/Hmac.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "platform/crypto/CryptoError.h"

#include "platform/diagnostics/Precondition.h"

namespace kestrova {
namespace {

// Fetching the algorithm walks OpenSSL's provider tables, so it is done once per process.
EVP_MAC* hmacAlgorithm() {
  // Initialised once even when threads race here, and not freed. A failed fetch is remembered as
  // null, so each later call throws again.
  static EVP_MAC* const algorithm = EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr);
  if (algorithm == nullptr) throw CryptoError::libraryFailure("HMAC setup");
  return algorithm;
}

}  // namespace

struct Hmac::State {
  EVP_MAC_CTX* context = nullptr;
  // Also runs when the Hmac constructor throws, since state_ is already built by then; a null
  // context is fine.
  ~State() { EVP_MAC_CTX_free(context); }
};

Hmac::Hmac(ByteView key) : state_(std::make_unique<State>()) {
  state_->context = EVP_MAC_CTX_new(hmacAlgorithm());
  // A writable array because the parameter constructor takes a non-const pointer. Length 0 there
  // means the string is measured up to its terminator.
  char digestName[] = OSSL_DIGEST_NAME_SHA2_256;
  const OSSL_PARAM parameters[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digestName, 0),
      OSSL_PARAM_construct_end(),
  };
  // A non-null pointer even for an empty key: a null key means "keep the previous key" to OpenSSL.
  static const unsigned char emptyKey = 0;
  const unsigned char* keyBytes = key.empty() ? &emptyKey : key.data();
  if (state_->context == nullptr || EVP_MAC_init(state_->context, keyBytes, key.size(), parameters) != 1) {
    throw CryptoError::libraryFailure("HMAC-SHA-256 setup");
  }
}

Hmac::~Hmac() = default;

void Hmac::update(ByteView bytes) {
  // Empty input leaves the MAC unchanged, and its data pointer may be null.
  if (bytes.empty()) return;
  if (EVP_MAC_update(state_->context, bytes.data(), bytes.size()) != 1) {
    throw CryptoError::libraryFailure("HMAC-SHA-256");
  }
}

Hmac::Code Hmac::finish() {
  Code code{};
  std::size_t length = 0;
  if (EVP_MAC_final(state_->context, code.data(), &length, code.size()) != 1) {
    throw CryptoError::libraryFailure("HMAC-SHA-256");
  }
  KESTROVA_PRECONDITION(length == code.size(), "HMAC-SHA-256 gives 32 bytes");
  return code;
}

Hmac::Code Hmac::sha256(ByteView key, ByteView message) {
  Hmac mac(key);
  mac.update(message);
  return mac.finish();
}

bool Hmac::constantTimeEqual(ByteView left, ByteView right) {
  if (left.size() != right.size()) return false;
  // Two empty views are equal, settled without handing over their possibly null pointers.
  if (left.empty()) return true;
  return CRYPTO_memcmp(left.data(), right.data(), left.size()) == 0;
}

}  // namespace kestrova

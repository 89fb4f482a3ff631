/*
 * Computes SHA-256 with OpenSSL's EVP digests, either in one call or over a context that the
 * constructor readies, update() feeds and finish() closes.
 */
#include "platform/crypto/Sha256.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace kestrova {

// Owns the context, so it is freed even when the constructor throws: state_ is already built by
// then.
struct Sha256::State {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  ~State() { EVP_MD_CTX_free(context); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  if (state_->context == nullptr || EVP_DigestInit_ex(state_->context, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 is unavailable");
  }
}

Sha256::~Sha256() = default;

void Sha256::update(ByteView bytes) {
  // An empty view may hold a null pointer and would add nothing to the hash.
  if (!bytes.empty()) EVP_DigestUpdate(state_->context, bytes.data(), bytes.size());
}

Sha256::Digest Sha256::finish() {
  Digest digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(state_->context, digest.data(), &length);
  return digest;
}

Sha256::Digest Sha256::hash(ByteView bytes) {
  Digest digest{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 is unavailable");
  }
  return digest;
}

}  // namespace kestrova

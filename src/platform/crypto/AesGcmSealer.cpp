/*
 * Encrypts one content piece by piece into the parts of an AES-256-GCM box, over a single OpenSSL
 * context held in State. The constructor draws the nonce, loads it with the key and feeds the
 * additional data; update appends ciphertext, and finish closes the stream and returns the tag.
 * The caller joins nonce, ciphertext and tag itself, in that order.
 */
#include "platform/crypto/AesGcmSealer.h"

#include <openssl/evp.h>

#include <algorithm>

#include "platform/crypto/AesGcm.h"
#include "platform/crypto/CryptoError.h"
#include "platform/crypto/SecureRandom.h"
#include "platform/diagnostics/Precondition.h"

namespace kestrova {
namespace {

// The library takes lengths as int.
constexpr std::size_t kLargestSealerUpdate = std::size_t{1} << 30;

}  // namespace

struct AesGcmSealer::State {
  struct ContextFree {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
  };
  std::unique_ptr<EVP_CIPHER_CTX, ContextFree> context{EVP_CIPHER_CTX_new()};
  // Kept for the sealer's whole life because nonce() returns a view of it.
  std::uint8_t nonce[AesGcm::nonceSize] = {};
  bool finished = false;
};

AesGcmSealer::AesGcmSealer(ByteView key, ByteView additionalData) : state_(std::make_unique<State>()) {
  KESTROVA_PRECONDITION(key.size() == AesGcm::keySize, "AES-256-GCM takes a 32-byte key");
  // Filled before the init below, which loads it into the context together with the key.
  SecureRandom::fill(state_->nonce, AesGcm::nonceSize);
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  bool ready = cipher != nullptr && state_->context &&
               EVP_EncryptInit_ex2(state_->context.get(), cipher, key.data(), state_->nonce, nullptr) == 1;
  EVP_CIPHER_free(cipher);
  // Additional data has to go in before any plaintext. A null output pointer tells the library
  // that these bytes are authenticated but not encrypted.
  for (std::size_t offset = 0; ready && offset < additionalData.size(); offset += kLargestSealerUpdate) {
    const std::size_t length = std::min(kLargestSealerUpdate, additionalData.size() - offset);
    int ignored = 0;
    ready = EVP_EncryptUpdate(state_->context.get(), nullptr, &ignored, additionalData.data() + offset,
                              static_cast<int>(length)) == 1;
  }
  if (!ready) throw CryptoError::libraryFailure("AES-256-GCM sealing");
}

AesGcmSealer::~AesGcmSealer() = default;

// The view points into State, so it must not outlive the sealer.
ByteView AesGcmSealer::nonce() const { return ByteView(state_->nonce, AesGcm::nonceSize); }

void AesGcmSealer::update(ByteView plaintext, Bytes& ciphertext) {
  KESTROVA_PRECONDITION(!state_->finished, "a finished sealer takes no more plaintext");
  const std::size_t start = ciphertext.size();
  // May reallocate, so plaintext must not view this same buffer. If a call below throws, the
  // buffer keeps its enlarged size.
  ciphertext.resize(start + plaintext.size());
  for (std::size_t offset = 0; offset < plaintext.size(); offset += kLargestSealerUpdate) {
    const std::size_t length = std::min(kLargestSealerUpdate, plaintext.size() - offset);
    int written = 0;
    // GCM works as a stream cipher and holds nothing back, so each call must write as many bytes
    // as it reads; any other count is treated as a failure.
    if (EVP_EncryptUpdate(state_->context.get(), ciphertext.data() + start + offset, &written,
                          plaintext.data() + offset, static_cast<int>(length)) != 1 ||
        written != static_cast<int>(length)) {
      throw CryptoError::libraryFailure("AES-256-GCM sealing");
    }
  }
}

Bytes AesGcmSealer::finish() {
  KESTROVA_PRECONDITION(!state_->finished, "a sealer finishes once");
  state_->finished = true;
  Bytes tag(AesGcm::tagSize);
  int finalLength = 0;
  // The tag exists only once the final call has run, hence the order. That call writes no bytes in
  // GCM, so the tag buffer can serve as its output.
  if (EVP_EncryptFinal_ex(state_->context.get(), tag.data(), &finalLength) != 1 || finalLength != 0 ||
      EVP_CIPHER_CTX_ctrl(state_->context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(AesGcm::tagSize),
                          tag.data()) != 1) {
    throw CryptoError::libraryFailure("AES-256-GCM sealing");
  }
  return tag;
}

}  // namespace kestrova

/*
 * Decrypts one AES-256-GCM box piece by piece over a single OpenSSL context held in State. The
 * constructor loads key and nonce and feeds the additional data, which GCM needs before the first
 * ciphertext byte; update then appends plaintext, and finish supplies the tag and gets the
 * verdict. The finished flag makes a call to update or finish after that a precondition failure.
 */
#include "platform/crypto/AesGcmOpener.h"

#include <openssl/evp.h>

#include <algorithm>

#include "platform/crypto/AesGcm.h"
#include "platform/crypto/CryptoError.h"
#include "platform/diagnostics/Precondition.h"

namespace kestrova {
namespace {

// The library takes lengths as int.
constexpr std::size_t kLargestUpdate = std::size_t{1} << 30;

}  // namespace

struct AesGcmOpener::State {
  struct ContextFree {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
  };
  std::unique_ptr<EVP_CIPHER_CTX, ContextFree> context{EVP_CIPHER_CTX_new()};
  bool finished = false;
};

AesGcmOpener::AesGcmOpener(ByteView key, ByteView nonce, ByteView additionalData) : state_(std::make_unique<State>()) {
  KESTROVA_PRECONDITION(key.size() == AesGcm::keySize, "AES-256-GCM takes a 32-byte key");
  KESTROVA_PRECONDITION(nonce.size() == AesGcm::nonceSize, "AES-256-GCM takes a 12-byte nonce");
  // The context takes its own reference to the fetched cipher during init, so this one is released
  // right after, whether or not init worked; freeing null does nothing.
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  bool ready = cipher != nullptr && state_->context &&
               EVP_DecryptInit_ex2(state_->context.get(), cipher, key.data(), nonce.data(), nullptr) == 1;
  EVP_CIPHER_free(cipher);
  // A null output pointer marks the input as additional data. With 2^30 + 5 bytes the loop makes
  // two calls, of 2^30 and 5 bytes; with none it makes no call.
  for (std::size_t offset = 0; ready && offset < additionalData.size(); offset += kLargestUpdate) {
    const std::size_t length = std::min(kLargestUpdate, additionalData.size() - offset);
    int ignored = 0;
    ready = EVP_DecryptUpdate(state_->context.get(), nullptr, &ignored, additionalData.data() + offset,
                              static_cast<int>(length)) == 1;
  }
  if (!ready) throw CryptoError::libraryFailure("AES-256-GCM opening");
}

AesGcmOpener::~AesGcmOpener() = default;

void AesGcmOpener::update(ByteView ciphertext, Bytes& plaintext) {
  KESTROVA_PRECONDITION(!state_->finished, "a finished opener takes no more ciphertext");
  // Bytes already in plaintext stay, and new ones start here. The resize may move the buffer, so
  // ciphertext must not be a view into it.
  const std::size_t start = plaintext.size();
  plaintext.resize(start + ciphertext.size());
  for (std::size_t offset = 0; offset < ciphertext.size(); offset += kLargestUpdate) {
    const std::size_t length = std::min(kLargestUpdate, ciphertext.size() - offset);
    int written = 0;
    if (EVP_DecryptUpdate(state_->context.get(), plaintext.data() + start + offset, &written,
                          ciphertext.data() + offset, static_cast<int>(length)) != 1 ||
        written != static_cast<int>(length)) {
      throw CryptoError::libraryFailure("AES-256-GCM opening");
    }
  }
}

bool AesGcmOpener::finish(ByteView tag) {
  KESTROVA_PRECONDITION(!state_->finished, "an opener finishes once");
  KESTROVA_PRECONDITION(tag.size() == AesGcm::tagSize, "AES-256-GCM takes a 16-byte tag");
  // Set before the check, so a failed tag ends the opener too.
  state_->finished = true;
  // The library wants a writable tag buffer.
  std::uint8_t expected[AesGcm::tagSize];
  std::copy(tag.begin(), tag.end(), expected);
  std::uint8_t ignored[AesGcm::tagSize];
  int finalLength = 0;
  // The expected tag must be set before the final call, which does the comparison. A library
  // failure and a wrong tag both give false.
  return EVP_CIPHER_CTX_ctrl(state_->context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(AesGcm::tagSize),
                             expected) == 1 &&
         EVP_DecryptFinal_ex(state_->context.get(), ignored, &finalLength) == 1 && finalLength == 0;
}

}  // namespace kestrova

#include "platform/crypto/AesGcm.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>

#include "platform/crypto/CryptoError.h"
#include "platform/crypto/SecureRandom.h"
#include "platform/crypto/Sha256.h"
#include "platform/diagnostics/Precondition.h"

namespace kestrova {
namespace {

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

// Fetched once: a fetch walks the provider tables under a lock.
const EVP_CIPHER* aes256Gcm() {
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  if (cipher == nullptr) throw CryptoError::libraryFailure("AES-256-GCM setup");
  return cipher;
}

// The library takes lengths as int, so long inputs go through in pieces.
constexpr std::size_t kPieceSize = std::size_t{1} << 30;
// What the cipher writes at a time when sealing.
constexpr std::size_t kSealScratchSize = std::size_t{64} << 10;

template <class Update>
bool forEachPiece(ByteView input, std::uint8_t* output, Update update) {
  std::size_t offset = 0;
  do {
    const std::size_t length = std::min(kPieceSize, input.size() - offset);
    int written = 0;
    if (update(output + offset, &written, input.data() + offset, static_cast<int>(length)) != 1 ||
        written != static_cast<int>(length)) {
      return false;
    }
    offset += length;
  } while (offset < input.size());
  return true;
}

bool addAdditionalData(EVP_CIPHER_CTX* context, ByteView additionalData, bool encrypting) {
  std::size_t offset = 0;
  while (offset < additionalData.size()) {
    const std::size_t length = std::min(kPieceSize, additionalData.size() - offset);
    int ignored = 0;
    const int result = encrypting ? EVP_EncryptUpdate(context, nullptr, &ignored, additionalData.data() + offset,
                                                      static_cast<int>(length))
                                  : EVP_DecryptUpdate(context, nullptr, &ignored, additionalData.data() + offset,
                                                      static_cast<int>(length));
    if (result != 1) return false;
    offset += length;
  }
  return true;
}

}  // namespace

Bytes AesGcm::seal(ByteView key, ByteView plaintext, ByteView additionalData) {
  std::uint8_t nonce[nonceSize];
  SecureRandom::fill(nonce, nonceSize);
  return seal(key, ByteView(nonce, nonceSize), plaintext, additionalData);
}

Bytes AesGcm::seal(ByteView key, ByteView nonce, ByteView plaintext, ByteView additionalData) {
  return sealHashing(key, nonce, plaintext, additionalData, nullptr);
}

Bytes AesGcm::seal(ByteView key, ByteView nonce, ByteView plaintext, ByteView additionalData, Sha256* boxHash) {
  KESTROVA_PRECONDITION(boxHash != nullptr, "a hash to feed");
  return sealHashing(key, nonce, plaintext, additionalData, boxHash);
}

Bytes AesGcm::sealHashing(ByteView key, ByteView nonce, ByteView plaintext, ByteView additionalData, Sha256* boxHash) {
  KESTROVA_PRECONDITION(key.size() == keySize, "AES-256-GCM takes a 32-byte key");
  KESTROVA_PRECONDITION(nonce.size() == nonceSize, "AES-256-GCM takes a 12-byte nonce");
  // The box is only ever appended to: sizing it up front would zero every byte before the cipher
  // writes it, which for a large answer costs more than the encryption. The cipher writes into a
  // small scratch piece that stays in the cache, and each piece is appended.
  Bytes box;
  box.reserve(nonceSize + plaintext.size() + tagSize);
  box.resize(nonceSize);
  std::memcpy(box.data(), nonce.data(), nonceSize);
  if (boxHash != nullptr) boxHash->update(nonce);
  const std::size_t scratchSize = std::clamp<std::size_t>(plaintext.size(), 1, kSealScratchSize);
  const std::unique_ptr<std::uint8_t[]> scratch(new std::uint8_t[scratchSize]);

  CipherContext context(EVP_CIPHER_CTX_new());
  bool sealed = context && EVP_EncryptInit_ex2(context.get(), aes256Gcm(), key.data(), nonce.data(), nullptr) == 1 &&
                addAdditionalData(context.get(), additionalData, true);
  for (std::size_t offset = 0; sealed && offset < plaintext.size(); offset += scratchSize) {
    const std::size_t length = std::min(scratchSize, plaintext.size() - offset);
    int written = 0;
    sealed = EVP_EncryptUpdate(context.get(), scratch.get(), &written, plaintext.data() + offset,
                               static_cast<int>(length)) == 1 &&
             written == static_cast<int>(length);
    if (!sealed) break;
    if (boxHash != nullptr) boxHash->update(ByteView(scratch.get(), length));
    box.insert(box.end(), scratch.get(), scratch.get() + length);
  }
  std::uint8_t tag[tagSize];
  int finalLength = 0;
  sealed = sealed && EVP_EncryptFinal_ex(context.get(), tag, &finalLength) == 1 && finalLength == 0 &&
           EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(tagSize), tag) == 1;
  if (!sealed) throw CryptoError::libraryFailure("AES-256-GCM sealing");
  box.insert(box.end(), tag, tag + tagSize);
  if (boxHash != nullptr) boxHash->update(ByteView(tag, tagSize));
  return box;
}

std::array<std::uint8_t, AesGcm::tagSize> AesGcm::sealInPlace(ByteView key, ByteView nonce, std::span<std::uint8_t> text,
                                                              ByteView additionalData, Sha256* boxHash) {
  KESTROVA_PRECONDITION(key.size() == keySize, "AES-256-GCM takes a 32-byte key");
  KESTROVA_PRECONDITION(nonce.size() == nonceSize, "AES-256-GCM takes a 12-byte nonce");
  if (boxHash != nullptr) boxHash->update(nonce);
  CipherContext context(EVP_CIPHER_CTX_new());
  bool sealed = context && EVP_EncryptInit_ex2(context.get(), aes256Gcm(), key.data(), nonce.data(), nullptr) == 1 &&
                addAdditionalData(context.get(), additionalData, true);
  // Pieces small enough to be hashed while the cipher's output is still in the cache.
  for (std::size_t offset = 0; sealed && offset < text.size(); offset += kSealScratchSize) {
    const std::size_t length = std::min(kSealScratchSize, text.size() - offset);
    int written = 0;
    sealed = EVP_EncryptUpdate(context.get(), text.data() + offset, &written, text.data() + offset,
                               static_cast<int>(length)) == 1 &&
             written == static_cast<int>(length);
    if (sealed && boxHash != nullptr) boxHash->update(ByteView(text.data() + offset, length));
  }
  std::array<std::uint8_t, tagSize> tag{};
  int finalLength = 0;
  sealed = sealed && EVP_EncryptFinal_ex(context.get(), tag.data(), &finalLength) == 1 && finalLength == 0 &&
           EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(tagSize), tag.data()) == 1;
  if (!sealed) throw CryptoError::libraryFailure("AES-256-GCM sealing");
  if (boxHash != nullptr) boxHash->update(ByteView(tag.data(), tagSize));
  return tag;
}

std::optional<Bytes> AesGcm::open(ByteView key, ByteView box, ByteView additionalData) {
  Bytes plaintext;
  if (!openInto(key, box, additionalData, plaintext)) return std::nullopt;
  return plaintext;
}

bool AesGcm::openInto(ByteView key, ByteView box, ByteView additionalData, Bytes& plaintext) {
  KESTROVA_PRECONDITION(key.size() == keySize, "AES-256-GCM takes a 32-byte key");
  if (box.size() < overhead) return false;
  const ByteView nonce = box.first(nonceSize);
  const ByteView ciphertext = box.subspan(nonceSize, box.size() - overhead);
  const ByteView tag = box.last(tagSize);
  // Only bytes past the buffer's present size are cleared by the resize; a reused buffer is not.
  plaintext.resize(ciphertext.size());

  CipherContext context(EVP_CIPHER_CTX_new());
  if (!context || EVP_DecryptInit_ex2(context.get(), aes256Gcm(), key.data(), nonce.data(), nullptr) != 1 ||
      !addAdditionalData(context.get(), additionalData, false) ||
      (!ciphertext.empty() && !forEachPiece(ciphertext, plaintext.data(), [&](std::uint8_t* out, int* written,
                                                                               const std::uint8_t* in, int length) {
        return EVP_DecryptUpdate(context.get(), out, written, in, length);
      })) ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tagSize),
                          const_cast<std::uint8_t*>(tag.data())) != 1) {
    throw CryptoError::libraryFailure("AES-256-GCM opening");
  }
  int finalLength = 0;
  if (EVP_DecryptFinal_ex(context.get(), plaintext.data() + plaintext.size(), &finalLength) != 1) {
    // A tag mismatch: the only way a well-formed box fails here.
    ERR_clear_error();
    return false;
  }
  return true;
}

bool AesGcm::openInPlace(ByteView key, std::span<std::uint8_t> box, ByteView additionalData) {
  KESTROVA_PRECONDITION(key.size() == keySize, "AES-256-GCM takes a 32-byte key");
  if (box.size() < overhead) return false;
  const ByteView nonce(box.data(), nonceSize);
  const std::span<std::uint8_t> text = box.subspan(nonceSize, box.size() - overhead);
  std::uint8_t tag[tagSize];
  std::memcpy(tag, box.data() + box.size() - tagSize, tagSize);

  // GCM encrypts by adding a key stream: running the cipher a second time over the same bytes,
  // either way, takes them back to what they were.
  const auto runOverText = [&](bool decrypting) {
    CipherContext context(EVP_CIPHER_CTX_new());
    const bool ready = context && (decrypting ? EVP_DecryptInit_ex2(context.get(), aes256Gcm(), key.data(), nonce.data(), nullptr)
                                              : EVP_EncryptInit_ex2(context.get(), aes256Gcm(), key.data(), nonce.data(), nullptr)) == 1;
    if (!ready || !addAdditionalData(context.get(), additionalData, !decrypting) ||
        (!text.empty() && !forEachPiece(text, text.data(), [&](std::uint8_t* out, int* written, const std::uint8_t* in, int length) {
          return decrypting ? EVP_DecryptUpdate(context.get(), out, written, in, length)
                            : EVP_EncryptUpdate(context.get(), out, written, in, length);
        }))) {
      throw CryptoError::libraryFailure("AES-256-GCM opening");
    }
    return context;
  };

  const CipherContext context = runOverText(true);
  if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tagSize), tag) != 1) {
    throw CryptoError::libraryFailure("AES-256-GCM opening");
  }
  int finalLength = 0;
  if (EVP_DecryptFinal_ex(context.get(), text.data() + text.size(), &finalLength) == 1) return true;
  // A tag mismatch: put the ciphertext back.
  ERR_clear_error();
  (void)runOverText(false);
  return false;
}

}  // namespace kestrova

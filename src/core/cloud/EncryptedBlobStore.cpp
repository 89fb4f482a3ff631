/*
 * Seals and opens content as one combined box, either whole in memory or in pieces. Both ways use
 * the same layout of nonce, ciphertext and tag, so a box sealed from a file can be opened by
 * either decrypting method once its bytes are in a payload. Opening in pieces can check the tag
 * only after all plaintext has been handed out, while opening whole returns nothing until the box
 * has been accepted.
 */
#include "core/cloud/EncryptedBlobStore.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "core/cloud/CloudSyncCryptoError.h"
#include "platform/crypto/AesGcm.h"
#include "platform/crypto/AesGcmOpener.h"
#include "platform/crypto/AesGcmSealer.h"
#include "platform/files/AtomicFile.h"
#include "platform/files/FileDescriptor.h"

namespace kestrova {
namespace {

// Reads errno, so call it directly after the failed system call, before another call can change
// it.
std::system_error fileError(const char* step, const std::filesystem::path& path) {
  return std::system_error(errno, std::generic_category(), std::string(step) + " " + path.string());
}

}  // namespace

EncryptedBlobPayload EncryptedBlobStore::encrypt(ByteView plaintext, const RootContentKey& key,
                                                 const KeyEnvelopeID& keyEnvelopeID, ByteView additionalData) const {
  Bytes box = AesGcm::seal(ByteView(key.rawValue()), plaintext, additionalData);
  // The box must be exactly 28 bytes longer than the plaintext: 100 bytes give 128, and an empty
  // plaintext gives 28.
  if (box.size() != plaintext.size() + AesGcm::overhead) throw CloudSyncCryptoError::malformedSealedBox();
  return EncryptedBlobPayload(std::move(box), std::string(EncryptedBlobPayload::aesGcm256), keyEnvelopeID);
}

Bytes EncryptedBlobStore::decrypt(const EncryptedBlobPayload& payload, const RootContentKey& key,
                                  ByteView additionalData) const {
  auto plaintext = AesGcm::open(ByteView(key.rawValue()), ByteView(payload.combinedSealedBox), additionalData);
  if (!plaintext) throw CloudSyncCryptoError::authenticationFailed();
  return std::move(*plaintext);
}

void EncryptedBlobStore::decryptInPieces(const EncryptedBlobPayload& payload, const RootContentKey& key,
                                         ByteView additionalData,
                                         const std::function<void(ByteView plaintext)>& consume) const {
  const ByteView box(payload.combinedSealedBox);
  // Also keeps the subtraction below from wrapping around, as a 20-byte box would otherwise yield
  // a huge ciphertext length.
  if (box.size() < AesGcm::overhead) throw CloudSyncCryptoError::authenticationFailed();
  AesGcmOpener opener(ByteView(key.rawValue()), box.first(AesGcm::nonceSize), additionalData);
  // Starts after the nonce and stops before the tag. A box of 2,500,028 bytes holds 2,500,000 of
  // ciphertext, taken as two pieces of 1,048,576 and one of 402,848. A 28-byte box has no pieces,
  // so consume is not called, yet the tag is still checked.
  const ByteView ciphertext = box.subspan(AesGcm::nonceSize, box.size() - AesGcm::overhead);
  Bytes plaintext;
  plaintext.reserve(std::min(sealPieceSize, ciphertext.size()));
  for (std::size_t offset = 0; offset < ciphertext.size(); offset += sealPieceSize) {
    // The buffer is reused for each piece, so the view given to consume is good only during that
    // call.
    plaintext.clear();
    opener.update(ciphertext.subspan(offset, std::min(sealPieceSize, ciphertext.size() - offset)), plaintext);
    consume(ByteView(plaintext));
  }
  if (!opener.finish(box.last(AesGcm::tagSize))) throw CloudSyncCryptoError::authenticationFailed();
}

std::uint64_t EncryptedBlobStore::sealFile(const std::filesystem::path& source, const std::filesystem::path& destination,
                                           const RootContentKey& key, ByteView additionalData) const {
  // Opened before the atomic write begins, so a source that cannot be opened fails without any
  // work on the destination.
  FileDescriptor input(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!input.valid()) throw fileError("cannot open", source);
  std::uint64_t sealedSize = 0;
  AtomicFile::write(destination, AtomicFile::Options{0600, {}}, [&](AtomicFile::Output& output) {
    AesGcmSealer sealer(ByteView(key.rawValue()), additionalData);
    output.append(sealer.nonce());
    sealedSize = AesGcm::nonceSize;
    Bytes plaintext(sealPieceSize);
    Bytes ciphertext;
    ciphertext.reserve(sealPieceSize);
    for (;;) {
      const ssize_t count = ::read(input.get(), plaintext.data(), plaintext.size());
      // A read interrupted by a signal delivered nothing and is simply repeated.
      if (count < 0 && errno == EINTR) continue;
      if (count < 0) throw fileError("cannot read", source);
      if (count == 0) break;
      ciphertext.clear();
      sealer.update(ByteView(plaintext.data(), static_cast<std::size_t>(count)), ciphertext);
      output.append(ByteView(ciphertext));
      // GCM ciphertext is as long as its plaintext, so the count read is also the count written,
      // and short reads do no harm.
      sealedSize += static_cast<std::uint64_t>(count);
    }
    const Bytes tag = sealer.finish();
    output.append(ByteView(tag));
    sealedSize += tag.size();
  });
  return sealedSize;
}

}  // namespace kestrova

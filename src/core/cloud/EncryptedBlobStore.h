#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>

#include "core/cloud/EncryptedBlobPayload.h"
#include "core/cloud/RootContentKey.h"

namespace kestrova {

// Seals and opens blob contents with AES-256-GCM under a root content key, bound to additional
// authenticated data (the blob AAD of CloudKitEncryptedBlobMaterializer). Stateless: every call
// may run on any thread at once; nothing is written but the destination of sealFile.
class EncryptedBlobStore {
 public:
  // What sealFile holds of a content at a time.
  static constexpr std::size_t sealPieceSize = std::size_t{1} << 20;

  // Seals under a fresh random nonce; the payload's algorithm is "AES.GCM.256". Throws
  // CryptoError should the library fail.
  EncryptedBlobPayload encrypt(ByteView plaintext, const RootContentKey& key, const KeyEnvelopeID& keyEnvelopeID,
                               ByteView additionalData) const;

  // The plaintext. A box shorter than 28 bytes, a wrong key, altered bytes or other additional data
  // throw CloudSyncCryptoError::authenticationFailed and give no plaintext. The payload's algorithm
  // and envelope are not consulted.
  Bytes decrypt(const EncryptedBlobPayload& payload, const RootContentKey& key, ByteView additionalData) const;

  // Opens the payload a piece of at most sealPieceSize bytes at a time, handing each piece of
  // plaintext to `consume` in order; the whole plaintext is never held. The pieces are
  // unauthenticated until this returns: a caller keeps them where nothing reads them, and drops them
  // when this throws. Fails as decrypt does, after the last piece; `consume`'s errors pass through.
  void decryptInPieces(const EncryptedBlobPayload& payload, const RootContentKey& key, ByteView additionalData,
                       const std::function<void(ByteView plaintext)>& consume) const;

  // Seals the file `source` into `destination` as one combined box, the same bytes encrypt gives,
  // holding at most sealPieceSize bytes of plaintext at a time. The destination is replaced
  // atomically (mode 0600) and only once the whole box is written. Returns the box's size.
  // Throws std::system_error when the source cannot be read or the destination written (the
  // destination then stays as it was), CryptoError should the library fail.
  std::uint64_t sealFile(const std::filesystem::path& source, const std::filesystem::path& destination,
                         const RootContentKey& key, ByteView additionalData) const;
};

}  // namespace kestrova

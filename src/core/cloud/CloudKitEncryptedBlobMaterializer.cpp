/*
 * Turns a sealed blob back into its item's plaintext, or throws an error that says which check
 * failed. The in-memory form and the file form share one path: checkedKey compares the records and
 * asks for the key, joinedAAD builds the bytes that decryption authenticates, the blob store
 * decrypts, and checkSizeAndHash compares the result with what the records declare. Stored blobs
 * and blobs about to be uploaded go through the same joinedAAD, so equal fields give identical
 * bytes on both sides.
 */
#include "core/cloud/CloudKitEncryptedBlobMaterializer.h"

#include "core/cloud/CloudSyncCryptoError.h"
#include "platform/crypto/CryptoError.h"
#include "platform/crypto/Sha256.h"
#include "platform/encoding/Hex.h"
#include "platform/files/AtomicFile.h"

namespace kestrova {
namespace {

using Error = CloudKitBlobContentMaterializerError;

// The blob's own texts of the AAD, whichever form the blob takes.
struct BlobTexts {
  // These are references into the caller's blob. The struct is built as a temporary in the call to
  // joinedAAD and must not be kept beyond it.
  const BlobID& blobID;
  const ItemID& itemID;
  const std::string& contentHash;
  std::int64_t chunkIndex;
  HalfOpenRange byteRange;
  SyncGeneration assetGeneration;
};

// The order, the separators and the decimal form belong to the sealed format, so changing any of
// them stops existing blobs from opening. With chunk 0, range 0..1200 and asset generation 3, the
// tail is "0", "0", "1200", "3" with one 0x1F between neighbours. The blob's content hash goes in
// exactly as stored, so its letter case matters here, although checkSizeAndHash ignores it.
Bytes joinedAAD(const BlobTexts& blob, const ItemRecord& item, const KeyEnvelopeRecord& keyEnvelope) {
  const std::string texts[] = {
      std::string(CloudKitEncryptedBlobMaterializer::aadLabel),
      keyEnvelope.keyEnvelopeID.rawValue(),
      keyEnvelope.rootID.rawValue(),
      keyEnvelope.deviceID.rawValue(),
      std::to_string(keyEnvelope.keyVersion),
      blob.blobID.rawValue(),
      blob.itemID.rawValue(),
      item.rootID.rawValue(),
      std::to_string(item.generation.value),
      std::to_string(item.contentVersion.value),
      blob.contentHash,
      std::to_string(blob.chunkIndex),
      std::to_string(blob.byteRange.lowerBound),
      std::to_string(blob.byteRange.upperBound),
      std::to_string(blob.assetGeneration.value),
  };
  Bytes aad;
  for (const auto& text : texts) {
    // Comparing addresses rather than contents finds the first element, so an empty text still
    // gets its separator and the later texts keep their positions.
    if (&text != &texts[0]) aad.push_back(0x1F);
    aad.insert(aad.end(), text.begin(), text.end());
  }
  return aad;
}

// Changes only ASCII A to Z, which is enough for hex digits and does not depend on the locale.
std::string lowerCased(std::string text) {
  for (char& character : text) {
    if (character >= 'A' && character <= 'Z') character = static_cast<char>(character - 'A' + 'a');
  }
  return text;
}

EncryptedBlobPayload sealedPayload(const BlobRecord& blob) {
  return EncryptedBlobPayload(blob.encryptedAsset, std::string(EncryptedBlobPayload::aesGcm256), blob.keyEnvelopeID);
}

// Expects checkedKey to have passed: the range then starts at 0, so its upper bound alone is the
// expected length. For a range of 0..1200, a length of 1199 throws decryptedSizeMismatch with 1200
// and 1199, before any hash is compared.
void checkSizeAndHash(const BlobRecord& blob, const ItemRecord& item, std::int64_t length,
                      const Sha256::Digest& digest) {
  if (length != blob.byteRange.upperBound) {
    throw Error::decryptedSizeMismatch(item.itemID, blob.byteRange.upperBound, length);
  }
  // The item's hash takes precedence, and the blob's is used only when the item has none.
  // Lower-casing the declared side lets an upper-case hash match the computed hex.
  const std::string expectedHash = lowerCased(item.contentHash.value_or(blob.contentHash));
  const std::string actualHash = Hex::encode(ByteView(digest.data(), digest.size()));
  if (actualHash != expectedHash) throw Error::contentHashMismatch(item.itemID, expectedHash, actualHash);
}

}  // namespace

CloudKitEncryptedBlobMaterializer::CloudKitEncryptedBlobMaterializer(EncryptedBlobStore blobStore,
                                                                     KeyForEnvelope keyForEnvelope)
    : blobStore_(blobStore), keyForEnvelope_(std::move(keyForEnvelope)) {}

Bytes CloudKitEncryptedBlobMaterializer::additionalAuthenticatedData(const BlobRecord& blob, const ItemRecord& item,
                                                                     const KeyEnvelopeRecord& keyEnvelope) {
  return joinedAAD({blob.blobID, blob.itemID, blob.contentHash, blob.chunkIndex, blob.byteRange, blob.assetGeneration},
                   item, keyEnvelope);
}

Bytes CloudKitEncryptedBlobMaterializer::additionalAuthenticatedData(const CloudKitUploadBlob& blob,
                                                                     const ItemRecord& item,
                                                                     const KeyEnvelopeRecord& keyEnvelope) {
  return joinedAAD({blob.blobID, blob.itemID, blob.contentHash, blob.chunkIndex, blob.byteRange, blob.assetGeneration},
                   item, keyEnvelope);
}

Bytes CloudKitEncryptedBlobMaterializer::materialize(const CloudKitBlobMaterializationContext& context) const {
  if (!context.keyEnvelope) throw Error::missingKeyEnvelope(context.blob.keyEnvelopeID);
  return materialize(context.blob, context.item, *context.keyEnvelope);
}

// Compares records only and touches no ciphertext, so a refused blob costs no decryption. Both
// materialize and materializeToFile call it first, which keeps their order of errors the same.
RootContentKey CloudKitEncryptedBlobMaterializer::checkedKey(const BlobRecord& blob, const ItemRecord& item,
                                                             const KeyEnvelopeRecord& keyEnvelope) const {
  if (keyEnvelope.keyEnvelopeID != blob.keyEnvelopeID) {
    throw Error::keyEnvelopeMismatch(blob.keyEnvelopeID, keyEnvelope.keyEnvelopeID);
  }
  if (keyEnvelope.revokedAt) throw Error::revokedKeyEnvelope(keyEnvelope.keyEnvelopeID, *keyEnvelope.revokedAt);
  if (keyEnvelope.rootID != item.rootID) {
    throw Error::keyEnvelopeRootMismatch(keyEnvelope.keyEnvelopeID, item.rootID, keyEnvelope.rootID);
  }
  // Only a blob that covers the whole file is accepted. For an item of 1200 bytes that means chunk
  // 0 with range 0..1200; chunk 0 with 0..600 throws. An empty item needs the range 0..0.
  if (blob.chunkIndex != 0 || blob.byteRange.lowerBound != 0 || blob.byteRange.upperBound != item.size) {
    throw Error::unsupportedChunkedBlob(item.itemID, blob.byteRange, item.size);
  }
  return keyForEnvelope_(keyEnvelope);
}

Bytes CloudKitEncryptedBlobMaterializer::materialize(const BlobRecord& blob, const ItemRecord& item,
                                                     const KeyEnvelopeRecord& keyEnvelope) const {
  // Fetched outside the try block, so an error from the key provider keeps its own type instead of
  // becoming authenticationFailed.
  const RootContentKey key = checkedKey(blob, item, keyEnvelope);
  const Bytes aad = additionalAuthenticatedData(blob, item, keyEnvelope);
  Bytes plaintext;
  try {
    plaintext = blobStore_.decrypt(sealedPayload(blob), key, ByteView(aad));
  } catch (const std::exception&) {
    throw Error::authenticationFailed(item.itemID, keyEnvelope.keyEnvelopeID);
  }
  // The size is checked again after a successful decryption because the AAD binds the declared
  // range and hash, not the plaintext's real length or digest.
  checkSizeAndHash(blob, item, static_cast<std::int64_t>(plaintext.size()), Sha256::hash(ByteView(plaintext)));
  return plaintext;
}

void CloudKitEncryptedBlobMaterializer::materializeToFile(const CloudKitBlobMaterializationContext& context,
                                                          const std::filesystem::path& destination) const {
  if (!context.keyEnvelope) throw Error::missingKeyEnvelope(context.blob.keyEnvelopeID);
  materializeToFile(context.blob, context.item, *context.keyEnvelope, destination);
}

void CloudKitEncryptedBlobMaterializer::materializeToFile(const BlobRecord& blob, const ItemRecord& item,
                                                          const KeyEnvelopeRecord& keyEnvelope,
                                                          const std::filesystem::path& destination) const {
  const RootContentKey key = checkedKey(blob, item, keyEnvelope);
  const Bytes aad = additionalAuthenticatedData(blob, item, keyEnvelope);
  // A throw inside the writer removes the temporary file, so unchecked plaintext is never seen.
  AtomicFile::write(destination, AtomicFile::Options{0600, {}}, [&](AtomicFile::Output& output) {
    // Length and digest are gathered while the pieces pass through, because the whole plaintext is
    // never in memory for a later check.
    Sha256 digest;
    std::int64_t length = 0;
    bool opened = true;
    try {
      // Each piece is written before the blob as a whole is known to be good, so everything
      // written here stays provisional until the writer returns normally.
      blobStore_.decryptInPieces(sealedPayload(blob), key, ByteView(aad), [&](ByteView piece) {
        output.append(piece);
        digest.update(piece);
        length += static_cast<std::int64_t>(piece.size());
      });
    } catch (const CloudSyncCryptoError&) {
      opened = false;
    } catch (const CryptoError&) {
      opened = false;
    }
    // Only the two crypto error types caught above end up here. Others, such as a failed write in
    // output.append, leave the writer unchanged.
    if (!opened) throw Error::authenticationFailed(item.itemID, keyEnvelope.keyEnvelopeID);
    // Must stay inside the writer: once the writer returns, the file is put in place, and a
    // mismatch found later could no longer hold it back.
    checkSizeAndHash(blob, item, length, digest.finish());
  });
}

}  // namespace kestrova

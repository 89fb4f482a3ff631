#include "core/cloud/CloudKitEncryptedBlobMaterializer.h"

#include "core/cloud/CloudSyncCryptoError.h"
#include "platform/crypto/Sha256.h"
#include "platform/encoding/Hex.h"

namespace kestrova {
namespace {

using Error = CloudKitBlobContentMaterializerError;

// The blob's own texts of the AAD, whichever form the blob takes.
struct BlobTexts {
  const BlobID& blobID;
  const ItemID& itemID;
  const std::string& contentHash;
  std::int64_t chunkIndex;
  HalfOpenRange byteRange;
  SyncGeneration assetGeneration;
};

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
    if (&text != &texts[0]) aad.push_back(0x1F);
    aad.insert(aad.end(), text.begin(), text.end());
  }
  return aad;
}

std::string lowerCased(std::string text) {
  for (char& character : text) {
    if (character >= 'A' && character <= 'Z') character = static_cast<char>(character - 'A' + 'a');
  }
  return text;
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

Bytes CloudKitEncryptedBlobMaterializer::materialize(const BlobRecord& blob, const ItemRecord& item,
                                                     const KeyEnvelopeRecord& keyEnvelope) const {
  if (keyEnvelope.keyEnvelopeID != blob.keyEnvelopeID) {
    throw Error::keyEnvelopeMismatch(blob.keyEnvelopeID, keyEnvelope.keyEnvelopeID);
  }
  if (keyEnvelope.revokedAt) throw Error::revokedKeyEnvelope(keyEnvelope.keyEnvelopeID, *keyEnvelope.revokedAt);
  if (keyEnvelope.rootID != item.rootID) {
    throw Error::keyEnvelopeRootMismatch(keyEnvelope.keyEnvelopeID, item.rootID, keyEnvelope.rootID);
  }
  if (blob.chunkIndex != 0 || blob.byteRange.lowerBound != 0 || blob.byteRange.upperBound != item.size) {
    throw Error::unsupportedChunkedBlob(item.itemID, blob.byteRange, item.size);
  }
  const RootContentKey key = keyForEnvelope_(keyEnvelope);
  const EncryptedBlobPayload payload(blob.encryptedAsset, std::string(EncryptedBlobPayload::aesGcm256),
                                     blob.keyEnvelopeID);
  const Bytes aad = additionalAuthenticatedData(blob, item, keyEnvelope);
  Bytes plaintext;
  try {
    plaintext = blobStore_.decrypt(payload, key, ByteView(aad));
  } catch (const std::exception&) {
    throw Error::authenticationFailed(item.itemID, keyEnvelope.keyEnvelopeID);
  }
  const auto length = static_cast<std::int64_t>(plaintext.size());
  if (length != blob.byteRange.upperBound) {
    throw Error::decryptedSizeMismatch(item.itemID, blob.byteRange.upperBound, length);
  }
  const std::string expectedHash = lowerCased(item.contentHash.value_or(blob.contentHash));
  const auto digest = Sha256::hash(ByteView(plaintext));
  const std::string actualHash = Hex::encode(ByteView(digest.data(), digest.size()));
  if (actualHash != expectedHash) throw Error::contentHashMismatch(item.itemID, expectedHash, actualHash);
  return plaintext;
}

}  // namespace kestrova

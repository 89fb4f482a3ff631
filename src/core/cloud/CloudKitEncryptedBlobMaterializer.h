#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "core/cloud/CloudKitBlobContentMaterializerError.h"
#include "core/cloud/CloudKitUploadBlob.h"
#include "core/cloud/EncryptedBlobStore.h"
#include "core/records/SyncRecords.h"

namespace kestrova {

// A downloaded blob with the item it belongs to and the key envelope it names, when one was found.
struct CloudKitBlobMaterializationContext {
  BlobRecord blob;
  ItemRecord item;
  std::optional<KeyEnvelopeRecord> keyEnvelope;

  friend bool operator==(const CloudKitBlobMaterializationContext&, const CloudKitBlobMaterializationContext&) = default;
};

// Opens a downloaded blob into its file's bytes. Holds no mutable state: several blobs may open at
// once from different threads, so the key provider must be safe to share.
//
// Blob AAD, the one definition both the sealing and the opening side use: fifteen texts joined by
// U+001F (none before the first or after the last), UTF-8, integers in plain decimal:
//   label (17 bytes) | envelope keyEnvelopeID | envelope rootID | envelope deviceID | keyVersion
//   | blobID | blob itemID | item rootID | item generation | item contentVersion | blob contentHash
//   | chunkIndex | range lower bound | range upper bound | assetGeneration
// So a blob moved to another item, root, envelope, device or key version, or whose item versions or
// declared hash changed, no longer opens.
class CloudKitEncryptedBlobMaterializer {
 public:
  // The content key of the envelope's root; throws to refuse (missingRootContentKey when it holds
  // no trusted key), and its errors pass through unchanged.
  using KeyForEnvelope = std::function<RootContentKey(const KeyEnvelopeRecord&)>;

  static constexpr std::string_view aadLabel = "kestrova-blob-v1:";
  static_assert(aadLabel.size() == 17);

  CloudKitEncryptedBlobMaterializer(EncryptedBlobStore blobStore, KeyForEnvelope keyForEnvelope);

  // missingKeyEnvelope (the blob's envelope identifier) when the context has no envelope, before
  // anything else; otherwise materialize(blob, item, envelope).
  Bytes materialize(const CloudKitBlobMaterializationContext& context) const;

  // Checks in this order, the first failure thrown: envelope identifier equals the blob's
  // (keyEnvelopeMismatch); envelope not revoked, whenever (revokedKeyEnvelope); envelope root equals
  // the item's (keyEnvelopeRootMismatch); chunk 0 covering 0..<item size (unsupportedChunkedBlob,
  // before the key provider is asked); the key provider; opening under the AAD
  // (authenticationFailed, whatever the cause); plaintext length equals the range end
  // (decryptedSizeMismatch); SHA-256 in lower-case hex equals the item's content hash, else the
  // blob's, lower-cased (contentHashMismatch).
  Bytes materialize(const BlobRecord& blob, const ItemRecord& item, const KeyEnvelopeRecord& keyEnvelope) const;

  // The same checks, in the same order, with the plaintext written to `destination` (mode 0600) a
  // piece at a time instead of held whole. The file appears only once every check has passed,
  // complete; on any failure nothing is left at `destination` nor beside it. File-system failures
  // throw std::system_error.
  void materializeToFile(const CloudKitBlobMaterializationContext& context,
                         const std::filesystem::path& destination) const;
  void materializeToFile(const BlobRecord& blob, const ItemRecord& item, const KeyEnvelopeRecord& keyEnvelope,
                         const std::filesystem::path& destination) const;

  // The blob AAD above. Pure; never fails.
  static Bytes additionalAuthenticatedData(const BlobRecord& blob, const ItemRecord& item,
                                           const KeyEnvelopeRecord& keyEnvelope);
  // The same for a blob whose sealed bytes do not exist yet.
  static Bytes additionalAuthenticatedData(const CloudKitUploadBlob& blob, const ItemRecord& item,
                                           const KeyEnvelopeRecord& keyEnvelope);

 private:
  // The checks before opening, then the key provider's key.
  RootContentKey checkedKey(const BlobRecord& blob, const ItemRecord& item, const KeyEnvelopeRecord& keyEnvelope) const;

  EncryptedBlobStore blobStore_;
  KeyForEnvelope keyForEnvelope_;
};

}  // namespace kestrova

#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/records/BlobRecord.h"

namespace kestrova {

// A blob record on its way up whose sealed bytes wait in a file instead of memory: every field of
// BlobRecord, with `sealedFile` (nonce | ciphertext | tag, `sealedSize` bytes) in place of
// `encryptedAsset`. Read back from a store it is an ordinary BlobRecord.
struct CloudKitUploadBlob {
  BlobID blobID;
  ItemID itemID;
  std::string contentHash;  // not empty
  std::int64_t chunkIndex = 0;
  HalfOpenRange byteRange;
  std::filesystem::path sealedFile;
  std::uint64_t sealedSize = 0;
  KeyEnvelopeID keyEnvelopeID;
  SyncState uploadState;
  SyncGeneration assetGeneration;

  friend bool operator==(const CloudKitUploadBlob&, const CloudKitUploadBlob&) = default;
};

}  // namespace kestrova

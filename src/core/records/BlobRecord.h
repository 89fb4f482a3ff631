#pragma once

#include <cstdint>
#include <string>

#include "core/records/Identifier.h"
#include "core/records/SyncGeneration.h"
#include "core/records/SyncState.h"
#include "platform/encoding/Bytes.h"

namespace kestrova {

// Bytes [lowerBound, upperBound) of a content; lowerBound <= upperBound. JSON: [lower, upper].
struct HalfOpenRange {
  std::int64_t lowerBound = 0;
  std::int64_t upperBound = 0;

  std::int64_t count() const { return upperBound - lowerBound; }
  friend bool operator==(const HalfOpenRange&, const HalfOpenRange&) = default;
};

// One encrypted chunk of an item's content.
struct BlobRecord {
  BlobID blobID;
  ItemID itemID;
  std::string contentHash;   // not empty
  std::int64_t chunkIndex;   // not negative
  HalfOpenRange byteRange;   // lower bound not negative
  Bytes encryptedAsset;      // not empty
  KeyEnvelopeID keyEnvelopeID;
  SyncState uploadState;
  SyncGeneration assetGeneration;

  BlobRecord(BlobID blobID, ItemID itemID, std::string contentHash, std::int64_t chunkIndex, HalfOpenRange byteRange,
             Bytes encryptedAsset, KeyEnvelopeID keyEnvelopeID, SyncState uploadState,
             SyncGeneration assetGeneration);
  friend bool operator==(const BlobRecord&, const BlobRecord&) = default;
};

JsonValue encodeJson(const HalfOpenRange& range, const JsonFormat& format);
// An array whose first two elements are the bounds; later elements are ignored. Fewer than two
// elements, or a lower bound above the upper, fail.
HalfOpenRange decodeJson(const JsonReader& reader, JsonTag<HalfOpenRange>);

JsonValue encodeJson(const BlobRecord& record, const JsonFormat& format);
BlobRecord decodeJson(const JsonReader& reader, JsonTag<BlobRecord>);

}  // namespace kestrova

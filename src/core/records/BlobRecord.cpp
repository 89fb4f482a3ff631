/*
 * Builds chunk records and converts them and their byte ranges to and from JSON. The constructor
 * treats a broken field rule as a programming error, so decodeJson tests the same rules on
 * received data first and reports a failure at the field concerned. The range rules are split: the
 * range decoder checks the order of the bounds, and the record decoder checks that they do not
 * start below 0. A rule added to the constructor needs its counterpart in decoding.
 */
#include "core/records/BlobRecord.h"

namespace kestrova {

BlobRecord::BlobRecord(BlobID blobID_, ItemID itemID_, std::string contentHash_, std::int64_t chunkIndex_,
                       HalfOpenRange byteRange_, Bytes encryptedAsset_, KeyEnvelopeID keyEnvelopeID_,
                       SyncState uploadState_, SyncGeneration assetGeneration_)
    : blobID(std::move(blobID_)),
      itemID(std::move(itemID_)),
      contentHash(std::move(contentHash_)),
      chunkIndex(chunkIndex_),
      byteRange(byteRange_),
      encryptedAsset(std::move(encryptedAsset_)),
      keyEnvelopeID(std::move(keyEnvelopeID_)),
      uploadState(uploadState_),
      assetGeneration(assetGeneration_) {
  // The checks read the members, since the parameters with the trailing underscore have already
  // been moved from.
  KESTROVA_PRECONDITION(!contentHash.empty(), "a blob's content hash cannot be empty");
  KESTROVA_PRECONDITION(chunkIndex >= 0, "a blob's chunk index cannot be negative");
  // Equal bounds are allowed, so [5, 5) is a valid range of 0 bytes.
  KESTROVA_PRECONDITION(byteRange.lowerBound >= 0 && byteRange.lowerBound <= byteRange.upperBound,
                        "a blob's byte range must start at or after 0 and not end before it starts");
  KESTROVA_PRECONDITION(!encryptedAsset.empty(), "a blob's encrypted asset cannot be empty");
}

JsonValue encodeJson(const HalfOpenRange& range, const JsonFormat&) {
  return JsonValue::array({JsonValue::integer(range.lowerBound), JsonValue::integer(range.upperBound)});
}

HalfOpenRange decodeJson(const JsonReader& reader, JsonTag<HalfOpenRange>) {
  const auto bounds = reader.elements();
  // The size is tested before bounds[0] and bounds[1] are read: [7] fails here, while [0, 10, 99]
  // gives 0 and 10.
  if (bounds.size() < 2) reader.corrupted("A range needs a lower and an upper bound.");
  const HalfOpenRange range{bounds[0].get<std::int64_t>(), bounds[1].get<std::int64_t>()};
  // Keeps count() from being negative for a decoded range; [10, 4] would give -6.
  if (range.lowerBound > range.upperBound) {
    reader.corrupted("Cannot initialize a range with lowerBound > upperBound");
  }
  return range;
}

JsonValue encodeJson(const BlobRecord& record, const JsonFormat& format) {
  return JsonObjectBuilder(format)
      .add("blobID", record.blobID)
      .add("itemID", record.itemID)
      .add("contentHash", record.contentHash)
      .add("chunkIndex", record.chunkIndex)
      .add("byteRange", record.byteRange)
      .add("encryptedAsset", record.encryptedAsset)
      .add("keyEnvelopeID", record.keyEnvelopeID)
      .add("uploadState", record.uploadState)
      .add("assetGeneration", record.assetGeneration)
      .build();
}

BlobRecord decodeJson(const JsonReader& reader, JsonTag<BlobRecord>) {
  auto blobID = reader.decode<BlobID>("blobID");
  auto itemID = reader.decode<ItemID>("itemID");
  auto contentHash = reader.decode<std::string>("contentHash");
  if (contentHash.empty()) reader["contentHash"].corrupted("contentHash cannot be empty");
  const auto chunkIndex = reader.decode<std::int64_t>("chunkIndex");
  if (chunkIndex < 0) reader["chunkIndex"].corrupted("chunkIndex cannot be negative");
  const auto byteRange = reader.decode<HalfOpenRange>("byteRange");
  // Only the sign is left to test, because decoding the range has refused a lower bound above the
  // upper. [-1, 4] passes there and fails here.
  if (byteRange.lowerBound < 0) reader["byteRange"].corrupted("byteRange cannot start below 0");
  auto encryptedAsset = reader.decode<Bytes>("encryptedAsset");
  if (encryptedAsset.empty()) reader["encryptedAsset"].corrupted("encryptedAsset cannot be empty");
  auto keyEnvelopeID = reader.decode<KeyEnvelopeID>("keyEnvelopeID");
  const auto uploadState = reader.decode<SyncState>("uploadState");
  const auto assetGeneration = reader.decode<SyncGeneration>("assetGeneration");
  // Every constructor precondition has been met by the checks above, so received data cannot trip
  // one.
  return BlobRecord(std::move(blobID), std::move(itemID), std::move(contentHash), chunkIndex, byteRange,
                    std::move(encryptedAsset), std::move(keyEnvelopeID), uploadState, assetGeneration);
}

}  // namespace kestrova

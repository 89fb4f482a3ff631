/*
 * Writes the state of a resumable upload as JSON and reads it back under the same keys. The ranges
 * are a list of DirectLanUploadByteRange, whose own JSON functions handle the single entries.
 */
#include "core/files/DirectLanUploadStatusResult.h"

#include "platform/json/JsonObjectBuilder.h"

namespace kestrova {

JsonValue encodeJson(const DirectLanUploadStatusResult& result, const JsonFormat& format) {
  // add is used for receivedRanges so that an empty list still appears, while addIfPresent drops
  // receivedChunks only when it is unset: an empty list there still means that a chunk size was
  // asked about.
  return JsonObjectBuilder(format)
      .add("status", result.status)
      .add("uploadID", result.uploadID)
      .add("receivedBytes", result.receivedBytes)
      .addIfPresent("totalBytes", result.totalBytes)
      .add("complete", result.complete)
      .add("receivedRanges", result.receivedRanges)
      .addIfPresent("chunkSize", result.chunkSize)
      .addIfPresent("receivedChunks", result.receivedChunks)
      .addIfPresent("updatedAt", result.updatedAt)
      .build();
}

DirectLanUploadStatusResult decodeJson(const JsonReader& reader, JsonTag<DirectLanUploadStatusResult>) {
  // An absent totalBytes stays unset and does not become 0, which would read as a known empty
  // upload.
  return DirectLanUploadStatusResult{
      .status = reader.decode<std::string>("status"),
      .uploadID = reader.decode<std::string>("uploadID"),
      .receivedBytes = reader.decode<std::int64_t>("receivedBytes"),
      .totalBytes = reader.decodeIfPresent<std::int64_t>("totalBytes"),
      .complete = reader.decode<bool>("complete"),
      .receivedRanges = reader.decode<std::vector<DirectLanUploadByteRange>>("receivedRanges"),
      .chunkSize = reader.decodeIfPresent<std::int64_t>("chunkSize"),
      .receivedChunks = reader.decodeIfPresent<std::vector<std::int64_t>>("receivedChunks"),
      .updatedAt = reader.decodeIfPresent<Date>("updatedAt"),
  };
}

}  // namespace kestrova

/*
 * Writes a scan summary as a JSON object and reads one back through the same seven keys. Encoding
 * and decoding share nothing but those key strings, so they have to be changed together.
 */
#include "agent/common/FolderScanSummary.h"

namespace kestrova {

JsonValue encodeJson(const FolderScanSummary& summary, const JsonFormat& format) {
  return JsonObjectBuilder(format)
      .add("scannedAt", summary.scannedAt)
      .add("availableRoots", summary.availableRoots)
      .add("unavailableRoots", summary.unavailableRoots)
      .add("fileCount", summary.fileCount)
      .add("directoryCount", summary.directoryCount)
      .add("skippedItemCount", summary.skippedItemCount)
      .add("totalBytes", summary.totalBytes)
      .build();
}

FolderScanSummary decodeJson(const JsonReader& reader, JsonTag<FolderScanSummary>) {
  FolderScanSummary summary;
  // Each field is required here: a document lacking one fails to decode instead of falling back to
  // the zero counts a new summary starts with.
  summary.scannedAt = reader.decode<Date>("scannedAt");
  summary.availableRoots = reader.decode<std::vector<std::string>>("availableRoots");
  summary.unavailableRoots = reader.decode<std::vector<std::string>>("unavailableRoots");
  summary.fileCount = reader.decode<std::int64_t>("fileCount");
  summary.directoryCount = reader.decode<std::int64_t>("directoryCount");
  summary.skippedItemCount = reader.decode<std::int64_t>("skippedItemCount");
  summary.totalBytes = reader.decode<std::int64_t>("totalBytes");
  return summary;
}

}  // namespace kestrova

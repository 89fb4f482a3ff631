/*
 * Copies the figures of a refreshed snapshot into an answer payload and converts that payload to
 * and from JSON. The encoder and the decoder spell the same eight keys, so a key changed in one
 * must be changed in the other.
 */
#include "agent/server/LanAPISnapshotRefreshPayload.h"

namespace kestrova {

// Leaves `status` at its default, "refreshed", since the source has no part in it; the other
// fields are taken over without recomputing.
LanAPISnapshotRefreshPayload LanAPISnapshotRefreshPayload::from(const ProviderSnapshotStatus& refreshed) {
  LanAPISnapshotRefreshPayload payload;
  payload.snapshotPath = refreshed.path;
  payload.generatedAt = refreshed.generatedAt;
  payload.rootCount = refreshed.rootCount;
  payload.itemCount = refreshed.itemCount;
  payload.cachedFileCount = refreshed.cachedFileCount;
  payload.unavailableRootCount = refreshed.unavailableRootCount;
  payload.skippedItemCount = refreshed.skippedItemCount;
  return payload;
}

JsonValue encodeJson(const LanAPISnapshotRefreshPayload& payload, const JsonFormat& format) {
  return JsonObjectBuilder(format)
      .add("status", payload.status)
      .add("snapshotPath", payload.snapshotPath)
      .add("generatedAt", payload.generatedAt)
      .add("rootCount", payload.rootCount)
      .add("itemCount", payload.itemCount)
      .add("cachedFileCount", payload.cachedFileCount)
      .add("unavailableRootCount", payload.unavailableRootCount)
      .add("skippedItemCount", payload.skippedItemCount)
      .build();
}

// The status read replaces the default and is not compared with it, so a payload with another word
// decodes as well.
LanAPISnapshotRefreshPayload decodeJson(const JsonReader& reader, JsonTag<LanAPISnapshotRefreshPayload>) {
  LanAPISnapshotRefreshPayload payload;
  payload.status = reader.decode<std::string>("status");
  payload.snapshotPath = reader.decode<std::string>("snapshotPath");
  payload.generatedAt = reader.decode<Date>("generatedAt");
  payload.rootCount = reader.decode<std::int64_t>("rootCount");
  payload.itemCount = reader.decode<std::int64_t>("itemCount");
  payload.cachedFileCount = reader.decode<std::int64_t>("cachedFileCount");
  payload.unavailableRootCount = reader.decode<std::int64_t>("unavailableRootCount");
  payload.skippedItemCount = reader.decode<std::int64_t>("skippedItemCount");
  return payload;
}

}  // namespace kestrova

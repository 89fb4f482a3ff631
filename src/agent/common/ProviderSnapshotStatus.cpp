/*
 * Maps the status of an exported snapshot to a JSON object and back under matching keys. No key is
 * optional in either direction, so a further field read with decode would make documents written
 * without it unreadable.
 */
#include "agent/common/ProviderSnapshotStatus.h"

namespace kestrova {

JsonValue encodeJson(const ProviderSnapshotStatus& status, const JsonFormat& format) {
  return JsonObjectBuilder(format)
      .add("path", status.path)
      .add("generatedAt", status.generatedAt)
      .add("rootCount", status.rootCount)
      .add("itemCount", status.itemCount)
      .add("cachedFileCount", status.cachedFileCount)
      .add("unavailableRootCount", status.unavailableRootCount)
      .add("skippedItemCount", status.skippedItemCount)
      .build();
}

ProviderSnapshotStatus decodeJson(const JsonReader& reader, JsonTag<ProviderSnapshotStatus>) {
  // A key that fails to decode leaves by exception, so no half-filled status reaches the caller.
  ProviderSnapshotStatus status;
  status.path = reader.decode<std::string>("path");
  status.generatedAt = reader.decode<Date>("generatedAt");
  status.rootCount = reader.decode<std::int64_t>("rootCount");
  status.itemCount = reader.decode<std::int64_t>("itemCount");
  status.cachedFileCount = reader.decode<std::int64_t>("cachedFileCount");
  status.unavailableRootCount = reader.decode<std::int64_t>("unavailableRootCount");
  status.skippedItemCount = reader.decode<std::int64_t>("skippedItemCount");
  return status;
}

}  // namespace kestrova

#include "core/snapshot/ProviderSnapshotSkippedItem.h"

namespace kestrova {

JsonValue encodeJson(const ProviderSnapshotSkippedItem& item, const JsonFormat& format) {
  return JsonObjectBuilder(format)
      .add("rootID", item.rootID)
      .add("relativePath", item.relativePath)
      .add("reason", item.reason)
      .addIfPresent("detail", item.detail)
      .build();
}

ProviderSnapshotSkippedItem decodeJson(const JsonReader& reader, JsonTag<ProviderSnapshotSkippedItem>) {
  auto rootID = reader.decode<RootID>("rootID");
  auto relativePath = reader.decode<std::string>("relativePath");
  const auto reason = reader.decode<ProviderSnapshotSkippedItem::Reason>("reason");
  auto detail = reader.decodeIfPresent<std::string>("detail");
  return ProviderSnapshotSkippedItem{std::move(rootID), std::move(relativePath), reason, std::move(detail)};
}

}  // namespace kestrova

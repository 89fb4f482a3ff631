#pragma once

#include <cstdint>
#include <string>

#include "platform/json/JsonObjectBuilder.h"
#include "platform/json/JsonReader.h"
#include "platform/time/Date.h"

namespace kestrova {

// The snapshot a tick exported (status.json's "providerSnapshot").
struct ProviderSnapshotStatus {
  std::string path;  // the snapshot folder
  Date generatedAt;
  std::int64_t rootCount = 0;
  std::int64_t itemCount = 0;
  std::int64_t cachedFileCount = 0;  // file items whose cached copy exists where the exporter puts it
  std::int64_t unavailableRootCount = 0;
  std::int64_t skippedItemCount = 0;

  friend bool operator==(const ProviderSnapshotStatus&, const ProviderSnapshotStatus&) = default;
};

JsonValue encodeJson(const ProviderSnapshotStatus& status, const JsonFormat& format);
ProviderSnapshotStatus decodeJson(const JsonReader& reader, JsonTag<ProviderSnapshotStatus>);

}  // namespace kestrova

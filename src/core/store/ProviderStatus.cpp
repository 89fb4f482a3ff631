/*
 * Converts the provider's status to and from JSON. The update time, both counts, the request IDs
 * and the repair flag are required keys; the rest are left out when absent and read back as
 * absent. Both functions must keep the same keys and the same split between required and optional.
 */
#include "core/store/ProviderStatus.h"

namespace kestrova {

// completedRequestIDs goes through add, so an empty list still writes its key, which decoding
// requires.
JsonValue encodeJson(const ProviderStatus& status, const JsonFormat& format) {
  return JsonObjectBuilder(format)
      .add("updatedAt", status.updatedAt)
      .addIfPresent("lastPullAt", status.lastPullAt)
      .addIfPresent("lastPullError", status.lastPullError)
      .addIfPresent("serverAnchor", status.serverAnchor)
      .add("knownItemCount", status.knownItemCount)
      .add("listedFolderCount", status.listedFolderCount)
      .addIfPresent("routeKind", status.routeKind)
      .addIfPresent("originIndex", status.originIndex)
      .add("completedRequestIDs", status.completedRequestIDs)
      .add("needsRepair", status.needsRepair)
      .build();
}

// All members are decoded before the status is built, so a failure yields no half-filled one. The
// designated initialisers must stay in the declaration order of ProviderStatus, as C++ demands.
ProviderStatus decodeJson(const JsonReader& reader, JsonTag<ProviderStatus>) {
  const auto updatedAt = reader.decode<Date>("updatedAt");
  const auto lastPullAt = reader.decodeIfPresent<Date>("lastPullAt");
  auto lastPullError = reader.decodeIfPresent<std::string>("lastPullError");
  auto serverAnchor = reader.decodeIfPresent<std::string>("serverAnchor");
  const auto knownItemCount = reader.decode<std::int64_t>("knownItemCount");
  const auto listedFolderCount = reader.decode<std::int64_t>("listedFolderCount");
  auto routeKind = reader.decodeIfPresent<std::string>("routeKind");
  const auto originIndex = reader.decodeIfPresent<V3IndexStatus>("originIndex");
  auto completedRequestIDs = reader.decode<std::vector<Uuid>>("completedRequestIDs");
  const auto needsRepair = reader.decode<bool>("needsRepair");
  return ProviderStatus{
      .updatedAt = updatedAt,
      .lastPullAt = lastPullAt,
      .lastPullError = std::move(lastPullError),
      .serverAnchor = std::move(serverAnchor),
      .knownItemCount = knownItemCount,
      .listedFolderCount = listedFolderCount,
      .routeKind = std::move(routeKind),
      .originIndex = originIndex,
      .completedRequestIDs = std::move(completedRequestIDs),
      .needsRepair = needsRepair,
  };
}

}  // namespace kestrova

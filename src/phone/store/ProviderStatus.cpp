/*
 * Keeps fields of the status report up to date and converts the report to and from JSON.
 * recordCompleted and refresh change only the object in memory; storing it is left to the caller.
 * encodeJson and decodeJson must agree on the keys and on which ones may be absent, so a new field
 * goes into both.
 */
#include "phone/store/ProviderStatus.h"

#include <algorithm>

#include "phone/store/SQLiteProviderLocalIndex.h"

namespace kestrova {

void ProviderStatus::recordCompleted(const std::vector<Uuid>& requestIDs, std::int64_t limit) {
  // With a, b, c stored, b and d given and a limit of 3, this leaves a, c; the append makes a, c,
  // b, d; the cut drops a and leaves c, b, d.
  std::erase_if(completedRequestIDs, [&](const Uuid& id) {
    return std::find(requestIDs.begin(), requestIDs.end(), id) != requestIDs.end();
  });
  completedRequestIDs.insert(completedRequestIDs.end(), requestIDs.begin(), requestIDs.end());
  // Clamped before the cast, as a negative limit would become a huge count and nothing would be
  // dropped.
  const auto keep = static_cast<std::size_t>(std::max<std::int64_t>(limit, 0));
  if (completedRequestIDs.size() > keep) {
    completedRequestIDs.erase(completedRequestIDs.begin(),
                              completedRequestIDs.end() - static_cast<std::ptrdiff_t>(keep));
  }
}

void ProviderStatus::refresh(const SQLiteProviderLocalIndex& index) {
  const auto counts = index.counts();
  knownItemCount = counts.knownItems;
  listedFolderCount = counts.listedFolders;
  const auto anchor = index.serverAnchor();
  // Assigned even without an anchor, so the text of an earlier one does not linger.
  serverAnchor = anchor ? std::optional<std::string>(anchor->description()) : std::nullopt;
}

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
  // Designated initializers must follow the order in which the struct declares its fields, so
  // reordering them there means reordering them here.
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

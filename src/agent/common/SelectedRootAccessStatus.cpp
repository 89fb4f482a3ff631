/*
 * Converts one root's access status to and from JSON. RootAccessStatusPayload is an alias of the
 * same type, so this pair also serves the LAN status routes, and a changed key shows up there as
 * well as in status.json.
 */
#include "agent/common/SelectedRootAccessStatus.h"

namespace kestrova {

JsonValue encodeJson(const SelectedRootAccessStatus& status, const JsonFormat& format) {
  return JsonObjectBuilder(format)
      .add("path", status.path)
      .add("securityScopedBookmarkProvided", status.securityScopedBookmarkProvided)
      .add("securityScopedAccessActive", status.securityScopedAccessActive)
      .add("bookmarkStale", status.bookmarkStale)
      .addIfPresent("error", status.error)
      .build();
}

SelectedRootAccessStatus decodeJson(const JsonReader& reader, JsonTag<SelectedRootAccessStatus>) {
  SelectedRootAccessStatus status;
  status.path = reader.decode<std::string>("path");
  status.securityScopedBookmarkProvided = reader.decode<bool>("securityScopedBookmarkProvided");
  status.securityScopedAccessActive = reader.decode<bool>("securityScopedAccessActive");
  status.bookmarkStale = reader.decode<bool>("bookmarkStale");
  // A missing error stays empty rather than becoming an empty string.
  status.error = reader.decodeIfPresent<std::string>("error");
  return status;
}

}  // namespace kestrova

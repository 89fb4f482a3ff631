#pragma once

#include <optional>
#include <string>

#include "platform/json/JsonObjectBuilder.h"
#include "platform/json/JsonReader.h"

namespace kestrova {

// The agent's view of one roots.json entry after resolution, in status.json's "rootAccess" and
// the LAN status routes. `error` says why the folder is not served ("invalid_bookmark_base64",
// "bookmark_stale", "security_scope_inactive", "bookmark_resolution_failed: <why>",
// "root_replaced_by_symlink" for a path now a link it was not, or through another user's link;
// "not_answering" in status.json while a call on the folder's disk has not returned);
// while the roots are still being resolved a synthetic entry with path "root-resolution" stands in.
struct SelectedRootAccessStatus {
  std::string path;  // standardized
  bool securityScopedBookmarkProvided = false;
  bool securityScopedAccessActive = false;
  bool bookmarkStale = false;
  std::optional<std::string> error;

  friend bool operator==(const SelectedRootAccessStatus&, const SelectedRootAccessStatus&) = default;
};

// The LAN status routes' copy: the same five fields and keys.
using RootAccessStatusPayload = SelectedRootAccessStatus;

JsonValue encodeJson(const SelectedRootAccessStatus& status, const JsonFormat& format);
SelectedRootAccessStatus decodeJson(const JsonReader& reader, JsonTag<SelectedRootAccessStatus>);

}  // namespace kestrova

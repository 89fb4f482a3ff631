#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "phone/store/ProviderRequestKind.h"
#include "core/v3/V3ItemRecord.h"
#include "core/v3/V3SearchHit.h"
#include "platform/encoding/Uuid.h"
#include "platform/time/Date.h"

namespace kestrova {

// One request of the app to its file-provider side, dropped as one file into directoryName inside
// the shared container. reveal and revealAncestors belong with a reveal request (the hit to show
// and the folders above it), but any kind may carry them or not.
//
// JSON (providerFileFormat): "id" as upper-case UUID text, "kind" as its wire text, "createdAt" as
// seconds since 2001; the two optional keys left out when absent and read as absent when missing
// or null; unknown keys ignored.
struct ProviderRequest {
  static constexpr std::string_view directoryName = "provider-requests";

  Uuid id;
  ProviderRequestKind kind = ProviderRequestKind::pull;
  Date createdAt;
  std::optional<V3SearchHit> reveal;
  std::optional<std::vector<V3ItemRecord>> revealAncestors;

  // "<milliseconds since 1970, floor, negatives as 0, zero-padded to 13 digits>-<id>.json". Names
  // of the 13-digit span sort as text in creation order, ties by identifier; a later time keeps
  // all its digits, never cut.
  std::string fileName() const;

  friend bool operator==(const ProviderRequest&, const ProviderRequest&) = default;
};

JsonValue encodeJson(const ProviderRequest& request, const JsonFormat& format);
ProviderRequest decodeJson(const JsonReader& reader, JsonTag<ProviderRequest>);

}  // namespace kestrova

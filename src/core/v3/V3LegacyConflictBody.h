#pragma once

#include <string>

#include "core/records/WireEnum.h"
#include "platform/json/JsonObjectBuilder.h"
#include "platform/json/JsonReader.h"

namespace kestrova {

// The body with which the path-based replace route answers a write based on an outdated version,
// for example {"reason":"metadataChanged","status":"conflict"}. JSON: both keys always written
// and required; an unknown reason text fails to decode.
struct V3LegacyConflictBody {
  enum class Reason { contentChanged, metadataChanged };

  static constexpr std::string_view conflictStatus = "conflict";

  std::string status{conflictStatus};
  Reason reason = Reason::contentChanged;

  V3LegacyConflictBody() = default;
  explicit V3LegacyConflictBody(Reason why) : reason(why) {}

  friend bool operator==(const V3LegacyConflictBody&, const V3LegacyConflictBody&) = default;
};

template <>
struct WireEnumTraits<V3LegacyConflictBody::Reason> {
  static constexpr std::string_view name = "V3LegacyConflictBody.Reason";
  static constexpr std::array<std::pair<V3LegacyConflictBody::Reason, std::string_view>, 2> cases{{
      {V3LegacyConflictBody::Reason::contentChanged, "contentChanged"},
      {V3LegacyConflictBody::Reason::metadataChanged, "metadataChanged"},
  }};
};

JsonValue encodeJson(const V3LegacyConflictBody& body, const JsonFormat& format);
V3LegacyConflictBody decodeJson(const JsonReader& reader, JsonTag<V3LegacyConflictBody>);

}  // namespace kestrova

#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "phone/connectivity/OriginScope.h"
#include "core/records/WireEnum.h"
#include "platform/json/JsonObjectBuilder.h"
#include "platform/json/JsonReader.h"
#include "platform/time/Date.h"

namespace kestrova {

enum class OriginKind { mac, pc };

template <>
struct WireEnumTraits<OriginKind> {
  static constexpr std::string_view name = "OriginKind";
  static constexpr std::array<std::pair<OriginKind, std::string_view>, 2> cases{{
      {OriginKind::mac, "mac"},
      {OriginKind::pc, "pc"},
  }};
};

// pc when the device identifier begins "pc-" in any letter case, else mac.
OriginKind originKind(std::string_view deviceID);

// One paired computer in the registry; its domain identifier is its identity.
struct OriginRecord {
  std::string domainIdentifier;
  std::string deviceID;  // may be empty (a migrated pairing)
  std::string displayName;
  OriginKind kind = OriginKind::mac;
  Date addedAt{};
  std::optional<std::string> pairingGeneration;  // kept as given, never read

  // Without a kind, the kind follows from the device identifier.
  static OriginRecord make(std::string domainIdentifier, std::string deviceID, std::string displayName,
                           std::optional<OriginKind> kind, Date addedAt,
                           std::optional<std::string> pairingGeneration = std::nullopt);

  OriginScope scope(const std::string& appGroupIdentifier) const { return {domainIdentifier, appGroupIdentifier}; }

  friend bool operator==(const OriginRecord&, const OriginRecord&) = default;
};

// Keys equal the field names; addedAt as seconds since 2001 whatever the format says; the
// generation left out when absent. Every other key is required and "kind" is "mac" or "pc".
JsonValue encodeJson(const OriginRecord& record, const JsonFormat& format);
OriginRecord decodeJson(const JsonReader& reader, JsonTag<OriginRecord>);

}  // namespace kestrova

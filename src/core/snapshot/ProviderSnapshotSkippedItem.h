#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/records/Identifier.h"
#include "core/records/WireEnum.h"

namespace kestrova {

// A path that a scan left out of the snapshot, and why.
struct ProviderSnapshotSkippedItem {
  enum class Reason {
    symbolicLink,          // links are never followed or listed
    unreadableAttributes,  // reading the path's attributes failed; detail says how
    parentSkipped,         // a folder above it could not be read
    missingParent,         // no item exists for its parent folder
    contentUnreadable,     // reading the file's contents failed; detail says how
  };

  RootID rootID;
  std::string relativePath;  // below the root, components joined by "/"
  Reason reason;
  std::optional<std::string> detail;

  friend bool operator==(const ProviderSnapshotSkippedItem&, const ProviderSnapshotSkippedItem&) = default;
};

template <>
struct WireEnumTraits<ProviderSnapshotSkippedItem::Reason> {
  static constexpr std::string_view name = "Reason";
  static constexpr std::array<std::pair<ProviderSnapshotSkippedItem::Reason, std::string_view>, 5> cases{{
      {ProviderSnapshotSkippedItem::Reason::symbolicLink, "symbolicLink"},
      {ProviderSnapshotSkippedItem::Reason::unreadableAttributes, "unreadableAttributes"},
      {ProviderSnapshotSkippedItem::Reason::parentSkipped, "parentSkipped"},
      {ProviderSnapshotSkippedItem::Reason::missingParent, "missingParent"},
      {ProviderSnapshotSkippedItem::Reason::contentUnreadable, "contentUnreadable"},
  }};
};

// JSON: "rootID", "relativePath", "reason" always; "detail" only when present.
JsonValue encodeJson(const ProviderSnapshotSkippedItem& item, const JsonFormat& format);
ProviderSnapshotSkippedItem decodeJson(const JsonReader& reader, JsonTag<ProviderSnapshotSkippedItem>);

}  // namespace kestrova

template <>
struct std::hash<kestrova::ProviderSnapshotSkippedItem> {
  size_t operator()(const kestrova::ProviderSnapshotSkippedItem& item) const noexcept {
    size_t value = std::hash<kestrova::RootID>{}(item.rootID);
    value = value * 31 + std::hash<std::string>{}(item.relativePath);
    value = value * 31 + static_cast<size_t>(item.reason);
    return value * 31 + (item.detail ? std::hash<std::string>{}(*item.detail) : 0);
  }
};

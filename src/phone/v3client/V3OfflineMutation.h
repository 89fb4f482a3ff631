#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/records/Identifier.h"
#include "core/records/WireEnum.h"
#include "core/v3/V3ItemKind.h"

namespace kestrova {

// What a change queued while the agent was out of reach does. The wire text is the case name;
// any other text (another letter case included) is no kind.
enum class V3OfflineMutationKind { create, modify, move, remove };

template <>
struct WireEnumTraits<V3OfflineMutationKind> {
  static constexpr std::string_view name = "V3OfflineMutationKind";
  static constexpr std::array<std::pair<V3OfflineMutationKind, std::string_view>, 4> cases{{
      {V3OfflineMutationKind::create, "create"},
      {V3OfflineMutationKind::modify, "modify"},
      {V3OfflineMutationKind::move, "move"},
      {V3OfflineMutationKind::remove, "delete"},
  }};
};

// One change the host's offline queue holds. How the queue stores it is the queue's business.
struct V3OfflineMutation {
  std::string operationID;  // the queue's own identifier; the engine only hands it back
  V3OfflineMutationKind kind = V3OfflineMutationKind::create;
  // The item changed; for a create a provisional identifier, replaced by the agent's on replay.
  ItemID itemID;
  std::optional<ItemID> parentID;  // create: where; move: the new parent
  std::optional<std::string> name;  // create: the new item's name; move: the new name
  std::optional<V3ItemKind> itemKind;  // create
  std::optional<std::filesystem::path> payloadURL;  // create of a file, modify: the contents
  std::optional<std::string> baseContentHash;  // modify: the version the change was made against
  std::int64_t attempts = 0;  // earlier replays that failed and were recorded

  friend bool operator==(const V3OfflineMutation&, const V3OfflineMutation&) = default;
};

}  // namespace kestrova

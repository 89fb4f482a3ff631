#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/Identifier.h"
#include "core/records/WireEnum.h"
#include "core/snapshot/ProviderSnapshot.h"
#include "platform/encoding/Bytes.h"
#include "platform/json/JsonObjectBuilder.h"
#include "platform/json/JsonReader.h"

namespace kestrova {

enum class DirectLanProviderChangeKind { updated, deleted };

template <>
struct WireEnumTraits<DirectLanProviderChangeKind> {
  static constexpr std::string_view name = "DirectLanProviderChangeKind";
  static constexpr std::array<std::pair<DirectLanProviderChangeKind, std::string_view>, 2> cases{{
      {DirectLanProviderChangeKind::updated, "updated"},
      {DirectLanProviderChangeKind::deleted, "deleted"},
  }};
};

struct DirectLanProviderLoggedChange {
  std::int64_t sequence = 0;  // every entry ever appended takes the next number, from 1
  DirectLanProviderChangeKind kind = DirectLanProviderChangeKind::updated;
  std::string itemID;

  friend bool operator==(const DirectLanProviderLoggedChange&, const DirectLanProviderLoggedChange&) = default;
};

// provider-changes.json beside the phone's provider-snapshot.json: a numbered list of the items
// updated or deleted each time the local snapshot was written, so that a reader holding a position
// learns what changed after it. Sequence numbers only grow and are never reused, also after the
// list is trimmed to its newest maxRetainedChanges entries; the first retained entry shows how far
// back the log reaches, and expiredBeforeSequence marks every position up to it as no longer valid.
//
// JSON, pretty with sorted keys: "version", "currentSequence", "snapshotSyncAnchor" (base64),
// "knownItemIDs", "changes" ([{"itemID", "kind", "sequence"}]) all required;
// "expiredBeforeSequence" left out while absent. Extra keys are ignored.
struct DirectLanProviderChangeLog {
  static constexpr std::string_view fileName = "provider-changes.json";
  static constexpr std::size_t maxRetainedChanges = 2000;

  std::int64_t version = 1;  // kept as read
  std::int64_t currentSequence = 0;
  Bytes snapshotSyncAnchor;               // of the snapshot passed to the last writing call
  std::vector<std::string> knownItemIDs;  // that snapshot's live items, ascending
  std::vector<DirectLanProviderLoggedChange> changes;
  std::optional<std::int64_t> expiredBeforeSequence;

  // Logs what the snapshot just written to `folder` changed. Live items are those without
  // deletedAt. Appends, after the stored currentSequence, one "deleted" entry for each ID of
  // `deletedItemIDs` (and, with `deletesUnlistedKnownItems`, of the stored known IDs) that is not
  // live, each once and ascending, then one "updated" entry for every live ID of `updatedItemIDs`,
  // ascending, repeats kept. With `expiresPreviousAnchors` every position up to the new current
  // sequence expires. Nothing to log and nothing to expire leaves the file as it is (or absent);
  // otherwise the known IDs and the sync anchor take the snapshot's, and the file is replaced
  // atomically. The caller holds the folder's write lock. Throws std::system_error and JsonError
  // (an existing file that cannot be read or decoded is left alone).
  static void appendProviderChanges(const std::vector<ItemID>& updatedItemIDs, const std::vector<ItemID>& deletedItemIDs,
                                    const ProviderSnapshot& snapshot, const std::filesystem::path& folder,
                                    bool deletesUnlistedKnownItems, bool expiresPreviousAnchors);

  // Reads the log of `folder`, or nothing when the file does not exist. Throws as above.
  static std::optional<DirectLanProviderChangeLog> load(const std::filesystem::path& folder);

  static const JsonFormat& jsonFormat();

  friend bool operator==(const DirectLanProviderChangeLog&, const DirectLanProviderChangeLog&) = default;
};

JsonValue encodeJson(const DirectLanProviderLoggedChange& change, const JsonFormat& format);
DirectLanProviderLoggedChange decodeJson(const JsonReader& reader, JsonTag<DirectLanProviderLoggedChange>);
JsonValue encodeJson(const DirectLanProviderChangeLog& log, const JsonFormat& format);
DirectLanProviderChangeLog decodeJson(const JsonReader& reader, JsonTag<DirectLanProviderChangeLog>);

}  // namespace kestrova

/*
 * Keeps a numbered change list in one JSON file by reading it whole, extending it in memory and
 * writing it back whole. An append first settles which IDs count as updated and which as deleted,
 * judged against the snapshot's live items, and only then numbers them, trims the list and
 * replaces the file. The JSON functions at the end define the stored form that loading and
 * appending share.
 */
#include "phone/lan/DirectLanProviderChangeLog.h"

#include <algorithm>
#include <set>
#include <unordered_set>

#include "platform/files/AtomicFile.h"
#include "platform/files/WholeFile.h"
#include "platform/json/Json.h"

namespace kestrova {

const JsonFormat& DirectLanProviderChangeLog::jsonFormat() {
  static const JsonFormat format{.dates = JsonDateStyle::iso8601, .pretty = true, .sortedKeys = true};
  return format;
}

// Only a missing file gives nullopt. A decoding error propagates, so an append stops before its
// write instead of restarting the numbering over an unreadable log.
std::optional<DirectLanProviderChangeLog> DirectLanProviderChangeLog::load(const std::filesystem::path& folder) {
  const auto text = WholeFile::readIfExists(folder / fileName);
  if (!text) return std::nullopt;
  return Json::decode<DirectLanProviderChangeLog>(*text, jsonFormat());
}

void DirectLanProviderChangeLog::appendProviderChanges(const std::vector<ItemID>& updatedItemIDs,
                                                       const std::vector<ItemID>& deletedItemIDs,
                                                       const ProviderSnapshot& snapshot,
                                                       const std::filesystem::path& folder,
                                                       bool deletesUnlistedKnownItems, bool expiresPreviousAnchors) {
  std::unordered_set<std::string> live;
  for (const auto& item : snapshot.items) {
    if (!item.deletedAt) live.insert(item.itemID.rawValue());
  }
  std::vector<std::string> updated;
  // An updated ID that is not live is dropped here, not turned into a deletion; it is logged as
  // deleted only if one of the sources below names it.
  for (const auto& id : updatedItemIDs) {
    if (live.contains(id.rawValue())) updated.push_back(id.rawValue());
  }
  std::set<std::string> deleted;
  for (const auto& id : deletedItemIDs) deleted.insert(id.rawValue());

  auto stored = load(folder);
  if (deletesUnlistedKnownItems && stored) {
    for (const auto& known : stored->knownItemIDs) deleted.insert(known);
  }
  // Runs after both sources are merged, since known IDs include items that still exist. With known
  // a, b, c and live b, c, d, only a stays deleted.
  std::erase_if(deleted, [&](const std::string& id) { return live.contains(id); });
  if (updated.empty() && deleted.empty() && !expiresPreviousAnchors) return;

  DirectLanProviderChangeLog log = stored ? std::move(*stored) : DirectLanProviderChangeLog{};
  const auto append = [&](DirectLanProviderChangeKind kind, const std::string& id) {
    // Increments before use: after a stored 41 the first new entry is 42.
    log.changes.push_back({++log.currentSequence, kind, id});
  };
  for (const auto& id : deleted) append(DirectLanProviderChangeKind::deleted, id);
  std::sort(updated.begin(), updated.end());
  for (const auto& id : updated) append(DirectLanProviderChangeKind::updated, id);
  // Taken after the appends, so the entries just added expire too: from 7, two new entries make it
  // 9.
  if (expiresPreviousAnchors) log.expiredBeforeSequence = log.currentSequence;
  // The size check keeps the subtraction from reaching before begin(). With 2015 entries the
  // oldest 15 go, while currentSequence stays.
  if (log.changes.size() > maxRetainedChanges) {
    log.changes.erase(log.changes.begin(), log.changes.end() - static_cast<std::ptrdiff_t>(maxRetainedChanges));
  }
  log.snapshotSyncAnchor = snapshot.syncAnchor();
  log.knownItemIDs.assign(live.begin(), live.end());
  // The hash set has no defined order; sorting makes equal sets encode alike.
  std::sort(log.knownItemIDs.begin(), log.knownItemIDs.end());
  AtomicFile::write(folder / fileName, Json::encode(log, jsonFormat()));
}

JsonValue encodeJson(const DirectLanProviderLoggedChange& change, const JsonFormat& format) {
  return JsonObjectBuilder(format)
      .add("sequence", change.sequence)
      .add("kind", change.kind)
      .add("itemID", change.itemID)
      .build();
}

DirectLanProviderLoggedChange decodeJson(const JsonReader& reader, JsonTag<DirectLanProviderLoggedChange>) {
  // The values fill the struct by position, so their order must follow its field declarations.
  return {reader.decode<std::int64_t>("sequence"), reader.decode<DirectLanProviderChangeKind>("kind"),
          reader.decode<std::string>("itemID")};
}

JsonValue encodeJson(const DirectLanProviderChangeLog& log, const JsonFormat& format) {
  return JsonObjectBuilder(format)
      .add("version", log.version)
      .add("currentSequence", log.currentSequence)
      .add("snapshotSyncAnchor", log.snapshotSyncAnchor)
      .add("knownItemIDs", log.knownItemIDs)
      .add("changes", log.changes)
      .addIfPresent("expiredBeforeSequence", log.expiredBeforeSequence)
      .build();
}

DirectLanProviderChangeLog decodeJson(const JsonReader& reader, JsonTag<DirectLanProviderChangeLog>) {
  DirectLanProviderChangeLog log;
  log.version = reader.decode<std::int64_t>("version");
  log.currentSequence = reader.decode<std::int64_t>("currentSequence");
  log.snapshotSyncAnchor = reader.decode<Bytes>("snapshotSyncAnchor");
  log.knownItemIDs = reader.decode<std::vector<std::string>>("knownItemIDs");
  log.changes = reader.decode<std::vector<DirectLanProviderLoggedChange>>("changes");
  log.expiredBeforeSequence = reader.decodeIfPresent<std::int64_t>("expiredBeforeSequence");
  return log;
}

}  // namespace kestrova

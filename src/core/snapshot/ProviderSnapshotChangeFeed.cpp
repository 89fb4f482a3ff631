/*
 * Answers a request for the changes since a position, either with the net changes read from the
 * operation journal or with a bootstrap listing the snapshot's live items. plan() parses the
 * position, checks it against the journal's epoch, floor and last sequence, and falls back to a
 * bootstrap when the journal cannot serve it. A bootstrap body leaves plan() without items:
 * payload() adds them in memory, while write() streams them from the snapshot, so write() must get
 * the same snapshot as plan(). A journal body already carries its items.
 */
#include "core/snapshot/ProviderSnapshotChangeFeed.h"

#include <unordered_map>
#include <variant>

#include "platform/json/JsonError.h"

namespace kestrova {
namespace {

struct NoPosition {};
using Since = std::variant<NoPosition, std::int64_t, ProviderSnapshotChangeAnchor>;

// Missing and empty text both count as no position. "12" is a bare sequence with no epoch, and
// "abc-1:12" is an anchor. Text of digits alone that still gets past the first parse is too large
// for int64, and it throws like any other malformed text.
Since parseSince(const std::optional<std::string>& text) {
  if (!text || text->empty()) return NoPosition{};
  if (const auto plain = parseDecimalSequence(*text)) return *plain;
  const bool allDigits = text->find_first_not_of("0123456789") == std::string::npos;
  if (!allDigits) {
    if (auto anchor = ProviderSnapshotChangeAnchor::parse(*text)) return *anchor;
  }
  throw ProviderSnapshotChangeFeedError::invalidAnchor(*text);
}

// No position reads as 0, the same as an explicit "0"; plan() keeps the two apart with its own
// `absent` flag.
std::int64_t sinceSequence(const Since& since) {
  if (const auto* plain = std::get_if<std::int64_t>(&since)) return *plain;
  if (const auto* anchor = std::get_if<ProviderSnapshotChangeAnchor>(&since)) return anchor->sequence;
  return 0;
}

// The fields both modes share. The sequence, the epoch and the anchor text all come from one
// anchor, so they cannot disagree within an answer.
DirectLanChangesV2Payload skeleton(const ProviderSnapshot& snapshot, const ProviderSnapshotChangeAnchor& anchor) {
  DirectLanChangesV2Payload body;
  body.apiVersion = "v2";
  body.schemaVersion = 1;
  body.currentSequence = anchor.sequence;
  body.generatedAt = snapshot.generatedAt;
  body.roots.reserve(snapshot.roots.size());
  for (const auto& root : snapshot.roots) body.roots.push_back(DirectLanChangesV2RootPayload::from(root));
  body.anchor = anchor.serialized();
  body.journalEpoch = anchor.journalEpoch;
  return body;
}

// A bootstrap's head: its items are every live item of the snapshot, added by whoever delivers the
// answer (all at once for payload(), one by one for write()).
DirectLanChangesV2Payload fullPayload(const ProviderSnapshot& snapshot, const ProviderSnapshotChangeAnchor& anchor,
                                      std::int64_t since, bool reset, bool journalBacked) {
  DirectLanChangesV2Payload body = skeleton(snapshot, anchor);
  body.mode = ProviderSnapshotChangeFeed::bootstrapMode;
  body.journalBacked = journalBacked;
  body.since = since;
  body.resetRequired = reset;
  body.reset = reset;
  return body;
}

bool isBootstrap(const DirectLanChangesV2Payload& body) { return body.mode == ProviderSnapshotChangeFeed::bootstrapMode; }

// Builds one item at a time and passes it on, so a streaming caller never holds the whole list.
// Tombstones are skipped, and each item is given the answer's currentSequence.
template <class Each>
void forEachBootstrapItem(const ProviderSnapshot& snapshot, const DirectLanChangesV2Payload& body, Each each) {
  for (const auto& item : snapshot.items) {
    if (!item.deletedAt) each(DirectLanChangesV2ItemPayload::from(item, body.currentSequence, "bootstrap"));
  }
}

template <class T>
void field(JsonStreamWriter& writer, std::string_view name, const T& value, const JsonFormat& format) {
  writer.key(name);
  writer.value(encodeJson(value, format));
}

// Items and deletions come from the journal lines alone; the snapshot supplies only the date and
// the roots. A JsonError from reading the lines passes through to plan(), which answers with a
// bootstrap instead.
DirectLanChangesV2Payload journalPayload(const ProviderSnapshot& snapshot, const ProviderSnapshotOperationQueue& queue,
                                         const ProviderSnapshotChangeAnchor& anchor, std::int64_t position) {
  const auto operations = queue.operations(position);
  // Net change per item: its last line wins, placed where the item first appeared.
  std::unordered_map<std::string, std::size_t> latestIndexByItem;
  std::vector<std::string> firstSeenOrder;
  for (std::size_t index = 0; index < operations.size(); ++index) {
    const auto& itemID = operations[index].itemID.rawValue();
    const auto [entry, inserted] = latestIndexByItem.try_emplace(itemID, index);
    if (inserted) {
      firstSeenOrder.push_back(itemID);
    } else {
      entry->second = index;
    }
  }

  DirectLanChangesV2Payload body = skeleton(snapshot, anchor);
  body.mode = ProviderSnapshotChangeFeed::journalMode;
  body.journalBacked = true;
  body.since = position;
  body.resetRequired = false;
  body.reset = false;
  for (const auto& itemID : firstSeenOrder) {
    const auto& operation = operations[latestIndexByItem.at(itemID)];
    // Only the last line decides, so an ID lands in exactly one of the two lists: an item updated
    // and then deleted is reported just as deleted.
    if (operation.type == OperationType::delete_) {
      body.deletedItemIDs.push_back(itemID);
    } else {
      body.updatedItems.push_back(DirectLanChangesV2ItemPayload::from(operation));
    }
  }
  return body;
}

}  // namespace

DirectLanChangesV2Payload ProviderSnapshotChangeFeed::plan(const ProviderSnapshot& snapshot,
                                                           const std::optional<ProviderSnapshotOperationQueue>& queue,
                                                           const std::optional<std::string>& since, Date now) {
  const Since position = parseSince(since);
  const bool absent = std::holds_alternative<NoPosition>(position);
  // With no journal there is nothing to continue from, so every given position asks for a reset,
  // even the "0-unjournaled:0" handed out here. A malformed position has already thrown by this
  // point.
  if (!queue) {
    return fullPayload(snapshot, ProviderSnapshotChangeAnchor{std::string(unjournaledEpoch), 0}, sinceSequence(position),
                       !absent, false);
  }

  const auto metadata = queue->metadata(now);
  const std::int64_t floor = metadata.floorSequence;
  const std::string epoch = metadata.journalEpoch();
  // The epoch becomes part of the anchor text. One that parse() refuses would give the client an
  // anchor it could not send back.
  if (!ProviderSnapshotChangeAnchor::isValidEpoch(epoch)) throw ProviderSnapshotChangeFeedError::unusableJournalEpoch(epoch);
  const std::int64_t requested = sinceSequence(position);

  // A journal line that does not decode cannot be served past, but the snapshot still answers:
  // the phone starts over from it, and the next writer sets the line aside under a new epoch, so
  // the anchor handed out here is never served from the damaged journal.
  std::int64_t current = floor;
  try {
    // Keeps the current sequence from falling below the floor. With a floor of 40 and a last
    // sequence of 0, current is 40, so a client at 40 stays within the range tested below.
    current = std::max(floor, queue->status().lastSequence);
  } catch (const JsonError&) {
    return fullPayload(snapshot, ProviderSnapshotChangeAnchor{epoch, floor}, requested, !absent, true);
  }
  const ProviderSnapshotChangeAnchor anchor{epoch, current};

  // A first request gets the full listing without the reset flags, since it named no earlier
  // position to give up.
  if (absent) return fullPayload(snapshot, anchor, 0, false, true);
  const auto* asAnchor = std::get_if<ProviderSnapshotChangeAnchor>(&position);
  // A bare sequence has no epoch to compare, so it is taken to belong to this journal.
  const bool sameJournal = !asAnchor || asAnchor->journalEpoch == epoch;
  // Both ends are included. With floor 10 and current 25, positions 10 and 25 are served from the
  // journal, while 9 and 26 lead to a reset.
  if (sameJournal && requested >= floor && requested <= current) {
    try {
      return journalPayload(snapshot, *queue, anchor, requested);
    } catch (const JsonError&) {
      // A damaged line between the position and the end: the phone starts over from the snapshot.
    }
  }
  // Reached for a foreign epoch, a position out of range or a damaged line. The answer carries the
  // journal's present anchor, from which the client can go on after starting over.
  return fullPayload(snapshot, anchor, requested, true, true);
}

DirectLanChangesV2Payload ProviderSnapshotChangeFeed::payload(const ProviderSnapshot& snapshot,
                                                              const std::optional<ProviderSnapshotOperationQueue>& queue,
                                                              const std::optional<std::string>& since, Date now) {
  DirectLanChangesV2Payload body = plan(snapshot, queue, since, now);
  if (isBootstrap(body)) {
    // An upper bound, as tombstones are counted here but not added.
    body.updatedItems.reserve(snapshot.items.size());
    forEachBootstrapItem(snapshot, body, [&](DirectLanChangesV2ItemPayload item) {
      body.updatedItems.push_back(std::move(item));
    });
  }
  return body;
}

void ProviderSnapshotChangeFeed::write(const DirectLanChangesV2Payload& body, const ProviderSnapshot& snapshot,
                                       JsonStreamWriter& writer) {
  const JsonFormat& format = writer.format();
  // Keys in byte order, as the sorted format shows them.
  writer.beginObject();
  // The optional fields lose their key altogether when unset, rather than being written as null.
  if (body.anchor) field(writer, "anchor", *body.anchor, format);
  field(writer, "apiVersion", body.apiVersion, format);
  field(writer, "currentSequence", body.currentSequence, format);
  field(writer, "deletedItemIDs", body.deletedItemIDs, format);
  field(writer, "generatedAt", body.generatedAt, format);
  field(writer, "journalBacked", body.journalBacked, format);
  if (body.journalEpoch) field(writer, "journalEpoch", *body.journalEpoch, format);
  field(writer, "mode", body.mode, format);
  if (body.reset) field(writer, "reset", *body.reset, format);
  field(writer, "resetRequired", body.resetRequired, format);
  field(writer, "roots", body.roots, format);
  field(writer, "schemaVersion", body.schemaVersion, format);
  field(writer, "since", body.since, format);
  writer.key("updatedItems");
  writer.beginArray();
  // In this mode body.updatedItems is not read, so a body from plan() and one from payload() give
  // the same output for the same snapshot.
  if (isBootstrap(body)) {
    forEachBootstrapItem(snapshot, body, [&](const DirectLanChangesV2ItemPayload& item) {
      writer.value(encodeJson(item, format));
    });
  } else {
    for (const auto& item : body.updatedItems) writer.value(encodeJson(item, format));
  }
  writer.endArray();
  writer.endObject();
}

}  // namespace kestrova

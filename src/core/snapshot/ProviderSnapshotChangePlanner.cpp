/*
 * Compares item lists by composed item ID and turns the differences into numbered journal
 * operations. plan() indexes the previous items, walks the current ones for creates and changes,
 * walks the index for deletes, sorts small Planned records, and only then copies items into
 * operations and hands out sequences. restate() starts from journal lines instead: it takes the
 * last line of each item as what the phone holds and compares that with the live items. Both raise
 * generations through nextGeneration().
 */
#include "core/snapshot/ProviderSnapshotChangePlanner.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "core/snapshot/ProviderSnapshotExportError.h"
#include "platform/diagnostics/Precondition.h"
#include "platform/process/ExitMemory.h"
#include "platform/unicode/UnicodeText.h"

namespace kestrova {
namespace {

// Canonically equivalent texts compare equal through their composed form; ASCII is its own.
std::string composed(std::string_view text) {
  const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  return ascii ? std::string(text) : UnicodeText::nfc(text);
}

// Lower numbers sort first. A file replaced under the same name by one with another item ID is
// therefore journaled as a delete (0) and then a create (1).
int priority(OperationType type) {
  switch (type) {
    case OperationType::delete_: return 0;
    case OperationType::create: return 1;
    case OperationType::move: return 2;
    case OperationType::rename: return 3;
    case OperationType::modify: return 4;
  }
  return 5;
}

// Without a format argument, to_chars writes the shortest text that reads back as the same value,
// so equal dates give equal text. A whole value printed as "5" becomes "5.0"; text with a point or
// an exponent stays as it is.
std::string shortestSeconds(Date date) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, dates::secondsSince1970(date));
  std::string text(buffer, result.ptr);
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

// The parent is checked first, so an item moved and renamed at once is a single move, whose line
// carries the new name as well. Modify is what remains when parent and name both match: kind,
// size, hash, time or state made the signatures differ.
OperationType changeType(const ProviderItemSnapshot& previous, const ProviderItemSnapshot& current) {
  const auto previousParent = previous.parentID ? std::optional(composed(previous.parentID->rawValue())) : std::nullopt;
  const auto currentParent = current.parentID ? std::optional(composed(current.parentID->rawValue())) : std::nullopt;
  if (previousParent != currentParent) return OperationType::move;
  if (composed(previous.name) == composed(current.name)) return OperationType::modify;
  return OperationType::rename;
}

// Generations saturate instead of overflowing: a damaged document must not stop the process.
SyncGeneration nextGeneration(SyncGeneration generation) {
  if (generation.value == std::numeric_limits<std::int64_t>::max()) return generation;
  return generation.advanced();
}

// Both callers test this before taking a sequence number, so an item left out causes no gap in the
// numbering.
bool fitsJournalLine(const ProviderItemSnapshot& item) { return !item.name.empty() && item.size >= 0; }

// Throws once a stop is requested, looking at the token only every few thousand steps.
class StopCheck {
 public:
  // Keeps a reference, so the token must outlive this object.
  explicit StopCheck(const std::stop_token& stop) : stop_(stop) {}
  void step() {
    if (++steps_ % kStepsPerCheck == 0 && stop_.stop_requested()) throw ProviderSnapshotExportError::stopped();
  }

 private:
  static constexpr std::size_t kStepsPerCheck = 4096;
  const std::stop_token& stop_;
  std::size_t steps_ = 0;
};

// A change before it is numbered. The item stays in the caller's list: a first scan plans one
// create per item, and sorting copies of whole items cost more than the scan's own work.
struct Planned {
  // Worked out once per change by planned(), so the sort compares plain integers.
  int priority;
  std::string sortKey;               // composed item ID
  // Points into the lists passed to plan(), which must stay unchanged until the final loop has
  // copied the fields.
  const ProviderItemSnapshot* item;  // the current item, or the previous one for a delete
  OperationType type;
  SyncGeneration baseGeneration;
  SyncGeneration newGeneration;
  // A null pointer means there was no previous item; a pointer to an empty optional means the
  // previous item had no hash. Both end as an absent hash in the operation.
  const std::optional<std::string>* previousContentHash;  // null for a create
};

Planned planned(std::string sortKey, const ProviderItemSnapshot& item, OperationType type, SyncGeneration base,
                SyncGeneration next, const std::optional<std::string>* previousContentHash) {
  return Planned{priority(type), std::move(sortKey), &item, type, base, next, previousContentHash};
}

}  // namespace

std::string ProviderSnapshotChangePlanner::syncSignature(const ProviderItemSnapshot& item) {
  // Separators are written even around absent fields, so each signature has the same layout and a
  // value cannot pass for its neighbour.
  constexpr char separator = '\x1F';
  std::string signature = item.parentID ? composed(item.parentID->rawValue()) : std::string();
  signature += separator;
  signature += composed(item.name);
  signature += separator;
  signature += rawValue(item.kind);
  signature += separator;
  signature += std::to_string(item.size);
  signature += separator;
  signature += composed(item.contentHash.value_or(""));
  signature += separator;
  // For a file with a hash, a new modification time alone is no change. Without a hash the time
  // stands in for it, since an edit can keep the size the same.
  if (item.kind == ItemKind::file && !item.contentHash) signature += std::to_string(dates::wholeSecondsSince1970(item.modifiedAt));
  signature += separator;
  if (item.deletedAt) signature += shortestSeconds(*item.deletedAt);
  signature += separator;
  signature += rawValue(item.syncState);
  return signature;
}

std::vector<ProviderSnapshotSyncOperation> ProviderSnapshotChangePlanner::plan(
    const std::vector<ProviderItemSnapshot>& previousItems, const std::vector<ProviderItemSnapshot>& currentItems,
    std::int64_t startingSequence, Date createdAt, const std::stop_token& stop) {
  KESTROVA_PRECONDITION(startingSequence >= 1, "sequences start at 1");
  // Needed besides StopCheck, which first looks at the token on its 4096th step: a short list
  // would otherwise run to the end despite a stop requested beforehand.
  if (stop.stop_requested()) throw ProviderSnapshotExportError::stopped();
  StopCheck stopCheck(stop);
  std::unordered_map<std::string, const ProviderItemSnapshot*> previousByID;
  std::unordered_set<std::string> currentIDs;
  std::vector<Planned> changes;
  // Filled last but declared here, because the guard below refers to all four containers and must
  // be destroyed before them.
  std::vector<ProviderSnapshotSyncOperation> operations;
  // A stop in an ending process leaves these unfreed: a million small strings take seconds to free.
  const ExitMemory::OnUnwind leftOnStop(previousByID, currentIDs, changes, operations);

  previousByID.reserve(previousItems.size());
  // A first scan plans a create per item: sized once, rather than doubled some twenty times with
  // two lists held at each step. A later scan plans few changes; its list grows as needed.
  if (previousItems.empty()) changes.reserve(currentItems.size());
  for (const auto& item : previousItems) {
    stopCheck.step();
    // Stores a pointer into previousItems, not a copy; emplace would keep the first of two entries
    // with equal keys.
    previousByID.emplace(composed(item.itemID.rawValue()), &item);
  }

  for (const auto& current : currentItems) {
    stopCheck.step();
    if (current.deletedAt) continue;
    std::string key = composed(current.itemID.rawValue());
    const auto found = previousByID.find(key);
    if (found == previousByID.end()) {
      changes.push_back(
          planned(std::move(key), current, OperationType::create, SyncGeneration::zero, current.generation, nullptr));
      continue;
    }
    const ProviderItemSnapshot& previous = *found->second;
    if (syncSignature(previous) == syncSignature(current)) continue;
    // The new generation moves past the previous one even if the scan did not raise it: previous 4
    // and current 4 give 5, while previous 4 and current 9 give 9. Only a previous generation
    // already at the maximum stays put.
    const SyncGeneration newGeneration = std::max(nextGeneration(previous.generation), current.generation);
    changes.push_back(planned(std::move(key), current, changeType(previous, current), previous.generation,
                              newGeneration, &previous.contentHash));
  }
  // With no previous items nothing can have vanished, so a first scan skips building the ID set.
  if (!previousByID.empty()) {
    currentIDs.reserve(currentItems.size());
    for (const auto& item : currentItems) {
      stopCheck.step();
      // Tombstones are included, so an item still listed as deleted does not count as vanished.
      currentIDs.insert(composed(item.itemID.rawValue()));
    }
    for (const auto& [key, previous] : previousByID) {
      stopCheck.step();
      // An item that was already a tombstone in the previous list gets no second delete.
      if (currentIDs.contains(key) || previous->deletedAt) continue;
      // The key is copied because map keys are const. The previous item is the only description
      // left, so the delete carries its hash both as the content hash and as the previous one.
      changes.push_back(planned(key, *previous, OperationType::delete_, previous->generation,
                                nextGeneration(previous->generation), &previous->contentHash));
    }
  }

  // Deletes were gathered in the map's unspecified order; sorting by composed ID makes equal
  // inputs give equal numbering.
  std::stable_sort(changes.begin(), changes.end(), [&](const Planned& left, const Planned& right) {
    // Throwing from the comparator leaves the list in an unspecified order, which nobody sees
    // because plan() is left at once.
    stopCheck.step();
    if (left.priority != right.priority) return left.priority < right.priority;
    return left.sortKey < right.sortKey;
  });

  operations.reserve(changes.size());
  std::int64_t sequence = startingSequence;
  for (const Planned& change : changes) {
    stopCheck.step();
    const ProviderItemSnapshot& item = *change.item;
    if (!fitsJournalLine(item)) continue;
    // Keeps sequence++ from overflowing. The maximum itself is never handed out: starting one
    // below it yields one operation, and later changes are dropped.
    if (sequence == std::numeric_limits<std::int64_t>::max()) break;
    operations.push_back(ProviderSnapshotSyncOperation{
        sequence++, item.itemID, item.rootID, item.parentID, item.name, item.kind, change.type, change.baseGeneration,
        change.newGeneration, change.previousContentHash ? *change.previousContentHash : std::nullopt,
        item.contentHash, item.size, item.modifiedAt, createdAt});
  }
  return operations;
}

std::vector<ProviderSnapshotSyncOperation> ProviderSnapshotChangePlanner::restate(
    const std::vector<ProviderSnapshotSyncOperation>& uncommitted, const std::optional<ProviderSnapshot>& current,
    std::int64_t startingSequence, Date createdAt) {
  KESTROVA_PRECONDITION(startingSequence >= 1, "sequences start at 1");
  std::unordered_map<std::string, const ProviderItemSnapshot*> currentByID;
  if (current) {
    for (const auto& item : current->items) {
      // Tombstones are left out, so an item deleted in the document is treated below like one that
      // is absent.
      if (!item.deletedAt) currentByID.emplace(composed(item.itemID.rawValue()), &item);
    }
  }
  std::unordered_map<std::string, std::size_t> lastLineByItem;
  std::vector<std::string> firstTouchedOrder;
  for (std::size_t index = 0; index < uncommitted.size(); ++index) {
    std::string key = composed(uncommitted[index].itemID.rawValue());
    const auto [entry, inserted] = lastLineByItem.try_emplace(key, index);
    if (inserted) {
      firstTouchedOrder.push_back(std::move(key));
    } else {
      entry->second = index;
    }
  }

  std::vector<ProviderSnapshotSyncOperation> operations;
  std::int64_t sequence = startingSequence;
  for (const auto& key : firstTouchedOrder) {
    if (sequence == std::numeric_limits<std::int64_t>::max()) break;
    const ProviderSnapshotSyncOperation& claimed = uncommitted[lastLineByItem.at(key)];
    const auto found = currentByID.find(key);
    if (found == currentByID.end()) {
      // The phone has already applied a delete and nothing live replaces it, so no line is needed.
      if (claimed.type == OperationType::delete_) continue;
      // There is no live item to describe, so the last line serves as the template. If it ended at
      // generation 7, the delete goes from 7 to 8.
      ProviderSnapshotSyncOperation deletion = claimed;
      deletion.sequence = sequence++;
      deletion.type = OperationType::delete_;
      deletion.baseGeneration = claimed.newGeneration;
      deletion.newGeneration = nextGeneration(claimed.newGeneration);
      deletion.previousContentHash = claimed.contentHash;
      deletion.createdAt = createdAt;
      operations.push_back(std::move(deletion));
      continue;
    }
    const ProviderItemSnapshot& item = *found->second;
    if (!fitsJournalLine(item)) continue;
    const bool claimedDeleted = claimed.type == OperationType::delete_;
    const bool alreadyMatches = !claimedDeleted && claimed.parentID == item.parentID && claimed.name == item.name &&
                                claimed.kind == item.kind && claimed.size == item.size &&
                                claimed.contentHash == item.contentHash &&
                                dates::wholeSecondsSince1970(claimed.modifiedAt) ==
                                    dates::wholeSecondsSince1970(item.modifiedAt) &&
                                claimed.newGeneration == item.generation;
    if (alreadyMatches) continue;
    // The base is the generation the phone reached, not the document's. With 7 claimed and 5 in
    // the document the line goes from 7 to 8, so the phone never steps back. A changed parent or
    // name also travels as a modify.
    operations.push_back(ProviderSnapshotSyncOperation{
        sequence++, item.itemID, item.rootID, item.parentID, item.name, item.kind,
        claimedDeleted ? OperationType::create : OperationType::modify, claimed.newGeneration,
        std::max(nextGeneration(claimed.newGeneration), item.generation), claimed.contentHash, item.contentHash,
        item.size, item.modifiedAt, createdAt});
  }
  return operations;
}

std::vector<ProviderSnapshotSyncOperation> ProviderSnapshotChangePlanner::plan(const ProviderSnapshot* previous,
                                                                               const ProviderSnapshot& current,
                                                                               std::int64_t startingSequence, Date createdAt,
                                                                               const std::stop_token& stop) {
  // Both arms of the conditional below are const lvalues of one type, so a reference is bound and
  // neither list is copied.
  static const std::vector<ProviderItemSnapshot> noItems;
  return plan(previous ? previous->items : noItems, current.items, startingSequence, createdAt, stop);
}

}  // namespace kestrova

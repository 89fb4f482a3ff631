#include "core/snapshot/ProviderSnapshot.h"

#include <algorithm>
#include <charconv>

#include "core/snapshot/ProviderDisplayOrder.h"
#include "core/snapshot/ProviderSnapshotCrashPoint.h"
#include "core/snapshot/ProviderSnapshotExportError.h"
#include "core/snapshot/ProviderSnapshotFormat.h"
#include "platform/diagnostics/Precondition.h"
#include "platform/files/AtomicFile.h"
#include "platform/files/WholeFile.h"
#include "platform/json/Json.h"
#include "platform/process/ExitMemory.h"

namespace kestrova {

ProviderSnapshot ProviderSnapshot::make(Date generatedAt, std::vector<ProviderRootSnapshot> roots,
                                        std::vector<ProviderItemSnapshot> items, std::int64_t unavailableRootCount,
                                        std::int64_t skippedItemCount,
                                        std::optional<std::vector<ProviderSnapshotSkippedItem>> skippedItems) {
  ProviderSnapshot snapshot;
  snapshot.generatedAt = generatedAt;
  snapshot.roots = std::move(roots);
  snapshot.items = ProviderDisplayOrder::sortedForProviderDisplay(std::move(items));
  snapshot.unavailableRootCount = unavailableRootCount;
  snapshot.skippedItemCount = skippedItems ? static_cast<std::int64_t>(skippedItems->size()) : skippedItemCount;
  snapshot.skippedItems = std::move(skippedItems);
  return snapshot;
}

std::filesystem::path ProviderSnapshot::directory(const std::filesystem::path& base) { return base / directoryName; }

namespace {

JsonObjectBuilder& addEverythingButItems(JsonObjectBuilder& builder, const ProviderSnapshot& snapshot) {
  return builder.add("schemaVersion", snapshot.schemaVersion)
      .add("generatedAt", snapshot.generatedAt)
      .add("roots", snapshot.roots)
      .add("unavailableRootCount", snapshot.unavailableRootCount)
      .add("skippedItemCount", snapshot.skippedItemCount)
      .addIfPresent("skippedItems", snapshot.skippedItems);
}

}  // namespace

void ProviderSnapshot::encode(const std::function<void(std::string_view)>& sink) const {
  const JsonFormat format = providerSnapshotFormat();
  // The pretty layout puts the top-level member "items" on a line of its own, indented by two
  // spaces; written empty it reads `"items" : []` there, and that is where the items go, each
  // written alone, two levels deep. A string value can never show this text: its quotes would be
  // escaped.
  JsonObjectBuilder builder(format);
  addEverythingButItems(builder, *this).add("items", JsonValue::array());
  const std::string shell = JsonWriter::write(builder.build(), format);
  const std::string_view emptyItems = "\n  \"items\" : []";
  const std::size_t at = shell.find(emptyItems);
  KESTROVA_PRECONDITION(at != std::string::npos, "the document writer changed its pretty layout");
  const std::size_t itemsOpen = at + emptyItems.size() - 1;  // the position of "]"

  if (items.empty()) {
    sink(shell);
    return;
  }
  constexpr std::size_t pieceSize = 64 * 1024;
  std::string piece;
  piece.reserve(pieceSize + 4096);
  piece.append(shell, 0, itemsOpen);
  for (std::size_t index = 0; index < items.size(); ++index) {
    piece += index == 0 ? "\n    " : ",\n    ";
    JsonWriter::append(piece, encodeJson(items[index], format), format, 2);
    if (piece.size() >= pieceSize) {
      sink(piece);
      piece.clear();
    }
  }
  piece += "\n  ";
  piece.append(shell, itemsOpen, std::string::npos);
  sink(piece);
}

std::string ProviderSnapshot::encoded() const {
  std::string text;
  encode([&](std::string_view piece) { text += piece; });
  return text;
}

void ProviderSnapshot::write(const std::filesystem::path& directory, std::stop_token stop) const {
  std::filesystem::create_directories(directory);
  // A stop heard between pieces throws inside the atomic write, which then removes its temporary
  // file and leaves the document it would have replaced.
  AtomicFile::write(directory / fileName, AtomicFile::Options{}, [&](AtomicFile::Output& output) {
    encode([&](std::string_view piece) {
      output.append(piece);
      ProviderSnapshotCrashPoints::reach(ProviderSnapshotCrashPoint::documentWriting);
      if (stop.stop_requested()) throw ProviderSnapshotExportError::stopped();
    });
  });
}

ProviderSnapshot ProviderSnapshot::load(const std::filesystem::path& directory) {
  return decode(WholeFile::read(directory / fileName));
}

ProviderSnapshot ProviderSnapshot::decode(std::string_view text) {
  const JsonFormat format = providerSnapshotFormat();
  // The first damaged item is kept and raised only where the whole-tree decoder would meet it,
  // after the members it reads before "items" and never before the text proved to be JSON.
  std::vector<ProviderItemSnapshot> items;
  std::optional<JsonError> itemFailure;
  const JsonValue document = JsonParser::parse(text, "items", [&](JsonValue&& element, std::size_t index) {
    if (itemFailure) return;
    const std::string path = "items[" + std::to_string(index) + "]";
    try {
      items.push_back(JsonReader(element, format, path).get<ProviderItemSnapshot>());
    } catch (const JsonError& failure) {
      itemFailure = failure;
    }
  });

  // A document repeating "items" is rare enough to be read the slow way, where the last one counts.
  if (document.type() == JsonValue::Type::object &&
      std::count_if(document.asObject().begin(), document.asObject().end(),
                    [](const JsonMember& member) { return member.key == "items"; }) > 1)
    return Json::decode<ProviderSnapshot>(text, format);

  const JsonReader reader(document, format);
  ProviderSnapshot snapshot;
  snapshot.schemaVersion = reader.decode<std::int64_t>("schemaVersion");
  snapshot.generatedAt = reader.decode<Date>("generatedAt");
  snapshot.roots = reader.decode<std::vector<ProviderRootSnapshot>>("roots");
  // The tree still holds "items", emptied by the streaming: a missing or mistyped member fails here
  // just as in the tree.
  reader["items"].expect(JsonValue::Type::array, "an array");
  if (itemFailure) throw *itemFailure;
  snapshot.items = std::move(items);
  snapshot.unavailableRootCount = reader.decode<std::int64_t>("unavailableRootCount");
  snapshot.skippedItemCount = reader.decode<std::int64_t>("skippedItemCount");
  snapshot.skippedItems = reader.decodeIfPresent<std::vector<ProviderSnapshotSkippedItem>>("skippedItems");
  return snapshot;
}

Date ProviderSnapshot::persistedDate(Date date) { return dates::fromWholeSeconds(dates::wholeSecondsSince1970(date)); }

ProviderSnapshot ProviderSnapshot::normalizedForPersistence(std::stop_token stop) const {
  ProviderSnapshot copy{.schemaVersion = schemaVersion,
                        .generatedAt = persistedDate(generatedAt),
                        .roots = roots,
                        .items = {},
                        .unavailableRootCount = unavailableRootCount,
                        .skippedItemCount = skippedItemCount,
                        .skippedItems = skippedItems};
  // A million items take seconds to copy (a handful of blocks each): the stop is heard between them.
  copy.items.reserve(items.size());
  const ExitMemory::OnUnwind leftOnStop(copy);
  constexpr std::size_t itemsPerLook = 4096;
  for (const ProviderItemSnapshot& item : items) {
    if (copy.items.size() % itemsPerLook == 0 && stop.stop_requested()) throw ProviderSnapshotExportError::stopped();
    ProviderItemSnapshot& kept = copy.items.emplace_back(item);
    kept.modifiedAt = persistedDate(kept.modifiedAt);
    if (kept.deletedAt) kept.deletedAt = persistedDate(*kept.deletedAt);
  }
  return copy;
}

std::string ProviderSnapshot::syncAnchorText() const {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, dates::secondsSince1970(generatedAt));
  std::string seconds(buffer, result.ptr);
  if (seconds.find_first_of(".e") == std::string::npos) seconds += ".0";
  return "snapshot-" + std::to_string(schemaVersion) + "-" + seconds + "-" + std::to_string(items.size());
}

Bytes ProviderSnapshot::syncAnchor() const { return bytesOf(syncAnchorText()); }

const ProviderItemSnapshot* ProviderSnapshot::item(const ItemID& itemID) const {
  for (const auto& candidate : items) {
    if (candidate.itemID == itemID) return &candidate;
  }
  return nullptr;
}

std::vector<ProviderItemSnapshot> ProviderSnapshot::children(const std::optional<ItemID>& parentID) const {
  std::vector<ProviderItemSnapshot> found;
  for (const auto& candidate : items) {
    if (candidate.parentID == parentID && !candidate.deletedAt) found.push_back(candidate);
  }
  return ProviderDisplayOrder::sortedForProviderDisplay(std::move(found));
}

JsonValue encodeJson(const ProviderSnapshot& snapshot, const JsonFormat& format) {
  JsonObjectBuilder builder(format);
  return addEverythingButItems(builder, snapshot).add("items", snapshot.items).build();
}

ProviderSnapshot decodeJson(const JsonReader& reader, JsonTag<ProviderSnapshot>) {
  ProviderSnapshot snapshot;
  snapshot.schemaVersion = reader.decode<std::int64_t>("schemaVersion");
  snapshot.generatedAt = reader.decode<Date>("generatedAt");
  snapshot.roots = reader.decode<std::vector<ProviderRootSnapshot>>("roots");
  snapshot.items = reader.decode<std::vector<ProviderItemSnapshot>>("items");
  snapshot.unavailableRootCount = reader.decode<std::int64_t>("unavailableRootCount");
  snapshot.skippedItemCount = reader.decode<std::int64_t>("skippedItemCount");
  snapshot.skippedItems = reader.decodeIfPresent<std::vector<ProviderSnapshotSkippedItem>>("skippedItems");
  return snapshot;
}

}  // namespace kestrova

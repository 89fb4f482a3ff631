/*
 * Moves a legacy snapshot, with its anchor file, into the provider store's tables without loading
 * the whole document. The snapshot is streamed, and its items are gathered into small JSON arrays
 * that are decoded and committed batch by batch. Once all items are in, a recursive query over the
 * parent links decides which folders count as completely listed. Counts and positions collect in
 * report_, and the last transaction turns them into meta values. The change log step runs between
 * the two and depends on the imported items and on the snapshot's sync anchor.
 */
#include "phone/store/LegacyImportRun.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "core/snapshot/ProviderSnapshot.h"
#include "core/snapshot/ProviderSnapshotFormat.h"
#include "phone/store/LegacyJSONStream.h"
#include "phone/store/ProviderItemTable.h"
#include "phone/store/ProviderItemVersions.h"
#include "platform/encoding/Base64.h"
#include "platform/encoding/DecimalText.h"
#include "platform/files/WholeFile.h"
#include "platform/json/Json.h"
#include "platform/unicode/UnicodeText.h"

namespace kestrova {

namespace {

using MetaKey = ProviderStoreSchema::MetaKey;

// The batch buffer is reserved at this many bytes per item, about one pretty-printed item.
constexpr std::int64_t reservedBytesPerItem = 700;
// At 700 bytes per item this caps the up-front reservation at 65536 * 700 = 45,875,200 bytes.
constexpr std::int64_t maxReservedItems = 65536;

const std::string kCreateDepth =
    "CREATE TEMP TABLE IF NOT EXISTS import_depth(item_id TEXT PRIMARY KEY, depth INTEGER NOT NULL)";
// The table belongs to the connection and is created only if absent, so rows from an earlier use
// have to be cleared first.
const std::string kClearDepth = "DELETE FROM temp.import_depth";
// Bounded as the subtree removal is, so the walk ends whatever the parent links look like; items
// below the bound count as unreachable.
const std::string kFillDepth =
    "WITH RECURSIVE d(item_id, depth) AS (\n"
    "  SELECT item_id, 0 FROM items WHERE parent_id IS NULL\n"
    "  UNION ALL SELECT i.item_id, d.depth + 1 FROM items i JOIN d ON i.parent_id = d.item_id\n"
    "  WHERE d.depth < 100000\n"
    ")\n"
    "INSERT OR IGNORE INTO temp.import_depth(item_id, depth) SELECT item_id, depth FROM d";
const std::string kCountDepth = "SELECT COUNT(*) FROM temp.import_depth";
// Gives NULL when no item is reachable, which integerOf() turns into 0.
const std::string kMaxDepth = "SELECT MAX(depth) FROM temp.import_depth";
// Only kind 0 folders strictly above the depth limit are entered. With a limit of 3, folders at
// depths 0 to 2 get a row and a folder at depth 3 does not, because nothing shows whether its
// children were left out.
const std::string kInsertCompleteFolders =
    "INSERT INTO folders(item_id, server_version, listing_state, listing_generation, last_page_written,\n"
    "  completed_generation, needs_revalidation)\n"
    "SELECT i.item_id, ?, 3, 0, 1, 0, 1 FROM items i JOIN temp.import_depth d ON d.item_id = i.item_id\n"
    "WHERE i.kind = 0 AND d.depth < ?";
// Run after the insert above, this counts the folders that got no row: those at or below the
// limit, the unreachable ones, and kind 1 items, which the insert does not select.
const std::string kCountUnknownFolders =
    "SELECT COUNT(*) FROM items WHERE kind IN (0, 1) AND item_id NOT IN (SELECT item_id FROM folders)";
const std::string kDropDepth = "DROP TABLE temp.import_depth";

// Seconds since 1970 with any fraction dropped toward zero.
std::int64_t secondsTowardZero(Date date) {
  // duration_cast truncates, so 1.9 s becomes 1 and -1.5 s becomes -1 rather than -2.
  return std::chrono::duration_cast<std::chrono::seconds>(date.time_since_epoch()).count();
}

// The snapshot's own sync anchor text for a document streamed past rather than loaded. The seconds
// go through ProviderSnapshot's formatter so the two spellings can never drift apart; its item
// count, 0 for the empty header, is swapped for the count streamed.
std::string syncAnchorText(std::int64_t schemaVersion, Date generatedAt, std::int64_t itemCount) {
  ProviderSnapshot header;
  header.schemaVersion = schemaVersion;
  header.generatedAt = generatedAt;
  std::string text = header.syncAnchorText();
  // The empty header's text ends in the single digit "0". Removing that one character and
  // appending the real count turns a final "0" into "250" for 250 items.
  text.pop_back();
  return text + std::to_string(itemCount);
}

}  // namespace

// The connection and the options are held by reference, so both must outlive the run.
LegacyImportRun::LegacyImportRun(ProviderSQLiteConnection& db, std::filesystem::path directory,
                                 const LegacySnapshotImporter::Options& options)
    : db_(db), directory_(std::move(directory)), options_(options) {}

bool LegacyImportRun::exists(std::string_view fileName) const {
  std::error_code error;
  // symlink_status does not follow links, so a dangling link still counts as present. A status
  // that cannot be determined counts as absent, because the error code is not looked at.
  return std::filesystem::exists(std::filesystem::symlink_status(directory_ / fileName, error));
}

std::int64_t LegacyImportRun::integerOf(ProviderSQLiteConnection& db, const std::string& sql) {
  std::int64_t value = 0;
  db.query(sql, {}, [&](const ProviderSQLRow& row) { value = row.integer(0); });
  return value;
}

std::optional<std::int64_t> LegacyImportRun::signedDecimal(std::string_view text) {
  return DecimalText::signed64(text);
}

// A quoted value keeps its quotation marks in the returned text, so signedDecimal() turns down a
// number written as a string.
std::string LegacyImportRun::scalarText(LegacyJSONStream& stream) {
  std::string raw;
  stream.skipWhitespace();
  stream.copy(raw, true);
  return UnicodeText::wellFormedUtf8(raw);
}

void LegacyImportRun::perform() {
  // Comes first because the folder version stamped during marking is built from this anchor.
  readServerAnchor();
  if (exists(LegacySnapshotImporter::snapshotFileName)) {
    importSnapshot();
    const auto& anchor = report_.serverAnchor;
    // Without a server anchor the folders still need a version, so they get the reserved epoch
    // with sequence 0.
    const V3FolderVersion version =
        anchor ? V3FolderVersion(anchor->epoch, anchor->seq)
               : V3FolderVersion(std::string(LegacySnapshotImporter::unanchoredVersionEpoch), 0);
    db_.transaction([&] { markFolders(version); });
  }
  // Runs even when there is no snapshot; snapshotSyncAnchor_ is then empty and the log is not
  // reconciled against the items.
  importChangeLog();
  writeBookkeeping();
}

void LegacyImportRun::readServerAnchor() {
  if (!exists(LegacySnapshotImporter::anchorFileName)) return;
  // Whatever goes wrong here only means the import starts without a server anchor.
  try {
    const std::string text = WholeFile::read(directory_ / LegacySnapshotImporter::anchorFileName);
    const JsonValue document = JsonParser::parse(text);
    const JsonFormat format;
    const auto anchorText = JsonReader(document, format).decodeIfPresent<std::string>("anchor");
    if (anchorText) report_.serverAnchor = V3Anchor::fromText(*anchorText);
  } catch (const std::exception&) {
    // Clears the anchor, so that a failure at any point of the attempt ends in the same state as a
    // missing file.
    report_.serverAnchor.reset();
  }
}

void LegacyImportRun::importSnapshot() {
  auto stream = LegacyJSONStream::open(directory_ / LegacySnapshotImporter::snapshotFileName,
                                       std::string(LegacySnapshotImporter::snapshotFileName));
  // An absent schemaVersion means 1, whereas generatedAt has no default and its absence fails the
  // import after the loop.
  std::int64_t schemaVersion = 1;
  std::optional<Date> generatedAt;
  std::int64_t itemCount = 0;
  std::int64_t itemsInBatch = 0;
  std::string batch;
  // Clamped so that an absurd batch size can neither overflow the product nor reserve gigabytes
  // up front; the buffer still grows as far as a batch needs.
  if (options_.batchSize > 0) {
    batch.reserve(static_cast<std::size_t>(std::min(options_.batchSize, maxReservedItems) * reservedBytesPerItem));
  }

  // Keys are handled in whatever order the file has them. The sync anchor needs values from
  // several keys, so it is built only after the object has ended.
  stream.readObject([&](const std::string& name) {
    if (name == "items") {
      stream.take('[');
      if (stream.takeIf(']')) return;
      for (;;) {
        // Each batch grows into a JSON array of its own: the first item brings the opening
        // bracket, later ones a comma, and writeItemBatch() adds the closing bracket.
        batch.push_back(itemsInBatch == 0 ? '[' : ',');
        stream.skipWhitespace();
        stream.copy(batch, true);
        ++itemsInBatch;
        // Counts deleted items too, unlike importedItemCount, because the sync anchor is made from
        // the number of items in the document.
        ++itemCount;
        // A batch size of zero or less is met by the first item, so every item is then written on
        // its own.
        if (itemsInBatch >= options_.batchSize) {
          writeItemBatch(batch, stream.fileToken());
          itemsInBatch = 0;
        }
        stream.skipWhitespace();
        const auto separator = stream.peek();
        if (!separator) stream.fail();
        stream.consume();
        if (*separator == ']') break;
        if (*separator != ',') stream.fail();
      }
      // Writes the remainder: 250 items at a batch size of 100 leave 50 here.
      if (itemsInBatch > 0) {
        writeItemBatch(batch, stream.fileToken());
        itemsInBatch = 0;
      }
    } else if (name == "generatedAt") {
      // Wrapping the bare value in a one-element array lets it be decoded with the snapshot's own
      // date format.
      std::string list = "[";
      stream.skipWhitespace();
      stream.copy(list, true);
      list.push_back(']');
      try {
        const auto dates = Json::decode<std::vector<Date>>(list, providerSnapshotFormat());
        if (dates.empty()) stream.fail();
        generatedAt = dates.front();
      } catch (const JsonError&) {
        stream.fail();
      }
    } else if (name == "schemaVersion") {
      const auto version = signedDecimal(scalarText(stream));
      if (!version) stream.fail();
      schemaVersion = *version;
    } else {
      // Unknown keys are stepped over without being stored, so the value size limit does not apply
      // to them.
      std::string unused;
      stream.skipWhitespace();
      stream.copy(unused, false);
    }
  });
  // Anything but whitespace after the object fails the import, although the item batches are
  // already committed by then.
  if (!stream.atEndOfInput()) stream.fail();
  if (!generatedAt) stream.fail();
  snapshotSyncAnchor_ = bytesOf(syncAnchorText(schemaVersion, *generatedAt, itemCount));
}

void LegacyImportRun::writeItemBatch(std::string& batch, const std::string& fileToken) {
  batch.push_back(']');
  std::vector<ProviderItemSnapshot> items;
  try {
    items = Json::decode<std::vector<ProviderItemSnapshot>>(batch, providerSnapshotFormat());
  } catch (const JsonError&) {
    throw LegacySnapshotImportError::malformed(fileToken);
  }
  // Called between decoding and writing, so if it throws, this batch is not written.
  if (options_.checkpoint) options_.checkpoint();
  db_.transaction([&] { insert(items); });
  batch.clear();
  ++itemBatchesWritten_;
  // Checked after the commit: with a value of 2, the second batch is in the store when the
  // interruption is thrown.
  if (options_.interruptAfterItemBatches && itemBatchesWritten_ >= *options_.interruptAfterItemBatches) {
    throw LegacySnapshotImportError::interrupted();
  }
}

void LegacyImportRun::insert(const std::vector<ProviderItemSnapshot>& items) {
  for (const auto& item : items) {
    // Deleted items get no row, so their children, if any, have no parent to be reached through
    // and count as unreachable.
    if (item.deletedAt) {
      ++report_.skippedDeletedCount;
      continue;
    }
    ProviderLocalItem local{
        .record =
            V3ItemRecord{
                .itemID = item.itemID,
                .parentID = item.parentID,
                .rootID = item.rootID,
                .name = item.name,
                .kind = ProviderItemVersions::v3Kind(item.kind),
                .size = item.size,
                .modifiedAt = secondsTowardZero(item.modifiedAt),
                .contentHash = item.contentHash,
                .generation = item.generation.value,
                .seq = LegacySnapshotImporter::importedRecordSeq,
            },
        .syncState = item.syncState,
        .cachedContentPath = item.cachedContentPath,
        .localOnly = item.syncState == SyncState::localOnly,
        .materialized = false,
    };
    ProviderItemTable::write(db_, local, 0);
    ++report_.importedItemCount;
  }
}

// Must run after all items are written and inside a transaction, which perform() provides. The
// steps build on each other: the depths are filled, then counted, then used to choose folders.
void LegacyImportRun::markFolders(const V3FolderVersion& version) {
  db_.exec(kCreateDepth);
  db_.run(kClearDepth);
  db_.run(kFillDepth);
  // With 10 items imported and 8 reached from a root, 2 are unreachable, for example because their
  // parent is missing or their parent links form a loop.
  report_.unreachableItemCount = report_.importedItemCount - integerOf(db_, kCountDepth);
  // Without a configured limit the greatest depth found is used, so folders at that deepest level
  // stay unknown even if they are really empty.
  const std::int64_t depthLimit = options_.legacyDepthLimit.value_or(integerOf(db_, kMaxDepth));
  report_.depthLimit = depthLimit;
  db_.run(kInsertCompleteFolders, {version.description(), depthLimit});
  // Has to be read straight after the insert, before another statement changes the connection's
  // count.
  report_.completeFolderCount = db_.changes();
  report_.unknownFolderCount = integerOf(db_, kCountUnknownFolders);
  db_.exec(kDropDepth);
}

void LegacyImportRun::writeBookkeeping() {
  // One transaction, so the import state "imported" can only appear together with the values it
  // vouches for.
  db_.transaction([&] {
    const auto& anchor = report_.serverAnchor;
    db_.setMeta(MetaKey::serverAnchor, anchor ? std::optional<std::string>(anchor->description()) : std::nullopt);
    db_.setMeta(MetaKey::fpSeq, std::to_string(report_.fpSequence));
    db_.setMeta(MetaKey::fpFloor, std::to_string(report_.fpFloor));
    db_.setMeta(MetaKey::legacySnapshotSyncAnchor,
                snapshotSyncAnchor_ ? std::optional<std::string>(Base64::encode(*snapshotSyncAnchor_)) : std::nullopt);
    // Ties the snapshot's anchor to the end of the change log, reconciliation entries included, so
    // importChangeLog() must have set fpSequence before this.
    db_.setMeta(MetaKey::legacySnapshotAnchorSeq,
                snapshotSyncAnchor_ ? std::optional<std::string>(std::to_string(report_.fpSequence)) : std::nullopt);
    db_.setMeta(MetaKey::legacyDepthLimit,
                report_.depthLimit ? std::optional<std::string>(std::to_string(*report_.depthLimit)) : std::nullopt);
    db_.setMeta(MetaKey::importState, std::string("imported"));
  });
}

}  // namespace kestrova

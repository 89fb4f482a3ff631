/*
 * Carries the legacy change log over into fp_changes and makes it agree with the items imported
 * from the snapshot. The file is streamed once: logged changes go in by batches, known identifiers
 * go to a temporary table, and the sequence numbers are kept in local variables. A final
 * transaction then cuts the log to its valid range, appends entries where log and snapshot
 * disagree, and trims to the retention size. The resulting end and floor of the log go to report_,
 * from which the bookkeeping is written later.
 */
#include <algorithm>
#include <limits>

#include "phone/store/LegacyImportRun.h"
#include "phone/store/LegacyJSONStream.h"
#include "phone/store/ProviderFPChange.h"
#include "platform/encoding/Base64.h"
#include "platform/json/Json.h"

namespace kestrova {

namespace {

// Logged changes decoded and written per transaction.
constexpr std::size_t changeBatchSize = 512;
// Identifiers per page of the reconciliation's keyset walk.
constexpr std::size_t reconcilePageSize = 1000;

const std::string kCreateKnown = "CREATE TEMP TABLE IF NOT EXISTS import_known(item_id TEXT PRIMARY KEY)";
const std::string kClearKnown = "DELETE FROM temp.import_known";
const std::string kInsertKnown = "INSERT OR IGNORE INTO temp.import_known(item_id) VALUES(?)";
const std::string kInsertLogged = "INSERT OR REPLACE INTO fp_changes(seq, item_id, kind) VALUES(?, ?, ?)";
// Keeps the sequences above the floor up to and including the current one. Clearing everything
// past the current sequence also frees the numbers that reconciliation appends.
const std::string kWindow = "DELETE FROM fp_changes WHERE seq <= ? OR seq > ?";
// The LIMIT here and in the next query goes with reconcilePageSize. With a smaller LIMIT a full
// page would look like the last one and the walk would stop early.
const std::string kKnownButGone =
    "SELECT item_id FROM temp.import_known WHERE item_id > ?\n"
    "  AND item_id NOT IN (SELECT item_id FROM items) ORDER BY item_id LIMIT 1000";
const std::string kImported = "SELECT item_id FROM items WHERE item_id > ? ORDER BY item_id LIMIT 1000";
const std::string kAppend = "INSERT INTO fp_changes(seq, item_id, kind) VALUES(?, ?, ?)";
const std::string kCountChanges = "SELECT COUNT(*) FROM fp_changes";
const std::string kRetentionCut = "SELECT seq FROM fp_changes ORDER BY seq LIMIT 1 OFFSET ?";
const std::string kTrim = "DELETE FROM fp_changes WHERE seq <= ?";
const std::string kDropKnown = "DROP TABLE temp.import_known";

struct LoggedChange {
  std::int64_t sequence;
  std::string kind;
  std::string itemID;
};

// Expects all three keys in every element; a decoding error is turned into a malformed-file
// failure by flushChanges.
std::vector<LoggedChange> decodeChanges(const std::string& list) {
  const JsonValue document = JsonParser::parse(list);
  const JsonFormat format;
  std::vector<LoggedChange> changes;
  for (const auto& element : JsonReader(document, format).elements()) {
    changes.push_back(LoggedChange{
        .sequence = element.decode<std::int64_t>("sequence"),
        .kind = element.decode<std::string>("kind"),
        .itemID = element.decode<std::string>("itemID"),
    });
  }
  return changes;
}

}  // namespace

// Reconciliation needs the snapshot's items and sync anchor, so this has to follow
// importSnapshot(). Without a log file, sequence and floor both start at 0 and no changes are
// generated, even when items were imported.
void LegacyImportRun::importChangeLog() {
  if (!exists(LegacySnapshotImporter::changeLogFileName)) {
    report_.fpSequence = 0;
    report_.fpFloor = 0;
    return;
  }
  auto stream = LegacyJSONStream::open(directory_ / LegacySnapshotImporter::changeLogFileName,
                                       std::string(LegacySnapshotImporter::changeLogFileName));
  std::optional<std::int64_t> currentSequence;
  std::optional<std::int64_t> expiredBeforeSequence;
  std::optional<Bytes> logSnapshotAnchor;
  std::optional<std::int64_t> lowestLogged;
  std::string batch;
  std::size_t changesInBatch = 0;

  // Closes the gathered array, decodes it and commits it as one transaction, then resets the batch
  // for the next changes.
  const auto flushChanges = [&] {
    batch.push_back(']');
    std::vector<LoggedChange> changes;
    try {
      changes = decodeChanges(batch);
    } catch (const JsonError&) {
      stream.fail();
    }
    db_.transaction([&] {
      for (const auto& change : changes) {
        // Skipped before lowestLogged is updated, so an entry without an identifier has no
        // influence on the floor.
        if (change.itemID.empty()) continue;
        // Every kind other than the exact text "deleted" is taken as an update.
        const auto kind = change.kind == "deleted" ? ProviderFPChange::Kind::deleted : ProviderFPChange::Kind::updated;
        db_.run(kInsertLogged, {change.sequence, change.itemID, static_cast<std::int64_t>(kind)});
        lowestLogged = std::min(lowestLogged.value_or(change.sequence), change.sequence);
      }
    });
    batch.clear();
    changesInBatch = 0;
  };
  // A null reads as absent. That is harmless for expiredBeforeSequence, which then counts as 0,
  // but a null currentSequence fails the check after the loop.
  const auto scalar = [&]() -> std::optional<std::int64_t> {
    const std::string text = scalarText(stream);
    if (text == "null") return std::nullopt;
    const auto value = signedDecimal(text);
    if (!value) stream.fail();
    return value;
  };

  // Prepared before streaming, because the known identifiers may come at any place in the object
  // and the later query needs the table even if they are absent.
  db_.exec(kCreateKnown);
  db_.run(kClearKnown);

  stream.readObject([&](const std::string& name) {
    if (name == "changes") {
      stream.take('[');
      if (stream.takeIf(']')) return;
      for (;;) {
        batch.push_back(changesInBatch == 0 ? '[' : ',');
        stream.skipWhitespace();
        stream.copy(batch, true);
        if (++changesInBatch == changeBatchSize) flushChanges();
        stream.skipWhitespace();
        const auto separator = stream.peek();
        if (!separator) stream.fail();
        stream.consume();
        if (*separator == ']') break;
        if (*separator != ',') stream.fail();
      }
      if (changesInBatch > 0) flushChanges();
    } else if (name == "knownItemIDs") {
      // All identifiers go into a single transaction, which spares a commit per row. The early
      // return for an empty array leaves only this inner lambda, so the transaction still
      // completes.
      db_.transaction([&] {
        stream.take('[');
        if (stream.takeIf(']')) return;
        for (;;) {
          db_.run(kInsertKnown, {stream.readString()});
          stream.skipWhitespace();
          const auto separator = stream.peek();
          if (!separator) stream.fail();
          stream.consume();
          if (*separator == ']') break;
          if (*separator != ',') stream.fail();
        }
      });
    } else if (name == "currentSequence") {
      currentSequence = scalar();
    } else if (name == "expiredBeforeSequence") {
      expiredBeforeSequence = scalar();
    } else if (name == "snapshotSyncAnchor") {
      logSnapshotAnchor = Base64::decode(stream.readString());
    } else {
      std::string unused;
      stream.skipWhitespace();
      stream.copy(unused, false);
    }
  });
  if (!stream.atEndOfInput()) stream.fail();
  if (!currentSequence || *currentSequence < 0) stream.fail();

  const std::int64_t current = *currentSequence;
  // The log vouches for nothing at or below the sequence before its oldest logged change.
  const std::int64_t beforeLowest = lowestLogged && *lowestLogged > 0 ? *lowestLogged - 1 : 0;
  // Takes the highest lower bound but never passes the current sequence. With an oldest change of
  // 41, an expiry of 30 and a current sequence of 60 the floor is 40; with an expiry of 90 it is
  // 60 and no logged change remains.
  std::int64_t floor = std::min(std::max({std::int64_t{0}, beforeLowest, expiredBeforeSequence.value_or(0)}), current);
  std::int64_t position = current;

  // Walks the query by the last identifier seen instead of by offset. Each page is read completely
  // before its entries are written, and the writes go to fp_changes, which neither query reads.
  // The empty starting cursor sorts before every non-empty identifier.
  const auto appendAll = [&](const std::string& query, ProviderFPChange::Kind kind) {
    std::int64_t appended = 0;
    std::string cursor;
    for (;;) {
      std::vector<std::string> page;
      db_.query(query, {cursor}, [&](const ProviderSQLRow& row) { page.push_back(row.text(0)); });
      for (const auto& itemID : page) {
        // A log whose sequence leaves no room after it cannot be continued.
        if (position == std::numeric_limits<std::int64_t>::max()) stream.fail();
        ++position;
        db_.run(kAppend, {position, itemID, static_cast<std::int64_t>(kind)});
        ++appended;
      }
      if (page.size() < reconcilePageSize) return appended;
      cursor = page.back();
    }
  };

  // Window, reconciliation and trimming commit together, so the log is not left half adjusted.
  db_.transaction([&] {
    db_.run(kWindow, {floor, current});
    // A differing or absent anchor in the log means it describes another state than the imported
    // snapshot. Known identifiers that are no longer items are then logged as deleted and every
    // imported item as updated. Without an imported snapshot there is nothing to compare.
    if (snapshotSyncAnchor_ && logSnapshotAnchor != snapshotSyncAnchor_) {
      report_.reconciledChangeCount = appendAll(kKnownButGone, ProviderFPChange::Kind::deleted) +
                                      appendAll(kImported, ProviderFPChange::Kind::updated);
    }
    const std::int64_t rowCount = integerOf(db_, kCountChanges);
    // At least one change is kept, even if the configured retention is zero or negative.
    const std::int64_t retention = std::max<std::int64_t>(options_.fpRetention, 1);
    if (rowCount > retention) {
      std::optional<std::int64_t> cut;
      // The offset finds the newest sequence to drop. With 10 rows and a retention of 3 it is 6,
      // which selects the seventh-oldest row; deleting up to it leaves 3.
      db_.query(kRetentionCut, {rowCount - retention - 1}, [&](const ProviderSQLRow& row) { cut = row.integer(0); });
      if (cut) {
        db_.run(kTrim, {*cut});
        // The floor rises with the cut, so it keeps covering every sequence that was trimmed away.
        floor = std::max(floor, *cut);
      }
    }
    db_.exec(kDropKnown);
  });
  report_.fpSequence = position;
  report_.fpFloor = floor;
}

}  // namespace kestrova

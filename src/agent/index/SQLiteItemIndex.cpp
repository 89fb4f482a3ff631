/*
 * Opens the index database for writing, seeds it when new, and gives each configured root a row in
 * it. The epoch, the sequence counters and the roots version live in the meta table and are
 * mirrored in members under `lock_`, so that reading them needs no query. Construction runs in a
 * fixed order: seed, load the mirror, then ensure the roots, which uses the loaded counters. Write
 * failures and database damage are recorded apart, each under its own lock: a failure is cleared
 * by the next successful write and only changes the reported status, while noted damage makes
 * throwIfDamaged refuse.
 */
#include "agent/index/SQLiteItemIndex.h"

#include <algorithm>

#include "agent/index/IndexDamage.h"
#include "core/v3/V3Error.h"
#include "core/v3/V3RandomHex.h"
#include "core/v3/V3SortKey.h"
#include "platform/crypto/SecureRandom.h"
#include "platform/encoding/Hex.h"

namespace kestrova {

namespace {

std::string newEpoch() { return "1-" + v3RandomHex(8); }

// SQLite does not create missing folders, so they are made before the file is opened. A bare file
// name has no parent and needs none.
std::unique_ptr<IndexDatabase> openWriter(const std::filesystem::path& databaseURL) {
  if (databaseURL.has_parent_path()) std::filesystem::create_directories(databaseURL.parent_path());
  return std::make_unique<IndexDatabase>(databaseURL.string(), false);
}

// The roots signature: rootID "=" displayName per root, joined by U+001F.
std::string rootsSignature(const std::vector<IndexRootContext>& roots) {
  // The order of the roots counts: the same roots in another order give another signature, which
  // ensureRoots takes as a change.
  std::string signature;
  for (std::size_t at = 0; at < roots.size(); ++at) {
    if (at > 0) signature += '\x1F';
    signature += roots[at].rootID.rawValue() + "=" + roots[at].displayName;
  }
  return signature;
}

}  // namespace

// The two counts are raised to at least 1, so 0 or a negative value becomes 1; the other values
// are taken as given.
SQLiteItemIndex::Configuration::Configuration(std::filesystem::path databaseURLValue,
                                              std::vector<std::filesystem::path> rootsValue,
                                              IndexExclusions exclusionsValue,
                                              V3DeleteDisposition deleteDispositionValue, int burstThresholdValue,
                                              V3Limits limitsValue, int maxFolderDiffsPerTransactionValue,
                                              int readConnectionsValue)
    : databaseURL(std::move(databaseURLValue)),
      roots(std::move(rootsValue)),
      exclusions(std::move(exclusionsValue)),
      deleteDisposition(deleteDispositionValue),
      burstThreshold(burstThresholdValue),
      limits(limitsValue),
      maxFolderDiffsPerTransaction(std::max(1, maxFolderDiffsPerTransactionValue)),
      readConnections(std::max(1, readConnectionsValue)) {}

SQLiteItemIndex::Configuration SQLiteItemIndex::Configuration::standard(std::filesystem::path databaseURL,
                                                                        std::vector<std::filesystem::path> roots,
                                                                        IndexExclusions exclusions) {
  return Configuration(std::move(databaseURL), std::move(roots), std::move(exclusions),
                       V3DeleteDisposition::originTrash, 256, V3Limits{}, 2000, 4);
}

std::filesystem::path SQLiteItemIndex::databaseURL(const std::filesystem::path& stateDirectory) {
  return stateDirectory / IndexDatabase::fileName;
}

SQLiteItemIndex::SQLiteItemIndex(Configuration configuration, const Clock& clock)
    : configuration_(std::move(configuration)),
      clock_(clock),
      rules_(configuration_.exclusions.nameRules()),
      db_(openWriter(configuration_.databaseURL)),
      readers_(configuration_.databaseURL.string(), configuration_.readConnections),
      epoch_() {
  // A key for this process alone until the stored one is read below.
  codec_.emplace(V3CursorCodec::randomCursorKey());
  // One transaction covers all three steps, so a new database gets its meta values and its root
  // rows together or not at all.
  db_->transaction([&] {
    seedIfFresh();
    loadState();
    ensureRoots();
  });
  const auto storedKey = db_->meta("cursor_key");
  // A stored key that is absent, not hexadecimal or too short leaves the random one in use, and
  // cursors cut with that one cannot be read after a restart.
  if (storedKey) {
    if (auto key = dataFromHex(*storedKey); key && key->size() >= V3CursorCodec::minimumKeyBytes) {
      codec_.emplace(std::move(*key));
    }
  }
}

// The stored epoch doubles as the mark of a seeded database: once it is there, none of these
// values is written again, so the counters and the cursor key survive a restart.
void SQLiteItemIndex::seedIfFresh() {
  if (db_->meta("epoch")) return;
  db_->setMeta("schema_version", std::to_string(IndexDatabase::schemaVersion));
  db_->setMeta("epoch", newEpoch());
  db_->setMeta("high_water_seq", "0");
  db_->setMeta("floor_seq", "0");
  db_->setMeta("cursor_key", Hex::encode(SecureRandom::bytes(32)));
  db_->setMeta("crawl_state", "crawling");
  db_->setMeta("roots_version", "1");
}

// An absent counter falls back to the value seedIfFresh would have stored: 0 for the sequences, 1
// for the roots version.
void SQLiteItemIndex::loadState() {
  std::lock_guard guard(lock_);
  epoch_ = db_->meta("epoch").value_or(newEpoch());
  highWater_ = db_->metaInt("high_water_seq").value_or(0);
  floorSeq_ = db_->metaInt("floor_seq").value_or(0);
  rootsVersion_ = db_->metaInt("roots_version").value_or(1);
}

void SQLiteItemIndex::reloadStateQuietly() noexcept {
  try {
    loadState();
  } catch (...) {
    // The write's own error is the one worth reporting; the next successful load repairs the mirror.
  }
}

// The flag is tested first, so a write that follows a successful one does not take the failure
// lock.
void SQLiteItemIndex::noteWriteSucceeded() noexcept {
  if (!writeFailing_) return;
  std::lock_guard guard(writeFailureLock_);
  writeFailure_.reset();
  writeFailing_ = false;
}

// Only database errors count. A protocol refusal such as V3Error says nothing about the state of
// the database and leaves the record alone. A later failure replaces the text of an earlier one.
void SQLiteItemIndex::noteWriteFailure(const std::exception& error) {
  if (dynamic_cast<const IndexDatabaseError*>(&error) == nullptr) return;
  std::lock_guard guard(writeFailureLock_);
  writeFailure_ = error.what();
  writeFailing_ = true;
}

std::optional<std::string> SQLiteItemIndex::writeFailure() const {
  std::lock_guard guard(writeFailureLock_);
  return writeFailure_;
}

// Only the state is replaced while writes fail; the counts in `status` pass through unchanged.
V3IndexStatus SQLiteItemIndex::reported(V3IndexStatus status) const {
  if (writeFailing_) status.state = V3IndexState::rebuilding;
  return status;
}

// Returns whether `error` means damage. The description keeps the first such error, since later
// ones may be mere consequences of it.
bool SQLiteItemIndex::noteIfDamage(const std::exception& error) {
  if (!IndexDamage::isDamagedDatabase(error)) return false;
  std::lock_guard guard(damageLock_);
  if (!damaged_) damageDescription_ = error.what();
  damaged_ = true;
  return true;
}

bool SQLiteItemIndex::releaseLogSpace() {
  std::lock_guard guard(lock_);
  return db_->releaseLogSpace();
}

// Acts on the writer's connection only; the pooled readers keep their own caches.
void SQLiteItemIndex::releaseCacheMemory() noexcept {
  std::lock_guard guard(lock_);
  try {
    db_->execute("PRAGMA shrink_memory");
  } catch (...) {
    // Only memory is at stake: the cache stays as it was.
  }
}

void SQLiteItemIndex::throwIfDamaged() const {
  if (damaged_) throw V3Error(V3ErrorCode::rootUnavailable, std::nullopt, std::string(damagedDetail));
}

std::string SQLiteItemIndex::damageDescription() const {
  std::lock_guard guard(damageLock_);
  return damageDescription_;
}

// Returns a copy, because a reference would be read after the lock is released.
std::string SQLiteItemIndex::epoch() const {
  std::lock_guard guard(lock_);
  return epoch_;
}

std::int64_t SQLiteItemIndex::highWater() const {
  std::lock_guard guard(lock_);
  return highWater_;
}

std::int64_t SQLiteItemIndex::floorSeq() const {
  std::lock_guard guard(lock_);
  return floorSeq_;
}

std::int64_t SQLiteItemIndex::rootsVersion() const {
  std::lock_guard guard(lock_);
  return rootsVersion_;
}

void SQLiteItemIndex::ensureRoots() {
  roots_.clear();
  const auto& made = configuration_.rootContexts;
  for (std::size_t at = 0; at < configuration_.roots.size(); ++at) {
    // Contexts prepared in the configuration are matched to the roots by position; a root beyond
    // their end gets one made from its path.
    IndexRootContext root = at < made.size() ? made[at] : IndexRootContext::make(configuration_.roots[at], 0);
    // The index is the position in `roots_`, not in the configuration. For roots A, A, B the
    // second A is dropped and B gets index 1, so no number is left unused.
    root.index = static_cast<int>(roots_.size());
    const bool seen = std::any_of(roots_.begin(), roots_.end(),
                                  [&](const IndexRootContext& other) { return other.rootID == root.rootID; });
    if (!seen) roots_.push_back(std::move(root));
  }

  for (auto& root : roots_) {
    const auto existing = db_->first("SELECT rowid FROM items WHERE item_id = ?", {root.rootItemID.rawValue()},
                                     [](const IndexRow& row) { return row.integer(0); });
    if (existing) {
      // The row is found by item id, so a root with a new display name keeps its row, and its
      // children stay attached. The name test in the UPDATE avoids a write when nothing changed.
      root.rowID = *existing;
      // Only the name follows the display name; the sort key keeps the value it was inserted with.
      db_->run("UPDATE items SET name = ? WHERE rowid = ? AND name != ?",
               {root.displayName, *existing, root.displayName});
      continue;
    }
    // A root has no parent row, and its listed_at stays NULL because its children have not been
    // listed yet. It takes the current high water for both sequence columns without advancing it.
    db_->run(
        "INSERT INTO items(item_id, root_id, parent_rowid, name, sort_key, kind, size, mtime, content_hash,\n"
        "  generation, seq, file_key, birth, version_seq, listed_at)\n"
        "VALUES(?, ?, NULL, ?, ?, 0, 0, ?, NULL, 1, ?, NULL, NULL, ?, NULL)",
        {root.rootItemID.rawValue(), root.rootID.rawValue(), root.displayName,
         V3SortKey::make(root.displayName, V3ItemKind::folder), root.modifiedSeconds, highWater_,
         highWater_});
    // Must be read before the next insert on this connection, which would replace it.
    root.rowID = db_->lastInsertRowID();
  }

  const std::string signature = rootsSignature(roots_);
  const auto stored = db_->meta("roots_signature");
  if (stored == signature) return;
  // The first signature stored in a new database leaves the version at the seeded 1; a later
  // change of the roots, their order or their names raises it to 2. An unchanged signature has
  // already returned above.
  if (stored) ++rootsVersion_;
  db_->setMeta("roots_signature", signature);
  db_->setMeta("roots_version", std::to_string(rootsVersion_));
}

// The pointer leads into `roots_` and is valid until ensureRoots rebuilds that list. Null means
// the root is not served.
const IndexRootContext* SQLiteItemIndex::rootContext(const RootID& rootID) const {
  for (const auto& root : roots_) {
    if (root.rootID == rootID) return &root;
  }
  return nullptr;
}

// The view holds its own copy of the epoch but refers to `roots_` and `rules_`, so it must not
// outlive this index.
IndexView SQLiteItemIndex::writerView() { return IndexView(*db_, epoch_, roots_, rules_); }

// Drawn at random rather than derived from a path or name, so the id says nothing about the item
// and need not change when it is renamed.
ItemID SQLiteItemIndex::newItemID() { return ItemID("item-" + Hex::encode(SecureRandom::bytes(32))); }

// Reads either letter case: "1F" gives 1 * 16 + 15 = 31. Any other character, blanks included,
// refuses the whole text, while empty text gives empty bytes, so the caller has to check the
// length.
std::optional<Bytes> SQLiteItemIndex::dataFromHex(std::string_view text) {
  const auto digit = [](char character) -> int {
    if (character >= '0' && character <= '9') return character - '0';
    if (character >= 'a' && character <= 'f') return character - 'a' + 10;
    if (character >= 'A' && character <= 'F') return character - 'A' + 10;
    return -1;
  };
  Bytes bytes;
  // Rounded up for a lone final digit: three digits need two bytes.
  bytes.reserve((text.size() + 1) / 2);
  for (std::size_t at = 0; at < text.size(); at += 2) {
    const int high = digit(text[at]);
    if (high < 0) return std::nullopt;
    if (at + 1 == text.size()) {
      // A lone final digit is a chunk of its own: "c" reads as 0x0c.
      bytes.push_back(static_cast<std::uint8_t>(high));
      break;
    }
    const int low = digit(text[at + 1]);
    if (low < 0) return std::nullopt;
    bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
  }
  return bytes;
}

}  // namespace kestrova

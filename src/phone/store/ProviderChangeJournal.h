#pragma once

#include <cstdint>

#include "core/records/Identifier.h"
#include "phone/store/ProviderFPChange.h"
#include "phone/store/ProviderLocalIndex.h"
#include "phone/store/ProviderSQLiteConnection.h"

namespace kestrova {

// The store's change journal for the file-provider side: table fp_changes, one row per item to
// re-read (updated) or forget (deleted), numbered by a local sequence that only grows, trimmed to
// the newest `retention` rows. Keeps its position, floor and row count in memory beside the
// database ("fp_seq" and "fp_floor" in meta); the owner calls reload() whenever the database may
// hold other values (after opening, after a rolled-back transaction).
//
// Outside a transaction: every row's seq lies in (floor, sequence], and at most max(retention, 1)
// rows remain after each append.
class ProviderChangeJournal {
 public:
  explicit ProviderChangeJournal(ProviderSQLiteConnection& connection) : connection_(connection) {}

  // Position of the newest entry ever appended.
  std::int64_t sequence() const { return sequence_; }
  // Positions below the floor can no longer be read.
  std::int64_t floor() const { return floor_; }
  std::int64_t rowCount() const { return rowCount_; }
  // Rows kept by trimming; a value below 1 counts as 1. Takes effect at the next append.
  std::int64_t retention() const { return retention_; }
  void setRetention(std::int64_t retention) { retention_ = retention; }

  // sequence from "fp_seq" (0 when absent or not a number), floor from "fp_floor" (the sequence
  // when absent or not a number), and the row count. A database error leaves the fields read
  // before it at their new values.
  void reload();

  // Inside the caller's transaction: appends (itemID, kind) at sequence + 1, then trims. A failed
  // insert or meta write moves none of the fields; the caller's rollback undoes the rows.
  ProviderFPChange append(const ItemID& itemID, ProviderFPChange::Kind kind);

  // Entries after `after`, ascending, at most `limit` (negative counts as 0); moreComing when
  // another entry follows. Throws ProviderLocalIndexError(fpAnchorExpired) when `after` is below
  // the floor (the floor itself is served). A row with an empty item_id throws
  // ProviderStoreError::corruptRow("fp_changes"); the store never writes one.
  ProviderFPChangePage changes(std::int64_t after, std::int64_t limit) const;

 private:
  void prune();

  ProviderSQLiteConnection& connection_;
  std::int64_t sequence_ = 0;
  std::int64_t floor_ = 0;
  std::int64_t rowCount_ = 0;
  std::int64_t retention_ = 20000;
};

}  // namespace kestrova

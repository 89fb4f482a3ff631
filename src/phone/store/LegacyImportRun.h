#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/snapshot/ProviderItemSnapshot.h"
#include "phone/store/LegacySnapshotImporter.h"
#include "phone/store/ProviderSQLiteConnection.h"
#include "core/v3/V3FolderVersion.h"
#include "platform/encoding/Bytes.h"

namespace kestrova {

class LegacyJSONStream;

// One import of the legacy files into a store being built, over the builder's connection. Used by
// LegacySnapshotImporter only. Steps, in order: the anchor file (unreadable means no anchor), the
// snapshot and its folder marking, the change log, then one bookkeeping transaction of meta values.
// Each item batch, the folder marking, each change batch and the bookkeeping commit separately; a
// failure leaves what was committed for the builder to throw away.
class LegacyImportRun {
 public:
  LegacyImportRun(ProviderSQLiteConnection& db, std::filesystem::path directory,
                  const LegacySnapshotImporter::Options& options);

  void perform();
  const LegacySnapshotImporter::Report& report() const { return report_; }

  // Whether anything, a folder included, has this name in the legacy folder.
  bool exists(std::string_view fileName) const;

  // An optional "+" or "-" and one or more ASCII digits, within the signed 64-bit range.
  static std::optional<std::int64_t> signedDecimal(std::string_view text);

 private:
  void readServerAnchor();
  void importSnapshot();
  void writeItemBatch(std::string& batch, const std::string& fileToken);
  void insert(const std::vector<ProviderItemSnapshot>& items);
  void markFolders(const V3FolderVersion& version);
  void importChangeLog();
  void writeBookkeeping();

  // The raw text of the next value, decoded as UTF-8 with ill-formed sequences replaced.
  static std::string scalarText(LegacyJSONStream& stream);
  // Column 0 of the last row of a query without arguments; 0 when it gives no row or NULL.
  static std::int64_t integerOf(ProviderSQLiteConnection& db, const std::string& sql);

  ProviderSQLiteConnection& db_;
  std::filesystem::path directory_;
  const LegacySnapshotImporter::Options& options_;
  LegacySnapshotImporter::Report report_;
  std::optional<Bytes> snapshotSyncAnchor_;
  std::int64_t itemBatchesWritten_ = 0;
};

}  // namespace kestrova

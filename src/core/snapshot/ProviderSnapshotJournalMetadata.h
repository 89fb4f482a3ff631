#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/json/JsonObjectBuilder.h"
#include "platform/json/JsonReader.h"
#include "platform/time/Date.h"

namespace kestrova {

// The sidecar beside the operation journal (sync-operations.meta.json): which journal it is
// (lineage, minted once) and how far compaction has cut it (epoch, floor). Written compact with
// sorted keys and no final newline, in operationJournalFormat().
struct ProviderSnapshotJournalMetadata {
  static constexpr int currentVersion = 1;

  int version = currentVersion;  // read back as stored, never compared
  std::string lineage;           // 16 lower-case hex digits
  std::int64_t epoch = 1;        // plus one per compaction
  std::int64_t floorSequence = 0;  // operations at or below it may have been removed
  Date createdAt;
  std::optional<Date> compactedAt;
  // The journal's last sequence when an export last finished: up to it the journal agrees with the
  // snapshot document on disk. Lines above it come from an export a crash cut short, and a journal
  // ending below it lost lines that phones may already hold. Absent in sidecars from before it was
  // kept, and until the first export finishes.
  std::optional<std::int64_t> committedSequence;

  // Epoch in decimal, "-", lineage: "3-0f3a9c51d2e4b786". Change anchors are built on it.
  std::string journalEpoch() const;

  // 8 bytes from the secure generator as 16 lower-case hex digits. An identifier, not a secret.
  static std::string newLineage();

  friend bool operator==(const ProviderSnapshotJournalMetadata&, const ProviderSnapshotJournalMetadata&) = default;
};

// JSON: "version", "lineage", "epoch", "floorSequence", "createdAt" required; "compactedAt" and
// "committedSequence" left out while absent (null reads as absent). Nothing is range-checked.
JsonValue encodeJson(const ProviderSnapshotJournalMetadata& metadata, const JsonFormat& format);
ProviderSnapshotJournalMetadata decodeJson(const JsonReader& reader, JsonTag<ProviderSnapshotJournalMetadata>);

}  // namespace kestrova

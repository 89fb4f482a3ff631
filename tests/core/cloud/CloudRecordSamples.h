/*
 * Supplies ready-made sync records to the tests, one builder for each record type. Dates are
 * offsets from one fixed second, so results do not depend on the clock, and the ID arguments let a
 * test create several distinct records.
 */
#pragma once

#include <optional>
#include <string>

#include "core/records/SyncRecords.h"
#include "platform/time/Date.h"

namespace kestrova::testing {

// Sync records with every field set to something distinct, for round trips.
inline Date sampleDate(std::int64_t seconds) { return dates::fromWholeSeconds(1700000000 + seconds); }

inline DeviceRecord sampleDevice(const std::string& id = "D1") {
  return DeviceRecord(DeviceID(id), PlatformKind::iPhone, Bytes{4, 1, 2, 3}, sampleDate(1), "trusted");
}

inline RootRecord sampleRoot(const std::string& id = "R1") {
  return RootRecord(RootID(id), "Documents " + id, DeviceID("mac-1"), sampleDate(2), "owner-only");
}

// Carries no content hash, so it suits mapping and round trips rather than opening a blob.
inline ItemRecord sampleItem(const std::string& id = "I1", std::optional<std::string> parent = std::nullopt) {
  return ItemRecord(ItemID(id), RootID("R1"), parent ? std::optional<ItemID>(ItemID(*parent)) : std::nullopt,
                    "Report " + id + ".TXT", ItemKind::file, SyncGeneration(7), SyncGeneration(3), std::nullopt, 1234,
                    sampleDate(3), std::nullopt, SyncGeneration(6), DeviceID("mac-1"), SyncState::synced);
}

// The range follows from the chunk: chunk 2 covers 200 up to but not including 300. The five asset
// bytes are too few for a sealed box and cannot be decrypted.
inline BlobRecord sampleBlob(const std::string& id = "B1", std::int64_t chunk = 0) {
  return BlobRecord(BlobID(id), ItemID("I1"), "sha256:abc", chunk, HalfOpenRange{chunk * 100, chunk * 100 + 100},
                    Bytes{9, 8, 7, 0, 6}, KeyEnvelopeID("K1"), SyncState::uploading, SyncGeneration(2));
}

// The payload is the two bytes of an empty JSON object.
inline OperationRecord sampleOperation(const std::string& id = "O1") {
  return OperationRecord(OperationID(id), ItemID("I1"), OperationType::delete_, SyncGeneration(4), SyncGeneration(5),
                         DeviceID("mac-1"), 42, Bytes{'{', '}'}, sampleDate(4));
}

// Item and generation are parameters, so tombstones of one item can differ by generation alone.
inline TombstoneRecord sampleTombstone(const std::string& item = "I1", std::int64_t generation = 8) {
  return TombstoneRecord(ItemID(item), ItemID("folder-1"), SyncGeneration(generation), sampleDate(5),
                         DeviceID("mac-1"));
}

inline KeyEnvelopeRecord sampleKeyEnvelope(const std::string& id = "K1") {
  return KeyEnvelopeRecord(KeyEnvelopeID(id), RootID("R1"), DeviceID("D1"), Bytes{1, 2, 3, 4, 5}, 2, std::nullopt);
}

inline ConflictRecord sampleConflict() {
  return ConflictRecord(ItemID("I"), SyncGeneration(7), SyncGeneration(5), "both changed", sampleDate(6));
}

}  // namespace kestrova::testing

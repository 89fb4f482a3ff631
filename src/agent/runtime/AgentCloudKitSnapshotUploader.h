#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "core/cloud/AgentCloudKitSnapshotUploadStatus.h"
#include "core/cloud/CloudKitProductionDatabase.h"
#include "core/records/DeviceRecord.h"
#include "core/snapshot/ProviderSnapshot.h"
#include "platform/cloud/CloudRecordDatabase.h"
#include "platform/time/Clock.h"

namespace kestrova {

struct AgentConfiguration;

// The tick's cloud snapshot upload: every freshly exported snapshot goes to the record store whole
// (roots, items, a sealed blob per cached file, a key envelope per root for the trusted phone), in
// one save. The roots, items and blobs of earlier snapshots that this one no longer holds are then
// removed, so a deleted file does not come back on the phone; a failure there leaves the new
// snapshot saved and is reported like any other, and the next upload removes them.
// It never fails towards the tick: refusals and failures become the status's lastError.
//
// Refusals, first that applies, counts left at 0: upload off ("disabled", no error); no fresh
// snapshot; no record store to name (the entitlement text); no root content key file. Past them
// every failure (a key file that is not a key, an unreadable record or wrapped-key file, a
// malformed Device record, no recipient, a missing cached file, the store's errors, a time-out)
// gives the snapshot's root and item counts and the error's text. On success the four counts are
// those of the upload and savedRecordNames every record saved, in ascending order.
//
// Every call re-reads the key files and opens a fresh store handle, so the zone is ensured again.
// The Device lookup and the save with its removal each get the configured time-out of their own.
class AgentCloudKitSnapshotUploader {
 public:
  using OpenRecordStore = std::function<std::unique_ptr<CloudRecordDatabase>()>;

  // All three must outlive the uploader.
  AgentCloudKitSnapshotUploader(const AgentConfiguration& configuration, const Clock& clock,
                                OpenRecordStore openRecordStore);

  // `snapshot` is the one this tick exported (null when it exported none), `snapshotDirectory`
  // the folder holding its cached contents.
  AgentCloudKitSnapshotUploadStatus run(const ProviderSnapshot* snapshot,
                                        const std::filesystem::path& snapshotDirectory) const;

  // The device the root content key is wrapped for, first rule that applies: the Device record
  // file when configured (read as JSON, ISO-8601 dates, no further checks); none when a wrapped-key
  // file is configured; else of the store's Device records (one that does not map fails the
  // lookup), those trusted as "self" on an iPhone or iPad, matching the configured recipient when
  // one is set, newest lastSeenAt first (ties keep the store's order).
  std::optional<DeviceRecord> recipientDevice(CloudKitProductionDatabase& database) const;

 private:
  AgentCloudKitSnapshotUploadStatus baseStatus() const;

  const AgentConfiguration& configuration_;
  const Clock& clock_;
  OpenRecordStore openRecordStore_;
};

}  // namespace kestrova

#pragma once

#include <functional>
#include <memory>

#include "core/cloud/AgentCloudKitDrainStatus.h"
#include "core/cloud/ProviderSnapshotOperationDrainPendingTally.h"
#include "platform/cloud/CloudRecordDatabase.h"
#include "platform/time/Clock.h"
#include "platform/time/Date.h"

namespace kestrova {

struct AgentConfiguration;

// The tick's cloud operation drain: the journal's operations after the drain checkpoint go to the
// record store as Operation records, and the checkpoint moves past them once the store confirmed
// every one. It never fails towards the tick: refusals and failures become the status's lastError.
//
// Every status carries the checkpoint report (absent when the checkpoint or the journal cannot be
// read), also with the drain off ("disabled", nothing else done) or refused (no record store to
// name: the entitlement text). Past them one drain runs within the configured time-out; success
// gives the count of operations sent and the confirmed record names, ascending; a failure (a
// damaged checkpoint or journal line, the store's error, a partial save, a checkpoint that cannot
// be written, the time-out) gives its text and no names. Either way the report is read again
// after the drain, so it shows where the checkpoint stands now.
//
// A drain that outlives the time-out is stopped through its token and awaited, so two drains never
// write the checkpoint at once; if the store confirmed before the stop, the checkpoint has moved.
class AgentCloudKitOperationDrainer {
 public:
  using OpenRecordStore = std::function<std::unique_ptr<CloudRecordDatabase>()>;

  // All three must outlive the drainer. `pendingTally` is kept by the caller across drainers, so
  // the checkpoint report of each tick reads only what the journal gained since the last one.
  AgentCloudKitOperationDrainer(const AgentConfiguration& configuration, const Clock& clock,
                                OpenRecordStore openRecordStore,
                                std::shared_ptr<ProviderSnapshotOperationDrainPendingTally> pendingTally = nullptr);

  AgentCloudKitDrainStatus run(Date now) const;

 private:
  const AgentConfiguration& configuration_;
  const Clock& clock_;
  OpenRecordStore openRecordStore_;
  std::shared_ptr<ProviderSnapshotOperationDrainPendingTally> pendingTally_;
};

}  // namespace kestrova

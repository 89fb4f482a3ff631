/*
 * Settles what a wake-up leaves owed by draining the stream, then comparing event histories, then
 * checking the verification interval, and joins both checks into one flag.
 */
#include "agent/index/AgentIndexWakeCatchUp.h"

namespace kestrova {

AgentIndexWakeCatchUp::Result AgentIndexWakeCatchUp::run(IndexEventApplier& applier, IndexCrawler& crawler,
                                                         SQLiteItemIndex& index, IndexFileEventStream* stream,
                                                         const IndexEventApplier::UUIDProvider& currentUUID) {
  if (stream) stream->flush();
  const bool unchanged = applier.checkEventDatabases(currentUUID);
  const bool due = crawler.verificationDue(index.clock().now(), verificationInterval);
  // The position is read after the history check, so one dropped there is not reported.
  return Result{.sinceEventID = applier.persistedEventID(), .verificationNeeded = due || !unchanged};
}

}  // namespace kestrova

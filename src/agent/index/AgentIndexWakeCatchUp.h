#pragma once

#include <cstdint>
#include <optional>

#include "agent/index/IndexCrawler.h"
#include "agent/index/IndexEventApplier.h"
#include "agent/index/IndexFileEventStream.h"

namespace kestrova {

// What the index must do after the machine wakes: drain its own event stream, check whether any
// volume's event history was replaced, and ask whether a periodic verification is due.
class AgentIndexWakeCatchUp {
 public:
  struct Result {
    std::optional<std::uint64_t> sinceEventID;  // the stored position of the first root's volume
    bool verificationNeeded = false;

    friend bool operator==(const Result&, const Result&) = default;
  };

  static constexpr double verificationInterval = 86400;

  // Flushes `stream` (when given) so every buffered event has been applied, checks the event
  // histories (a replaced one loses its stored position and marks the index for verification),
  // then asks whether a verification is due at the index clock's now. Verification is needed when
  // one is due or a history changed. Database errors pass on; what was done before stays done.
  // Must not run on the stream's queue.
  static Result run(IndexEventApplier& applier, IndexCrawler& crawler, SQLiteItemIndex& index,
                    IndexFileEventStream* stream, const IndexEventApplier::UUIDProvider& currentUUID = {});
};

}  // namespace kestrova

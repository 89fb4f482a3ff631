#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/snapshot/DirectLanChangesV2Payload.h"
#include "core/snapshot/ProviderSnapshot.h"
#include "core/snapshot/ProviderSnapshotChangeAnchor.h"
#include "core/snapshot/ProviderSnapshotChangeFeedError.h"
#include "core/snapshot/ProviderSnapshotOperationQueue.h"
#include "platform/json/JsonStreamWriter.h"

namespace kestrova {

// Answers the LAN change feed from the current snapshot and, when the agent keeps one, the
// operation journal. `since` is absent/empty (bootstrap), a plain sequence of ASCII digits, or a
// change anchor. A position the journal serves (same epoch, floor <= position <= current) gets the
// net changes after it; any other readable position gets a bootstrap with resetRequired. Stateless;
// the caller holds the snapshot access lock, and the only write is the sidecar that metadata()
// creates when the journal has none yet.
class ProviderSnapshotChangeFeed {
 public:
  static constexpr std::string_view bootstrapMode = "snapshot-bootstrap";
  static constexpr std::string_view journalMode = "journal";
  static constexpr std::string_view unjournaledEpoch = "0-unjournaled";

  // Throws ProviderSnapshotChangeFeedError(invalidAnchor) for an unreadable `since`, before the
  // journal is read. A journal line that does not decode where the answer needs it gives a
  // bootstrap with resetRequired (anchored at the floor when the last line is the damaged one);
  // file errors (std::system_error) and a sidecar that cannot be read pass through unchanged.
  static DirectLanChangesV2Payload payload(const ProviderSnapshot& snapshot,
                                           const std::optional<ProviderSnapshotOperationQueue>& queue,
                                           const std::optional<std::string>& since, Date now);

  // payload() without a bootstrap's items: what needs the journal and the lock. Throws as payload().
  static DirectLanChangesV2Payload plan(const ProviderSnapshot& snapshot,
                                        const std::optional<ProviderSnapshotOperationQueue>& queue,
                                        const std::optional<std::string>& since, Date now);

  // Writes the answer `planned` by plan() from the same `snapshot` to `writer` piece by piece, keys
  // in byte order (the writer's format must sort keys); bytes equal to encoding payload(). A
  // bootstrap's items go from the snapshot to the writer one at a time, so the answer is never held
  // as a list of items or as a tree. Needs no lock: it reads only the snapshot.
  static void write(const DirectLanChangesV2Payload& planned, const ProviderSnapshot& snapshot,
                    JsonStreamWriter& writer);
};

}  // namespace kestrova

#pragma once

#include <cstdint>

namespace kestrova {

// How far the folder index's own work has come, so that the agent can tell when work that freed
// much has ended: `ended` counts the runs of work that changed the index (an event batch that
// listed folders, a crawl or verification crawl, retention that removed records) finished so far,
// failed ones included; `running` says whether a background run (crawl, verification, retention)
// is queued or under way now. Held in memory only, by one index runtime: a new one counts from 0.
struct AgentIndexWork {
  std::uint64_t ended = 0;
  bool running = false;

  friend bool operator==(const AgentIndexWork&, const AgentIndexWork&) = default;
};

}  // namespace kestrova

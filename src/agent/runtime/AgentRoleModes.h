#pragma once

#include <ostream>
#include <stop_token>

namespace kestrova {

// The long-running modes of the agent role, as the process entry starts them. The agent runtime
// implements them; each may throw, and whatever it throws ends the process on the fatal path.
class AgentRoleModes {
 public:
  virtual ~AgentRoleModes() = default;
  // The service loop; returns only once `stop` is requested, with the services still running (the
  // caller shuts them down by dropping the runtime).
  virtual void runForever(std::stop_token stop) = 0;
  // One forced tick, without the start-up work of runForever.
  virtual void tickOnce() = 0;
  // Records one folder in roots.json and prints the AuthorizedRootPayload and a line feed.
  virtual void authorizeRoot(std::ostream& standardOutput) = 0;
};

}  // namespace kestrova

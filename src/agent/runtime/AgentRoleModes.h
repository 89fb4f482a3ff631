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
  // Called once runForever has returned and the process is about to end: the runtime then leaves
  // what only memory holds (the snapshot cache, millions of blocks for a large tree) for the
  // process's end to return, rather than freeing it block by block when it is dropped. Whatever
  // must reach the disk is still written and closed as before.
  virtual void leaveMemoryToProcessEnd() {}
  // One forced tick, without the start-up work of runForever.
  virtual void tickOnce() = 0;
  // Records one folder in roots.json and prints the AuthorizedRootPayload and a line feed.
  virtual void authorizeRoot(std::ostream& standardOutput) = 0;
};

}  // namespace kestrova

#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "agent/runtime/AgentConfiguration.h"
#include "agent/common/AgentLogLimiter.h"
#include "agent/runtime/AgentRoleModes.h"
#include "agent/setup/AgentSetupPaths.h"
#include "core/records/Identifier.h"
#include "platform/time/Clock.h"

namespace kestrova {

// Everything the entry takes from the process, so that it can run under test.
struct AgentProcess {
  std::vector<std::string> arguments;  // without the program path
  std::string bundlePath;              // empty: the executable sits in no application bundle
  AgentSetupPaths setupPaths;
  std::ostream* standardOutput = nullptr;
  std::function<void(std::string_view)> writeStandardError;  // one unbuffered write
  AgentLogLimiter* logger = nullptr;
  const Clock* clock = nullptr;
  std::function<DeviceID()> defaultOriginDeviceID;
  // Builds the runtime for a configuration. When empty, the run, once and authorize-root modes
  // fail with "Invalid argument: agent runtime is unavailable".
  std::function<std::unique_ptr<AgentRoleModes>(const AgentConfiguration&, AgentLogLimiter&)> makeRuntime;

  // This process: arguments from argv, paths from the home folder and the XDG variables, standard
  // output and error, the shared log limiter, the system clock and an AgentRuntime.
  static AgentProcess current(int argc, char** argv);
};

// The process entry. Chooses the role, then for the agent role: expands "--run-config", parses
// the configuration, logs each warning through the limiter as "warning: <text>" (not when
// printing the device identifier), and runs the mode. Returns the exit status: 0 when the mode
// returns, 1 after any error, which is written to standard error as
// "KestrovaAgent error: <description>\n" without passing through the limiter.
class KestrovaAgentMain {
 public:
  static int run(const AgentProcess& process);
};

}  // namespace kestrova

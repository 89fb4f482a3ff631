#pragma once

#include <functional>

#include "agent/setup/AgentService.h"
#include "agent/setup/AgentSetupOptions.h"
#include "agent/setup/AgentSetupPaths.h"

namespace kestrova {

// The agent's login service as the tray drives it; live() binds AgentService, tests a recording
// double. Each call blocks until the service manager (and, for install, every process the setup
// starts) has finished.
struct MenuBarServiceControl {
  std::function<AgentService::State()> state;
  // The first-run setup and the service registration; throws the setup's error.
  std::function<void(const AgentSetupPaths&, const AgentSetupOptions&)> install;
  // A restart whose outcome nobody reads.
  std::function<void()> restart;

  static MenuBarServiceControl live();
};

}  // namespace kestrova

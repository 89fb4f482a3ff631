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
  // For a session whose service manager cannot be used (no user systemd, no session bus): the
  // first-run setup, then the agent started from its stored run configuration ("--run-config") as
  // a process of its own session, which outlives the tray but not the login. Throws the setup's
  // error, or CommandError when the agent cannot be started.
  std::function<void(const AgentSetupPaths&, const AgentSetupOptions&)> startInBackground;

  static MenuBarServiceControl live();
};

}  // namespace kestrova

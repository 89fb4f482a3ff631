#include "agent/menubar/MenuBarServiceControl.h"

namespace kestrova {

MenuBarServiceControl MenuBarServiceControl::live() {
  MenuBarServiceControl control;
  control.state = [] {
    return AgentService::state(AgentService::Systemd::standard(AgentSetupPaths::standard(AgentSetupPaths::userHomeDirectory())));
  };
  control.install = [](const AgentSetupPaths& paths, const AgentSetupOptions& options) {
    AgentService::install(paths, options);
  };
  control.restart = [] { AgentService::restart(); };
  return control;
}

}  // namespace kestrova

#include <csignal>

#include "agent/menubar/tray/MenuBarApplication.h"
#include "agent/runtime/KestrovaAgentMain.h"

// Process entry: the role choice and everything after it live in KestrovaAgentMain.
int main(int argc, char** argv) {
  // A peer closing a socket must surface as EPIPE, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  kestrova::AgentProcess process = kestrova::AgentProcess::current(argc, argv);
  process.runMenuBar = [&argc, argv] { return kestrova::MenuBarApplication::run(argc, argv); };
  return kestrova::KestrovaAgentMain::run(process);
}

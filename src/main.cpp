#include <csignal>

#include "agent/runtime/KestrovaAgentMain.h"

// Process entry: the role choice and everything after it live in KestrovaAgentMain.
int main(int argc, char** argv) {
  // A peer closing a socket must surface as EPIPE, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  return kestrova::KestrovaAgentMain::run(kestrova::AgentProcess::current(argc, argv));
}

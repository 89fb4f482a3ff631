#include <csignal>
#include <cstdio>
#include <cstring>

#include "agent/runtime/AgentVersion.h"

// Process entry. The agent and menu-bar roles are not wired in yet; until they are, the entry
// reports its version and how it will be called.
int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  if (argc > 1 && (std::strcmp(argv[1], "--version") == 0)) {
    std::printf("KestrovaAgent %s\n", kestrova::agentVersion());
    return 0;
  }
  std::printf("KestrovaAgent %s\n", kestrova::agentVersion());
  std::printf("usage: KestrovaAgent [--run | --once | --status | --authorize-root | --print-mac-device-id]"
              " [options]\n");
  return 0;
}

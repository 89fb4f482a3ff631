#include <csignal>

#include "agent/menubar/tray/MenuBarApplication.h"
#include "agent/runtime/KestrovaAgentMain.h"
#include "platform/process/AllocatorTuning.h"

// Process entry: the role choice and everything after it live in KestrovaAgentMain.
int main(int argc, char** argv) {
  // A peer closing a socket must surface as EPIPE, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Downloads and uploads move 1 to 8 MiB buffers per window or chunk. With the allocator's default
  // thresholds each one is a fresh mapping, and its page faults and the zeroing of its pages cost
  // more than the sealing; kept in the heap they are reused, while the trim threshold bounds what an
  // idle agent holds on to.
  kestrova::AllocatorTuning::keepLargeBuffersForReuse();
  kestrova::AllocatorTuning::mergeFreedBlocksAtOnce();
  kestrova::AgentProcess process = kestrova::AgentProcess::current(argc, argv);
  process.runMenuBar = [&argc, argv] { return kestrova::MenuBarApplication::run(argc, argv); };
  return kestrova::KestrovaAgentMain::run(process);
}

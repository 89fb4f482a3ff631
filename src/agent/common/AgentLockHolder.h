#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>

namespace kestrova {

// Which process holds an agent's lock file (the state folder's "agent.lock"), found without ever
// trying the lock: a try, even a shared one held for an instant, makes an agent whose exclusive
// try lands in that instant think that another agent runs, and refuse to start.
//
// The holder writes its process id into the file right after it takes the lock. The process so
// named holds it while the kernel reports an exclusive flock(2) on a descriptor of that very file
// in /proc/<pid>/fdinfo: a process that merely has the file open (a tray looking at it, or an
// unrelated process that was given a stale id after a reboot) does not count.
class AgentLockHolder {
 public:
  // The holder of `lockFile` now; none when the file is missing, names no live holder, or the
  // holder has not written its id yet (it does so at once after taking the lock).
  static std::optional<pid_t> of(const std::filesystem::path& lockFile);
};

}  // namespace kestrova

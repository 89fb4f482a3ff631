#include "agent/common/AgentLockHolder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>

#include "platform/files/FileDescriptor.h"
#include "support/TemporaryFolder.h"

namespace kestrova {
namespace agent_lock_holder_test {

using testing::TemporaryFolder;

// Only a process that holds the lock exclusively is its holder: one that merely has the file
// open (a tray looking, or an unrelated process given a stale id after a reboot) or holds it
// shared is not, and neither is an id that names no process.
TEST(AgentLockHolder, OnlyTheNamedProcessHoldingItExclusively) {
  TemporaryFolder home;
  const auto lockFile = home / "agent.lock";
  EXPECT_EQ(AgentLockHolder::of(lockFile), std::nullopt);  // no lock file

  const std::string self = std::to_string(::getpid()) + "\n";
  struct Case {
    const char* what;
    std::string written;
    int lock;  // the flock this process holds through its own descriptor; 0 for none
    std::optional<pid_t> expected;
  };
  const Case cases[] = {
      {"held exclusively", self, LOCK_EX, ::getpid()},
      {"open, not locked", self, 0, std::nullopt},
      {"held shared", self, LOCK_SH, std::nullopt},
      {"not written yet", "", LOCK_EX, std::nullopt},
      {"another process named", "1\n", LOCK_EX, std::nullopt},
      {"no process id", "12ab\n", LOCK_EX, std::nullopt},
  };
  for (const auto& c : cases) {
    home.write("agent.lock", c.written);
    const FileDescriptor held(::open(lockFile.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(held.valid());
    if (c.lock != 0) {
      ASSERT_EQ(::flock(held.get(), c.lock | LOCK_NB), 0) << c.what;
    }
    EXPECT_EQ(AgentLockHolder::of(lockFile), c.expected) << c.what;
  }
}

}  // namespace agent_lock_holder_test
}  // namespace kestrova

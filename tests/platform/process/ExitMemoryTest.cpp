#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "platform/process/ExitMemory.h"

namespace kestrova {
namespace exit_memory_test {

// What became of a vector holding the only reference to a value, after a scope that guarded it
// was left: true when the value is still alive.
bool survivesScope(bool throwing) {
  std::weak_ptr<int> watched;
  try {
    std::vector<std::shared_ptr<int>> held{std::make_shared<int>(7)};
    const ExitMemory::OnUnwind guard(held);
    watched = held.front();
    if (throwing) throw std::runtime_error("stopped");
  } catch (const std::runtime_error&) {
  }
  return !watched.expired();
}

TEST(ExitMemory, UntilTheProcessLeavesEveryGuardedValueIsFreedAsUsual) {
  EXPECT_FALSE(survivesScope(true));
  EXPECT_FALSE(survivesScope(false));
}

// The switch is for the whole process and cannot be turned back, so it is thrown in a child.
TEST(ExitMemory, OnceTheProcessLeavesOnlyWhatAnExceptionUnwindsIsKept) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ExitMemory::leaveFromNowOn();
    int failures = 0;
    if (!ExitMemory::leaving()) failures |= 1;
    if (!survivesScope(true)) failures |= 2;
    if (survivesScope(false)) failures |= 4;
    auto direct = std::make_shared<int>(1);
    std::weak_ptr<int> watched = direct;
    ExitMemory::leave(direct);
    if (direct != nullptr || watched.expired()) failures |= 8;
    _exit(failures);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // 1: not leaving after the switch; 2: an unwound value freed; 4: a value kept without an
  // exception; 8: a value handed to `leave` freed or left with its owner.
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace exit_memory_test
}  // namespace kestrova

#include "platform/process/DescriptorLimit.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kestrova {
namespace descriptor_limit_test {

// A process started with the soft limit a user service gets (here lowered to 256 in a child, so
// the test process keeps its own) ends up with the hard limit, and says so.
TEST(DescriptorLimit, RaisesTheSoftLimitToTheHardOne) {
  const pid_t child = ::fork();
  if (child == 0) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_max == RLIM_INFINITY || limit.rlim_max <= 256) {
      ::_exit(77);
    }
    const rlimit lowered{256, limit.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0 || DescriptorLimit::current() != 256) ::_exit(1);
    const auto raised = DescriptorLimit::raiseToHardLimit();
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur != limit.rlim_max) ::_exit(2);
    ::_exit(raised == static_cast<std::int64_t>(limit.rlim_max) ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "the hard limit leaves nothing to raise";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace descriptor_limit_test
}  // namespace kestrova

#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace kestrova::testing {

// The inotify watch limit is a per-user-namespace setting, so a test that needs it low runs its own
// body again in a child process inside a fresh user namespace whose limit it may lower, leaving the
// machine's alone.
inline constexpr const char* kWatchLimitChild = "KESTROVA_WATCH_LIMIT_CHILD";

// Why this kernel will not give a process the user namespace that `unshare -U -r` makes (a chroot,
// a container that forbids them, max_user_namespaces at 0), or nothing when it will or when the probe
// itself broke, which the run in the namespace then reports. The probe runs in a forked child: the
// namespace would otherwise stick to this process, and the kernel refuses it to one with several threads.
inline std::optional<std::string> userNamespaceRefusal() {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::unshare(CLONE_NEWUSER) != 0) ::_exit(errno);
    const std::pair<const char*, const char*> writes[] = {
        {"/proc/self/setgroups", "deny"}, {"/proc/self/uid_map", "0 0 1"}, {"/proc/self/gid_map", "0 0 1"}};
    for (const auto& [file, text] : writes) {
      const int fd = ::open(file, O_WRONLY);
      if (fd < 0 || ::write(fd, text, std::strlen(text)) < 0) ::_exit(errno);
      ::close(fd);
    }
    ::_exit(0);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) == 0) {
    return std::nullopt;
  }
  return std::string("the kernel refuses a user namespace here: ") + std::strerror(WEXITSTATUS(status));
}

// Open the test body with
//   if (!inLoweredWatchLimit(10)) return runAgainInLoweredWatchLimit();
// In the test process the body runs again in a child inside the namespace, whose outcome (or a skip)
// becomes the test's; in that child the limit is lowered to `watches` and the rest of the body runs.
inline bool inLoweredWatchLimit(int watches) {
  if (std::getenv(kWatchLimitChild) == nullptr) return false;
  std::ofstream limit("/proc/sys/user/max_inotify_watches");
  if (!(limit << watches << std::flush)) std::exit(77);  // no limit per namespace: the parent skips
  return true;
}

inline void runAgainInLoweredWatchLimit() {
  if (::geteuid() != 0) GTEST_SKIP() << "a user namespace with its own watch limit needs root here";
  if (const auto refusal = userNamespaceRefusal()) GTEST_SKIP() << *refusal;
  char self[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
  std::string unshare = "unshare", user = "-U", mapRoot = "-r", program = self;
  char* argv[] = {unshare.data(), user.data(), mapRoot.data(), program.data(), filter.data(), nullptr};
  std::vector<char*> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) environment.push_back(*entry);
  std::string marker = std::string(kWatchLimitChild) + "=1";
  environment.push_back(marker.data());
  environment.push_back(nullptr);
  pid_t child = 0;
  if (::posix_spawnp(&child, "unshare", nullptr, nullptr, argv, environment.data()) != 0) {
    GTEST_SKIP() << "no unshare tool to make a user namespace";
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "this kernel keeps no watch limit per user namespace";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the run inside the namespace failed; its output is above";
}

}  // namespace kestrova::testing

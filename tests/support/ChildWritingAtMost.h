#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "platform/net/ParkedThreads.h"

namespace kestrova::testing {

// Runs `work` in a forked child that may write at most `limit` bytes to any one file: the write
// that would pass it kills the child (SIGXFSZ), as a crash mid-write would. The child leaves no
// core and exits with what `work` returns; the result is its wait status.
// The fork waits (up to a bound) until no parked thread runs a job, such as a chunk still being
// hashed: a thread caught inside the allocator at the fork leaves its lock held in the child, and
// the sanitizers' allocator, unlike the C library's, does not take its locks around a fork.
inline int waitStatusOfChildWritingAtMost(rlim_t limit, const std::function<int()>& work) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!ParkedThreads::shared().idle() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const pid_t child = ::fork();
  if (child == 0) {
    const rlimit noCore{0, 0};
    const rlimit fileSize{limit, limit};
    ::setrlimit(RLIMIT_CORE, &noCore);
    ::setrlimit(RLIMIT_FSIZE, &fileSize);
    ::_exit(work());
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return status;
}

}  // namespace kestrova::testing
